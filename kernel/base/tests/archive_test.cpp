/*
 * Tests the archive calls on real files in a temporary folder, by round trips and by reading the
 * archive's bytes. OpenArchive takes a mode (1 create, 2 extract, 3 test, 4 list, 5 append, 6
 * delete) and gives a handle from 0 to 7; the other calls use that handle, and the NextFile calls
 * work on the entry at the archive's pointer. Outcomes are read from Get_last_error right after a
 * call: negative codes are the archive's own, positive ones are errno values. Some tests build or
 * damage archives by hand to reach refusals that normal packing does not produce.
 */
#include "base/Archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "codec_corpus.h"
#include "TempName.h"

namespace {

using codec_corpus::Bytes;

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One entry of a hand-built archive: a name and its contents as one block.
struct RawEntry {
  std::string name;
  Bytes data;
};

Bytes BuildArchive(const std::vector<RawEntry>& entries) {
  // Layout: the signature ZZ1 and a 32-bit entry count, then for an entry the name length, the
  // name, 4 bytes of time, 2 of mode, 4 of packed size, 4 of file size, 2 of block count and the
  // packed data. Numbers are stored low byte first.
  Bytes a = {'Z', 'Z', '1'};
  Append32(a, uint32_t(entries.size()));
  for (const auto& e : entries) {
    // ZzCompressBlock works in place and returns the packed length. The buffer therefore starts at
    // twice the data plus 32 bytes, since the record of a tiny block can be longer than its data.
    Bytes rec(2 * e.data.size() + 32);
    memcpy(rec.data(), e.data.data(), e.data.size());
    rec.resize(size_t(ZzCompressBlock(rec.data(), uint32_t(e.data.size()), 0, 0)));
    Append32(a, uint32_t(e.name.size()));
    a.insert(a.end(), e.name.begin(), e.name.end());
    Append32(a, 1234567890);
    a.push_back(0xA4);  // 0100644
    a.push_back(0x81);
    Append32(a, uint32_t(rec.size()));
    Append32(a, uint32_t(e.data.size()));
    a.push_back(1);
    a.push_back(0);
    a.insert(a.end(), rec.begin(), rec.end());
  }
  return a;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmplName = tk::TempName("tesmora_archive_XXXXXX");
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Tests may end with handles open, so the eight slots are closed whatever their state. The old
    // working folder is restored before the temp folder is removed; otherwise getcwd would fail in
    // the next SetUp.
    for (int h = 0; h < 8; ++h) CloseArchive(h, nullptr);
    EXPECT_EQ(chdir(cwd_), 0);
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // Creates an archive of the given files (relative to the temp folder).
  void Pack(const std::string& archive, const std::vector<std::string>& files, uint32_t flags = 3,
            uint32_t blockSize = 0x10000) {
    const int h = OpenArchive(1, archive.c_str(), nullptr);
    ASSERT_GE(h, 0) << Get_last_error();
    for (const auto& f : files) {
      AddFile(h, f.c_str(), flags, 1, blockSize, nullptr);
      ASSERT_EQ(Get_last_error(), 0) << f;
    }
    CloseArchive(h, nullptr);
    ASSERT_EQ(Get_last_error(), 0);
  }

  int Open(int mode, const std::string& archive) {
    const int h = OpenArchive(mode, archive.c_str(), nullptr);
    EXPECT_GE(h, 0) << "mode " << mode << " error " << Get_last_error();
    return h;
  }

  std::string dir_;
  char cwd_[PATH_MAX];
};

TEST_F(ArchiveTest, PacksTestsListsAndExtractsWithFolders) {
  namespace cc = codec_corpus;
  ASSERT_EQ(mkdir("src", 0755), 0);
  ASSERT_EQ(mkdir("src/sub", 0755), 0);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"src/text.txt", cc::Text(300000)},  {"src/random.bin", cc::Random(100000)},
      {"src/empty", {}},                  {"src/sub/code.exe", cc::X86(150000)},
      {"src/sub/sound.wav", cc::Samples(0x30000)}, {"src/records.dat", cc::Records(70000)}};
  std::vector<std::string> names;
  for (const auto& [name, data] : files) {
    WriteFile(name, data);
    names.push_back(name);
  }
  // An unusual mode and an old time are set before packing, so that the checks after extraction
  // can tell restored values from those of a newly made file.
  ASSERT_EQ(chmod("src/text.txt", 0640), 0);
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes("src/text.txt", old), 0);

  int h = Open(1, "a.zz");
  ArchiveInfo info{};
  for (const auto& name : names) {
    AddFile(h, name.c_str(), 3, 1, 0x10000, &info);
    ASSERT_EQ(Get_last_error(), 0);
    EXPECT_STREQ(info.name, "a.zz");
  }
  EXPECT_EQ(info.sizeA, 70000u);  // the last file: file size, packed size
  EXPECT_LT(info.sizeB, info.sizeA);
  CloseArchive(h, &info);
  EXPECT_EQ(info.count, 6u);

  // Listing: stored names use '\', sizes and whole entry lengths.
  h = Open(4, "a.zz");
  std::vector<ArchiveInfo> all(6);
  std::vector<ArchiveInfo*> ptrs;
  for (auto& i : all) ptrs.push_back(&i);
  // A null slot is passed over without shifting the rest: entry 3 still lands in slot 3.
  ptrs[2] = nullptr;
  ListAllFile(h, ptrs.data());
  ASSERT_EQ(Get_last_error(), 0);
  EXPECT_STREQ(all[3].name, "src\\sub\\code.exe");
  EXPECT_EQ(all[3].sizeA, 150000u);
  EXPECT_EQ(all[0].time, 1000000000u);
  // ListAllFile hands out the names as malloc memory that the caller frees.
  for (auto* p : ptrs)
    if (p) free(const_cast<char*>(p->name));
  CloseArchive(h, nullptr);

  h = Open(3, "a.zz");
  for (size_t i = 0; i < files.size(); ++i) {
    TestNextFile(h, &info);
    ASSERT_EQ(Get_last_error(), 0) << i;
    // When testing, sizeB is the unpacked size, unlike in AddFile, where it is the packed one.
    EXPECT_EQ(info.sizeB, files[i].second.size());
  }
  CloseArchive(h, nullptr);

  ASSERT_EQ(mkdir("out", 0755), 0);
  ASSERT_EQ(chdir("out"), 0);
  h = Open(2, "../a.zz");
  for (size_t i = 0; i < files.size(); ++i) {
    ExtractNextFile(h, nullptr, 1, &info);
    ASSERT_EQ(Get_last_error(), 0) << i;
    // Extraction reports the name with '/', although the archive stores '\' as separator.
    EXPECT_EQ(info.name, files[i].first);
    EXPECT_EQ(ReadFile(files[i].first), files[i].second) << files[i].first;
  }
  CloseArchive(h, &info);
  struct stat st;
  ASSERT_EQ(stat("src/text.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // Without folders only the name behind the last separator is used.
  h = Open(2, "../a.zz");
  SetArchivePointer(h, "src/sub/code.exe", nullptr);  // either separator finds it
  ASSERT_EQ(Get_last_error(), 0);
  ExtractNextFile(h, nullptr, 0, &info);
  ASSERT_EQ(Get_last_error(), 0);
  EXPECT_STREQ(info.name, "code.exe");
  EXPECT_EQ(ReadFile("code.exe"), files[3].second);
  CloseArchive(h, nullptr);
}

TEST_F(ArchiveTest, FileLayoutAndBlockSizeLimits) {
  WriteFile("big", codec_corpus::Text(200000));
  WriteFile("none", {});
  Pack("a.zz", {"big", "none"}, 0, 1000);  // raised to 65,536 bytes a block
  const Bytes a = ReadFile("a.zz");
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 3), "ZZ1");
  EXPECT_EQ(Get32(&a[3]), 2u);
  ASSERT_EQ(Get32(&a[7]), 3u);
  EXPECT_EQ(std::string(a.begin() + 11, a.begin() + 14), "big");
  // The fields start behind the name, at 7 + 4 + 3 = 14. From there the packed size is at offset
  // 6, the file size at 10, the block count at 14 and the packed data at 16, so the next entry
  // begins 16 + packed bytes further on.
  const uint8_t* e = &a[14];
  EXPECT_EQ(Get32(e + 10), 200000u);               // file size
  EXPECT_EQ(e[14] | e[15] << 8, 4);                // ceil(200,000 / 65,536) blocks
  const uint32_t packed = Get32(e + 6);
  const uint8_t* next = e + 16 + packed;
  ASSERT_LE(size_t(next - a.data()) + 4 + 4 + 16, a.size());
  EXPECT_EQ(Get32(next), 4u);                      // "none": packed 0, size 0, 0 blocks
  EXPECT_EQ(Get32(next + 8 + 6), 0u);
  EXPECT_EQ(Get32(next + 8 + 10), 0u);
  EXPECT_EQ(next[8 + 14] | next[8 + 15] << 8, 0);
  EXPECT_EQ(size_t(next + 8 + 16 - a.data()), a.size());
}

