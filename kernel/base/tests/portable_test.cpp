// Line parser, folders, sorted arrays, bit arrays and number texts.
#include "base/Portable.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TsError.h"
#include "base/ThrLog.h"
#include "base/mem.h"
#include "TempName.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parser's return value and copies of the pairs it left in the list, which are filled in on
// failure too.
struct Parsed {
  int result;
  Pairs pairs;
};

Parsed Parse(const std::string& text, int capacity = 20, bool http = false) {
  // The parsers take a writable line and the pairs are read through pointers, so the text is
  // copied into a buffer that outlives the loop below, where the strings are copied out.
  std::vector<char> line(text.begin(), text.end());
  line.push_back(0);
  // The keys start as a non-null pointer, so the null key that ends the list must come from the
  // parser and cannot be a leftover zero.
  std::vector<KeyPar> kp(static_cast<size_t>(capacity), KeyPar{reinterpret_cast<char*>(1), nullptr});
  int n = http ? SyntaxHttp(line.data(), kp.data(), capacity) : Syntax(line.data(), kp.data(), capacity);
  Parsed p{n, {}};
  int i = 0;
  for (; i < capacity && kp[i].key; ++i) p.pairs.emplace_back(kp[i].key, kp[i].value);
  // The end marker is required after a refused line as well, since callers may walk the list
  // whatever the result was.
  EXPECT_LT(i, capacity) << "list not ended for: " << text;
  if (i < capacity) {
    EXPECT_EQ(kp[i].value, nullptr);
  }
  return p;
}

