// Object ids of the simulator's parameters: a register group written "%X"
// and read as a base-40 number, an index and an archive flag.
#include <cstdio>
#include <cstring>

#include "Dornix.h"

int Symb2Int(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  if (c == '.') return 37;
  return -1;
}

char Int2Symb(int d) {
  if (d >= 0 && d <= 9) return static_cast<char>('0' + d);
  if (d >= 11 && d <= 36) return static_cast<char>('A' + d - 11);
  if (d == 37) return '.';
  return '_';
}

uint32_t CalcInd(char* name) {
  if (!name) return 0;
  const size_t n = strlen(name);
  if (n >= 6) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
    const int d = Symb2Int(name[i]);
    if (d < 0) return 0;
    // "E108" has the digits 15, 1, 0 and 8, giving 961608.
    v = v * 40 + static_cast<uint32_t>(d);
  }
  return v;
}

uint32_t CalcMemInd(char* name, int index, int flag) {
  // Each name owns 400 ids: 100 indexes of 4, with the flag in the lowest bit. Name "10" (40),
  // index 1 and flag 1 give 17005; an index of 100 would run into the next name.
  return static_cast<uint32_t>(flag) + 400u * CalcInd(name) + 4u * static_cast<uint32_t>(index) + 1000u;
}

uint32_t Key2MemInd(uint32_t code, int flag) {
  char name[8];
  snprintf(name, sizeof name, "%X", code >> 16);
  return CalcMemInd(name, static_cast<int>(code & 0xFFFF), flag);
}

char* MemInd2Name(uint32_t id, char* out) {
  // Undoes CalcMemInd: 17005 loses its flag and offset to give 16004, then 4001, then 40, whose
  // digits read "10".
  uint32_t v = ((id & ~1u) - 1000u) / 4u / 100u;
  char digits[8];
  int n = 0;
  do {
    digits[n++] = Int2Symb(static_cast<int>(v % 40));
    v /= 40;
  } while (v);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  return out;
}

uint32_t MemInd2Reg(uint32_t id) {
  if (id < 1000) return kNoGroup;  // the standard objects
  char name[8];
  MemInd2Name(id, name);
  uint32_t g = 0;
  int n = 0;
  for (; name[n]; ++n) {
    const char c = name[n];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // The first character that is no hexadecimal digit ends the number, so "1G" gives 1; kNoGroup
    // is returned below when the very first one fails.
    if (d < 0) break;
    g = g * 16 + static_cast<uint32_t>(d);
  }
  return n == 0 ? kNoGroup : g;
}

uint32_t MemIndReduce(uint32_t id, int index) {
  char name[8];
  return CalcMemInd(MemInd2Name(id, name), index, 0);
}
