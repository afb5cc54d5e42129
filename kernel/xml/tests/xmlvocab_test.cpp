// Time texts, value lines written and read back, status letters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "base/SMsg.h"
#include "base/TIMES.h"
#include "TestKit.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"

namespace {

// 2015-07-02 00:00:00 UTC
constexpr uint32_t kDay = 1435795200;

// The fixture pins both things a time text depends on, the zone and the current moment, so the
// expected epoch seconds in the tables are constants. The members are constructed before SetUp()
// runs and destroyed after TearDown(), which lets SetUp() pick up the zone and hand out a pointer
// to the clock.
class XmlVocab : public ::testing::Test {
 protected:
  void SetUp() override {
    tzset();
    ts::SetClock(&clock_);
  }
  void TearDown() override {
    // The global clock holds a pointer into this fixture object, so it has to be detached here,
    // before clock_ is destroyed with the fixture.
    ts::SetClock(nullptr);
    tzset();
  }

  // The `v` lines under par.
  static std::vector<std::string> Lines(xmlNodePtr par) {
    // A child with another name is reported by the non-fatal EXPECT and its content is still
    // collected, so the caller's comparison shows the whole result as well.
    std::vector<std::string> out;
    for (xmlNodePtr v = zelxml::Children(par); v; v = zelxml::Next(v)) {
      if (v->type != XML_ELEMENT_NODE) continue;
      EXPECT_STREQ(zelxml::Name(v), "v");
      // The content buffer belongs to the caller: it is copied into the string first and then
      // released with xmlFree().
      xmlChar* c = zelxml::GetContent(v);
      out.emplace_back(reinterpret_cast<const char*>(c));
      xmlFree(c);
    }
    return out;
  }
  // Every value of the lines as (time, value text).
  static std::vector<std::pair<uint32_t, std::string>> ReadBack(const std::vector<std::string>& lines,
                                                                uint32_t period) {
    // The base time is 0, so the times must come from the lines themselves. The reader hands over
    // a pointer and a length, which is why the value is copied by length and not as a terminated
    // string.
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const std::string& l : lines)
      ReadValueLine(l.c_str(), 0, period,
                    [&](uint32_t t, const char* v, size_t n) { out.emplace_back(t, std::string(v, n)); });
    return out;
  }

  tk::EnvGuard tz_{"TZ", "UTC"};
  // 2015-07-02 10:20:30 UTC
  ts::FakeClock clock_{kDay + 10 * 3600 + 20 * 60 + 30};
};

// XmlTime() is the lenient reader: text it cannot parse and the form "x" both give the current
// time instead of an error. Words ignore case and count back from the start of their unit: at
// 10:20:30, HOUR1 is cut to 10:00 and moved back to 09:00, and DAY2 is midnight two days ago. Form
// "h" reads hexadecimal, so 5f9a is 24474, and form "o" takes decimal seconds as well as the
// words.
TEST_F(XmlVocab, TimeTexts) {
  const uint32_t now = kDay + 10 * 3600 + 20 * 60 + 30;
  struct Case {
    const char* text;
    const char* form;
    uint32_t want;
  } cases[] = {
      {"CURRENT", "t", now},
      {"current", "o", now},
      {"DAY0", "t", kDay},
      {"DAY2", "t", kDay - 2 * 86400},
      {"HOUR1", "t", kDay + 9 * 3600},
      {"MONTH0", "t", kDay - 86400},            // 2015-07-01
      {"month3", "t", 1427846400},              // 2015-04-01
      {"20150702T101500", "t", kDay + 10 * 3600 + 15 * 60},
      {"20150702", "t", kDay},
      {"20150702T10", "t", kDay + 10 * 3600},
      {"2015-07-02T10:15", "t", kDay + 10 * 3600 + 15 * 60},
      {"2015/7/2", "t", kDay},
      {"2015.07.02T1:2:3", "t", kDay + 3723},
      {"nonsense", "t", now},
      {"5f9a", "h", 24474},
      {"zz", "h", now},
      {"1435795200", "o", kDay},
      {"20150702", "x", now},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlTime(c.text, c.form), c.want) << c.text << " " << c.form;
}

