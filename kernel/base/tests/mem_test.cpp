// Debug heap, UTF-8 conversion and growable buffers.
#include "base/mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Clock.h"
#include "TempName.h"

namespace {

// Owns a fresh directory for one test and removes it with its contents on scope exit, also when a
// failed ASSERT leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmplName = tk::TempName("ts_mem_XXXXXX");
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    char* tmpl = tmplName.data();
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // the caller opens it.
  std::ofstream(path, std::ios::binary) << data;
}

// Collects the heap listing line by line. The lambda captures nothing so that it can be passed as
// a plain callback; the vector reaches it through the void pointer.
std::vector<std::string> Listing() {
  std::vector<std::string> lines;
  DbgMemList([](const char* line, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(line); },
             &lines);
  return lines;
}

// A buffer that frees itself.
struct Mem : mem {
  Mem() { MemInit(this); }
  ~Mem() { MemFree(this); }
  // Goes by the used count, not by a NUL, so binary content compares whole; a buffer without a
  // block gives an empty string.
  std::string str() const { return std::string(data ? data : "", used); }
};

}  // namespace

TEST(MemHeap, DebugBlockCarriesTrailer) {
  const char* file = "/some/long/folder/kernel/MainTred.cpp";
  char* p = static_cast<char*>(_Malloc_dbg(10, file, 77));
  ASSERT_NE(p, nullptr);
  DbgTrailer t;
  // The trailer starts right behind the 10 user bytes, an address that need not be aligned for the
  // struct, hence the copy.
  std::memcpy(&t, p + 10, sizeof t);
  EXPECT_EQ(t.mark, 0x1961u);
  EXPECT_EQ(t.size, 10u);
  EXPECT_EQ(t.line, 77u);
  EXPECT_EQ(t.process, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(t.thread, static_cast<uint32_t>(gettid()));
  EXPECT_STREQ(t.file, "el/MainTred.cpp");  // last 15 characters

  // Resizing writes a new trailer behind the new end, with the size, file and line of this call.
  p = static_cast<char*>(_ReAlloc_dbg(p, 100, "short.cpp", 5));
  ASSERT_NE(p, nullptr);
  std::memcpy(&t, p + 100, sizeof t);
  EXPECT_EQ(t.size, 100u);
  EXPECT_STREQ(t.file, "short.cpp");
  EXPECT_EQ(Free(p), 1);
}

TEST(MemHeap, PlainFunctions) {
  EXPECT_EQ(Free(nullptr), 1);
  void* p = _Malloc(0);
  ASSERT_NE(p, nullptr);
  // The block is gone after this call, so p may be overwritten without another Free.
  EXPECT_EQ(_ReAlloc(p, 0), nullptr);  // frees
  p = _ReAlloc(nullptr, 8);
  ASSERT_NE(p, nullptr);
  Free(p);

  auto* z = static_cast<unsigned char*>(_Calloc_dbg(4, 5, "z.cpp", 1));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(z[i], 0);
  Free(z);
  // With a 64-bit size_t the product wraps to 2^64 - 4, and adding a debug trailer to that would
  // wrap once more to a small size.
  EXPECT_EQ(_Calloc(SIZE_MAX / 2, 4), nullptr);  // n * size overflows
  EXPECT_EQ(_Calloc_dbg(SIZE_MAX / 2, 4, "z.cpp", 1), nullptr);

  EXPECT_EQ(_Strdup(nullptr), nullptr);
  EXPECT_EQ(_Strdup_dbg(nullptr, "s.cpp", 1), nullptr);
  char* s = _Strdup_dbg("Текст", "s.cpp", 2);
  EXPECT_STREQ(s, "Текст");
  Free(s);
  EXPECT_EQ(_DbgMark(nullptr, 4, "x", 1), nullptr);
}

TEST(MemHeap, ListingNamesLiveDebugBlocks) {
  // Expects an empty list at the start, so a debug block left alive by an earlier test in the same
  // process would fail this one.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"==== M e m C h k\n", "Total 0 bytes in 0 blocks\n",
                                                 "==== M e m C h k : end.\n"}));
  void* a = _Malloc_dbg(64, "alpha.cpp", 10);
  void* b = _Strdup_dbg("abc", "beta.cpp", 20);
  void* plain = _Malloc(50);  // not listed
  auto lines = Listing();
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> blocks(lines.begin() + 1, lines.begin() + 3);
  // Sorted because the test does not depend on the order in which live blocks are listed.
  std::sort(blocks.begin(), blocks.end());
  // The sizes include 36 bytes of trailer: 64 + 36 = 100, and "abc" with its NUL is 4 + 36 = 40.
  EXPECT_EQ(blocks, (std::vector<std::string>{"alpha.cpp [10] 100 bytes\n", "beta.cpp [20] 40 bytes\n"}));
  EXPECT_EQ(lines[3], "Total 140 bytes in 2 blocks\n");

  // A debug block moved by the plain realloc stays listed while its trailer
  // lies inside it.
  a = _ReAlloc(a, 200);
  EXPECT_EQ(Listing().size(), 5u);
  // The trailer sits at offsets 64 to 99. It survived the growth to 200, but 20 bytes cut it off,
  // which leaves the heading, the beta block, the total and the end line.
  a = _ReAlloc(a, 20);
  EXPECT_EQ(Listing().size(), 4u);
  Free(a);
  Free(b);
  Free(plain);
  EXPECT_EQ(Listing().size(), 3u);
  EXPECT_EQ(DbgMemChk(), 0);
  EXPECT_EQ(MemChk(), 0);
}

