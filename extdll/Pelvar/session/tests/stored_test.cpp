// Step 4 of a session by the meter's type: the readers run for the stored
// values, with and without kernel jobs, and the correctors' write list.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "MemInd.h"
#include "SessionEnds.h"
#include "iec1142/IEC1142.h"
#include "readout/Obis.h"
#include "session/Steps.h"
#include "StepFixture.h"

namespace {

using Stored = StepTest;
using S = ReaderStandIn;

// With the read pointer today no day is over: the walk asks no daily
// register (today has no archive record yet) and reads today's profile so
// far, which leaves the pointer where it was.
TEST_F(Stored, ElvinWithTheReadPointerTodayReadsNoDaysButTodaysProfile) {
  _devdef* dev = Device(1);
  dev->readPtr = kToday + 60;
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{Rd(0x50, 1, 0), Rd(0xD0, -1, 0), Rd(0x50, 2, 0), Rd(0xD0, -1, 0),
                            S::Fmt("ReadLP_Elvin %u", kToday)}));
}

// The days walk oldest first from the read pointer's day: a day's register,
// its load profile and its parameter profile; a day without a profile (NAK)
// is said and read on.
TEST_F(Stored, ElvinWithoutAProfileGoesOnWithTheNextDay) {
  _devdef* dev = Device(1);
  PelvarDriver::Plc(dev)->elvinOptions = 0x10 | 0x100;
  dev->readPtr = kToday - 2 * kDay + 100;
  d.Answer(S::Fmt("ReadLP_Elvin %u", kToday - kDay), {-15});
  tst::Drain(d);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{Rd(0x50, 1, 0), Rd(0xC0, -1, 0), Rd(0x50, 2, 0), Rd(0xC0, -1, 0), Rd(0x40, 2, 0),
                            S::Fmt("ReadLP_Elvin %u", kToday - 2 * kDay),
                            S::Fmt("ReadLP_ElvinParDay %u", kToday - 2 * kDay), Rd(0x40, 1, 0),
                            S::Fmt("ReadLP_Elvin %u", kToday - kDay), S::Fmt("ReadLP_ElvinParDay %u", kToday - kDay),
                            S::Fmt("ReadLP_Elvin %u", kToday), S::Fmt("ReadLP_ElvinParDay %u", kToday)}));
  EXPECT_EQ(Logged("NAK : вероятно ГН отсутсвует\n"), 1);
}

// With option 0x08 each day's register is followed by the pair at its
// start; a record of the pair the meter does not keep (NAK) is none, and the
// walk reads on to the newer days.
TEST_F(Stored, ElvinPairsOfDailyRegistersGoOnPastNak) {
  _devdef* dev = Device(1);
  PelvarDriver::Plc(dev)->elvinOptions = 0x08 | 0x02 | 0x04;
  EXPECT_EQ(d.StoredValues(dev, 3), 3);  // option 0x04: nothing stored
  EXPECT_TRUE(d.calls.empty());
  PelvarDriver::Plc(dev)->elvinOptions = 0x08 | 0x02;
  dev->readPtr = kToday - 2 * kDay;
  d.Answer(Rd(0x54, 2, 0), {-15});
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{Rd(0x50, 1, 0), Rd(0xD0, -1, 0), Rd(0x50, 2, 0), Rd(0xD0, -1, 0), Rd(0x40, 2, 0),
                            Rd(0x44, 2, 0), Rd(0x54, 2, 0), S::Fmt("ReadLP_ElvinNew %u", kToday - 2 * kDay),
                            Rd(0x40, 1, 0), Rd(0x44, 1, 0), Rd(0x54, 1, 0), S::Fmt("ReadLP_ElvinNew %u", kToday - kDay),
                            S::Fmt("ReadLP_ElvinNew %u", kToday)}));
}

// The walk asks no day the meter cannot name: the older load profile names
// none further back than 70 days (the day's register is still asked), the
// newer one names each by its date.
TEST_F(Stored, ElvinWalkAsksNoProfileDayTheMeterCannotName) {
  for (const uint32_t options : {0u, 0x02u}) {
    SCOPED_TRACE(options);
    d.Reset();
    _devdef* dev = Device(1);
    PelvarDriver::Plc(dev)->elvinOptions = options;
    dev->MAXDAYS = 100;
    dev->readPtr = kToday - 72 * kDay;
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    const char* profile = options ? "ReadLP_ElvinNew %u" : "ReadLP_Elvin %u";
    const auto asked = [&](const std::string& c) { return std::count(d.calls.begin(), d.calls.end(), c); };
    for (uint32_t back = 72; back >= 70; --back) {
      EXPECT_EQ(asked(Rd(0x40, static_cast<int>(back), 0)), 1) << back;
      EXPECT_EQ(asked(S::Fmt(profile, kToday - back * kDay)), options || back <= 70 ? 1 : 0) << back;
    }
    EXPECT_EQ(asked(Rd(0x40, 0, 0)), 0);
    EXPECT_EQ(d.calls.back(), S::Fmt(profile, kToday));
  }
}

// An older-form profile day further back than the meter names is never
// counted as read silently: the walk says the run of such days once ("ГН с
// <day> до <day>: дальше 70 суток ...") and moves the pointer past them,
// their registers read as any day's; a kernel job of such a day is not
// asked but given up, said with the jobs given up, and the step goes on.
TEST_F(Stored, ElvinOlderProfileDaysBeyondWhatTheMeterNamesAreSaid) {
  const std::string walkLine = "ГН с " + walk_aside::DayText(kToday - 73 * kDay) + " до " +
                               walk_aside::DayText(kToday - 70 * kDay) + ": дальше 70 суток счётчик не называет, не прочитан\n";
  {
    _devdef* dev = Device(1);
    dev->MAXDAYS = 100;
    dev->readPtr = kToday - 73 * kDay;
    tst::Drain(d);
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    EXPECT_EQ(Logged(walkLine), 1);
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), Rd(0x40, 71, 0)), 1);
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), S::Fmt("ReadLP_Elvin %u", kToday - 71 * kDay)), 0);
    EXPECT_EQ(dev->readPtr, kToday);
  }
  d.Reset();
  _devdef* dev = Device(1);
  dev->MAXDAYS = 100;
  for (uint32_t back : {75u, 74u, 2u}) Job(dev, kToday - back * kDay + 3600, Key2MemInd(0x80 << 16, 1));
  Job(dev, kToday - 74 * kDay + 7200, Key2MemInd(0x80 << 16 | 2, 1));
  tst::Drain(d);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, Calls{S::Fmt("ReadLP_Elvin %u", kToday - 2 * kDay)});
  EXPECT_EQ(Logged("ГН с " + walk_aside::DayText(kToday - 75 * kDay) + " до " + walk_aside::DayText(kToday - 73 * kDay) +
                   ": дальше 70 суток счётчик не называет, не прочитан, заданий снято: 3\n"),
            1);
}

TEST_F(Stored, ElvinJobsReadTheirRegisters) {
  _devdef* dev = Device(1);
  PelvarDriver::Plc(dev)->elvinOptions = 0x08;
  Job(dev, kNow - 2 * kDay, Key2MemInd(0x80 << 16, 1));
  Job(dev, 1, Key2MemInd(0x10 << 16, 0));
  dev->req = REQ_CUR | REQ_ARC;
  d.StoredValues(dev, 1);
  EXPECT_EQ(d.calls, (Calls{Rd(0x10, -1, 0), S::Fmt("ReadLP_Elvin %u", kToday - 2 * kDay)}));
  EXPECT_EQ(dev->req, REQ_ARC);
  EXPECT_EQ(PelvarDriver::Plc(dev)->kernelJobs, 0);
  EXPECT_EQ(PelvarDriver::Plc(dev)->jobs.Count(), 0u);
}

// One read of the parameter profile serves all its jobs: after it failed
// the others stay due unasked, and so does its own.
TEST_F(Stored, ElvinParameterProfileFailedIsAskedOnce) {
  _devdef* dev = Device(1);
  Job(dev, kToday - kDay, 0x2200100);
  Job(dev, kToday - kDay + 600, 0x2201000);
  d.Answer(S::Fmt("ReadLP_ElvinPar %u", kToday - kDay), {-7});
  tst::Drain(d);
  EXPECT_EQ(d.StoredValues(dev, 1), -7);
  EXPECT_EQ(d.calls, Calls{S::Fmt("ReadLP_ElvinPar %u", kToday - kDay)});
  bool left = false;
  for (auto& [type, text] : tst::Drain(d)) left |= text.rfind("*** Незавершено, iQue=2", 0) == 0;
  EXPECT_TRUE(left);
}

TEST_F(Stored, IndigoWithoutHistoryNeverReadsCB00) {
  _devdef* dev = Device(2);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->indigoHist = 5;
  p->groupMask = 0x1E;
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{Rd(0xCE00, -1, 0), Rd(0xCA00, -1, 0), Rd(0xCC00, -1, 0), Rd(0xCD00, -1, 0)}));
  d.Reset();
  p->groupMask = 0x40 | 0x04 | 0x20;
  p->indigoHist = 1;
  dev->readPtr = kToday - kDay;
  d.Answer(Rd(0xCE01, -1, 0), {-17});
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  // Without kernel jobs the profile is walked day by day from the pointer.
  EXPECT_EQ(d.calls, (Calls{Rd(0xCE00, -1, 0), Rd(0xCE01, -1, 0), Rd(0xCB01, -1, 0),
                            S::Fmt("ReadLoad %u day", kToday - kDay), S::Fmt("ReadLoad %u day", kToday)}));
  EXPECT_EQ(dev->readPtr, kToday);
}

TEST_F(Stored, LandisGyrJobsByDayAndChannel) {
  struct Case {
    uint32_t type;
    uint32_t id;
    int channel;
  };
  for (const Case& c : {Case{4, 90, 1}, Case{9, 90, 98}, Case{52, 0xFFFFFFA1u, 98}, Case{120, 5, 1}}) {
    SCOPED_TRACE(c.type);
    d.Reset();
    _devdef* dev = Device(c.type, "SERNUMB=S1 PASSW=1");
    Job(dev, kToday - kDay + 3600, c.id);
    Job(dev, kToday - kDay + 7200, c.id);  // the same day: served by the first
    Job(dev, kToday - kDay, 150);
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    Calls want{"OpenDev 1", S::Fmt("ReadLP_LG %u %u %d", kToday - kDay + 3600, kToday, c.channel)};
    if (c.type == 4) want.push_back(Rd(0xC003, -1, 2));
    EXPECT_EQ(d.calls, want);
    EXPECT_TRUE(Pending(dev).empty());
  }
}

// A Landis+Gyr day with jobs of both its load profile and its logbook: each
// is read once, the profile's read serving the profile's jobs only and the
// logbook's its own; neither is taken as done by the other's read (its
// values never filed).
TEST_F(Stored, LandisGyrProfileAndLogbookJobsOfADayAreEachRead) {
  for (const uint32_t logbook : {90u, 0xFFFFFFA1u}) {
    SCOPED_TRACE(logbook);
    d.Reset();
    _devdef* dev = Device(9, "SERNUMB=S1");
    Job(dev, kToday - kDay + 3600, 5);
    Job(dev, kToday - kDay + 7200, 5);
    Job(dev, kToday - kDay + 3600, logbook);
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    Calls reads;
    for (const std::string& call : d.calls)
      if (call.rfind("ReadLP_", 0) == 0) reads.push_back(call);
    EXPECT_EQ(reads, (Calls{S::Fmt("ReadLP_LG %u %u 1", kToday - kDay + 3600, kToday),
                            S::Fmt("ReadLP_LG %u %u 98", kToday - kDay + 3600, kToday)}));
    EXPECT_TRUE(Pending(dev).empty());
  }
}

// A current-value job (time 1) or one after the meter's clock of a load
// profile reads the meter's today, not a day of 1970 nor one still to come;
// the current-value job is done by it, the one after the meter's clock
// stays due, its record not written yet.
TEST_F(Stored, ProfileJobsOfNowAndOfTheFutureReadTheMetersToday) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t id;
    std::string read;  // the day's read
  };
  const Case cases[] = {
      {"ZMB", 4, 90, S::Fmt("ReadLP_LG %u %u 1", kToday, kToday + kDay)},
      {"ZMD", 9, 90, S::Fmt("ReadLP_LG %u %u 98", kToday, kToday + kDay)},
      {"LZQJ-XC", 42, 97, S::Fmt("ReadLP_LG %u %u 2", kToday, kToday + kDay)},
      {"A1140", 39, 550000, S::Fmt("ReadLP_A1140 %u", kToday)},
  };
  for (const Case& c : cases)
    for (const uint32_t time : {1u, kToday + 40 * kDay}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(time));
      d.Reset();
      _devdef* dev = Device(c.type, "SERNUMB=S1 PASSW=1");
      Job(dev, time, c.id);
      d.StoredValues(dev, 1);
      EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), c.read), 1);
      for (const std::string& call : d.calls)
        EXPECT_TRUE(call.rfind("ReadLP_", 0) != 0 || call == c.read) << call;
      // (The A1140 step empties its queue once done: what it left is told
      // by the session's end.)
      EXPECT_EQ(Pending(dev).size(), time == 1 || c.type == 39 ? 0u : 1u);
    }
}

// The meter's clock behind the computer's (10 and 40 minutes): a profile
// job of today stamped after the meter's time as the day's request went out
// has no record yet; it stays due, the day is asked once whatever the jobs
// of it, those stamped up to the meter's time are done, and the session
// ends -12 counting the jobs left. For every job step of the programming-
// mode profiles (Landis+Gyr, LZQJ-XC) and the A1140's.
TEST_F(Stored, ProfileJobsAfterTheMetersClockStayDueAndTheDayIsReadOnce) {
  struct Family {
    const char* what;
    uint32_t type;
    uint32_t id;
    std::string read;  // today's read
  };
  const Family families[] = {
      {"ZMB", 4, 90, S::Fmt("ReadLP_LG %u %u 1", kNow - 3600, kToday + kDay)},
      {"ZMD", 9, 90, S::Fmt("ReadLP_LG %u %u 98", kNow - 3600, kToday + kDay)},
      {"ZMR", 52, 0xFFFFFFA1u, S::Fmt("ReadLP_LG %u %u 98", kNow - 3600, kToday + kDay)},
      {"Iskra", 120, 5, S::Fmt("ReadLP_LG %u %u 1", kNow - 3600, kToday + kDay)},
      {"LZQJ-XC", 42, 5, S::Fmt("ReadLP_LG %u %u 1", kNow - 3600, kToday + kDay)},
      {"A1140", 39, 550000, S::Fmt("ReadLP_A1140 %u", kNow - 3600)},
  };
  const uint32_t stamps[] = {kNow - 3600, kNow - 1800, kNow};  // 11:30, 12:00, 12:30
  for (const Family& f : families)
    for (const int lag : {10, 40}) {
      SCOPED_TRACE(testing::Message() << f.what << ", the meter " << lag << " min behind");
      d.Reset();
      tst::Drain(d);
      _devdef* dev = Device(f.type, "SERNUMB=S1");
      dev->plc->clockOffset = -60 * lag;
      d.curDev = dev;
      for (const uint32_t t : stamps) Job(dev, t, f.id);
      const int r = d.StoredValues(dev, 1);
      // The day asked once, from its first job.
      Calls reads;
      for (const std::string& call : d.calls)
        if (call.rfind("ReadLP_", 0) == 0) reads.push_back(call);
      EXPECT_EQ(reads, Calls{f.read});
      std::vector<uint32_t> due;
      for (const QueEntry& e : Pending(dev)) due.push_back(e.time);
      const uint32_t meter = kNow - 60 * lag;
      std::vector<uint32_t> want;
      for (const uint32_t t : stamps)
        if (t > meter) want.push_back(t);
      // (The A1140 step empties its queue once done: what it left is told
      // by the session's end.)
      if (f.type != 39) {
        EXPECT_EQ(due, want);
      }
      tst::Drain(d);
      EXPECT_EQ(d.SessionEnd(dev, r), -12);
      bool told = false;
      for (auto& [type, text] : tst::Drain(d))
        if (type == MSG_SESSION_FAIL)
          told = text.find(std::to_string(want.size()) + " unexecuted items") != std::string::npos;
      EXPECT_TRUE(told);
    }
}

// A day whose read failed, did not end or came in part stays due with every
// job of it; the days after it are not asked.
TEST_F(Stored, LandisGyrDayNotReadWholeStaysDue) {
  for (const uint32_t type : {4u, 9u, 52u, 120u})
    for (const int result : {-8, -10, int{PelvarDriver::kPartRead}}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", result " << result);
      d.Reset();
      _devdef* dev = Device(type);
      PelvarDriver::Plc(dev)->optionSelect[2] = '1';
      Job(dev, kToday - 2 * kDay + 3600, 5);
      Job(dev, kToday - 2 * kDay + 7200, 5);
      Job(dev, kToday - kDay, 5);
      d.Answer(S::Fmt("ReadLP_LG %u %u 1", kToday - 2 * kDay + 3600, kToday - kDay), {result});
      EXPECT_EQ(d.StoredValues(dev, 1), result);
      EXPECT_EQ(d.calls, Calls{S::Fmt("ReadLP_LG %u %u 1", kToday - 2 * kDay + 3600, kToday - kDay)});
      EXPECT_EQ(Pending(dev).size(), 3u);
    }
}

// A Landis+Gyr job step its bound cut asks no day after it, ends -12 saying
// the days' jobs left, whether the day read as the bound passed was read
// whole or failed with it, and the jobs stay due.
TEST_F(Stored, LandisGyrStepCutByItsBoundEndsSayingTheJobsLeft) {
  for (const int result : {1, -8}) {
    SCOPED_TRACE(result);
    d.Reset();
    _devdef* dev = Device(9, "SERNUMB=S1 RESP=7000");
    PelvarDriver::Plc(dev)->optionSelect[2] = '1';  // in programming mode: no opening
    for (uint32_t k = 1; k <= 3; ++k) Job(dev, kToday - k * kDay + 3600, 5);
    const uint32_t row = steps::ProgDayRowMs(&d, dev);
    // The first day's read takes the whole bound.
    const std::string first = S::Fmt("ReadLP_LG %u %u 1", kToday - 3 * kDay + 3600, kToday - 2 * kDay);
    d.Answer(first, {result});
    d.onCall = [&](const std::string&) { clock.Advance(std::min(row, d.LineLeft())); };
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.StoredValues(dev, 1), steps::kBoundReached);
    d.onCall = nullptr;
    char why[driver::kErrText];
    d.GetLastError(why, sizeof why);
    const size_t left = result > 0 ? 2 : 3;
    EXPECT_NE(std::string(why).find("bound reached, " + std::to_string(left) + " jobs from"), std::string::npos)
        << why;
    EXPECT_LE(clock.MonotonicMs() - t0, row);
    // The oldest day first.
    EXPECT_EQ(d.calls, Calls{first});
    EXPECT_EQ(Pending(dev).size(), left);
  }
}

