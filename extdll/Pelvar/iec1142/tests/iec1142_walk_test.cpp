// The GEM's month energies (IEC 1142, type 35), and an LZQM's day
// energies, read over whole sessions on the meter clock: each session a new driver instance handed only what the
// kernel keeps for the device (the pointer and the days set aside, from the
// session's "READPTR=" lines). The meter lives in memory on the line's
// time and answers a month (table 7) or day (table 6) request for the
// period its index names counted back from its own clock as the request
// reaches it, so a period that turns while a request is on its way is asked
// of the one the meter then runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Checks.h"
#include "Iec1142Fixture.h"
#include "KeptWalk.h"
#include "MeterClock.h"
#include "SessionHarness.h"
#include "TzPin.h"
#include "WalkAside.h"
#include "session/Steps.h"
#include "tests/SlowLine.h"
#include "times.h"

namespace {

using namespace iec;

constexpr uint32_t kResp = 2000;

// Local month index of a time (months since January 1970).
int MonthIndex(uint32_t t) {
  const time_t tt = t;
  struct tm l;
  localtime_r(&tt, &l);
  return (l.tm_year - 70) * 12 + l.tm_mon;
}

uint32_t MonthStart(int index) {
  struct tm l {};
  l.tm_year = index / 12 + 70;
  l.tm_mon = index % 12;
  l.tm_mday = 1;
  l.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&l));
}

uint32_t Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm l {};
  l.tm_year = year - 1900;
  l.tm_mon = month - 1;
  l.tm_mday = day;
  l.tm_hour = hour;
  l.tm_min = minute;
  l.tm_sec = second;
  l.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&l));
}

// The count of tariff 1 the meter keeps for a month (read as thousandths):
// it names the month.
uint32_t MonthCount(int index) { return static_cast<uint32_t>(index) * 10 + 7; }

// Local day index of a time (days since 1 January 1970, local).
int DayIndex(uint32_t t) {
  const time_t tt = t;
  struct tm l;
  localtime_r(&tt, &l);
  return static_cast<int>((timegm(&l) - l.tm_hour * 3600 - l.tm_min * 60 - l.tm_sec) / 86400);
}
uint32_t DayCount(int index) { return static_cast<uint32_t>(index % 10000) * 10 + 3; }

std::string Bcd4(uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i, v /= 100) b += static_cast<char>((v % 100 / 10) << 4 | v % 10);
  return b;
}

// The meter: takes the driver's request frames and answers each `turnMs`
// later. Table 7 of depth k: the month k before the one its clock runs as
// the request came whole; every other table: no data (0x0A).
struct GemMeter {
  struct Ask {
    int month;  // the month (day, for table 6) the meter answered
    uint32_t at;  // its clock as the request came
  };
  uint32_t turnMs = 50;
  int32_t offset = 0;  // the meter's clock against the computer's
  int silentDay = -1;  // a day (index) whose requests of tables 2 to 6 get no answer
  // An LZQM's 15-minute profile (tables 2 to 5): a half day a request (the
  // index's bit 7 the afternoon), 48 intervals of the count 1; no data
  // without it. The first `silentAfternoon` requests of an afternoon get no
  // answer.
  bool profile = false;
  int silentAfternoon = 0;
  std::vector<Ask> asked;
  std::string in;

  std::string Take(const std::string& written, uint32_t now) {
    in += written;
    std::string out;
    while (!in.empty()) {
      const size_t len = static_cast<unsigned char>(in[0]);
      if (len < 13 || len > 14) {  // not a request's length: drop a byte
        in.erase(0, 1);
        continue;
      }
      if (in.size() < len) break;
      const std::string frame = in.substr(0, len);
      in.erase(0, len);
      const int tab = static_cast<unsigned char>(frame[9]), idx0 = static_cast<unsigned char>(frame[10]);
      if (tab >= 2 && tab <= 6 && DayIndex(now) - idx0 == silentDay) continue;
      std::string data;
      int code = 0x0A;
      if (tab == 7) {
        const int month = MonthIndex(now) - idx0;
        asked.push_back({month, now});
        code = 2;
        data = Bcd4(MonthCount(month)) + Bcd4(1) + Bcd4(2) + Bcd4(3);
      } else if (tab >= 2 && tab <= 5 && profile) {
        if ((idx0 & 0x80) && silentAfternoon > 0) {
          --silentAfternoon;
          continue;
        }
        code = 2;
        data = std::string(1, '\0');
        for (int i = 0; i < 48; ++i) data += tk::Le16(1);
      } else if (tab == 6) {
        // The exponent (thousandths), then 16 counts of three bytes.
        const int day = DayIndex(now) - idx0;
        asked.push_back({day, now});
        code = 2;
        const uint32_t count = DayCount(day);
        data = std::string(1, '\0') + tk::Le16(count & 0xFFFF) + static_cast<char>(count >> 16) + std::string(45, '\0');
      }
      std::string a = static_cast<char>(data.size() + 11) + frame.substr(1, 6) + '\0' + static_cast<char>(code) + data;
      a += tk::Le16(tk::CrcArc(a));
      out += a;
    }
    return out;
  }
};

