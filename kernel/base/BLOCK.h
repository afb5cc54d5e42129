// Block codec: one block of bytes (at most 20 MiB) into a self-contained
// block record and back. Record layout (little-endian, no padding):
//   u32 size (work size + 32), u32 check, u16 flags,
//   unless flags bit 15 (stored): u32 length, u32 split, u32 index, u8 model,
//                                 u32 sm1 size, sm1 bytes,
//   u32 sm0 size, sm0 bytes (the plain bytes of a stored block).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/BlockFilters.h"
#include "TsExport.h"

constexpr uint32_t kZzMaxBlock = 20u << 20;         // longest block ZzCompressBlock takes
constexpr uint32_t kZzMaxWork = 2 * kZzMaxBlock;    // longest work size a record may claim
constexpr uint32_t kZzHeadSize = 10;                // size, check, flags
constexpr uint32_t kZzStoredHead = kZzHeadSize + 4;
constexpr uint32_t kZzCodedHead = kZzHeadSize + 17 + 4;  // ... sm1 size, sm0 size
constexpr uint16_t kZzStored = 0x8000;

// Last error of the archive functions and the codec: 0 after success,
// negative codes of the archive functions, or a positive system error number.
TS_EXPORT int last_error;

// The process-wide lock of the codec and the archive functions.
extern std::recursive_mutex ZzCS;

// A work buffer: room for at least the bytes asked, not initialised.
class ZzBuffer {
 public:
  void Reserve(size_t n) {  // drops the contents when it has to grow
    if (n <= size_) return;
    p_.reset(new uint8_t[n]);
    size_ = n;
  }
  void Free() {
    p_.reset();
    size_ = 0;
  }
  size_t capacity() const { return size_; }
  uint8_t* data() { return p_.get(); }
  uint8_t& operator[](size_t i) { return p_[i]; }
  void swap(ZzBuffer& o) {
    p_.swap(o.p_);
    std::swap(size_, o.size_);
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0;
};

// The codec's state: options of the current file, stage choices of the
// current block, check value and work buffers.
struct zzblock {
  uint32_t optionMM = 0;    // sample models allowed
  uint32_t blockFlags = 0;  // 0x1 analysis may choose a type, 0x2 cut at content changes
  BlockChoices choices;     // the x86 type (4) stays for a file's later blocks
  uint8_t model = 1;
  uint32_t check = 0;
  ZzBuffer work[2];
};
extern zzblock block;

// Check value: r = (r >> 8) ^ ((b ^ r) & 0xFF) << 24 per byte, from init.
uint32_t Crc32(const uint8_t* begin, const uint8_t* end, uint32_t init);
inline uint32_t BlockCheck(const uint8_t* p, size_t n) { return Crc32(p, p + n, 0xFFFFFFFF); }

// Codes n bytes with the options and carried-over type in block into rec
// (replaced); returns the record length. Throws std::bad_alloc.
uint32_t BlockEncode(const uint8_t* data, uint32_t n, std::vector<uint8_t>& rec);
// Decodes a record of recLength bytes into out; returns 0, or -2 when the
// record is damaged or its check value does not match. Throws std::bad_alloc.
int BlockDecode(const uint8_t* rec, size_t recLength, std::vector<uint8_t>& out);

// In-memory entries (under ZzCS). The record replaces the data in buffer,
// which holds length + 32 bytes (2 * length + 32 with block flag 0x1);
// result: record length or -1 with last_error.
int ZzCompressBlock(uint8_t* buffer, uint32_t length, uint32_t blockFlags, uint32_t optionMM);
// The restored bytes replace the record, whose buffer holds the record's size
// field bytes; result: restored length or -1 with last_error.
int ZzUncompressBlock(uint8_t* record);

// File entries for the archive functions (callers hold ZzCS, set block's
// options). Compresses the next block of in (at most blockSize bytes) onto
// out; returns the bytes taken from in (0 at its end) or -1 with last_error.
// *recordLength gets the record's length.
int64_t ZzCompressFromFile(FILE* in, uint64_t fileSize, uint32_t blockSize, FILE* out,
                           uint32_t* recordLength);
// Reads the next record from in (at most available bytes), decodes it and
// writes the bytes to out (nullptr: only checks); returns the bytes restored
// or -1 with last_error. *recordLength gets the bytes read from in.
int64_t ZzUncompressToFile(FILE* in, uint64_t available, FILE* out, uint32_t* recordLength);

// Frees the codec's work buffers.
TS_EXPORT void CleanMemory();
