// Reversible pre-filters of the block codec and the analysis that picks them.
// Decoders take a capacity and return false rather than write past it.
#pragma once

#include <cstdint>

// Stage choices of one block (the codec state keeps them between stages).
struct BlockChoices {
  uint32_t type = 0;    // 0 none, 1 text, 2 sample model, 3 reversed, 4 x86 + reversed
  uint32_t sample = 0;  // 0 none, 1..5 sample models, 6 record transform
  bool rle = false;
  bool word = false;
};

// Where the content changes strongly enough to start a new block; n for no cut.
uint32_t ContentCut(const uint8_t* b, uint32_t n);

// Sets the run-length flag, and the block type and word filter flag as the
// statistics of the block ask (choices.type holds the type carried over).
void AnalyseBlock(const uint8_t* b, uint32_t n, uint32_t blockFlags, BlockChoices& choices);

// 13-byte-record layout: column deltas from offset 2,320 on.
bool IsRecordLayout(const uint8_t* b, uint32_t n);
void RecordForward(uint8_t* b, uint32_t n);
void RecordInverse(uint8_t* b, uint32_t n);

// Run-length coding; the output needs n + n / 8 + 8 bytes.
uint32_t RleEncode(const uint8_t* in, uint32_t n, uint8_t* out);
bool RleDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength);

// Sample models 1..5 (bytes from offset 4 on, by byte or by 16-bit sample).
uint32_t SampleTest(const uint8_t* b, uint32_t n);
void SampleForward(uint8_t* b, uint32_t n, uint32_t model);
void SampleInverse(uint8_t* b, uint32_t n, uint32_t model);

// Relative call targets after 0xE8 made absolute, and back.
void X86Forward(uint8_t* b, uint32_t n);
void X86Inverse(uint8_t* b, uint32_t n);

// Text filter: a byte permutation with escapes for capitals; output needs 2n bytes.
uint32_t TextEncode(const uint8_t* in, uint32_t n, uint8_t* out);
bool TextDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength);

// Word filter over the text filter's output: frequent words become one byte.
uint32_t WordEncode(const uint8_t* in, uint32_t n, uint8_t* out);
bool WordDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength);

// The text filter's permutation (for tests).
const uint8_t* TextPermutation();