TEST(MemHeap, ListingStopsAfterThreeSeconds) {
  // Every look at the clock moves it by 1,001 ms: the first block is past the limit.
  struct RacingClock : ts::FakeClock {
    uint64_t MonotonicMs() override {
      Advance(1001);
      return FakeClock::MonotonicMs();
    }
  } clock;
  ts::ScopedClock scoped(&clock);
  void* blocks[4];
  for (auto& b : blocks) b = _Malloc_dbg(1, "t.cpp", 1);
  auto lines = Listing();
  // Freed before the assertions, so a failure here leaves no live blocks to upset other listing
  // tests.
  for (auto& b : blocks) Free(b);
  ASSERT_GE(lines.size(), 3u);
  // A listing cut short still gives its total, but as the last line, without the closing line of a
  // full listing.
  EXPECT_EQ(lines[lines.size() - 2], "==== M e m C h k : break by time\n");
  EXPECT_EQ(lines.back().rfind("Total ", 0), 0u);
}

TEST(MemUtf8, ConvertsWithoutTouchingInput) {
  char text[] = "Счёт\t1\r\n\x01";
  char out[64];
  EXPECT_EQ(UTF8(text, out, sizeof out), out);
  // Tab and \x01 become dots while CR and LF stay; each Cyrillic letter grows from one byte to
  // two.
  EXPECT_STREQ(out, reinterpret_cast<const char*>(u8"Счёт.1\r\n."));
  EXPECT_STREQ(text, "Счёт\t1\r\n\x01");

  // Cut at a whole character: "Сч" is 4 bytes, a 4-byte buffer holds one letter.
  EXPECT_STREQ(UTF8("Сч", out, 4), reinterpret_cast<const char*>(u8"С"));
  EXPECT_STREQ(UTF8(nullptr, out, 4), "");

  // Long texts convert whole when the buffer holds them.
  std::string longText(5000, '\xC0');  // А
  // 5000 letters of two bytes each, and one byte for the NUL.
  std::vector<char> big(10001);
  UTF8(longText.c_str(), big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(std::strlen(big.data()), 10000u);
}

TEST(MemBuffer, GrowthRule) {
  Mem m;
  EXPECT_EQ(std::memcmp(m.mark, "@@@@", 4), 0);
  // Nothing added to an empty buffer still makes a 2-byte block.
  EXPECT_EQ(MemAdd(&m, "", 0), 1);
  EXPECT_EQ(m.capacity, 2u);
  EXPECT_EQ(m.used, 0u);

  // A block grows when used plus added reaches its capacity. Small needs are doubled and large
  // ones get 512 more: 2 + 10 = 12 gives 24, 12 + 1000 = 1012 gives 1524. The first step fits, as
  // 1 is below 2; the second reaches 2 and grows to 4.
  struct Step {
    uint32_t add, capacity;
  } steps[] = {{1, 2}, {1, 4}, {10, 24}, {1000, 1524}, {600, 2124}};
  uint32_t used = 0;
  for (const auto& s : steps) {
    std::string bytes(s.add, 'x');
    ASSERT_EQ(MemAdd(&m, bytes.data(), s.add), 1);
    used += s.add;
    EXPECT_EQ(m.capacity, s.capacity) << "after " << used;
    EXPECT_EQ(MemLen(&m), used);
    EXPECT_LT(m.used, m.capacity);  // one spare byte for a NUL
  }
  EXPECT_EQ(m.str(), std::string(used, 'x'));
}

TEST(MemBuffer, FullBufferGrowsBy512) {
  Mem m;
  ASSERT_EQ(MemMalloc(&m, 1000), 1);
  EXPECT_EQ(m.capacity, 1000u);
  std::memset(m.data, 'a', 1000);
  // The bytes were written straight into the block, so the count is set by hand; MemAdd appends at
  // this position and would otherwise overwrite the start.
  m.used = 1000;
  ASSERT_EQ(MemAdd(&m, "0123456789", 10), 1);
  // 1010 bytes are needed, and 1010 + 512 = 1522.
  EXPECT_EQ(m.capacity, 1522u);
  EXPECT_EQ(m.str(), std::string(1000, 'a') + "0123456789");
}

TEST(MemBuffer, MallocReallocResetSwap) {
  Mem m;
  MemAdd(&m, "abc", 3);
  // MemMalloc keeps a block that is large enough, else allocates exactly.
  EXPECT_EQ(MemMalloc(&m, 5), 1);
  EXPECT_EQ(m.used, 0u);
  // Adding 3 bytes made a block of 6, which is enough for the 5 asked for; only the content is
  // dropped.
  EXPECT_EQ(m.capacity, 6u);
  EXPECT_EQ(MemMalloc(&m, 50), 1);
  EXPECT_EQ(m.capacity, 50u);

  MemAdd(&m, "hello", 5);
  EXPECT_EQ(MemRealloc(&m, 49), 1);  // capacity above the size: nothing
  EXPECT_EQ(m.capacity, 50u);
  // A capacity equal to the request counts as too small, so 50 grows to 100.
  EXPECT_EQ(MemRealloc(&m, 50), 1);
  EXPECT_EQ(m.capacity, 100u);
  EXPECT_EQ(MemRealloc(&m, 1000), 1);
  EXPECT_EQ(m.capacity, 1512u);
  EXPECT_EQ(m.str(), "hello");
  MemReset(&m);
  EXPECT_EQ(m.used, 0u);
  EXPECT_EQ(m.capacity, 1512u);

  Mem other;
  MemAdd(&m, "one", 3);
  MemErr(&m, "m error");
  MemAdd(&other, "second", 6);
  // Content changes hands, but each buffer keeps its own error text.
  MemSwap(&m, &other);
  EXPECT_EQ(m.str(), "second");
  EXPECT_EQ(other.str(), "one");
  EXPECT_STREQ(m.error, "m error");
  EXPECT_EQ(other.error, nullptr);

  Mem empty;
  EXPECT_EQ(MemRealloc(&empty, 0), 1);  // 0 counts as 1
  EXPECT_EQ(empty.capacity, 2u);
}

TEST(MemBuffer, MarkAndError) {
  Mem m;
  EXPECT_EQ(MemIs(&m), 1);
  // Only the four leading mark characters decide, so an ordinary string that starts with them is
  // taken for a buffer.
  EXPECT_EQ(MemIs("@@@@ a text that looks like a buffer"), 1);
  EXPECT_EQ(MemIs("/tmp/file"), 0);
  EXPECT_EQ(MemIs(nullptr), 0);

  EXPECT_EQ(MemErr(&m, "first %d", 1), 0);
  EXPECT_STREQ(m.error, "first 1");
  std::string longText(3000, 'e');
  MemErr(&m, "%s", longText.c_str());
  // The error text is cut to 2047 characters.
  EXPECT_EQ(std::strlen(m.error), 2047u);
  MemFree(&m);
  EXPECT_EQ(m.error, nullptr);
  EXPECT_EQ(m.data, nullptr);
  // Freeing drops data and error but leaves the mark, so the struct is still recognised and the
  // destructor can free it again.
  EXPECT_EQ(MemIs(&m), 1);
}

TEST(MemBuffer, Printf) {
  Mem m;
  EXPECT_EQ(MemPrintf(&m, "%d;%.2f;%s", 42, 2.5, "Да"), 1);
  EXPECT_EQ(m.str(), "42;2.50;Да");
  // At most 16,383 characters.
  std::string longText(20000, 'z');
  // Without the reset the 10 characters printed before would be included in the count checked
  // below.
  MemReset(&m);
  MemPrintf(&m, "%s", longText.c_str());
  EXPECT_EQ(m.used, 16383u);

  Mem u;
  EXPECT_EQ(MemPrintUTF8(&u, "Имя=%s\t", "Ёж"), 1);
  // The conversion covers the format text as well as the argument, and turns the tab into a dot.
  EXPECT_EQ(u.str(), reinterpret_cast<const char*>(u8"Имя=Ёж."));
}

TEST(MemFile, SaveAppendsOrTruncates) {
  TempDir dir;
  std::string path = dir / "out.bin";
  WriteFile(path, "old;");
  Mem m;
  MemAdd(&m, "new", 3);
  // The third argument frees the buffer after saving and the fourth replaces the file instead of
  // appending; the result is the number of bytes written.
  EXPECT_EQ(MemSave(&m, path.c_str(), 0, 0), 3);
  EXPECT_EQ(ReadFile(path), "old;new");
  EXPECT_EQ(MemSave(&m, path.c_str(), 0, 1), 3);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(MemSave(&m, path.c_str(), 1, 1), 3);  // freed afterwards
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.used, 0u);

  // No data block counts as all written.
  EXPECT_EQ(MemSave(&m, path.c_str(), 0, 1), 0);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(MemSave(&m, nullptr, 0, 0), -1);

  MemAdd(&m, "x", 1);
  std::string bad = dir / "missing/out.bin";
  EXPECT_EQ(MemSave(&m, bad.c_str(), 0, 0), -1);
  // Error 2 is ENOENT: the folder in the path does not exist.
  EXPECT_EQ(std::string(m.error), "MemSave(" + bad + ") : GetLastError()=2");
  EXPECT_EQ(m.str(), "x");
  // The buffer is freed even though the save failed, so the return value is the only sign of the
  // failure left.
  EXPECT_EQ(MemSave(&m, bad.c_str(), 1, 0), -1);
  EXPECT_EQ(m.error, nullptr);  // gone with the buffer
}