// XmlRequestTime() shares the words and date forms of XmlTime() but throws where that one falls
// back to now: "nonsense" is an error here. A result of 0 is a real time, 1970-01-01, and not a
// failure sign.
TEST_F(XmlVocab, RequestTimesNameOneMomentOrAreRefused) {
  const uint32_t now = kDay + 10 * 3600 + 20 * 60 + 30;
  const struct {
    const char* text;
    uint32_t want;
  } good[] = {
      {"CURRENT", now},
      {"day0", kDay},
      {"DAY2", kDay - 2 * 86400},
      {"HOUR1", kDay + 9 * 3600},
      {"MONTH0", kDay - 86400},
      {"20150702T101500", kDay + 10 * 3600 + 15 * 60},
      {"20150702", kDay},
      {"20150702T", kDay},
      {"2015-07-02T10:15", kDay + 10 * 3600 + 15 * 60},
      {"2015/7/2", kDay},
      {"2015.07.02T1:2:3", kDay + 3723},
      {"20160229", 1456704000},
      {"19700101", 0},
  };
  for (const auto& c : good) EXPECT_EQ(XmlRequestTime("from", c.text), c.want) << c.text;
  // The table covers calendar errors (2025 has no February 29, while 2016 above does), mixed
  // separators, half a digit pair in the packed form ("T1", though "T1:2:3" is fine with
  // separators) and words with a missing or trailing part. The last four leave the unsigned 32-bit
  // range, which runs from 1970 into 2106.
  const char* bad[] = {
      "20261345", "20251301", "20250145", "20250229", "20150702T2400", "20150702T1060", "20150702T101561",
      "2015-13-01", "2015/02/30", "2015-07-02T10:75", "nonsense", "", "2015070", "201507021", "2015-07/02",
      "2015-07-02-01", "20150702TT", "20150702T1", "2015-07-02T10:15:30:00", "DAY", "DAYx", "DAY2x", "MONTH1.5",
      "CURRENTLY", "19691231", "21070101", "DAY99999999", "MONTH-99999999",
  };
  for (const char* text : bad) {
    // ADD_FAILURE() is reached only when the call returns normally. The message must quote the
    // parameter name and the text unchanged, including for the empty text.
    try {
      XmlRequestTime("from", text);
      ADD_FAILURE() << text;
    } catch (const TsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("from='") + text + "': no such time");
    }
  }
}

// A leading zero does not mean octal, so 007 is 7. Hexadecimal needs the DecHex form, which also
// keeps reading plain decimals: "0x200" and "512" both give 512 there, while Dec refuses "0x200".
TEST_F(XmlVocab, WholeNumbersAndTheirForms) {
  const struct {
    const char* text;
    XmlNumForm form;
    int64_t want;
  } good[] = {
      {"0", XmlNumForm::Dec, 0},
      {"+17", XmlNumForm::Dec, 17},
      {"-17", XmlNumForm::Dec, -17},
      {"007", XmlNumForm::Dec, 7},
      {"9223372036854775807", XmlNumForm::Dec, INT64_MAX},
      {"-9223372036854775808", XmlNumForm::Dec, INT64_MIN},
      {"0x200", XmlNumForm::DecHex, 512},
      {"0XfF", XmlNumForm::DecHex, 255},
      {"512", XmlNumForm::DecHex, 512},
      {"0x7fffffffffffffff", XmlNumForm::DecHex, INT64_MAX},
  };
  for (const auto& c : good) {
    // The value -99 is none of the expected results, so a call that returned true without storing
    // anything would be noticed.
    int64_t n = -99;
    EXPECT_TRUE(XmlWholeNumber(c.text, INT64_MIN, INT64_MAX, c.form, &n)) << c.text;
    EXPECT_EQ(n, c.want) << c.text;
  }
  // Signs alone, blanks on either side and trailing characters are refused. 0x8000000000000000 is
  // one above INT64_MAX and must fail rather than wrap to a negative number.
  const struct {
    const char* text;
    XmlNumForm form;
  } bad[] = {
      {"", XmlNumForm::Dec},        {"+", XmlNumForm::Dec},       {" 1", XmlNumForm::Dec},
      {"1 ", XmlNumForm::Dec},      {"1x", XmlNumForm::Dec},      {"2.5", XmlNumForm::Dec},
      {"1e3", XmlNumForm::Dec},     {"0x200", XmlNumForm::Dec},   {"0x", XmlNumForm::DecHex},
      {"-0x1", XmlNumForm::DecHex}, {"0x1g", XmlNumForm::DecHex}, {"9223372036854775808", XmlNumForm::Dec},
      {"-9223372036854775809", XmlNumForm::Dec}, {"0x8000000000000000", XmlNumForm::DecHex},
      {"99999999999999999999999", XmlNumForm::Dec},
  };
  for (const auto& c : bad) {
    int64_t n = -99;
    EXPECT_FALSE(XmlWholeNumber(c.text, INT64_MIN, INT64_MAX, c.form, &n)) << c.text;
    // A refused text leaves the output untouched, so a caller may preset a default before the
    // call.
    EXPECT_EQ(n, -99) << c.text;
  }
  // Both limits are inclusive: 255 passes for the range 0 to 255, 256 and -1 do not.
  int64_t n = 0;
  EXPECT_FALSE(XmlWholeNumber("256", 0, 255, XmlNumForm::Dec, &n));
  EXPECT_FALSE(XmlWholeNumber("-1", 0, 255, XmlNumForm::Dec, &n));
  EXPECT_TRUE(XmlWholeNumber("255", 0, 255, XmlNumForm::Dec, &n));
}

