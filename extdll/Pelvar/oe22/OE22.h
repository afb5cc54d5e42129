// OE-22 gas volume correctors: their number, date and text encodings, the
// event tables of their images, and the report files the correctors' and
// flow computers' readers write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../ReportFile.h"
#include "SystemTime.h"

class driver;
class PelvarDriver;
struct PelvarPlc;
struct _devdef;

// ---- encodings

// The corrector's float: bits 31..25 exponent e, bit 24 sign, bits 23..0 a
// mantissa m normalised to bit 23; m x 2^(e - 87), 0 for e = 0. Image fields
// hold it least significant byte first.
using oe22flt = uint32_t;
float OE22flt(oe22flt v);
// 1 when bit 23 is set (a valid value), else 0.
int IsOE22flt(oe22flt v);
// The little-endian word at p.
inline oe22flt Oe22At(const unsigned char* p) {
  return static_cast<oe22flt>(p[0]) | static_cast<oe22flt>(p[1]) << 8 | static_cast<oe22flt>(p[2]) << 16 |
         static_cast<oe22flt>(p[3]) << 24;
}

// Whether the date and time exist (two-digit years from 2000).
bool OE22DateExists(int year, int month, int day, int hour, int minute);
// A packed-BCD byte as a number.
inline int FromBcd(unsigned char b) { return (b >> 4) * 10 + (b & 15); }
// Month, day, hour, minute as packed BCD, in the year of *ref or, when that
// lies more than three hours after *ref, the year before; *ref takes the
// date found (seconds untouched). The time; 0, and *ref unchanged, for a
// date that does not exist.
uint32_t OE22BCDDate4(const unsigned char* bcd4, SYSTEMTIME* ref);
// "%02d:%02d %02d-%02d-%02d" after leading blanks: 1 with the time in *t
// (when given) and the device's clock offset set from it; -4, nothing
// changed, for fewer than five numbers or a date that does not exist.
int ParsOETime(PelvarPlc* p, const char* text, uint32_t* t);

// The corrector's display alphabet: codes 0..43.
extern const char KOI7Tb[44];
// The first n - 1 codes of the field src into dst (room for n), codes above
// 43 as '?', terminated: n - 1; 0 (an empty text) for n < 2.
int FromKOI7(char* dst, int n, const unsigned char* src);
// Bytes 0x80..0xFF of DOS listings: CP866 letters as CP1251, box drawing as
// plain characters.
extern const unsigned char Tbl[128];
// In place, up to the terminating zero.
void Dos2Win(char* text);
// In place, exactly n bytes (zero bytes included).
void Dos2Win(char* buf, int n);
// Skips bytes up to 0x20, copies the next run of bytes above 0x20 into word
// (room for size, cut there, terminated): the position behind the run.
const char* ScanWord(const char* src, char* word, size_t size);
template <size_t N>
const char* ScanWord(const char* src, char (&word)[N]) {
  return ScanWord(src, word, N);
}
// '\' becomes '/'; then every folder of the path from the second component
// on, and the path itself, is made (failures ignored): 0.
int CreatePath(char* path);

// ---- the kinds and their tables

// Kinds 0 ТМ, 1 ДМ, 2 ЛА.
enum : int { OE_TM = 0, OE_DM = 1, OE_LA = 2 };
extern const char* const OETypes[3];

// One event kind of a corrector; code -1 ends a table and names the codes
// it does not hold. flag 1: the code is an object of its own.
struct OE22Event {
  int code;
  int flag;
  const char* text;
};
extern const OE22Event OE22LA_Ev[];
extern const OE22Event OE22DM_Ev[];
// The row of the code, or the table's closing row.
const OE22Event& FindEvent(const OE22Event* table, int code);
// The objects 7099 and 8001 are the marks that the alarm and the abnormal
// situations were read; the event of the same number (alarm 99, abnormal 1)
// is not published as that object.
inline bool OE22ReadMark(uint32_t memind) { return memind == 7099 || memind == 8001; }
// The device-log line of an event's start or end (form 7 the alarms at
// level 1, form 8 the abnormal situations at level 2).
void OE22EventLog(PelvarDriver& d, _devdef* dev, int form, int code, uint32_t time, bool end, const char* text);

// The gas parameters written by the commands 30..33 (objects 6030..6033).
extern const char* const OE22Wr[4];

// ---- report files


// "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s\"" for an object of the device the
// kernel does not know yet.
void AnnounceObject(PelvarDriver& d, _devdef* dev, uint32_t memind, const char* name);
// The objects 7000 + code of the table's own-object events, and the write
// objects 6030..6033, each when the kernel does not know it.
void AnnounceEvents(PelvarDriver& d, _devdef* dev, const OE22Event* table);
void AnnounceWrites(PelvarDriver& d, _devdef* dev);

// ---- the hourly report accumulator

// Hourly values collected by (MemInd, time): the sums of every value added
// and their count, published together at the end.
class hdata {
 public:
  struct hd {
    uint32_t memind;
    uint32_t time;
    double sum;
    uint32_t count;
    char unit[16];
    char name[128];
  };

  hdata() = default;
  // The item of that key; a new empty item appended when there is none.
  hd* Find(uint32_t memind, uint32_t time);
  // Adds value to the item's sum and counts it (a value without
  // information makes the sum one); unit and name (printf style) cut to
  // their fields.
  __attribute__((format(printf, 6, 7))) void Add(uint32_t memind, uint32_t time, double value, const char* unit,
                                                 const char* nameFormat, ...);
  // Every item in the order added, as an archive value of the period: the
  // sum; the mean for the temperatures and pressures (4001, 4002, 4007,
  // 4011, 4012, 4017).
  void Print(PelvarDriver& d, _devdef* dev) const;
  void Clear();
  size_t count() const { return items_.size(); }
  const hd& at(size_t i) const { return items_[i]; }

 private:
  static uint64_t Key(uint32_t memind, uint32_t time) { return static_cast<uint64_t>(memind) << 32 | time; }
  std::vector<hd> items_;
  std::unordered_map<uint64_t, size_t> index_;
  int period_ = 3600;
};
