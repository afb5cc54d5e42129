// Izodr gas flow computers (types 30 and 27): the echoed command exchange,
// the computer's 7-bit text code and number formats, the report sheets and
// their decoders, and the report files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "../ReportFile.h"

// One row of the computer's text code: a CP1251 character and the Latin
// text that stands for it.
struct rus2lat {
  unsigned char rus;
  const char* lat;
};
// 68 rows, searched from the first; the zero row ends the table.
extern const rus2lat _rus2Lat[68];

// The computer's code to CP1251; dst may be src (the text never grows).
void Lat2Rus(char* dst, const char* src);
// CP1251 to the computer's code (dst needs room for the longest result).
void Rus2Lat(const char* src, char* dst);
// The computer's 32-bit float (excess-64 exponent, 24-bit mantissa).
float Iz2IEEE(unsigned long v);
// Seconds of a duration text such as "12:34", "01:02:03" or "2 01:02:03".
unsigned long IzTimeLen(const char* text);
// The next word of a sheet line (blanks, control characters and '?'
// skipped) into word (room for the rest of the line): the position behind
// it; an empty word at the end of the text.
const char* ScanWordIzodr(const char* src, char* word);
// Every '"' becomes '_' in place; the text.
char* CheckStr(char* text);
// The first n bytes at p as a big-endian number; 0 for n below 1.
unsigned long Swap(const void* p, int n);

// Sends a command byte by byte, each after its echo: bytes 1 and 2 get the
// digits of cmd, the terminator 0x10 goes behind the n bytes (the frame
// needs room for n + 1). 1; the read's code ("Device not answer"), or -10
// for a wrong echo.
int IzodrSend(PelvarDriver* d, unsigned char cmd, unsigned char* frame, int n);

// Limits of one report sheet.
constexpr int kIzodrSheetBytes = 36864;
constexpr int kIzodrSheetLines = 518;
constexpr int kIzodrBlankLines = 10;  // blank lines behind the sheet for the decoders

// A report sheet as read, with what the identity check and the decoder
// found out.
struct IzodrSheet {
  std::vector<std::string> lines;  // converted and trimmed, the blank lines behind
  int count = 0;  // lines received
  int fileLines = 0;  // lines that go into the report file
  int s = 12;  // first data line of the hourly and daily tables
  std::string type;  // the computer's type text
  uint32_t reportTime = 0;
  uint32_t zaDay = 0;  // accounting day of the hourly sheet's date, 0 none
  // The hourly table ended on a row whose time did not read (the line
  // garbled it): the rows after it were not read; the time of the last row
  // read before it (its hour's end), 0 none.
  bool tableCut = false;
  uint32_t lastHour = 0;
  // The step's bound passed while the sheet came: what came is all of it
  // that was read, the rest of its table was not.
  bool boundCut = false;
  // The sheet serves the kernel's jobs of a day still running on the
  // computer's clock as its request went out: its table holds the hours
  // over then only.
  bool dayRunning = false;
  int hour = 0;  // settlement hour

  // Line j, or "" past the blank lines.
  const char* Line(int j) const {
    return j >= 0 && j < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(j)].c_str() : "";
  }
  // The text of line j from column c on ("" when the line is shorter).
  const char* From(int j, int c) const;
  // Appends the blank lines the decoders may read past the end.
  void AddBlankLines();
};

// Decodes a sheet of kind (the ОГ number) and publishes its values: 1, or
// the decoder's failure (no report file then).
int IzodrDecode(PelvarDriver* d, _devdef* dev, int kind, IzodrSheet* sheet);
// The hourly jobs (4000 to 4030) of the operational day holding `day` are
// done: all of them, or with `until` only those of hours before it (the
// hours a table cut short filed, none when it filed none); the others stay
// due.
void MarkHourlyJobs(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t until = UINT32_MAX);
// The identity part of a sheet (lines 0 and 1): the type, serial, factory
// and place texts, the data start line. false when no line holds "-22".
struct IzodrIdentity {
  std::string type, serial, factory, place;
  int s = 12;
};
bool IzodrIdentify(IzodrSheet* sheet, IzodrIdentity* id);

// The report file of a device of this kind: "<PATH><serial>_<kind>_<time>.txt"
// of the read serial, else the configured one.
std::unique_ptr<ReportFile> IzodrReport(PelvarDriver* d, _devdef* dev, int kind, uint32_t time);