// The stage flags of each block record of the first entry.
std::vector<uint16_t> BlockFlagsOfFirstEntry(const Bytes& a) {
  const uint8_t* e = &a[7];
  const uint32_t nameLength = Get32(e);
  const uint8_t* fields = e + 4 + nameLength;
  const int blocks = fields[14] | fields[15] << 8;
  const uint8_t* rec = fields + 16;
  std::vector<uint16_t> flags;
  for (int i = 0; i < blocks; ++i) {
    const uint16_t f = uint16_t(rec[8] | rec[9] << 8);
    flags.push_back(f);
    // Records have two forms. With bit 0x8000 set, 14 header bytes are followed by one part whose
    // length is at offset 10. Otherwise there are two parts, both behind a 32-bit length of their
    // own: sm1 with its length at offset 23, and sm0 directly behind it.
    if (f & 0x8000) {
      rec += 14 + Get32(rec + 10);
    } else {
      const uint8_t* sm0 = rec + 27 + Get32(rec + 23);  // behind sm1
      rec = sm0 + 4 + Get32(sm0);
    }
  }
  return flags;
}

TEST_F(ArchiveTest, MachineCodeTypeStaysForTheRestOfTheFile) {
  Bytes d = codec_corpus::X86(0x10000);
  const Bytes text = codec_corpus::Text(0x20000);
  d.insert(d.end(), text.begin(), text.end());
  WriteFile("mixed", d);
  WriteFile("text", text);
  Pack("a.zz", {"mixed"}, 1, 0x10000);
  // The mask keeps bit 15 and bits 1 to 3, which hold the type. The first 0x10000 bytes are
  // machine code (type 4, value 8), and the two text blocks behind them have to keep that type.
  // Text in a file of its own gets type 1, value 2.
  for (uint16_t f : BlockFlagsOfFirstEntry(ReadFile("a.zz"))) EXPECT_EQ(f & 0x800E, 4 << 1);
  Pack("b.zz", {"text"}, 1, 0x10000);  // each file starts afresh
  for (uint16_t f : BlockFlagsOfFirstEntry(ReadFile("b.zz"))) EXPECT_EQ(f & 0x800E, 1 << 1);
}

