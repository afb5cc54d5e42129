// gzip members inflated with zlib's raw inflate; header fields parsed here,
// trailer CRC-32 and length checked per member.
#include "base/CGZIP2AT.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kWindow = 4096;
constexpr uint8_t kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16;
}  // namespace

CGZIP2AT::CGZIP2AT(const uint8_t* data, int length)
    : in_(data), inLength_(data && length > 0 ? size_t(length) : 0) {
  inline_[0] = 0;
  // Each successful call leaves pos_ at the start of the next member, so the output of
  // concatenated members is joined in one buffer.
  while (error_ == 0 && pos_ < inLength_ && Member()) {
  }
}

// Keeps a 0 byte after the data that length_ does not count. A need of 4,097 bytes, for example,
// gives a capacity of 5,120.
void CGZIP2AT::Append(const uint8_t* p, size_t n) {
  if (length_ + n + 1 > capacity_) {
    // Next multiple of 1,024 above the length needed, with room for a 0 byte.
    const size_t want = (length_ + n + 1 + 1023) / 1024 * 1024;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[want]);
    memcpy(grown.get(), data(), length_);
    // Must follow the copy, because the assignment frees the block heap_ held before.
    heap_ = std::move(grown);
    capacity_ = want;
  }
  uint8_t* out = heap_ ? heap_.get() : inline_;
  memcpy(out + length_, p, n);
  length_ += n;
  out[length_] = 0;
}

// Parses one member from pos_ on, appends its output and checks the trailer. On failure it sets
// error_ and returns false, which ends the constructor's loop.
bool CGZIP2AT::Member() {
  auto need = [&](size_t n) {
    // pos_ never passes inLength_, so this difference cannot wrap, while pos_ + n could for a
    // large n.
    if (inLength_ - pos_ >= n) return true;
    error_ = Z_DATA_ERROR;
    return false;
  };
  if (!need(10)) return false;
  const uint8_t* h = in_ + pos_;
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8) {
    error_ = Z_DATA_ERROR;
    return false;
  }
  const uint8_t flags = h[3];
  pos_ += 10;
  if (flags & kFlagExtra) {
    if (!need(2)) return false;
    const size_t extra = size_t(in_[pos_]) | size_t(in_[pos_ + 1]) << 8;
    pos_ += 2;
    if (!need(extra)) return false;
    pos_ += extra;
  }
  // The order of this list matters, as the name comes before the comment in the header; each ends
  // with a 0 byte.
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const void* end = memchr(in_ + pos_, 0, inLength_ - pos_);
    if (!end) {
      error_ = Z_DATA_ERROR;
      return false;
    }
    pos_ = size_t(static_cast<const uint8_t*>(end) - in_) + 1;
  }
  if (flags & kFlagHcrc) {
    if (!need(2)) return false;
    pos_ += 2;
  }

  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // Negative window bits select raw deflate data without a zlib header or trailer, since the gzip
  // fields are handled here.
  if (inflateInit2(&zs, -15) != Z_OK) {
    error_ = Z_MEM_ERROR;
    return false;
  }
  uint8_t window[kWindow], out[kWindow];
  uLong crc = crc32(0, nullptr, 0);
  size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const size_t n = std::min(kWindow, inLength_ - pos_);
      if (n == 0) {
        rc = Z_BUF_ERROR;  // the member ends early
        break;
      }
      memcpy(window, in_ + pos_, n);
      pos_ += n;
      zs.next_in = window;
      zs.avail_in = uInt(n);
    }
    zs.next_out = out;
    zs.avail_out = kWindow;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = kWindow - zs.avail_out;
    // Output is appended before the trailer is checked, so a member that fails leaves its bytes in
    // the buffer with error_ set.
    Append(out, got);
    crc = crc32(crc, out, uInt(got));
    produced += got;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  // The window is filled without knowing where the stream ends. If 4,096 bytes were loaded and
  // 1,000 used, pos_ goes back by 3,096 to the trailer.
  pos_ -= zs.avail_in;  // unused input goes back
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error_ = rc;
    return false;
  }
  if (!need(8)) return false;
  const uint8_t* t = in_ + pos_;
  const uint32_t wantCrc = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
  const uint32_t wantSize = uint32_t(t[4]) | uint32_t(t[5]) << 8 | uint32_t(t[6]) << 16 | uint32_t(t[7]) << 24;
  pos_ += 8;
  // The trailer holds the length modulo 2^32, hence the cast of produced.
  if (wantCrc != uint32_t(crc) || wantSize != uint32_t(produced)) {
    error_ = Z_DATA_ERROR;
    return false;
  }
  return true;
}
