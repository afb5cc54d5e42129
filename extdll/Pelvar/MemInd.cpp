// Base-40 object ids of the Pelvar driver (see MemInd.h).
#include "MemInd.h"

#include <cstdio>
#include <cstring>

// Packs a short text key, an index and a kind bit into one 32-bit id and takes it apart again.
// Symb2Int and Int2Symb map the base-40 digits, CalcInd and CalcMemInd build the id, and the
// MemInd2 functions undo the work through KeyValue and IndexOf. Leading zeros of a key do not
// survive the round trip.
int Symb2Int(char c) {
  const int b = static_cast<unsigned char>(c) & 0x7F;
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'A' && b <= 'Z') return b - 'A' + 11;
  if (b >= 'a' && b <= 'z') return b - 'a' + 11;
  if (b == '.') return 37;
  return 10;
}

char Int2Symb(int d) {
  if (d >= 0 && d <= 9) return static_cast<char>('0' + d);
  if (d >= 11 && d <= 36) return static_cast<char>('A' + d - 11);
  if (d == 37) return '.';
  return '_';
}

uint32_t CalcInd(char* key) {
  if (!key) return 0;
  const size_t n = strlen(key);
  char* p = key + (n > 5 ? n - 5 : 0);
  uint32_t v = 0;
  for (; *p; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    v = v * 40 + static_cast<uint32_t>(Symb2Int(*p));
  }
  return v;
}

uint32_t CalcMemInd(char* key, int index, int kind) {
  // Key "A" (11), index 2 and kind 1 give 1000 + 4 * 1102 + 1 = 5409. An index of 100 or more runs
  // into the key. With a smaller index, keys of up to four characters cannot overflow; longer ones
  // may wrap.
  return 1000u + 4u * (100u * CalcInd(key) + static_cast<uint32_t>(index)) + static_cast<uint32_t>(kind);
}

uint32_t Key2MemInd(uint32_t code, int kind) {
  char key[16];
  snprintf(key, sizeof key, "%X", code >> 16);
  return CalcMemInd(key, static_cast<int>(code & 0xFFFF), kind);
}

namespace {
// 5409 gives 5408 - 999 = 4409, shifted to 1102, so key value 11 and index 2. Ids below 1000 wrap.
uint32_t KeyValue(uint32_t memind) { return (((memind & ~1u) - 999u) >> 2) / 100u; }
uint32_t IndexOf(uint32_t memind) { return (((memind & ~1u) - 999u) >> 2) % 100u; }
}  // namespace

char* MemInd2Name(uint32_t memind, char* out) {
  uint32_t v = KeyValue(memind);
  char rev[8];
  int n = 0;
  do {
    rev[n++] = Int2Symb(static_cast<int>(v % 40));
    v /= 40;
  } while (v && n < 7);
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  out[n] = 0;
  return out;
}

uint32_t MemInd2Key(uint32_t memind) {
  uint32_t v = KeyValue(memind);
  uint32_t reg = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = Int2Symb(static_cast<int>(v % 40));
    v /= 40;
    uint32_t h = 0;
    // A character that is no hexadecimal digit counts as 0 here, while MemInd2Reg stops at it.
    if (c >= '0' && c <= '9') h = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') h = static_cast<uint32_t>(c - 'A' + 10);
    reg |= h << (4 * i);
  }
  return (reg << 16) + IndexOf(memind);
}

uint32_t MemInd2Reg(uint32_t memind) {
  char name[8];
  MemInd2Name(memind, name);
  uint32_t v = 0;
  for (const char* p = name; *p; ++p) {
    uint32_t h;
    if (*p >= '0' && *p <= '9') h = static_cast<uint32_t>(*p - '0');
    else if (*p >= 'A' && *p <= 'F') h = static_cast<uint32_t>(*p - 'A' + 10);
    else break;
    v = (v << 4) | h;
  }
  return v;
}

uint32_t MemIndReduce(uint32_t memind, int index) {
  char name[8];
  MemInd2Name(memind, name);
  return CalcMemInd(name, index, 0);
}
