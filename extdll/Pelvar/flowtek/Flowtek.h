// FLOWTEK gas flow computers: one request frame per function code (0xAA,
// address, length, code, data, CRC-16/MODBUS behind ten 0xFF bytes), one
// answer frame (0x55, address, length, code + 0x80, data, check). The
// exchange is PelvarDriver::FlowData, the archive reader FlowDataLP; this
// header holds what their files share.
#pragma once

#include <cstdint>

class PelvarDriver;
struct _devdef;
struct PelvarPlc;

// The computer's letters 0x80..0xAF and 0xE0..0xEF in CP1251 (the Cyrillic
// capitals that look like Latin ones given as Latin letters).
extern const char KOI8Tb[65];

// Converts exactly size - 1 bytes of a fixed-width field and ends out with
// a zero byte: size - 1. Bytes below 0x80 stay, the letters go through
// KOI8Tb, any other byte becomes '?'. Size below 2: only the zero byte, 0.
int FromKOI8(char* out, int size, const unsigned char* in);

namespace flowtek {

// An IEEE single float, most significant byte first.
float Float(const unsigned char* b);
// A signed 32-bit integer, most significant byte first.
int32_t Int(const unsigned char* b);
// Six bytes month, day (low five bits), year (two digits), hour, minute,
// second as local time; 0 when a field is out of range.
uint32_t Time(const unsigned char* b);
// The same six bytes of a local time.
void PutTime(uint32_t t, unsigned char* out);
// The kernel's period function and the current time.
uint32_t Reduce(uint32_t t, int period, int shift);
uint32_t Now();

// The request title and data of a code (data: room for 14 bytes): the
// number of data bytes.
int Request(const PelvarPlc* p, int code, char* title, int titleSize, unsigned char* data);
// The archive answers (codes 0x10, 0x11, 0x24, 0x25): 1, -4, -14.
int Archive(PelvarDriver& d, _devdef* dev, int code, const unsigned char* a, int len);
// The pressure unit of the computer's flag.
const char* PressureUnit(const PelvarPlc* p);

}  // namespace flowtek
