// An Izodr computer's hourly sheets (type 30) walked over whole sessions on
// the meter clock, without kernel jobs: each session a new driver instance
// handed only what the kernel keeps for the device (the archive's position
// and the days set aside, from the session's "READPTR=" lines). The
// computer lives in memory on the line's time: it echoes every command
// byte, keeps the sheet date it was set (ЗА), and answers the hourly sheet
// request with the rows of that operational day that were over on its
// clock, or for a day that fails with a sheet cut short or with silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "IzodrFixture.h"
#include "MeterClock.h"
#include "session/Steps.h"
#include "tests/SlowLine.h"
#include "times.h"

namespace {

using namespace izt;

constexpr uint32_t kDay = 86400;

// How the computer answers a day's sheet: whole; cut short before its
// table; silent; or with a row in the middle of its table garbled on the
// line (a letter where a digit of its time was), so that the table reads
// no further.
enum class Fate { kSheet, kShort, kSilent, kGarbled };

// The computer: each command byte echoed; a whole command (its terminator
// 0x10) carried out: form 34 sets the sheet date, form 56 answers the
// hourly sheet of that date (every hour of the operational day over on
// its clock, 11:00 of the day to 10:00 of the next), the others nothing.
struct Computer {
  std::function<Fate(uint32_t day)> fate = [](uint32_t) { return Fate::kSheet; };
  std::vector<uint32_t> asked;  // each hourly sheet's operational day
  std::string command;
  uint32_t date = 0;  // the date last set, local midnight
  int32_t offset = 0;  // its clock against the computer's that polls it, s

  std::string Take(const std::string& written, uint32_t now) {
    std::string out;
    for (char c : written) {
      out += c;
      command += c;
      if (c != 0x10 || command.size() < 4) continue;
      const int form = command[1] * 10 + command[2];
      if (form == 34 && command.size() >= 12) {
        struct tm f {};
        f.tm_mday = command[3] * 10 + command[4];
        f.tm_mon = command[6] * 10 + command[7] - 1;
        f.tm_year = 100 + command[9] * 10 + command[10];
        f.tm_isdst = -1;
        date = static_cast<uint32_t>(mktime(&f));
      } else if (form == 56) {
        out += Sheet(now);
      }
      command.clear();
    }
    return out;
  }

 private:
  std::string Sheet(uint32_t now) {
    const uint32_t day = date + kOpHour * 3600;
    asked.push_back(day);
    const Fate f = fate(day);
    if (f == Fate::kSilent) return "";
    if (f == Fate::kShort) return "oe-22dm.01            1234\r\n\x07";
    std::string s = "oe-22dm.01            1234\r\nzawod\r\nkotelxnaq\r\n\r\n  wedomostx\r\n\r\n\r\n\r\n\r\n\r\n"
                    "!wremq ! t ! p ! dp ! v ! pauza !\r\n--------\r\n";
    for (uint32_t end = day + 3600; end <= day + kDay && end <= now; end += 3600) {
      const time_t e = end;
      struct tm l {};
      localtime_r(&e, &l);
      char row[96];
      snprintf(row, sizeof row, "%02d:00 %02d:%02d:%02d -1.5 0.5 2 %u 0\r\n", l.tm_hour, l.tm_mday, l.tm_mon + 1,
               l.tm_year % 100, end / 3600 % 1000);
      if (f == Fate::kGarbled && end == day + 12 * 3600) row[1] = 'O';
      s += row;
    }
    return s + "--------\r\n\x07";
  }
};

struct Session {
  int result = 0;
  std::string error;
  std::vector<std::string> log;
  std::map<uint32_t, std::vector<double>> filed;  // 4005 by hour
  std::vector<uint32_t> due;  // the jobs still due as the step ended, by time
  int endCode = 0;  // the reason the session ends short, as stated
  std::string end;
};

class IzodrWalks : public ::testing::Test {
 protected:
  void SetUp() override { Kernel().ReduceSecond.store(&OpReduce); }