// Without kernel jobs an LZQJ-XC is opened twice before its profiles, as
// with jobs; in programming mode the first opening is left out. Its two
// profiles are read day by day from the pointer (a request each), then its
// logbooks up to the meter's time.
TEST_F(Stored, LzqjxcWithoutJobsIsOpenedOnceMore) {
  for (const bool prog : {false, true}) {
    SCOPED_TRACE(prog);
    d.Reset();
    _devdef* dev = Device(42);
    if (prog) PelvarDriver::Plc(dev)->optionSelect[2] = '1';
    dev->readPtr = kToday - kDay;
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    Calls want = prog ? Calls{"OpenDev 1"} : Calls{"OpenDev 1", "OpenDev 1"};
    for (uint32_t day : {kToday - kDay, kToday})
      for (int c : {1, 2}) want.push_back(S::Fmt("ReadLP_LG %u %u %d", day, day + kDay, c));
    for (int c : {98, 200, 210, 211}) want.push_back(S::Fmt("ReadLP_LG %u %u %d", kToday - kDay, kNow, c));
    EXPECT_EQ(d.calls, want);
    EXPECT_EQ(dev->readPtr, kToday);
  }
  // A failed second opening ends the step.
  d.Reset();
  _devdef* dev = Device(42);
  d.Answer("OpenDev 1", {1, -8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  EXPECT_EQ(d.calls, (Calls{"OpenDev 1", "OpenDev 1"}));
}

// The programming-mode profiles walked from the read pointer with the
// meter's clock hours behind or ahead of the computer's: a day is passed
// only once it was over on the meter's clock, no day still to come on it is
// asked, and the logbooks are asked up to the meter's time now.
TEST_F(Stored, ProgModeWalksEndAtTheMetersTime) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t wall;   // the computer's time
    int32_t offset;  // the meter's clock against it
    std::vector<uint32_t> days;  // the days asked
    uint32_t pointer;  // where the walk leaves it
  };
  const uint32_t h = 3600;
  const Case cases[] = {
      // 01:00 on the computer, 22:00 yesterday on the meter: yesterday is
      // read so far and stays due; today is not asked.
      {"ZMD, meter behind", 9, kToday + h, -3 * static_cast<int32_t>(h), {kToday - 2 * kDay, kToday - kDay},
       kToday - kDay},
      {"LZQJ-XC, meter behind", 42, kToday + h, -3 * static_cast<int32_t>(h), {kToday - 2 * kDay, kToday - kDay},
       kToday - kDay},
      // 22:00 on the computer, 01:00 tomorrow on the meter: today is over.
      {"ZMD, meter ahead", 9, kToday + 22 * h, 3 * static_cast<int32_t>(h),
       {kToday - 2 * kDay, kToday - kDay, kToday}, kToday + kDay},
      {"LZQJ-XC, meter ahead", 42, kToday + 22 * h, 3 * static_cast<int32_t>(h),
       {kToday - 2 * kDay, kToday - kDay, kToday}, kToday + kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.Reset();
    clock.SetWall(c.wall);
    _devdef* dev = Device(c.type);
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->optionSelect[2] = '1';
    p->clockOffset = c.offset;
    dev->readPtr = kToday - 2 * kDay;
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    Calls want = c.type == 42 ? Calls{"OpenDev 1"} : Calls{};
    for (uint32_t day : c.days)
      for (int n = 1; n <= (c.type == 42 ? 2 : 1); ++n) want.push_back(S::Fmt("ReadLP_LG %u %u %d", day, day + kDay, n));
    const uint32_t meterNow = c.wall + static_cast<uint32_t>(c.offset);
    for (int n : c.type == 42 ? std::vector<int>{98, 200, 210, 211} : std::vector<int>{98})
      want.push_back(S::Fmt("ReadLP_LG %u %u %d", kToday - 2 * kDay, meterNow, n));
    EXPECT_EQ(d.calls, want);
    EXPECT_EQ(dev->readPtr, c.pointer);
  }
}

// A failed profile or logbook read is never hidden by a later good one: the
// step ends with the failure (or -12 naming the day set aside, or the
// logbooks the bound left), and the session does not say it succeeded.
TEST_F(Stored, ProgModeFailedReadIsNotHiddenByALaterOne) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string fails;  // the call that fails
    int result;         // what it answers
    bool unended;       // its answer did not end
    int step;           // the step's result
    std::vector<int> unasked;  // logbooks not asked after it
    bool fillsBound = false;   // its silence fills the step's bound
    std::string error = {};    // the step's error text, when given
  };
  const std::string day1 = S::Fmt("ReadLP_LG %u %u", kToday - kDay, kToday);
  const Case cases[] = {
      {"ZMD day whose answer did not end", 9, day1 + " 1", 0, true, 0, {98}},
      {"LZQJ-XC day whose answer did not end", 42, day1 + " 1", 0, true, 0, {98, 200, 210, 211}},
      {"LZQJ-XC day whose second profile failed", 42, day1 + " 2", -8, false, -12, {98, 200, 210, 211}},
      {"LZQJ-XC logbook 200 failed", 42, S::Fmt("ReadLP_LG %u %u 200", kToday - kDay, kNow), -8, false, -8,
       {210, 211}},
      {"ZMD logbook failed", 9, S::Fmt("ReadLP_LG %u %u 98", kToday - kDay, kNow), -10, false, -10, {}},
      {"LZQJ-XC logbook 200 cut by the bound", 42, S::Fmt("ReadLP_LG %u %u 200", kToday - kDay, kNow), -8, false,
       -12, {210, 211}, true, "bound reached, 3 logbooks left"},
      // Only today was left when the bound passed: the walk is done, but
      // the logbooks are not read, and the session does not succeed.
      {"LZQJ-XC today cut by the bound", 42, S::Fmt("ReadLP_LG %u %u 1", kToday, kToday + kDay), -8, false, -12,
       {98, 200, 210, 211}, true, "bound reached, 4 logbooks left"},
      {"ZMD today cut by the bound", 9, S::Fmt("ReadLP_LG %u %u 1", kToday, kToday + kDay), -8, false, -12, {98}, true,
       "bound reached, 1 logbooks left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.Reset();
    _devdef* dev = Device(c.type);
    PelvarDriver::Plc(dev)->optionSelect[2] = '1';
    dev->readPtr = kToday - kDay;
    d.Answer(c.fails, {c.result});
    d.onCall = [&](const std::string& call) {
      if (call == c.fails && c.unended) d.unended = true;
      if (call == c.fails && c.fillsBound) clock.Advance(d.LineLeft());
    };
    EXPECT_EQ(d.StoredValues(dev, 1), c.step);
    d.onCall = nullptr;
    if (!c.error.empty()) {
      char why[driver::kErrText];
      d.GetLastError(why, sizeof why);
      EXPECT_NE(std::string(why).find(c.error), std::string::npos) << why;
    }
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), c.fails), 1);
    for (int n : c.unasked)
      for (const std::string& call : d.calls)
        EXPECT_EQ(call.find(S::Fmt(" %d", n), call.size() - 4), std::string::npos) << call;
  }
}

TEST_F(Stored, LandisGyrWithoutJobs) {
  _devdef* dev = Device(9);
  PelvarDriver::Plc(dev)->optionSelect[2] = '1';
  dev->readPtr = kToday - kDay;
  // Day by day from the pointer, then the logbook.
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{S::Fmt("ReadLP_LG %u %u 1", kToday - kDay, kToday),
                            S::Fmt("ReadLP_LG %u %u 1", kToday, kToday + kDay),
                            S::Fmt("ReadLP_LG %u %u 98", kToday - kDay, kNow)}));
  EXPECT_EQ(dev->readPtr, kToday);
  d.Reset();
  _devdef* zmb = Device(4);
  d.Answer("OpenDev 1", {-8});
  EXPECT_EQ(d.StoredValues(zmb, 1), -8);
  EXPECT_EQ(d.calls, (Calls{"OpenDev 1"}));
}

TEST_F(Stored, EpqsJobsByDayDifference) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21");
  Job(dev, kNow - 2 * kDay, 1600);
  Job(dev, kNow + kDay, 1605);
  d.Answer(Iec(0x13, 2, -1), {-17});
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  Calls want;
  for (int code = 0x10; code <= 0x1F; ++code) want.push_back(Iec(code, 2, -1));
  EXPECT_EQ(d.calls, want);
  EXPECT_TRUE(Pending(dev).empty());
}

// A current-value job (time 1) asks the meter's today and its running
// month (index 0), as the kernel means it: neither dropped as too old nor
// an index counted back to 1970.
TEST_F(Stored, EpqsJobsOfNowAskTheRunningDay) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21");
  Job(dev, 1, 1600);
  Job(dev, 1, 4900);
  Job(dev, 1, 3300);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  Calls want;
  for (int code = 0x10; code <= 0x1F; ++code) want.push_back(Iec(code, 0, -1));
  for (int j = 0; j < 8; ++j) want.push_back(Iec(33, 0, j));
  for (int j = 0; j < 8; ++j) want.push_back(Iec(49, 0, j));
  std::sort(want.begin(), want.end());
  Calls got = d.calls;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(Stored, EpqsSelectors) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21");
  Job(dev, kNow - 40 * kDay, 3230);  // month difference 2: base 3, j 3
  Job(dev, kNow, 4700);
  Job(dev, kNow, 6405);
  d.Answer(Iec(0x20, 0, 1), {-8});
  d.StoredValues(dev, 1);
  // The failing selector is tried in each of the three passes.
  EXPECT_EQ(d.calls, (Calls{Iec(32, 0, 27), Iec(0x20, 0, 0), Iec(0x20, 0, 1), Iec(4, 0, -1), Iec(0x20, 0, 0),
                            Iec(0x20, 0, 1), Iec(0x20, 0, 0), Iec(0x20, 0, 1)}));
}

// Without kernel jobs EPQS reads the events back to the read pointer, then
// walks the days from it: a silent day is set aside and the walk goes on
// with today (not over: the pointer stays at its start); once the meter
// answers, the next session reads today and the day set aside whole.
TEST_F(Stored, EpqsWithoutJobsWalksTheDaysFromTheReadPointer) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21");
  dev->readPtr = kToday - kDay;
  d.Answer(Iec(0x10, 1, -1), {-8});
  // Silence sets yesterday aside; the walk goes on with today and the
  // session ends -12 with the day set aside.
  EXPECT_EQ(d.StoredValues(dev, 1), -12);
  ASSERT_GE(d.calls.size(), 3u);
  EXPECT_EQ((Calls{d.calls[0], d.calls[1], d.calls[2]}), (Calls{Iec(0x50, 0, -1), Iec(0x10, 1, -1), Iec(0x10, 0, -1)}));
  EXPECT_EQ(dev->readPtr, kToday);
  EXPECT_EQ(dev->walk.aside, (std::vector<WalkDay>{{kToday - kDay, 1}}));
  d.Reset();
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(dev->readPtr, kToday);
  EXPECT_TRUE(dev->walk.aside.empty());
  // The events, today's 56 parts (its month's too), and yesterday's 40.
  EXPECT_EQ(d.calls.size(), 1u + 40u + 56u);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), Iec(0x31, 0, 8 + 7)), 1);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), Iec(33, 0, 7)), 1);
}

// A job after the meter's clock has nothing stored on the meter yet: not
// asked (neither the running day nor a negative index that goes out as a
// byte counting back), it stays due and the session ends -12.
TEST_F(Stored, Iec1142JobAfterTheMetersClockIsNotAskedAndStaysDue) {
  _devdef* dev = Device(8, "SERNUMB=S1 PROTMODE=20");
  d.curDev = dev;  // as the session's thread sets it
  Job(dev, kNow + 3 * kDay, steps::KeyId("2") + 1);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(dev->endCode, -12);
  EXPECT_STREQ(dev->endReason, "1 unexecuted items");
}

// The EPQS walk counts a day's index back from the meter's today, as its
// jobs do: with the meter a minute into tomorrow, yesterday is two days
// back.
TEST_F(Stored, EpqsWalkCountsBackOnTheMetersClock) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21");
  dev->plc->clockOffset = static_cast<int32_t>(kToday + kDay - kNow + 60);
  dev->readPtr = kToday - kDay;
  d.StoredValues(dev, 1);
  ASSERT_GE(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[1], Iec(0x10, 2, -1));
}

TEST_F(Stored, Iec1142ReportsJobsLeft) {
  _devdef* dev = Device(12, "SERNUMB=S1 PROTMODE=20");
  Job(dev, 1, steps::KeyId("9"));
  Job(dev, 1, steps::KeyId("A"));
  d.Answer(Iec(10, 0, -1), {-8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  char text[driver::kErrText];
  d.GetLastError(text, sizeof text);
  EXPECT_NE(std::string(text).find("Список работ не выполнен"), std::string::npos);
  EXPECT_EQ(PelvarDriver::Plc(dev)->jobs.Count(), 0u);
}

// A job whose answer did not end stays due and is not asked again in the
// step; the job after it is read. The session that leaves it undone ends
// -12 saying how many jobs are left, whatever the last read gave.
TEST_F(Stored, JobsLeftFailTheSessionWhenTheLastReadSucceeded) {
  _devdef* dev = Device(12, "SERNUMB=S1 PROTMODE=20");
  d.curDev = dev;  // as the session's thread sets it
  Job(dev, 1, steps::KeyId("9"));
  Job(dev, 1, steps::KeyId("A"));
  const std::string cut = "IEC1142Data 0xa 0 -1";
  d.Answer(cut, {-10});
  d.onCall = [&](const std::string& call) {
    if (call == cut) d.unended = true;
  };
  const int r = d.StoredValues(dev, 1);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), cut), 1);
  EXPECT_EQ(d.calls.back(), "IEC1142Data 0x9 0 -1");
  tst::Drain(d);
  EXPECT_EQ(d.SessionEnd(dev, r), -12);
  std::vector<std::string> ends;
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_SESSION_OK || type == MSG_SESSION_FAIL) ends.push_back(text);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].rfind("Session unsucessful, ERR=-12 DEV=1 ", 0), 0u) << ends[0];
  EXPECT_NE(ends[0].find("1 unexecuted items"), std::string::npos) << ends[0];
}

TEST_F(Stored, ReadoutTriesLeaveMinus12) {
  _devdef* dev = Device(8);
  EXPECT_EQ(d.StoredValues(dev, 1), -12);
  // Six jobs, three tries, OpenDev once per job (the stand-in serves none).
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "OpenDev 1"), 18);
  EXPECT_EQ(Logged("---- Try 3. Job list have 6 items\n"), 1);
  EXPECT_EQ(PelvarDriver::Plc(dev)->jobs.Count(), 0u);
}

TEST_F(Stored, Oe22izStopsAtMinus2) {
  _devdef* dev = Device(30);
  Job(dev, 1, 1001);
  Job(dev, 1, 6001);
  d.Answer("IzodrData 0x32 0 1", {-2});
  EXPECT_EQ(d.StoredValues(dev, 1), -2);
  EXPECT_EQ(d.calls, (Calls{"IzodrData 0x32 0 1"}));
  EXPECT_EQ(Pending(dev).size(), 2u);
}

TEST_F(Stored, Oe22izServesKindsByForm) {
  _devdef* dev = Device(30, "SERNUMB=S1 FLAGS0=32");
  for (uint32_t id : {1001u, 1005u, 7001u, 8001u, 4001u}) Job(dev, id == 4001 ? kToday : 1, id);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"IzodrData 0x32 0 1", "IzodrData 0x38 0 4", "IzodrData 0x43 0 7",
                            "IzodrData 0x39 0 8"}));
  EXPECT_TRUE(Pending(dev).empty());
}

TEST_F(Stored, Oe22TriesEachFailingJobOnce) {
  _devdef* dev = Device(31);
  for (uint32_t id : {1001u, 7001u, 9001u}) Job(dev, 1, id);
  for (int k : {1, 7, 9}) d.Answer(S::Fmt("OE22Data %d 0", k), {-8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  EXPECT_EQ(d.calls, (Calls{"OE22Data 1 0", "OE22Data 7 0", "OE22Data 9 0"}));
  EXPECT_EQ(PelvarDriver::Plc(dev)->lineQuality, 613);
  EXPECT_EQ(Pending(dev).size(), 3u);  // none was served
}

// Jobs of "now" (time 1) of many objects and kinds at once: one read of a
// kind serves all of its jobs of now (the archive's read files every
// object of the period running), each kind is read once, and none is left.
TEST_F(Stored, Oe22ReadsEachKindOfNowOnce) {
  _devdef* dev = Device(31);
  for (uint32_t id : {4001u, 4002u, 4013u, 3001u, 3002u, 5001u, 7001u, 7002u}) Job(dev, 1, id);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"OE22Data 3 0", "OE22Data 4 0", "OE22Data 5 0", "OE22Data 7 0"}));
  EXPECT_TRUE(Pending(dev).empty());
}

// An OE22 job step cut by its transfer's bound leaves the jobs it did not
// reach due and ends -12 saying how many, though each job it read was
// served.
TEST_F(Stored, Oe22StepCutByItsBoundEndsMinus12) {
  _devdef* dev = Device(31, "SERNUMB=S1 RESP=7000");
  for (uint32_t id : {1001u, 7001u, 9001u}) Job(dev, 1, id);
  const uint64_t row = d.OE22TransferMs(7000);
  d.onCall = [&](const std::string&) { clock.Advance(static_cast<uint32_t>(row / 2 + 1)); };
  EXPECT_EQ(d.StoredValues(dev, 1), steps::kBoundReached);
  EXPECT_EQ(d.calls, (Calls{"OE22Data 1 0", "OE22Data 7 0"}));
  char why[driver::kErrText];
  d.GetLastError(why, sizeof why);
  EXPECT_NE(std::string(why).find("bound reached, 1 jobs"), std::string::npos) << why;
  EXPECT_EQ(Pending(dev).size(), 1u);
}

// A report sheet that never ends holds the line for the sheet's row: the
// step asks no more once it passed, its jobs stay due, and it ends -12
// saying how many are left.
TEST_F(Stored, IzodrStepHoldsTheLineNoLongerThanASheetRow) {
  _devdef* dev = Device(30, "SERNUMB=S1 RESP=7000");
  for (uint32_t id : {1001u, 5001u, 7001u}) Job(dev, 1, id);
  const uint32_t row = d.IzodrSheetMs(7000);
  d.onCall = [&](const std::string&) { clock.Advance(row); };
  for (const char* call : {"IzodrData 0x32 0 1", "IzodrData 0x37 0 5", "IzodrData 0x43 0 7"}) d.Answer(call, {-4});
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.StoredValues(dev, 1), steps::kBoundReached);
  char why[driver::kErrText];
  d.GetLastError(why, sizeof why);
  EXPECT_NE(std::string(why).find("bound reached, 3 jobs"), std::string::npos) << why;
  EXPECT_LE(clock.MonotonicMs() - t0, row);
  EXPECT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(Pending(dev).size(), 3u);
}

// The job steps and day walks of IEC 1142, EPQS, FLOWTEK, EKT, POTOK-DN,
// Elster A1140 and Landis+Gyr
// hold the line no longer than their rows in docs/drivers.md against a meter that
// always fails, one whose answers never end and one whose valid answers are
// slow; a reader waits no longer than what is left of the step's bound.
TEST_F(Stored, JobStepsHoldTheLineNoLongerThanTheirRows) {
  struct Family {
    const char* name;
    uint32_t type;
    const char* devstr;
    std::function<void(_devdef*)> queue;
    std::function<uint64_t(PelvarDriver&, _devdef*)> row;
  };
  const auto jobs = [this](uint32_t id, uint32_t time, uint32_t apart) {
    return [=, this](_devdef* dev) {
      for (uint32_t k = 0; k < 6; ++k) Job(dev, time == 1 ? 1 : time - k * apart, id + (time == 1 ? k : 0));
    };
  };
  const auto iec = [](PelvarDriver& d, _devdef*) { return d.Iec1142RequestMs(7000, 3); };
  const Family families[] = {
      {"EPQS jobs", 11, "SERNUMB=S1 PROTMODE=21 RESP=7000", jobs(8000, kNow - kDay, kDay), iec},
      {"IEC 1142 jobs", 12, "SERNUMB=S1 PROTMODE=20 RESP=7000",
       [this](_devdef* dev) {
         for (const char* key : {"8", "9", "A", "B", "C", "D"}) Job(dev, 1, steps::KeyId(key));
       },
       iec},
      {"FLOWTEK jobs", 26, "SERNUMB=S1 RESP=7000",
       [this](_devdef* dev) {
         for (uint32_t id : {1001u, 3001u, 4001u, 5001u, 6001u, 7001u}) Job(dev, 1, id);
       },
       [](PelvarDriver& d, _devdef*) { return d.FlowRequestMs(3); }},
      {"EKT jobs", 119, "SERNUMB=S1 RESP=7000", jobs(30001, kToday, kDay),
       [](PelvarDriver& d, _devdef* dev) { return uint64_t{steps::ReadoutRowMs(&d, dev)}; }},
      {"EKT days", 119, "SERNUMB=S1 RESP=7000", [](_devdef* dev) { dev->readPtr = kToday - 6 * kDay; },
       [](PelvarDriver& d, _devdef* dev) { return uint64_t{steps::ReadoutRowMs(&d, dev)}; }},
      {"POTOK-DN jobs", 122, "SERNUMB=S1 RESP=7000", jobs(30001, kToday, kDay),
       [](PelvarDriver& d, _devdef*) { return d.PotokDayMs(7000); }},
      {"Elster A1140 jobs", 39, "SERNUMB=S1 RESP=7000", jobs(550000, kToday, kDay),
       [](PelvarDriver& d, _devdef* dev) { return uint64_t{steps::ProgDayRowMs(&d, dev)}; }},
      {"Elster A1140 days", 39, "SERNUMB=S1 RESP=7000", [](_devdef* dev) { dev->readPtr = kToday - 6 * kDay; },
       [](PelvarDriver& d, _devdef* dev) { return uint64_t{steps::ProgDayRowMs(&d, dev)}; }},
      {"POTOK-DN days", 122, "SERNUMB=S1 RESP=7000", [](_devdef* dev) { dev->readPtr = kToday - 6 * kDay; },
       [](PelvarDriver& d, _devdef*) { return d.PotokDayMs(7000); }},
      {"Landis+Gyr jobs", 9, "SERNUMB=S1 RESP=7000", jobs(5, kToday - kDay + 3600, kDay),
       [](PelvarDriver& d, _devdef* dev) { return uint64_t{steps::ProgDayRowMs(&d, dev)}; }},
  };
  for (const Family& f : families)
    for (const BoundMeter& m : kBoundMeters) {
      SCOPED_TRACE(std::string(f.name) + ", " + m.name);
      d.Reset();
      _devdef* dev = Device(f.type, f.devstr);
      f.queue(dev);
      const uint64_t row = f.row(d, dev);
      const std::string signOn = "ReadEKT 0 TAVER -";  // EKT's period, asked first
      AnswerAs(m, row, signOn);
      const uint64_t t0 = clock.MonotonicMs();
      d.StoredValues(dev, 1);
      d.onCall = nullptr;
      EXPECT_LE(clock.MonotonicMs() - t0, row);
      const auto asked = std::count_if(d.calls.begin(), d.calls.end(), [&](const std::string& c) { return c != signOn; });
      EXPECT_GE(asked, 1);
      EXPECT_LE(asked, m.unended ? 1 : 4);
    }
}

