// Block codec pipeline: analysis, pre-filters, block sorting, move-to-front,
// the split into two streams and their entropy coding; a block that would not
// get smaller is stored.
#include "base/BLOCK.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/BWT.h"
#include "base/CODING.h"

int last_error = 0;
// Guards last_error, block and its work buffers, which the codec and archive operations share.
// ZzCompressFromFile and ZzUncompressToFile do not lock it themselves; the archive functions hold
// it through Run when they call them.
std::recursive_mutex ZzCS;
zzblock block;

namespace {

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Room for a block of n bytes through every stage (run-length coding may
// grow it by an eighth, the text filter doubles that).
inline size_t StageCapacity(uint32_t n) { return 2 * (size_t(n) + n / 8 + 64); }

// The head is the size word n + 32, the check, the flags and n, 14 bytes in total. Ten bytes of
// data give a size word of 42 and a 24-byte record.
void StoredRecord(const uint8_t* data, uint32_t n, uint32_t check, std::vector<uint8_t>& rec) {
  rec.clear();
  rec.reserve(kZzStoredHead + n);
  Append32(rec, n + 32);
  Append32(rec, check);
  rec.push_back(uint8_t(kZzStored));
  rec.push_back(uint8_t(kZzStored >> 8));
  Append32(rec, n);
  rec.insert(rec.end(), data, data + n);
}

void FreeWork() {
  for (auto& w : block.work) w.Free();
}

}  // namespace

// Rotates r right by eight bits and xors the byte into the top eight. From r = 0 the bytes 1, 2
// give 0x01000000 and then 0x02010000.
uint32_t Crc32(const uint8_t* begin, const uint8_t* end, uint32_t r) {
  for (const uint8_t* p = begin; p < end; ++p) r = (r >> 8) ^ (uint32_t((*p ^ r) & 0xFF) << 24);
  return r;
}

// Turns n bytes into one record. A stage that writes to the second buffer is followed by a swap,
// so a holds the current data up to the block sort. The input itself stays untouched, because the
// stored form needs it and block.check is taken over it. The flags must name the stages applied,
// as BlockDecode reads them to undo the stages in reverse order.
uint32_t BlockEncode(const uint8_t* data, uint32_t n, std::vector<uint8_t>& rec) {
  BlockChoices& c = block.choices;
  // A type 4 left by the previous block of the same file stays as the starting value; anything
  // else starts again at 0.
  if (c.type != 4) c.type = 0;
  c.sample = 0;
  c.rle = c.word = false;
  block.check = BlockCheck(data, n);
  if (n <= 64) {
    StoredRecord(data, n, block.check, rec);
    return uint32_t(rec.size());
  }

  AnalyseBlock(data, n, n < 3072 ? 0 : block.blockFlags, c);

  ZzBuffer& a = block.work[0];
  ZzBuffer& b = block.work[1];
  a.Reserve(StageCapacity(n));
  b.Reserve(StageCapacity(n));
  memcpy(a.data(), data, n);
  uint32_t len = n;
  uint32_t workSize = n;

  // A record layout overrides the analysis: run-length coding is forced on, and sample 6 marks the
  // layout in the flags and keeps the sample test below from running.
  if (IsRecordLayout(a.data(), len)) {
    RecordForward(a.data(), len);
    c.rle = true;
    c.type = 0;
    c.word = false;
    c.sample = 6;
  }
  if (c.rle) {
    len = RleEncode(a.data(), len, b.data());
    a.swap(b);
  }
  if (c.sample != 6 && (c.type == 0 || c.type == 3) && block.optionMM && len > 0x20000) {
    if (const uint32_t model = SampleTest(a.data(), len)) {
      c.sample = model;
      c.type = 2;
    }
  }
  if (c.sample >= 1 && c.sample <= 5) SampleForward(a.data(), len, c.sample);
  if (c.type == 4) X86Forward(a.data(), len);
  if (c.type == 3 || c.type == 4) std::reverse(a.data(), a.data() + len);
  if (c.type == 1) {
    len = TextEncode(a.data(), len, b.data());
    a.swap(b);
    // The decoder derives its buffer limit from workSize, so it has to cover the text form when
    // that is longer.
    workSize = std::max(workSize, len);
  }
  if (c.word && c.type == 1) {
    len = WordEncode(a.data(), len, b.data());
    a.swap(b);
  }
  const bool lastDelta = len >= 2 && a[len - 1] == 255;
  // A final 255 is replaced by its difference from the byte before: 200, 255 becomes 200, 55. Bit
  // 8 of the flags tells the decoder to add the 200 back.
  if (lastDelta) a[len - 1] = uint8_t(a[len - 1] - a[len - 2]);

  const uint32_t index = BwtForward(a.data(), b.data(), len);
  MtfEncode(b.data(), len);
  // Split: values of 2 and more go to the second stream (into a).
  uint32_t split = 0;
  uint8_t highest = 0;
  // The values 0, 5, 1, 2 leave 0, 2, 1, 2 in b and put 5, 2 into a, with 5 as the highest.
  // Overwriting a is possible because the sorted data is already in b.
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t v = b[i];
    if (v >= 2) {
      a[split++] = v;
      b[i] = 2;
      highest = std::max(highest, v);
    }
  }
  block.model = split ? highest : 1;

