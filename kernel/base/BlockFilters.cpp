// Pre-filters of the block codec: run-length coding, record and sample
// deltas, the x86 call filter, the text and word filters, and the analysis.
#include "base/BlockFilters.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Assembling the value from single bytes lets it be read at odd offsets, such as the operand at p
// + 1 in X86Forward, and gives the same value on hosts of either byte order.
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kRecordStart = 2320;
constexpr uint32_t kRecordWidth = 13;

struct TextTables {
  uint8_t p[256];
  uint8_t q[256];
  TextTables() {
    static const uint8_t kLow[0x7B] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x1F, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x60, 0x20,
        0x0A, 0x21, 0x22, 0x2C, 0x3B, 0x3A, 0x3F, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2D, 0x23, 0x2E, 0x2F,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x25, 0x24, 0x3C, 0x3E, 0x3D, 0x26,
        0x40, 0x41, 0x46, 0x47, 0x48, 0x42, 0x4A, 0x49, 0x4B, 0x43, 0x53, 0x54, 0x4D, 0x4F, 0x50, 0x44,
        0x51, 0x52, 0x4C, 0x4E, 0x55, 0x45, 0x57, 0x56, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
        0x1E, 0x61, 0x66, 0x67, 0x68, 0x62, 0x6A, 0x69, 0x6B, 0x63, 0x73, 0x74, 0x6D, 0x6F, 0x70, 0x64,
        0x71, 0x72, 0x6C, 0x6E, 0x75, 0x65, 0x77, 0x76, 0x78, 0x79, 0x7A};
    for (int x = 0; x < 0x7B; ++x) p[x] = kLow[x];
    // Bytes 0x7B to 0xF8 move up by 7, which leaves codes 123 to 129 to the seven bytes 249 to 255
    // handled next. A block without those seven bytes never produces these codes, and the word
    // filter relies on that.
    for (int x = 0x7B; x <= 0xF8; ++x) p[x] = uint8_t(x + 7);
    for (int x = 0xF9; x <= 0xFF; ++x) p[x] = uint8_t(x - 0xF9 + 0x7B);
    // The inverse is filled from p, so p must remain a permutation; with a duplicate in it, two
    // different bytes would decode to the same one.
    for (int x = 0; x < 256; ++x) q[p[x]] = uint8_t(x);
  }
};

const TextTables& Text() {
  static const TextTables tables;
  return tables;
}

constexpr uint8_t kEscape = 96;  // P[30]
constexpr uint8_t kLineFeed = 10;

// Word codes 123..129 and the bytes they stand for (in the text filter's alphabet).
struct WordCode {
  uint8_t code;
  uint8_t length;
  uint8_t bytes[3];
};
constexpr WordCode kWords3[] = {{126, 3, {0x61, 0x70, 0x68}}, {129, 3, {0x75, 0x6B, 0x62}},
                                {128, 3, {0x79, 0x64, 0x65}}, {127, 3, {0x6A, 0x64, 0x6C}},
                                {125, 3, {0x6B, 0x61, 0x77}}};
constexpr WordCode kWords2[] = {{123, 2, {0x76, 0x61, 0}}, {124, 2, {0x63, 0x6E, 0}}};

}  // namespace

const uint8_t* TextPermutation() { return Text().p; }

// Compares histograms of neighbouring 8,192-byte chunks, with byte values grouped by their top six
// bits. A cut falls on a chunk boundary and leaves at least 16,385 bytes after it, so the shortest
// input that can be cut has 24,577 bytes.
uint32_t ContentCut(const uint8_t* b, uint32_t n) {
  constexpr uint32_t kChunk = 8192;
  if (n <= 16384) return n;
  uint32_t prev[64] = {}, cur[64];
  for (uint32_t s = 0; uint64_t(s) + 16385 <= n; s += kChunk) {
    memset(cur, 0, sizeof cur);
    for (uint32_t i = s; i < s + kChunk; ++i) ++cur[b[i] >> 2];
    if (s > 0) {
      uint32_t distance = 0;
      for (int k = 0; k < 64; ++k) distance += cur[k] > prev[k] ? cur[k] - prev[k] : prev[k] - cur[k];
      // A byte that changes its group counts twice, once where it is missing and once where it is
      // added. The sum can reach 16,384, and 5,400 means that about a third of the chunk differs.
      if (distance > 5400) return s;
    }
    memcpy(prev, cur, sizeof prev);
  }
  return n;
}