// The accepted values are exact in binary, which makes the plain equality check valid. Refused
// texts include ones that strtod() would take, such as "inf", "nan" and "0x10", as well as the
// decimal comma and 1e999, which is too large for a double.
TEST_F(XmlVocab, DecimalNumbersAndBodyAttributes) {
  for (const auto& [text, want] : std::vector<std::pair<const char*, double>>{
           {"1", 1}, {"-2.5", -2.5}, {"+.5", 0.5}, {"3.", 3}, {"1e3", 1000}, {"2.5E-1", 0.25}}) {
    double v = -99;
    EXPECT_TRUE(XmlDecimalNumber(text, &v)) << text;
    EXPECT_EQ(v, want) << text;
  }
  for (const char* text : {"", ".", "-", "1x", "2,5", " 1", "1 ", "0x10", "inf", "nan", "1e", "1e+", "1e999", "e5"}) {
    double v = -99;
    EXPECT_FALSE(XmlDecimalNumber(text, &v)) << text;
    EXPECT_EQ(v, -99) << text;
  }
  // The four par elements give a valid period, a number with a trailing letter, no attribute, and
  // 65536, which is one more than 16 bits can hold.
  zelxml doc("<?xml version=\"1.0\"?><tesmoraxml><par period=\"1800\"/><par period=\"1800x\"/><par/><par period=\"65536\"/></tesmoraxml>");
  xmlNodePtr p = zelxml::Children(doc.Root());
  while (p && p->type != XML_ELEMENT_NODE) p = p->next;
  EXPECT_EQ(XmlParPeriod(p), 1800);
  // The entries follow the remaining par elements in order, and nullptr stands for the one without
  // a period attribute. An absent attribute is read as 0; only a bad one throws.
  const char* errors[] = {"par.period='1800x' is no number", nullptr, "par.period='65536' is no number"};
  for (const char* error : errors) {
    // The step comes before the test, so the loop leaves the current par and then passes over
    // nodes that are not elements.
    do p = p->next;
    while (p && p->type != XML_ELEMENT_NODE);
    if (!error) {
      EXPECT_EQ(XmlParPeriod(p), 0);
      continue;
    }
    try {
      XmlParPeriod(p);
      ADD_FAILURE() << error;
    } catch (const TsError& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
}

// Day requests are resolved in local time, so this test replaces the fixture's UTC with a zone
// that is two hours ahead in summer. The clock's 10:20:30 UTC is 12:20:30 in Berlin, still July 2,
// so "curday" and the written date agree.
TEST_F(XmlVocab, ReportDaysAreWholeDatesOrDayWords) {
  tk::EnvGuard tz{"TZ", "Europe/Berlin"};
  // SetUp() has already loaded UTC, so the zone must be read again after TZ changes. The local
  // guard goes out of scope before TearDown(), whose own tzset() then reads the variable once
  // more.
  tzset();
  // 2015-07-02 00:00 in Berlin, two hours before kDay.
  const uint32_t local = kDay - 2 * 3600;
  // DAY counts backwards, so a negative count goes forward: DAY-1 is tomorrow's midnight. A date
  // may still carry a time of day, as in "2015/7/2T10", which is ten hours after local midnight.
  const struct {
    const char* text;
    uint32_t want;
  } good[] = {
      {"20150702", local},
      {"2015-07-02", local},
      {"2015/7/2T10", local + 10 * 3600},
      {"2015.07.02T10:15:30", local + 10 * 3600 + 15 * 60 + 30},
      {"curday", local},
      {"LASTDAY", local - 86400},
      {"DAY-1", local + 86400},
      {"LASTMON", 1433109600},  // 2015-06-01 in Berlin
      {"MONTH0", 1435701600},   // 2015-07-01 in Berlin
  };
  for (const auto& c : good) EXPECT_EQ(XmlRequestDay("DATE", c.text), c.want) << c.text;
  // CURRENT and HOUR1 name moments and not days, so they are refused here although
  // XmlRequestTime() accepts both. Incomplete dates such as "201507" are refused too, not
  // completed with a first day.
  for (const char* text : {"20150702xyz", "2015", "20151", "201507", "2015-07", "20150732", "20150702T25", "day1",
                           "DAY1x", "DAY", "CURRENT", "HOUR1", " 20150702", "", "DAY99999999"}) {
    try {
      XmlRequestDay("DATE", text);
      ADD_FAILURE() << text;
    } catch (const TsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("DATE='") + text + "': no such time");
    }
  }
}

// Zero pairs are cut from the right only, up to the first pair that is not zero. 10:00:00 shrinks
// to "T10", but 10:00:01 keeps its zero minutes as "T100001" and 00:10 keeps its hour as "T0010",
// since the pairs are read by position.
TEST_F(XmlVocab, PrintTCutsZeroPairsOnly) {
  struct Case {
    uint32_t t;
    const char* text;
  } cases[] = {
      {kDay, "20150702T"},
      {kDay + 10 * 3600, "20150702T10"},
      {kDay + 10 * 3600 + 15 * 60, "20150702T1015"},
      {kDay + 10 * 3600 + 1, "20150702T100001"},
      {kDay + 600, "20150702T0010"},
  };
  for (const Case& c : cases) {
    char buf[32];
    const char* last = PrintT(buf, c.t, 0);
    EXPECT_STREQ(buf, c.text);
    // The returned pointer is to the last character written, not to the terminator, so a caller
    // that appends must continue one position after it.
    EXPECT_EQ(last, buf + std::strlen(c.text) - 1);
  }
  // The answer's time attributes also drop a bare 'T'.
  zelxml doc;
  doc.SetTimeProp(doc.Root(), "modified", kDay);
  EXPECT_STREQ(zelxml::GetPropA(doc.Root(), "modified"), "20150702");
}

// In a periodic line a comma advances the time by one period. From 10:30 to 12:00 is three half
// hours, hence the three commas in "2.5,,,3". Two values within one period cannot be told apart by
// commas, so the second opens a line with its own time. A gap of five periods is still bridged
// with commas; at six a new line begins.
TEST_F(XmlVocab, PeriodicLinesRoundTrip) {
  const uint32_t h10 = kDay + 10 * 3600;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, double>> values;
    std::vector<std::string> lines;
  } cases[] = {
      {"gaps of one and three periods",
       {{h10, 1.5}, {h10 + 1800, 2.5}, {h10 + 7200, 3}},
       {"20150702T10:1.5,2.5,,,3"}},
      {"two values in one period",
       {{h10, 1}, {h10 + 60, 2}},
       {"20150702T10:1", "20150702T1001:2"}},
      {"five periods ahead joins",
       {{h10, 1}, {h10 + 5 * 1800, 2}},
       {"20150702T10:1,,,,,2"}},
      {"six periods ahead starts a line",
       {{h10, 1}, {h10 + 6 * 1800, 2}},
       {"20150702T10:1", "20150702T13:2"}},
      {"negative values and a missing day",
       {{kDay, -0.25}, {kDay + 2 * 86400, 7}},
       {"20150702T:-0.25", "20150704T:7"}},
  };
  for (const Case& c : cases) {
    zelxml doc;
    xmlNodePtr par = doc.NodeCreate(doc.Root(), "par");
    std::vector<xmlv::trend> pts;
    // The aggregate order is value, time, status, so the pair's members are swapped here.
    for (auto [t, v] : c.values) pts.push_back({v, t, 0});
    EXPECT_EQ(PrintPeriodicalV(&doc, par, 1800, pts.data(), static_cast<uint32_t>(pts.size())), pts.size());
    const auto lines = Lines(par);
    EXPECT_EQ(lines, c.lines) << c.what;
    const auto back = ReadBack(lines, 1800);
    // A wrong count has to stop the test, because the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(back.size(), c.values.size()) << c.what;
    // Integer division cuts the time to a multiple of the period: the value written at 10:01 is
    // expected back at 10:00.
    for (size_t i = 0; i < back.size(); ++i) {
      // A periodic value reads back at the start of its period.
      EXPECT_EQ(back[i].first, c.values[i].first / 1800 * 1800) << c.what << " " << i;
      EXPECT_EQ(std::stod(back[i].second), c.values[i].second) << c.what << " " << i;
    }
  }
}

