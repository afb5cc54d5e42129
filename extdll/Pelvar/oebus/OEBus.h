// OE bus gas volume correctors (OE-VPT, OE-VT, OE-22, ЩУ-22): one request
// frame per function code (0xAA 0xAA, address, length, code, data,
// CRC-16/MODBUS), one answer frame (0x55, three bytes, length, code or a
// device error, data, check). The exchange is PelvarDriver::OE22Bus, the
// archive reader OE22BusLP; this header holds their encodings and tables.
#pragma once

#include <cstdint>

struct PelvarPlc;

// A float of four bytes: byte 0 exponent x 2 + sign (bit 0 set: negative),
// bytes 1..3 a mantissa least significant byte first; m x 2^(e - 87), 0 for
// a first byte below 2. Every such value is exactly a float.
struct sf3 {
  unsigned char b[4];
};
// The same with a 40-bit mantissa in bytes 1..5: m x 2^(e - 103).
struct sf5 {
  unsigned char b[6];
};
static_assert(sizeof(sf3) == 4 && sizeof(sf5) == 6);
float OE22flt(const sf3& v);
double OE22flt(const sf5& v);
// The fields at p.
sf3 Sf3At(const unsigned char* p);
sf5 Sf5At(const unsigned char* p);
// The little-endian words at p.
inline uint16_t OeWord(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t OeLong(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Device time (bits 31..8 minutes since 2000-01-01 00:00 local time, bits
// 7..0 seconds) to seconds since 1970, and back (0 stays 0).
uint32_t OEVPTime(uint32_t v);
uint32_t OEVPTime2(uint32_t t);
// 2000-01-01 00:00 local time: the earliest time a device time can hold.
uint32_t OEBusEpoch();

// Request length by function code 0..15 (0: no request of that code).
extern const uint8_t OEBusLen[16];

// The device's error codes; the last row (code 0) names any other.
struct OEBusErrRow {
  uint8_t code;
  const char* text;
};
extern const OEBusErrRow OEBusErr[26];
const char* OEBusErrText(int code);
// Whether the device's error code says the interval asked holds no record
// ("В заданном интервале нет данных", "Архив пуст на заданном интервале").
bool OEBusNoData(int code);

// The programming-protocol rows of the identification answer: position,
// form, name, unit (none: nullptr); a row of position 0 ends the table.
enum OEBusForm : uint8_t { kType, kVersion, kNumber, kText, kHex, kByte, kSf3 };
struct OEBusPrgRow {
  uint8_t pos;
  OEBusForm form;
  const char* name;
  const char* unit;
};
extern const OEBusPrgRow OEBusPrg[28];

// The intervention codes: code, form (0 no value, 1 sf3, 2 three display
// codes, 3 a byte, 4 a word, 5 a scale code, 6 a date, 7 a time of day),
// name, unit; the last row (code 255) names any other.
struct OEBusActRow {
  uint8_t code;
  uint8_t form;
  const char* name;
  const char* unit;
};
extern const OEBusActRow OEBusAct[59];
const OEBusActRow& OEBusActOf(int code);
// The text of an intervention's value field by the row's form into out
// (room for size): the value the field stands for.
double OEBusActField(int form, const unsigned char* field, char* out, int size);

// Writes the report header of the form into the device's open report:
// the form.
int PrintOEBusHdr(PelvarPlc* p, int form);
// Writes into the device's open report (nothing when none is open).
__attribute__((format(printf, 2, 3))) void OEBusReport(PelvarPlc* p, const char* fmt, ...);