  // One session at the wall time `wall`, a stored-values request without
  // kernel jobs, handed the walk the kernel keeps; with `jobs`, the kernel's
  // jobs of the hourly standard volume (4005) dated at those hours. The
  // line takes `usPerByte` a byte, whatever speed the driver reckons with.
  Session Run(uint32_t wall, const std::vector<uint32_t>& jobs = {},
              uint64_t usPerByte = pelvartest::kUsPerByte9600) {
    Session s;
    pelvartest::SlowLine d;
    d.meterBaud = 9600;
    d.izodrPauseMs = 0;
    _devdef* dev = d.OneDevice("SERNUMB=OEiz_1234 PROTMODE=30 RESP=2000 REVERS=0");
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 30;
    p->clockOffset = computer.offset;  // as the session's start measured it
    dev->walk = walk;
    dev->walkHanded = true;
    dev->req = REQ_ARC;
    computer.command.clear();
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, usPerByte, wall};
    ts::ScopedClock use{&clock};
    d.answer = [&](const std::string& written) {
      d.Messages();
      const std::string reply = computer.Take(written, static_cast<uint32_t>(ts::Now() + computer.offset));
      if (!reply.empty()) d.Queue(reply, 5);
      return std::string();
    };
    if (!jobs.empty()) {
      p->kernelJobs = 1;
      for (uint32_t t : jobs) {
        std::string line = "JOB=" + std::to_string(t) + ",4005";
        EXPECT_EQ(d.DevString(dev, line.data()), 1);
      }
      for (const auto& [t, id] : otherJobs) {
        std::string line = "JOB=" + std::to_string(t) + "," + std::to_string(id);
        EXPECT_EQ(d.DevString(dev, line.data()), 1);
      }
    }
    d.CorrectorJobs(dev);
    s.result = d.StoredValues(dev, 1);
    s.endCode = dev->endCode;
    s.end = dev->endReason;
    for (const QueEntry& e : p->jobs.Snapshot(true)) s.due.push_back(e.time);
    std::sort(s.due.begin(), s.due.end());
    char text[1024];
    d.GetLastError(text, sizeof text);
    s.error = text;
    std::vector<std::string> lines;
    for (const auto& [type, line] : d.Messages()) {
      if (type == MSG_KERNEL && line.rfind("READPTR=1 ", 0) == 0) {
        std::string copy = line;
        KeyPar pairs[8];
        WalkState w;
        EXPECT_GE(Syntax(copy.data(), pairs, 8), 2) << line;
        EXPECT_TRUE(ReadWalkState(pairs, &w)) << line;
        if (w.hasAside) walk.aside = w.aside;
        for (const WalkPos& wp : w.pos) MoveWalkPos(&walk.pos, wp.archive, wp.t);
      }
      if (type == MSG_KERNEL) lines.push_back(line);
      s.log.push_back(line);
    }
    for (const Pub& v : iec::Parse(lines))
      if (v.mid == 4005 && v.archive && v.hasValue) s.filed[v.time].push_back(v.value);
    return s;
  }
  static bool Has(const Session& s, const std::string& part) {
    return std::any_of(s.log.begin(), s.log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }) ||
           s.error.find(part) != std::string::npos;
  }
  static std::string DayText(uint32_t t) { return walk_aside::DayText(t); }

  tk::TzPin tz{"Europe/Moscow"};
  tst::SessionKernel kernel;
  Computer computer;
  WalkState walk;
  std::vector<std::pair<uint32_t, uint32_t>> otherJobs;  // {time, id}: the kernel's jobs of other objects
};

