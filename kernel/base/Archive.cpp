// Archive functions over stdio files; the block codec does the packing.
#include "base/Archive.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int kMaxArchives = 8;
constexpr uint32_t kHeaderSize = 7;
constexpr uint32_t kMoveChunk = 2u << 20;
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;  // sizes are 32-bit words in the entry

// State of one open archive. In modes 5 and 6 input and output are the same FILE; in the other
// modes one of them is null, so archive() takes whichever is set. Destroying the struct does not
// close the files: a path that drops it must call fclose itself.
struct zzarchive {
  uint32_t optionMM = 0;
  uint32_t optionFolders = 0;
  uint32_t blockFlags = 0;
  uint32_t blockSize = 0;
  uint32_t bytesIn = 0;
  uint32_t bytesOut = 0;
  std::string inputName;
  FILE* input = nullptr;
  std::string outputName;
  FILE* output = nullptr;
  uint32_t blockType = 0;
  int mode = 0;
  uint32_t count = 0;
  // the entry last read or written
  uint16_t entryMode = 0;
  uint16_t entryBlocks = 0;
  std::string entryName;
  uint32_t entryTime = 0;
  uint32_t entryPacked = 0;
  uint32_t entrySize = 0;

  FILE* archive() const { return input ? input : output; }
  // The 20 fixed bytes are the 4-byte name length before the name and 16 bytes after it. A 5-byte
  // name with 100 packed bytes gives 125.
  uint64_t EntryLength() const { return 20 + entryName.size() + uint64_t(entryPacked); }
};

std::unique_ptr<zzarchive> g_archives[kMaxArchives];

void Fail(int code) { last_error = code; }

// The system's error number of a failed call (never 0).
void FailErrno() { last_error = errno ? errno : EIO; }

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Seek(FILE* f, off_t at, int whence, int code) {
  if (fseeko(f, at, whence) == 0) return true;
  Fail(code);
  return false;
}

// Reads n bytes; a short read is -5, a failing one the system's error number.
bool Read(FILE* f, void* p, size_t n) {
  errno = 0;
  if (n == 0 || fread(p, 1, n, f) == n) return true;
  if (ferror(f)) FailErrno();
  else Fail(-5);
  return false;
}

bool Write(FILE* f, const void* p, size_t n) {
  errno = 0;
  if (n == 0 || fwrite(p, 1, n, f) == n) return true;
  FailErrno();
  return false;
}

bool WriteHeader(FILE* f, uint32_t count) {
  uint8_t h[kHeaderSize] = {'Z', 'Z', '1'};
  Put32(h + 3, count);
  return Write(f, h, sizeof h);
}

bool ReadHeader(FILE* f, uint32_t* count) {
  uint8_t h[kHeaderSize];
  if (!Read(f, h, sizeof h)) return false;
  if (h[0] != 'Z' || h[1] != 'Z') {
    Fail(-6);
    return false;
  }
  if (h[2] != '1') {
    Fail(-7);
    return false;
  }
  *count = Get32(h + 3);
  return true;
}

