// The A1700 load-profile step from the read pointer, and with kernel jobs,
// as whole steps of sessions on the meter clock: each session a new driver
// instance handed only what the kernel keeps for the device (the pointer,
// from the session's "READPTR=" lines, or the jobs still due). The meter
// lives in memory on the line's time and answers as IEC 62056-21
// programming mode and the A1700's registers have it: W1 551001 with the
// day count (two bytes, the lowest first) asks the days back from its
// today, register 551001 then names the 64-byte blocks of that answer,
// 550001 and on hold them (the days oldest first, each opened by its
// new-day record), 543001 and on the billing sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ElsterFixture.h"
#include "KeptWalk.h"
#include "MeterClock.h"
#include "SessionHarness.h"
#include "TzPin.h"
#include "WalkAside.h"
#include "session/Steps.h"
#include "tests/Published.h"
#include "tests/SlowLine.h"
#include "times.h"

namespace {

using elstertest::Be;
using elstertest::Le;

constexpr uint32_t kDay = 86400;
constexpr uint32_t kPeriod = 900;  // period code 7
constexpr int kChannels = 4;  // mask 0x000F
constexpr uint32_t kZone = 3 * 3600;  // MSK-3, no daylight saving
// 14.03.2024 08:00 in the pinned zone.
constexpr uint32_t kNow = 1710392400;

// A profile value of five BCD digits, ten to the power 0.
std::string Pv(uint32_t v) {
  const auto digit = [&](int k) {
    uint32_t x = v;
    for (int i = 0; i < k; ++i) x /= 10;
    return x % 10;
  };
  return std::string{static_cast<char>(digit(4) << 4 | digit(3)), static_cast<char>(digit(2) << 4 | digit(1)),
                     static_cast<char>(digit(0) << 4 | 6)};
}

// An answer block: STX, the data in hexadecimal in brackets, ETX and the
// check (the exclusive or of the bytes after STX through ETX).
std::string Block(const std::string& data, bool corrupt = false) {
  std::string text = "(" + pm::HexOf(data) + ")\x03";
  unsigned char check = 0;
  for (unsigned char c : text) check ^= c;
  if (corrupt) check ^= 0x55;
  return "\x02" + text + static_cast<char>(check);
}

struct A1700Meter {
  // What the meter got: a request's head and body, and when it came (the
  // line's milliseconds).
  struct Got {
    std::string head, body;
    uint64_t ms;
  };

  uint32_t first = 0;  // the first day it holds (its start)
  bool noisy = false;  // each block's first try unanswered, its second with a bad check
  int silentBlock = -1;  // a block never answered
  int corruptBlock = -1;  // a block always answered with a bad check
  uint32_t turnMs = 1500;  // the longest turnaround IEC 62056-21 allows
  uint64_t usPerByte = pelvartest::kUsPerByte300;
  int32_t offset = 0;  // its clock against the computer's, s
  std::string data;  // the last request's blocks
  std::map<uint32_t, int> tries;  // asks of each block since the last request
  std::vector<Got> got;
  std::vector<int> daysAsked;  // the day counts of the W1 requests

  // The meter counts the seconds of its wall clock.
  static uint32_t Count(uint32_t t) { return t + kZone; }
  // The value of channel c in the interval from T: its number in the
  // meter's memory.
  uint32_t Value(uint32_t T, int c) const {
    return ((T - first) / kPeriod * kChannels + static_cast<uint32_t>(c)) % 100000;
  }

  // The days from `from` (a day's start) up to the meter's today, each
  // with the intervals that ended by `now`.
  std::string Profile(uint32_t from, uint32_t now) const {
    std::string s;
    for (uint32_t day = std::max(from, first); day <= now; day += kDay) {
      s += "\xE4" + Le(Count(day), 4) + std::string("\x00\x0F\x07", 3);
      for (uint32_t T = day; T < day + kDay && T + kPeriod <= now; T += kPeriod) {
        s += '\0';
        for (int c = 0; c < kChannels; ++c) s += Pv(Value(T, c));
      }
    }
    s.resize((s.size() + 63) / 64 * 64, '\xFF');
    return s;
  }