// What the kernel keeps of the device's walk from a session's pointer
// lines, handed to the next session's device as an ACTION 5 poll hands it.
using Kept = tst::KeptWalk;

struct Session {
  int result = 0;
  std::string error;
  int endCode = 0;  // the reason the session ends short, as stated
  std::string end;
  std::vector<Pub> filed;  // tariff 1's past months
  std::vector<Pub> profile;  // the active import profile's intervals (table 2)
  std::vector<std::string> info;  // the session's log lines
};

class GemWalks : public ::testing::Test {
 protected:
  // One session at the wall time `wall` from the poll's `from` (or the kept
  // pointer when later), at `usPerByte` a byte on the line; with `jobs`
  // the kernel's jobs of tariff 1's month energy dated at those times.
  Session Run(uint32_t wall, uint32_t from, uint64_t usPerByte, const std::vector<uint32_t>& jobs = {},
              uint32_t type = 35, uint32_t job = Mid(7, 0, true)) {
    Session s;
    pelvartest::SlowLine d;
    d.meterBaud = usPerByte == pelvartest::kUsPerByte300 ? 300 : 9600;
    const std::string devstr = "SERNUMB=GEM12345678 DEVNUM=12345678 PROTMODE=20 MAXDAYS=400 RESP=" +
                               std::to_string(kResp);
    _devdef* dev = d.OneDevice(devstr.c_str());
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = type;
    p->profilePeriod = profilePeriod;
    p->clockOffset = meter.offset;  // as the session's start measured it
    dev->readPtr = std::max(from, kept.ptr);
    dev->walk.aside = kept.aside;
    dev->walkHanded = true;
    meter.in.clear();
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, usPerByte, wall};
    ts::ScopedClock use{&clock};
    d.answer = [&](const std::string& written) {
      d.Messages();
      const std::string reply = meter.Take(written, static_cast<uint32_t>(ts::Now() + meter.offset));
      if (!reply.empty()) d.Queue(reply, meter.turnMs);
      return std::string();
    };
    if (!jobs.empty()) {
      p->kernelJobs = 1;
      for (uint32_t t : jobs) {
        std::string line = "JOB=" + std::to_string(t) + "," + std::to_string(job);
        EXPECT_EQ(d.DevString(dev, line.data()), 1);
      }
    }
    s.result = d.StoredValues(dev, 1);
    s.endCode = dev->endCode;
    s.end = dev->endReason;
    char text[1024];
    d.GetLastError(text, sizeof text);
    s.error = text;
    const auto& m = d.Messages();
    kept.Take(m);
    std::vector<std::string> lines;
    for (const auto& [type, line] : m)
      if (type == MSG_KERNEL)
        lines.push_back(line);
      else
        s.info.push_back(line);
    for (const Pub& v : Parse(lines))
      if ((v.mid == Mid(7, 0, true) || v.mid == Mid(6, 0, true)) && v.hasValue) s.filed.push_back(v);
      else if (v.mid == Mid(2, 0, true) && v.hasValue) s.profile.push_back(v);
    return s;
  }

  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;  // the kernel's month functions
  GemMeter meter;
  Kept kept;
  uint32_t profilePeriod = 0;  // the meter's profile period as its identification told it
};