// The archive walks of a FLOWTEK computer and an OE bus corrector, each
// archive on its own position (the real FlowDataLP and OE22BusLP), their
// exchanges stand-ins for a meter whose hourly archive holds a record for
// every hour over on the meter clock: FLOWTEK answers a window of ten hours
// from its start, the OE bus corrector a chain of blocks of five records
// from the window's start. Each exchange holds the line a twentieth of the
// step's bound; `verdict(key)` says how the one keyed by `key` fares (the
// window's start; a block's first record, or the window's start for an
// empty one).
class ArchiveMeter : public ReaderStandIn {
 public:
  int FlowDataLP(_devdef* dev, int kind) override { return PelvarDriver::FlowDataLP(dev, kind); }
  int OE22BusLP(_devdef* dev, int kind) override { return PelvarDriver::OE22BusLP(dev, kind); }
  int FlowData(_devdef* dev, int code, double) override {
    PelvarPlc* p = Plc(dev);
    if (code != 0x25) return 1;
    if (LineLeft() == 0) return NoTryLeft(0);
    const uint32_t start = p->flowPos;
    std::vector<uint32_t> recs;
    for (uint32_t t = start; t < start + 10 * 3600 && t + 3600 <= MeterNow(dev); t += 3600) recs.push_back(t);
    const int r = Exchange(start);
    if (r <= 0) return r;
    for (uint32_t t : recs) File(dev, t);
    p->flowPos = recs.empty() ? start + 10 * 3600 : recs.back() + 3600;
    return 1;
  }
  int OE22Bus(_devdef* dev, int code, double) override {
    PelvarPlc* p = Plc(dev);
    if (code != 7 && code != 8) return 1;
    if (LineLeft() == 0) return NoTryLeft(0);
    if (code == 7) {
      left.clear();
      for (uint32_t t = p->oePos; t < p->oeEnd && t + 3600 <= MeterNow(dev); t += 3600) left.push_back(t);
    }
    const size_t n = std::min<size_t>(5, left.size());
    const int r = Exchange(n ? left.front() : p->oePos);
    if (r <= 0) return r;
    for (size_t i = 0; i < n; ++i) {
      File(dev, left[i]);
      p->oeReached = std::max(p->oeReached, left[i] + 3600);
    }
    left.erase(left.begin(), left.begin() + static_cast<ptrdiff_t>(n));
    p->oeMore = left.empty() ? 0 : 1;
    return 1;
  }
  uint32_t MeterNow(_devdef* dev) { return steps::MeterNow(this, dev); }
  std::function<int(uint32_t key)> verdict;
  std::function<void(uint32_t key)> holdLine;
  std::vector<uint32_t> keys;  // each exchange's key, in order
  uint32_t unendedAt = 0;  // the key whose answer does not end

 private:
  int Exchange(uint32_t key) {
    keys.push_back(key);
    ++bytesWritten;  // the request went out
    if (holdLine) holdLine(key);
    if (key == unendedAt) unended = true;
    const int r = verdict ? verdict(key) : 1;
    if (r == steps::kOtherMeter) return SesErr(r, "другой счетчик");
    if (r <= 0) return SesErr(r, "stand-in %d", r);
    return r;
  }
  void File(_devdef* dev, uint32_t t) {
    PrintV(dev, 4001, 3600, "m3", static_cast<double>(t % 100000), t, "%s", "Обьем, почасово");
  }
  std::vector<uint32_t> left;  // the records of the chain under way
};

// An Izodr computer's hourly sheets (form 56, kind 4) as its reader hands
// them to the step: the operational day asked (ЗА) is the oldest hourly
// job's; `verdict(day)` says how its sheet fares: 1 whole (its hours over on
// the computer's clock filed, the day's jobs done, the archive's position
// past the day once it was over), kShort an incomplete sheet (the day's
// jobs done, nothing filed, result 1, as the reader has it), else that
// failure. Each sheet holds the line a tenth of the step's bound.
class SheetComputer : public ReaderStandIn {
 public:
  static constexpr int kShort = 2;
  int IzodrData(_devdef* dev, int form, double, int kind) override {
    PelvarPlc* p = Plc(dev);
    if (form != 0x38 || kind != 4) return 1;
    if (LineLeft() == 0) return NoTryLeft(0);
    uint32_t t = UINT32_MAX;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == 4) t = std::min(t, e.time);
    if (t == UINT32_MAX) return 1;
    const uint32_t day = steps::Reduce(t, 6, 0), next = steps::Reduce(day, 6, 1);
    p->izodrAsked = day;
    days.push_back(day);
    const int r = verdict ? verdict(day) : 1;
    if (r == steps::kBoundReached) return SesErr(r, "bound");  // stopped before it asked
    ++bytesWritten;  // the request went out
    if (holdLine) holdLine();
    if (r <= 0) return SesErr(r, "stand-in %d", r);
    for (uint32_t id = 4000; id <= 4030; ++id) QueDelAllPeriod(dev, id, day, 6);
    if (r == kShort) return SesErr(1, "Неполный ответ");
    const uint32_t now = steps::MeterNow(this, dev);
    for (uint32_t h = day; h < next && h + 3600 <= now; h += 3600)
      PrintV(dev, 4001, 3600, "m3", static_cast<double>(h % 100000), h, "%s", "Обьем, почасово");
    p->izodrFiled = day;
    if (next <= now) ArchiveReached(dev, 4, next);
    return 1;
  }
  std::function<int(uint32_t day)> verdict;
  std::function<void()> holdLine;
  std::vector<uint32_t> days;  // each sheet's day, in order
};

// Day walks as the kernel's sessions run them: each session a new driver
// instance whose read pointer is the session's `from`, or the pointer an
// earlier instance reported ("READPTR=") when that lies later, which the
// kernel keeps for the device with the days set aside ("WALK="). Each day's
// read holds the line half the step's bound, so a session reads two days.
class Walks : public StepTest {
 protected:
  struct Family {
    const char* name;
    uint32_t type;
    const char* day;  // the call that reads a day
    int period;
    const char* tail;  // the day call's end after the day
  };
  // SL7000 reads a day with its two load profiles; the second one's call
  // counts as the day's. ELVIN reads a day's register, then its load
  // profile, whose call counts as the day's. A ZMD day is read by its
  // group read of a day's windows (kind 10).
  static constexpr Family kFamilies[] = {{"EKT", 119, "ReadEKT 40000 ", 1, ""},
                                         {"POTOK-DN", 122, "ReadPotokDN 10 0 ", 6, ""},
                                         {"Elster A1140", 39, "ReadLP_A1140 ", 1, ""},
                                         {"SL7000", 3, "ReadLP_SL7000 ", 1, " 1"},
                                         {"ELVIN", 1, "ReadLP_Elvin ", 1, ""},
                                         {"ZMD", 10, "DlmsGroupLGZ 10 ", 1, ""}};
  static bool IsDay(const Family& f, const std::string& call) {
    const std::string tail = f.tail;
    return call.rfind(f.day, 0) == 0 && call.size() >= tail.size() &&
           call.compare(call.size() - tail.size(), tail.size(), tail) == 0;
  }
  struct Session {
    int result = 0;
    int ended = 0;  // the code the session's end posts (with endSession)
    std::vector<std::string> days, log, calls;
    std::string error;  // the session's last error text, as its end says it
  };
  // One session from `from`; a day call in `fails` answers its result; each
  // day read moves the clock by `dayMs` (0: half the step's bound).
  Session Run(const Family& f, uint32_t from, const std::map<std::string, int>& fails = {}, uint32_t dayMs = 0,
              int32_t offset = 0) {
    Session s;
    ReaderStandIn drv;
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 RESP=7000");
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = f.type;
    PelvarDriver::Plc(dev)->clockOffset = offset;
    PelvarDriver::Plc(dev)->FLAGS |= flags;
    dev->readPtr = std::max(from, kept);
    // What the kernel hands the session beside the pointer (an ACTION 5
    // poll; a `tesmora poll` session is handed none).
    if (handWalk) {
      dev->walk = walk;
      dev->walkHanded = true;
    }
    uint32_t step = dayMs;
    drv.onCall = [&](const std::string& call) {
      for (const auto& [c, r] : fails)
        if (call.rfind(c, 0) == 0) drv.Answer(call, {r});
      // A silence that fills what is left of the bound.
      if (!fillsBound.empty() && call == fillsBound) clock.Advance(drv.LineLeft());
      s.calls.push_back(call);
      if (!IsDay(f, call)) return;
      s.days.push_back(call);
      if (!step) step = drv.LineLeft() / 2 + 1;
      clock.Advance(step);
    };
    s.result = drv.StoredValues(dev, 1);
    char error[PelvarDriver::kErrText];
    drv.GetLastError(error, sizeof error);
    s.error = error;
    // The session's end as the poll thread sends it, its end code posted.
    if (endSession) {
      s.ended = session_ends::Result(&drv, dev, s.result);
      drv.SessionEnd(dev, s.result);
    }
    s.log = KeepSession(drv);
    return s;
  }
  static bool Has(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static std::string DayText(uint32_t t) {
    char text[64];
    FormatTime(text, "%d.%m.%Y %H:%M", t);
    return text;
  }
  // The call a scripted failure of the day starting at `day` answers.
  static std::string FailCall(const Family& f, uint32_t day) {
    return f.type == 119 ? "ReadEKT 30000 - " + Date(day - kDay) : DayCall(f, day);
  }
  static size_t Asked(const Session& s, const std::string& call) {
    return static_cast<size_t>(std::count(s.calls.begin(), s.calls.end(), call));
  }
  static std::string Date(uint32_t t) { return S::Fmt("%02d.%02d.26", static_cast<int>((t - 1772323200) / kDay) + 1, 3); }
  // The start of the period holding `t`.
  static uint32_t Start(const Family& f, uint32_t t) { return steps::Reduce(t, f.period, 0); }
  // The pointer a walk leaves when the day starting at `day` is due: its
  // start, or for an ELVIN day, read in parts, past its register (the
  // profile, its last part, still to read).
  static uint32_t Due(const Family& f, uint32_t day) { return f.type == 1 || f.type == 3 ? day + kDay - 1 : day; }
  // The call that reads the day (period) starting at or holding t.
  static std::string DayCall(const Family& f, uint32_t t) {
    if (f.type == 119) return "ReadEKT 40000 - " + Date(t);
    return f.day + std::to_string(t) + f.tail;
  }
  // What the kernel keeps of a pointer line.
  void Keep(std::string line) {
    KeyPar pairs[8];
    WalkState w;
    ASSERT_GE(Syntax(line.data(), pairs, 8), 2) << line;
    ASSERT_TRUE(ReadWalkState(pairs, &w)) << line;
    kept = KeptPointerAfter(kept, w);
    if (w.hasAside) walk.aside = w.aside;
    KeepWalkPos(&walk.pos, w);
    ++reports;
  }
  // A session's device (a new driver instance) handed what the kernel
  // keeps: the pointer (or `from` when later) and the walk.
  _devdef* Handed(ReaderStandIn& drv, uint32_t type, uint32_t from) {
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 RESP=7000");
    if (drv.AddDevInfoEx(dev) != 1) return nullptr;
    PelvarDriver::Plc(dev)->type = type;
    dev->readPtr = std::max(from, kept);
    dev->walk = walk;
    dev->walkHanded = true;
    return dev;
  }
  // Takes the session's messages: each pointer line is kept as the kernel
  // keeps it (Keep); every other text is returned, in order.
  std::vector<std::string> KeepSession(extdll& drv) {
    std::vector<std::string> log;
    for (auto& [type, text] : tst::Drain(drv)) {
      if (type == MSG_KERNEL && text.rfind("READPTR=1 ", 0) == 0)
        Keep(text);
      else
        log.push_back(text);
    }
    return log;
  }
  void Forget() {
    kept = 0;
    walk = {};
  }
  uint32_t flags = 0;  // FLAGS bits set beside the default
  bool endSession = false;  // Run ends the device's session after its walk
  std::string fillsBound;  // the call whose answer time fills the bound
  // Takes the session's messages: the read pointer it reported moves `kept`
  // (as the kernel keeps it); every other text is returned, in order.
  std::vector<std::string> TakeSession(extdll& drv) {
    std::vector<std::string> log;
    for (auto& [type, text] : tst::Drain(drv)) {
      if (type == MSG_KERNEL && text.rfind("READPTR=1 TM=", 0) == 0)
        kept = std::max(kept, static_cast<uint32_t>(std::stoul(text.substr(13))));
      else
        log.push_back(text);
    }
    return log;
  }
  // ---- the archive walks (FLOWTEK, OE bus): ArchiveMeter's sessions
  struct ArcFamily {
    const char* name;
    uint32_t type;
  };
  static constexpr ArcFamily kArcFamilies[] = {{"FLOWTEK", 26}, {"OE bus", 28}};
  struct ArcSession {
    int result = 0;
    std::vector<uint32_t> keys;
    std::vector<std::string> log;
    std::map<uint32_t, int> filed;  // hour -> times filed
  };
  // One session of the hourly archive's job from `from`, a new driver
  // instance fed only by what the kernel keeps for the device.
  ArcSession RunArc(const ArcFamily& f, uint32_t from, std::function<int(uint32_t)> verdict, uint32_t unendedAt = 0,
                    uint32_t fillsBound = 0) {
    ArcSession s;
    ArchiveMeter drv;
    _devdef* dev = drv.AddDevInfo(1, arcDevstr.c_str());
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = f.type;
    p->lineQuality = 1000;
    p->ownArcJobs = true;  // the corrector's own job: its walk goes on where the kernel keeps it
    p->clockOffset = arcOffset;
    dev->readPtr = from;
    dev->walk = walk;
    dev->walkHanded = true;
    std::string job = "JOB=" + std::to_string(from) + ",4001";
    EXPECT_EQ(drv.DevString(dev, job.data()), 1);
    const uint64_t row = f.type == 26 ? drv.FlowRequestMs(p->TRYCONN) : drv.OEBusRequestMs();
    drv.verdict = std::move(verdict);
    drv.unendedAt = unendedAt;
    drv.holdLine = [&](uint32_t key) {
      // A silence that fills the bound holds the line for all that is left.
      const uint64_t held = key == fillsBound ? drv.LineLeft() : row / 20 + 1;
      clock.Advance(static_cast<uint32_t>(std::min<uint64_t>(held, drv.LineLeft())));
    };
    s.result = drv.StoredValues(dev, 1);
    s.keys = drv.keys;
    for (auto& [type, text] : tst::Drain(drv)) {
      if (type == MSG_KERNEL && text.rfind("READPTR=1 ", 0) == 0) {
        KeepArc(text);
      } else if (type == MSG_KERNEL && text.rfind("NEWOBJ=4001 ", 0) == 0) {
        const size_t at = text.find(" TM=");
        if (at != std::string::npos) ++s.filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
      } else {
        s.log.push_back(text);
      }
    }
    return s;
  }
  // What the kernel keeps of a pointer line: the days set aside as said,
  // each archive's position as it moves on.
  void KeepArc(std::string line) {
    KeyPar pairs[8];
    WalkState w;
    ASSERT_GE(Syntax(line.data(), pairs, 8), 2) << line;
    ASSERT_TRUE(ReadWalkState(pairs, &w)) << line;
    EXPECT_EQ(w.ptr, 0u) << "an archive walk moves no read pointer: " << line;
    if (w.hasAside) walk.aside = w.aside;
    for (const WalkPos& p : w.pos) MoveWalkPos(&walk.pos, p.archive, p.t);
  }
  std::string arcDevstr = "SERNUMB=S1 RESP=7000";
  int32_t arcOffset = 0;  // the meter's clock against the computer's
  static size_t ArcAsked(const ArcSession& s, uint32_t key) {
    return static_cast<size_t>(std::count(s.keys.begin(), s.keys.end(), key));
  }
  // One session of an Izodr computer's hourly sheets walked from `from`
  // (CorrectorJobs queues them from the archive's kept position), a new
  // driver instance fed only by what the kernel keeps for the device.
  ArcSession RunSheets(uint32_t from, std::function<int(uint32_t)> verdict, std::vector<uint32_t>* days) {
    ArcSession s;
    SheetComputer drv;
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 RESP=7000");
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 30;
    dev->readPtr = from;
    dev->walk = walk;
    dev->walkHanded = true;
    dev->req = REQ_ARC;
    drv.CorrectorJobs(dev);
    const uint64_t row = drv.IzodrSheetMs(7000);
    drv.verdict = std::move(verdict);
    drv.holdLine = [&] { clock.Advance(static_cast<uint32_t>(std::min<uint64_t>(row / 10 + 1, drv.LineLeft()))); };
    s.result = drv.StoredValues(dev, 1);
    *days = drv.days;
    for (auto& [type, text] : tst::Drain(drv)) {
      if (type == MSG_KERNEL && text.rfind("READPTR=1 ", 0) == 0) {
        KeepArc(text);
      } else if (type == MSG_KERNEL && text.rfind("NEWOBJ=4001 ", 0) == 0) {
        const size_t at = text.find(" TM=");
        if (at != std::string::npos) ++s.filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
      } else {
        s.log.push_back(text);
      }
    }
    return s;
  }
  // The hours a session should file from `from` up to the last one over.
  static constexpr uint32_t kFrom = kToday - 2 * kDay + 12 * 3600;  // 08.03 12:00
  static constexpr uint32_t kLast = kToday + 11 * 3600;  // 10.03 11:00, the last hour over at 12:30
  // The window (FLOWTEK: the second) or block (OE bus: the third, from the
  // newest record of the second) that fails: the one from 08.03 22:00.
  static constexpr uint32_t kBad = kFrom + 10 * 3600;
  uint32_t kept = 0;
  WalkState walk;
  bool handWalk = true;
  int reports = 0;
};


// A window (FLOWTEK) or block (OE bus) the meter always answers wrong (a
// check sum, a bad answer) is set aside, said with its archive and span,
// and the walk reads on past it to the last hour over in the same session;
// the kernel keeps it beside the archive's position. Each later session
// tries it once after the rest of the walk and ends -12 naming it, until
// the third gives it up (with its span); later ones never ask it.
TEST_F(Walks, AnArchiveWindowThatAlwaysFailsIsSetAsideAndTheWalkReadsOn) {
  for (const ArcFamily& f : kArcFamilies) {
    for (int failure : {-7, -4}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(failure));
      walk = {};
      std::vector<size_t> asks;
      for (int session = 1; session <= 5; ++session) {
        SCOPED_TRACE(session);
        clock.SetWall(kNow);
        const ArcSession s = RunArc(f, kFrom, [&](uint32_t key) { return key == kBad ? failure : 1; });
        asks.push_back(ArcAsked(s, kBad));
        if (session == 1) {
          EXPECT_TRUE(Has(s.log, "Окно архива 4 с " + DayText(kBad) + " до ")) << (s.log.empty() ? "" : s.log[0]);
          // The walk read on past it: every hour up to the last one over.
          ASSERT_FALSE(s.filed.empty());
          EXPECT_EQ(s.filed.rbegin()->first, kLast);
          EXPECT_EQ(s.filed.begin()->first, kFrom);
          EXPECT_EQ(WalkPosOf(walk.pos, 4), kLast + 3600);
        } else if (asks.back()) {
          EXPECT_EQ(s.keys.back(), kBad);  // after the rest of the walk
        }
        const bool aside = session < 3;
        EXPECT_EQ(s.result, aside ? -12 : 1);
        if (aside) {
          EXPECT_TRUE(Has(s.log, "1 days set aside: archive 4 " + DayText(kBad)));
          ASSERT_EQ(walk.aside.size(), 1u);
          EXPECT_EQ(walk.aside[0], (WalkDay{kBad, static_cast<uint32_t>(session), 4}));
        } else {
          EXPECT_TRUE(walk.aside.empty());
        }
        if (session == 3) {
          EXPECT_TRUE(Has(s.log, "Отложенные окна архива 4 с " + DayText(kBad)));
        }
      }
      EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0, 0}));
    }
  }
}

