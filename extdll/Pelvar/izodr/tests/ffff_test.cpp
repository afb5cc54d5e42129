// The binary hourly sheet of a type-27 computer on a pty: the request, the
// identification, hourly records and the end frame, the published values
// and the report with its averages and sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>

#include "IzodrFixture.h"
#include "MemoryLine.h"
#include "MeterClock.h"

namespace {

using namespace izt;

// A frame behind its preamble: kind, length, data, two closing bytes.
std::string Frame(int kind, const std::string& data) {
  return std::string("FFF") + static_cast<char>(kind) + static_cast<char>(data.size()) + data + "\x55\xAA";
}

// The computer's float of v: sign, excess-64 exponent, 24-bit mantissa
// with its leading one, v = M / 2^24 · 2^(e - 64).
std::string IzFloat(double v) {
  uint32_t bits = 0x40000000;
  if (v != 0) {
    int e;
    const double m = std::frexp(std::fabs(v), &e);  // m in [0.5, 1)
    bits = (v < 0 ? 0x80000000u : 0) | static_cast<uint32_t>(e + 64) << 24 |
           static_cast<uint32_t>(std::ldexp(m, 24));
  }
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(bits >> shift & 0xFF);
  return s;
}

// Offsets count from the kind byte; the data begin at offset 2.
std::string Ident(const std::string& first, const std::string& second, const std::string& third) {
  std::string data(103, '\0');
  data.replace(5, first.size(), first);
  data.replace(45, second.size(), second);
  data.replace(65, third.size(), third);
  return Frame(1, data);
}

std::string Record(const std::string& stamp, const double (&v)[6]) {
  std::string data(5, '\0');
  data += stamp;
  for (double x : v) data += IzFloat(x);
  return Frame(2, data);
}

const std::string kIdent = Ident("kompleks", "kotelxnaq", "zaw.N 1234");
const std::string kEnd = Frame(3, std::string(2, '\0'));

struct Row {
  const char* stamp;
  double v[6];
};
const Row kRows[] = {
    {"10:00 05:11:14", {-2.5, 0.5, 1.25, 10.5, 20.25, 30.5}},
    {"11:00 05:11:14", {-1.5, 0.25, 0, 11.5, 21, 0}},
    {"12:00 05:11:14", {0.5, 0.75, 2, 12.5, 22.75, 3600}},
};

class IzodrFfff : public IzodrPty {
 protected:
  std::string Records(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += Record(kRows[i].stamp, kRows[i].v);
    return s;
  }
  std::string Script(const std::string& request, const std::string& answer) {
    return "expect \"" + request + "\"\nsend " + Hex(answer) + "\n";
  }
  // The report of the first rows as the computer's sheet lays it out.
  std::string Golden(size_t n) {
    const std::string rule = std::string(104, '*') + "\n";
    std::string s = "    КОМПЛЕКС    OEiz_1234\n    КОМПЛЕКС\n    КОТЕЛЬНАЯ\n"
                    " ВЕДОМОСТЬ СРЕДНЕЧАСОВЫХ ЗНАЧЕНИЙ ПАРАМЕТРОВ\n" + rule +
                    "!время , дата! температура, !абс. давление,!перепад давл.,!об_ем газа, м3!об_ем газа, м3!продолж.паузы,!\n"
                    "!            !     Цел.     !     МПа      !     кПа      !(внешт. режим)!(рабоч. режим)!   секунды    !\n" +
                    rule +
                    "!      1     !      2       !      3       !      4       !      5       !      6       !      7       !\n" +
                    rule;
    double sum[6] = {};
    char line[200];
    for (size_t i = 0; i < n; ++i) {
      const Row& r = kRows[i];
      snprintf(line, sizeof line, "%s%15.2f%15.3f%15.3f%15.3f%15.3f%15d\n", r.stamp, r.v[0], r.v[1], r.v[2], r.v[3],
               r.v[4], static_cast<int>(std::floor(r.v[5] + 0.5)));
      s += line;
      for (int k = 0; k < 6; ++k) sum[k] += r.v[k];
    }
    const double k = static_cast<double>(n);
    snprintf(line, sizeof line, "  Среднее     %15.2f%15.3f%15.3f%15.3f%15.3f\n", sum[0] / k, sum[1] / k, sum[2] / k,
             sum[3] / k, sum[4] / k);
    s += rule + line + rule;
    snprintf(line, sizeof line, "  Сумма                                                    %15.3f%15.3f%15d\n",
             sum[3], sum[4], static_cast<int>(sum[5]));
    return s + line + rule + "  ВРЕМЯ ПОЛУЧЕНИЯ СПРАВКИ   15:00 14:03:24";
  }
  const std::string file = "/OEiz_1234_04_141105_100000.txt";
};

TEST_F(IzodrFfff, ThreeHoursAndTheEnd) {
  // A look-back that reaches the sheet's hours (the clock's day is 14.03.2024).
  Open("SERNUMB=OEiz_1234 DEVADDR=07 MAXDAYS=3650", Script("FFFFFz0752e", kIdent + Records(3) + kEnd), 27);
  ASSERT_EQ(d.IzodrDataFFFF(dev, 52), 1) << LastError();
  std::vector<std::string> info;
  const std::vector<Pub> pubs = iec::Parse(Lines(&info));
  ASSERT_EQ(pubs.size(), 18u);
  const uint32_t t10 = 1415170800;  // 2014-11-05 10:00 in Moscow
  const uint32_t mids[] = {4001, 4002, 4007, 4003, 4005, 4021};
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < 6; ++k) {
      const Pub& x = pubs[i * 6 + k];
      EXPECT_EQ(x.mid, mids[k]);
      EXPECT_DOUBLE_EQ(x.value, kRows[i].v[k]);  // the pause unrounded
      EXPECT_EQ(x.time, t10 + 3600 * i);
      EXPECT_EQ(x.period, 3600);
    }
  EXPECT_EQ(Name(pubs[5]), "Сохраненные значения//Продолж.паузы, почасово");
  EXPECT_EQ(pubs[2].unit, "kПа");
  for (const Pub& x : pubs) EXPECT_EQ(x.line.find("LOGS="), std::string::npos);
  EXPECT_EQ(ReadFile(dir.path() + file), Golden(3));
  EXPECT_STREQ(p->izodrIdent[1], "КОТЕЛЬНАЯ");
  EXPECT_NE(std::find(info.begin(), info.end(), "ЗАПРОС [52]\r"), info.end());
}

