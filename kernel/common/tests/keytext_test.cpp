// The one writer and reader of key=value texts: what is written reads back
// the same in every dialect, or is refused.
#include "KeyText.h"
#include "KeyLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Read {
  int result;
  Pairs pairs;
};

Read Parse(const std::string& text, KeyDialect d) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  std::vector<KeyPar> kp(copy.size() / 2 + 2);
  Read r;
  r.result = KeySyntax(copy.data(), kp.data(), static_cast<int>(kp.size()), d);
  for (const KeyPar* p = kp.data(); p->key; ++p) r.pairs.emplace_back(p->key, p->value);
  return r;
}

// Why a value cannot be written: in quotes, a control byte or a quote that
// an '=' follows before the next quote; bare, a byte that ends it or a quote
// in front.
bool Unwritable(const std::string& v) {
  bool quoted = true;
  for (size_t i = 0; i < v.size(); ++i) {
    if (static_cast<unsigned char>(v[i]) < 32 && v[i] != '\t') quoted = false;
    if (v[i] == '"' && v.find('=', i + 1) < v.find('"', i + 1)) quoted = false;
  }
  const bool bare = !v.empty() && v[0] != '"' && std::none_of(v.begin(), v.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 32 || c == '&' || c == ',';
  });
  return !quoted && !bare;
}

constexpr KeyDialect kDialects[] = {kKeyLine, kKeyIniLine, kKeyDeviceString};

// Writes A=v between two other pairs and as the last pair, and reads each
// back in every dialect.
void RoundTrip(const std::string& v) {
  std::string mid, last;
  const bool ok = KeyAppend(&mid, "X", "1") && KeyAppend(&mid, "A", v.c_str()) && KeyAppend(&mid, "B", "next");
  ASSERT_EQ(ok, !Unwritable(v)) << "value [" << v << "]";
  if (!ok) {
    std::string untouched = "kept";
    EXPECT_FALSE(KeyAppend(&untouched, "A", v.c_str()));
    EXPECT_EQ(untouched, "kept");
    return;
  }
  ASSERT_TRUE(KeyAppend(&last, "A", v.c_str()));
  for (KeyDialect d : kDialects) {
    const Read m = Parse(mid, d);
    EXPECT_EQ(m.result, 3) << "[" << mid << "]";
    EXPECT_EQ(m.pairs, (Pairs{{"X", "1"}, {"A", v}, {"B", "next"}})) << "[" << mid << "]";
    const Read l = Parse(last, d);
    EXPECT_EQ(l.result, 1) << "[" << last << "]";
    EXPECT_EQ(l.pairs, (Pairs{{"A", v}})) << "[" << last << "]";
    // Without the writer's closing blank too.
    const Read t = Parse(last.substr(0, last.size() - 1), d);
    EXPECT_EQ(t.pairs, (Pairs{{"A", v}})) << "[" << last << "]";
  }
}

}  // namespace

TEST(KeyText, NamedValuesReadBackWholeOrAreRefused) {
  const char* const values[] = {
      "", "plain", "a b", " lead", "trail ", "\t", "\"", "\"\"", "x\"y", "\"quoted\"", "CURRENT,FALLPAR=1",
      "a&b", "a;b", ";", "; FROM=DAY1", "=", "a=b", "B=1", "c.xml ;FROM=DAY1", "Счётчик №1", "\xC0\xFF\x80\x98",
      "\x94quote\x94", "EMH TERM=2", "\"EMH TERM=2", "a\"=b", "x\" B=\"1", "line\nbreak", "IPT:user,pw,123",
      "@secret pass", "x\"", "\"=", "a\"b\"=c", "a\"=b;c", "a\"= b",
  };
  for (const char* v : values) RoundTrip(v);
}

TEST(KeyText, EveryShortValueOfTheAwkwardBytesReadsBackOrIsRefused) {
  const std::string bytes = std::string(" \"=,&;a\t\xC0", 9);
  std::vector<std::string> values{""};
  for (size_t len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const std::string& v : values)
      if (v.size() == len - 1)
        for (char b : bytes) longer.push_back(v + b);
    values.insert(values.end(), longer.begin(), longer.end());
  }
  for (const std::string& v : values) RoundTrip(v);
}

