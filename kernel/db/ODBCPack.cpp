// Packing of long data (BLOB columns) with the block compressor: a 32-byte
// header (marker "KP", 1, 0 and the unpacked length), then chunks of at most
// 64,000 unpacked bytes, each a 16-bit record length and the block record.
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "base/Archive.h"
#include "base/BLOCK.h"
#include "db/ODBC.h"
#include "base/mem.h"

namespace {

// Put32 writes this low byte first, so a packed buffer begins with the bytes 4B 50 01 00: 'K',
// 'P', 1, 0.
constexpr uint32_t kMarker = 0x0001504B;
// The low half of kMarker, the only part of the marker that UnpackFile compares.
constexpr uint16_t kPackedWord = 0x504B;
// Only the first 8 bytes carry values, the marker and the unpacked length; PackFile leaves the
// other 24 zero.
constexpr uint32_t kHeader = 32;
constexpr uint32_t kChunk = 64000;
// Block flags of the compressor: let it choose the block type; sample models allowed.
constexpr uint32_t kBlockFlags = 0x1;
constexpr uint32_t kSampleModels = 1;
// Largest buffer a record of one chunk can ask for (text filter doubles the data).
constexpr uint32_t kMaxRecordRoom = 2 * kChunk + 64;

// The top byte is widened before its shift: as an int, a value of 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- the compressor, under the archive functions' lock ----

int CompressBlock(uint8_t* buffer, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  return ZzCompressBlock(buffer, length, kBlockFlags, kSampleModels);
}
int CodecError() { return Get_last_error(); }

}  // namespace

// Works in place: the record in `block` is replaced by its data, so the buffer must have room for
// the larger of the two.
int Uncompress(uint8_t* block) {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  return ZzUncompressBlock(block);
}

int PackFile(mem* in, mem* out, char* err, size_t errSize) {
  const uint32_t total = MemLen(in);
  const auto* src = reinterpret_cast<const uint8_t*>(MemPtr(in));
  if (!MemMalloc(out, total + 256)) {
    std::snprintf(err, errSize, "PackFile() : memory error");
    return 0;
  }
  uint8_t header[kHeader] = {};
  Put32(header, kMarker);
  Put32(header + 4, total);
  if (!MemAdd(out, header, kHeader)) {
    std::snprintf(err, errSize, "PackFile() : memory error");
    return 0;
  }
  // The compressor overwrites its input with the record, so the buffer is larger than a chunk in
  // case the record outgrows the data.
  std::vector<uint8_t> work(2 * kChunk + 32);
  // 150,000 bytes become chunks of 64,000, 64,000 and 22,000; empty input gives a header alone,
  // which UnpackFile turns back into no bytes.
  for (uint32_t pos = 0; pos < total; pos += kChunk) {
    const uint32_t n = std::min(kChunk, total - pos);
    std::memcpy(work.data(), src + pos, n);
    const int r = CompressBlock(work.data(), n);
    // The record length is stored in 16 bits, so a longer record could not be written down.
    if (r <= 0 || r > 0xFFFF) {
      std::snprintf(err, errSize, "PackFile() : ZzCompressBlock() error %d", r < 0 ? CodecError() : r);
      MemReset(out);
      return 0;
    }
    const uint8_t len[2] = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8)};
    if (!MemAdd(out, len, 2) || !MemAdd(out, work.data(), static_cast<uint32_t>(r))) {
      std::snprintf(err, errSize, "PackFile() : memory error");
      return 0;
    }
  }
  return 1;
}

int UnpackFile(mem* in, mem* out, char* err, size_t errSize) {
  const uint32_t size = MemLen(in);
  const auto* src = reinterpret_cast<const uint8_t*>(MemPtr(in));
  MemReset(out);
  // Data without the marker was stored unpacked and is copied through unchanged; empty input
  // succeeds with empty output.
  if (size < 2 || (src[0] | (src[1] << 8)) != kPackedWord) {
    if (size && !MemAdd(out, src, size)) {
      std::snprintf(err, errSize, "UnpackFile() : memory error");
      return 0;
    }
    return 1;
  }
  try {
    if (size < kHeader) {
      std::snprintf(err, errSize, "UnpackFile() : ZzUncompressBlock() error %d", -4);
      return 0;
    }
    const uint32_t total = Get32(src + 4);
    // The stated length only sizes the output when the chunks can hold it.
    const uint64_t most = (uint64_t{size - kHeader} / 2 + 1) * kChunk;
    // Every chunk costs at least its 2 length bytes, so a 40-byte input claiming 4 GB reserves
    // only (8 / 2 + 1) * 64,000 = 320,000 bytes.
    if (!MemMalloc(out, static_cast<uint32_t>(std::min<uint64_t>(total, most)) + 1)) {
      std::snprintf(err, errSize, "UnpackFile() : memory error");
      return 0;
    }
    std::vector<uint8_t> work;
    for (uint32_t pos = kHeader; pos < size;) {
      if (size - pos < 2) {
        std::snprintf(err, errSize, "UnpackFile() : ZzUncompressBlock() error %d", -4);
        return 0;
      }
      const uint32_t n = src[pos] | (src[pos + 1] << 8);
      pos += 2;
      // The order matters: the first two tests make sure that the record's four leading bytes lie
      // inside the input before Get32 reads them.
      if (n < 4 || n > size - pos || Get32(src + pos) > kMaxRecordRoom) {
        std::snprintf(err, errSize, "UnpackFile() : ZzUncompressBlock() error %d", -4);
        return 0;
      }
      // Sized by the record's own first word when that exceeds n, because the block is expanded in
      // place.
      work.assign(std::max(n, Get32(src + pos)), 0);
      std::memcpy(work.data(), src + pos, n);
      pos += n;
      const int r = Uncompress(work.data());
      if (r < 0 || static_cast<uint32_t>(r) > kChunk) {
        std::snprintf(err, errSize, "UnpackFile() : ZzUncompressBlock() error %d", r < 0 ? CodecError() : -4);
        return 0;
      }
      if (!MemAdd(out, work.data(), static_cast<uint32_t>(r))) {
        std::snprintf(err, errSize, "UnpackFile() : memory error");
        return 0;
      }
    }
    // Input cut exactly between two records passes every check in the loop; only the total shows
    // the loss.
    if (MemLen(out) != total) {
      std::snprintf(err, errSize, "UnpackFile() : ZzUncompressBlock() error %d", -2);
      return 0;
    }
    return 1;
  } catch (const std::exception&) {
    std::snprintf(err, errSize, "UnpackFile() : exeption");
    return 0;
  }
}