// The tests run in a fixed order, and each looks at the type left by the earlier ones. A
// carried-over type 4 passes through unchanged, while rle and word are set afresh on every call.
void AnalyseBlock(const uint8_t* b, uint32_t n, uint32_t blockFlags, BlockChoices& c) {
  uint32_t count[256] = {};
  uint32_t run = 0, longest = 0, he = 0, e8zero = 0;
  for (uint32_t i = 0; i < n; ++i) {
    ++count[b[i]];
    if (i > 0) {
      // Counts equal neighbours rather than bytes, so the limit of 513 below needs 514 equal bytes
      // in a row.
      run = b[i] == b[i - 1] ? run + 1 : 0;
      if (run > longest) longest = run;
      if (b[i - 1] == 'h' && b[i] == 'e') ++he;
    }
    // Counts 0xE8 bytes whose following 32-bit operand has a zero top byte, as a short forward
    // call has.
    if (b[i] == 0xE8 && i + 4 < n && b[i + 4] == 0) ++e8zero;
  }
  c.rle = longest >= 513;

  bool all = true;
  for (uint32_t k = 0; k < 256; ++k) all = all && count[k] > 0;
  if (all && c.type == 0 && blockFlags != 0) c.type = 3;

  if ((blockFlags & 1) && c.type == 0) {
    int highest = 255;
    while (highest > 0 && count[highest] == 0) --highest;
    uint32_t binary = 0;
    for (int k = 0; k <= 9; ++k) binary += count[k];
    for (int k = 128; k < 256; ++k) binary += count[k];
    // Text needs a byte of at least 33 and less than a sixteenth of the block in the ranges 0 to 9
    // and 128 to 255. Below 16 bytes n / 16 is 0, so the test fails.
    if (highest >= 33 && binary < n / 16) c.type = 1;
  }

  c.word = false;
  if (c.type == 1 && n >= 0x20001 && he > n / 250) {
    bool high = false;
    // The text filter maps bytes 249 to 255 onto the codes 123 to 129, which WordDecode expands to
    // words. One such byte in the block would therefore be restored wrongly, so it rules the word
    // filter out.
    for (int k = 249; k < 256; ++k) high = high || count[k] > 0;
    c.word = !high;
  }

  if (blockFlags != 0 && (c.type == 0 || c.type == 3) && count[0xE8] > n / 128 &&
      e8zero > count[0xE8] / 6)
    c.type = 4;
}

bool IsRecordLayout(const uint8_t* b, uint32_t n) {
  // The length test comes first because it also keeps the reads at offsets 40 and 80 inside the
  // block.
  return n > kRecordStart && Get32(b + 40) == 0x09A00000 && Get32(b + 80) == 0x03A00505;
}

void RecordForward(uint8_t* b, uint32_t n) {
  if (n <= kRecordStart) return;
  // The deltas are written column by column over the bytes they are computed from, so a copy is
  // needed. It starts 13 bytes early to give the first record a predecessor. With 26 bytes to
  // code, offsets 2,320 and 2,333 go to 2,320 and 2,321, then column 1 follows.
  const std::vector<uint8_t> orig(b + kRecordStart - kRecordWidth, b + n);
  const uint8_t* o = orig.data() - (kRecordStart - kRecordWidth);  // o[i] == original b[i]
  uint32_t w = kRecordStart;
  for (uint32_t c = 0; c < kRecordWidth; ++c)
    for (uint32_t i = kRecordStart + c; i < n; i += kRecordWidth) b[w++] = uint8_t(o[i] - o[i - kRecordWidth]);
}

void RecordInverse(uint8_t* b, uint32_t n) {
  if (n <= kRecordStart) return;
  // Restoring scatters each column across the block and would overwrite deltas not yet read.
  // Within a column i ascends, so b[i - kRecordWidth] is already restored or lies in the untouched
  // bytes before the start.
  const std::vector<uint8_t> deltas(b + kRecordStart, b + n);
  uint32_t r = 0;
  for (uint32_t c = 0; c < kRecordWidth; ++c)
    for (uint32_t i = kRecordStart + c; i < n; i += kRecordWidth)
      b[i] = uint8_t(b[i - kRecordWidth] + deltas[r++]);
}

// After seven repeats the rest of the run becomes a binary count, lowest bit first, with v for 0
// and v + 1 for 1. Thirteen 'a' before a 'z' give eight 'a', then 5 as "bab", then the 'z'. As
// prev starts at 0, a block that opens with zeros reaches the count after seven bytes instead of
// eight.
uint32_t RleEncode(const uint8_t* in, uint32_t n, uint8_t* out) {
  uint32_t o = 0, i = 0, count = 0;
  uint8_t prev = 0;
  while (i < n) {
    const uint8_t v = in[i++];
    out[o++] = v;
    if (v == prev) {
      ++count;
    } else {
      count = 0;
      prev = v;
    }
    if (count == 7) {
      uint32_t k = 0;
      while (i < n && in[i] == v) {
        ++k;
        ++i;
      }
      for (; k > 0; k >>= 1) out[o++] = uint8_t(v + (k & 1));
      // The next byte cannot be v. If it is v + 1 it would read as another digit, and if it is v +
      // 2 as the end mark, so both need a real end mark before them. The end of the block gets one
      // too.
      if (i == n || in[i] == uint8_t(v + 1) || in[i] == uint8_t(v + 2)) out[o++] = uint8_t(v + 2);
      count = 0;
    }
  }
  return o;
}