  // Bit 0 is rle, bits 1 to 3 type, 4 to 6 sample, 7 word and 8 lastDelta. Type 1 with word and
  // rle gives 2 + 128 + 1 = 0x83.
  const uint16_t flags = uint16_t((lastDelta ? 1u : 0u) << 8 | (c.word && c.type == 1 ? 1u : 0u) << 7 |
                                  c.sample << 4 | c.type << 1 | (c.rle ? 1u : 0u));
  rec.clear();
  Append32(rec, workSize + 32);
  Append32(rec, block.check);
  rec.push_back(uint8_t(flags));
  rec.push_back(uint8_t(flags >> 8));
  Append32(rec, len);
  Append32(rec, split);
  Append32(rec, index);
  rec.push_back(block.model);
  // A stream's length is known only after coding, so a zero is written and patched later. An
  // offset is kept, since a pointer could be left dangling when rec grows.
  const size_t sm1At = rec.size();
  Append32(rec, 0);
  const uint32_t sm1 = Zip_SM1(split, a.data(), block.model, rec);
  Put32(rec.data() + sm1At, sm1);
  const size_t sm0At = rec.size();
  Append32(rec, 0);
  const uint32_t sm0 = Zip_SM0(len, b.data(), rec);
  Put32(rec.data() + sm0At, sm0);

  // The sum is taken in 64 bits so that it cannot wrap. Streams that together exceed workSize are
  // discarded and the original bytes stored.
  if (uint64_t(sm0) + sm1 > workSize) StoredRecord(data, n, block.check, rec);
  return uint32_t(rec.size());
}