// Without a period, an item carries the seconds since the item before it: 600 seconds after 10:15
// is written as "600:7.25", and a repeated second as "0:2". Such a step cannot be negative, so an
// earlier time needs a new line with an absolute time.
TEST_F(XmlVocab, NonPeriodicLinesRoundTrip) {
  const uint32_t t0 = kDay + 10 * 3600 + 15 * 60;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, double>> values;
    std::vector<std::string> lines;
  } cases[] = {
      {"relative seconds", {{t0, 7}, {t0 + 600, 7.25}}, {"20150702T1015:7,600:7.25"}},
      {"same second twice", {{t0, 1}, {t0, 2}}, {"20150702T1015:1,0:2"}},
      {"an earlier time opens a line", {{t0, 1}, {t0 - 60, 2}}, {"20150702T1015:1", "20150702T1014:2"}},
  };
  for (const Case& c : cases) {
    zelxml doc;
    xmlNodePtr par = doc.NodeCreate(doc.Root(), "par");
    std::vector<xmlv::trend> pts;
    for (auto [t, v] : c.values) pts.push_back({v, t, 0});
    PrintNonPeriodicalV(&doc, par, pts.data(), static_cast<uint32_t>(pts.size()));
    const auto lines = Lines(par);
    EXPECT_EQ(lines, c.lines) << c.what;
    // With period 0 nothing is rounded, so the times must come back exactly as they were written.
    const auto back = ReadBack(lines, 0);
    ASSERT_EQ(back.size(), c.values.size()) << c.what;
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].first, c.values[i].first) << c.what << " " << i;
  }
}