// An Izodr computer's hourly sheets walked without kernel jobs, operational
// days from 10:00: a past day whose sheet failed (a bad answer, silence) or
// came incomplete (the reader takes it as read) is set aside and the walk
// reads on past it in the same session to the day running; each later
// session tries it once after the rest and ends -12 naming it, until the
// third gives it up; later ones never ask it. One the computer answers in
// the second session is filed there, at its own hours, and the session ends
// well. No day is asked after the computer's clock, and every hour over
// but the running day's is filed once.
TEST_F(Walks, AnIzodrHourlySheetThatDidNotFileIsSetAsideAndTheWalkReadsOn) {
  const uint32_t from = kToday - 4 * kDay + 10 * 3600;  // 06.03 10:00
  const uint32_t bad = kToday - 2 * kDay + 10 * 3600;  // 08.03 10:00 to 09.03 10:00
  const uint32_t running = kToday + 10 * 3600;  // 10.03 10:00, the day running at 12:30
  struct Case {
    const char* name;
    int failure;
    bool answeredLater;
  } const cases[] = {{"bad answer", -7, false},
                     {"silence", -8, false},
                     {"incomplete sheet", SheetComputer::kShort, false},
                     {"answered later", -7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walk = {};
    std::vector<size_t> asks;
    std::map<uint32_t, int> filed;
    for (int session = 1; session <= 5; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(kNow);
      std::vector<uint32_t> days;
      const ArcSession s = RunSheets(from, [&](uint32_t day) {
        return day == bad && !(c.answeredLater && session > 1) ? c.failure : 1;
      }, &days);
      asks.push_back(static_cast<size_t>(std::count(days.begin(), days.end(), bad)));
      for (uint32_t day : days) EXPECT_LE(day, running);
      for (const auto& [t, n] : s.filed)
        if (t < running) filed[t] += n;
      if (session == 1) {
        // The walk read on past it, up to the day running.
        ASSERT_FALSE(days.empty());
        EXPECT_EQ(days.back(), running);
        EXPECT_EQ(WalkPosOf(walk.pos, 4), running);
        EXPECT_TRUE(Has(s.log, "Окно архива 4 с " + DayText(bad) + " до ")) << (s.log.empty() ? "" : s.log[0]);
      } else if (asks.back()) {
        EXPECT_EQ(days.back(), bad);  // after the rest of the walk
      }
      const bool aside = c.answeredLater ? session < 2 : session < 3;
      EXPECT_EQ(s.result, aside ? -12 : 1);
      if (aside) {
        EXPECT_TRUE(Has(s.log, "1 days set aside: archive 4 " + DayText(bad)));
        ASSERT_EQ(walk.aside.size(), 1u);
        EXPECT_EQ(walk.aside[0], (WalkDay{bad, static_cast<uint32_t>(session), 4}));
      } else {
        EXPECT_TRUE(walk.aside.empty());
      }
      if (session == 3 && !c.answeredLater) {
        EXPECT_TRUE(Has(s.log, "Отложенные окна архива 4 с " + DayText(bad)));
      }
    }
    EXPECT_EQ(asks, c.answeredLater ? (std::vector<size_t>{1, 1, 0, 0, 0}) : (std::vector<size_t>{1, 1, 1, 0, 0}));
    for (uint32_t h = from; h < running; h += 3600) {
      const bool lost = h >= bad && h < bad + kDay && !c.answeredLater;
      EXPECT_EQ(filed[h], lost ? 0 : 1) << DayText(h);
    }
  }
  // A sheet the bound stopped before it was asked sets no day aside: the
  // day stays due, where the walk goes on next time.
  walk = {};
  clock.SetWall(kNow);
  std::vector<uint32_t> days;
  RunSheets(from, [&](uint32_t day) { return day == bad ? steps::kBoundReached : 1; }, &days);
  EXPECT_TRUE(walk.aside.empty());
  EXPECT_EQ(WalkPosOf(walk.pos, 4), bad);
}

// A window set aside that the meter answers in a later session is filed
// there at its own hours and set aside no longer; the session ends well and
// the archive's position stays where the walk got to.
TEST_F(Walks, AnArchiveWindowAnsweredLaterIsFiledAtItsOwnTimes) {
  for (const ArcFamily& f : kArcFamilies) {
    SCOPED_TRACE(f.name);
    walk = {};
    clock.SetWall(kNow);
    const ArcSession first = RunArc(f, kFrom, [&](uint32_t key) { return key == kBad ? -7 : 1; });
    EXPECT_EQ(first.result, -12);
    ASSERT_EQ(walk.aside.size(), 1u);
    // None of the hours of the window (FLOWTEK: ten; OE bus: the hour set
    // aside) was filed.
    EXPECT_EQ(first.filed.count(kBad), 0u);
    const uint32_t reached = WalkPosOf(walk.pos, 4);
    const ArcSession later = RunArc(f, kFrom, [](uint32_t) { return 1; });
    EXPECT_EQ(later.result, 1);
    EXPECT_TRUE(walk.aside.empty());
    EXPECT_TRUE(Has(later.log, "Отложенное окно архива 4 с " + DayText(kBad) + " прочитано"));
    EXPECT_EQ(later.keys.back(), kBad);
    // Every hour of the first session's gap is filed now, at its own time.
    for (uint32_t t = kFrom; t <= kLast; t += 3600)
      if (!first.filed.count(t)) {
        EXPECT_EQ(later.filed.count(t), 1u) << DayText(t);
      }
    EXPECT_EQ(later.filed.count(kBad), 1u);
    EXPECT_EQ(WalkPosOf(walk.pos, 4), reached);
  }
}

// A window (block) the meter never answers, whose silence fills the step's
// bound, holds the walk for no session: the first session sets it aside and
// ends -12 naming it, the next one walks on
// past it from the kernel's position and reaches the last hour over, and
// only then asks it again.
TEST_F(Walks, AnArchiveWindowWhoseSilenceFillsTheBoundHoldsNoSession) {
  for (const ArcFamily& f : kArcFamilies) {
    SCOPED_TRACE(f.name);
    walk = {};
    clock.SetWall(kNow);
    const auto silent = [](uint32_t key) { return key == kBad ? -8 : 1; };
    const ArcSession first = RunArc(f, kFrom, silent, 0, kBad);
    EXPECT_EQ(first.result, -12);
    EXPECT_EQ(first.keys.back(), kBad);
    EXPECT_TRUE(Has(first.log, "1 days set aside: archive 4 " + DayText(kBad)));
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0], (WalkDay{kBad, 1, 4}));
    EXPECT_GT(WalkPosOf(walk.pos, 4), kBad);
    clock.SetWall(kNow);
    const ArcSession second = RunArc(f, kFrom, silent, 0, kBad);
    ASSERT_FALSE(second.keys.empty());
    EXPECT_GT(second.keys.front(), kBad);  // on past it
    EXPECT_EQ(second.keys.back(), kBad);  // asked after the rest of the walk
    ASSERT_FALSE(second.filed.empty());
    EXPECT_EQ(second.filed.rbegin()->first, kLast);
    EXPECT_EQ(second.result, -12);
    EXPECT_EQ(WalkPosOf(walk.pos, 4), kLast + 3600);
  }
}

// A window set aside whose silence fills what is left of the step's bound
// in every session is tried all the same: each retry whose request went
// out counts its session, and the third session gives it up (with its
// span); later sessions neither ask it nor end -12 for it.
TEST_F(Walks, AnArchiveWindowSilentForTheRestOfEveryBoundIsGivenUpAfterItsSessions) {
  for (const ArcFamily& f : kArcFamilies) {
    SCOPED_TRACE(f.name);
    walk = {};
    std::vector<size_t> asks;
    std::vector<int> results;
    for (int session = 1; session <= 5; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(kNow);
      const ArcSession s = RunArc(f, kFrom, [](uint32_t key) { return key == kBad ? -8 : 1; }, 0, kBad);
      asks.push_back(ArcAsked(s, kBad));
      results.push_back(s.result);
      if (session == 3) {
        EXPECT_TRUE(Has(s.log, "Отложенные окна архива 4 с " + DayText(kBad)));
      }
      if (session < 3) {
        ASSERT_EQ(walk.aside.size(), 1u);
        EXPECT_EQ(walk.aside[0], (WalkDay{kBad, static_cast<uint32_t>(session), 4}));
      } else {
        EXPECT_TRUE(walk.aside.empty());
      }
    }
    EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(results, (std::vector<int>{-12, -12, 1, 1, 1}));
  }
}

// A step whose bound passes while the answer of the last window it asks
// comes (the meter's clock ahead, so that the window reaches the period
// running on it) ends -12 like any cut walk, saying the window set aside,
// not with the silence's -8; the window is asked in the next session.
TEST_F(Walks, AnArchiveStepCutDuringItsLastWindowEndsMinus12) {
  arcOffset = 3600;
  const uint32_t last = kToday + 4 * 3600;  // 10.03 04:00, the walk's last window
  for (const ArcFamily& f : kArcFamilies) {
    SCOPED_TRACE(f.name);
    walk = {};
    clock.SetWall(kNow);
    const ArcSession s = RunArc(f, kFrom, [&](uint32_t key) { return key == last ? -8 : 1; }, 0, last);
    ASSERT_FALSE(s.keys.empty());
    EXPECT_EQ(ArcAsked(s, last), 1u);
    EXPECT_EQ(s.result, -12);
    EXPECT_TRUE(Has(s.log, "1 days set aside: archive 4 " + DayText(last)));
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0], (WalkDay{last, 1, 4}));
    clock.SetWall(kNow);
    const ArcSession next = RunArc(f, kFrom, [](uint32_t) { return 1; });
    EXPECT_EQ(ArcAsked(next, last), 1u);
    EXPECT_EQ(next.result, 1);
    EXPECT_TRUE(walk.aside.empty());
  }
}

// A window set aside that the device's look-back (MAXDAYS) has left behind
// is given up unasked, said with its archive and span; one of another
// archive (or of the day walk) on the same day stays as it is.
TEST_F(Walks, AnArchiveWindowBeyondTheLookBackIsGivenUpUnasked) {
  arcDevstr = "SERNUMB=S1 RESP=7000 MAXDAYS=5";
  const uint32_t old = kToday - 10 * kDay;
  for (const ArcFamily& f : kArcFamilies) {
    SCOPED_TRACE(f.name);
    walk = {};
    walk.hasAside = true;
    walk.aside = {{old, 1, 0}, {old, 2, 4}, {old, 1, 5}};
    clock.SetWall(kNow);
    const ArcSession s = RunArc(f, kFrom, [](uint32_t) { return 1; });
    EXPECT_EQ(ArcAsked(s, old), 0u);
    EXPECT_TRUE(Has(s.log, "Отложенные окна архива 4 с " + DayText(old)));
    EXPECT_EQ(walk.aside, (std::vector<WalkDay>{{old, 1, 0}, {old, 1, 5}}));
  }
}

// A second silence in a row (the line is lost), another meter or an answer
// that did not end ends the walk with the window due: nothing after it is
// read, its position stays at it, and only a first silence is set aside.
TEST_F(Walks, ArchiveSilenceTwiceOrAnotherMeterEndsTheWalkWithTheWindowDue) {
  struct Case {
    const char* name;
    int second;  // the verdict after the first window set aside; 0: none
    int first;
    bool unended;
  } cases[] = {{"silence twice", -8, -8, false}, {"another meter", 0, steps::kOtherMeter, false},
               {"an answer that did not end", 0, -8, true}};
  for (const ArcFamily& f : kArcFamilies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      walk = {};
      clock.SetWall(kNow);
      // The window due: the second one failing (the first set aside when it
      // is silent), or the first one failing at once.
      uint32_t due = kBad, second = 0;
      const ArcSession s = RunArc(
          f, kFrom,
          [&](uint32_t key) {
            if (key == kBad) return c.first;
            if (c.second && key > kBad && !second) {
              second = key;
              return c.second;
            }
            return 1;
          },
          c.unended ? kBad : 0);
      if (c.second) due = second;
      EXPECT_LT(s.result, 0);
      EXPECT_NE(s.result, -12);
      ASSERT_FALSE(s.filed.empty());
      EXPECT_LT(s.filed.rbegin()->first, due);  // nothing after it read
      EXPECT_EQ(WalkPosOf(walk.pos, 4), c.second ? due : kBad);
      if (c.second) {
        ASSERT_EQ(walk.aside.size(), 1u);
        EXPECT_EQ(walk.aside[0], (WalkDay{kBad, 1, 4}));
      } else {
        EXPECT_TRUE(walk.aside.empty());
      }
    }
  }
}

// Three sessions reach today from five days back; the two the bound cut say
// so and end with the bound's reason; no day is asked twice.
TEST_F(Walks, ACutWalkGoesOnInTheNextSessionAndReachesToday) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    clock.SetWall(kNow);
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    std::vector<std::string> asked;
    for (int session = 1; session <= 3; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(kNow);
      const Session s = Run(f, from);
      for (const std::string& d : s.days) {
        EXPECT_EQ(std::count(asked.begin(), asked.end(), d), 0) << d;
        asked.push_back(d);
      }
      if (session < 3) {
        EXPECT_EQ(s.days.size(), 2u);
        EXPECT_EQ(s.result, -12);
        EXPECT_TRUE(Has(s.log, "bound reached, ")) << (s.log.empty() ? "" : s.log.back());
      } else if (f.type == 10) {
        // The bound passed in today's read: a ZMD asks its event log no
        // more in the session, which ends -12 saying so.
        EXPECT_EQ(s.result, -12);
        EXPECT_TRUE(Has(s.log, "bound reached, 1 logbooks left"));
        EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "DlmsGroupLGZ 5 0"), 0);
      } else {
        EXPECT_EQ(s.result, 1);
      }
    }
    EXPECT_EQ(kept, Start(f, kNow));
  }
}

// A day read across its end, by the computer's clock or only by the meter's,
// is read again in the next session: its read began before it was over.
TEST_F(Walks, ADayReadAcrossItsEndIsReadAgain) {
  for (const Family& f : kFamilies) {
    for (int32_t offset : {0, -60}) {
      SCOPED_TRACE(std::string(f.name) + (offset ? ", meter behind" : ""));
      Forget();
      const uint32_t end = Start(f, kNow);  // the current day's (gas day's) start
      const uint32_t day = Start(f, end - 1);
      clock.SetWall(offset ? end + 30 : end - 30);  // the meter behind 60 s: 23:59:30 on it
      const Session first = Run(f, day, {}, 80000, offset);
      ASSERT_FALSE(first.days.empty());
      EXPECT_EQ(first.days[0], DayCall(f, day));
      EXPECT_LT(kept, end);
      clock.SetWall(end + 300);
      const Session next = Run(f, day, {}, 1000, offset);
      ASSERT_FALSE(next.days.empty());
      EXPECT_EQ(next.days[0], first.days[0]);
      EXPECT_EQ(kept, end);
    }
  }
}

// A kept pointer later than the meter's time now (the computer's clock set
// back after it was kept, or the meter's clock set back) holds no walk: the
// walk reads the meter's current day (what the meter writes again is filed
// at its own times), says so once, and the pointer moves back to that day's
// start, where the walk really got to (the kernel keeps it: "BACK=").
TEST_F(Walks, APointerAfterTheMetersTimeReadsTheMetersDay) {
  struct Case {
    const char* name;
    uint32_t kept;  // after kNow's day
    int32_t offset;  // the meter's clock against the computer's
  };
  const Case cases[] = {{"computer's clock set back", kToday + 2 * kDay + 3600, 0},
                        {"meter's clock set back", kToday + 3600, -2 * static_cast<int32_t>(kDay)}};
  for (const Family& f : kFamilies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      Forget();
      kept = c.kept;
      clock.SetWall(kNow);
      const uint32_t meterDay = Start(f, static_cast<uint32_t>(int64_t{kNow} + c.offset));
      const Session s = Run(f, c.kept, {}, 1000, c.offset);
      EXPECT_EQ(s.days, (std::vector<std::string>{DayCall(f, meterDay)}));
      EXPECT_EQ(s.result, 1);
      EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(),
                              [](const std::string& l) { return l.find("позже времени счётчика") != std::string::npos; }),
                1);
      EXPECT_EQ(kept, meterDay);
    }
  }
}

// The meter's clock set back 10 days behind the kept pointer: each session,
// a new driver instance fed only by what the kernel keeps, starts at the
// meter's current day and moves the kept pointer back there ("BACK="), so
// that sessions two days apart read every day that ended on the meter's
// clock in between (the day still running is read again next time); the
// pointer then moves on behind the walk.
TEST_F(Walks, AMeterClockSetBackBehindThePointerLosesNoDay) {
  const int32_t offset = -10 * static_cast<int32_t>(kDay);
  const uint32_t wall = kNow + 12 * kDay;  // 22.03 12:30; the meter at 12.03
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    kept = kToday + 12 * kDay + 3600;  // kept before the meter's clock was set back
    std::vector<std::string> asked;
    uint32_t meterNow = 0;
    for (int session = 0; session < 4; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(wall + static_cast<uint32_t>(session) * 2 * kDay);
      meterNow = static_cast<uint32_t>(int64_t{wall} + session * 2 * int64_t{kDay} + offset);
      const Session s = Run(f, 0, {}, 1000, offset);
      EXPECT_GT(s.result, 0);
      asked.insert(asked.end(), s.days.begin(), s.days.end());
      EXPECT_LE(kept, Start(f, meterNow) + kDay);
      EXPECT_GE(kept, Start(f, meterNow));
    }
    const uint32_t first = Start(f, static_cast<uint32_t>(int64_t{wall} + offset));
    for (uint32_t day = first; day + kDay <= Start(f, meterNow); day += kDay) {
      SCOPED_TRACE(DayText(day));
      EXPECT_GE(std::count(asked.begin(), asked.end(), DayCall(f, day)), 1);
    }
  }
}

// A day that fails every time is set aside, said in the log, and the walk
// goes on past it to today; the kernel keeps it with the pointer, each later
// session tries it once before the day running (the walk caught up), and
// it is given up (with
// its span) only once three sessions tried it. Each session that leaves it
// set aside ends -12 naming it. A day the meter refuses (-15) is given up at
// once.
TEST_F(Walks, ADayThatAlwaysFailsDoesNotHoldTheWalk) {
  for (const Family& f : kFamilies) {
    for (int failure : {-15, -7, -8}) {
      // An ELVIN meter refusing a day's profile keeps none: nothing to read.
      if (f.type == 1 && failure == -15) continue;
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(failure));
      Forget();
      const uint32_t from = kToday - 5 * kDay + 12 * 3600;
      const uint32_t bad = Start(f, kToday - 3 * kDay + 12 * 3600);
      const std::string call = FailCall(f, bad);
      std::vector<size_t> asks;  // the sessions' asks of the bad day
      for (int session = 1; session <= 5; ++session) {
        SCOPED_TRACE(session);
        clock.SetWall(kNow);
        const Session s = Run(f, from, {{call, failure}}, 1);
        asks.push_back(Asked(s, call));
        ASSERT_FALSE(s.calls.empty());
        if (session == 1) {
          EXPECT_TRUE(Has(s.log, failure == -15 ? "не прочитаны и пропущены" : "отложен"));
          EXPECT_EQ(s.days.back(), DayCall(f, Start(f, kNow)));  // the walk reached today
        } else if (asks.back()) {
          // The walk caught up: tried before the day running, which is
          // read last (a ZMD reads its event log after it).
          const auto& seq = f.type == 10 ? s.days : s.calls;
          EXPECT_NE(std::find(seq.begin(), seq.end(), call), seq.end());
          EXPECT_EQ(s.days.back(), DayCall(f, Start(f, kNow)));
        }
        const bool aside = failure != -15 && session < 3;
        EXPECT_EQ(s.result, aside ? -12 : 1);
        if (aside) {
          EXPECT_TRUE(Has(s.log, "1 days set aside: " + DayText(bad)));
        }
        if (failure != -15 && session == 3) {
          EXPECT_TRUE(Has(s.log, "не прочитаны и пропущены"));
        }
        EXPECT_EQ(walk.aside.empty(), !aside);
      }
      if (failure == -15)
        EXPECT_EQ(asks, (std::vector<size_t>{1, 0, 0, 0, 0}));
      else
        EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0, 0}));
      EXPECT_EQ(kept, Start(f, kNow));
    }
  }
}

// A day set aside whose silence fills what is left of the step's bound in
// every later session holds no session for ever: each try whose request
// went out counts its session, whether the bound then cut it or not, and
// the third gives it up (with its span). The sessions after it end well and
// never ask it.
TEST_F(Walks, ADaySilentForTheRestOfEveryBoundIsGivenUpAfterItsSessions) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    const uint32_t bad = Start(f, kToday - 3 * kDay + 12 * 3600);
    const std::string call = FailCall(f, bad);
    fillsBound = call;
    std::vector<size_t> asks;
    std::vector<int> results;
    for (int session = 1; session <= 5; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(kNow);
      const Session s = Run(f, from, {{call, -8}}, 1);
      asks.push_back(Asked(s, call));
      results.push_back(s.result);
      if (session == 3) {
        EXPECT_TRUE(Has(s.log, "Отложенные дни с " + DayText(bad)));
      }
      if (session < 3) {
        ASSERT_EQ(walk.aside.size(), 1u);
        EXPECT_EQ(walk.aside[0], (WalkDay{bad, static_cast<uint32_t>(session)}));
      } else {
        EXPECT_TRUE(walk.aside.empty());
      }
    }
    fillsBound.clear();
    EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0, 0}));
    // The third session's silence filled its bound: a ZMD's event log is
    // left to the fourth ("bound reached, 1 logbooks left").
    EXPECT_EQ(results, f.type == 10 ? (std::vector<int>{-12, -12, -12, 1, 1}) : (std::vector<int>{-12, -12, 1, 1, 1}));
    EXPECT_EQ(kept, Start(f, kNow));
  }
}

// A day that fails as the step's bound passes (its tries filled what was
// left of the bound, as silence does) is set aside like any failed day: the
// next session walks on past it rather than spend its bound on it first.
TEST_F(Walks, ADayFailingAsTheBoundPassesIsSetAside) {
  for (const Family& f : kFamilies) {
    for (int failure : {-8, -7}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(failure));
      Forget();
      clock.SetWall(kNow);
      const uint32_t from = Start(f, kToday - 5 * kDay + 12 * 3600);
      const uint32_t bad = Start(f, from + kDay + 60), after = Start(f, bad + kDay + 60);
      // Each day's read holds the line half the bound: the bad day is the
      // session's second.
      const Session first = Run(f, from, {{DayCall(f, bad), failure}});
      EXPECT_EQ(first.days, (std::vector<std::string>{DayCall(f, from), DayCall(f, bad)}));
      EXPECT_EQ(first.result, -12);
      EXPECT_TRUE(Has(first.log, "отложен"));
      ASSERT_EQ(walk.aside.size(), 1u);
      EXPECT_EQ(walk.aside[0], (WalkDay{bad, 1}));
      EXPECT_EQ(kept, after);
      const Session second = Run(f, from);
      ASSERT_FALSE(second.days.empty());
      EXPECT_EQ(second.days[0], DayCall(f, after));
    }
  }
}