int BlockDecode(const uint8_t* rec, size_t recLength, std::vector<uint8_t>& out) {
  constexpr int kDamaged = -2;
  if (recLength < kZzHeadSize) return kDamaged;
  const uint32_t size = Get32(rec);
  if (size < 32 || size - 32 > kZzMaxWork) return kDamaged;
  const uint32_t workSize = size - 32;
  const uint32_t check = Get32(rec + 4);
  const uint16_t flags = uint16_t(rec[8] | rec[9] << 8);

  if (flags & kZzStored) {
    if (recLength < kZzStoredHead) return kDamaged;
    const uint32_t n = Get32(rec + kZzHeadSize);
    if (n > workSize || n > recLength - kZzStoredHead) return kDamaged;
    const uint8_t* bytes = rec + kZzStoredHead;
    if (BlockCheck(bytes, n) != check) return kDamaged;
    out.assign(bytes, bytes + n);
    return 0;
  }

  if (recLength < kZzCodedHead) return kDamaged;
  const uint8_t* p = rec + kZzHeadSize;
  const uint32_t len = Get32(p);
  const uint32_t split = Get32(p + 4);
  const uint32_t index = Get32(p + 8);
  const uint8_t model = p[12];
  const uint32_t sm1Size = Get32(p + 13);
  const size_t sm1At = kZzHeadSize + 17;
  if (sm1Size > recLength - kZzCodedHead) return kDamaged;
  const size_t sm0SizeAt = sm1At + sm1Size;
  const uint32_t sm0Size = Get32(rec + sm0SizeAt);
  const size_t sm0At = sm0SizeAt + 4;
  if (sm0Size > recLength - sm0At) return kDamaged;

  const uint32_t type = (flags >> 1) & 7;
  const uint32_t sample = (flags >> 4) & 7;
  // Every stage stays within the longest form a valid record can take.
  const uint32_t capacity = workSize + workSize / 8 + 64;
  if (len == 0 || len > capacity || split > len || index >= len || type > 4 || sample > 6 ||
      (split > 0 && model < 2))
    return kDamaged;

  ZzBuffer& a = block.work[0];
  ZzBuffer& b = block.work[1];
  a.Reserve(capacity);
  b.Reserve(capacity);
  if (!Unzip_SM0(len, a.data(), rec + sm0At, sm0Size)) return kDamaged;
  if (!Unzip_SM1(split, b.data(), model, rec + sm1At, sm1Size)) return kDamaged;
  uint32_t taken = 0;
  // A 2 is a placeholder for the next value of the second stream, and their number has to equal
  // split: 0, 2, 1, 2 takes exactly two values. Testing taken first keeps b from being read past
  // its decoded part.
  for (uint32_t i = 0; i < len; ++i) {
    if (a[i] != 2) continue;
    if (taken == split) return kDamaged;
    a[i] = b[taken++];
  }
  if (taken != split) return kDamaged;
  MtfDecode(a.data(), len);
  if (!BwtInverse(a.data(), b.data(), len, index)) return kDamaged;
  a.swap(b);

  uint32_t n = len;
  if (flags & 0x100) {
    if (n < 2) return kDamaged;
    a[n - 1] = uint8_t(a[n - 1] + a[n - 2]);
  }
  if (flags & 0x80) {
    if (!WordDecode(a.data(), n, b.data(), capacity, &n)) return kDamaged;
    a.swap(b);
  }
  if (type == 1) {
    if (!TextDecode(a.data(), n, b.data(), capacity, &n)) return kDamaged;
    a.swap(b);
  }
  if (type == 3 || type == 4) std::reverse(a.data(), a.data() + n);
  if (type == 4) X86Inverse(a.data(), n);
  if (sample >= 1 && sample <= 5) SampleInverse(a.data(), n, sample);
  if (flags & 1) {
    if (!RleDecode(a.data(), n, b.data(), capacity, &n)) return kDamaged;
    a.swap(b);
  }
  if (sample == 6) RecordInverse(a.data(), n);
  if (n > workSize || BlockCheck(a.data(), n) != check) return kDamaged;
  out.assign(a.data(), a.data() + n);
  return 0;
}

// Replaces the bytes in buffer with their record, so buffer needs room beyond length: 10 bytes
// come back as a 24-byte stored record. Returns the record's length, or -1 with last_error set.
int ZzCompressBlock(uint8_t* buffer, uint32_t length, uint32_t blockFlags, uint32_t optionMM) {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  last_error = 0;
  if (!buffer || length > kZzMaxBlock) {
    last_error = -4;
    return -1;
  }
  try {
    block.blockFlags = blockFlags;
    block.optionMM = optionMM;
    block.choices.type = 0;
    std::vector<uint8_t> rec;
    const uint32_t n = BlockEncode(buffer, length, rec);
    memcpy(buffer, rec.data(), n);
    FreeWork();
    return int(n);
  } catch (const std::bad_alloc&) {
    FreeWork();
    last_error = -1;
    return -1;
  }
}

int ZzUncompressBlock(uint8_t* record) {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  last_error = 0;
  if (!record) {
    last_error = -4;
    return -1;
  }
  try {
    std::vector<uint8_t> out;
    // The size word stands in for the record's length. It is workSize + 32, and a coded record has
    // 31 bytes of head and size fields plus two streams that together do not exceed workSize.
    const int rc = BlockDecode(record, Get32(record), out);
    FreeWork();
    if (rc < 0) {
      last_error = rc;
      return -1;
    }
    if (!out.empty()) memcpy(record, out.data(), out.size());
    return int(out.size());
  } catch (const std::bad_alloc&) {
    FreeWork();
    last_error = -1;
    return -1;
  }
}