TEST_F(XmlVocab, LongSeriesAreSplitAndReadBackWhole) {
  std::vector<xmlv::trend> pts;
  // The times are whole multiples of 1800, so the periodic form loses nothing and both forms can
  // be held to exact times. Each value is eight characters long, so 400 of them cannot fit into
  // one line below the 540 limit.
  for (uint32_t i = 0; i < 400; ++i) pts.push_back({1000.125 + i, kDay + i * 1800, 0});
  // Period 0 selects the non-periodic writer and also tells ReadBack() to expect explicit steps.
  for (uint32_t period : {0u, 1800u}) {
    zelxml doc;
    xmlNodePtr par = doc.NodeCreate(doc.Root(), "par");
    if (period) PrintPeriodicalV(&doc, par, period, pts.data(), 400);
    else PrintNonPeriodicalV(&doc, par, pts.data(), 400);
    const auto lines = Lines(par);
    EXPECT_GT(lines.size(), 1u) << period;
    for (const std::string& l : lines) EXPECT_LT(l.size(), 540u) << period;
    const auto back = ReadBack(lines, period);
    ASSERT_EQ(back.size(), 400u) << period;
    for (uint32_t i = 0; i < 400; ++i) {
      EXPECT_EQ(back[i].first, pts[i].time) << period << " " << i;
      EXPECT_EQ(std::stod(back[i].second), 1000.125 + i) << period << " " << i;
    }
  }
}

