// Entropy coding of the block codec: a 16-bit arithmetic coder with interval
// renormalisation, and the models of the two streams that follow the
// move-to-front stage (first stream: symbols 0, 1, 2; second: values 2..255).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Codes intervals [a, b) out of a total T into bytes, bits from the least
// significant bit of each byte upwards.
class ArithEncoder {
 public:
  explicit ArithEncoder(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}
  void Encode(uint32_t a, uint32_t b, uint32_t total);
  // Writes the end bits and the last byte; returns the bytes written in all.
  size_t Finish();

 private:
  void Emit(uint32_t bit);
  void EmitWithPending(uint32_t bit);

  std::vector<uint8_t>& out_;
  size_t start_;
  uint32_t low_ = 0, high_ = 0xFFFF, pending_ = 0;
  uint32_t byte_ = 0, bits_ = 0;
};

// Reads what ArithEncoder wrote; bytes past the end read as 0. A value that
// cannot come from a valid stream sets the error flag (never reads outside).
class ArithDecoder {
 public:
  ArithDecoder(const uint8_t* in, size_t length);
  // The scaled value v in [0, total) that selects the next symbol.
  uint32_t Target(uint32_t total);
  // Takes the symbol's interval [a, b) out of total.
  void Consume(uint32_t a, uint32_t b, uint32_t total);
  bool failed() const { return failed_; }

 private:
  uint32_t NextBit();

  const uint8_t* in_;
  size_t length_;
  size_t pos_ = 0;
  uint32_t bit_ = 0;
  uint32_t low_ = 0, high_ = 0xFFFF, code_ = 0;
  bool failed_ = false;
};

// First stream: count symbols 0..2, appended to out; returns the bytes written.
uint32_t Zip_SM0(uint32_t count, const uint8_t* symbols, std::vector<uint8_t>& out);
// Decodes count symbols; false when the code is damaged.
bool Unzip_SM0(uint32_t count, uint8_t* out, const uint8_t* in, size_t inLength);

// Second stream: count values 2..model, where model (2..255) is the highest
// value, or 1 when the stream is empty; returns the bytes written.
uint32_t Zip_SM1(uint32_t count, const uint8_t* values, uint8_t model, std::vector<uint8_t>& out);
// Decodes count values; false when the code is damaged or a value exceeds model.
bool Unzip_SM1(uint32_t count, uint8_t* out, uint8_t model, const uint8_t* in, size_t inLength);

// Layout of the second stream's groups for a model byte: returns the number of
// groups K and their sizes (group 0 first).
uint32_t Sm1GroupSizes(uint8_t model, uint32_t sizes[9]);
