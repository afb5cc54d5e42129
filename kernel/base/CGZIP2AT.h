// gzip reader over memory (RFC 1952, every member, raw inflate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CGZIP2AT {
 public:
  // Unpacks all of data; the result is then read from the object.
  CGZIP2AT(const uint8_t* data, int length);
  CGZIP2AT(const CGZIP2AT&) = delete;
  CGZIP2AT& operator=(const CGZIP2AT&) = delete;

  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t length() const { return length_; }
  // 0, or the zlib error that ended the reading (Z_DATA_ERROR for a bad
  // header or trailer); the output holds what was produced up to then.
  int error() const { return error_; }

 private:
  void Append(const uint8_t* p, size_t n);
  bool Member();

  const uint8_t* in_;
  size_t inLength_;
  size_t pos_ = 0;
  int error_ = 0;
  uint8_t inline_[1024];
  std::unique_ptr<uint8_t[]> heap_;
  size_t length_ = 0;
  size_t capacity_ = sizeof inline_;
};