// A past operational day whose sheet came cut short, or never came, is set
// aside and the walk reads on to the day running; the next two sessions
// try it once each after the rest and end -12 naming it, the third gives it
// up (logged with its span), and no later session asks it. One the computer
// answers in the second session is filed there, at its own hours, and that
// session ends well. Every hour over before the day running is filed once,
// with its own value, but those of a day given up.
TEST_F(IzodrWalks, ASheetThatDidNotFileIsSetAsideTriedInTheNextSessionsThenGivenUp) {
  const uint32_t from = kNow - 3 * kDay - 5 * 3600;  // 11.03 10:00
  const uint32_t bad = from + kDay;  // 12.03 10:00 to 13.03 10:00
  const uint32_t running = from + 3 * kDay;  // 14.03 10:00, the day running at 15:00
  struct Case {
    const char* name;
    Fate fate;
    bool answeredLater;
  } const cases[] = {{"cut short", Fate::kShort, false},
                     {"silence", Fate::kSilent, false},
                     {"answered later", Fate::kShort, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walk = WalkState{};
    MoveWalkPos(&walk.pos, 4, from);
    computer.asked.clear();
    std::map<uint32_t, std::vector<double>> filed;
    std::vector<size_t> asks;
    for (int session = 1; session <= 5; ++session) {
      SCOPED_TRACE(session);
      computer.fate = [&](uint32_t day) {
        return day == bad && !(c.answeredLater && session > 1) ? c.fate : Fate::kSheet;
      };
      const size_t before = computer.asked.size();
      const Session s = Run(kNow + static_cast<uint32_t>(session - 1) * 600);
      asks.push_back(static_cast<size_t>(std::count(computer.asked.begin() + static_cast<long>(before),
                                                    computer.asked.end(), bad)));
      for (const auto& [t, v] : s.filed)
        if (t < running) filed[t].insert(filed[t].end(), v.begin(), v.end());
      EXPECT_EQ(WalkPosOf(walk.pos, 4), running);
      const bool aside = c.answeredLater ? session < 2 : session < 3;
      if (aside) {
        EXPECT_EQ(s.result, -12) << s.error;
        EXPECT_TRUE(Has(s, "1 days set aside: archive 4 " + DayText(bad))) << s.error;
        ASSERT_EQ(walk.aside.size(), 1u);
        EXPECT_EQ(walk.aside[0], (WalkDay{bad, static_cast<uint32_t>(session), 4}));
      } else {
        EXPECT_EQ(s.result, 1) << s.error;
        EXPECT_TRUE(walk.aside.empty());
      }
      if (session == 3 && !c.answeredLater) {
        EXPECT_TRUE(Has(s, "Отложенные окна архива 4 с " + DayText(bad) + " до " + DayText(bad + kDay) +
                               " не прочитаны и пропущены"));
      }
      if (session == 2 && c.answeredLater) {
        EXPECT_TRUE(Has(s, "Отложенное окно архива 4 с " + DayText(bad) + " прочитано"));
      }
    }
    EXPECT_EQ(asks, c.answeredLater ? (std::vector<size_t>{1, 1, 0, 0, 0}) : (std::vector<size_t>{1, 1, 1, 0, 0}));
    for (uint32_t h = from; h < running; h += 3600) {
      const bool lost = h >= bad && h < bad + kDay && !c.answeredLater;
      const auto f = filed.find(h);
      EXPECT_EQ(f == filed.end() ? 0u : f->second.size(), lost ? 0u : 1u) << DayText(h);
      if (f == filed.end()) continue;
      for (double v : f->second) EXPECT_DOUBLE_EQ(v, (h + 3600) / 3600 % 1000) << DayText(h);
    }
  }
}

// A past day's sheet whose table a garbled row ends early (the hours after
// it not read) is not taken as the day's: the day is set aside, the walk
// reads on, and the next session asks it again and files the rest of its
// hours. None is lost; those filed twice keep their own value.
TEST_F(IzodrWalks, ASheetWhoseTableEndsEarlyIsAskedAgain) {
  const uint32_t from = kNow - 3 * kDay - 5 * 3600;  // 11.03 10:00
  const uint32_t bad = from + kDay;  // 12.03 10:00 to 13.03 10:00
  const uint32_t running = from + 3 * kDay;
  MoveWalkPos(&walk.pos, 4, from);
  std::map<uint32_t, std::vector<double>> filed;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    computer.fate = [&](uint32_t day) { return day == bad && session == 1 ? Fate::kGarbled : Fate::kSheet; };
    const Session s = Run(kNow + static_cast<uint32_t>(session - 1) * 600);
    for (const auto& [t, v] : s.filed)
      if (t < running) filed[t].insert(filed[t].end(), v.begin(), v.end());
    EXPECT_EQ(WalkPosOf(walk.pos, 4), running);
    if (session == 1) {
      EXPECT_EQ(s.result, -12) << s.error;
      EXPECT_EQ(walk.aside, (std::vector<WalkDay>{{bad, 1, 4}}));
    } else {
      EXPECT_EQ(s.result, 1) << s.error;
      EXPECT_TRUE(walk.aside.empty());
    }
  }
  for (uint32_t h = from; h < running; h += 3600) {
    const auto f = filed.find(h);
    EXPECT_NE(f, filed.end()) << DayText(h);
    if (f == filed.end()) continue;
    for (double v : f->second) EXPECT_DOUBLE_EQ(v, (h + 3600) / 3600 % 1000) << DayText(h);
  }
}