bool RleDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  uint32_t o = 0, i = 0, count = 0;
  uint8_t prev = 0;
  while (i < n) {
    const uint8_t v = in[i++];
    if (o >= capacity) return false;
    out[o++] = v;
    if (v == prev) {
      ++count;
    } else {
      count = 0;
      prev = v;
    }
    if (count == 7) {
      uint64_t k = 0;
      uint32_t bit = 0;
      while (i < n && (in[i] == v || in[i] == uint8_t(v + 1))) {
        // Limits the count to 32 digits, which keeps the shift in range and k within 32 bits for
        // the capacity test below.
        if (bit >= 32) return false;
        k |= uint64_t(in[i] != v) << bit;
        ++bit;
        ++i;
      }
      if (i < n && in[i] == uint8_t(v + 2)) ++i;
      if (k > capacity - o) return false;
      memset(out + o, v, size_t(k));
      o += uint32_t(k);
      count = 0;
    }
  }
  *outLength = o;
  return true;
}

// Skips the first 512 bytes, then sums absolute differences for each model and takes the first one
// under its limit, so lower numbers win when several fit.
uint32_t SampleTest(const uint8_t* b, uint32_t n) {
  if (n <= 512) return 0;
  const uint8_t* r = b + 512;
  const uint64_t m = n - 512;
  const uint32_t even = uint32_t(m & ~uint64_t(1));
  uint64_t s[6] = {};
  for (uint32_t p = 4; p < even; ++p) {
    s[1] += uint32_t(std::abs(int(r[p]) - int(r[p - 1])));
    s[2] += uint32_t(std::abs(int(r[p]) - int(r[p - 2])));
    s[3] += uint32_t(std::abs(int(r[p]) - int(r[p - 3])));
  }
  auto sample = [r](uint32_t p) { return int(int16_t(uint16_t(r[p] | r[p + 1] << 8))); };
  for (uint32_t p = 4; p + 2 <= even; p += 2) {
    // Dividing by 256 brings 16-bit differences to the scale of bytes. There are half as many
    // samples as bytes, so the limit of 13 * m allows a mean of about 26 per sample.
    s[4] += uint32_t(std::abs(sample(p) - sample(p - 2))) / 256;
    s[5] += uint32_t(std::abs(sample(p) - sample(p - 4))) / 256;
  }
  if (s[1] < 13 * m) return 1;
  if (s[2] < 13 * m) return 2;
  if (s[3] < 14 * m) return 3;
  if (s[4] < 13 * m) return 4;
  if (s[5] < 17 * m) return 5;
  return 0;
}

namespace {

// Byte or 16-bit sample deltas from offset 4 on; the last sample may lack its
// high byte (the block counts as padded), which never reaches a stored byte.
template <bool kForward>
void SampleDelta(uint8_t* b, uint32_t n, uint32_t model) {
  if (model >= 1 && model <= 3) {
    const uint32_t d = model;
    if (kForward) {
      // Runs from the end so that b[i - d] still holds its original value; the inverse runs
      // upwards so that it is already restored. The first four bytes stay as they are and start
      // the chain.
      for (uint32_t i = n; i-- > 4;) b[i] = uint8_t(b[i] - b[i - d]);
    } else {
      for (uint32_t i = 4; i < n; ++i) b[i] = uint8_t(b[i] + b[i - d]);
    }
    return;
  }
  if (model != 4 && model != 5) return;
  const uint32_t d = model == 4 ? 1 : 2;
  const uint32_t samples = (n + 1) / 2;
  auto get = [b, n](uint32_t j) {
    const uint32_t lo = b[2 * j];
    const uint32_t hi = 2 * j + 1 < n ? b[2 * j + 1] : 0;
    return uint16_t(lo | hi << 8);
  };
  auto put = [b, n](uint32_t j, uint16_t v) {
    b[2 * j] = uint8_t(v);
    if (2 * j + 1 < n) b[2 * j + 1] = uint8_t(v >> 8);
  };
  if (kForward) {
    for (uint32_t j = samples; j-- > 2;) put(j, uint16_t(get(j) - get(j - d)));
  } else {
    for (uint32_t j = 2; j < samples; ++j) put(j, uint16_t(get(j) + get(j - d)));
  }
}

}  // namespace