  // The reply to what the driver wrote, at `now` on the meter's clock.
  std::string Take(std::string written, uint32_t now, uint64_t ms) {
    for (char& c : written) c = static_cast<char>(c & 0x7F);
    const size_t stx = written.find('\x02'), etx = written.find('\x03');
    if (written.empty() || written[0] != '\x01' || stx == std::string::npos || etx == std::string::npos) return {};
    const std::string head = written.substr(1, stx - 1), body = written.substr(stx + 1, etx - stx - 1);
    got.push_back({head, body, ms});
    if (head == "W1") {
      // 551001(dddd0000): the day count, its low byte first.
      const uint32_t lo = std::stoul(body.substr(7, 2), nullptr, 16), hi = std::stoul(body.substr(9, 2), nullptr, 16);
      const int days = static_cast<int>(hi << 8 | lo);
      daysAsked.push_back(days);
      const uint32_t today = (now + kZone) / kDay * kDay - kZone;
      data = Profile(today - static_cast<uint32_t>(days - 1) * kDay, now);
      tries.clear();
      return "\x06";
    }
    if (head != "R1" || body.size() < 9) return {};
    const uint32_t reg =
        static_cast<uint32_t>(std::stoul(body.substr(0, 3)) * 1000 + std::stoul(body.substr(3, 3), nullptr, 16));
    const size_t n = std::stoul(body.substr(7, 2), nullptr, 16);
    if (reg == 778001) return Block(std::string(1, '\0'));
    if (reg == 551001) return Block(Be(data.size() / 64, 2) + std::string(2, '\0'));
    if (reg >= 550001 && reg < 551000) {
      const int i = static_cast<int>(reg - 550001);
      const int k = ++tries[reg];
      if (i == silentBlock || (noisy && k == 1)) return {};
      const std::string b = data.substr(64 * static_cast<size_t>(i), 64);
      return Block(b, i == corruptBlock || (noisy && k == 2));
    }
    if (reg > 543000 && reg < 543145) {
      // A billing set: its record at 1 March, or its registers.
      if (n == 39)
        return Block(std::string(24, '\0') + Le(1, 2) + Le(Count(first), 4) + Le(Count(first), 4) + "\x07" +
                     Le(Count(first), 4));
      std::string e;
      for (int k = 0; k < 8; ++k) e += elstertest::Energy(1000u * static_cast<uint64_t>(k + 1));
      return Block(e.substr(0, n));
    }
    return {};
  }
};

// What the kernel keeps of the device's walk from a session's pointer
// lines, handed to the next session's device as an ACTION 5 poll hands it.
using Kept = tst::KeptWalk;

struct Session {
  int result = 0;
  std::string error;
  uint64_t t0 = 0, end = 0;  // the step's start and end on the line's clock
  uint32_t bound = 0;  // the step's bound as the driver reckons it
  std::vector<A1700Meter::Got> got;
  std::vector<pelvartest::Pub> filed;  // the profile's values
  std::vector<std::string> log;
  int endCode = 0;  // the reason the session ends short, as stated
  std::string endReason;
};

class A1700Walk : public ::testing::Test {
 protected:
  // One session at the wall time `wall`: the stored-values step, from the
  // poll's `from` (or the kept pointer when later), or with `jobs` for
  // channel 0 at those times (those left due handed back).
  Session Run(uint32_t wall, uint32_t from, A1700Meter& meter, long baud, std::vector<uint32_t>* jobs = nullptr) {
    Session s;
    pelvartest::SlowLine d;
    d.meterBaud = baud;
    _devdef* dev = d.OneDevice("SERNUMB=GEC12345678 RESP=7000");
    d.ringWaitMs = 600000;  // the reader below takes the messages as they come
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 41;
    p->clockOffset = meter.offset;  // as the session's start measured it
    dev->readPtr = std::max(from, kept.ptr);
    meter.got.clear();
    meter.daysAsked.clear();
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, meter.usPerByte, wall};
    ts::ScopedClock use{&clock};
    s.bound = steps::A1700RowMs(&d, dev);
    std::mutex lock;
    std::atomic<bool> ended{false};
    std::vector<std::pair<uint32_t, std::string>> m;
    std::thread reader([&] {
      while (!ended) {
        auto taken = tst::Drain(d);
        if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> g(lock);
        for (auto& x : taken) m.push_back(std::move(x));
      }
    });
    d.answer = [&](const std::string& written) {
      const std::string reply = meter.Take(written, static_cast<uint32_t>(ts::Now() + meter.offset), clock.MonotonicMs());
      // The request's own bytes on the line, then the meter's turnaround.
      if (!reply.empty())
        d.Queue(reply, static_cast<uint32_t>(written.size() * meter.usPerByte / 1000) + meter.turnMs);
      return std::string();
    };
    if (jobs) {
      d.curDev = dev;  // the session's device: a step that leaves jobs says so
      p->kernelJobs = 1;
      for (uint32_t t : *jobs) {
        std::string job = "JOB=" + std::to_string(t) + ",550000";
        EXPECT_EQ(d.DevString(dev, job.data()), 1);
      }
    }
    s.t0 = clock.MonotonicMs();
    s.result = d.StoredValues(dev, 1);
    s.end = clock.MonotonicMs();
    s.endCode = dev->endCode;
    s.endReason = dev->endReason;
    ended = true;
    reader.join();
    for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
    char text[1024];
    d.GetLastError(text, sizeof text);
    s.error = text;
    kept.Take(m);
    std::vector<std::string> kernel;
    for (const auto& [type, line] : m) {
      if (type == MSG_KERNEL) kernel.push_back(line);
      s.log.push_back(line);
    }
    for (const pelvartest::Pub& v : pelvartest::Parse(kernel))
      if (v.archive && v.mid >= 550000 && v.mid < 550016) s.filed.push_back(v);
    if (jobs) {
      // The kernel's jobs that no value served stay due.
      std::set<uint32_t> served;
      for (const pelvartest::Pub& v : s.filed)
        if (v.mid == 550000) served.insert(v.time);
      jobs->erase(std::remove_if(jobs->begin(), jobs->end(), [&](uint32_t t) { return served.count(t) > 0; }),
                  jobs->end());
    }
    s.got = meter.got;
    return s;
  }
  static bool Has(const Session& s, const std::string& part) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // A meter holding the 45 days before today and today up to the first
  // session (890 blocks), at the meter's speed.
  static A1700Meter Meter(long baud) {
    A1700Meter meter;
    meter.first = kToday - 45 * kDay;
    meter.usPerByte = baud == 300 ? pelvartest::kUsPerByte300 : pelvartest::kUsPerByte9600;
    return meter;
  }
  // Every request of the session reached the meter before the step's bound
  // passed (what came is filed after it, on the computer's time).
  static void WithinBound(const Session& s) {
    ASSERT_FALSE(s.got.empty());
    for (const A1700Meter::Got& g : s.got) EXPECT_LT(g.ms, s.t0 + s.bound) << g.head << " " << g.body;
  }

