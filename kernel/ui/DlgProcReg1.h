// The registry item editor: one item of the shared registry, its stored
// value shown by type and a new value typed (integers, texts, floats) or
// picked (a date and a time of day for time items). Save stores it under the
// item with its own type; Cancel leaves it. The host drives the model.
#pragma once

#include <cstdint>
#include <string>

class RegEditorDlg {
 public:
  enum Result { kOpen = 0, kSaved = 1, kCancelled = 2 };

  // Opens on registry item `item`.
  explicit RegEditorDlg(uint32_t item);

  const std::string& Caption() const { return caption_; }
  const std::string& Name() const { return name_; }          // field 147
  const std::string& Original() const { return original_; }  // field 148
  const std::string& Edit() const { return edit_; }          // edit 146
  int Type() const { return type_; }
  bool EditShown() const { return editShown_; }
  bool SpinShown() const { return spinShown_; }
  bool PickersShown() const { return pickersShown_; }
  // The pickers: local date and time of day.
  int Year() const { return year_; }
  int Month() const { return month_; }
  int Day() const { return day_; }
  int Hour() const { return hour_; }
  int Minute() const { return minute_; }
  int Second() const { return second_; }
  Result State() const { return state_; }
  // Why the last Save was refused (empty when it was not).
  const std::string& Refusal() const { return refusal_; }

  void SetEdit(const std::string& text);
  // The arrows step the integer within -30,000 .. 30,000.
  void Spin(int delta);
  void SetDate(int year, int month, int day);
  void SetTime(int hour, int minute, int second);
  // Stores the new value and closes: false (still open, Refusal says why)
  // when the edit holds no number for a number item, or neither 0 nor 1 for
  // a switch of the configuration (CONFIG%NOTIF Active, Write2DB).
  bool Save();
  void Cancel();

 private:
  uint32_t item_;
  std::string caption_ = "Редактор реестра Tesmora";
  std::string name_ = "registry item name";
  std::string original_ = "Original value";
  std::string edit_;
  std::string refusal_;
  int type_ = -1;
  bool editShown_ = true, spinShown_ = true, pickersShown_ = true;
  int year_ = 1970, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0;
  Result state_ = kOpen;
};