void SampleForward(uint8_t* b, uint32_t n, uint32_t model) { SampleDelta<true>(b, n, model); }
void SampleInverse(uint8_t* b, uint32_t n, uint32_t model) { SampleDelta<false>(b, n, model); }

// Adds the operand's own offset, modulo 2^32, so calls to one target get equal operands: 400 at p
// = 100 and 300 at p = 200 both become 501. A 0xE8 among the last six bytes is left alone.
void X86Forward(uint8_t* b, uint32_t n) {
  for (uint32_t p = 0; uint64_t(p) + 6 < n;) {
    if (b[p] == 0xE8) {
      Put32(b + p + 1, Get32(b + p + 1) + (p + 1));
      p += 5;
    } else {
      ++p;
    }
  }
}

void X86Inverse(uint8_t* b, uint32_t n) {
  for (uint32_t p = 0; uint64_t(p) + 6 < n;) {
    if (b[p] == 0xE8) {
      Put32(b + p + 1, Get32(b + p + 1) - (p + 1));
      // Skips the operand just as X86Forward does. Its bytes may contain 0xE8 before or after the
      // change, and scanning them would make the two directions disagree on where calls are.
      p += 5;
    } else {
      ++p;
    }
  }
}

uint32_t TextEncode(const uint8_t* in, uint32_t n, uint8_t* out) {
  const uint8_t* p = Text().p;
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t x = in[i];
    // The last byte is written without an escape, even a capital or 30. TextDecode matches this by
    // taking the last code literally, which also keeps its read after an escape inside the input.
    if (i + 1 == n) {
      out[o++] = p[x];
      break;
    }
    const uint8_t y = in[i + 1];
    if ((x >= 'A' && x <= 'Z') || x == 30) {
      out[o++] = kEscape;
      out[o++] = p[x + 32];
    } else {
      out[o++] = p[x];
    }
    // The added code is the one TextDecode reads as a space and drops after a line feed. A real
    // space there needs the mark as well, or it would be dropped in its place.
    if (x == kLineFeed && ((y >= 'a' && y <= 'z') || y == ' ')) out[o++] = kLineFeed;
  }
  return o;
}

bool TextDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  const uint8_t* q = Text().q;
  uint32_t o = 0;
  bool afterLineFeed = false;
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t x = q[in[k]];
    if (k + 1 < n) {
      if (afterLineFeed) {
        afterLineFeed = false;
        if (x == ' ') continue;
      }
      if (x == 30) x = uint8_t(q[in[++k]] - 32);
    }
    if (o >= capacity) return false;
    out[o++] = x;
    afterLineFeed = x == kLineFeed;
  }
  *outLength = o;
  return true;
}

// Copies bytes that match no word without any escape, so the input must be free of codes 123 to
// 129; AnalyseBlock sees to that. The last three bytes are never replaced, which keeps the
// look-ahead in bounds.
uint32_t WordEncode(const uint8_t* in, uint32_t n, uint8_t* out) {
  uint32_t o = 0, p = 0;
  while (uint64_t(p) + 3 < n) {
    const WordCode* hit = nullptr;
    for (const WordCode& w : kWords3)
      if (in[p] == w.bytes[0] && in[p + 1] == w.bytes[1] && in[p + 2] == w.bytes[2]) {
        hit = &w;
        break;
      }
    if (!hit)
      for (const WordCode& w : kWords2)
        if (in[p] == w.bytes[0] && in[p + 1] == w.bytes[1]) {
          hit = &w;
          break;
        }
    if (hit) {
      out[o++] = hit->code;
      p += hit->length;
    } else {
      out[o++] = in[p++];
    }
  }
  while (p < n) out[o++] = in[p++];
  return o;
}

bool WordDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  // Indexed by code - 123, so the order here follows the codes and not the positions in the
  // tables. Reordering kWords2 or kWords3 requires changing this list too.
  static const WordCode* kByCode[7] = {&kWords2[0], &kWords2[1], &kWords3[4], &kWords3[0],
                                       &kWords3[3], &kWords3[2], &kWords3[1]};
  uint32_t o = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t c = in[k];
    if (c >= 123 && c <= 129) {
      const WordCode& w = *kByCode[c - 123];
      // Since o never exceeds capacity, the subtraction cannot wrap, whereas o + w.length could.
      if (capacity - o < w.length) return false;
      for (int i = 0; i < w.length; ++i) out[o++] = w.bytes[i];
    } else {
      if (o >= capacity) return false;
      out[o++] = c;
    }
  }
  *outLength = o;
  return true;
}
