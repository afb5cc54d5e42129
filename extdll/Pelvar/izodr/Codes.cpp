// The Izodr computer's 7-bit text code, its float and duration formats, and
// the word scanner of its report sheets.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Izodr.h"

// Each capital directly before its small letter; the order decides the
// Latin-to-Cyrillic ties ("e" is Е, "'" is Ъ).
const rus2lat _rus2Lat[68] = {
    {0xC0, "a"}, {0xE0, "A"}, {0xD0, "r"}, {0xF0, "R"}, {0xC1, "b"}, {0xE1, "B"}, {0xD1, "s"}, {0xF1, "S"},
    {0xC2, "w"}, {0xE2, "W"}, {0xD2, "t"}, {0xF2, "T"}, {0xC3, "g"}, {0xE3, "G"}, {0xD3, "u"}, {0xF3, "U"},
    {0xC4, "d"}, {0xE4, "D"}, {0xD4, "f"}, {0xF4, "F"}, {0xC5, "e"}, {0xE5, "E"}, {0xD5, "h"}, {0xF5, "H"},
    {0xA8, "e"}, {0xB8, "e"}, {0xD6, "c"}, {0xF6, "C"}, {0xC6, "v"}, {0xE6, "V"}, {0xD7, "~"}, {0xF7, "^"},
    {0xC7, "z"}, {0xE7, "Z"}, {0xD8, "{"}, {0xF8, "["}, {0xC8, "i"}, {0xE8, "I"}, {0xD9, "}"}, {0xF9, "]"},
    {0xC9, "j"}, {0xE9, "J"}, {0xDA, "'"}, {0xFA, "'"}, {0xCA, "k"}, {0xEA, "K"}, {0xDB, "y"}, {0xFB, "Y"},
    {0xCB, "l"}, {0xEB, "L"}, {0xDC, "x"}, {0xFC, "X"}, {0xCC, "m"}, {0xEC, "M"}, {0xDD, "\\"}, {0xFD, "|"},
    {0xCD, "n"}, {0xED, "N"}, {0xDE, "`"}, {0xFE, "@"}, {0xCE, "o"}, {0xEE, "O"}, {0xDF, "q"}, {0xFF, "Q"},
    {0xCF, "p"}, {0xEF, "P"}, {'d', "\x83"}, {0, nullptr},
};

void Lat2Rus(char* dst, const char* src) {
  // The text never grows, so writing behind the reading position is safe.
  char* out = dst;
  while (*src) {
    const rus2lat* row = _rus2Lat;
    for (; row->rus; ++row) {
      const size_t n = strlen(row->lat);
      if (strncmp(src, row->lat, n) == 0) break;
    }
    if (row->rus) {
      *out++ = static_cast<char>(row->rus);
      src += strlen(row->lat);
    } else {
      *out++ = *src++;
    }
  }
  *out = 0;
}

void Rus2Lat(const char* src, char* dst) {
  for (; *src; ++src) {
    const rus2lat* row = _rus2Lat;
    while (row->rus && row->rus != static_cast<unsigned char>(*src)) ++row;
    if (row->rus) {
      for (const char* t = row->lat; *t;) *dst++ = *t++;
    } else {
      *dst++ = *src;
    }
  }
  *dst = 0;
}

float Iz2IEEE(unsigned long v) {
  v &= 0xFFFFFFFFul;
  if (v == 0x40000000ul || v == 0xC0000000ul) return 0.0f;
  // Bit 23 is the leading one the IEEE form leaves out; the exponent moves
  // from excess 64 (fraction 0.1xxx) to excess 127 (1.xxx): + 127 - 64 - 1.
  const uint32_t bits = static_cast<uint32_t>(v & 0x80000000ul) |
                        static_cast<uint32_t>((((v >> 24) & 0x7F) + 62) << 23) | static_cast<uint32_t>(v & 0x7FFFFF);
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

unsigned long IzTimeLen(const char* text) {
  uint32_t total = 0;
  const size_t len = strlen(text);
  for (size_t at = 0; at < len;) {
    const size_t r = len - at;
    const uint32_t weight = r > 9 ? 86400 : r >= 7 ? 3600 : r >= 4 ? 60 : 1;
    total += weight * static_cast<uint32_t>(atoi(text + at));
    if (text[at] >= '0' && text[at] <= '9')
      while (at < len && text[at] >= '0' && text[at] <= '9') ++at;
    ++at;  // the separator
  }
  return total;
}

const char* ScanWordIzodr(const char* src, char* word) {
  while (*src && (static_cast<unsigned char>(*src) <= 0x20 || *src == '?')) ++src;
  char* w = word;
  while (static_cast<unsigned char>(*src) > 0x20) *w++ = *src++;
  *w = 0;
  return src;
}

char* CheckStr(char* text) {
  for (char* c = text; *c; ++c)
    if (*c == '"') *c = '_';
  return text;
}

unsigned long Swap(const void* p, int n) {
  unsigned long v = 0;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