// mkdtemp replaces the X's in the buffer with a unique name. The destructor removes the folder
// with its contents, also when an ASSERT leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmplName = tk::TempName("ts_portable_XXXXXX");
    char* tmpl = tmplName.data();
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(PortableSyntax, Grammar) {
  // The result is the number of pairs, or -1 for a refused line, where the pairs read before the
  // error remain. A quote closes a value when a separator or the end follows, so A="x"y" gives
  // x"y. After "A= " the next word is the value unless it is itself a key with '=': "A= B" gives
  // B, but "A=\t B= C=1" gives two empty values and then C.
  struct Case {
    const char* line;
    int result;
    Pairs pairs;
  } cases[] = {
      {"", 0, {}},
      {"   ", 0, {}},
      // ';' ends no job's keys: where a key would start it is refused.
      {"; comment A=1", -1, {}},
      {"A", -1, {}},
      {"A=", 1, {{"A", ""}}},
      {"A=  \t", 1, {{"A", ""}}},
      {"name=1", 1, {{"NAME", "1"}}},
      {"ID=5 NAME=\"Насос 1\" TM=100", 3, {{"ID", "5"}, {"NAME", "Насос 1"}, {"TM", "100"}}},
      {"a=1, b=2 ; c=3", -1, {{"A", "1"}, {"B", "2"}}},
      {"OUTPUT=c.xml ;FROM=DAY1", -1, {{"OUTPUT", "c.xml"}}},
      {"a=1&b=2,c=3\td=4", 4, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
      {"A=\"x\"y\" B=1", 2, {{"A", "x\"y"}, {"B", "1"}}},
      {"A=\"x\" B=\"y\"", 2, {{"A", "x"}, {"B", "y"}}},
      {"A=\"\" B=1", 2, {{"A", ""}, {"B", "1"}}},
      {"A=\"\"", 1, {{"A", ""}}},
      // A quote never closed takes no later pair: the line is refused.
      {"A=\"open to the end B=1", -1, {}},
      {"A=1 OUTPUT=\"k3.txt FROM=HOUR0", -1, {{"A", "1"}}},
      {"A=  5", 1, {{"A", "5"}}},
      {"A==5", 1, {{"A", "=5"}}},
      {"A=1;x B=2", 2, {{"A", "1;x"}, {"B", "2"}}},  // ';' inside a value is a value byte
      {"A=Щука\x94x", 1, {{"A", "Щука\x94x"}}},       // bytes >= 128 belong to the value
      {"ключ=1", 1, {{"КЛЮЧ", "1"}}},
      {"A=1 B", -1, {{"A", "1"}}},
      {"=5", -1, {}},
      {"A=1 B C=2", -1, {{"A", "1"}}},  // a key holds no blank
      // A key left without its value never takes the next pair as one.
      {"OUTPUT= FROM=HOUR0", 2, {{"OUTPUT", ""}, {"FROM", "HOUR0"}}},
      {"INPUT= OUTPUT=keep.txt", 2, {{"INPUT", ""}, {"OUTPUT", "keep.txt"}}},
      {"A=\t B= C=1", 3, {{"A", ""}, {"B", ""}, {"C", "1"}}},
      {"A= \"B=1\"", 1, {{"A", "B=1"}}},
      {"A= B", 1, {{"A", "B"}}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.line);
    EXPECT_EQ(p.result, c.result) << c.line;
    EXPECT_EQ(p.pairs, c.pairs) << c.line;
  }
}

TEST(PortableSyntax, CapacityBoundsThePairs) {
  // Room for two pairs and the end.
  EXPECT_EQ(Parse("A=1 B=2", 3).result, 2);
  // The third pair would take the slot reserved for the end marker, so the line is refused, with A
  // and B kept and the list still closed.
  Parsed p = Parse("A=1 B=2 C=3", 3);
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.pairs, (Pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(Parse("A=1", 1).result, -1);
  // A null line counts as empty, but even an empty list needs one slot for its end, so capacity 0
  // is refused.
  KeyPar none[1];
  EXPECT_EQ(Syntax(nullptr, none, 1), 0);
  EXPECT_EQ(Syntax(nullptr, none, 0), -1);
}

TEST(PortableSyntax, GetParIgnoresCase) {
  char line[] = "name=1 Имя=Пётр NAME=2";
  KeyPar kp[5];
  // Syntax keeps both NAME pairs, since duplicates are no error. GetPar then takes the first, and
  // matches Cyrillic names in either case.
  ASSERT_EQ(Syntax(line, kp, 5), 3);
  EXPECT_STREQ(GetPar(kp, "Name"), "1");  // the first one
  EXPECT_STREQ(GetPar(kp, "иМЯ"), "Пётр");
  EXPECT_EQ(GetPar(kp, "none"), nullptr);
  EXPECT_EQ(GetPar(kp, nullptr), nullptr);
  EXPECT_EQ(GetPar(nullptr, "name"), nullptr);
}

TEST(PortableSyntax, HttpHeaders) {
  // The colon ends the name and CR LF ends the value. Blanks before a value are dropped but those
  // within it stay: "Server:  x y" gives "x y". A line without a colon is refused, with the
  // earlier pairs kept.
  struct Case {
    const char* text;
    int result;
    Pairs pairs;
  } cases[] = {
      {"", 0, {}},
      {"Content-Length: 42\r\nServer:  x y\r\n", 2, {{"CONTENT-LENGTH", "42"}, {"SERVER", "x y"}}},
      {"Host:\t\tname", 1, {{"HOST", "name"}}},
      {"Empty:", 1, {{"EMPTY", ""}}},
      {"A: 1\r\nbroken", -1, {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text, 10, true);
    EXPECT_EQ(p.result, c.result) << c.text;
    EXPECT_EQ(p.pairs, c.pairs) << c.text;
  }
}

TEST(PortableFiles, CreatePathMakesEveryLevel) {
  TempDir dir;
  std::string path = dir.path + "\\data\\logs";
  // CreatePath changes its argument, turning '\\' into '/', so it needs a writable copy with a
  // terminating zero.
  std::vector<char> arg(path.begin(), path.end());
  arg.push_back(0);
  EXPECT_EQ(CreatePath(arg.data()), 0);
  EXPECT_EQ(std::string(arg.data()), dir.path + "/data/logs");  // rewritten
  EXPECT_TRUE(IsDir(dir.path + "/data"));
  EXPECT_TRUE(IsDir(dir.path + "/data/logs"));
  EXPECT_EQ(CreatePath(arg.data()), 0);  // exists already

  // Doubled and trailing slashes make empty parts, which are skipped rather than treated as
  // errors.
  std::string trailing = dir.path + "/a//b/";
  EXPECT_EQ(CreatePath(trailing.data()), 0);
  EXPECT_TRUE(IsDir(dir.path + "/a/b"));

  // A file in the way.
  std::ofstream(dir.path + "/file") << "x";
  std::string blocked = dir.path + "/file/sub";
  // The regular file stands where a folder is needed, first as a middle part of the path and then
  // as its last.
  EXPECT_EQ(CreatePath(blocked.data()), -1);
  std::string isFile = dir.path + "/file";
  EXPECT_EQ(CreatePath(isFile.data()), -1);
}

TEST(PortableFiles, RemoveByMask) {
  TempDir dir;
  // The calls below work on what the earlier ones left, so their counts depend on this order.
  for (const char* name : {"a.log", "b.log", "c.txt", "ab.log1", "x.log.txt"})
    std::ofstream(dir.path + "/" + name) << "x";
  std::filesystem::create_directory(dir.path + "/d.log");
  // '?' stands for exactly one character and the mask must cover the whole name: a.log and b.log
  // match, ab.log1 does not. The folder d.log matches but is neither removed nor counted.
  EXPECT_EQ(RemoveByMask((dir.path + "/?.log").c_str()), 2);  // not the folder
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/a.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/ab.log1"));
  EXPECT_EQ(RemoveByMask((dir.path + "\\*.log*").c_str()), 2);  // ab.log1, x.log.txt
  EXPECT_EQ(RemoveByMask((dir.path + "/*.*").c_str()), 1);  // c.txt
  EXPECT_TRUE(IsDir(dir.path + "/d.log"));
  // A missing folder means nothing to remove, so the result is 0 and not an error.
  EXPECT_EQ(RemoveByMask((dir.path + "/missing/*").c_str()), 0);
}

TEST(PortableSystem, SmallRoutines) {
  char buf[64];
  errno = ENOENT;
  EXPECT_EQ(GetSysErr(buf, sizeof buf), ENOENT);
  EXPECT_STREQ(buf, "No such file or directory");
  // Set again because the calls in between may have changed errno.
  errno = ENOENT;
  // Room for 5 bytes leaves 4 characters and the terminating zero.
  GetSysErr(buf, 5);
  EXPECT_STREQ(buf, "No s");

  time_t t = 0;
  // Time 0 is treated as no time and gives null, although it is a valid moment for the C library.
  EXPECT_EQ(GMTime(&t), nullptr);
  // One day plus 3661 seconds is 2 January 1970, 01:01:01.
  t = 86400 + 3661;
  struct tm* tm = GMTime(&t);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->tm_mday, 2);
  EXPECT_EQ(tm->tm_hour, 1);
  EXPECT_EQ(tm->tm_min, 1);

  const char* words[] = {"/opt/my host/TesmoraHost", "-a", "b c", nullptr};
  char* line = BuildCommandLine(words);
  // The program path is quoted because it holds a blank. Later words are joined as they are, so "b
  // c" can no longer be told from two arguments.
  EXPECT_STREQ(line, "\"/opt/my host/TesmoraHost\" -a b c");
  // The line is allocated by BuildCommandLine and is released by the caller with Free.
  Free(line);
  const char* plain[] = {"prog", "x", nullptr};
  line = BuildCommandLine(plain);
  EXPECT_STREQ(line, "prog x");
  Free(line);

  char text[] = "ключ 'a' \"b\"";
  EXPECT_STREQ(strupc(text), "КЛЮЧ 'A' \"B\"");
  // Both kinds of quote become the byte 0x94. The literal is split because A and B are hexadecimal
  // digits and would otherwise be read as part of the \x escape.
  EXPECT_STREQ(SafeStr(text), "КЛЮЧ \x94" "A\x94 \x94" "B\x94");
  EXPECT_EQ(strupc(nullptr), nullptr);
}

TEST(PortableSorted, InsertKeepsOrderAndFindsEqual) {
  std::mt19937 rng(7);
  // Keys are below 500, so at most 500 distinct values enter an array of 600 and the insertion has
  // room to shift the tail.
  std::vector<uint32_t> array(600);
  std::set<uint32_t> oracle;
  int count = 0;
  for (int i = 0; i < 2000 && count < 590; ++i) {
    uint32_t key = rng() % 500;
    // Null means the key was absent and has been inserted. The routine does not know the caller's
    // count, so the caller must raise it before the next call.
    uint32_t* found = bsearch_and_ins4(&key, array.data(), count);
    if (oracle.count(key)) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, key);
    } else {
      ASSERT_EQ(found, nullptr);
      ++count;
      oracle.insert(key);
    }
    // A set iterates in ascending order without duplicates, so equality with the array's first
    // elements checks order and contents at once.
    ASSERT_TRUE(std::equal(oracle.begin(), oracle.end(), array.begin()));
  }

  // Records with a comparison on their first field.
  struct Rec {
    int key;
    int payload;
  };
  Rec recs[4] = {};
  auto cmp = [](const void* a, const void* b) {
    return static_cast<const Rec*>(a)->key - static_cast<const Rec*>(b)->key;
  };
  int n = 0;
  // Inserted as 5, 1, 3 and stored as 1, 3, 5. Payload 3 in the middle shows that whole records
  // move, not just their keys.
  for (Rec r : {Rec{5, 1}, Rec{1, 2}, Rec{3, 3}}) {
    ASSERT_EQ(bsearch_and_ins(&r, recs, n, sizeof(Rec), cmp), nullptr);
    ++n;
  }
  EXPECT_EQ(recs[0].key, 1);
  EXPECT_EQ(recs[1].payload, 3);
  EXPECT_EQ(recs[2].key, 5);
  Rec again{3, 9};
  // A match returns the stored record, here the one with payload 3, not the record passed in.
  EXPECT_EQ(bsearch_and_ins(&again, recs, n, sizeof(Rec), cmp), &recs[1]);
}