// An SL7000 day is read once both its load profiles were: a day whose first
// profile fails is not passed as read, whatever the second gives. A first
// profile whose answer did not read hides not the second: it is still asked
// (and filed) in the same session; silence asks nothing more of the day.
// The day is set aside, the walk reads on to today, the session ends -12
// naming it, and the next session, a new driver instance fed by what the
// kernel keeps, reads both profiles of it.
TEST_F(Walks, AnSl7000DayWhoseFirstProfileFailedIsNotPassedAsRead) {
  const Family& f = kFamilies[3];
  ASSERT_EQ(f.type, 3u);
  for (int failure : {-7, -8, -19}) {
    SCOPED_TRACE(failure);
    Forget();
    clock.SetWall(kNow);
    const uint32_t from = kToday - 5 * kDay + 12 * 3600, bad = kToday - 3 * kDay;
    const std::string first = S::Fmt("ReadLP_SL7000 %u 0", bad), second = S::Fmt("ReadLP_SL7000 %u 1", bad);
    const Session s = Run(f, from, {{first, failure}}, 1);
    EXPECT_EQ(Asked(s, first), 1u);
    EXPECT_EQ(Asked(s, second), steps::Silent(failure) ? 0u : 1u);
    EXPECT_EQ(s.days.back(), DayCall(f, kToday));  // the walk reached today
    EXPECT_EQ(s.result, -12);
    EXPECT_TRUE(Has(s.log, "1 days set aside: " + DayText(bad)));
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0].day, bad);
    EXPECT_EQ(kept, kToday);
    const Session next = Run(f, from, {}, 1);
    EXPECT_EQ(Asked(next, first), 1u);
    EXPECT_EQ(Asked(next, second), 1u);
    EXPECT_EQ(next.result, 1);
    EXPECT_TRUE(walk.aside.empty());
  }
}

// FLAGS 4: an SL7000 profile request asks two days. A pair read whole
// moves the pointer past both days when both were over as it was asked, and
// the walk asks the next pair, not the second day again; a pair cut by the
// bound after it was read leaves the next session at the day after it.
// Today, not over, is read by its own request, and the pointer stays at it.
TEST_F(Walks, Sl7000PairsOfDaysMoveThePointerPastBoth) {
  const Family& f = kFamilies[3];
  ASSERT_EQ(f.type, 3u);
  flags = 4;
  const uint32_t from = kToday - 5 * kDay;
  const auto profile0 = [](const Session& s) {
    std::vector<uint32_t> days;
    for (const std::string& c : s.calls)
      if (c.rfind("ReadLP_SL7000 ", 0) == 0 && c.size() > 2 && c.compare(c.size() - 2, 2, " 0") == 0)
        days.push_back(static_cast<uint32_t>(std::stoul(c.substr(14))));
    return days;
  };
  {
    Forget();
    clock.SetWall(kNow);
    const Session s = Run(f, from, {}, 1);
    EXPECT_EQ(profile0(s), (std::vector<uint32_t>{from, from + 2 * kDay, from + 4 * kDay, kToday}));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(kept, kToday);
  }
  {
    // Each pair holds the line half the bound: two pairs a session.
    Forget();
    clock.SetWall(kNow);
    const Session first = Run(f, from);
    EXPECT_EQ(profile0(first), (std::vector<uint32_t>{from, from + 2 * kDay}));
    EXPECT_EQ(first.result, -12);
    EXPECT_EQ(kept, from + 4 * kDay);
    EXPECT_TRUE(Has(first.log, "days from " + DayText(from + 4 * kDay) + " left"));
    const Session second = Run(f, from);
    ASSERT_FALSE(profile0(second).empty());
    EXPECT_EQ(profile0(second)[0], from + 4 * kDay);
  }
  // A pair whose request failed is no day read: its first day is set aside,
  // the second is asked by the next request.
  {
    Forget();
    clock.SetWall(kNow);
    const Session s = Run(f, from, {{S::Fmt("ReadLP_SL7000 %u 0", from + 2 * kDay), -7}}, 1);
    EXPECT_EQ(profile0(s), (std::vector<uint32_t>{from, from + 2 * kDay, from + 3 * kDay, kToday}));
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0].day, from + 2 * kDay);
    EXPECT_EQ(kept, kToday);
  }
}

// The NIK stored days walk from the read pointer as the other day walks,
// each session a new driver instance fed by what the kernel keeps: a day
// whose register fails is set aside and the days after it are read in the
// same session, which ends -12 naming it (the logbook is still read); the
// pointer moves past every day over, so no day read is asked again; each
// later session tries the day once after the rest, and it is given up once
// three sessions tried it. Today, not stored yet, is never asked.
TEST_F(Walks, NikSetsAsideADayThatAlwaysFailsAndReadsOn) {
  const uint32_t from = kToday - 5 * kDay + 12 * 3600;
  const std::string bad = "ReadNIK 1-0:1.10.2*3 3 2";  // a register of the day three days back
  std::vector<int> results;
  std::vector<size_t> asks, dayOne;
  for (int session = 1; session <= 4; ++session) {
    SCOPED_TRACE(session);
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = Handed(drv, 51, from);
    ASSERT_NE(dev, nullptr);
    drv.Answer(bad, {-7});
    results.push_back(drv.StoredValues(dev, 1));
    const std::vector<std::string> log = KeepSession(drv);
    const auto count = [&](const std::string& c) {
      return static_cast<size_t>(std::count(drv.calls.begin(), drv.calls.end(), c));
    };
    asks.push_back(count(bad));
    dayOne.push_back(count("ReadNIK 1-0:1.29.0*1 3 2"));
    for (const std::string& c : drv.calls) EXPECT_EQ(c.find("*0 "), std::string::npos) << c;
    EXPECT_EQ(drv.calls.back(), "ReadNIK 0-0:99.98.0*255 3 2");
    if (session < 3) {
      EXPECT_TRUE(Has(log, "1 days set aside: " + DayText(kToday - 3 * kDay))) << (log.empty() ? "" : log.back());
    }
    if (session == 3) {
      EXPECT_TRUE(Has(log, "не прочитаны и пропущены"));
    }
  }
  EXPECT_EQ(results, (std::vector<int>{-12, -12, 1, 1}));
  EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0}));
  EXPECT_EQ(dayOne, (std::vector<size_t>{1, 0, 0, 0}));  // yesterday read once
  EXPECT_EQ(kept, kToday);
  EXPECT_TRUE(walk.aside.empty());
}

// A NIK walk whose bound passed with only today left (the last register of
// yesterday took what was left) got through, but its event log, read after
// the walk within the same bound, was not asked: the step ends -12 saying
// so, not successful, and the next session reads it.
TEST_F(Walks, ANikWalkWhoseBoundPassedBeforeItsEventLogDoesNotSucceed) {
  const std::string last = "ReadNIK 1-0:1.29.0*1 3 2", events = "ReadNIK 0-0:99.98.0*255 3 2";
  std::vector<int> results;
  std::vector<size_t> asked;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = Handed(drv, 51, kToday - kDay);
    ASSERT_NE(dev, nullptr);
    drv.onCall = [&](const std::string& call) {
      if (call == last) clock.Advance(drv.LineLeft());
    };
    results.push_back(drv.StoredValues(dev, 1));
    char text[driver::kErrText];
    drv.GetLastError(text, sizeof text);
    if (session == 1) {
      EXPECT_NE(std::string(text).find("bound reached, 1 logbooks left"), std::string::npos) << text;
    }
    KeepSession(drv);
    asked.push_back(static_cast<size_t>(std::count(drv.calls.begin(), drv.calls.end(), events)));
  }
  EXPECT_EQ(results, (std::vector<int>{-12, 1}));
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(kept, kToday);
}

// The ELVIN stored days walk from the read pointer oldest first, each
// session a new driver instance fed by what the kernel keeps: a day whose
// part fails (here its load profile) is set aside, the days after it are
// read in the same session, which ends -12 naming it; the pointer moves
// past every day over, so no later session asks a day's register or
// profile again (yesterday's register once in all); each later session
// tries the day once, its register and profile, and it is given up once
// three sessions tried it.
TEST_F(Walks, ElvinSetsAsideADayThatAlwaysFailsAndAsksNoDayReadAgain) {
  const uint32_t from = kToday - 5 * kDay + 12 * 3600, bad = kToday - 3 * kDay;
  const std::string badProfile = S::Fmt("ReadLP_ElvinNew %u", bad);
  std::vector<int> results;
  std::vector<size_t> asks, badRegister, yesterday;
  for (int session = 1; session <= 4; ++session) {
    SCOPED_TRACE(session);
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = Handed(drv, 1, from);
    ASSERT_NE(dev, nullptr);
    PelvarDriver::Plc(dev)->elvinOptions = 0x02 | 0x08;
    drv.Answer(badProfile, {-7});
    results.push_back(drv.StoredValues(dev, 1));
    const std::vector<std::string> log = KeepSession(drv);
    const auto count = [&](const std::string& c) {
      return static_cast<size_t>(std::count(drv.calls.begin(), drv.calls.end(), c));
    };
    asks.push_back(count(badProfile));
    badRegister.push_back(count("ReadData 0x40 3 0"));
    yesterday.push_back(count("ReadData 0x40 1 0") + count("ReadData 0x44 1 0") +
                        count(S::Fmt("ReadLP_ElvinNew %u", kToday - kDay)));
    EXPECT_EQ(count("ReadData 0x40 0 0"), 0u);  // today has no daily record yet
    if (session < 3) {
      EXPECT_TRUE(Has(log, "1 days set aside: " + DayText(bad))) << (log.empty() ? "" : log.back());
    }
    if (session == 3) {
      EXPECT_TRUE(Has(log, "не прочитаны и пропущены"));
    }
  }
  EXPECT_EQ(results, (std::vector<int>{-12, -12, 1, 1}));
  EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0}));
  EXPECT_EQ(badRegister, (std::vector<size_t>{1, 1, 1, 0}));
  EXPECT_EQ(yesterday, (std::vector<size_t>{3, 0, 0, 0}));  // yesterday read once
  EXPECT_EQ(kept, kToday);
  EXPECT_TRUE(walk.aside.empty());
}

// The IEC 1142 and EPQS walks as the kernel's sessions run them: each
// session a new driver instance fed only by the read pointer the kernel
// keeps ("READPTR="); each request holds the line a tenth of the step's
// bound, so a session asks ten. The sessions reach today, every read
// of a past day is asked once, and none is asked after the bound.
TEST_F(Walks, Iec1142AndEpqsWalksReachEveryRead) {
  struct Family {
    const char* name;
    uint32_t type;
    const char* devstr;
    // The reads of the day dd days back (0: today).
    std::function<Calls(int dd)> day;
  };
  const auto sel = [](int code, int base, int j) {
    const int w = base * 8 + j;
    return Iec(code, w >> 8, w & 0xFF);
  };
  const Family families[] = {
      {"IEC 1142 (EMP)", 8, "SERNUMB=S1 PROTMODE=20 RESP=7000",
       [](int dd) {
         Calls c;
         for (int code : {2, 3, 4, 5, 6}) c.push_back(Iec(code, dd, -1));
         return c;
       }},
      {"EPQS", 11, "SERNUMB=S1 PROTMODE=21 RESP=7000",
       [&](int dd) {
         Calls c;
         for (int k = 0; k < 16; ++k) c.push_back(Iec(0x10 + k, dd, -1));
         for (int k = 0; k < 16; ++k) c.push_back(Iec(0x40 + k, dd, -1));
         for (int j = 0; j < 8; ++j) c.push_back(sel(0x31, dd, j));
         return c;
       }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    kept = 0;
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    Calls asked;
    int sessions = 0;
    for (; sessions < 100 && kept < kToday; ++sessions) {
      clock.SetWall(kNow);
      ReaderStandIn drv;
      _devdef* dev = drv.AddDevInfo(1, f.devstr);
      ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
      PelvarDriver::Plc(dev)->type = f.type;
      dev->readPtr = std::max(from, kept);
      uint32_t step = 0;
      drv.onCall = [&](const std::string& call) {
        EXPECT_GT(drv.LineLeft(), 0u) << call;  // no request after the bound
        if (!step) step = drv.LineLeft() / 10 + 1;
        clock.Advance(step);
      };
      const int r = drv.StoredValues(dev, 1);
      TakeSession(drv);
      asked.insert(asked.end(), drv.calls.begin(), drv.calls.end());
      if (kept < kToday) {
        EXPECT_EQ(r, -12);
        char text[driver::kErrText];
        drv.GetLastError(text, sizeof text);
        EXPECT_NE(std::string(text).find("bound reached, "), std::string::npos) << text;
      }
    }
    EXPECT_EQ(kept, kToday);
    EXPECT_GT(sessions, 2);
    for (int dd = 5; dd >= 1; --dd)
      for (const std::string& call : f.day(dd)) EXPECT_EQ(std::count(asked.begin(), asked.end(), call), 1) << call;
  }
}

// The GEM (IEC 1142, type 35) month energies without kernel jobs, as the
// kernel's sessions run them: each session a new driver instance fed only by
// the read pointer the kernel keeps, each request holding the line half the
// step's bound (a look-back of 200 days). The months are walked from the
// pointer: each past month is asked once, none before the pointer's month,
// and the walk reaches the month running.
TEST_F(Walks, GemMonthsGoOnFromTheReadPointer) {
  kept = 0;
  const uint32_t from = steps::Reduce(kToday, 2, -5) + 14 * kDay;  // mid October
  const uint32_t month = steps::Reduce(kNow, 2, 0);
  Calls asked;
  int sessions = 0;
  for (; sessions < 20 && kept < month; ++sessions) {
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=20 RESP=7000");
    ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 35;
    dev->MAXDAYS = 200;
    dev->readPtr = std::max(from, kept);
    drv.onCall = [&](const std::string& call) {
      EXPECT_GT(drv.LineLeft(), 0u) << call;  // no request after the bound
      clock.Advance(drv.LineLeft() / 2 + 1);
    };
    const int r = drv.StoredValues(dev, 1);
    TakeSession(drv);
    asked.insert(asked.end(), drv.calls.begin(), drv.calls.end());
    if (kept < month) {
      EXPECT_EQ(r, -12);
      char text[driver::kErrText];
      drv.GetLastError(text, sizeof text);
      EXPECT_NE(std::string(text).find(" months from "), std::string::npos) << text;
    }
  }
  EXPECT_EQ(kept, month);
  for (int mm = 5; mm >= 1; --mm) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Iec(7, mm, -1)), 1) << mm;
  }
  for (int mm = 6; mm <= 16; ++mm) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Iec(7, mm, -1)), 0) << mm;
  }
}

// The Landis+Gyr profiles (types 4, 9, 52, 120; with FLAGS 4 a request of
// two days), the LZQJ-XC's two profiles (a day in two parts, a request
// each) and the Indigo load profile without kernel jobs, and with them (they
// only choose its channels), as the kernel's sessions run them: each
// session a new driver instance fed only by the read pointer the kernel
// keeps; each profile request holds the line a third of the step's bound. A
// look-back of ten days takes several sessions: each cut one ends -12
// saying so, asks nothing after its bound, and the next goes on after it;
// every past day's profile is read once, and the logbooks once the walk
// got through.
TEST_F(Walks, LandisGyrAndIndigoWalksGoOnAndReadEveryDayOnce) {
  struct Family {
    const char* name;
    uint32_t type;
    uint32_t flags;
    int profiles;  // profile requests a day
    int logbooks;  // logbook requests once the walk got through
    bool jobs = false;  // with kernel jobs
  };
  const Family families[] = {{"ZMB", 4, 0, 1, 0},          {"Landis+Gyr 9", 9, 0, 1, 1},
                             {"ZMR", 52, 0, 1, 1},         {"Landis+Gyr 120", 120, 0, 1, 1},
                             {"two days a request", 9, 4, 1, 1}, {"LZQJ-XC", 42, 0, 2, 4},
                             {"LZQJ-XC, two days a request", 42, 4, 2, 4},
                             {"Indigo", 2, 0, 1, 0},       {"Indigo with kernel jobs", 2, 0, 1, 0, true}};
  // The day and profile a call reads (0 for others).
  const auto dayOf = [](const std::string& call, int* profile) -> uint32_t {
    *profile = 1;
    if (call.rfind("ReadLoad ", 0) == 0 && call.size() > 4 && call.compare(call.size() - 4, 4, " day") == 0)
      return static_cast<uint32_t>(std::stoul(call.substr(9)));
    if (call.rfind("ReadLP_LG ", 0) == 0) {
      *profile = std::stoi(call.substr(call.rfind(' ') + 1));
      if (*profile <= 2) return static_cast<uint32_t>(std::stoul(call.substr(10)));
    }
    return 0;
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    kept = 0;
    const uint32_t from = kToday - 10 * kDay;
    std::map<std::pair<uint32_t, int>, int> read;  // day, profile -> times asked
    int sessions = 0, logbooks = 0;
    // The sessions up to today, then one of the walk caught up.
    for (bool caughtUp = false; sessions < 30 && !caughtUp; ++sessions) {
      SCOPED_TRACE(sessions);
      caughtUp = kept >= kToday;
      if (caughtUp) logbooks = 0;
      clock.SetWall(kNow);
      ReaderStandIn drv;
      _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 RESP=7000");
      ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
      PelvarPlc* p = PelvarDriver::Plc(dev);
      p->type = f.type;
      p->FLAGS |= f.flags;
      p->groupMask = 0x20;  // Indigo: the load profile only
      dev->readPtr = std::max(from, kept);
      if (f.jobs) {
        // A job of the profile's first channel, dated at the look-back.
        std::string job = "JOB=" + std::to_string(from) + ",1";
        ASSERT_EQ(drv.DevString(dev, job.data()), 1);
      }
      uint32_t step = 0;
      int asked = 0;  // logbooks this session
      drv.onCall = [&](const std::string& call) {
        int profile = 0;
        const uint32_t day = dayOf(call, &profile);
        if (call.rfind("ReadLP_LG ", 0) == 0 && profile > 2) {
          EXPECT_GT(drv.LineLeft(), 0u) << call;  // no request after the bound
          ++logbooks;
          ++asked;
        }
        if (!day) return;
        EXPECT_GT(drv.LineLeft(), 0u) << call;  // no request after the bound
        ++read[{day, profile}];
        if (!step) step = drv.LineLeft() / 3 + 1;
        clock.Advance(step);
      };
      const int r = drv.StoredValues(dev, 1);
      TakeSession(drv);
      // A session that reached today but whose bound left its logbooks
      // unread does not succeed either.
      if (kept < kToday || asked < f.logbooks) {
        EXPECT_EQ(r, -12);
        char text[driver::kErrText];
        drv.GetLastError(text, sizeof text);
        EXPECT_NE(std::string(text).find("bound reached, "), std::string::npos) << text;
      } else {
        EXPECT_EQ(r, 1);
      }
    }
    EXPECT_EQ(kept, kToday);
    EXPECT_GT(sessions, 2);  // more than one session up to today
    for (uint32_t day = from; day < kToday; day += kDay)
      for (int profile = 1; profile <= f.profiles; ++profile) {
        SCOPED_TRACE(profile);
        // With two days a request each day is asked once: as the first of
        // a request, or as the second of the one before.
        if (f.flags & 4) {
          EXPECT_LE((read[{day, profile}]), 1) << DayText(day);
          EXPECT_TRUE((read[{day, profile}] == 1 || read[{day - kDay, profile}] == 1)) << DayText(day);
        } else {
          EXPECT_EQ((read[{day, profile}]), 1) << DayText(day);
        }
      }
    // The walk caught up reads the logbooks.
    EXPECT_EQ(logbooks, f.logbooks);
  }
}