TEST_F(ArchiveTest, ContentCutBlocksRoundTrip) {
  Bytes d = codec_corpus::Text(100000);
  const Bytes r = codec_corpus::Random(60000);
  d.insert(d.begin() + 40000, r.begin(), r.end());
  WriteFile("mixed", d);
  // The 160,000 bytes would fit a single block of 0x100000, so a second block has to come from
  // flag 2, which cuts by content.
  Pack("a.zz", {"mixed"}, 2, 0x100000);
  const Bytes a = ReadFile("a.zz");
  EXPECT_GE(a[7 + 4 + 5 + 14], 2);  // cut where the random part starts (and ends)
  // The source is moved away so that the file compared afterwards has to come from the extraction.
  ASSERT_EQ(rename("mixed", "orig"), 0);
  const int h = Open(2, "a.zz");
  ExtractNextFile(h, nullptr, 0, nullptr);
  ASSERT_EQ(Get_last_error(), 0);
  CloseArchive(h, nullptr);
  EXPECT_EQ(ReadFile("mixed"), d);
}

TEST_F(ArchiveTest, AppendPositionAndDelete) {
  for (const char* n : {"one", "two", "three"}) WriteFile(n, codec_corpus::Text(5000 + strlen(n), uint32_t(strlen(n))));
  Pack("a.zz", {"one", "two"});
  int h = Open(5, "a.zz");
  AddFile(h, "three", 1, 0, 0, nullptr);
  ASSERT_EQ(Get_last_error(), 0);
  ArchiveInfo info{};
  CloseArchive(h, &info);
  EXPECT_EQ(info.count, 3u);

  // Positioning on the third entry makes it the next one extracted.
  ASSERT_EQ(mkdir("x", 0755), 0);
  ASSERT_EQ(chdir("x"), 0);
  h = Open(2, "../a.zz");
  SetArchivePointer(h, "three", &info);
  ASSERT_EQ(Get_last_error(), 0);
  ExtractNextFile(h, nullptr, 0, &info);
  EXPECT_STREQ(info.name, "three");
  EXPECT_FALSE(Exists("one"));
  SetArchivePointer(h, "four", nullptr);
  EXPECT_EQ(Get_last_error(), -14);
  SetArchivePointer(h, "THREE", nullptr);  // names are case-sensitive
  EXPECT_EQ(Get_last_error(), -14);
  SetArchivePointer(h, nullptr, nullptr);
  ExtractNextFile(h, nullptr, 0, &info);
  EXPECT_STREQ(info.name, "one");
  CloseArchive(h, nullptr);
  ASSERT_EQ(chdir(".."), 0);

  // Delete the middle entry: the others stay whole.
  h = Open(6, "a.zz");
  SetArchivePointer(h, "two", nullptr);
  // DeleteNextFile removes the entry that the pointer stands on, so the search before it chooses
  // which one goes.
  DeleteNextFile(h);
  ASSERT_EQ(Get_last_error(), 0);
  CloseArchive(h, &info);
  ASSERT_EQ(Get_last_error(), 0);
  EXPECT_EQ(info.count, 2u);
  h = Open(3, "a.zz");
  for (const char* n : {"one", "three"}) {
    TestNextFile(h, &info);
    ASSERT_EQ(Get_last_error(), 0);
    EXPECT_STREQ(info.name, n);
  }
  ListNextFile(h, nullptr);
  EXPECT_EQ(Get_last_error(), -5);  // nothing behind the last entry
  CloseArchive(h, nullptr);

  // Deleting down to nothing leaves the 7-byte header with count 0.
  h = Open(6, "a.zz");
  for (int i = 0; i < 2; ++i) {
    SetArchivePointer(h, nullptr, nullptr);
    DeleteNextFile(h);
    ASSERT_EQ(Get_last_error(), 0);
  }
  CloseArchive(h, nullptr);
  EXPECT_EQ(ReadFile("a.zz"), (Bytes{'Z', 'Z', '1', 0, 0, 0, 0}));
}

