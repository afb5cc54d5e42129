// OBIS codes of the Pelvar driver: their packing into object ids (MemInd)
// and back, and the display names of binary codes (DLMS) and of the EDIS
// text codes of readout lines (A-B:C.D.E*F).
//
//   MemInd = 1000 + (A' << 30 | B' << 23 | C << 15 | D << 7 | E')
//
// modulo 2^32, where A' keeps two bits of A (255 as 3), B' and E' seven
// bits of B and E (255 as 127); F takes no part.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Cosem2Memind(const unsigned char* obis);
uint32_t Cosem2Memind(int a, int b, int c, int d, int e, int f);
// The MemInd of 0.0.c.d.e.0.
uint32_t EPQS2Memind(int c, int d, int e);
// 1 and the six bytes (F = 255, 3 in A and 127 in B or E read back as
// 255); 0 for values below 1000.
int Memind2Cosem(uint32_t memInd, unsigned char* obis);

// "A-B:C.D.E " and the name parts of a binary code, cut to `size`.
char* LN2Name(const unsigned char* obis, char* text, size_t size);
template <size_t N>
char* LN2Name(const unsigned char* obis, char (&text)[N]) {
  return LN2Name(obis, text, N);
}

// The name of a readout code: the row of Names ("group//", the code as
// given, two blanks, "Канал B " for a B other than 1, the row's name), or
// LN2Name of the parsed bytes when no row has its key. *memInd (when given)
// := the MemInd of the bytes; obis (when given) := the bytes. A code
// without '.' is "Параметр <code>", MemInd 0xFFFFFFFF, bytes 0.
char* EDIS2Name(const char* code, char* text, size_t size, uint32_t* memInd, unsigned char* obis);
template <size_t N>
char* EDIS2Name(const char* code, char (&text)[N], uint32_t* memInd, unsigned char* obis) {
  return EDIS2Name(code, text, N, memInd, obis);
}

// One row of the readout names: key "C.D.E" (or "A-B:C.D.E" for A other
// than 1), group (nullptr: none), name, a word no one reads.
struct EdisName {
  const char* key;
  const char* group;
  const char* name;
  uint32_t word;
};
constexpr int kEdisNameRows = 126;
// kEdisNameRows rows, then an end row with no key.
extern const EdisName Names[kEdisNameRows + 1];
