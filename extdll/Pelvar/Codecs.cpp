// Digit, hexadecimal and BCD conversions (see Codecs.h).
#include "Codecs.h"

#include "times.h"

// Converts between characters, binary values and packed BCD. The digit functions are the base: Hex
// folds case and calls ToHex, and the text readers go through Hex, while the BCD readers go
// through Bcd and differ in byte order and result type.
int ToHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int Hex(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return ToHex(c);
}

char ToChar(int v) {
  if (v >= 0 && v <= 9) return static_cast<char>('0' + v);
  if (v >= 10 && v <= 15) return static_cast<char>('A' + v - 10);
  return 0;
}

int64_t Hex2Int64(const char* text, int n) {
  uint64_t v = 0;
  // Beyond 16 digits the upper ones are shifted out, so the last 16 count.
  for (int i = 0; i < n && text && text[i]; ++i) v = (v << 4) | static_cast<uint64_t>(Hex(text[i]));
  return static_cast<int64_t>(v);
}

namespace {
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
}  // namespace

int Hex2Bin(unsigned char* out, int n, const char* text) {
  if (!out || !text || n < 0) return 0;
  // The characters are checked before the first write; a NUL is no digit, so a short text ends the
  // check there.
  for (int i = 0; i < 2 * n; ++i)
    if (!IsHexDigit(text[i])) return 0;
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>((Hex(text[2 * i]) << 4) | Hex(text[2 * i + 1]));
  return 1;
}

int Bcd(unsigned char b) { return (b >> 4) * 10 + (b & 15); }

int Bcd2(const char* text) { return Hex(text[0]) * 10 + Hex(text[1]); }

uint32_t BCD2Int(const unsigned char* bytes, int n) {
  uint32_t v = 0;
  // The bytes 34 12 (hexadecimal) give 12 * 100 + 34 = 1234.
  for (int i = n - 1; i >= 0; --i) v = v * 100u + static_cast<uint32_t>(Bcd(bytes[i]));
  return v;
}

uint32_t BCD2Int2(const void* bytes, int n) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 100u + static_cast<uint32_t>(Bcd(b[i]));
  return v;
}

double BCD2dbl(const unsigned char* bytes, int n) {
  double v = 0;
  for (int i = n - 1; i >= 0; --i) v = v * 100 + Bcd(bytes[i]);
  return v;
}

void Int2BCD(uint32_t value, unsigned char out[6]) {
  // A 32-bit value has at most ten digits, so out[5] is 0.
  for (int i = 0; i < 6; ++i) {
    const uint32_t pair = value % 100;
    value /= 100;
    out[i] = static_cast<unsigned char>(((pair / 10) << 4) | (pair % 10));
  }
}

bool IsWinterHour(uint32_t t) {
  const uint32_t a = ToLocal(t);
  // The test on 0 keeps two zero results from ToLocal from passing as equal times.
  return a != 0 && a == ToLocal(t + 3600);
}