TEST_F(ArchiveTest, ExtractionRefusesNamesThatLeaveTheFolder) {
  const Bytes payload = {'o', 'w', 'n', 'e', 'd'};
  // The names cover a climb above the starting folder, absolute paths with either separator, a
  // drive letter, a bare or trailing "..", and a name that ends in a separator and so has no file
  // part.
  std::vector<RawEntry> entries;
  for (const char* bad : {"..\\evil", "a\\..\\..\\evil", "\\evil", "/evil", "C:\\evil", "a/../../evil",
                          "..", "a\\..", "dir\\"})
    entries.push_back({bad, payload});
  entries.push_back({"good\\..x\\ok.txt", payload});  // ".." only as a whole component
  WriteFile("bad.zz", BuildArchive(entries));
  ASSERT_EQ(mkdir("in", 0755), 0);
  ASSERT_EQ(chdir("in"), 0);
  // The whole stored name is checked even when folders is 0 and its folder part would be dropped:
  // "a\..\..\evil" would shrink to "evil", yet it is refused with -11.
  for (uint32_t folders : {0u, 1u}) {
    const int h = Open(2, "../bad.zz");
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      ExtractNextFile(h, nullptr, folders, nullptr);
      EXPECT_EQ(Get_last_error(), -11) << entries[i].name;
    }
    ExtractNextFile(h, nullptr, folders, nullptr);  // the refused ones were skipped
    EXPECT_EQ(Get_last_error(), 0);
    CloseArchive(h, nullptr);
  }
  EXPECT_EQ(ReadFile("good/..x/ok.txt"), payload);
  EXPECT_EQ(ReadFile("ok.txt"), payload);
  EXPECT_FALSE(Exists("../evil"));
  EXPECT_FALSE(Exists("/evil"));
  EXPECT_FALSE(Exists("evil"));
}