  static constexpr uint32_t kToday = (kNow + kZone) / kDay * kDay - kZone;
  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;  // the kernel's day functions
  Kept kept;
};

// The walk from the read pointer over 45 days and today (890 blocks) on a
// noisy line: each block's first try goes unanswered (twice RESP), its
// second comes with a bad check, its third whole, so a request's blocks
// take more than the step's bound (docs/drivers.md's row: 218.7 min at
// 300 Bd, 127.3 min at 9600 Bd with RESP 7 s). Each session the bound cuts
// files the days whose blocks came whole, moves the pointer past them
// (not past the day whose blocks it did not get whole), sends nothing
// once its bound passed and ends -12 "bound reached ..."; the next, a new
// driver instance, asks the days from there only, and the walk reaches
// today in two sessions at 300 Bd and three at 9600 Bd (four hours apart),
// each interval filed once, at its own time, with its own value. Before,
// the step had no bound: it held the line 420.6 min at 300 Bd (260.7 min
// at 9600 Bd).
TEST_F(A1700Walk, ACutWalkGoesOnAndReachesToday) {
  struct Case {
    long baud;
    size_t sessions;
  };
  for (const Case& c : {Case{300, 2}, Case{9600, 3}}) {
    SCOPED_TRACE(c.baud);
    kept = Kept{};
    A1700Meter meter = Meter(c.baud);
    meter.noisy = true;
    std::vector<Session> runs;
    std::vector<int> days;
    std::map<std::pair<uint32_t, uint32_t>, int> filed;  // (object, time): how often
    uint32_t lastWall = 0;
    for (uint32_t k = 0; k < 5 && (runs.empty() || runs.back().result <= 0); ++k) {
      lastWall = kNow + k * 4 * 3600;
      runs.push_back(Run(lastWall, meter.first, meter, c.baud));
      const Session& s = runs.back();
      WithinBound(s);
      ASSERT_EQ(meter.daysAsked.size(), 1u);
      days.push_back(meter.daysAsked[0]);
      for (const pelvartest::Pub& v : s.filed) {
        ++filed[{v.mid, v.time}];
        ASSERT_GE(v.time, meter.first);
        EXPECT_EQ(v.value, meter.Value(v.time, static_cast<int>(v.mid - 550000))) << v.line;
      }
      if (s.result <= 0) {
        EXPECT_EQ(s.result, -12);
        EXPECT_EQ(s.error.rfind("[-12] bound reached, ", 0), 0u) << s.error;
        // The pointer stands at the start of the first day not filed.
        char text[64];
        FormatTime(text, "%d.%m.%Y 00:00", kept.ptr);
        EXPECT_NE(s.error.find(std::string(" days from ") + text + " left"), std::string::npos) << s.error;
        EXPECT_TRUE(Has(s, "ГН: запрос прерван границей шага")) << s.error;
      }
    }
    ASSERT_EQ(runs.size(), c.sessions);
    EXPECT_EQ(runs.back().result, 1) << runs.back().error;
    EXPECT_EQ(kept.ptr, kToday);
    // Each session asked fewer days, the first every day from the pointer.
    EXPECT_EQ(days[0], 46);
    for (size_t k = 1; k < days.size(); ++k) EXPECT_LT(days[k], days[k - 1]);
    // Every interval of every day up to the last session's time, each once.
    size_t intervals = 0;
    for (uint32_t T = meter.first; T + kPeriod <= lastWall; T += kPeriod, ++intervals)
      for (uint32_t c = 0; c < kChannels; ++c) EXPECT_EQ((filed[{550000 + c, T}]), 1) << T << " " << c;
    EXPECT_EQ(filed.size(), intervals * kChannels);
  }
}