// Bytes from the current position to the end of the file.
uint64_t Remaining(FILE* f) {
  struct stat st;
  const off_t at = ftello(f);
  if (fstat(fileno(f), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return UINT64_MAX;  // a stream: its length is unknown
  if (at < 0 || st.st_size < at) return 0;
  return uint64_t(st.st_size - at);
}

bool ReadEntryHeader(zzarchive& a) {
  FILE* f = a.archive();
  uint8_t len[4];
  if (!Read(f, len, 4)) return false;
  const uint32_t n = Get32(len);
  // Checked before the name is allocated, so that in a regular file a damaged length word cannot
  // ask for up to 4 GiB.
  if (n > Remaining(f)) {
    Fail(-5);
    return false;
  }
  std::string name(n, '\0');
  uint8_t rest[16];
  if (!Read(f, name.data(), n) || !Read(f, rest, sizeof rest)) return false;
  // The fields change together once the whole header has been read; a short read leaves the
  // previous entry's values.
  a.entryName.swap(name);
  a.entryTime = Get32(rest);
  a.entryMode = uint16_t(Get16(rest + 4));
  a.entryPacked = Get32(rest + 6);
  a.entrySize = Get32(rest + 10);
  a.entryBlocks = uint16_t(Get16(rest + 14));
  return true;
}

// The header's length depends on the name alone. That lets AddEntry write it first as a
// placeholder and again over the same bytes when the packed size and block count are known.
bool WriteEntryHeader(zzarchive& a) {
  std::string h(20 + a.entryName.size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  Put32(p, uint32_t(a.entryName.size()));
  memcpy(p + 4, a.entryName.data(), a.entryName.size());
  p += 4 + a.entryName.size();
  Put32(p, a.entryTime);
  Put16(p + 4, a.entryMode);
  Put32(p + 6, a.entryPacked);
  Put32(p + 10, a.entrySize);
  Put16(p + 14, a.entryBlocks);
  return Write(a.output, h.data(), h.size());
}

void Fill(ArchiveInfo* info, const char* name, uint32_t time, uint32_t a, uint32_t b) {
  if (!info) return;
  info->name = name;
  info->time = time;
  info->sizeA = a;
  info->sizeB = b;
}

zzarchive* Take(int handle) {
  if (handle < 0 || handle >= kMaxArchives || !g_archives[handle]) {
    Fail(-4);
    return nullptr;
  }
  return g_archives[handle].get();
}

bool Lists(const zzarchive& a) { return a.mode == 2 || a.mode == 3 || a.mode == 4 || a.mode == 6; }

// Runs an exported operation under the codec lock with last_error cleared;
// running out of memory is -1.
template <class F>
void Run(F&& f) {
  std::lock_guard<std::recursive_mutex> lock(ZzCS);
  last_error = 0;
  try {
    f();
  } catch (const std::bad_alloc&) {
    Fail(-1);
  }
}

// Steps over the packed data without decoding it. Here sizeA is the original size and sizeB the
// length of the whole entry with its header, while extraction and testing report the packed size
// in sizeA and the original size in sizeB.
bool ListNext(zzarchive& a, ArchiveInfo* info) {
  if (!ReadEntryHeader(a)) return false;
  if (!Seek(a.archive(), off_t(a.entryPacked), SEEK_CUR, -12)) return false;
  Fill(info, a.entryName.c_str(), a.entryTime, a.entrySize, uint32_t(a.EntryLength()));
  return true;
}

// Back to the first entry; the entry count in memory stays.
bool Rewind(zzarchive& a) {
  if (!Seek(a.archive(), 0, SEEK_SET, -12)) return false;
  uint32_t count;
  return ReadHeader(a.archive(), &count);
}

// Walks a.count entries from the start; infos, if given, needs that many pointers. The sizes are
// added to bytesIn and bytesOut, which are not reset here, so repeated calls add up. After a
// failure part-way, the entries already filled keep their malloc'd names for the caller to free.
bool ListAll(zzarchive& a, ArchiveInfo* infos[]) {
  if (!Rewind(a)) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    ArchiveInfo one{};
    if (!ListNext(a, &one)) return false;
    if (infos && infos[i]) {
      *infos[i] = one;
      infos[i]->name = strdup(one.name);
      if (!infos[i]->name) throw std::bad_alloc();
    }
    a.bytesIn += one.sizeA;
    a.bytesOut += one.sizeB;
  }
  return true;
}

// Decodes every block of the entry whose header was just read, into out
// (nullptr: only checks), and leaves the archive behind the entry.
bool DecodeEntry(zzarchive& a, FILE* out) {
  FILE* f = a.archive();
  const off_t start = ftello(f);
  uint64_t left = a.entryPacked, written = 0;
  for (uint32_t i = 0; i < a.entryBlocks; ++i) {
    uint32_t used = 0;
    const int64_t n = ZzUncompressToFile(f, left, out, &used);
    if (n < 0) return false;
    left -= used;
    written += uint64_t(n);
    if (written > kMaxFileSize) {
      Fail(EFBIG);
      return false;
    }
    if (out) {
      a.bytesIn += used;
      a.bytesOut += uint32_t(n);
    }
  }
  // On an input that cannot tell its position start is -1, and reading the blocks alone has moved
  // it forward.
  return start < 0 || Seek(f, start + off_t(a.entryPacked), SEEK_SET, -12);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A stored name that would leave the extraction folder: absolute, with a
// drive, or with a ".." component.
bool Escapes(const std::string& name) {
  if (name.empty() || IsSeparator(name[0])) return true;
  if (name.size() >= 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0]))) return true;
  // Compares whole components: "a\..\b" is refused, while "a..b" and "..a" pass this test. The
  // loop runs one step past the last character so that the final component is compared too.
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (name.compare(start, i - start, "..") == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

// Creates the folders along path (a file path with '/' separators).
bool MakeFolders(const std::string& path) {
  // For "a/b/c.txt" this makes a, then a/b; the part behind the last separator is the file name
  // and is left alone.
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    const std::string folder = path.substr(0, i);
    struct stat st;
    if (folder.empty() || (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
    if (mkdir(folder.c_str(), 0777) != 0) {
      FailErrno();
      return false;
    }
  }
  return true;
}

std::string WithSeparator(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// Appends one file: writes a header with a zero packed size and block count, adds block records
// until the input ends, then goes back and rewrites the header with the totals. The output has to
// stand at the archive's end on entry and is left there on success. The new entry count stays in
// memory until Close writes it.
bool AddEntry(zzarchive& a, const char* fileName, ArchiveInfo* info) {
  struct stat st;
  if (stat(fileName, &st) != 0) {
    FailErrno();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(-10);
    return false;
  }
  struct stat self;
  if (fstat(fileno(a.output), &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino) {
    Fail(-4);  // the archive itself: reading would chase its own growing end
    return false;
  }
  if (uint64_t(st.st_size) > kMaxFileSize) {
    Fail(EFBIG);
    return false;
  }
  a.entryName = WithSeparator(fileName, '/', '\\');
  a.entryTime = uint32_t(st.st_mtime);
  a.entryMode = uint16_t(st.st_mode);
  a.entrySize = uint32_t(st.st_size);
  a.entryPacked = 0;
  a.entryBlocks = 0;
  a.inputName = fileName;

  FILE* in = fopen(fileName, "rb");
  if (!in) {
    Fail(-10);
    return false;
  }
  FILE* out = a.output;
  const off_t entryAt = ftello(out);
  bool ok = entryAt >= 0 && WriteEntryHeader(a);
  if (entryAt < 0) FailErrno();
  const bool counted = ok;
  if (counted) ++a.count;

  // The codec takes its options from the shared block, which the lock held by Run protects.
  // Setting the type here keeps a type 4 left by the previous file from carrying over.
  block.blockFlags = a.blockFlags;
  block.optionMM = a.optionMM;
  block.choices.type = a.blockType;
  uint64_t packed = 0, taken = 0;
  while (ok) {
    uint32_t recordLength = 0;
    const int64_t n = ZzCompressFromFile(in, a.entrySize, a.blockSize, out, &recordLength);
    if (n < 0) ok = false;
    if (n <= 0) break;
    packed += recordLength;
    taken += uint64_t(n);
    // entryBlocks is 16 bits wide, so the 65,536th block wraps it to 0. With 64 KiB blocks the
    // limit is therefore 65,535 * 65,536 = 4,294,901,760 bytes, slightly below kMaxFileSize.
    if (++a.entryBlocks == 0 || packed > kMaxFileSize || taken > kMaxFileSize) {
      Fail(EFBIG);  // beyond what the entry's 16- and 32-bit words can hold
      ok = false;
    }
  }
  if (fclose(in) != 0 && ok) {
    Fail(-8);
    ok = false;
  }
  if (ok) {
    a.entryPacked = uint32_t(packed);
    ok = Seek(out, entryAt, SEEK_SET, -13) && WriteEntryHeader(a) && Seek(out, 0, SEEK_END, -13);
  }
  if (!ok) {
    // Keep only whole entries: cut the archive back to where this one began.
    if (entryAt >= 0) {
      const int keep = last_error;
      // Flushing comes first; bytes still buffered would otherwise be written after the cut.
      if (fflush(out) == 0 && ftruncate(fileno(out), entryAt) == 0) fseeko(out, entryAt, SEEK_SET);
      last_error = keep;
      if (counted) --a.count;
    }
    return false;
  }
  a.bytesIn += a.entrySize;
  a.bytesOut += a.entryPacked;
  Fill(info, a.outputName.c_str(), a.entryTime, a.entrySize, a.entryPacked);
  return true;
}

// Creates the output file of the entry whose header was just read and decodes
// the entry into it.
bool ExtractData(zzarchive& a, uint32_t optionFolders) {
  // The stored name is checked before a folder or file is made. A name that passes is opened
  // relative to the process's current folder.
  if (Escapes(a.entryName)) {
    Fail(-11);
    return false;
  }
  a.optionFolders = optionFolders;
  const std::string path = WithSeparator(a.entryName, '\\', '/');
  if (optionFolders) {
    a.outputName = path;
    if (!MakeFolders(path)) return false;
  } else {
    // Without folders just the last component is used. When there is no separator, npos + 1 wraps
    // to 0 and the whole name is kept.
    a.outputName = path.substr(path.rfind('/') + 1);
  }
  FILE* out = a.outputName.empty() ? nullptr : fopen(a.outputName.c_str(), "wb");
  if (!out) {
    Fail(-11);
    return false;
  }
  const bool decoded = DecodeEntry(a, out);
  if (fclose(out) != 0 && decoded) {
    Fail(-9);
    return false;
  }
  if (!decoded) return false;
  // The times are set after fclose, because its last flush would change them again. The mode mask
  // keeps the permission bits and drops the file type, set-id and sticky bits.
  const struct timeval times[2] = {{time_t(a.entryTime), 0}, {time_t(a.entryTime), 0}};
  if (utimes(a.outputName.c_str(), times) != 0 || chmod(a.outputName.c_str(), a.entryMode & 0777) != 0) {
    FailErrno();
    return false;
  }
  return true;
}

bool ExtractEntry(zzarchive& a, uint32_t optionFolders, ArchiveInfo* info) {
  if (!ReadEntryHeader(a)) return false;
  const off_t dataAt = ftello(a.input);
  if (!ExtractData(a, optionFolders)) {
    // Move on to the next entry, so that a refused one does not stop the rest.
    if (dataAt >= 0) fseeko(a.input, dataAt + off_t(a.entryPacked), SEEK_SET);
    return false;
  }
  Fill(info, a.outputName.c_str(), a.entryTime, a.entryPacked, a.entrySize);
  return true;
}

// Removes the entry at the current position by copying what follows down over it. For a 125-byte
// entry at offset 7 in a 1007-byte file, to is 7 and from is 132, and 875 bytes move to offsets 7
// to 881. The file keeps its length until Close cuts off the leftover 125 bytes. Afterwards the
// position is at the end of the moved bytes, so SetArchivePointer must be called before the next
// delete.
bool DeleteEntry(zzarchive& a) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kMoveChunk]);
  if (!buf) {
    Fail(-1);
    return false;
  }
  FILE* f = a.archive();
  off_t to = ftello(f);
  if (to < 0) {
    Fail(-12);
    return false;
  }
  if (!ListNext(a, nullptr)) return false;
  off_t from = ftello(f);
  if (from < 0 || fflush(f) != 0) {
    Fail(-12);
    return false;
  }
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    FailErrno();
    return false;
  }
  while (from < st.st_size) {
    const size_t n = size_t(std::min<off_t>(kMoveChunk, st.st_size - from));
    // Copying from the front is right for overlapping ranges, as to is below from. The seeks also
    // satisfy stdio, which requires repositioning when one stream changes between reading and
    // writing.
    if (!Seek(f, from, SEEK_SET, -12) || !Read(f, buf.get(), n) || !Seek(f, to, SEEK_SET, -12) ||
        !Write(f, buf.get(), n))
      return false;
    from += off_t(n);
    to += off_t(n);
  }
  --a.count;
  return true;
}

int Open(int mode, const char* path, ArchiveInfo* info) {
  if (!path || mode < 1 || mode > 6) {
    Fail(-4);
    return -1;
  }
  int slot = 0;
  while (slot < kMaxArchives && g_archives[slot]) ++slot;
  if (slot == kMaxArchives) {
    Fail(-3);
    return -1;
  }
  auto a = std::make_unique<zzarchive>();
  a->mode = mode;
  if (mode == 1) {
    a->outputName = path;
    a->output = fopen(path, "wb");
    if (!a->output) {
      Fail(-11);
      return -1;
    }
    if (!WriteHeader(a->output, 0)) {
      fclose(a->output);
      remove(path);
      return -1;
    }
  } else if (mode <= 4) {
    a->inputName = path;
    a->input = fopen(path, "rb");
    if (!a->input) {
      Fail(-10);
      return -1;
    }
    if (!ReadHeader(a->input, &a->count)) {
      fclose(a->input);
      return -1;
    }
  } else {
    a->inputName = a->outputName = path;
    a->input = a->output = fopen(path, "r+b");
    if (!a->input) {
      Fail(-11);
      return -1;
    }
    // Appending starts at the end, so modes 5 and 6 leave the position there. In mode 6
    // SetArchivePointer must therefore be called before the first ListNextFile or DeleteNextFile.
    if (!Seek(a->input, 0, SEEK_SET, -13) || !ReadHeader(a->input, &a->count) ||
        !Seek(a->input, 0, SEEK_END, -12)) {
      fclose(a->input);
      return -1;
    }
  }
  if (info) info->count = a->count;
  // The archive gets its slot as the last step, so a failed open uses up no handle.
  g_archives[slot] = std::move(a);
  return slot;
}

void Close(int handle, ArchiveInfo* info) {
  zzarchive* a = Take(handle);
  if (!a) return;
  if (a->mode == 1 || a->mode == 5 || a->mode == 6) {
    // The count in the file is brought up to date here and nowhere else. Until then the header
    // holds the count from opening, which is 0 for a new archive.
    if (Seek(a->output, 0, SEEK_SET, -13)) WriteHeader(a->output, a->count);
  }
  if (a->mode == 6 && last_error == 0) {
    // Cut the moved-down tail behind the last entry; an archive whose
    // entries cannot be walked keeps its bytes.
    if (ListAll(*a, nullptr)) {
      const off_t end = ftello(a->input);
      if (end < 0 || fflush(a->input) != 0 || ftruncate(fileno(a->input), end) != 0) {
        FailErrno();
        return;  // stays open
      }
    }
  }
  if (a->input && fclose(a->input) != 0 && last_error == 0) Fail(-8);
  // In modes 5 and 6 this is the FILE just closed through input, and closing it twice is
  // undefined.
  if (a->output && a->output != a->input && fclose(a->output) != 0 && last_error == 0) Fail(-9);
  // Run cleared last_error on entry, so this reacts to failures of the close itself, not to an
  // earlier AddFile that failed and was cut back.
  if (a->mode == 1 && last_error != 0) remove(a->outputName.c_str());
  if (info) {
    info->sizeA = a->bytesIn;
    info->sizeB = a->bytesOut;
    info->count = a->count;
  }
  g_archives[handle].reset();
}

}  // namespace