// Logbooks that do not all fit in one step's bound (each answer, the
// meter's whole record, takes 45 % of it) are read in turn over the
// sessions, each a new driver instance fed only by what the kernel keeps:
// a session the bound cut ends -12 naming the logbooks left, and the next
// begins with those, so that every logbook is read within two sessions
// and again in each later pair; none is asked once the bound passed. The
// Landis+Gyr's one logbook is read in every session. A logbook the meter
// refuses in every session ends each with its failure, but keeps no other
// from being read: after the first session it is asked last.
TEST_F(Walks, LogbooksLongerThanTheBoundAreReadInTurn) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<int> books;
    int share;    // the percent of the bound a logbook's answer takes
    int refused;  // the logbook the meter always refuses (0 none)
    int result;   // each session's
    const char* error;  // in its error text
  };
  const Case cases[] = {
      {"LZQJ-XC", 42, {98, 200, 210, 211}, 45, 0, -12, "bound reached, 2 logbooks left"},
      {"Landis+Gyr 9", 9, {98}, 45, 0, 1, ""},
      {"LZQJ-XC, 98 always refused", 42, {98, 200, 210, 211}, 10, 98, -15, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    std::map<int, std::vector<int>> whole;  // logbook -> the sessions that read it whole
    for (int session = 1; session <= 4; ++session) {
      SCOPED_TRACE(session);
      clock.SetWall(kNow + static_cast<uint32_t>(session) * 600);  // ten minutes apart
      ReaderStandIn drv;
      _devdef* dev = Handed(drv, c.type, kToday);  // caught up: today only
      ASSERT_NE(dev, nullptr);
      PelvarDriver::Plc(dev)->optionSelect[2] = '1';
      uint32_t share = 0;
      drv.onCall = [&](const std::string& call) {
        if (call.rfind("ReadLP_LG ", 0) != 0) return;
        const int n = std::stoi(call.substr(call.rfind(' ') + 1));
        if (n <= 2) return;  // today's profile takes no time worth counting
        EXPECT_GT(drv.LineLeft(), 0u) << call;  // no request after the bound
        if (!share) share = static_cast<uint32_t>(uint64_t{drv.LineLeft()} * static_cast<uint32_t>(c.share) / 100);
        if (n == c.refused) {
          drv.Answer(call, {-15});
          return;
        }
        if (drv.LineLeft() <= share) {
          clock.Advance(drv.LineLeft());  // the bound cuts its answer
          drv.Answer(call, {-8});
          return;
        }
        clock.Advance(share);
        whole[n].push_back(session);
      };
      EXPECT_EQ(drv.StoredValues(dev, 1), c.result);
      KeepSession(drv);
      char text[driver::kErrText];
      drv.GetLastError(text, sizeof text);
      EXPECT_NE(std::string(text).find(c.error), std::string::npos) << text;
    }
    for (const int n : c.books) {
      SCOPED_TRACE(n);
      const std::vector<int>& s = whole[n];
      if (n == c.refused) {
        EXPECT_TRUE(s.empty());
        continue;
      }
      ASSERT_FALSE(s.empty());
      EXPECT_LE(s.front(), 2);
      for (size_t i = 1; i < s.size(); ++i) EXPECT_LE(s[i] - s[i - 1], 2);
      EXPECT_GE(s.back(), 3);
    }
  }
}

// A part of an EPQS day that the bound stopped before it asked the meter
// (its first block's answer took what was left, so the next block found no
// time for a request) failed nothing: the day is not set aside, the pointer
// stays behind the parts read, and the next session, a new driver instance,
// goes on with that part and reads the rest of the day.
TEST_F(Walks, APartTheBoundStoppedBeforeItsRequestStaysDue) {
  const uint32_t day = kToday - 2 * kDay;  // 40 parts: not its month's last day
  const std::string stopped = Iec(0x13, 2, -1);
  const auto session = [&](bool cut, Calls* calls, std::vector<WalkDay>* aside) {
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 11;
    dev->readPtr = std::max(day, kept);
    drv.onCall = [&](const std::string& call) {
      if (cut && call == stopped) {
        clock.Advance(drv.LineLeft());
        drv.Answer(call, {drv.NoTryLeft(0)});
        return;
      }
      clock.Advance(1);
    };
    const int r = drv.StoredValues(dev, 1);
    TakeSession(drv);
    *calls = drv.calls;
    *aside = dev->walk.aside;
    return r;
  };
  Calls first, second;
  std::vector<WalkDay> aside;
  EXPECT_EQ(session(true, &first, &aside), -12);
  EXPECT_TRUE(aside.empty());
  EXPECT_EQ(first.back(), stopped);
  EXPECT_EQ(kept, day + kDay - 37);  // behind the three parts read
  EXPECT_EQ(session(false, &second, &aside), 1);
  EXPECT_TRUE(aside.empty());
  EXPECT_EQ(kept, kToday);
  // The day's parts: the first three asked once, the one stopped and the
  // rest in the second session.
  for (int k = 0; k < 16; ++k) {
    const std::string call = Iec(0x10 + k, 2, -1);
    EXPECT_EQ(std::count(first.begin(), first.end(), call), k <= 3 ? 1 : 0) << call;
    EXPECT_EQ(std::count(second.begin(), second.end(), call), k >= 3 ? 1 : 0) << call;
  }
  EXPECT_EQ(std::count(second.begin(), second.end(), Iec(0x40, 2, -1)), 1);
}

// A day set aside is filed once the meter answers it in a later session;
// the session that read it no longer ends -12.
TEST_F(Walks, ADaySetAsideIsReadInALaterSession) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    const uint32_t bad = Start(f, kToday - 3 * kDay + 12 * 3600);
    clock.SetWall(kNow);
    const Session first = Run(f, from, {{FailCall(f, bad), -7}}, 1);
    EXPECT_EQ(first.result, -12);
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0].day, bad);
    const Session second = Run(f, from, {}, 1);
    // Tried before the day running: the walk caught up.
    EXPECT_EQ(second.days, (std::vector<std::string>{DayCall(f, bad), DayCall(f, Start(f, kNow))}));
    EXPECT_EQ(second.result, 1);
    EXPECT_TRUE(Has(second.log, "Отложенный день " + DayText(bad) + " прочитан"));
    EXPECT_TRUE(walk.aside.empty());
  }
}

// A session handed no walk (a `tesmora poll` session, whose open hands
// only where the archives got to) that sets a day aside says so with the
// pointer that moves past it: the kernel keeps the day, and a later session
// reads it.
TEST_F(Walks, ADaySetAsideByASessionHandedNoWalkIsSaid) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    const uint32_t bad = Start(f, kToday - 3 * kDay + 12 * 3600);
    clock.SetWall(kNow);
    handWalk = false;
    const Session first = Run(f, from, {{FailCall(f, bad), -7}}, 1);
    handWalk = true;
    EXPECT_EQ(first.result, -12);
    EXPECT_GT(kept, bad);
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0].day, bad);
    const Session second = Run(f, from, {}, 1);
    EXPECT_TRUE(Has(second.log, "Отложенный день " + DayText(bad) + " прочитан"));
    EXPECT_TRUE(walk.aside.empty());
  }
}

// A day set aside that the look-back (MAXDAYS) has since left behind is
// not asked again: nothing older is filed. It is given up, said so, and the
// kernel keeps the list without it; a day still within the look-back is
// tried as before.
TEST_F(Walks, ADaySetAsideBeyondTheLookBackIsGivenUpUnasked) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Forget();
    clock.SetWall(kNow);
    const uint32_t old = Start(f, kToday - 70 * kDay + 12 * 3600);
    const uint32_t near = Start(f, kToday - 3 * kDay + 12 * 3600);
    walk.hasAside = true;
    walk.aside = {WalkDay{old, 1}, WalkDay{near, 1}};
    const Session s = Run(f, kToday - kDay + 12 * 3600, {}, 1);
    EXPECT_EQ(Asked(s, FailCall(f, old)), 0u);
    EXPECT_EQ(Asked(s, DayCall(f, old)), 0u);
    EXPECT_EQ(Asked(s, DayCall(f, near)), 1u);
    EXPECT_EQ(s.days.size(), 3u);  // yesterday, today, and the day within the look-back
    EXPECT_TRUE(Has(s.log, "Отложенные дни с " + DayText(old))) << (s.log.empty() ? "" : s.log.back());
    EXPECT_TRUE(walk.aside.empty());
    EXPECT_EQ(s.result, 1);
  }
}

// One silent day in the middle of a walk holds it for no session: it is set
// aside and the walk goes on; a second silent day in a row ends the walk
// there (the line is lost), that day still due. Another meter on the line
// ends the walk at once and sets no day aside.
TEST_F(Walks, SilenceSetsADayAsideButALostLineOrAnotherMeterEndsTheWalk) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const uint32_t from = kToday - 5 * kDay + 12 * 3600;
    const uint32_t d1 = Start(f, kToday - 3 * kDay + 12 * 3600), d2 = Start(f, d1 + kDay + 60);
    Forget();
    clock.SetWall(kNow);
    Session s = Run(f, from, {{FailCall(f, d1), -8}, {FailCall(f, d2), -8}}, 1);
    EXPECT_EQ(s.calls.back(), FailCall(f, d2));
    ASSERT_EQ(walk.aside.size(), 1u);
    EXPECT_EQ(walk.aside[0].day, d1);
    EXPECT_EQ(kept, Due(f, d2));
    // The session ends with the silence that lost the line, its text first,
    // the day set aside said after it.
    EXPECT_EQ(s.result, -8);
    EXPECT_EQ(s.error, "[-8] stand-in -8; 1 days set aside: " + DayText(d1));
    EXPECT_TRUE(Has(s.log, "1 days set aside: " + DayText(d1)));
    // Another meter met after a day was set aside: the walk ends -2, said
    // first, the day set aside after it.
    Forget();
    s = Run(f, from, {{FailCall(f, d1), -7}, {FailCall(f, d2), steps::kOtherMeter}}, 1);
    EXPECT_EQ(s.calls.back(), FailCall(f, d2));
    EXPECT_EQ(kept, Due(f, d2));
    EXPECT_EQ(s.result, steps::kOtherMeter);
    EXPECT_EQ(s.error, "[-2] stand-in -2; 1 days set aside: " + DayText(d1));
    Forget();
    s = Run(f, from, {{FailCall(f, d1), steps::kOtherMeter}}, 1);
    EXPECT_EQ(s.calls.back(), FailCall(f, d1));
    EXPECT_TRUE(walk.aside.empty());
    EXPECT_EQ(kept, Due(f, d1));
    EXPECT_EQ(s.result, steps::kOtherMeter);
  }
}

// A walk that lost its line ends the session with the code of the failure,
// never with 0 nor with success: a read that failed with 0 (naming no code
// of its own) ends as no answer (-8), any other with its own code; the end
// text leads, the end code posted is the same. The line is lost from the
// walk's first day, from a day in its middle, or at today's read (no day
// set aside then).
TEST_F(Walks, AWalkThatLostItsLineEndsWithTheFailuresCodeNeverZero) {
  struct Where {
    const char* name;
    uint32_t from;  // the first day whose read fails, and every one after it
  };
  const uint32_t walkFrom = kToday - 5 * kDay + 12 * 3600;
  const Where wheres[] = {
      {"at the first day", walkFrom}, {"mid-walk", walkFrom + 2 * kDay}, {"at today's read", kToday + 3600}};
  struct Code {
    int read, ended;
  } codes[] = {{0, -8}, {-10, -10}};
  endSession = true;
  for (const Family& f : kFamilies) {
    for (const Where& w : wheres) {
      for (const Code& c : codes) {
        SCOPED_TRACE(std::string(f.name) + ", " + w.name + ", read " + std::to_string(c.read));
        Forget();
        clock.SetWall(kNow);
        std::map<std::string, int> fails;
        for (uint32_t day = Start(f, w.from); day <= kToday + kDay; day += kDay) fails[FailCall(f, day)] = c.read;
        const Session s = Run(f, walkFrom, fails, 1);
        EXPECT_EQ(s.ended, c.ended);
        const std::string end = "Session unsucessful, ERR=" + std::to_string(c.ended) + " DEV=1 ";
        EXPECT_TRUE(Has(s.log, end)) << ::testing::PrintToString(s.log);
        EXPECT_FALSE(Has(s.log, "Session sucessful"));
        EXPECT_FALSE(Has(s.log, "ERR=0 "));
      }
    }
  }
}

// The METCOM profile walks as the other day walks do: a day whose request
// fails is set aside and the days after it are read in the same session,
// which ends -12 naming it; each later session (a new driver instance fed
// by what the kernel keeps) tries it once before today (the walk caught
// up), so a
// day answered later is filed, one that keeps failing is given up once
// three sessions tried it, and one the meter refuses at once. Today's hours
// that were whole on the meter's clock are not asked again: each session
// goes on from the last whole hour the one before passed.
TEST_F(Walks, MetcomSetsAsideADayThatFailsAndReadsOn) {
  static constexpr Family kMetcom{"METCOM", 56, "ReadMETCOM E6 ", 1, ""};
  const auto ask = [](uint32_t a, uint32_t b) { return S::Fmt("ReadMETCOM E6 %u %u", a, b); };
  struct Case {
    int failure;
    int failing;  // the sessions (from the first) whose request of the day fails
    int32_t offset;  // the meter's clock against the computer's
    std::vector<size_t> asks;  // each session's requests of the day
    std::vector<int> results;
    int gaveUp, read;  // the session that gives the day up, that files it (0: none)
  };
  const Case cases[] = {
      {-7, 9, 0, {1, 1, 1, 0}, {-12, -12, 1, 1}, 3, 0},
      {-8, 9, -3600, {1, 1, 1, 0}, {-12, -12, 1, 1}, 3, 0},
      {-15, 9, 0, {1, 0, 0, 0}, {1, 1, 1, 1}, 1, 0},
      {-7, 1, 0, {1, 1, 0, 0}, {-12, 1, 1, 1}, 0, 2},
  };
  const uint32_t from = kToday - 5 * kDay, bad = kToday - 3 * kDay;
  const std::string call = ask(bad, bad + kDay);
  for (const Case& c : cases) {
    SCOPED_TRACE(S::Fmt("%d in %d sessions, meter %+d s", c.failure, c.failing, c.offset));
    Forget();
    for (int session = 1; session <= 4; ++session) {
      SCOPED_TRACE(session);
      const size_t i = static_cast<size_t>(session - 1);
      const uint32_t now = kNow + static_cast<uint32_t>(i) * 3600;  // 12:30, 13:30, ...
      clock.SetWall(now);
      std::map<std::string, int> fails;
      if (session <= c.failing) fails[call] = c.failure;
      const Session s = Run(kMetcom, from, fails, 1, c.offset);
      Calls want;
      if (session == 1) {
        for (uint32_t t = from; t < kToday; t += kDay) want.push_back(ask(t, t + kDay));
        want.push_back(ask(kToday, kToday + 13 * 3600));
      } else {
        // The day set aside before today (the walk caught up), then today
        // from the last whole hour the session before passed.
        if (c.asks[i]) want.push_back(call);
        want.push_back(ask(steps::Reduce(now - 3600 + c.offset, 3600, 0), steps::Reduce(now, 3600, 1)));
      }
      EXPECT_EQ(s.calls, want);
      EXPECT_EQ(Asked(s, call), c.asks[i]);
      EXPECT_EQ(s.result, c.results[i]);
      const bool aside = c.results[i] == -12;
      EXPECT_EQ(Has(s.log, "1 days set aside: " + DayText(bad)), aside);
      EXPECT_EQ(walk.aside.empty(), !aside);
      EXPECT_EQ(Has(s.log, "Отложенные дни с " + DayText(bad) + " до " + DayText(bad + kDay)), session == c.gaveUp);
      EXPECT_EQ(Has(s.log, "Отложенный день " + DayText(bad) + " прочитан"), session == c.read);
      EXPECT_EQ(kept, steps::Reduce(now + c.offset, 3600, 0));
    }
  }
}

// A second silent METCOM day in a row (the line is lost) ends the walk with
// that day due, the first one set aside (the session ends with the lost
// line's code, the day set aside said after it); another meter on the line
// ends it at once with the day due and none set aside.
TEST_F(Walks, MetcomLostLineOrAnotherMeterEndsTheWalkWithTheDayDue) {
  static constexpr Family kMetcom{"METCOM", 56, "ReadMETCOM E6 ", 1, ""};
  const auto ask = [](uint32_t a) { return S::Fmt("ReadMETCOM E6 %u %u", a, a + kDay); };
  const uint32_t from = kToday - 5 * kDay, d1 = kToday - 3 * kDay, d2 = d1 + kDay;
  struct Case {
    std::map<std::string, int> fails;
    uint32_t due;  // the day the walk ends at
    std::vector<WalkDay> aside;
    int result;
  };
  const Case cases[] = {
      {{{ask(d1), -8}, {ask(d2), -8}}, d2, {WalkDay{d1, 1}}, -8},
      {{{ask(d1), -9}, {ask(d2), 0}}, d2, {WalkDay{d1, 1}}, 0},
      {{{ask(d1), steps::kOtherMeter}}, d1, {}, steps::kOtherMeter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due == d1 ? "another meter" : "lost line");
    Forget();
    clock.SetWall(kNow);
    const Session s = Run(kMetcom, from, c.fails, 1);
    ASSERT_FALSE(s.calls.empty());
    EXPECT_EQ(s.calls.back(), ask(c.due));
    EXPECT_EQ(kept, c.due);
    EXPECT_EQ(walk.aside, c.aside);
    // The walk's own end leads; the day set aside is said after it.
    EXPECT_EQ(s.result, c.result);
    if (!c.aside.empty()) {
      EXPECT_EQ(s.error.rfind(S::Fmt("[%d] ", c.result), 0), 0u) << s.error;
      EXPECT_NE(s.error.find("; 1 days set aside: " + DayText(d1)), std::string::npos) << s.error;
    }
  }
}

// A meter that is caught up (its pointer at today's start) reads today's
// parts in every session; when they do not fit the step's bound (each
// request a tenth of it, as at 300 Bd) the cut is no failure: every day
// that was over is read, today is read again next time. Each session a new
// driver instance fed by the kept pointer alone ends well, the pointer
// stays, and no request goes out after the bound. A walk one day behind
// ends well in the session that completes yesterday.
TEST_F(Walks, ACaughtUpMeterEndsItsSessionsWell) {
  struct Family {
    const char* name;
    uint32_t type;
    const char* devstr;
  } families[] = {
      {"EPQS", 11, "SERNUMB=S1 PROTMODE=21 RESP=7000"},
      {"IEC 1142 (EMP)", 8, "SERNUMB=S1 PROTMODE=20 RESP=7000"},
  };
  for (const Family& f : families) {
    for (uint32_t from : {kToday, kToday - kDay}) {
      SCOPED_TRACE(std::string(f.name) + (from == kToday ? " caught up" : " one day behind"));
      kept = from;
      int results[8] = {};
      for (int session = 0; session < 8; ++session) {
        SCOPED_TRACE(session);
        clock.SetWall(kNow);
        ReaderStandIn drv;
        _devdef* dev = drv.AddDevInfo(1, f.devstr);
        ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
        PelvarDriver::Plc(dev)->type = f.type;
        dev->readPtr = kept;
        uint32_t step = 0;
        drv.onCall = [&](const std::string& call) {
          EXPECT_GT(drv.LineLeft(), 0u) << call;
          if (!step) step = drv.LineLeft() / 10 + 1;
          clock.Advance(step);
        };
        results[session] = drv.StoredValues(dev, 1);
        const std::vector<std::string> log = TakeSession(drv);
        if (kept < kToday) continue;
        EXPECT_GT(results[session], 0);
        EXPECT_FALSE(Has(log, "bound reached")) << results[session];
        if (f.type == 11) {
          EXPECT_TRUE(Has(log, "today's read cut by the bound"));
        }
      }
      EXPECT_EQ(kept, kToday);
      if (from == kToday) {
        EXPECT_EQ(results[0], 1);
      }
    }
  }
}

// An EPQS event log longer than a session reads (each session's events
// fail as their share of the step runs out) does not hold the walk: the
// events not reached are said (the next session goes on with them), the
// days are walked on,
// and sessions, each a new driver instance fed by the kept pointer, reach
// today.
TEST_F(Walks, ALongEpqsEventLogDoesNotHoldTheWalk) {
  kept = kToday - 3 * kDay;
  int sessions = 0;
  for (; sessions < 40 && kept < kToday; ++sessions) {
    clock.SetWall(kNow);
    ReaderStandIn drv;
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
    ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 11;
    dev->readPtr = kept;
    drv.Answer(Iec(0x50, 0, -1), {-8});
    uint32_t step = 0;
    drv.onCall = [&](const std::string& call) {
      EXPECT_GT(drv.LineLeft(), 0u) << call;
      if (!step) step = drv.LineLeft() / 10 + 1;
      // The event series goes on until nothing is left to it.
      clock.Advance(call == Iec(0x50, 0, -1) ? drv.LineLeft() : step);
    };
    drv.StoredValues(dev, 1);
    EXPECT_TRUE(Has(TakeSession(drv), "не прочитаны: журнал длиннее доли шага")) << sessions;
  }
  EXPECT_EQ(kept, kToday);
}

