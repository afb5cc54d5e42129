// Stored-value blocks: layout, write-time ticks, packing.
#include "db/quvblock.h"

#include <lzo/lzo1x.h>

#include <cstring>
#include <mutex>

#include "TsError.h"

// A period of 0x10000 seconds keeps each offset within 0 to 65535, which is what lets a 14-byte
// point store it in 16 bits.
const QuvFormat kQuv3 = {3, 0x10000, 14, kQuvTickBase3};
const QuvFormat kQuv4 = {4, 0x100000, 16, kQuvTickBase4};

namespace {

// The result code is static as well, so after a failed initialisation every later call throws too,
// not just the first.
void LzoInit() {
  static std::once_flag once;
  static int rc = LZO_E_OK;
  std::call_once(once, [] { rc = lzo_init(); });
  if (rc != LZO_E_OK) throw TsError("lzo_init() failed !!!");
}

// Points to and from their stored bytes; offsets as differences when `delta`.
void PutPoints(const QuvFormat& f, const std::vector<QuvPoint>& points, uint8_t* out, bool delta) {
  uint32_t prev = 0;
  for (const QuvPoint& p : points) {
    // The first point is measured from 0: offsets 5, 65, 125 are stored as 5, 60, 60. Even steps
    // give repeating bytes, which pack better.
    const uint32_t off = delta ? p.off - prev : p.off;
    prev = p.off;
    if (f.pointSize == 14) {
      const QuvPoint3 s{static_cast<uint16_t>(off), p.tmfl, p.value};
      std::memcpy(out, &s, sizeof s);
    } else {
      const QuvPoint4 s{off, p.tmfl, p.value};
      std::memcpy(out, &s, sizeof s);
    }
    out += f.pointSize;
  }
}

// Reads n * pointSize bytes without a bounds check, so the caller must have checked the length
// first.
void GetPoints(const QuvFormat& f, const uint8_t* in, int n, std::vector<QuvPoint>* points, bool delta) {
  points->resize(n);
  uint32_t prev = 0;
  for (QuvPoint& p : *points) {
    if (f.pointSize == 14) {
      QuvPoint3 s;
      std::memcpy(&s, in, sizeof s);
      p = {s.off, s.tmfl, s.value};
      // The sum wraps at 16 bits just as the stored difference did, so a falling offset survives:
      // 100 then 40 is stored as 65476, and 100 + 65476 wraps back to 40.
      if (delta) p.off = prev = static_cast<uint16_t>(prev + s.off);
    } else {
      QuvPoint4 s;
      std::memcpy(&s, in, sizeof s);
      p = {s.off, s.tmfl, s.value};
      if (delta) p.off = prev = prev + s.off;
    }
    in += f.pointSize;
  }
}

}  // namespace

uint32_t QuvTicks(uint32_t writeTime, uint32_t base) {
  return ((writeTime - base) / 10) & 0xFFFFFF;
}

// Ticks repeat every window, so the block start selects the window. The result is right only for a
// point written at or after blockStart and less than one window later.
uint32_t ExpandTM2(uint32_t blockStart, uint32_t tmfl, uint32_t base) {
  // Windows: the first from `base`, then every kQuvWindow seconds.
  uint32_t w = base;
  const uint32_t second = base + kQuvWindow;
  // The -1 leaves a start lying exactly on a window boundary in the window before; tick 0 then
  // falls below blockStart and is moved up to it.
  if (blockStart > second) w = second + (blockStart - second - 1) / kQuvWindow * kQuvWindow;
  uint32_t t = w + (tmfl >> 8) * 10;
  if (t < blockStart) t += kQuvWindow;
  return t;
}

