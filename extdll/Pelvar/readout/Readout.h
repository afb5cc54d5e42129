// IEC 62056-21 readouts of the Pelvar driver: the records of a readout
// (address, value*unit in brackets, billing storage after '*' or '&'), the
// parsed readout with its clock, serial, billing times and load-profile
// part, the parsers of readouts, ZxD/EMH profile and logbook answers and
// METCOM profile blocks, and the interval buffer `cash`.
//
// PelvarDriver::LG_Data (LG_Data.cpp) parses the device's data set with
// these and publishes what they found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../Pelvar.h"

// One record of a readout.
struct _abgrec {
  uint32_t MemInd = 0;  // base-40 of the address's key and index, kind 1 for billing
  char address[32] = {};  // before '(', '*' or '&'
  int32_t index = 0;  // the number after the '.' that ends the key
  char separator = ' ';  // ' ' current, '*' or '&' billing
  int32_t storage = 0;  // billing period number
  char value[72] = {};  // room for a profile line of 16 channels of four digits
  char unit[16] = {};
  char timeText[64] = {};  // a second bracket
  std::string name;  // a quoted part
  int32_t period = -1;  // after '@'; -1 none
};

// A billing time of a storage number (storage -1: a free entry).
struct BillingTime {
  int32_t storage = -1;
  uint32_t time = 0;
};

// One load-profile interval: as many values as the channel list holds.
struct ProfileEntry {
  uint32_t time = 0;
  uint32_t status = 0;
  std::vector<int32_t> values;
};

// A parsed readout; every parser starts from a fresh one.
struct abgfile {
  static constexpr int kBillingTimes = 100;
  static constexpr int kChannels = 64;

  char ident[64] = {};  // after '/'
  int32_t errorCode = 0;  // F(...)
  int32_t serialNumber = 0;
  char serialText[9] = {};  // the last 8 characters of the serial record's value
  int32_t lead = -1;  // leading digit of a 7-character date or time
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool dateKnown = false, timeKnown = false;
  char rec00[64] = {};
  char backslash[64] = {};  // the first line beginning with '\'
  bool backslashSeen = false;
  char error[128] = "ERR00: no error";
  std::vector<_abgrec> records;
  BillingTime billing[kBillingTimes];

  // The load-profile part.
  int32_t channels[kChannels] = {};  // channel numbers
  int32_t nchannels = 0;
  bool profileHeader = false;  // profile lines follow
  uint32_t profileTime = 0;  // of the next interval
  std::vector<ProfileEntry> entries;
  uint32_t profilePeriod = 0;  // seconds
  uint32_t profileStatus = 0;
};

// Parses one record: 1 when it had a value in brackets, else 0. Texts are
// cut to their members.
int ScanRec(std::string_view text, _abgrec* rec);
// A time stamp text as seconds; 0 when it is none of the six forms.
uint32_t GetDateTime(std::string_view text);
// Parses the device's data set as a readout into abg: 1, or 0 with the
// reason in abg->error. A load-profile answer ("P." lines) goes to
// ScanLP_ZxD, whose result is returned.
int ScanABG(PelvarDriver* drv, _devdef* dev, abgfile* abg);
// Parses and publishes the data set as a ZxD/EMH load profile or logbook:
// 1; -10 (malformed header or interval line) or -18 (the meter reported an
// error) with the reason in abg->error.
int ScanLP_ZxD(PelvarDriver* drv, _devdef* dev, abgfile* abg);
// Fills abg's profile part from a METCOM gateway block (the device's
// GATE=METCOM: channel count, period and value width): 1, or 0 with the
// reason in abg->error.
int ScanLP_Metcom(PelvarDriver* drv, _devdef* dev, abgfile* abg);
// Frees the records and profile entries.
void FreeAbg(abgfile* abg);
// The largest storage number of the address's records (0 none); the
// smallest of its billing records (1000 none).
int GetMaxNum(const abgfile* abg, const char* address);
int GetMinNum(const abgfile* abg, const char* address);
// The time of the (skip+1)-th billing-time entry of the storage number:
// 1 found, 0 none.
int FindTmSave(const abgfile* abg, int storage, int skip, uint32_t* time);
// The record's period, or 1 (day) with FLAGS bit 0x200, else 2 (month).
int GetPeriod(_devdef* dev, const _abgrec* rec);

// Small text helpers of the module.
// Removes the blanks in place; returns the text.
char* DelSpace(char* text);
// Copies the text before the first '#' (cut to size); the rest after it,
// or nullptr when there is no '#'.
const char* SelectRec(const char* text, char* out, size_t size);
// The first character of the text that is in the set; 0 none.
char SeekChar(const char* text, const char* set);
// 0 when the fourth byte of the code is 7 to 10, else -1.
int Shift4obis(const unsigned char* obis);
int GetShift();
int GetFirstDay();

// The interval buffer: values by (time, key), summed or replaced.
class cash {
 public:
  struct Entry {
    uint32_t time;
    uint32_t flags;
    uint16_t count;
    uint16_t key;
    double value;
  };

  // Room for at most `capacity` entries, taken as they come.
  explicit cash(int capacity);
  // Finds or appends the entry of (time, key), ORs the flags in; mode 1
  // replaces the value (count 1), any other adds it (count + 1). 1, or 0
  // when the buffer is full or no memory is left.
  int Add(uint32_t time, int key, double value, uint32_t flags, int mode);
  // By key, then by time.
  void Sort();
  int size() const { return static_cast<int>(entries_.size()); }
  const Entry& operator[](int i) const { return entries_[static_cast<size_t>(i)]; }

 private:
  size_t Slot(uint32_t time, uint16_t key) const;
  void Rehash(size_t slots);

  std::vector<Entry> entries_;
  std::vector<int32_t> slots_;  // entry index + 1 by hash, 0 free
  int capacity_ = 0;
};