int OpenArchive(int mode, const char* path, ArchiveInfo* info) {
  int handle = -1;
  Run([&] { handle = Open(mode, path, info); });
  return last_error == 0 ? handle : -1;
}

void AddFile(int handle, const char* fileName, uint32_t blockFlags, uint32_t optionMM, uint32_t blockSize,
             ArchiveInfo* info) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if ((a->mode != 1 && a->mode != 5) || !fileName) return Fail(-4);
    // Block sizes are clamped to between 64 KiB and 15 MiB: 0 becomes 65,536 and 0x1000000 becomes
    // 0xF00000.
    a->blockSize = blockSize <= 0x10000 ? 0x10000 : blockSize >= 0xF00000 ? 0xF00000 : blockSize;
    a->blockFlags = blockFlags;
    a->optionMM = optionMM;
    a->blockType = 0;
    AddEntry(*a, fileName, info);
  });
}

void ListNextFile(int handle, ArchiveInfo* info) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (!Lists(*a)) return Fail(-4);
    ListNext(*a, info);
  });
}

void ListAllFile(int handle, ArchiveInfo* infos[]) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (!Lists(*a)) return Fail(-4);
    ListAll(*a, infos);
  });
}

// Scans from the first entry and stops at the first match, so a duplicate name further on is not
// reached. A null name rewinds to the first entry and clears the byte counters. If nothing
// matches, last_error is -14 and the position is behind the last entry.
void SetArchivePointer(int handle, const char* name, ArchiveInfo* info) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (!Lists(*a)) return Fail(-4);
    if (!Rewind(*a)) return;
    if (!name) {
      a->bytesIn = a->bytesOut = 0;
      return;
    }
    // Names compare exactly, except that '/' and '\' both separate folders.
    const std::string want = WithSeparator(name, '/', '\\');
    ArchiveInfo own{};
    ArchiveInfo* into = info ? info : &own;
    for (uint32_t i = 0; i < a->count; ++i) {
      if (!ListNext(*a, into)) return;
      if (WithSeparator(a->entryName, '/', '\\') == want) {
        // ListNext has moved past the entry; stepping back by its full length puts the next
        // operation on its header.
        Seek(a->archive(), -off_t(a->EntryLength()), SEEK_CUR, -12);
        return;
      }
    }
    Fail(-14);
  });
}

void TestNextFile(int handle, ArchiveInfo* info) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (a->mode != 3) return Fail(-4);
    if (!ReadEntryHeader(*a) || !DecodeEntry(*a, nullptr)) return;
    Fill(info, a->entryName.c_str(), a->entryTime, a->entryPacked, a->entrySize);
  });
}

void ExtractNextFile(int handle, const char*, uint32_t optionFolders, ArchiveInfo* info) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (a->mode != 2) return Fail(-4);
    ExtractEntry(*a, optionFolders, info);
  });
}

void DeleteNextFile(int handle) {
  Run([&] {
    zzarchive* a = Take(handle);
    if (!a) return;
    if (a->mode != 6) return Fail(-4);
    DeleteEntry(*a);
  });
}

void CloseArchive(int handle, ArchiveInfo* info) {
  Run([&] { Close(handle, info); });
}

int Get_last_error() { return last_error; }