TEST_F(ArchiveTest, OpenErrors) {
  WriteFile("notzz", {'P', 'K', '1', 0, 0, 0, 0});
  WriteFile("v2", {'Z', 'Z', '2', 0, 0, 0, 0});
  WriteFile("short", {'Z', 'Z', '1'});
  // Modes 0 and 7 lie outside the range. A missing file gives -10 in extract mode but -11 in
  // append mode, which has to write to it. A foreign signature gives -6, another version digit -7,
  // and 3 bytes are too short for the 7-byte header, -5.
  const struct {
    int mode;
    const char* path;
    int error;
  } cases[] = {
      {0, "x", -4},       {7, "x", -4},         {2, nullptr, -4},   {2, "missing", -10},
      {2, "notzz", -6},   {3, "v2", -7},        {4, "short", -5},   {5, "missing", -11},
      {6, "notzz", -6},   {1, "nofolder/a.zz", -11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenArchive(c.mode, c.path, nullptr), -1);
    EXPECT_EQ(Get_last_error(), c.error) << c.mode << " " << (c.path ? c.path : "NULL");
  }
  // Eight open archives at most; a failed open takes no slot.
  Pack("a.zz", {});
  int handles[8];
  for (int i = 0; i < 8; ++i) handles[i] = Open(4, "a.zz");
  EXPECT_EQ(OpenArchive(4, "a.zz", nullptr), -1);
  EXPECT_EQ(Get_last_error(), -3);
  // Slot 5 becomes the only free one, so the next successful open has to return it.
  CloseArchive(handles[5], nullptr);
  ArchiveInfo info{};
  EXPECT_EQ(OpenArchive(4, "a.zz", &info), 5);
  EXPECT_EQ(info.count, 0u);
}