TEST(PortableBits, MostSignificantBitFirst) {
  uint8_t bits[4] = {};
  BitSet(bits, 9);
  // Bit 9 is in byte 9 / 8 = 1 at position 9 % 8 = 1 from the top: 0x80 >> 1 = 0x40.
  EXPECT_EQ(bits[1], 0x40);
  for (int n = 0; n < 8; ++n) {
    uint8_t b[1] = {};
    BitSet(b, n);
    EXPECT_EQ(b[0], 0x80 >> n);
    EXPECT_TRUE(BitTst(b, n));
    BitClr(b, n);
    EXPECT_EQ(b[0], 0);
  }
  BitSet(bits, 30);
  struct Case {
    // The range includes from and excludes to: bit 30 is found in 10..32 but not in 10..30. Empty
    // and reversed ranges give -1.
    int from, to, expect;
  } search[] = {{0, 32, 9}, {9, 10, 9}, {10, 32, 30}, {10, 30, -1}, {31, 32, -1}, {5, 5, -1}, {6, 2, -1}};
  for (const auto& c : search) EXPECT_EQ(BitSearch(bits, c.from, c.to), c.expect) << c.from << ".." << c.to;
  EXPECT_EQ(Bit1st(bits, 32), 9);
  EXPECT_EQ(Bit1st(bits, 9), -1);
  EXPECT_EQ(Bit1st(bits, 10), 9);
  EXPECT_EQ(Bit1st(bits, 0), -1);

  // Only the bytes that hold the bits are read (ASan checks the heap block).
  auto* exact = new uint8_t[2]{0, 0};
  EXPECT_EQ(Bit1st(exact, 16), -1);
  EXPECT_EQ(BitSearch(exact, 0, 16), -1);
  delete[] exact;
}