// Without kernel jobs, from a pointer some months back across the turn of
// a year (and over a leap February; the meter's clock minutes ahead of the
// computer's, or behind it, across the turn): sessions a minute apart, each
// cut by its bound, until the walk reaches the month running on the meter. Every past month
// is asked once and filed once at its own start with the meter's value of
// that month; the kept pointer never passes a month not filed and ends at
// the month running.
TEST_F(GemWalks, MonthsAcrossTheTurnOfAYearAreFiledOnceAtTheirOwnTime) {
  struct Case {
    const char* name;
    uint32_t from, wall;
    bool cut;  // the walk is longer than a session's bound
    int32_t offset = 0;
  };
  const Case cases[] = {
      {"pointer in March, meter in January", Local(2024, 3, 20, 13), Local(2025, 1, 15, 12), true},
      {"pointer in December, meter in January", Local(2024, 12, 31, 23, 30), Local(2025, 1, 1, 0, 10), false},
      {"over a leap February", Local(2023, 12, 5), Local(2024, 3, 1, 0, 1), false},
      {"meter ahead, in January already", Local(2024, 11, 20), Local(2024, 12, 31, 23, 58), false, 300},
      {"meter behind, still in December", Local(2024, 11, 20), Local(2025, 1, 1, 0, 2), false, -300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = Kept{};
    meter.asked.clear();
    meter.offset = c.offset;
    // Most of a request's wait of turnaround: a bound holds a few requests.
    meter.turnMs = kResp - 200;
    std::map<uint32_t, std::vector<double>> filed;
    std::set<uint32_t> setAside;
    uint32_t wall = c.wall;
    const int running = MonthIndex(static_cast<uint32_t>(c.wall + c.offset));
    int sessions = 1;
    for (; sessions <= 10; ++sessions, wall += 60) {
      const Session s = Run(wall, c.from, pelvartest::kUsPerByte9600);
      for (const Pub& v : s.filed) filed[v.time].push_back(v.value);
      for (const WalkDay& w : kept.aside) setAside.insert(w.day);
      // The pointer never passes a month neither filed nor kept set aside.
      for (int m = MonthIndex(c.from); MonthStart(m + 1) <= kept.ptr; ++m) {
        const bool aside = std::any_of(kept.aside.begin(), kept.aside.end(),
                                       [&](const WalkDay& w) { return w.day == MonthStart(m); });
        EXPECT_TRUE(filed.count(MonthStart(m)) || aside) << m;
      }
      if (kept.ptr >= MonthStart(running) && kept.aside.empty()) break;
      EXPECT_EQ(s.result, -12) << s.error;
    }
    EXPECT_EQ(kept.ptr, MonthStart(running));
    EXPECT_EQ(sessions > 1, c.cut);
    EXPECT_TRUE(kept.aside.empty());
    for (int m = MonthIndex(c.from); m < running; ++m) {
      const auto f = filed.find(MonthStart(m));
      ASSERT_NE(f, filed.end()) << m;
      EXPECT_EQ(f->second, std::vector<double>{MonthCount(m) / 1000.0}) << m;
      // Asked once, and once more when the bound cut its first read.
      const auto asked =
          std::count_if(meter.asked.begin(), meter.asked.end(), [&](const GemMeter::Ask& a) { return a.month == m; });
      EXPECT_EQ(asked, setAside.count(MonthStart(m)) ? 2 : 1) << m;
    }
    for (const auto& [t, values] : filed) EXPECT_LT(t, MonthStart(running)) << t;
  }
  meter.offset = 0;
}

// A month request on its way as the meter's month turns: the meter takes
// it in the old month and its answer comes in the new one, at 300 Bd and at
// 9600 Bd, walked from the read pointer and served as the kernel's jobs of
// those months. The month the meter answered is filed at its own start,
// never a month off, and no month is passed unfiled.
TEST_F(GemWalks, AMonthThatTurnsWhileItsRequestIsOnItsWayIsFiledAtItsOwnTime) {
  const uint32_t turn = Local(2025, 1, 1);
  const uint32_t from = Local(2024, 11, 10);
  for (const bool jobs : {false, true})
    for (const uint64_t usPerByte : {pelvartest::kUsPerByte300, pelvartest::kUsPerByte9600}) {
      SCOPED_TRACE(usPerByte);
      SCOPED_TRACE(jobs ? "kernel jobs" : "from the read pointer");
      kept = Kept{};
      meter.asked.clear();
      meter.turnMs = 1500;
      std::map<uint32_t, std::vector<double>> filed;
      // The first request goes out in the last second of December.
      for (uint32_t wall : {turn - 1, turn + 3600}) {
        const Session s = Run(wall, from, usPerByte,
                              jobs ? std::vector<uint32_t>{MonthStart(MonthIndex(from)), MonthStart(MonthIndex(from) + 1)}
                                   : std::vector<uint32_t>{});
        for (const Pub& v : s.filed) filed[v.time].push_back(v.value);
        if (jobs) break;
      }
      if (!jobs) {
        EXPECT_EQ(kept.ptr, turn);
      }
      for (int m = MonthIndex(from); m < MonthIndex(turn); ++m) {
        const auto f = filed.find(MonthStart(m));
        ASSERT_NE(f, filed.end()) << m;
        for (double v : f->second) EXPECT_DOUBLE_EQ(v, MonthCount(m) / 1000.0) << m;
      }
      for (const auto& [t, values] : filed) EXPECT_LT(t, turn) << t;
    }
}

// The same for an LZQM's day energy (table 6) of a kernel job, asked in
// the last second of a day and answered in the next: a job of the day
// before and one of the day running (over once the answer came) are filed
// at the day the meter answered, which is the job's, with its value.
TEST_F(GemWalks, ADayThatTurnsWhileItsRequestIsOnItsWayIsFiledAtItsOwnTime) {
  const uint32_t midnight = Local(2025, 3, 10);
  for (const uint32_t day : {midnight - 2 * 86400, midnight - 86400})
    for (const uint64_t usPerByte : {pelvartest::kUsPerByte300, pelvartest::kUsPerByte9600}) {
      SCOPED_TRACE(usPerByte);
      SCOPED_TRACE(day);
      meter.asked.clear();
      meter.turnMs = 1500;
      const Session s = Run(midnight - 1, day, usPerByte, {day}, 7, Mid(6, 4, true));
      ASSERT_FALSE(s.filed.empty()) << s.error;
      for (const Pub& v : s.filed) {
        EXPECT_EQ(v.time, day);
        EXPECT_DOUBLE_EQ(v.value, DayCount(DayIndex(day)) / 1000.0);
      }
    }
}

// The kernel's jobs of a GEM's month energy (February, March, April) in
// the first minutes of April on the computer's clock, the meter's clock 10
// or 40 minutes behind it. Only a month over on the meter's clock is filed
// (at its own start, with its value) and its job done; the month running on
// the meter and one after its clock stay due, said, and the session ends
// -12 naming them.
TEST_F(GemWalks, MonthJobsNotOverOnTheMetersClockStayDue) {
  struct Case {
    const char* name;
    int32_t offset;
    std::vector<int> filed;  // the months filed (0: February)
    std::vector<int> due;  // the months whose jobs stay due
  };
  const uint32_t wall = Local(2025, 4, 1, 0, 20);
  const int feb = MonthIndex(Local(2025, 2, 10));
  const Case cases[] = {
      {"10 minutes behind, in April already", -600, {0, 1}, {2}},
      {"40 minutes behind, still in March", -2400, {0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = Kept{};
    meter.asked.clear();
    meter.offset = c.offset;
    const Session s = Run(wall, Local(2025, 1, 1), pelvartest::kUsPerByte9600,
                          {MonthStart(feb), MonthStart(feb + 1), MonthStart(feb + 2)});
    // The session ends -12 naming the jobs left (its result is the last read's).
    EXPECT_EQ(s.endCode, -12) << s.error;
    EXPECT_EQ(s.end, std::to_string(c.due.size()) + " unexecuted items");
    std::map<uint32_t, std::vector<double>> filed;
    for (const Pub& v : s.filed) filed[v.time].push_back(v.value);
    ASSERT_EQ(filed.size(), c.filed.size());
    for (int m : c.filed)
      EXPECT_EQ(filed[MonthStart(feb + m)], std::vector<double>{MonthCount(feb + m) / 1000.0}) << m;
    for (int m : c.due) {
      const std::string said = "Период с " + walk_aside::DayText(MonthStart(feb + m)) +
                               " не закончился на часах счётчика при запросе, задание остаётся";
      EXPECT_EQ(std::count_if(s.info.begin(), s.info.end(),
                              [&](const std::string& l) { return l.find(said) != std::string::npos; }),
                1)
          << m;
    }
    // The month after the meter's clock is not asked; the others once.
    for (int m = 0; m < 3; ++m) {
      const auto asked = std::count_if(meter.asked.begin(), meter.asked.end(),
                                       [&](const GemMeter::Ask& a) { return a.month == feb + m; });
      const bool after = MonthStart(feb + m) > static_cast<uint32_t>(wall + c.offset);
      EXPECT_EQ(asked, after ? 0 : 1) << m;
    }
  }
  meter.offset = 0;
}

// An EPQS meter's clock 10 or 40 minutes behind the computer's in the
// first minutes of April: the kernel's jobs of a profile interval, a day's
// or a month's energy whose period is not over on the meter's clock (the
// one running on it, or one after its clock) are not asked (the meter holds
// nothing final for them): each stays due, said, and the session ends -12
// naming them.
TEST(EpqsJobs, PeriodsNotOverOnTheMetersClockStayDueUnasked) {
  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;
  struct Case {
    const char* name;
    int32_t offset;
    uint32_t id, time;
  };
  const uint32_t wall = Local(2025, 4, 1, 0, 20);
  const Case cases[] = {
      {"today's energy, 10 minutes behind", -600, 4921, Local(2025, 4, 1)},
      {"today's energy, 40 minutes behind", -2400, 4921, Local(2025, 4, 1)},
      {"yesterday's energy, 40 minutes behind", -2400, 4929, Local(2025, 3, 31)},
      {"the month's energy, 10 minutes behind", -600, 3301, Local(2025, 4, 1)},
      {"March's energy, 40 minutes behind", -2400, 3309, Local(2025, 3, 1)},
      {"the interval running, 10 minutes behind", -600, 1600 + 0x18, Local(2025, 4, 1)},
      {"the interval running, 40 minutes behind", -2400, 1600 + 0x18, Local(2025, 3, 31, 23, 30)},
      {"an interval after the meter's clock", -2400, 1600 + 0x10, Local(2025, 4, 1)},
      {"a free channel's interval running", -600, 6401 + 0x42, Local(2025, 4, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=EPQ345678 DEVNUM=12345678 PROTMODE=21 RESP=2000");
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 11;
    p->profilePeriod = 1800;
    p->freePeriod = 900;
    p->clockOffset = c.offset;
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600, wall};
    ts::ScopedClock use{&clock};
    int requests = 0;
    d.answer = [&](const std::string& written) {
      requests += !written.empty();
      return std::string();
    };
    p->kernelJobs = 1;
    std::string line = "JOB=" + std::to_string(c.time) + "," + std::to_string(c.id);
    ASSERT_EQ(d.DevString(dev, line.data()), 1);
    d.StoredValues(dev, 1);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(dev->endCode, -12);
    EXPECT_STREQ(dev->endReason, "1 unexecuted items");
    const std::string said = "Период с " + walk_aside::DayText(c.time) +
                             " не закончился на часах счётчика при запросе, задание остаётся";
    int n = 0;
    for (const auto& [type, text] : d.Messages()) n += text.find(said) != std::string::npos;
    EXPECT_EQ(n, 1);
  }
}

// An EPQS meter's energies of a day (table 0x31) and of a month (0x21):
// asked for a period b back, it answers that period and every one after
// it up to the one running on its clock, whose count still grows while it
// runs. The meter lives on the line's time.
struct EpqsEnergyMeter {
  static constexpr int kTariffs = 2;
  // The count the meter ends period `index` with (thousandths of a kWh).
  static uint32_t Final(int index, int tariff) {
    return 500000u + static_cast<uint32_t>(index % 10000) * 10u + static_cast<uint32_t>(tariff);
  }
  static double FinalKwh(int index) { return Final(index, 1) / 1000.0; }
  // The count so far of the period running: less than its final one by
  // the hours it still has to run.
  static uint32_t SoFar(int index, int tariff, uint32_t left) { return Final(index, tariff) - 100u - left / 3600u; }

  std::string in;
  std::string Take(const std::string& written, uint32_t now) {
    in += written;
    std::string out;
    while (in.size() >= 14) {
      const std::string frame = in.substr(0, 14);
      in.erase(0, 14);
      const int tab = static_cast<unsigned char>(frame[9]);
      const uint32_t P = static_cast<uint32_t>(static_cast<unsigned char>(frame[10])) << 8 |
                         static_cast<unsigned char>(frame[11]);
      const int b = static_cast<int>(P >> 3);
      if (tab != 0x21 && tab != 0x31) {  // no data of any other table
        std::string a = std::string(1, 11) + frame.substr(1, 6) + '\0' + static_cast<char>(0x0A);
        a += tk::Le16(tk::CrcArc(a));
        out += a;
        continue;
      }
      const bool month = tab == 0x21;
      const int running = month ? MonthIndex(now) : DayIndex(now);
      const time_t at = now;
      struct tm l;
      localtime_r(&at, &l);
      const uint32_t end = month ? MonthStart(running + 1) : Local(l.tm_year + 1900, l.tm_mon + 1, l.tm_mday + 1);
      // The packed local time, the tariffs, two bytes, the value format
      // (thousandths, prefix k), then the counts oldest period first.
      std::string data = Le32(Packed(l.tm_year % 100, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec)) +
                         Bytes({kTariffs, 0, 0}) + Le32(0) + Le16(1) + Bytes({3, 'k'});
      for (int j = 0; j <= b; ++j) {
        const int index = running - b + j;
        for (int k = 1; k <= kTariffs; ++k)
          data += Le32(index == running ? SoFar(index, k, end - now) : Final(index, k));
      }
      std::string a = static_cast<char>(data.size() + 11) + frame.substr(1, 6) + '\0' + static_cast<char>(2) + data;
      a += tk::Le16(tk::CrcArc(a));
      out += a;
    }
    return out;
  }
};

// One session of an EPQS device at the wall time `wall` on the meter clock,
// a new driver instance: with `jobs` the kernel's jobs, else the walk from
// what the kernel keeps (`kept`, from the poll's `from`).
struct EpqsSession {
  std::vector<Pub> pubs;
  std::vector<QueEntry> due;  // the kernel's jobs the session left due
  int endCode = 0;
  std::string end;
};

EpqsSession RunEpqs(uint32_t wall, const std::vector<QueEntry>& jobs, tst::KeptWalk* kept = nullptr,
                    uint32_t from = 0) {
  EpqsSession s;
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=EPQ345678 DEVNUM=12345678 PROTMODE=21 RESP=2000");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 11;
  EpqsEnergyMeter meter;
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600, wall};
  ts::ScopedClock use{&clock};
  d.answer = [&](const std::string& written) {
    d.Messages();
    const std::string reply = meter.Take(written, static_cast<uint32_t>(ts::Now()));
    if (!reply.empty()) d.Queue(reply, 50);
    return std::string();
  };
  if (kept) kept->Hand(dev, from);
  if (!jobs.empty()) p->kernelJobs = 1;
  for (const QueEntry& q : jobs) {
    std::string line = "JOB=" + std::to_string(q.time) + "," + std::to_string(q.id);
    EXPECT_EQ(d.DevString(dev, line.data()), 1);
  }
  d.StoredValues(dev, 1);
  const auto& m = d.Messages();
  if (kept) kept->Take(m);
  std::vector<std::string> lines;
  for (const auto& [type, line] : m)
    if (type == MSG_KERNEL) lines.push_back(line);
  s.pubs = Parse(lines);
  s.due = p->jobs.Snapshot(true);
  s.endCode = dev->endCode;
  s.end = dev->endReason;
  return s;
}

// The kernel's jobs of an EPQS meter's day (month) energy: one of the day
// (month) before and one of the day (month) running, at noon (on the 15th).
// The read of the day before answers the running one too: it is filed,
// flagged unfinished, but serves no job; its job stays due (the session
// ends -12 naming it). The next session, a new driver instance handed the
// jobs the kernel kept due, runs after the period's end and files its
// final count at the same time stamp, after the partial one, marking the
// job done. The day before is filed final once and its job served at once.
TEST(EpqsJobs, ARunningPeriodsValueIsFiledButItsJobWaitsForItsFinalValue) {
  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;
  struct Case {
    const char* name;
    uint32_t id;  // the job's object: tariff 1 of channel A+
    uint32_t previous, running, next;  // period starts
    uint32_t firstWall, secondWall;  // the sessions' times
    int runningIndex;
  };
  const uint32_t day = Local(2025, 3, 10);
  const Case cases[] = {
      {"a day", 4901, day - 86400, day, day + 86400, day + 12 * 3600, day + 86400 + 1800, DayIndex(day)},
      {"a month", 3301, Local(2025, 2, 1), Local(2025, 3, 1), Local(2025, 4, 1), Local(2025, 3, 15, 12),
       Local(2025, 4, 1, 0, 30), MonthIndex(Local(2025, 3, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QueEntry> due{{c.previous, c.id}, {c.running, c.id}};
    std::vector<Pub> filed;  // the object's values over both sessions, in order
    std::vector<int> marked;  // the sessions that filed the running period's read mark
    for (int session = 0; session < 2; ++session) {
      SCOPED_TRACE(session);
      const EpqsSession r = RunEpqs(session == 0 ? c.firstWall : c.secondWall, due);
      for (const Pub& v : r.pubs) {
        if (v.mid == c.id && v.hasValue) filed.push_back(v);
        if (v.mid == c.id - 1 && v.time == c.running && (marked.empty() || marked.back() != session))
          marked.push_back(session);
      }
      // What the kernel keeps due for the next session.
      due = r.due;
      if (session == 0) {
        EXPECT_EQ(due.size(), 1u);
        EXPECT_TRUE(!due.empty() && due[0].time == c.running);
        EXPECT_EQ(r.endCode, -12);
        EXPECT_EQ(r.end, "1 unexecuted items");
      } else {
        EXPECT_TRUE(due.empty());
        EXPECT_EQ(r.endCode, 0) << r.end;
      }
    }
    const auto at = [&](uint32_t t) {
      std::vector<Pub> out;
      for (const Pub& v : filed)
        if (v.time == t) out.push_back(v);
      return out;
    };
    // The period before: filed final once, as a finished period.
    const auto previous = at(c.previous);
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_DOUBLE_EQ(previous[0].value, EpqsEnergyMeter::FinalKwh(c.runningIndex - 1));
    EXPECT_EQ(previous[0].attr, 1);
    // The running one: its partial count flagged, then its final count at
    // the same time stamp, last, unflagged.
    const auto running = at(c.running);
    ASSERT_EQ(running.size(), 2u) << "the final count is never filed";
    EXPECT_EQ(running[0].attr, 1 | 8 | ATTR_REPOLL);
    EXPECT_LT(running[0].value, EpqsEnergyMeter::FinalKwh(c.runningIndex));
    EXPECT_DOUBLE_EQ(running[1].value, EpqsEnergyMeter::FinalKwh(c.runningIndex));
    EXPECT_EQ(running[1].attr, 1);
    EXPECT_EQ(marked, std::vector<int>{1});  // the read mark with the final count only
    // The period after it, running in the second session: flagged only.
    const auto next = at(c.next);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].attr, 1 | 8 | ATTR_REPOLL);
  }
}

// The same meter walked without kernel jobs, from the day before, at noon
// and again after midnight, each session a new driver instance handed the
// walk the kernel keeps: the running day's count (and the running month's)
// is filed flagged while it runs, and once it ended its final count is
// filed at the same time stamp, last and unflagged; the day before is filed
// final once.
TEST(EpqsJobs, AWalkFilesTheRunningPeriodsFinalValueOnceItEnded) {
  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;
  const uint32_t day = Local(2025, 3, 31);  // the month's last day
  tst::KeptWalk kept;
  std::map<uint32_t, std::vector<Pub>> days, months;  // tariff 1 of A+, in order
  for (const uint32_t wall : {day + 12 * 3600, day + 86400 + 1800}) {
    const EpqsSession r = RunEpqs(wall, {}, &kept, day - 86400);
    for (const Pub& v : r.pubs) {
      if (v.mid == 4901 && v.hasValue) days[v.time].push_back(v);
      if (v.mid == 3301 && v.hasValue) months[v.time].push_back(v);
    }
  }
  EXPECT_EQ(kept.ptr, day + 86400);
  const auto finalLast = [](const std::vector<Pub>& filed, double final) {
    ASSERT_FALSE(filed.empty());
    for (size_t i = 0; i + 1 < filed.size(); ++i) {
      EXPECT_EQ(filed[i].attr, 1 | 8 | ATTR_REPOLL) << i;
      EXPECT_LT(filed[i].value, final) << i;
    }
    EXPECT_EQ(filed.back().attr, 1);
    EXPECT_DOUBLE_EQ(filed.back().value, final);
  };
  ASSERT_EQ(days[day - 86400].size(), 1u);
  finalLast(days[day - 86400], EpqsEnergyMeter::FinalKwh(DayIndex(day - 86400)));
  {
    SCOPED_TRACE("the day running at noon");
    EXPECT_GE(days[day].size(), 2u);
    finalLast(days[day], EpqsEnergyMeter::FinalKwh(DayIndex(day)));
  }
  {
    SCOPED_TRACE("the month running at noon");
    const uint32_t march = Local(2025, 3, 1);
    EXPECT_GE(months[march].size(), 2u);
    finalLast(months[march], EpqsEnergyMeter::FinalKwh(MonthIndex(march)));
  }
  for (const auto& [t, filed] : days)
    if (t > day) {
      for (const Pub& v : filed) EXPECT_EQ(v.attr, 1 | 8 | ATTR_REPOLL) << t;
    }
}

// An LZQM's day walk without kernel jobs (each day's parts: the profiles,
// which this meter holds none of, and for the last six days the day's
// energy) over sessions a minute apart, the first starting seconds before
// midnight, so that the meter's day turns while the walk reads: each day's
// energy is filed once at its own day with the meter's value of that day,
// and the kept pointer never passes a day whose energy was due and neither
// filed nor set aside (a part the bound cut sets its day aside, read in a
// later session).
TEST_F(GemWalks, AnLzqmDayWalkAcrossMidnightFilesEachDayAtItsOwnTime) {
  const uint32_t midnight = Local(2025, 3, 10);
  const uint32_t from = midnight - 4 * 86400;
  meter.asked.clear();
  meter.turnMs = 300;
  std::map<uint32_t, std::vector<double>> filed;
  uint32_t wall = midnight - 2;
  for (int session = 0; session < 12 && (kept.ptr < midnight || !kept.aside.empty()); ++session, wall += 60) {
    const Session s = Run(wall, from, pelvartest::kUsPerByte9600, {}, 7);
    for (const Pub& v : s.filed) filed[v.time].push_back(v.value);
    for (uint32_t day = from; day + 86400 <= kept.ptr; day += 86400) {
      const bool aside = std::any_of(kept.aside.begin(), kept.aside.end(), [&](const WalkDay& w) { return w.day == day; });
      EXPECT_TRUE(filed.count(day) || aside) << day;
    }
  }
  EXPECT_EQ(kept.ptr, midnight);
  EXPECT_TRUE(kept.aside.empty());
  for (uint32_t day = from; day < midnight; day += 86400) {
    const auto f = filed.find(day);
    ASSERT_NE(f, filed.end()) << day;
    EXPECT_EQ(f->second, std::vector<double>{DayCount(DayIndex(day)) / 1000.0}) << day;
  }
  for (const auto& [t, values] : filed) EXPECT_LT(t, midnight) << t;
}

// The same LZQM walk with the meter turning each request round in most of
// its wait (1500 ms of RESP 2000 ms), so that a session's bound holds only
// a few days' parts: a day the bound cut is set aside, and once the walk
// caught up its try comes after the day running, late in the bound. A try
// the bound cut while the meter answered it counts for nothing, the first
// one that set the day aside too (the day is kept with no try): every day
// is filed once at its own day and none is given up. A day the meter is
// silent for is still given up after its sessions' tries, and no other
// day with it; each session that leaves a day set aside ends -12 naming it.
TEST_F(GemWalks, AnLzqmDaySetAsideIsReadWhileTheMeterAnswersIt) {
  const uint32_t midnight = Local(2025, 3, 10);
  const uint32_t from = midnight - 4 * 86400;
  struct Case {
    const char* name;
    int silentDay;  // -1: the meter answers every day
  };
  const Case cases[] = {
      {"the meter answers every day", -1},
      {"the meter is silent for 08.03", DayIndex(midnight - 2 * 86400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = Kept{};
    meter.asked.clear();
    meter.turnMs = 1500;
    meter.silentDay = c.silentDay;
    std::map<uint32_t, std::vector<double>> filed;
    std::map<uint32_t, int> failedTries;  // sessions whose try of a day counted
    int gaveUp = 0, sessions = 0, keptAnswered = 0;
    uint32_t wall = midnight - 2;
    for (; sessions < 20 && (kept.ptr < midnight || !kept.aside.empty()); ++sessions, wall += 60) {
      const Session s = Run(wall, from, pelvartest::kUsPerByte9600, {}, 7);
      for (const Pub& v : s.filed) filed[v.time].push_back(v.value);
      // A day the meter answers is kept set aside with no try counted.
      for (const WalkDay& w : kept.aside) {
        if (DayIndex(w.day) == c.silentDay) continue;
        ++keptAnswered;
        EXPECT_EQ(w.tries, 0u) << walk_aside::DayText(w.day);
      }
      for (const std::string& line : s.info) {
        if (line.find("не прочитаны и пропущены") != std::string::npos) ++gaveUp;
        for (uint32_t day = from; day < midnight; day += 86400)
          if (line.find("Отложенный день " + walk_aside::DayText(day) + " не прочитан") != std::string::npos ||
              (line.find("Отложенные дни с " + walk_aside::DayText(day)) != std::string::npos &&
               line.find("пропущены") != std::string::npos))
            ++failedTries[day];
      }
      if (!kept.aside.empty()) {
        EXPECT_EQ(s.result, -12) << s.error;
        EXPECT_NE(s.error.find("days set aside: " + walk_aside::DayText(kept.aside.front().day)), std::string::npos)
            << s.error;
      }
    }
    // Reached in a bounded number of sessions, with nothing left set aside.
    EXPECT_LE(sessions, 2 + static_cast<int>(walk_aside::kSessions));
    EXPECT_EQ(kept.ptr, midnight);
    EXPECT_TRUE(kept.aside.empty());
    for (uint32_t day = from; day < midnight; day += 86400) {
      SCOPED_TRACE(walk_aside::DayText(day));
      if (DayIndex(day) == c.silentDay) {
        EXPECT_FALSE(filed.count(day));
        EXPECT_EQ(failedTries[day], static_cast<int>(walk_aside::kSessions) - 1);
        continue;
      }
      EXPECT_EQ(failedTries[day], 0);
      const auto f = filed.find(day);
      if (f == filed.end()) {
        ADD_FAILURE() << "never filed";
        continue;
      }
      EXPECT_EQ(f->second, std::vector<double>{DayCount(DayIndex(day)) / 1000.0});
    }
    EXPECT_EQ(gaveUp, c.silentDay < 0 ? 0 : 1);
    EXPECT_GT(keptAnswered, 0);  // the bound did cut days the meter answered
    for (const auto& [t, values] : filed) {
      EXPECT_LT(t, midnight) << t;
      EXPECT_GE(t, from) << t;
    }
  }
  meter.silentDay = -1;
}

// An LZQM's 15-minute load profile comes a half day a request. The
// kernel's jobs of an interval of yesterday morning and one of its
// afternoon; the meter's first series answers the morning and not the
// afternoon (its three tries silent), then answers. The morning's answer
// serves the jobs of its own intervals only: the afternoon's job stays due,
// gets its own read in the session and its value is filed at its own time.
// Before, the morning's answer took the whole day's jobs as done, and the
// afternoon was never asked again: nothing of it filed, the session failed.
TEST_F(GemWalks, AProfileJobOfAnUnansweredHalfDayStaysDue) {
  const uint32_t today = Local(2025, 3, 10);
  const uint32_t morning = today - 86400 + 9 * 3600, afternoon = today - 86400 + 14 * 3600;
  meter.profile = true;
  meter.silentAfternoon = 3;
  meter.turnMs = 50;
  profilePeriod = 900;
  const Session s =
      Run(today + 10 * 3600, today - 86400, pelvartest::kUsPerByte9600, {morning, afternoon}, 7, Mid(2, 0, true));
  EXPECT_EQ(meter.silentAfternoon, 0);
  std::set<uint32_t> filed;
  for (const Pub& v : s.profile) {
    filed.insert(v.time);
    EXPECT_GE(v.time, today - 86400);
    EXPECT_LT(v.time, today);
  }
  EXPECT_EQ(filed.size(), 96u);
  EXPECT_EQ(filed.count(morning), 1u);
  EXPECT_EQ(filed.count(afternoon), 1u);
  EXPECT_EQ(s.result, 1) << s.error;
  meter.profile = false;
  meter.silentAfternoon = 0;
  profilePeriod = 0;
}

// An LZQM's profile asked a second before noon, its answer coming after
// noon (the meter's turnaround): the meter wrote it while the interval from
// 11:45 still ran, so that interval is not filed (its value not final) and
// its kernel job is not served: it stays due and the session ends -12 with
// it left; the intervals before it are filed at their own times. Taken as
// over by the time the answer came, its running value was filed as final.
TEST_F(GemWalks, AnIntervalThatEndsWhileItsAnswerIsOnItsWayIsNotFiled) {
  const uint32_t noon = Local(2025, 3, 10, 12);
  meter.profile = true;
  meter.turnMs = 1500;
  profilePeriod = 900;
  const Session s =
      Run(noon - 1, noon - 86400, pelvartest::kUsPerByte9600, {noon - 900}, 7, Mid(2, 0, true));
  std::set<uint32_t> filed;
  for (const Pub& v : s.profile) filed.insert(v.time);
  ASSERT_FALSE(filed.empty());
  EXPECT_EQ(*filed.rbegin(), noon - 1800);
  EXPECT_EQ(filed.count(noon - 900), 0u);
  EXPECT_EQ(s.endCode, -12) << s.error;
  EXPECT_EQ(s.end, "1 unexecuted items");
  meter.profile = false;
  profilePeriod = 0;
}

}  // namespace