// The same walk with the kernel's jobs, one a day for channel 0 from the
// meter's first day: the jobs of the days a cut request filed are done,
// the others stay due and the next session, handed those, asks from the
// oldest of them; the cut session ends -12 "bound reached, N jobs from
// <day> left", and the second serves the rest.
TEST_F(A1700Walk, ACutRequestServesTheJobsOfTheDaysItFiled) {
  A1700Meter meter = Meter(300);
  meter.noisy = true;
  std::vector<uint32_t> jobs;
  for (uint32_t t = meter.first; t <= kToday; t += kDay) jobs.push_back(t);
  const Session one = Run(kNow, meter.first, meter, 300, &jobs);
  WithinBound(one);
  EXPECT_EQ(one.result, -12);
  ASSERT_FALSE(jobs.empty());
  ASSERT_LT(jobs.size(), 46u);
  // What is left is the days from the first one not filed on.
  EXPECT_EQ(jobs.front(), meter.first + (46 - static_cast<uint32_t>(jobs.size())) * kDay);
  char text[96];
  FormatTime(text, "%d.%m.%Y 00:00", jobs.front());
  EXPECT_EQ(one.error, "[-12] bound reached, " + std::to_string(jobs.size()) + " jobs from " + text + " left");
  EXPECT_EQ(meter.daysAsked, std::vector<int>{46});
  const int due = static_cast<int>(jobs.size());
  const Session two = Run(kNow + 4 * 3600, meter.first, meter, 300, &jobs);
  WithinBound(two);
  EXPECT_EQ(two.result, 1) << two.error;
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(meter.daysAsked, std::vector<int>{due});
}