TEST(PortableNumbers, Dbl2Str) {
  // Values beyond 13 nines are clamped, infinity included. At most six decimals are written,
  // rounded, and trailing zeros go together with the decimal point: 3.0 gives "3", 0.1234567 gives
  // "0.123457".
  struct Case {
    double v;
    char dp;
    const char* text;
  } cases[] = {
      {2.5, ',', "2,5"},      {3.0, '.', "3"},       {0.0, '.', "0"},        {-1.25, '.', "-1.25"},
      {1e20, '.', "9999999999999"}, {-1e20, '.', "-9999999999999"}, {1e-12, '.', "0"},
      {1234567.125, '.', "1234567.125"}, {0.1234567, '.', "0.123457"}, {100.0, ',', "100"},
      {INFINITY, '.', "9999999999999"},
  };
  char buf[kNumText];
  for (const auto& c : cases) EXPECT_STREQ(Dbl2Str(buf, c.v, c.dp), c.text) << c.v;
}

TEST(PortableNumbers, PrintF) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{2.5, "2.5"}, {3.0, "3"}, {1e15, "1000000000000000"}, {1e-12, "0"}, {-0.5, "-0.5"}};
  char buf[kPrintF];
  for (const auto& c : cases) EXPECT_STREQ(PrintF(buf, sizeof buf, c.v), c.text) << c.v;
  // No clamp, and every double fits kPrintF.
  EXPECT_EQ(std::strlen(PrintF(buf, sizeof buf, -1.7976931348623157e308)), 310u);
  char small[5];
  // A short buffer cuts the text from the right and still ends it with a zero.
  EXPECT_STREQ(PrintF(small, sizeof small, 123456.0), "1234");
}