// An EPQS meter with the real event series and decoder, whose answers the
// clock stamps; every other read a stand-in. Its event log holds the
// events `eventAt` places up to the meter's time (the newest last). Each
// event block holds the line a `perShare`th of the share of the step left
// at the first one (a sixth unless said); with a `budget`, the share runs
// out as the budget's last block is answered.
class EpqsEventMeter : public ReaderStandIn {
 public:
  EpqsEventMeter(ts::FakeClock& c, std::function<uint32_t(size_t)> at, int most = -1, uint32_t parts = 6)
      : clock(c), eventAt(std::move(at)), budget(most), perShare(parts) {}
  int IEC1142Data(_devdef* dev, int tab, int a, int b) override {
    if (tab != 0x50) return ReaderStandIn::IEC1142Data(dev, tab, a, b);
    if (b == -1) return PelvarDriver::IEC1142Data(dev, tab, a, b);
    if (LineLeft() == 0) return -8;  // no try after the share
    if (!step) step = LineLeft() / perShare + 1;
    clock.Advance(step);
    const uint32_t now = static_cast<uint32_t>(clock.WallSeconds());
    size_t count = 0;
    while (eventAt(count) <= now) ++count;
    const int k = a << 8 | b;
    ++blocks;
    std::string data = Le32(Packed(static_cast<uint32_t>(int64_t{now} + offset))) + Le16(static_cast<uint32_t>(count));
    // The records k - 11 to k, counted from the newest.
    for (int j = k - 11; j <= k; ++j) {
      if (j < 0 || static_cast<size_t>(j) >= count) continue;
      const size_t i = count - 1 - static_cast<size_t>(j);
      data += Le32(Packed(stampAt ? stampAt(i) : eventAt(i))) + Le16(static_cast<uint32_t>(i)) + Le16(0x0004);
    }
    std::vector<unsigned char> buf(data.begin(), data.end());
    const int r = IEC1142Decode(*this, dev, tab, a, b, buf.data(), static_cast<int>(buf.size()), now);
    if (budget >= 0 && blocks >= budget) clock.Advance(LineLeft());
    // What the kernel takes meanwhile, so that a long read never waits for
    // room in the ring.
    for (auto& m : tst::Drain(*this)) taken.push_back(std::move(m));
    return r;
  }
  // The meter's packed time of a time read in UTC.
  static uint32_t Packed(uint32_t t) {
    const time_t at = t;
    struct tm f {};
    gmtime_r(&at, &f);
    return static_cast<uint32_t>(f.tm_year % 100) << 25 | static_cast<uint32_t>(f.tm_mon + 1) << 21 |
           static_cast<uint32_t>(f.tm_mday) << 16 | static_cast<uint32_t>(f.tm_hour) << 11 |
           static_cast<uint32_t>(f.tm_min) << 5 | static_cast<uint32_t>(f.tm_sec / 2);
  }
  static std::string Le16(uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
  static std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
  ts::FakeClock& clock;
  std::function<uint32_t(size_t)> eventAt;
  // The time the meter stamped event i with (none: when it was written);
  // after its clock was set back, earlier than the events before it.
  std::function<uint32_t(size_t)> stampAt;
  int32_t offset = 0;  // the meter's clock against the computer's, s
  int budget;
  uint32_t perShare;
  std::vector<std::pair<int, std::string>> taken;
  uint32_t step = 0;
  int blocks = 0;
};

// An EPQS meter whose event log holds an event every 20 minutes, more since
// the read pointer than one session's share of the step reads (each event
// block holds the line a sixth of it); the meter writes new events between
// the sessions. Each session, a new driver instance fed only by what the
// kernel keeps ("READPTR=" lines with "EVENTS="), goes on with the events
// where the last share ended, older ones first, then the new ones: over the
// sessions every event since the pointer is filed once, none lost, none
// twice, and the cut sessions say so.
TEST_F(Walks, AnEpqsEventLogLongerThanTheShareGoesOnInTheNextSession) {
  const uint32_t first = kToday - 3 * kDay, pointer = kToday - 2 * kDay;
  const auto eventAt = [&](size_t i) { return first + static_cast<uint32_t>(i) * 1200; };
  std::map<uint32_t, int> filed;  // event time: times filed
  WalkEvents events;
  kept = pointer;
  int cut = 0, sessions = 0;
  for (; sessions < 12 && (sessions < 2 || events.next); ++sessions) {
    SCOPED_TRACE(sessions);
    clock.SetWall(kNow + sessions * 3600);
    EpqsEventMeter drv(clock, eventAt);
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
    ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 11;
    dev->readPtr = kept;
    dev->walk.events = events;
    dev->walk.hasEvents = !events.empty();
    dev->walkHanded = true;
    uint32_t step = 0;
    drv.onCall = [&](const std::string& call) {
      EXPECT_GT(drv.LineLeft(), 0u) << call;
      if (!step) step = drv.LineLeft() / 10 + 1;
      clock.Advance(step);
    };
    drv.StoredValues(dev, 1);
    EXPECT_GT(drv.blocks, 0);
    for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
    for (auto& [type, text] : drv.taken) {
      if (type != MSG_KERNEL) {
        cut += text.find("журнал длиннее доли шага, дочитываются в следующем сеансе") != std::string::npos;
        continue;
      }
      if (text.rfind("READPTR=1 ", 0) == 0) {
        KeyPar pairs[8];
        WalkState w;
        ASSERT_GE(Syntax(text.data(), pairs, 8), 2) << text;
        ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
        kept = std::max(kept, w.ptr);
        if (w.hasEvents) events = w.events;
      } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
        const size_t at = text.find(" TM=");
        ASSERT_NE(at, std::string::npos) << text;
        ++filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
      }
    }
  }
  EXPECT_TRUE(events.empty() || !events.next) << "still to read from index " << events.next;
  EXPECT_GE(cut, 2);  // the log took more than two sessions' shares
  EXPECT_GE(sessions, 3);
  const uint32_t last = static_cast<uint32_t>(clock.WallSeconds());
  size_t wanted = 0;
  for (size_t i = 0; eventAt(i) <= last - 3600; ++i) {
    const uint32_t t = eventAt(i);
    if (t < pointer) continue;
    ++wanted;
    EXPECT_EQ(filed[t], 1) << "event " << i;
  }
  EXPECT_GT(wanted, 150u);
  for (const auto& [t, n] : filed) EXPECT_LE(n, 1) << t;
}

// An EPQS event job of "now" (time 1, as an ACTION 5 naming the event
// object asks it) reads the events as the walk does: back to the read
// pointer, then from the newest event an earlier session read (the kernel
// keeps it, "EVENTS="), not the whole look-back in every session. Three
// sessions, each a new driver instance fed only by what the kernel keeps,
// the meter writing new events between them: every event since the
// pointer is filed once, none before it.
TEST_F(Walks, EpqsEventJobsOfNowReadFromTheNewestEventKept) {
  const uint32_t first = kToday - 3 * kDay, pointer = kToday - 2 * kDay;
  const auto eventAt = [&](size_t i) { return first + static_cast<uint32_t>(i) * 7200; };
  // Alone, and beside a dated event job of the hour before (which reads
  // back from its own time, and must not set where the walk's read starts:
  // the events between the newest kept and it would never be read).
  for (const bool dated : {false, true}) {
    SCOPED_TRACE(dated ? "beside a dated job" : "alone");
    std::map<uint32_t, int> filed;  // event time: times filed
    WalkEvents events;
    for (int session = 0; session < 3; ++session) {
      SCOPED_TRACE(session);
      const uint32_t wall = kNow + static_cast<uint32_t>(session) * 3 * 3600;
      clock.SetWall(wall);
      EpqsEventMeter drv(clock, eventAt);
      _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
      ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
      PelvarDriver::Plc(dev)->type = 11;
      dev->readPtr = pointer;
      dev->walk.events = events;
      dev->walk.hasEvents = !events.empty();
      dev->walkHanded = true;
      char job[] = "JOB=1,8000";
      ASSERT_EQ(drv.DevString(dev, job), 1);
      if (dated) {
        std::string text = "JOB=" + std::to_string(wall - 3600) + ",8001";
        ASSERT_EQ(drv.DevString(dev, text.data()), 1);
      }
      EXPECT_GT(drv.StoredValues(dev, 1), 0);
      EXPECT_GT(drv.blocks, 0);
      for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
      for (auto& [type, text] : drv.taken) {
        if (type != MSG_KERNEL) continue;
        if (text.rfind("READPTR=1 ", 0) == 0) {
          KeyPar pairs[8];
          WalkState w;
          ASSERT_GE(Syntax(text.data(), pairs, 8), 2) << text;
          ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
          if (w.hasEvents) events = w.events;
        } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
          const size_t at = text.find(" TM=");
          ASSERT_NE(at, std::string::npos) << text;
          ++filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
        }
      }
    }
    const uint32_t last = static_cast<uint32_t>(clock.WallSeconds());
    for (size_t i = 0; eventAt(i) <= last; ++i) {
      const uint32_t t = eventAt(i);
      if (t < pointer) {
        EXPECT_EQ(filed[t], 0) << "event " << i;
      } else if (dated) {
        // The dated job's read files its own again, at their own times.
        EXPECT_GE(filed[t], 1) << "event " << i;
      } else {
        EXPECT_EQ(filed[t], 1) << "event " << i;
      }
    }
  }
}

// Two sessions of one EPQS device at once (a `tesmora poll` beside an
// ACTION 5 poll, or the poll thread), each a new driver instance handed the
// walk as the kernel kept it when both began: the first reads, the meter
// writes new events, the second reads them. One done and one cut, or both
// cut at different places, their reports reach the kernel in either order
// and are kept as the kernel keeps them (against what each session was
// handed); the same when both are handed a read to go on. Later sessions,
// each fed only by what is kept, file every event the meter holds since the
// pointer: none is lost, and one filed again is filed at its own time.
TEST_F(Walks, TwoEpqsSessionsAtOnceLoseNoEvent) {
  const uint32_t first = kToday - 3 * kDay, pointer = kToday - 2 * kDay;
  const auto eventAt = [&](size_t i) { return first + static_cast<uint32_t>(i) * 1200; };
  constexpr int kDone = 1000;  // blocks: more than the log holds
  struct Kept {
    uint32_t ptr = 0;
    WalkEvents events;
  };
  struct Ran {
    std::vector<WalkEvents> reports;  // the event reads it said, in order
    uint32_t ptr = 0;
  };
  std::map<uint32_t, int> filed;  // event time: times filed
  // One session handed `handed`, at `wall`, its share running out after
  // `budget` event blocks.
  const auto run = [&](const Kept& handed, uint32_t wall, int budget) {
    Ran ran;
    clock.SetWall(wall);
    EpqsEventMeter drv(clock, eventAt, budget, static_cast<uint32_t>(budget) + 1);
    _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 11;
    dev->readPtr = handed.ptr;
    dev->walk.events = handed.events;
    dev->walk.hasEvents = !handed.events.empty();
    dev->walkHanded = true;
    uint32_t step = 0;
    drv.onCall = [&](const std::string&) {
      if (!step) step = drv.LineLeft() / 10 + 1;
      clock.Advance(step);
    };
    drv.StoredValues(dev, 1);
    EXPECT_GT(drv.blocks, 0);
    for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
    for (auto& [type, text] : drv.taken) {
      if (type != MSG_KERNEL) continue;
      if (text.rfind("READPTR=1 ", 0) == 0) {
        KeyPar pairs[8];
        WalkState w;
        EXPECT_GE(Syntax(text.data(), pairs, 8), 2) << text;
        EXPECT_TRUE(ReadWalkState(pairs, &w)) << text;
        ran.ptr = std::max(ran.ptr, w.ptr);
        if (w.hasEvents) ran.reports.push_back(w.events);
      } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
        const size_t at = text.find(" TM=");
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos) ++filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
      }
    }
    return ran;
  };
  // What the kernel keeps of a session's reports: each against what the
  // session knew of (what it was handed, then what it said before).
  const auto keep = [](Kept* kept, const Kept& handed, const Ran& ran) {
    WalkEvents known = handed.events;
    for (const WalkEvents& e : ran.reports) {
      kept->events = MergeWalkEvents(e, kept->events, known);
      known = e;
    }
    kept->ptr = std::max(kept->ptr, ran.ptr);
  };
  const auto cut = [](const Ran& r) { return !r.reports.empty() && r.reports.back().next != 0; };
  struct Case {
    const char* name;
    int before;  // blocks of a session before the two (0: none)
    int earlier, later;  // blocks of the two sessions
    bool laterFirst;  // the later session's reports reach the kernel first
  } cases[] = {
      {"done, the other cut, kept cut then done", 0, kDone, 1, true},
      {"done, the other cut, kept done then cut", 0, kDone, 1, false},
      {"cut, the other cut elsewhere, kept later first", 0, 4, 1, true},
      {"cut, the other cut elsewhere, kept earlier first", 0, 4, 1, false},
      {"handed a read: done, the other cut in new events, kept cut then done", 13, kDone, 5, true},
      {"handed a read: done, the other cut in new events, kept done then cut", 13, kDone, 5, false},
      {"handed a read: cut, the other cut in new events, kept later first", 13, 2, 5, true},
      {"handed a read: cut, the other cut in new events, kept earlier first", 13, 2, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filed.clear();
    Kept kept{pointer, {}};
    uint32_t wall = kNow;
    if (c.before) {
      const Kept handed = kept;
      const Ran ran = run(handed, wall, c.before);
      ASSERT_TRUE(cut(ran));
      keep(&kept, handed, ran);
      wall += 3600;
    }
    // Both begin on the same kept walk; the meter writes six hours of
    // events between their reads.
    const Kept handed = kept;
    const Ran earlier = run(handed, wall, c.earlier);
    const Ran later = run(handed, wall + 6 * 3600, c.later);
    EXPECT_EQ(cut(earlier), c.earlier != kDone);
    EXPECT_TRUE(cut(later));
    // Handed a read to go on, the later one finishes it and is cut in the
    // events written since.
    if (c.before) {
      EXPECT_GT(later.reports.back().from, handed.events.to);
    }
    if (c.laterFirst) {
      keep(&kept, handed, later);
      keep(&kept, handed, earlier);
    } else {
      keep(&kept, handed, earlier);
      keep(&kept, handed, later);
    }
    // Later sessions, one at a time, until no read is left to go on.
    wall += 7 * 3600;
    int sessions = 0;
    for (; sessions < 20 && (sessions < 1 || kept.events.next); ++sessions, wall += 3600) {
      const Kept h = kept;
      keep(&kept, h, run(h, wall, 4));
    }
    EXPECT_EQ(kept.events.next, 0u) << "still to read from index " << kept.events.next;
    // Every event since the pointer up to the newest read is filed, each at
    // its own time.
    ASSERT_GT(kept.events.top, kNow + 6 * 3600);
    size_t wanted = 0;
    for (size_t i = 0; eventAt(i) <= kept.events.top; ++i) {
      if (eventAt(i) < pointer) continue;
      ++wanted;
      EXPECT_GE(filed[eventAt(i)], 1) << "event " << i << " at " << DayText(eventAt(i));
    }
    EXPECT_GT(wanted, 150u);
    for (const auto& [t, n] : filed) EXPECT_TRUE(t >= pointer && (t - first) % 1200 == 0) << t;
  }
}

// An event read handed on whose next block reaches back exactly to its
// `from` (an event at that very time) before the share runs out has read
// every event it was to: the session says it done, and every pointer line
// it writes reads back whole, so the kernel keeps its pointer too.
TEST_F(Walks, AnEventReadGoneOnToItsFromEndsDone) {
  const uint32_t first = kToday - 3 * kDay, from = kToday - 2 * kDay;
  constexpr size_t kEvents = 200;  // the newest at 18:20 today, before the meter's now
  const auto eventAt = [&](size_t i) { return i < kEvents ? first + static_cast<uint32_t>(i) * 1200 : UINT32_MAX; };
  // The read handed on stopped at the event after twelve more; its blocks
  // reach back to the event at `from`, and the share runs out on the next.
  const size_t atFrom = (from - first) / 1200;
  ASSERT_EQ(eventAt(atFrom), from);
  const int next = static_cast<int>(kEvents - 1 - atFrom);
  clock.SetWall(kNow);
  EpqsEventMeter drv(clock, eventAt, 1, 2);
  _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
  ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 11;
  dev->readPtr = kToday - kDay;
  dev->walk.events = WalkEvents{from, eventAt(atFrom + 12), static_cast<uint32_t>(next), eventAt(kEvents - 1)};
  dev->walk.hasEvents = true;
  dev->walkHanded = true;
  uint32_t step = 0;
  drv.onCall = [&](const std::string&) {
    if (!step) step = drv.LineLeft() / 10 + 1;
    clock.Advance(step);
  };
  drv.StoredValues(dev, 1);
  EXPECT_GE(drv.blocks, 1);
  for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
  std::set<uint32_t> filed;
  WalkEvents last = dev->walk.events;
  int lines = 0;
  for (auto& [type, text] : drv.taken) {
    EXPECT_EQ(text.find("дочитываются в следующем сеансе"), std::string::npos) << text;
    if (type != MSG_KERNEL) continue;
    if (text.rfind("READPTR=1 ", 0) == 0) {
      ++lines;
      std::string line = text;
      KeyPar pairs[8];
      WalkState w;
      ASSERT_GE(Syntax(line.data(), pairs, 8), 2) << text;
      EXPECT_TRUE(ReadWalkState(pairs, &w)) << text;
      if (w.hasEvents) last = w.events;
    } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
      filed.insert(static_cast<uint32_t>(std::stoul(text.substr(text.find(" TM=") + 4))));
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(last.next, 0u) << WriteWalkEvents(last);
  for (size_t i = atFrom; i <= atFrom + 11; ++i) EXPECT_TRUE(filed.count(eventAt(i))) << "event " << i;
}

// The new events read back to the read pointer, whose last whole block
// ends exactly on the event at the pointer (an event at that very time):
// the share runs out on the block after it, which had nothing left to
// read. The read is whole: no text says events left for the next session,
// and no read to go on is kept.
TEST_F(Walks, ANewEventReadThatReachesItsFromEndsDone) {
  const uint32_t first = kToday - 3 * kDay, from = kToday - 2 * kDay;
  const size_t atFrom = (from - first) / 1200;
  // Records are counted from the newest, twelve a block (k - 11 to k, k =
  // 11, 23, ...): the event at `from` is the oldest of the tenth block.
  const size_t events = atFrom + 1 + 11 + 12 * 9;
  const auto eventAt = [&](size_t i) { return i < events ? first + static_cast<uint32_t>(i) * 1200 : UINT32_MAX; };
  ASSERT_EQ(eventAt(atFrom), from);
  clock.SetWall(kNow);
  ASSERT_LT(eventAt(events - 1), kNow);
  EpqsEventMeter drv(clock, eventAt, 10, 20);
  _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
  ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 11;
  dev->readPtr = from;
  dev->walkHanded = true;
  drv.StoredValues(dev, 1);
  EXPECT_EQ(drv.blocks, 10);
  for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
  std::set<uint32_t> filed;
  WalkEvents last;
  for (auto& [type, text] : drv.taken) {
    EXPECT_EQ(text.find("не прочитаны"), std::string::npos) << text;
    if (type != MSG_KERNEL) continue;
    if (text.rfind("READPTR=1 ", 0) == 0) {
      std::string line = text;
      KeyPar pairs[8];
      WalkState w;
      ASSERT_GE(Syntax(line.data(), pairs, 8), 2) << text;
      ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
      if (w.hasEvents) last = w.events;
    } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
      filed.insert(static_cast<uint32_t>(std::stoul(text.substr(text.find(" TM=") + 4))));
    }
  }
  EXPECT_EQ(last.next, 0u) << WriteWalkEvents(last);
  EXPECT_EQ(last.top, eventAt(events - 1)) << WriteWalkEvents(last);
  for (size_t i = atFrom; i < events; ++i) EXPECT_TRUE(filed.count(eventAt(i))) << "event " << i;
}

// The events newer than the newest one read are read whatever the read
// pointer did meanwhile. The kernel holds a pointer past that newest event
// after sessions whose share went to an event read handed on (the new
// events not read) while their day walks moved the pointer on, as after a
// few days the meter was not reached: the next session reads the events
// since the newest read, not only those since the pointer, so none of the
// meter's events in between is left out for ever.
TEST_F(Walks, NewEventsAreReadBackToTheNewestReadWhereverThePointerGot) {
  const uint32_t first = kToday - 7 * kDay, top = kToday - 5 * kDay + 600;
  const auto eventAt = [&](size_t i) { return first + static_cast<uint32_t>(i) * 1200; };
  clock.SetWall(kNow);
  EpqsEventMeter drv(clock, eventAt, -1, 100);
  _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
  ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 11;
  dev->readPtr = kToday - kDay;
  dev->walk.events = WalkEvents{0, 0, 0, top};
  dev->walk.hasEvents = true;
  dev->walkHanded = true;
  drv.StoredValues(dev, 1);
  for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
  std::set<uint32_t> filed;
  for (auto& [type, text] : drv.taken)
    if (type == MSG_KERNEL && text.rfind("NEWOBJ=8001 ", 0) == 0)
      filed.insert(static_cast<uint32_t>(std::stoul(text.substr(text.find(" TM=") + 4))));
  size_t missing = 0;
  for (size_t i = 0; eventAt(i) <= kNow; ++i)
    if (eventAt(i) > top && !filed.count(eventAt(i))) ++missing;
  EXPECT_EQ(missing, 0u);
  EXPECT_FALSE(filed.count(top));  // read before: not filed twice
}