TEST(MemFile, LoadReplacesContent) {
  TempDir dir;
  std::string path = dir / "in.bin";
  // The explicit length keeps the bytes behind the embedded NUL, which a plain literal conversion
  // would drop.
  std::string content("bin\0ary", 7);
  WriteFile(path, content);
  Mem m;
  MemAdd(&m, "previous content here", 21);
  EXPECT_EQ(MemLoad(&m, path.c_str()), 1);
  EXPECT_EQ(m.str(), content);
  EXPECT_EQ(m.capacity, 42u);  // large enough: kept

  Mem fresh;
  EXPECT_EQ(MemLoad(&fresh, path.c_str()), 1);
  // A new block is made to the exact file size, with no spare byte for a NUL, so this content must
  // be read by its used count.
  EXPECT_EQ(fresh.capacity, 7u);
  EXPECT_EQ(fresh.str(), content);

  WriteFile(path, "");
  EXPECT_EQ(MemLoad(&m, path.c_str()), 1);
  EXPECT_EQ(m.used, 0u);
  EXPECT_EQ(MemLoad(&m, (dir / "none").c_str()), -1);
  EXPECT_NE(m.error, nullptr);
}

TEST(MemFile, ReadCountsBytesActuallyRead) {
  TempDir dir;
  std::string path = dir / "data.bin";
  WriteFile(path, "0123456789");
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Mem m;
  MemAdd(&m, ">", 1);
  // Reads 3 bytes from file offset 2 and appends them to what the buffer already holds.
  EXPECT_EQ(MemRead(&m, f, 2, 3), 3);
  EXPECT_EQ(m.str(), ">234");
  EXPECT_EQ(m.error, nullptr);

  // A short read keeps the bytes it got and returns their count, but also sets the error, so a
  // positive result alone does not mean that all was read.
  EXPECT_EQ(MemRead(&m, f, 7, 8), 3);  // only 3 bytes left
  EXPECT_EQ(m.str(), ">234789");
  EXPECT_STREQ(m.error, "MemRead() : fread(8) return 3");

  // An offset past the end fails and leaves the content alone, while one equal to the file length,
  // as in the last call, reads 0 bytes.
  EXPECT_EQ(MemRead(&m, f, 11, 1), -1);
  EXPECT_STREQ(m.error, "MemRead() : filelen(10) < offs(11)");
  EXPECT_EQ(m.str(), ">234789");
  EXPECT_EQ(MemRead(&m, f, 10, 1), 0);  // at the end: nothing to read
  std::fclose(f);
}
