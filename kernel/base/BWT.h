// Block-sorting transform and the move-to-front variant of the block codec.
#pragma once

#include <cstdint>

// Sorts the n suffixes of in (a suffix that ends where another continues
// sorts after it) and writes the byte before each suffix (in[n-1] for the
// suffix at 0) to out; returns the position of the suffix at 0.
// n >= 1; out must not overlap in.
uint32_t BwtForward(const uint8_t* in, uint8_t* out, uint32_t n);
// Restores the block from the transform and its index; false when index is
// not below n.
bool BwtInverse(const uint8_t* in, uint8_t* out, uint32_t n, uint32_t index);

// Move-to-front variant, in place: a value found at position 1 moves to the
// front only when the previous result was not 0; one found further back
// moves to position 1.
void MtfEncode(uint8_t* data, uint32_t n);
void MtfDecode(uint8_t* data, uint32_t n);