namespace {

// Sets last_error from a failed stdio call: the system's error number, or
// -5 at an unexpected end of file.
void FileError(FILE* f) {
  last_error = f && feof(f) && !ferror(f) ? -5 : (errno ? errno : EIO);
}

bool ReadExact(FILE* f, void* p, size_t n) {
  if (n == 0) return true;
  errno = 0;
  if (fread(p, 1, n, f) == n) return true;
  FileError(f);
  return false;
}

}  // namespace

int64_t ZzCompressFromFile(FILE* in, uint64_t fileSize, uint32_t blockSize, FILE* out,
                           uint32_t* recordLength) {
  try {
    // A small file does not get a full block's buffer: 100 bytes with 64 KiB blocks ask for 101
    // and get 100. The next call reads nothing and returns 0, which ends the loop in AddEntry.
    const size_t want = size_t(std::min<uint64_t>(blockSize, fileSize + 1));
    std::vector<uint8_t> data(want);
    errno = 0;
    const size_t got = fread(data.data(), 1, want, in);
    if (got < want && ferror(in)) {
      FileError(in);
      return -1;
    }
    if (got == 0) return 0;
    uint32_t n = uint32_t(got);
    if (block.blockFlags & 2) {
      const uint32_t cut = ContentCut(data.data(), n);
      if (cut < n) {
        // Bytes behind the cut go back to the input: with 65,536 read and a cut at 50,000 the
        // position moves back 15,536, where the next call starts. The input must therefore be
        // seekable.
        if (fseeko(in, -off_t(n - cut), SEEK_CUR) != 0) {
          FileError(in);
          return -1;
        }
        n = cut;
      }
    }
    std::vector<uint8_t> rec;
    const uint32_t len = BlockEncode(data.data(), n, rec);
    FreeWork();
    errno = 0;
    if (fwrite(rec.data(), 1, len, out) != len) {
      FileError(out);
      return -1;
    }
    *recordLength = len;
    return n;
  } catch (const std::bad_alloc&) {
    FreeWork();
    last_error = -1;
    return -1;
  }
}

int64_t ZzUncompressToFile(FILE* in, uint64_t available, FILE* out, uint32_t* recordLength) {
  try {
    std::vector<uint8_t> rec(kZzCodedHead);
    if (available < kZzHeadSize) {
      last_error = -2;
      return -1;
    }
    if (!ReadExact(in, rec.data(), kZzHeadSize)) return -1;
    const uint32_t size = Get32(rec.data());
    const bool stored = rec[9] & 0x80;
    if (size < 32 || size - 32 > kZzMaxWork) {
      last_error = -2;
      return -1;
    }
    // Read the record field by field; each length must fit its size field
    // and the bytes left in the entry.
    const uint64_t limit = std::min<uint64_t>(available, uint64_t(size) + kZzCodedHead);
    size_t have = kZzHeadSize;
    auto readField = [&](size_t n) {
      // Tested before the resize, so a damaged length cannot make rec grow beyond limit.
      if (have + n > limit) {
        last_error = -2;
        return false;
      }
      rec.resize(have + n);
      if (!ReadExact(in, rec.data() + have, n)) return false;
      have += n;
      return true;
    };
    if (!stored) {
      if (!readField(17)) return -1;
      if (!readField(Get32(rec.data() + kZzHeadSize + 13))) return -1;
    }
    // Both layouts end alike, with a 4-byte length and that many bytes: the block itself in a
    // stored record, the SM0 stream in a coded one.
    if (!readField(4)) return -1;
    if (!readField(Get32(rec.data() + have - 4))) return -1;
    *recordLength = uint32_t(have);

    std::vector<uint8_t> data;
    const int rc = BlockDecode(rec.data(), have, data);
    FreeWork();
    if (rc < 0) {
      last_error = rc;
      return -1;
    }
    if (out) {
      errno = 0;
      if (fwrite(data.data(), 1, data.size(), out) != data.size()) {
        FileError(out);
        return -1;
      }
    }
    return int64_t(data.size());
  } catch (const std::bad_alloc&) {
    FreeWork();
    last_error = -1;
    return -1;
  }
}

void CleanMemory() {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  FreeWork();
}
