// The block codec's arithmetic coder: 16-bit low/high registers, pending
// opposite bits, renormalisation at the halves and the middle quarters.
#include "base/CODING.h"

// Maps each symbol's share of a total onto part of a 16-bit interval and writes the bits on which
// both ends agree; the decoder repeats the same arithmetic against a 16-bit window of the input.
// Encode and Consume must round and rescale identically, or the two sides drift apart. A writer
// calls Encode for each symbol, then Finish once; a reader follows each Target with Consume for
// the interval that was selected.
void ArithEncoder::Emit(uint32_t bit) {
  byte_ |= bit << bits_;
  if (++bits_ == 8) {
    out_.push_back(uint8_t(byte_));
    byte_ = 0;
    bits_ = 0;
  }
}

void ArithEncoder::EmitWithPending(uint32_t bit) {
  Emit(bit);
  for (; pending_ > 0; --pending_) Emit(bit ^ 1);
}

void ArithEncoder::Encode(uint32_t a, uint32_t b, uint32_t total) {
  const uint64_t range = uint64_t(high_) - low_ + 1;
  high_ = uint32_t(low_ + range * b / total - 1);
  low_ = uint32_t(low_ + range * a / total);
  for (;;) {
    if (high_ < 0x8000) {
      EmitWithPending(0);
      low_ = 2 * low_;
      high_ = 2 * high_ + 1;
    } else if (low_ >= 0x8000) {
      EmitWithPending(1);
      low_ = 2 * (low_ - 0x8000);
      high_ = 2 * (high_ - 0x8000) + 1;
    } else if (low_ >= 0x4000 && high_ < 0xC000) {
      // The interval straddles the middle, so the next bit is still open, but the one after it
      // must be its opposite. EmitWithPending settles the count: with pending_ at 2, a 1 goes out
      // as 1, 0, 0.
      ++pending_;
      low_ = 2 * (low_ - 0x4000);
      high_ = 2 * (high_ - 0x4000) + 1;
    } else {
      break;
    }
  }
}

size_t ArithEncoder::Finish() {
  ++pending_;
  EmitWithPending(low_ < 0x4000 ? 0 : 1);
  out_.push_back(uint8_t(byte_));  // bits already sit from bit 0 upwards; 0 when empty
  byte_ = 0;
  bits_ = 0;
  return out_.size() - start_;
}

ArithDecoder::ArithDecoder(const uint8_t* in, size_t length) : in_(in), length_(length) {
  for (int i = 0; i < 16; ++i) code_ = 2 * code_ + NextBit();
}

uint32_t ArithDecoder::NextBit() {
  if (pos_ >= length_) return 0;
  const uint32_t bit = (in_[pos_] >> bit_) & 1;
  if (++bit_ == 8) {
    bit_ = 0;
    ++pos_;
  }
  return bit;
}

uint32_t ArithDecoder::Target(uint32_t total) {
  if (failed_ || code_ < low_ || code_ > high_ || total == 0) {
    failed_ = true;
    return 0;
  }
  const uint64_t range = uint64_t(high_) - low_ + 1;
  // Inverts the scaling in Consume: with range 65536, total 4 and code_ 0x8000 this is 131075 /
  // 65536 = 2, and interval [2, 3) does start at 0x8000.
  const uint64_t v = ((uint64_t(code_) - low_ + 1) * total - 1) / range;
  if (v >= total) {
    failed_ = true;
    return 0;
  }
  return uint32_t(v);
}

void ArithDecoder::Consume(uint32_t a, uint32_t b, uint32_t total) {
  if (failed_) return;
  const uint64_t range = uint64_t(high_) - low_ + 1;
  high_ = uint32_t(low_ + range * b / total - 1);
  low_ = uint32_t(low_ + range * a / total);
  for (;;) {
    if (high_ >= 0x8000 && low_ >= 0x8000) {
      low_ -= 0x8000;
      high_ -= 0x8000;
      code_ -= 0x8000;
    } else if (high_ >= 0x8000 && low_ >= 0x4000 && high_ < 0xC000) {
      low_ -= 0x4000;
      high_ -= 0x4000;
      code_ -= 0x4000;
    } else if (high_ >= 0x8000) {
      break;
    }
    low_ = 2 * low_;
    high_ = 2 * high_ + 1;
    code_ = 2 * code_ + NextBit();
  }
}