// An EPQS meter whose clock was set back two days six hours ago, after a
// session read its events up to then: the newest event kept lies after the
// meter's clock, and the events it writes since carry earlier times. Each
// session, a new driver instance fed only by what the kernel keeps (its own
// MergeWalkEvents), by the walk and by an event job of "now" alike, reads
// from the meter's time back (the read pointer, at the meter's day) and
// says so: every event written since the newest one read is filed (those
// of the hour before the clock was set back too), none read before is
// filed again, and the newest event read moves back behind the meter's
// clock.
TEST_F(Walks, EventsWrittenAfterTheMetersClockWasSetBackAreRead) {
  const uint32_t first = kToday - 3 * kDay, setBack = kNow - 6 * 3600;
  const int32_t offset = -2 * static_cast<int32_t>(kDay);
  const auto eventAt = [&](size_t i) { return first + static_cast<uint32_t>(i) * 1200; };
  const auto stampAt = [&](size_t i) {
    return eventAt(i) < setBack ? eventAt(i) : static_cast<uint32_t>(int64_t{eventAt(i)} + offset);
  };
  for (const bool byJob : {false, true}) {
    SCOPED_TRACE(byJob ? "an event job of now" : "the walk");
    std::map<uint32_t, int> filed;  // event time: times filed
    uint32_t top = 0;
    for (size_t i = 0; eventAt(i) < setBack - 3600; ++i) top = eventAt(i);
    WalkEvents events{0, 0, 0, top};
    uint32_t pointer = kToday - 2 * kDay;  // the meter's day
    int said = 0;
    for (int session = 0; session < 3; ++session) {
      SCOPED_TRACE(session);
      const uint32_t wall = kNow + static_cast<uint32_t>(session) * 3 * 3600;
      clock.SetWall(wall);
      EpqsEventMeter drv(clock, eventAt);
      drv.stampAt = stampAt;
      drv.offset = offset;
      _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
      ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
      PelvarDriver::Plc(dev)->type = 11;
      PelvarDriver::Plc(dev)->clockOffset = offset;
      dev->readPtr = pointer;
      dev->walk.events = events;
      dev->walk.hasEvents = true;
      dev->walkHanded = true;
      if (byJob) {
        char job[] = "JOB=1,8000";
        ASSERT_EQ(drv.DevString(dev, job), 1);
      }
      EXPECT_GT(drv.StoredValues(dev, 1), 0);
      EXPECT_GT(drv.blocks, 0);
      for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
      const WalkEvents handed = events;
      for (auto& [type, text] : drv.taken) {
        if (type != MSG_KERNEL) {
          said += text.find("позже времени счётчика") != std::string::npos;
          continue;
        }
        if (text.rfind("READPTR=1 ", 0) == 0) {
          KeyPar pairs[8];
          WalkState w;
          ASSERT_GE(Syntax(text.data(), pairs, 8), 2) << text;
          ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
          pointer = std::max(pointer, w.ptr);
          if (!w.hasEvents) continue;
          // The newest event read moves back behind the meter's clock.
          EXPECT_LE(w.events.top, static_cast<uint32_t>(int64_t{wall} + offset)) << text;
          // ... naming the one it was handed, so that the kernel keeps it
          // back there (as kernel/drivers keeps a walk).
          if (w.events.top < handed.top) {
            EXPECT_EQ(w.evBack, handed.top) << text;
          }
          const uint32_t keptTop = events.top;
          events = MergeWalkEvents(w.events, events, handed);
          events.top = KeptAfter(keptTop, w.events.top, w.evBack);
        } else if (text.rfind("NEWOBJ=8001 ", 0) == 0) {
          const size_t at = text.find(" TM=");
          ASSERT_NE(at, std::string::npos) << text;
          ++filed[static_cast<uint32_t>(std::stoul(text.substr(at + 4)))];
        }
      }
    }
    EXPECT_GE(said, 1);
    const uint32_t last = static_cast<uint32_t>(clock.WallSeconds()) - 60;
    size_t wanted = 0;
    for (size_t i = 0; eventAt(i) <= last; ++i) {
      if (eventAt(i) <= top) {
        // Read before the clock was set back: not filed again (a time no
        // event written since holds).
        if (stampAt(i) > last + offset) {
          EXPECT_EQ(filed[stampAt(i)], 0) << "event " << i;
        }
        continue;
      }
      // Written after the newest read, before the clock was set back or
      // after it.
      ++wanted;
      EXPECT_GE(filed[stampAt(i)], 1) << "event " << i << " stamped " << DayText(stampAt(i));
    }
    EXPECT_GT(wanted, 20u);
  }
}

// An EPQS meter whose clock reads 0 or 1 (an absurd clock, far behind the
// newest event kept): no event is read back from there, the log says why,
// and the newest event kept stays where it was (no mark wraps past the
// epoch), so that a later session reads on from it; for the walk and for
// an event job of now alike.
TEST_F(Walks, AnAbsurdMeterClockReadsNoEventsBack) {
  const uint32_t top = kToday - kDay;
  const auto eventAt = [&](size_t i) { return kToday - 3 * kDay + static_cast<uint32_t>(i) * 3600; };
  for (const uint32_t meterClock : {0u, 1u})
    for (const bool byJob : {false, true}) {
      SCOPED_TRACE(meterClock);
      SCOPED_TRACE(byJob ? "an event job of now" : "the walk");
      clock.SetWall(kNow);
      EpqsEventMeter drv(clock, eventAt);
      _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S1 PROTMODE=21 RESP=7000");
      ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
      PelvarDriver::Plc(dev)->type = 11;
      PelvarDriver::Plc(dev)->clockOffset = static_cast<int32_t>(int64_t{meterClock} - kNow);
      dev->readPtr = kToday - 2 * kDay;
      dev->walk.events = WalkEvents{0, 0, 0, top};
      dev->walk.hasEvents = true;
      dev->walkHanded = true;
      if (byJob) {
        char job[] = "JOB=1,8000";
        ASSERT_EQ(drv.DevString(dev, job), 1);
      }
      drv.StoredValues(dev, 1);
      for (auto& m : tst::Drain(drv)) drv.taken.push_back(std::move(m));
      EXPECT_EQ(drv.blocks, 0);
      int said = 0;
      for (auto& [type, text] : drv.taken) {
        if (type != MSG_KERNEL) {
          said += text.find("недостоверно: события не читаются") != std::string::npos;
          continue;
        }
        EXPECT_NE(text.rfind("NEWOBJ=8001 ", 0), 0u) << text;
        if (text.rfind("READPTR=1 ", 0) == 0) {
          KeyPar pairs[8];
          WalkState w;
          ASSERT_GE(Syntax(text.data(), pairs, 8), 1) << text;
          ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
          if (w.hasEvents) {
            EXPECT_EQ(w.events.top, top) << text;
          }
          EXPECT_EQ(w.evBack, 0u) << text;
        }
      }
      EXPECT_EQ(said, 1);
    }
}

// The METCOM profile is asked up to the next hour, but its pointer moves
// only to the last hour that was whole on the meter's clock: the hour still
// running is asked again next time.
TEST_F(Stored, MetcomPointerStopsAtTheLastWholeHourOnTheMeterClock) {
  for (int32_t offset : {0, -3600}) {
    SCOPED_TRACE(offset);
    d.Reset();
    _devdef* dev = Device(56);
    PelvarDriver::Plc(dev)->clockOffset = offset;
    dev->readPtr = kToday - kDay;
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    EXPECT_EQ(dev->readPtr, kToday + 12 * 3600 + offset);
  }
}

// The METCOM profile holds the line no longer than a day's request: once
// the bound passed no request starts; the pointer stays past the day read
// and the session says how many days are left.
TEST_F(Stored, MetcomStartsNoRequestOnceTheStepsBoundPassed) {
  _devdef* dev = Device(56);
  dev->readPtr = kToday - 5 * kDay;
  const uint32_t row = d.MetcomAnswerMs(static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 7000), false, 0, 86400);
  d.onCall = [&](const std::string& c) {
    if (c.rfind("ReadMETCOM", 0) == 0) clock.Advance(row + 1);
  };
  EXPECT_EQ(d.StoredValues(dev, 1), steps::kBoundReached);
  d.onCall = nullptr;
  EXPECT_EQ(d.calls, (Calls{S::Fmt("ReadMETCOM E6 %u %u", kToday - 5 * kDay, kToday - 4 * kDay)}));
  EXPECT_EQ(dev->readPtr, kToday - 4 * kDay);
  char left[64];
  FormatTime(left, "%d.%m.%Y %H:%M", kToday - 4 * kDay);
  EXPECT_EQ(Logged("bound reached, 5 days from " + std::string(left) + " left\n"), 1);
}

TEST_F(Stored, OevptLoopsOnTheFirstJobUntilTheLineIsPoor) {
  _devdef* dev = Device(28);
  Job(dev, kToday, 4001);
  d.Answer("OE22BusLP 4", {-8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  EXPECT_EQ(d.calls.size(), 5u);  // 850 722 613 521 442
  EXPECT_EQ(Pending(dev).size(), 1u);
}

TEST_F(Stored, WriteListLeavesWhenConfirmedAndAfterThreeRefusals) {
  _devdef* dev = Device(31);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  ASSERT_EQ(Write(dev, 1.5, 6010), 1);
  ASSERT_EQ(Write(dev, 2.5, 6011), 1);
  d.Answer("OE22Data 11 2.5", {-10});
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    d.calls.clear();
    d.StoredValues(dev, 1);
    Calls want;
    if (session == 1) want.push_back("OE22Data 10 1.5");
    want.push_back("OE22Data 11 2.5");
    want.push_back("OE22Data 6 0");  // JOB=1,6001 after the list
    EXPECT_EQ(d.calls, want);
    p->jobs.Destroy();
  }
  d.calls.clear();
  d.StoredValues(dev, 1);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(Logged("WRITE=2.5,6011: отказано трижды, запись снята\n"), 1);
}

TEST_F(Stored, SeventeenthWriteIsTakenOnceEarlierOnesWereConfirmed) {
  _devdef* dev = Device(28);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Write(dev, i, 6000 + i), 1);
  EXPECT_EQ(Write(dev, 99, 6050), 0);
  d.StoredValues(dev, 1);
  EXPECT_EQ(Write(dev, 99, 6050), 1);
  EXPECT_EQ(PelvarDriver::Plc(dev)->nwrites, 1u);
}

TEST_F(Stored, OtherDevices) {
  struct Case {
    uint32_t type;
    Calls calls;
  };
  const uint32_t from = kToday - kDay;
  const Case cases[] = {
      {56, {S::Fmt("ReadMETCOM E6 %u %u", from, kToday), S::Fmt("ReadMETCOM E6 %u %u", kToday, kToday + 13 * 3600)}},
      {36, {"OpenDev 5"}},
      {27, {"IzodrDataFFFF 0x34"}},
      // The profile day by day (kind 10), then the event log.
      {10, {S::Fmt("DlmsGroupLGZ 10 %u", from), S::Fmt("DlmsGroupLGZ 10 %u", kToday), "DlmsGroupLGZ 5 0"}},
      {119, {"ReadEKT 0 TAVER -", "ReadEKT 30000 - 08.03.26", "ReadEKT 40000 - 09.03.26",
             "ReadEKT 30000 - 09.03.26", "ReadEKT 40000 - 10.03.26"}},
      {6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    d.Reset();
    _devdef* dev = Device(c.type);
    dev->readPtr = from;
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    EXPECT_EQ(d.calls, c.calls);
  }
}

// End-of-day energies and the profile are stamped from the EKT day: the
// day of each job, and midnight of each day walked from the read pointer.
TEST_F(Stored, EktDayIsTheJobsDayOrMidnight) {
  _devdef* dev = Device(119);
  Job(dev, kToday - kDay + 7 * 3600, 30001);
  Job(dev, kToday + 3600, 40002);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  ASSERT_EQ(d.ektDays.size(), 3u);
  EXPECT_EQ(d.ektDays[1], kToday - kDay);
  EXPECT_EQ(d.ektDays[2], kToday);

  d.Reset();
  dev = Device(119);
  dev->readPtr = kToday - kDay + 5 * 3600;
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.ektDays, (std::vector<uint32_t>{0, kToday - kDay, kToday - kDay, kToday, kToday}));
}

// A current-value job (time 1) of the end-of-day energies or the profile
// asks the meter's today, and a job after the meter's clock the same: no
// day of 1970 and no day still to come is asked.
TEST_F(Stored, EktJobsOfNowAndOfTheFutureAskTheMetersToday) {
  for (const uint32_t time : {1u, kToday + 400 * kDay}) {
    SCOPED_TRACE(time);
    d.Reset();
    _devdef* dev = Device(119);
    Job(dev, time, 30001);
    Job(dev, time, 40002);
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    std::vector<std::string> calls(d.calls.begin(), d.calls.end());
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"ReadEKT 0 TAVER -", "ReadEKT 30001 - 09.03.26", "ReadEKT 40002 - 10.03.26"}));
    EXPECT_EQ(d.ektDays, (std::vector<uint32_t>{0, kToday, kToday}));
  }
}

// The meter's clock 40 minutes behind the computer's (12:30): an EKT
// profile job of the hour still running on it (11:00, hourly periods) and an
// end-of-day energies job of a day after its clock are not served by their
// day's read, which files nothing of them: each stays due, said, and the
// session ends -12 counting them; the job of an hour over on the meter's
// clock (10:00) is served.
TEST_F(Stored, EktJobsOfPeriodsNotOverOnTheMetersClockStayDue) {
  _devdef* dev = Device(119);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->clockOffset = -2400;
  p->profilePeriod = 3600;
  d.curDev = dev;
  tst::Drain(d);
  Job(dev, kNow - 5400, 40002);
  Job(dev, kNow - 9000, 40002);
  Job(dev, kToday + kDay, 30001);
  const int r = d.StoredValues(dev, 1);
  EXPECT_EQ(r, 1);
  std::vector<std::pair<uint32_t, uint32_t>> due;
  for (const QueEntry& e : Pending(dev)) due.emplace_back(e.id, e.time);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::pair<uint32_t, uint32_t>>{{30001, kToday + kDay}, {40002, kNow - 5400}}));
  int said = 0;
  for (auto& [type, text] : tst::Drain(d)) said += text.find("не закончился на часах счётчика") != std::string::npos;
  EXPECT_EQ(said, 2);
  EXPECT_EQ(d.SessionEnd(dev, r), -12);
  bool told = false;
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_SESSION_FAIL) told = text.find("2 unexecuted items") != std::string::npos;
  EXPECT_TRUE(told);
}

// A job asks the gas day holding its time: midnight lies in the gas day
// begun the day before.
// A current parameter beside an archive one: the job loop's read of the
// running gas day files the current values, and the current values' step
// asks the meter no second time; a job of another gas day leaves it due.
TEST_F(Stored, PotokRunningGasDayIsAskedOnceASession) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    d.Reset();
    _devdef* dev = Device(122);
    dev->req = REQ_CUR | REQ_ARC;
    Job(dev, running ? 1 : steps::Reduce(kNow, 6, -2) + 3600, 100003);
    EXPECT_EQ(d.StoredValues(dev, 1), 1);
    EXPECT_EQ(d.calls.size(), 1u);
    // The session runs the current values' step only with the request left.
    EXPECT_EQ((dev->req & REQ_CUR) != 0, !running);
  }
}

// The meter's clock behind the computer's (12:30): a POTOK-DN hour's job
// whose hour was not over on the meter's clock as the gas day's read went
// out stays due (its hour not filed), the gas day read once, and the
// session ends -12 counting it; 10 minutes behind both hours were over.
TEST_F(Stored, PotokHoursNotOverOnTheMetersClockStayDue) {
  const uint32_t hours[] = {kNow - 9000, kNow - 5400};  // 10:00, 11:00
  for (const int lag : {10, 40}) {
    SCOPED_TRACE(lag);
    d.Reset();
    tst::Drain(d);
    _devdef* dev = Device(122);
    dev->plc->clockOffset = -60 * lag;
    d.curDev = dev;
    for (const uint32_t t : hours) Job(dev, t, 100008);
    const int r = d.StoredValues(dev, 1);
    EXPECT_EQ(d.calls, (Calls{S::Fmt("ReadPotokDN 10 0 %u", steps::Reduce(kNow, 6, 0))}));
    std::vector<uint32_t> due;
    for (const QueEntry& e : Pending(dev)) due.push_back(e.time);
    EXPECT_EQ(due, lag == 40 ? std::vector<uint32_t>{kNow - 5400} : std::vector<uint32_t>{});
    tst::Drain(d);
    EXPECT_EQ(d.SessionEnd(dev, r), lag == 40 ? -12 : 1);
  }
}

TEST_F(Stored, PotokJobsByKind) {
  _devdef* dev = Device(122);
  Job(dev, kToday, 30001);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{S::Fmt("ReadPotokDN 3 0 %u", steps::Reduce(kToday, 6, 0))}));
}

TEST_F(Stored, A1700ReadsItsHistoryAndOneDay) {
  _devdef* dev = Device(41);
  dev->readPtr = kToday - 3 * kDay;
  d.StoredValues(dev, 1);
  EXPECT_EQ(d.calls, (Calls{"ReadHist_A1140", S::Fmt("ReadLP_A1140 %u", kToday - 3 * kDay)}));
  // The days read are not asked again: the pointer moved to today's start.
  EXPECT_EQ(dev->readPtr, kToday);
  d.Reset();
  d.Answer(S::Fmt("ReadLP_A1140 %u", kToday), {-8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  EXPECT_EQ(d.calls, (Calls{"ReadHist_A1140", S::Fmt("ReadLP_A1140 %u", kToday)}));
  EXPECT_EQ(dev->readPtr, kToday);
}

TEST_F(Stored, Sl7000WithoutJobs) {
  _devdef* dev = Device(3);
  dev->readPtr = kToday - kDay;
  d.Answer("ReadDlms 0-0:99.129.1*255 7 2", {-18});
  d.Answer("ReadDlms 1-1:98.135.1*255 7 2", {-18});
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls,
            (Calls{"ReadDlms 0-0:99.128.1*255 7 2", "ReadDlms 0-0:99.129.1*255 7 2", "ReadDlms 0-0:136.0.1*255 1 2",
                   "ReadDlms 0-0:136.1.1*255 1 2", "ReadDlms 1-1:98.134.3*255 7 2", "ReadDlms 1-1:98.135.1*255 7 2",
                   "ReadDlms 1-1:98.135.2*255 7 2", "ReadDlms 0-0:98.135.4*255 7 2", "ReadLogBook_SL7000",
                   S::Fmt("ReadHist_SL7000 %u", kToday - kDay), S::Fmt("ReadLP_SL7000 %u 0", kToday - kDay),
                   S::Fmt("ReadLP_SL7000 %u 1", kToday - kDay), S::Fmt("ReadLP_SL7000 %u 0", kToday),
                   S::Fmt("ReadLP_SL7000 %u 1", kToday)}));
}

// A job of a load profile's capture object reads the profile's day first;
// a day that failed fails the step, though the object's own read succeeds.
TEST_F(Stored, Sl7000CaptureObjectJobFailsWithItsProfileDay) {
  _devdef* dev = Device(3);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->lpChannels[1] = 1;
  const unsigned char ln[6] = {1, 1, 1, 8, 0, 255};
  std::memcpy(p->lpChannel[1][0].ln, ln, sizeof ln);
  Job(dev, kToday - kDay, Cosem2Memind(ln));
  d.Answer(S::Fmt("ReadLP_SL7000 %u 1", kToday - kDay), {-8});
  EXPECT_EQ(d.StoredValues(dev, 1), -8);
  // (The stand-in leaves the day's jobs, which the reader itself clears.)
  const auto lp = std::find(d.calls.begin(), d.calls.end(), S::Fmt("ReadLP_SL7000 %u 1", kToday - kDay));
  ASSERT_NE(lp, d.calls.end());
  ASSERT_NE(lp + 1, d.calls.end());
  EXPECT_EQ(*(lp + 1), "ReadDlms 1-1:1.8.0*255 3 0");
}

// A NIK job's storage index counts back from the meter's today: a
// current-value job (time 1) or one after the meter's clock reads index 0
// (the day, the month; 29: 1), not dropped as a day the byte cannot name.
TEST_F(Stored, NikJobsOfNowAndOfTheFutureReadTheRunningIndex) {
  struct Case {
    uint32_t time;
    const char* read;
  };
  for (const Case& c : {Case{1, "ReadNIK 1-0:1.10.0*0 3 2"}, Case{kToday + 40 * kDay, "ReadNIK 1-0:1.10.0*0 3 2"},
                        Case{kToday - 2 * kDay, "ReadNIK 1-0:1.10.0*2 3 2"}}) {
    SCOPED_TRACE(c.time);
    d.Reset();
    _devdef* dev = Device(55);
    Job(dev, c.time, Cosem2Memind(1, 0, 1, 10, 0, 0));
    d.StoredValues(dev, 1);
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), std::string(c.read)), 1) << ::testing::PrintToString(d.calls);
  }
}

TEST_F(Stored, NikWithoutJobs) {
  _devdef* dev = Device(51);
  dev->readPtr = kToday - 60;  // D1 = 1
  d.Answer("ReadNIK 0-0:99.98.0*255 3 2", {-17});
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"ReadNIK 1-0:1.10.0*1 3 2", "ReadNIK 1-0:1.10.1*1 3 2", "ReadNIK 1-0:1.10.2*1 3 2",
                            "ReadNIK 1-0:1.10.3*1 3 2", "ReadNIK 1-0:1.10.4*1 3 2", "ReadNIK 1-0:1.29.0*1 3 2",
                            "ReadNIK 0-0:99.98.0*255 3 2"}));
}

TEST_F(Stored, Nik2303IWithoutJobsReadsTheTariffsThenTheProfileDay) {
  _devdef* dev = Device(55);
  PelvarDriver::Plc(dev)->nikTariffs = 1;
  dev->readPtr = kToday - 60;  // D1 = 1
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  Calls want;
  for (int c : {1, 2, 5, 8})
    for (int e = 0; e <= 1; ++e) want.push_back(S::Fmt("ReadNIK 1-0:%d.10.%d*1 3 2", c, e));
  want.push_back("ReadNIK 1-0:1.29.0*1 3 2");
  want.push_back("ReadNIK 0-0:99.98.0*255 3 2");
  EXPECT_EQ(d.calls, want);
}

}  // namespace