TEST_F(ArchiveTest, OperationErrors) {
  WriteFile("f", codec_corpus::Text(3000));
  Pack("a.zz", {"f"});
  const int list = Open(4, "a.zz");
  const int create = Open(1, "b.zz");
  const int extract = Open(2, "a.zz");
  ListNextFile(list, nullptr);  // list mode has moved past its only entry
  // The cases run in order on shared handles; three of the eight slots are open, so slot 7 is
  // free. "list past the end" depends on the ListNextFile above and on the refused calls before it
  // leaving the pointer where it was.
  const struct {
    const char* what;
    std::function<void()> call;
    int error;
  } cases[] = {
      {"bad handle", [] { ListNextFile(-1, nullptr); }, -4},
      {"handle 8", [] { DeleteNextFile(8); }, -4},
      {"free slot", [] { TestNextFile(7, nullptr); }, -4},
      {"add in list mode", [&] { AddFile(list, "f", 0, 0, 0, nullptr); }, -4},
      {"add without a name", [&] { AddFile(create, nullptr, 0, 0, 0, nullptr); }, -4},
      {"test in extract mode", [&] { TestNextFile(extract, nullptr); }, -4},
      {"extract in list mode", [&] { ExtractNextFile(list, nullptr, 0, nullptr); }, -4},
      {"delete in list mode", [&] { DeleteNextFile(list); }, -4},
      {"list in create mode", [&] { ListNextFile(create, nullptr); }, -4},
      {"list past the end", [&] { ListNextFile(list, nullptr); }, -5},
      {"add a missing file", [&] { AddFile(create, "missing", 0, 0, 0, nullptr); }, ENOENT},
      {"add a folder", [&] { AddFile(create, ".", 0, 0, 0, nullptr); }, -10},
      {"add the archive itself", [&] { AddFile(create, "b.zz", 0, 0, 0, nullptr); }, -4},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(Get_last_error(), c.error) << c.what;
  }
  ArchiveInfo info{};
  CloseArchive(create, &info);
  EXPECT_EQ(info.count, 0u);  // failed adds leave no entry
  EXPECT_EQ(ReadFile("b.zz").size(), 7u);
}

TEST_F(ArchiveTest, DamagedBlockFailsTheTest) {
  WriteFile("f", codec_corpus::Text(50000));
  Pack("a.zz", {"f"});
  Bytes a = ReadFile("a.zz");
  // One flipped bit has to be noticed in either place. Offset 7 + 4 + 1 + 16 + 4 = 32 lies 4 bytes
  // into the first block record, which starts at 28, behind the header, the name length, the name
  // "f" and the fields.
  for (size_t at : {a.size() - 100, size_t(7 + 4 + 1 + 16 + 4)}) {  // inside the code; the check value
    Bytes bad = a;
    bad[at] ^= 0x10;
    WriteFile("bad.zz", bad);
    const int h = Open(3, "bad.zz");
    TestNextFile(h, nullptr);
    EXPECT_EQ(Get_last_error(), -2) << at;
    CloseArchive(h, nullptr);
  }
  // A cut-off archive ends early.
  WriteFile("cut.zz", Bytes(a.begin(), a.end() - 50));
  const int h = Open(3, "cut.zz");
  TestNextFile(h, nullptr);
  EXPECT_EQ(Get_last_error(), -5);
}

TEST_F(ArchiveTest, FailedAddCutsTheArchiveBackAndHugeFilesAreRefused) {
  WriteFile("f", codec_corpus::Text(3000));
  Pack("a.zz", {"f"});
  const Bytes before = ReadFile("a.zz");
  const int h = Open(5, "a.zz");
  // /proc/self/mem can be opened, but a read at address 0 fails with EIO, so the failure comes
  // after the add has begun.
  AddFile(h, "/proc/self/mem", 0, 0, 0, nullptr);  // a file whose reading fails
  EXPECT_EQ(Get_last_error(), EIO);
  const int fd = open("huge", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 4 GiB is 4,294,967,296, one more than the 32-bit size field can hold. The cast widens the 4
  // before the shift, which would overflow an int.
  ASSERT_EQ(ftruncate(fd, off_t(4) << 30), 0);  // sparse 4 GiB
  close(fd);
  AddFile(h, "huge", 0, 0, 0, nullptr);
  EXPECT_EQ(Get_last_error(), EFBIG);
  ArchiveInfo info{};
  CloseArchive(h, &info);
  EXPECT_EQ(info.count, 1u);
  EXPECT_EQ(ReadFile("a.zz"), before);
}

// Closes, behind the archive's back, the descriptor that has path open.
void CloseDescriptorOf(const std::string& path) {
  char want[PATH_MAX];
  // The links in /proc/self/fd show resolved absolute paths, so path has to be resolved before the
  // comparison.
  ASSERT_NE(realpath(path.c_str(), want), nullptr);
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  int found = -1;
  while (dirent* e = readdir(d)) {
    char link[PATH_MAX] = {};
    const std::string fdPath = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(fdPath.c_str(), link, sizeof link - 1) > 0 && strcmp(link, want) == 0) found = atoi(e->d_name);
  }
  closedir(d);
  ASSERT_GE(found, 0);
  close(found);
}

