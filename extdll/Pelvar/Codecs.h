// Digit, hexadecimal and packed-BCD conversions that the meter families
// share, a daylight-saving test, and the sign-on password transforms.
// Nibbles above 9 in BCD input count at their binary value; arithmetic
// wraps in the result's width.
#pragma once

#include <cstdint>

// '0'..'9' 0..9, 'A'..'F' 10..15, anything else (lower case too) 0.
int ToHex(char c);
// As ToHex, lower-case letters folded first.
int Hex(char c);
// 0..9 '0'..'9', 10..15 'A'..'F', anything else NUL.
char ToChar(int v);
// The first n characters as hexadecimal digits (any case, others 0).
int64_t Hex2Int64(const char* text, int n);
// n bytes from 2n hexadecimal characters (high nibble first): 1; 0 and
// nothing written when one of them is no hexadecimal digit.
int Hex2Bin(unsigned char* out, int n, const char* text);
// One packed-BCD byte: high nibble * 10 + low nibble.
int Bcd(unsigned char b);
// Two characters (each as Hex) as a decimal number: first * 10 + second.
int Bcd2(const char* text);
// n packed-BCD bytes, the last one most significant.
uint32_t BCD2Int(const unsigned char* bytes, int n);
// n packed-BCD bytes, the first one most significant.
uint32_t BCD2Int2(const void* bytes, int n);
// As BCD2Int, as a double (for more than nine digits).
double BCD2dbl(const unsigned char* bytes, int n);
// 12 decimal digits in 6 packed-BCD bytes, out[0] the two lowest.
void Int2BCD(uint32_t value, unsigned char out[6]);
// t lies in the hour repeated when daylight-saving time ends (t and
// t + 3600 show the same local wall-clock time).
bool IsWinterHour(uint32_t t);

// ---- sign-on password transforms, applied to the meter's challenge; they
// come with the session opener that uses them.

// The short response text, sent as "P2" STX "(%s)".
void LgzPswL2(const char* password, const char* seed, char* out);
// 6 response bytes, sent as twelve hexadecimal digits in brackets.
void PelvarPswL1(const unsigned char* password, unsigned short seed, unsigned char* out);
void PelvarPswL2(unsigned char* a, unsigned long seed, unsigned char* b, unsigned char* c);
void PelvarPswL3(unsigned char* a, unsigned long seed, unsigned char* b, unsigned char* c);
