/*
 * Edits one registry item on behalf of a dialog. The constructor reads the value and lays it out
 * by type, as text in edit_ or as date and time fields, and the setters and Spin change only that
 * copy. Save checks the copy and writes it back under the item's type, while Cancel drops it. Once
 * either has succeeded, the other has no effect.
 */
#include "ui/DlgProcReg1.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Registry.h"
#include "base/TIMES.h"
#include "cache/hrConfig.h"

namespace {

// Blanks may follow the digits, so "12 " gives 12 and "12x" is refused. A long may have 64 bits,
// so 3000000000 needs the range check besides errno. On failure out is untouched.
bool ReadInt(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  while (*end == ' ') ++end;
  if (*end || errno || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ReadFloat(const std::string& text, float* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  while (*end == ' ') ++end;
  if (*end) return false;
  *out = static_cast<float>(v);
  return true;
}

}  // namespace

RegEditorDlg::RegEditorDlg(uint32_t item) : item_(item) {
  std::string name;
  if (!MyRegItemInfo(item, &name, nullptr)) return;
  name_ = name.substr(0, 511);
  // One byte less than the buffer is offered below, which leaves a closing zero behind a text of
  // full length.
  char value[512] = {};
  int type = -1;
  if (!MyRegGetVal(item, "", value, sizeof value - 1, &type)) type = -1;
  type_ = type;
  char text[600];
  switch (type) {
    case kRegInt:
    case kRegInt32: {
      int32_t v = 0;
      std::memcpy(&v, value, 4);
      original_ = edit_ = std::to_string(v);
      pickersShown_ = false;
      break;
    }
    case kRegText:
      original_ = edit_ = value;
      spinShown_ = pickersShown_ = false;
      break;
    // The edit is hidden for a time, and Save rebuilds the value from the six picker fields.
    case kRegTime: {
      uint32_t t = 0;
      std::memcpy(&t, value, 4);
      FormatTime(text, "%x %X", t);
      original_ = text;
      SYSTEMTIME st{};
      Second2SystemTime(t, &st);
      year_ = st.wYear, month_ = st.wMonth, day_ = st.wDay;
      hour_ = st.wHour, minute_ = st.wMinute, second_ = st.wSecond;
      editShown_ = spinShown_ = false;
      break;
    }
    case kRegFloat: {
      float f = 0;
      std::memcpy(&f, value, 4);
      std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
      // The edit starts with the value, so Save without typing keeps it.
      original_ = edit_ = text;
      spinShown_ = pickersShown_ = false;
      break;
    }
    default:
      std::snprintf(text, sizeof text, "Unknown type %d", type);
      original_ = text;
      break;
  }
}

void RegEditorDlg::SetEdit(const std::string& text) { edit_ = text.substr(0, 511); }

// Text that is no integer counts as 0. The result is held within 30000 either way: 29999 and 5
// give 30000, and a typed 100000 drops to 30000 on a step of 1. Typing has no such limit.
void RegEditorDlg::Spin(int delta) {
  int32_t v = 0;
  if (!ReadInt(edit_, &v)) v = 0;
  edit_ = std::to_string(std::clamp(v + delta, -30000, 30000));
}

void RegEditorDlg::SetDate(int year, int month, int day) { year_ = year, month_ = month, day_ = day; }

void RegEditorDlg::SetTime(int hour, int minute, int second) { hour_ = hour, minute_ = minute, second_ = second; }

// A refusal leaves state_ open and its reason in refusal_, so the user can correct the text and
// save again.
bool RegEditorDlg::Save() {
  if (state_ != kOpen) return false;
  refusal_.clear();
  switch (type_) {
    case kRegInt:
    case kRegInt32: {
      int32_t v = 0;
      if (!ReadInt(edit_, &v)) {
        refusal_ = "'" + edit_ + "' is not an integer";
        return false;
      }
      // A 2 passes for a plain integer, but not where ConfigValueOf marks the item as a switch.
      if (const ConfigValue* c = ConfigValueOf(item_); c && c->isSwitch && v != 0 && v != 1) {
        refusal_ = "'" + edit_ + "' is no value of the switch " + c->name + " (0 off, 1 on)";
        return false;
      }
      MyRegCrKey(item_, "", static_cast<uint32_t>(type_), &v);
      break;
    }
    case kRegText:
      // The text goes in as an argument, so a percent sign in it is not read as a format.
      MyRegCrKey(item_, "", kRegText, "%s", edit_.c_str());
      break;
    case kRegTime: {
      SYSTEMTIME st{};
      st.wYear = static_cast<uint16_t>(year_);
      st.wMonth = static_cast<uint16_t>(month_);
      st.wDay = static_cast<uint16_t>(day_);
      st.wHour = static_cast<uint16_t>(hour_);
      st.wMinute = static_cast<uint16_t>(minute_);
      st.wSecond = static_cast<uint16_t>(second_);
      uint32_t t = SystemTime2Second(&st);
      MyRegCrKey(item_, "", kRegTime, &t);
      break;
    }
    case kRegFloat: {
      float f = 0;
      if (!ReadFloat(edit_, &f)) {
        refusal_ = "'" + edit_ + "' is not a number";
        return false;
      }
      MyRegCrKey(item_, "", kRegFloat, &f);
      break;
    }
    default: {
      int32_t zero = 0;
      // The constructor sets -1 when the value could not be read; nothing is written then.
      if (type_ >= 0) MyRegCrKey(item_, "", static_cast<uint32_t>(type_), &zero);
      break;
    }
  }
  state_ = kSaved;
  return true;
}

void RegEditorDlg::Cancel() {
  if (state_ == kOpen) state_ = kCancelled;
}