TEST(KeyText, KeysThatCannotBeReadBackAreRefused) {
  for (const char* key : {"", "\"FROM", "A B", "A=B", "A,B", "A&B", ";A", "A\t"}) {
    std::string out;
    EXPECT_FALSE(KeyAppend(&out, key, "1")) << key;
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  EXPECT_TRUE(KeyAppend(&out, "ключ", "1"));
  EXPECT_EQ(Parse(out, kKeyLine).pairs, (Pairs{{"КЛЮЧ", "1"}}));
}

TEST(KeyText, DialectsDifferOnlyInCommaAndComment) {
  // ';' ends an ini line; anywhere else it is a syntax error, never a comment.
  EXPECT_EQ(Parse("A=1 ; B=2", kKeyIniLine).result, 1);
  EXPECT_EQ(Parse("A=1 ; B=2", kKeyLine).result, -1);
  EXPECT_EQ(Parse("A=1 ;B=2", kKeyDeviceString).result, -1);
  // ',' separates a job's keys; in a device string it belongs to the value.
  EXPECT_EQ(Parse("GATE=IPT:u,p,1 X=2", kKeyLine).result, -1);
  EXPECT_EQ(Parse("GATE=IPT:u,p,1 X=2", kKeyDeviceString).pairs, (Pairs{{"GATE", "IPT:u,p,1"}, {"X", "2"}}));
  // A quote left open swallows nothing in any dialect.
  for (KeyDialect d : kDialects) {
    const Read r = Parse("DEVTYPE=\"EMH TERM=2 SERNUMB=SIM_ELV0001 NAME=x", d);
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(r.pairs.empty());
  }
}

TEST(KeyText, CombineRefusesTheWholeListForOneBadValue) {
  char a[] = "A", b[] = "B", good[] = "x y", bad[] = "p\"= q";
  KeyPar pairs[] = {{a, good}, {b, bad}, {nullptr, nullptr}};
  std::string out = "keep ";
  const KeyPar* at = nullptr;
  EXPECT_FALSE(KeyCombine(pairs, &out, &at));
  EXPECT_EQ(out, "keep ");
  EXPECT_EQ(at, &pairs[1]);
  pairs[1].value = good;
  EXPECT_TRUE(KeyCombine(pairs, &out));
  EXPECT_EQ(out, "keep A=\"x y\" B=\"x y\" ");
}

// A line's keys checked against what its kind reads: the first key at
// fault is named, a key given twice in any case counts twice.
TEST(KeyText, LineFaultNamesAKeyGivenTwiceOrUnknown) {
  const std::vector<const char*> known = {"OBJ", "NAME"};
  const struct {
    const char* line;
    std::string fault;
  } cases[] = {
      {"TESMORA=0 OBJ=1 NAME=x", ""},
      {"TESMORA=0", ""},
      {"TESMORA=0 OBJ=2000 OBJ=1", "key 'OBJ' given twice"},
      {"TESMORA=0 obj=2000 Obj=1", "key 'OBJ' given twice"},
      {"TESMORA=0 TESMORA=1", "key 'TESMORA' given twice"},
      {"TESMORA=0 OBJJ=6000 OBJ=1 OBJ=2", "unknown key 'OBJJ'"},
      {"TESMORA=0 NAME=\"a OBJ=1\" OBJ=2", ""},  // a key inside a quoted value is none
  };
  for (const auto& c : cases) {
    std::string text = c.line;
    KeyPar pairs[16];
    ASSERT_GT(KeySyntax(text.data(), pairs, 16), 0) << c.line;
    EXPECT_EQ(KeyLineFault(pairs, known), c.fault) << c.line;
  }
}

TEST(KeyText, CommaFreeLinesReadAlikeInEveryDialect) {
  for (const char* line : {"KEY=X VAL=1 NAME=b", "KEY=X VAL=\"a,b\" NAME=c", "KEY=X VAL=a&NAME=b", ""})
    EXPECT_TRUE(KeyCommaFree(line)) << line;
  for (const char* line : {"KEY=X VAL=a,NAME=b", "KEY=X VAL=a,b", "KEY=X,VAL=1"}) EXPECT_FALSE(KeyCommaFree(line)) << line;
}