TEST(PortableNumbers, Dbl2StrN) {
  // With keep 0 trailing zeros are dropped, and a value that rounds to zero loses its sign:
  // -0.0001 gives "0". With keep 1 both stay: "-0.00". Zeros before the decimal point are never
  // touched, so 1500 with no decimals remains "1500".
  struct Case {
    double v;
    int digits;
    char dp;
    int keep;
    const char* text;
  } cases[] = {
      {1.5, 3, '.', 0, "1.5"},      {1.5, 3, '.', 1, "1.500"},   {-0.0001, 2, '.', 0, "0"},
      {-0.0001, 2, '.', 1, "-0.00"}, {2.0, 2, ',', 0, "2"},       {1500.0, 0, '.', 0, "1500"},
      {2.345, 1, ',', 0, "2,3"},    {1e20, 2, '.', 1, "9999999999999.00"},
      {0.123456789123, 12, '.', 1, "0.123456789"},  // at most 9 decimals
  };
  char buf[kNumText];
  for (const auto& c : cases)
    EXPECT_STREQ(Dbl2StrN(buf, c.v, c.digits, c.dp, c.keep), c.text) << c.v << " " << c.digits;
}

TEST(PortableNumbers, Dbl2StrN2) {
  // The value is an integer counted in units of 10^-digits: 12345 with 2 digits is 123.45. Short
  // values are padded on the left, so 5 with 3 digits gives "0.005". INT64_MIN is included because
  // its magnitude does not fit into int64_t, and simple negation would overflow.
  struct Case {
    int64_t v;
    int digits;
    char dp;
    int keep;
    const char* text;
  } cases[] = {
      {12345, 2, '.', 0, "123.45"}, {5, 3, '.', 0, "0.005"},    {1200, 2, '.', 0, "12"},
      {1200, 2, '.', 1, "12.00"},   {0, 2, '.', 0, "0"},        {0, 2, ',', 1, "0,00"},
      {1230, 3, ',', 0, "1,23"},    {123, 3, '.', 1, "0.123"},  {1200, 0, '.', 0, "1200"},
      {1200, 0, '.', 1, "1200"},    {-12345, 2, '.', 0, "-123.45"}, {-5, 3, '.', 1, "-0.005"},
      {INT64_MIN, 18, '.', 1, "-9.223372036854775808"},
  };
  char buf[kNumText];
  for (const auto& c : cases)
    EXPECT_STREQ(Dbl2StrN2(buf, c.v, c.digits, c.dp, c.keep), c.text) << c.v << " " << c.digits;
}