// With the kernel's jobs of a past operational day's hours, a sheet whose
// table a garbled row ends early files the hours before it; the jobs of
// the hours after it are not taken as done: they are left due, and the
// next session, asked by the kernel for the hours still missing, files
// them (the sheet is the whole day's: the hours filed before come again
// with their own values). Every hour is filed.
TEST_F(IzodrWalks, KernelJobsOfHoursASheetDidNotFileStayDue) {
  const uint32_t day = kNow - 2 * kDay - 5 * 3600;  // 12.03 10:00 to 13.03 10:00
  std::map<uint32_t, std::vector<double>> filed;
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    // What the kernel asks: the day's hours it holds no value of.
    std::vector<uint32_t> jobs;
    for (uint32_t h = day; h < day + kDay; h += 3600)
      if (!filed.count(h)) jobs.push_back(h);
    if (jobs.empty()) break;
    EXPECT_LT(session, 3);
    computer.fate = [&](uint32_t) { return session == 1 ? Fate::kGarbled : Fate::kSheet; };
    const Session s = Run(kNow + static_cast<uint32_t>(session - 1) * 600, jobs);
    for (const auto& [t, v] : s.filed) filed[t].insert(filed[t].end(), v.begin(), v.end());
    if (session == 1) {
      // The jobs of the hours from the garbled row on are left due.
      std::vector<uint32_t> left;
      for (uint32_t h = day + 11 * 3600; h < day + kDay; h += 3600) left.push_back(h);
      EXPECT_EQ(s.due, left);
      // The hours before the garbled row, and none after it.
      EXPECT_EQ(filed.size(), 11u);
      EXPECT_EQ(filed.rbegin()->first, day + 10 * 3600);
    } else {
      EXPECT_EQ(s.result, 1) << s.error;
    }
  }
  for (uint32_t h = day; h < day + kDay; h += 3600) {
    const auto f = filed.find(h);
    EXPECT_NE(f, filed.end()) << DayText(h);
    if (f == filed.end()) continue;
    for (double v : f->second) EXPECT_DOUBLE_EQ(v, (h + 3600) / 3600 % 1000) << DayText(h);
  }
}

// The kernel's jobs of the hours of the operational day running (10:00 to
// 14:00 at 15:00), the Izodr computer's clock 20 minutes behind: its sheet
// holds the hours up to 14:00, each filed at its own hour with its value;
// the job of the hour from 14:00, not over on its clock, is neither served
// nor taken as done: it stays due and the session ends -12 with it left.
// The next session, after the computer closed that hour, files it.
TEST_F(IzodrWalks, KernelJobsOfAnHourNotOverOnTheComputersClockStayDue) {
  const uint32_t running = kNow - 5 * 3600;  // 14.03 10:00
  computer.offset = -1200;
  std::vector<uint32_t> jobs;
  for (uint32_t h = running; h < kNow; h += 3600) jobs.push_back(h);
  const Session one = Run(kNow, jobs);
  EXPECT_EQ(one.due, std::vector<uint32_t>{kNow - 3600});
  EXPECT_EQ(one.endCode, -12) << one.error;
  EXPECT_EQ(one.end, "1 unexecuted items");
  EXPECT_TRUE(Has(one, "Период с " + DayText(kNow - 3600) + " не закончился на часах счётчика при запросе"));
  ASSERT_EQ(one.filed.size(), 4u);
  for (const auto& [t, v] : one.filed) {
    EXPECT_LT(t, kNow - 3600) << DayText(t);
    EXPECT_EQ(v, std::vector<double>{static_cast<double>((t + 3600) / 3600 % 1000)}) << DayText(t);
  }
  const Session two = Run(kNow + 1800, one.due);
  EXPECT_TRUE(two.due.empty());
  EXPECT_EQ(two.result, 1) << two.error;
  EXPECT_EQ(two.endCode, 0) << two.end;
  ASSERT_TRUE(two.filed.count(kNow - 3600));
  EXPECT_EQ(two.filed.at(kNow - 3600), std::vector<double>{static_cast<double>(kNow / 3600 % 1000)});
  computer.offset = 0;
}

