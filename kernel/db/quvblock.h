// Stored-value blocks: the DATABLOCK values of Trend2 (format 3, 64-KiB-second
// periods, 14-byte points) and Trend4 (format 4, 1-MiB-second periods,
// 16-byte points), with their write-time ticks and LZO1X-1 packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Block header, little-endian.
struct QuvHeader {
  uint16_t flags;  // bits 0-3 format version, bit 15 points packed
  uint16_t n;      // point count
  uint32_t start;  // block start: a multiple of the block period
  uint32_t oid;
};
static_assert(sizeof(QuvHeader) == 12);
static_assert(offsetof(QuvHeader, n) == 2 && offsetof(QuvHeader, start) == 4 && offsetof(QuvHeader, oid) == 8);

constexpr uint16_t kQuvPacked = 0x8000;
constexpr uint16_t kQuvVersionMask = 0x000F;
// Blocks of at least this many points are packed when written.
constexpr int kQuvPackMin = 10;

// A Trend2 point as stored.
struct __attribute__((packed)) QuvPoint3 {
  uint16_t off;   // seconds from the block start
  uint32_t tmfl;  // write-time ticks << 8 | flag bits
  double value;
};
static_assert(sizeof(QuvPoint3) == 14);
static_assert(offsetof(QuvPoint3, tmfl) == 2 && offsetof(QuvPoint3, value) == 6);

// A Trend4 point as stored.
struct __attribute__((packed)) QuvPoint4 {
  uint32_t off;
  uint32_t tmfl;
  double value;
};
static_assert(sizeof(QuvPoint4) == 16);
static_assert(offsetof(QuvPoint4, tmfl) == 4 && offsetof(QuvPoint4, value) == 8);

// What a block is read from and written as.
struct QuvFormat {
  int version;         // 3 or 4
  uint32_t period;     // seconds of one block
  int pointSize;       // 14 or 16
  uint32_t tickBase;   // write time of tick 0 in the first window
};
extern const QuvFormat kQuv3;
extern const QuvFormat kQuv4;

// A point in memory (either format).
struct QuvPoint {
  uint32_t off;
  uint32_t tmfl;
  double value;
};

// Write times: 10-second ticks in 24 bits, counted in windows of 2^24 ticks
// from the format's base.
constexpr uint32_t kQuvTickBase3 = 1099260000;  // 2004-10-31 22:00:00 UTC
constexpr uint32_t kQuvTickBase4 = 1177966800;
constexpr uint32_t kQuvWindow = 0xA000000;
// Ticks of a write time.
uint32_t QuvTicks(uint32_t writeTime, uint32_t base = kQuvTickBase3);
// The write time of a point's tmfl, read in a block that starts at blockStart.
uint32_t ExpandTM2(uint32_t blockStart, uint32_t tmfl, uint32_t base = kQuvTickBase3);
inline uint32_t QuvTmfl(uint32_t writeTime, uint32_t attr, uint32_t base = kQuvTickBase3) {
  return (QuvTicks(writeTime, base) << 8) | (attr & 0xFF);
}

// Why a stored block could not be read.
enum class QuvRead { Ok, BadLen, Decompress, Version };

// Reads a stored block: header and points (unpacked, offsets restored; a
// format-2 block comes back as format 3).
QuvRead QuvDecode(const QuvFormat& f, const uint8_t* data, size_t len, QuvHeader* h,
                  std::vector<QuvPoint>* points);
// Writes a block in stored form; it is packed when it has at least
// kQuvPackMin points and the compressor succeeds. `work` is the compressor's
// work memory (grown as needed).
void QuvEncode(const QuvFormat& f, const QuvHeader& h, const std::vector<QuvPoint>& points,
               std::vector<uint8_t>* out, std::vector<uint8_t>* work);

// Packs or unpacks a stored block in place: 1 done, 0 unreadable (Decompress)
// or left plain (Compress).
int QuvCompress(const QuvFormat& f, std::vector<uint8_t>* block, std::vector<uint8_t>* work);
int QuvDecompress(const QuvFormat& f, std::vector<uint8_t>* block);

// Room liblzo2 documents for the output of LZO1X-1 from `in` bytes.
constexpr size_t QuvLzoBound(size_t in) { return in + in / 16 + 64 + 3; }