// The sheet holds two months of hours, whatever the device's look-back:
// only the hours from the look-back's first day on are filed (a look-back
// of one day from 14.03.2024 15:00: from 13.03 00:00), each at its own
// time; the report still shows the sheet whole.
TEST_F(IzodrFfff, NoHourBeforeTheLookBackIsFiled) {
  const double v[6] = {1, 2, 3, 4, 5, 6};
  const std::string rows = Record("10:00 05:11:14", v) + Record("23:00 12:03:24", v) + Record("00:00 13:03:24", v) +
                           Record("14:00 14:03:24", v);
  Open("SERNUMB=OEiz_1234 DEVADDR=07 MAXDAYS=1", Script("FFFFFz0752e", kIdent + rows + kEnd), 27);
  ASSERT_EQ(d.IzodrDataFFFF(dev, 52), 1) << LastError();
  const std::vector<Pub> pubs = iec::Parse(Lines());
  const uint32_t t13 = 1710277200;  // 2024-03-13 00:00 in Moscow
  ASSERT_EQ(pubs.size(), 12u);
  for (size_t i = 0; i < pubs.size(); ++i) EXPECT_EQ(pubs[i].time, i < 6 ? t13 : t13 + 38 * 3600) << i;
  EXPECT_NE(ReadFile(dir.path() + "/OEiz_1234_04_141105_100000.txt").find("23:00 12:03:24"), std::string::npos);
}

TEST_F(IzodrFfff, GeneralRequestAndNoHours) {
  Open("SERNUMB=OEiz_1234 DEVADDR=07", Script("FFFFFz???e", kIdent + kEnd), 27);
  EXPECT_EQ(d.IzodrDataFFFF(dev, 0), 1);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(iec::Parse(Lines()).empty());
}

TEST_F(IzodrFfff, FailureAfterRecordsKeepsTheFoot) {
  Open("SERNUMB=OEiz_1234 MAXDAYS=3650", Script("FFFFFz???e", kIdent + Records(2) + "FFF\x02\x30" "abc") + "silence 700\n", 27);
  EXPECT_EQ(d.IzodrDataFFFF(dev, 0), -8);
  EXPECT_EQ(iec::Parse(Lines()).size(), 12u);
  EXPECT_EQ(ReadFile(dir.path() + file), Golden(2));
}

TEST_F(IzodrFfff, SilenceOrAnotherComputerGivesNoReport) {
  Open("SERNUMB=OEiz_9999", "expect \"FFFFFz???e\"\nsilence 400\n" + Script("FFFFFz???e", kIdent + Records(1)),
       27);
  EXPECT_EQ(d.IzodrDataFFFF(dev, 0), -8);
  EXPECT_EQ(d.IzodrDataFFFF(dev, 0), -2);
  EXPECT_TRUE(Reports().empty());
}

// A line in memory whose driver reads the messages it writes meanwhile.
struct QuickLine : MemoryLine<PelvarDriver> {
  int Vread(void* buf, int n) override {
    for (auto& m : tst::Drain(*this)) messages.push_back(m);
    return MemoryLine<PelvarDriver>::Vread(buf, n);
  }
  std::vector<std::pair<uint32_t, std::string>> messages;
};

