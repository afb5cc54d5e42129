#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Clock.h"
#include "TestDriver.h"
#include "TestKit.h"

namespace {

TEST(ExtdllText, GetKeyValueFindsKeysAtWordStarts) {
  char out[64];
  // XNAME does not count, case does not matter, the quoted value is taken.
  EXPECT_EQ(GetKeyValue("XNAME=a name=\"b c\" TOUT=5", "Name", out), 1);
  EXPECT_STREQ(out, "b c");
  // The last occurrence wins; a value ends at a blank or control character.
  EXPECT_EQ(GetKeyValue("A=1 A=2\tB=3", "a", out), 1);
  EXPECT_STREQ(out, "2");
  // A byte from 0x80 up belongs to an unquoted value, as the kernel reads it.
  EXPECT_EQ(GetKeyValue("N=ab\xC0" "K=7", "K", out), 0);
  EXPECT_EQ(GetKeyValue("N=ab\xC0" "K=7", "N", out), 1);
  EXPECT_STREQ(out, "ab\xC0K=7");
  // A quote left open: the text does not read, no key of it is found.
  EXPECT_EQ(GetKeyValue("N=\"Иван Петров", "N", out), 0);
  EXPECT_EQ(GetKeyValue("DEVTYPE=\"EMH TERM=2 SERNUMB=SIM_ELV0001 NAME=x", "SERNUMB", out), 0);
  // A key inside a quoted value is no key; ',' belongs to a device string's value.
  EXPECT_EQ(GetKeyValue("NAME=\"x PASSW=1 SERNUMB=9\" SERNUMB=5", "PASSW", out), 0);
  EXPECT_EQ(GetKeyValue("NAME=\"x PASSW=1 SERNUMB=9\" SERNUMB=5", "SERNUMB", out), 1);
  EXPECT_STREQ(out, "5");
  EXPECT_EQ(GetKeyValue("GATE=IPT:u,p,12 TERM=2", "GATE", out), 1);
  EXPECT_STREQ(out, "IPT:u,p,12");
  EXPECT_EQ(GetKeyValue("TOUTCNT=5", "TOUT", out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(GetKeyValue(nullptr, "A", out), 0);

  char small[4];
  EXPECT_EQ(GetKeyValue("PASSW=123456789", "PASSW", small), 1);
  EXPECT_STREQ(small, "123");
}

TEST(ExtdllText, SyntaxSplitsInPlace) {
  struct Case {
    const char* text;
    int count;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const Case cases[] = {
      {"a=1 b=2", 2, {{"A", "1"}, {"B", "2"}}},
      {"a=1&b=2\tc=\"x y\"", 3, {{"A", "1"}, {"B", "2"}, {"C", "x y"}}},
      {"  a=1 ; b=2", -1, {{"A", "1"}}},  // ';' starts no comment in a device string
      {"a=1;b=2", 1, {{"A", "1;b=2"}}},
      {"a=", 1, {{"A", ""}}},
      {"", 0, {}},
      {"a=1 junk b=2", -1, {{"A", "1"}}},
      {"a=1 b=\"open c=3", -1, {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    char text[64];
    snprintf(text, sizeof text, "%s", c.text);
    KeyPar pairs[8];
    EXPECT_EQ(Syntax(text, pairs, 8), c.count) << c.text;
    size_t i = 0;
    for (; pairs[i].key; ++i) {
      ASSERT_LT(i, c.pairs.size()) << c.text;
      EXPECT_EQ(pairs[i].key, c.pairs[i].first) << c.text;
      EXPECT_EQ(pairs[i].value, c.pairs[i].second) << c.text;
    }
    EXPECT_EQ(i, c.pairs.size()) << c.text;
  }

  // The pairs must fit with the closing one.
  char text[] = "a=1 b=2 c=3";
  KeyPar three[3];
  EXPECT_EQ(Syntax(text, three, 3), -1);
  EXPECT_STREQ(three[1].key, "B");
  EXPECT_EQ(three[2].key, nullptr);

  char text2[] = "port=COM1 Speed=9600";
  KeyPar pairs[4];
  ASSERT_EQ(Syntax(text2, pairs, 4), 2);
  EXPECT_STREQ(GetPar(pairs, "speed"), "9600");
  EXPECT_EQ(GetPar(pairs, "flow"), nullptr);
}

TEST(ExtdllText, NumbersAndTexts) {
  const std::pair<double, const char*> dbl[] = {
      {12.5, "12.5"},         {3.0, "3"},           {0.0, "0"},
      {-0.25, "-0.25"},       {100.0, "100"},       {1e-7, "0.0000001"},
      {0.12345678, "0.12345678"}, {12345.6789012, "12345.6789012"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (auto& [v, want] : dbl) {
    char out[32];
    EXPECT_STREQ(Dbl2Str(out, v), want) << v;
    EXPECT_EQ(strtod(out, nullptr), v) << out;
  }
  // Too long for the buffer: an exponent form that fits, not a cut number.
  char small[12];
  Dbl2Str(small, 1e300);
  EXPECT_EQ(strtod(small, nullptr), 1e300) << small;

  const std::pair<int, const char*> diff[] = {
      {0, "+00ч 00м 00с"},
      {-3725, "-01ч 02м 05с"},
      {86400, "+00ч 00м 00с"},
      {86400 * 2 + 61, "+2дн 00ч 01м 01с"},
      {-(86400 * 3 + 7200), "-3дн 02ч 00м 00с"},
  };
  for (auto& [s, want] : diff) {
    char out[64];
    PrintDiffTime(s, out, sizeof out);
    EXPECT_STREQ(out, want) << s;
  }

  char q[] = "a \"b\" c";
  EXPECT_STREQ(ChkString(q), "a 'b' c");

  double v = 1.0;
  EXPECT_EQ(NoInfo(&v), 0);
  NoInfoSet(&v);
  EXPECT_EQ(NoInfo(&v), 1);
}

TEST(ExtdllText, ValuesThatCameAsFloatsKeepTheirShortText) {
  const std::pair<float, const char*> flt[] = {
      {0.10125f, "0.10125"}, {0.1f, "0.1"}, {-1234.567f, "-1234.567"}, {3.0f, "3"}, {1e-7f, "0.0000001"}};
  for (auto& [f, want] : flt) {
    char out[32];
    EXPECT_STREQ(Dbl2Str(out, f), want) << want;
    EXPECT_EQ(strtof(out, nullptr), f) << out;
  }
  // The same number widened to a double is a double: every digit it holds.
  char out[32];
  EXPECT_STREQ(Dbl2Str(out, static_cast<double>(0.10125f)), "0.10125000029802322");
  // Too long for the buffer, as for doubles.
  char small[8];
  Dbl2Str(small, 3.4e38f);
  EXPECT_EQ(strtof(small, nullptr), 3.4e38f) << small;

  // Scaled by a power of ten: the decimal the float shows, moved.
  EXPECT_STREQ(Dbl2Str(out, ScaledTen(1234.567f, -4)), "0.1234567");
  EXPECT_STREQ(Dbl2Str(out, ScaledTen(0.10125f, 3)), "101.25");
  EXPECT_TRUE(ScaledTen(0.10125f, 0).single);
  EXPECT_EQ(ScaledTen(1234.0, -3).value, 1234.0 / 1000);
  EXPECT_EQ(ScaledTen(7, 2).value, 700.0);
}

TEST(ExtdllText, KeysThatMayHoldASecret) {
  for (const char* key : {"PASSW", "PASSWD", "PASSWORD", "PASWD", "PSSW", "PWD", "USERPWD", "PSW", "PAROL", "AUTHKEY",
                          "SECRET", "PAWS"})
    EXPECT_TRUE(SecretKey(key)) << key;
  for (const char* key : {"COLOUR", "NAME", "PHB", "TERM", "GATE", "RESP", "PATH", "SERNUMB", "MAXDAYS", "DEVNUM"})
    EXPECT_FALSE(SecretKey(key)) << key;
  // Logged device strings hide their values too.
  EXPECT_EQ(MaskDevString("PASSWD=SECRET77 COLOUR=red pwd=\"a b\" GATE=IPT:u,pw,1"),
            "PASSWD=*** COLOUR=red pwd=\"***\" GATE=IPT:u,***,1");
  // One mask whatever the secret's length.
  for (const std::string& secret : std::vector<std::string>{"x", "s3cr3t", std::string(40, 'p')})
    EXPECT_EQ(MaskDevString(("PASSW=" + secret + " GATE=IPT:u," + secret + ",1").c_str()),
              "PASSW=*** GATE=IPT:u,***,1")
        << secret;
}

TEST(ExtdllText, QuotedValuesOfKernelLines) {
  EXPECT_STREQ(Quoted("a \"b\"\r\n\tc\x7F").c_str(), "a 'b'c");
  EXPECT_STREQ(Quoted(nullptr).c_str(), "");
  const std::string longText(3000, 'x');
  EXPECT_EQ(strlen(Quoted(longText.c_str()).c_str()), 1023u);
  EXPECT_EQ(LineWord("S123"), "S123");
  EXPECT_EQ(LineWord("12 34"), "\"12 34\"");
  EXPECT_EQ(LineWord("Юг"), "\"Юг\"");  // bytes from 0x80 end an unquoted word
  EXPECT_EQ(LineWord("a\"b"), "\"a'b\"");
  EXPECT_EQ(LineWord(""), "\"\"");
  // What ends a value for the kernel's reader is quoted: ',' and '&' too.
  for (const char* v : {"12,34", "a&b", "a;b", "x=y"}) EXPECT_EQ(LineWord(v), std::string("\"") + v + "\"") << v;
}

TEST(ExtdllDevTypes, TableRowsAndNames) {
  EXPECT_EQ(DevTypes[kDevTypeRows - 1].code, 0);
  EXPECT_STREQ(DevTypes[kDevTypeRows - 1].name, "UNKNOWN");
  EXPECT_STREQ(DevTypeName(9), "ZMD");
  EXPECT_STREQ(DevTypeName(10), "ZMD");
  EXPECT_STREQ(DevTypeName(123), "ABBEA");
  EXPECT_STREQ(DevTypeName(56), "ZxB-METCOM");
  for (uint32_t none : {0u, 20u, 49u, 50u, 54u, 55u, 125u, 300u})
    EXPECT_STREQ(DevTypeName(none), "UNKNOWN") << none;
}

TEST(ExtdllLock, ReentrantAndLogsOnceWhenHeldLong) {
  ts::FakeClock clock;  // the 200 tries pass at once
  ts::ScopedClock use(&clock);
  tst::TraceCapture trace;
  tst::TestDriver d;

  d._Lock(10);
  d._Lock(11);  // the holder locks again without waiting
  d.UnLock();

  std::atomic<bool> got{false};
  std::thread other([&] {
    d._Lock(20);
    got = true;
    d.UnLock();
  });
  ASSERT_TRUE(tk::WaitFor([&] { return trace.Has("_Lock() timeout, locked at line 10"); }));
  EXPECT_FALSE(got.load());  // it waits without limit after logging
  d.UnLock();
  other.join();
  EXPECT_TRUE(got.load());
  int timeouts = 0;
  for (auto& l : trace.Lines()) timeouts += l.find("_Lock() timeout") != std::string::npos;
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(trace.Has("4 TESTDRV: _Lock() timeout, locked at line 10\n"));
}

TEST(ExtdllLock, ProcessWideLockLogsItsOwnText) {
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  tst::TraceCapture trace;
  _EnterDBLock(77);
  std::thread other([] { DBLock g(78); });
  ASSERT_TRUE(tk::WaitFor([&] { return trace.Has("EnterDBLock() timeout, locked at line 77"); }));
  LeaveDBLock();
  other.join();
}

TEST(ExtdllHeap, MallocCountsBytes) {
  tst::TestDriver d;
  void* a = d.m_malloc(100);
  void* b = d.m_malloc(28);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(d.heapBytes.load(), 128);
  d.m_free(a);
  d.m_free(nullptr);
  EXPECT_EQ(d.heapBytes.load(), 28);
  d.m_free(b);
  EXPECT_EQ(d.heapBytes.load(), 0);
}

TEST(ExtdllStatistic, AnswerTimes) {
  tst::TestDriver d;
  EXPECT_EQ(d.shortest, 0xFFFFFFFFu);
  d.ansStamp = 500;
  d.Statistic();  // no request: nothing
  EXPECT_EQ(d.answers, 0u);
  for (auto [req, ans] : {std::pair{1000u, 1120u}, std::pair{2000u, 2040u}}) {
    d.reqStamp = req;
    d.ansStamp = ans;
    d.Statistic();
    EXPECT_EQ(d.reqStamp, 0u);
  }
  EXPECT_EQ(d.longest, 120u);
  EXPECT_EQ(d.shortest, 40u);
  EXPECT_EQ(d.answers, 2u);
  EXPECT_EQ(d.answerSum, 160u);
}

}  // namespace

namespace {

// A line-switch list is read whole: one to five digits a number, absent
// numbers 0, nothing between items; the item that breaks the form is named.
TEST(ExtdllSwitchList, ItemsOrTheItemThatBreaksTheForm) {
  struct Case {
    const char* list;
    bool numbered;
    SwitchError result;
    size_t items;  // or where the bad item starts
    int n, p1, p2;  // of the last item
  } cases[] = {
      {"@C!1,2,3@R!4", false, kSwitchOk, 2, 4, 0, 0},
      {"@C!05,1", false, kSwitchOk, 1, 5, 1, 0},
      {"", false, kSwitchOk, 0, 0, 0, 0},
      {"@4!3,1,2@5!3", true, kSwitchOk, 2, 3, 0, 0},
      {"@C!1O,2", false, kSwitchForm, 0, 0, 0, 0},
      {"@C!1,0,0@R!x", false, kSwitchForm, 8, 0, 0, 0},
      {"@C!,1", false, kSwitchForm, 0, 0, 0, 0},
      {"@C!1,", false, kSwitchForm, 0, 0, 0, 0},
      {"@C!1,2,3,4", false, kSwitchForm, 0, 0, 0, 0},
      {"@C!123456", false, kSwitchForm, 0, 0, 0, 0},
      {"C!1", false, kSwitchForm, 0, 0, 0, 0},
      {"@C1", false, kSwitchBang, 0, 0, 0, 0},
      {"@", false, kSwitchBang, 0, 0, 0, 0},
      {"@5!3 @5!3", true, kSwitchForm, 0, 0, 0, 0},
      {"@5x3", true, kSwitchBang, 0, 0, 0, 0},
      {"@!3", true, kSwitchBang, 0, 0, 0, 0},
      {"@5!3@4!3,1x", true, kSwitchForm, 4, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<SwitchItem> items;
    const char* bad = nullptr;
    EXPECT_EQ(SwitchList(c.list, c.numbered, &items, &bad), c.result) << c.list;
    if (c.result != kSwitchOk) {
      ASSERT_NE(bad, nullptr) << c.list;
      EXPECT_EQ(static_cast<size_t>(bad - c.list), c.items) << c.list;
      continue;
    }
    ASSERT_EQ(items.size(), c.items) << c.list;
    if (items.empty()) continue;
    EXPECT_EQ(items.back().n, c.n) << c.list;
    EXPECT_EQ(items.back().p1, c.p1) << c.list;
    EXPECT_EQ(items.back().p2, c.p2) << c.list;
  }
}

}  // namespace