// The same computer 20 minutes behind, the kernel's job of the hourly
// temperature (queued first) for the hour from 14:00 of the day running and
// one of the standard volume of yesterday's hour from 12:00: the sheet of
// yesterday is asked once and serves its job; the one of the hour not over
// stays due and the session ends -12 with it left.
TEST_F(IzodrWalks, AnOlderHoursJobIsServedBesideOneNotOver) {
  const uint32_t yesterday = kNow - kDay - 3 * 3600;  // 13.03 12:00
  computer.offset = -1200;
  computer.asked.clear();
  otherJobs = {{kNow - 3600, 4001}};
  const Session s = Run(kNow, {yesterday});
  otherJobs.clear();
  computer.offset = 0;
  EXPECT_EQ(computer.asked, std::vector<uint32_t>{kNow - kDay - 5 * 3600});
  EXPECT_EQ(s.due, std::vector<uint32_t>{kNow - 3600});
  EXPECT_EQ(s.endCode, -12) << s.error;
  EXPECT_EQ(s.end, "1 unexecuted items");
  ASSERT_TRUE(s.filed.count(yesterday));
  EXPECT_EQ(s.filed.at(yesterday), std::vector<double>{static_cast<double>((yesterday + 3600) / 3600 % 1000)});
}

// A computer slower than the speed the driver reckons with (9600 Bd), so
// that the step's bound cuts a day's sheet while the computer still sends
// it: that try counts for nothing, also the first one that set the day
// aside (kept with no try, "ASIDE=<day>:0:4"), and the next session reads
// the day. Every hour over before the day running is filed once, with its
// own value; no day is given up.
TEST_F(IzodrWalks, ASheetTheBoundCutWhileTheComputerSentItCountsNoTry) {
  constexpr uint64_t kSlowUsPerByte = 18000;  // about 600 Bd
  const uint32_t from = kNow - 3 * kDay - 5 * 3600;  // 11.03 10:00
  const uint32_t running = from + 3 * kDay;
  MoveWalkPos(&walk.pos, 4, from);
  std::map<uint32_t, std::vector<double>> filed;
  int keptCut = 0, session = 1;
  for (; session <= 5; ++session) {
    SCOPED_TRACE(session);
    const Session s = Run(kNow + static_cast<uint32_t>(session - 1) * 600, {}, kSlowUsPerByte);
    for (const auto& [t, v] : s.filed)
      if (t < running) filed[t].insert(filed[t].end(), v.begin(), v.end());
    EXPECT_FALSE(Has(s, "не прочитаны и пропущены"));
    for (const WalkDay& w : walk.aside) {
      ++keptCut;
      EXPECT_EQ(w.tries, 0u) << DayText(w.day);
    }
    if (WalkPosOf(walk.pos, 4) == running && walk.aside.empty()) break;
  }
  EXPECT_GT(keptCut, 0);  // the bound did cut a sheet the computer sent
  EXPECT_LE(session, 3);
  EXPECT_EQ(WalkPosOf(walk.pos, 4), running);
  EXPECT_TRUE(walk.aside.empty());
  for (uint32_t h = from; h < running; h += 3600) {
    const auto f = filed.find(h);
    EXPECT_NE(f, filed.end()) << DayText(h);
    if (f == filed.end()) continue;
    for (double v : f->second) EXPECT_DOUBLE_EQ(v, (h + 3600) / 3600 % 1000) << DayText(h);
  }
}

}  // namespace