TEST(PortableNumbers, Round) {
  // Mode 0 rounds halves away from zero (-2.5 to -3), mode 1 cuts towards zero (-2.7 to -2).
  // Negative digits round before the decimal point: -2 works in hundreds, so 1250 gives 1300.
  struct Case {
    double x;
    int digits, mode;
    double expect;
  } cases[] = {
      {2.345, 2, 0, 2.35}, {-2.5, 0, 0, -3},   {2.5, 0, 0, 3},       {-2.7, 0, 1, -2},
      {2.7, 0, 1, 2},      {1234, -2, 0, 1200}, {1250, -2, 0, 1300}, {1.23456789, 9, 0, 1.23456789},
      {-1.99, 1, 1, -1.9}, {0.0, 3, 0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Round(c.x, c.digits, c.mode), c.expect) << c.x << " " << c.digits;
  for (int bad : {10, -10, 100}) {
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared as well.
    try {
      Round(1.0, bad, 0);
      ADD_FAILURE() << bad;
    } catch (const TsError& e) {
      EXPECT_STREQ(e.what(), "Round(x,n) error");
    }
  }
  EXPECT_DOUBLE_EQ(RoundLim(2), 0.01);
  // RoundLim gives 10^-n and, unlike Round, accepts n beyond 9 in either direction.
  EXPECT_DOUBLE_EQ(RoundLim(10), 1e-10);
  EXPECT_DOUBLE_EQ(RoundLim(-9), 1e9);
  EXPECT_DOUBLE_EQ(RoundLim(-12), 1e12);
}

// The texts of the trace ring's records, oldest first.
static std::vector<std::string> TraceTexts() {
  const int fd = memfd_create("trace", MFD_CLOEXEC);
  ThrPrintLog(fd);
  // The end offset is the size of what ThrPrintLog wrote. pread then reads from offset 0 whatever
  // the file position is.
  std::string all(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, all.data(), all.size(), 0) < 0) all.clear();
  close(fd);
  std::vector<std::string> texts;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "hh:mm:ss.mmm cc tttttt   text"
    const size_t text = line.find("   ", 16);
    // Separator lines starting with "===" and lines without the three-blank gap are not records.
    // The search starts at column 16, where the last field before the text begins.
    if (line.rfind("===", 0) == 0 || text == std::string::npos) continue;
    texts.push_back(line.substr(text + 3));
  }
  return texts;
}

TEST(PortableTrace, DebugMsgTakesAnyText) {
  // The ring is shared by the whole program, so records left by earlier tests would break the
  // exact comparison at the end.
  g_thrlog.Clear();
  // Formats once: a '%' in the argument is text, not a format; the line end
  // DebugMsg adds is a blank in the ring.
  DebugMsg("%s", "100% done %s %n");
  // Long texts: cut to 1,024 characters, then to a ring record's 239.
  DebugMsg("%s", std::string(5000, 'x').c_str());
  ThreadLog("%d%%", 5);
  // The first text ends in the blank made from the added line end. In the second that blank was
  // lost in the cut, and ThreadLog adds none.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"100% done %s %n ", std::string(239, 'x'), "5%"}));
}