// A computer that goes on sending frames without end (100,000 frames of a
// kind nothing reads, 900 KB, 17 minutes at 9600 Bd, before its end frame)
// ends at the frame count of the longest answer (an identification, two
// months of hours and the end: 1,490 frames) within that answer's deadline,
// with the error of an answer that did not come in time, and stores nothing.
TEST(IzodrFfffEndless, ATrainOfFramesEndsAtTheLongestAnswer) {
  tk::TzPin tz{"Europe/Moscow"};
  QuickLine d;
  _devdef* dev = d.OneDevice("SERNUMB=OEiz_1234 RESP=1000 REVERS=0");
  PelvarDriver::Plc(dev)->type = 27;
  const std::string frame = Frame(5, std::string(2, '\0'));
  ASSERT_EQ(frame.size(), 9u);
  for (int i = 0; i < 100000; ++i) d.rx.insert(d.rx.end(), frame.begin(), frame.end());
  d.rx.insert(d.rx.end(), kEnd.begin(), kEnd.end());
  const uint64_t given = d.rx.size();
  const auto taken = [&] { return given - d.rx.size(); };
  // A byte at 9600 Bd with a parity bit: eleven bits.
  tk::MeterClock clock{[&d] { return d.rx.empty(); }, taken, 1146};
  ts::ScopedClock useClock{&clock};
  const uint64_t t0 = clock.MonotonicMs();
  d.answer = [](const std::string&) { return std::string(); };

  EXPECT_EQ(d.IzodrDataFFFF(dev, 0), -8);
  EXPECT_LE(taken(), 1490u * 9);
  EXPECT_GE(taken(), 1489u * 9);
  // Two time-outs and the longest answer at 9600 Bd.
  const uint64_t bound = 2 * 1000 + (2 * (255 + 7) + 1488 * (64 + 7)) * 11 * 1000 / 9600 + 1;
  EXPECT_LT(clock.MonotonicMs() - t0, bound);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_NE(std::string(text).find("[-8] За время"), std::string::npos) << text;
  bool said = false;
  for (auto& m : tst::Drain(d)) d.messages.push_back(m);
  for (auto& [type, line] : d.messages) {
    said |= line.find("Ответ не закончился") != std::string::npos;
    EXPECT_NE(type, static_cast<uint32_t>(MSG_KERNEL)) << line;
  }
  EXPECT_TRUE(said);
}

// A computer whose bytes come at the times it sends them; the driver
// reads what has come.
struct TimedLine : MemoryLine<PelvarDriver> {
  void Release() {
    for (auto& m : tst::Drain(*this)) messages.push_back(m);
    const uint64_t now = ts::GetClock().MonotonicMs();
    for (; !due.empty() && due.front().first <= now; due.pop_front()) {
      rx.insert(rx.end(), due.front().second.begin(), due.front().second.end());
      given += due.front().second.size();
    }
  }
  int Vstat(int what) override {
    if (what == V_STAT_INPUT) Release();
    return MemoryLine::Vstat(what);
  }
  int Vread(void* buf, int n) override {
    Release();
    return MemoryLine::Vread(buf, n);
  }
  // Nothing moves until time passes.
  bool Quiet() {
    Release();
    return rx.empty();
  }
  uint64_t Taken() const { return given - rx.size(); }
  std::deque<std::pair<uint64_t, std::string>> due;
  uint64_t given = 0;
  std::vector<std::pair<uint32_t, std::string>> messages;  // the driver's, kept
};

// Each frame of the answer is read within what is left of the answer's
// deadline: a computer that sends a frame every 6.5 s or so (within RESP
// each)
// and one more after the deadline, when it would have come within RESP of
// its read, ends the sheet at the deadline, within docs/drivers.md's bound (136 s
// at 9600 Bd, 65.2 min at 300 Bd), with the error of an answer that did not
// end.
TEST(IzodrFfffEndless, AFrameUnderWayEndsAtTheAnswersDeadline) {
  tk::TzPin tz{"Europe/Moscow"};
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
    uint64_t every;  // a frame and its bytes within RESP
  };
  for (const Case& c : {Case{9600, 1146, 136000, 6950}, Case{300, 36667, 652 * 6000, 6500}}) {
    SCOPED_TRACE(c.baud);
    TimedLine d;
    _devdef* dev = d.OneDevice("SERNUMB=OEiz_1234 REVERS=0");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarDriver::Plc(dev)->type = 27;
    const std::string frame = Frame(5, std::string(2, '\0'));
    // Two time-outs and the longest answer.
    const uint64_t deadline = Receiving::AnswerLimit(d, 2 * 7000, 2 * (255 + 7) + 1488 * (64 + 7));
    const uint64_t every = c.every;
    d.answer = [&](const std::string&) {
      if (!d.due.empty()) return std::string();
      const uint64_t asked = ts::GetClock().MonotonicMs();
      uint64_t at = asked + every;
      for (; at < asked + deadline; at += every) d.due.emplace_back(at, frame);
      d.due.emplace_back(at, frame);  // the frame under way at the deadline comes after it
      d.due.emplace_back(at + every, kEnd);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.IzodrDataFFFF(dev, 0), -8);
    EXPECT_LE(clock.MonotonicMs() - t0, c.readmeMs);
    bool said = false;
    d.Release();
    for (auto& [type, line] : d.messages) said |= line.find("Ответ не закончился") != std::string::npos;
    EXPECT_TRUE(said);
  }
}

}  // namespace
