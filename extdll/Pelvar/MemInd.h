// Object ids (MemInd) of the Pelvar driver: a short text key (mostly a
// register code in hexadecimal) in base 40, an index 0..99 and a kind bit
// (0 current value, 1 archive value):
//   MemInd = 1000 + 4 * (100 * CalcInd(key) + index) + kind
// in unsigned 32-bit arithmetic. Unlike the simulator's codec, every
// character counts (one that is no digit, letter or '.' is digit 10) and
// a longer key counts by its last five characters.
#pragma once

#include <cstdint>

// Base-40 digit: '0'..'9' 0..9, 'A'..'Z' (any case) 11..36, '.' 37, any
// other character 10. Bit 7 is ignored.
int Symb2Int(char c);
// Character of a digit: 0..9, 11..36 letters, 37 '.', any other '_'.
char Int2Symb(int d);
// Base-40 value of the key's last five characters (most significant
// first); those characters are upper-cased in the caller's buffer.
uint32_t CalcInd(char* key);
uint32_t CalcMemInd(char* key, int index, int kind);
// MemInd of a register code: key = code >> 16 in upper-case hexadecimal,
// index = code & 0xFFFF.
uint32_t Key2MemInd(uint32_t code, int kind);
// The key text of a MemInd ("0" for key value 0); out needs 8 bytes.
char* MemInd2Name(uint32_t memind, char* out);
// (register << 16) + index: the register made of the key's four least
// significant base-40 digits read as hexadecimal digits.
uint32_t MemInd2Key(uint32_t memind);
// The key text read as a hexadecimal number (0 when it starts with none).
uint32_t MemInd2Reg(uint32_t memind);
// The same key with another index, kind 0.
uint32_t MemIndReduce(uint32_t memind, int index);