TEST_F(ArchiveTest, FileSystemFailuresGiveTheirCodes) {
  WriteFile("f", codec_corpus::Text(3000));
  Pack("a.zz", {"f"});
  const Bytes a = ReadFile("a.zz");

  // -8: closing the input fails.
  int h = Open(4, "a.zz");
  // The archive still holds the descriptor number, so its own close fails with EBADF.
  CloseDescriptorOf("a.zz");
  CloseArchive(h, nullptr);
  EXPECT_EQ(Get_last_error(), -8);

  // A new archive whose header cannot be rewritten: -13, and the file is removed.
  h = Open(1, "new.zz");
  AddFile(h, "f", 0, 0, 0, nullptr);
  // Closing a new archive goes back to write the entry count into the header, which fails with the
  // descriptor gone.
  CloseDescriptorOf("new.zz");
  CloseArchive(h, nullptr);
  EXPECT_EQ(Get_last_error(), -13);
  EXPECT_FALSE(Exists("new.zz"));

  // -9 on extraction: the output cannot take the bytes when it is closed.
  ASSERT_EQ(symlink("/dev/full", "full"), 0);
  std::vector<RawEntry> one = {{"full", {'a', 'b', 'c'}}};
  WriteFile("full.zz", BuildArchive(one));
  h = Open(2, "full.zz");
  ExtractNextFile(h, nullptr, 0, nullptr);
  EXPECT_EQ(Get_last_error(), -9);
  CloseArchive(h, nullptr);

  // -11: the output cannot be created (a folder of that name).
  ASSERT_EQ(mkdir("f2", 0755), 0);
  one = {{"f2", {'a'}}};
  WriteFile("f2.zz", BuildArchive(one));
  h = Open(2, "f2.zz");
  ExtractNextFile(h, nullptr, 0, nullptr);
  EXPECT_EQ(Get_last_error(), -11);
  CloseArchive(h, nullptr);

  // -12 and -13: an archive that cannot be positioned (a pipe).
  int p[2];
  // Writing before anything reads works because the small archive fits the pipe's buffer. The
  // header can be read in sequence, but seeking in a pipe fails: list mode notices at the first
  // entry, delete mode already in OpenArchive.
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], a.data(), a.size()), ssize_t(a.size()));
  const std::string readEnd = "/proc/self/fd/" + std::to_string(p[0]);
  h = Open(4, readEnd);
  ListNextFile(h, nullptr);
  EXPECT_EQ(Get_last_error(), -12);
  CloseArchive(h, nullptr);
  EXPECT_EQ(OpenArchive(6, readEnd.c_str(), nullptr), -1);
  EXPECT_EQ(Get_last_error(), -13);
  close(p[0]);
  close(p[1]);
}

TEST_F(ArchiveTest, OutOfMemoryIsMinusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  // A heap of its own: free memory that earlier tests left in it would
  // serve the move buffer.
  if (!tk::InFreshProcess()) return;
  WriteFile("f", codec_corpus::Text(3000));
  Pack("a.zz", {"f"});
  // The limit is set in a forked child, so the parent keeps its address space. The archive is
  // opened and positioned before that, so that the allocation in DeleteNextFile is the one to
  // fail.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int h = OpenArchive(6, "a.zz", nullptr);
    SetArchivePointer(h, nullptr, nullptr);
    struct rlimit lim;
    getrlimit(RLIMIT_AS, &lim);
    // Leave no room for the 2 MiB move buffer.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // The first number in statm is the program's total size in pages. Adding 512 KiB leaves slack
    // for small allocations but not for 2 MiB.
    lim.rlim_cur = pages * size_t(sysconf(_SC_PAGESIZE)) + (512 << 10);
    setrlimit(RLIMIT_AS, &lim);
    DeleteNextFile(h);
    _exit(Get_last_error() == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

}  // namespace
