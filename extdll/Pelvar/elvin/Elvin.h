// ELVIN meters (IEC 62056-21 programming mode): their date and time words,
// the codings of profile values, the tables of periods and phase texts,
// and what the register decoders and the profile readers share.
//
// Multi-byte fields are little-endian once the hexadecimal text is decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "../Pelvar.h"

// Date word: bits 15-9 the year - 1996, bits 8-0 the day of the year - 1.
using pkdata = uint16_t;

// The local time of a date word and a time word (seconds since midnight / 2).
uint32_t TmElvin(pkdata date, uint16_t time);
// The date word (and, when asked for, the time word) of the local time t: 1.
int Tm2Elvin(unsigned long t, pkdata* date, uint16_t* time);
// A load-profile value: 13 bits, scaled by a power of two from bits 15-13.
double ElvRc0200(uint16_t x);
// A parameter-profile value: 12 bits of mantissa, a 3-bit exponent, a sign.
double ElvRc0220(uint16_t x);

// Profile periods in minutes by period code 0 to 7.
extern const int Tprm[8];
// Phases present by a 3-bit mask (bit 0 phase A, bit 1 B, bit 2 C).
extern const char* const PhOnOff[8];
// The end text of a profile answer: no block repetitions.
extern const char EndOfDataLP_ELV[];

namespace elvin {

inline uint16_t U16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
inline int32_t I32(const unsigned char* b) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}
float F32(const unsigned char* b);

// A word as it stands in a request: "%04X" of its two bytes in
// transmission order (0x1234 is written 3412); out needs 5 bytes.
void Wire(uint16_t w, char* out);
// The data of a profile answer in the device's data set (from its second
// character to the first ")"), decoded: its byte count; -19 without ")",
// -17 with fewer than `least` bytes, -10 a character that is no
// hexadecimal digit (each after SesErr).
int AnswerBytes(PelvarDriver& d, PelvarPlc* p, int least, std::vector<unsigned char>* out);
}  // namespace elvin