QuvRead QuvDecode(const QuvFormat& f, const uint8_t* data, size_t len, QuvHeader* h,
                  std::vector<QuvPoint>* points) {
  points->clear();
  if (!data || len < sizeof(QuvHeader)) return QuvRead::BadLen;
  std::memcpy(h, data, sizeof *h);
  const size_t bytes = size_t{h->n} * f.pointSize;
  if (h->flags & kQuvPacked) {
    LzoInit();
    // The extra byte keeps the buffer non-empty when n is 0.
    std::vector<uint8_t> plain(bytes + 1);
    // Goes in as the room available and comes back as the size produced, which must match the
    // header's point count exactly.
    lzo_uint outLen = bytes;
    const int rc = lzo1x_decompress_safe(data + sizeof *h, len - sizeof *h, plain.data(), &outLen, nullptr);
    if (rc != LZO_E_OK || outLen != bytes) return QuvRead::Decompress;
    GetPoints(f, plain.data(), h->n, points, true);
    h->flags &= ~kQuvPacked;
  } else {
    // Trend2 rows may carry bytes behind the points; Trend4 rows hold exactly the points.
    if (len < sizeof *h + bytes || (f.version == 4 && len != sizeof *h + bytes)) return QuvRead::Decompress;
    GetPoints(f, data + sizeof *h, h->n, points, false);
  }
  if (f.version == 3 && (h->flags & kQuvVersionMask) == 2) {
    // Format 2 kept the write time in seconds where format 3 keeps ticks.
    for (QuvPoint& p : *points) p.tmfl = ((p.tmfl / 2560) << 8) | (p.tmfl & 0xFF);
    h->flags = static_cast<uint16_t>((h->flags & ~kQuvVersionMask) | 3);
  }
  // Checked last, so h and points are already filled when Version is returned.
  if ((h->flags & kQuvVersionMask) != f.version) return QuvRead::Version;
  return QuvRead::Ok;
}

void QuvEncode(const QuvFormat& f, const QuvHeader& hdr, const std::vector<QuvPoint>& points,
               std::vector<uint8_t>* out, std::vector<uint8_t>* work) {
  QuvHeader h = hdr;
  // The count field has 16 bits, so callers must pass at most 65535 points. The n and flags of hdr
  // are ignored.
  h.n = static_cast<uint16_t>(points.size());
  h.flags = static_cast<uint16_t>(f.version);
  const size_t bytes = points.size() * f.pointSize;
  out->resize(sizeof h + bytes);
  if (points.size() >= kQuvPackMin) {
    LzoInit();
    std::vector<uint8_t> plain(bytes);
    PutPoints(f, points, plain.data(), true);
    out->resize(sizeof h + QuvLzoBound(bytes));
    if (work->size() < LZO1X_1_MEM_COMPRESS) work->resize(LZO1X_1_MEM_COMPRESS);
    lzo_uint packed = 0;
    if (lzo1x_1_compress(plain.data(), bytes, out->data() + sizeof h, &packed, work->data()) == LZO_E_OK) {
      h.flags |= kQuvPacked;
      out->resize(sizeof h + packed);
      std::memcpy(out->data(), &h, sizeof h);
      return;
    }
    // The compressor failed: back to the plain size, dropping the spare room.
    out->resize(sizeof h + bytes);
  }
  std::memcpy(out->data(), &h, sizeof h);
  PutPoints(f, points, out->data() + sizeof h, false);
}

// The block is changed only after a successful decode, so on 0 it keeps its old bytes.
int QuvDecompress(const QuvFormat& f, std::vector<uint8_t>* block) {
  QuvHeader h;
  std::vector<QuvPoint> points;
  if (QuvDecode(f, block->data(), block->size(), &h, &points) != QuvRead::Ok) return 0;
  block->resize(sizeof h + points.size() * f.pointSize);
  std::memcpy(block->data(), &h, sizeof h);
  PutPoints(f, points, block->data() + sizeof h, false);
  return 1;
}

int QuvCompress(const QuvFormat& f, std::vector<uint8_t>* block, std::vector<uint8_t>* work) {
  QuvHeader h;
  std::vector<QuvPoint> points;
  if (block->size() < sizeof h) return 0;
  std::memcpy(&h, block->data(), sizeof h);
  if ((h.flags & kQuvPacked) || h.n < kQuvPackMin) return 0;
  if (QuvDecode(f, block->data(), block->size(), &h, &points) != QuvRead::Ok) return 0;
  QuvEncode(f, h, points, block, work);
  // QuvEncode sets the flags in its own copy of the header, so the outcome has to be read back
  // from the block.
  std::memcpy(&h, block->data(), sizeof h);
  return (h.flags & kQuvPacked) ? 1 : 0;
}