// With a period, each item, even an empty one, takes one slot: in "1,2,,4" the 4 lands at 11:30,
// three half hours after 10:00. Without a period the steps add up, so two steps of 30 put the last
// value 60 seconds after the first. A time followed by no value reports nothing and is not an
// error.
TEST_F(XmlVocab, ValueLineReading) {
  const uint32_t h10 = kDay + 10 * 3600;
  using Got = std::vector<std::pair<uint32_t, std::string>>;
  struct Case {
    const char* line;
    uint32_t base;
    uint32_t period;
    Got want;
  } cases[] = {
      // An empty item writes nothing but counts a period.
      {"20150702T10:1,2,,4", 0, 1800, {{h10, "1"}, {h10 + 1800, "2"}, {h10 + 5400, "4"}}},
      // Bare values from the base time; a new absolute time restarts the count.
      {"5,6,20150702T10:7,8", h10 - 3600, 1800, {{h10 - 3600, "5"}, {h10 - 1800, "6"}, {h10, "7"}, {h10 + 1800, "8"}}},
      {"20150702T10:1,30:-2.5,30:3", 0, 0, {{h10, "1"}, {h10 + 30, "-2.5"}, {h10 + 60, "3"}}},
      {"20150702T10:", 0, 0, {}},
  };
  for (const Case& c : cases) {
    Got got;
    ReadValueLine(c.line, c.base, c.period, [&](uint32_t t, const char* v, size_t n) { got.emplace_back(t, std::string(v, n)); });
    EXPECT_EQ(got, c.want) << c.line;
  }
  // Value lines follow a narrower grammar than the other readers: separated dates, exponents and a
  // leading decimal point are errors here, though XmlTime() or XmlDecimalNumber() accept them. A
  // bare value needs a period, and a step needs an absolute time before it. 4294967296 does not
  // fit 32 bits, while 4294967295 fits but pushes the sum out of range.
  struct Bad {
    const char* line;
    uint32_t period;
    const char* error;
  } bad[] = {
      {"", 0, "par.v: content absent"},
      {"20150702T10:1,x:2", 0, "par.v: content error - ':' absent"},
      {"2015.07.02T10:1", 0, "par.v: content error - 'T' and '.' mixed"},
      {"10.5:1", 0, "par.v: content error - '.' inside time"},
      {"600:1", 0, "par.v: content error - absolute time absent"},
      {"1.5", 0, "par.v: content error - period=0 but time is absent"},
      {"20150702T10:1,1.5", 0, "par.v: content error - period=0 but time is absent"},
      {"20150702T10:1e5", 0, "par.v: content error - incorrect value"},
      {"20150702T10:.5", 0, "par.v: content error - not value"},
      // Months, days and hours out of range name no time: nothing is filed elsewhere.
      {"20151345T10:1", 0, "par.v: content error - no such time"},
      {"20150231T10:1", 0, "par.v: content error - no such time"},
      {"20150702T25:1", 1800, "par.v: content error - no such time"},
      {"201507021T10:1", 0, "par.v: content error - no such time"},
      // A step of seconds is a whole number that keeps the time in range.
      {"20150702T10:1,:2", 0, "par.v: content error - no such time"},
      {"20150702T10:1,4294967296:2", 0, "par.v: content error - no such time"},
      {"20150702T10:1,4294967295:2", 0, "par.v: content error - no such time"},
  };
  for (const Bad& b : bad) {
    try {
      ReadValueLine(b.line, 0, b.period, [](uint32_t, const char*, size_t) {});
      ADD_FAILURE() << b.line;
    } catch (const TsError& e) {
      EXPECT_STREQ(e.what(), b.error) << b.line;
    }
  }
}

TEST_F(XmlVocab, SimpleValuesCarryLettersAndSkipNoValue) {
  zelxml doc;
  xmlNodePtr par = doc.NodeCreate(doc.Root(), "par");
  // The first point keeps its value; the status 0x13 of the second suppresses it, so the 9 must
  // not appear in the output.
  const xmlv::trend pts[] = {{2.5, kDay + 3600, 0x403}, {9, kDay, 0x13}};
  // The count covers both points, because one without a printable value still gets its p element
  // with time and letters.
  EXPECT_EQ(PrintSimple(&doc, par, pts, 2), 2u);
  xmlNodePtr p1 = zelxml::FindChild(par, "p");
  xmlNodePtr p2 = zelxml::Next(p1);
  EXPECT_STREQ(zelxml::GetPropA(p1, "t"), "20150702T01");
  EXPECT_STREQ(zelxml::GetPropA(p1, "v"), "2.5");
  EXPECT_STREQ(zelxml::GetPropA(p1, "a"), "HF");
  EXPECT_STREQ(zelxml::GetPropA(p2, "t"), "20150702");
  // The attribute is absent, not empty, so readers can tell a suppressed value from an empty text.
  EXPECT_EQ(zelxml::GetPropA(p2, "v"), nullptr);
  EXPECT_STREQ(zelxml::GetPropA(p2, "a"), "H-");
}

// "OGF-" and 0x415 convert into each other in both directions. Null text gives 3 while empty text
// gives 0, so callers must not treat the two as equal. "GO" yields 1 and raises no error.
TEST_F(XmlVocab, StatusLetterPairs) {
  char out[8];
  Attr2Flags(0x415, out);
  EXPECT_STREQ(out, "OGF-");
  struct Case {
    const char* text;
    uint32_t attr;
  } cases[] = {{"OGF-", 0x415}, {"HGP-", 0x1F}, {nullptr, 3}, {"", 0}, {"GO", 1}};
  // A null character pointer must not be streamed into the message, so it is replaced by a word.
  for (const Case& c : cases) EXPECT_EQ(Flags2Attr(c.text), c.attr) << (c.text ? c.text : "NULL");
}

}  // namespace