// A job of the interval still running on the meter's clock as its day's
// request went out (08:00 at 08:05, the meter's period 15 min; a job is
// dated at its interval's start): the meter has written no record of it,
// so it is not served: said, and the session ends -12 "1 unexecuted
// items" so that the kernel asks it again; the job of the interval over
// before it is served by its value. Taken as served, the session ended
// well with the interval's value never filed.
TEST_F(A1700Walk, AJobOfTheRunningIntervalIsNotServed) {
  A1700Meter meter = Meter(9600);
  meter.first = kToday - kDay;
  std::vector<uint32_t> jobs{kNow - kPeriod, kNow};
  const Session s = Run(kNow + 300, meter.first, meter, 9600, &jobs);
  EXPECT_EQ(jobs, std::vector<uint32_t>{kNow});
  EXPECT_EQ(s.endCode, -12) << s.error;
  EXPECT_EQ(s.endReason, "1 unexecuted items");
  EXPECT_TRUE(Has(s, "Интервал ГН до " + walk_aside::DayText(kNow + kPeriod) +
                        " не закончился на часах счётчика при запросе, задание остаётся"));
}

// The read pointer at the computer's today while the meter's clock is
// still in a day before it (minutes behind across midnight, or days
// behind): the request counts the days back from the meter's today, so it
// asks that day alone, never a count of none or one that wraps round to
// tens of thousands of days. What the meter answers is filed at its own
// time, and the pointer does not move back.
TEST_F(A1700Walk, APointerAfterTheMetersDayAsksTheMetersToday) {
  struct Case {
    const char* name;
    uint32_t wall;
    int32_t offset;
  };
  for (const Case& c : {Case{"4 minutes behind across midnight", kToday + 120, -240},
                        Case{"two days behind", kNow, -2 * static_cast<int32_t>(kDay)}}) {
    SCOPED_TRACE(c.name);
    kept = Kept{};
    A1700Meter meter = Meter(9600);
    meter.first = kToday - 5 * kDay;
    meter.offset = c.offset;
    const Session s = Run(c.wall, kToday, meter, 9600);
    EXPECT_EQ(meter.daysAsked, std::vector<int>{1});
    EXPECT_EQ(s.result, 1) << s.error;
    const uint32_t meterNow = static_cast<uint32_t>(static_cast<int64_t>(c.wall) + c.offset);
    const uint32_t meterDay = (meterNow + kZone) / kDay * kDay - kZone;
    for (const pelvartest::Pub& v : s.filed) {
      EXPECT_GE(v.time, meterDay) << v.line;
      EXPECT_LE(v.time + kPeriod, meterNow) << v.line;
      EXPECT_EQ(v.value, meter.Value(v.time, static_cast<int>(v.mid - 550000))) << v.line;
    }
    EXPECT_TRUE(kept.ptr == 0 || kept.ptr >= kToday) << kept.ptr;
  }
}

// A block the meter never answers, or always with a bad check, ends the
// step with the read's code after its three tries, well before the bound:
// nothing of the request is filed, the pointer stays, and nothing more is
// asked.
TEST_F(A1700Walk, ASilentOrCorruptBlockFilesNothingOfTheRequest) {
  struct Case {
    const char* name;
    bool silent;
    int result;
  };
  for (const Case& c : {Case{"silent", true, -8}, Case{"corrupt", false, -7}}) {
    SCOPED_TRACE(c.name);
    kept = Kept{};
    A1700Meter meter = Meter(300);
    (c.silent ? meter.silentBlock : meter.corruptBlock) = 500;
    const Session s = Run(kNow, meter.first, meter, 300);
    EXPECT_EQ(s.result, c.result) << s.error;
    EXPECT_LT(s.end, s.t0 + s.bound);
    EXPECT_TRUE(s.filed.empty());
    EXPECT_EQ(kept.ptr, 0u);
    ASSERT_FALSE(s.got.empty());
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(s.got[s.got.size() - static_cast<size_t>(k)].body, "5501F5(40)");
  }
}

}  // namespace
