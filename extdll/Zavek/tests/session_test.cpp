// Whole sessions of one device against a scripted summator: the clock read,
// the clock correction, kernel jobs and the queue of a stored-values
// session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "Clock.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "TzPin.h"
#include "WalkAside.h"
#include "ZavekFixture.h"

namespace {

using zv::Answer;
using zv::Bytes;
using zv::Hex;
using zv::ReadRequest;

class ZavekSession : public zv::ZavekTest {
 protected:
  // The clock read (sequence 0) answered with the computer's time plus
  // `ahead` seconds.
  static std::string ClockStep(int ahead) {
    return "expect " + Hex(ReadRequest(5, 1, 0, 7, 0, 0, 1)) + "\nsend " +
           Hex(Answer(5, 0, 0, zv::ClockData(static_cast<uint32_t>(ts::Now() + ahead)))) + "\n";
  }
};

// A value of a period the device has not ended (the one-shot ovKeepJob) is
// filed but leaves its job due; the next value of that time serves it.
TEST_F(ZavekSession, AValueOfARunningPeriodLeavesItsJobDue) {
  Link("TERM=5 SERNUMB=ZVK0005");
  const uint32_t id = CalcMemInd(24, 41, 1), day = 1699920000;
  ASSERT_EQ(d.QueAdd(dev, id, day), 1);
  p->ovKeepJob = 1;
  d.PrintLG(dev, 24, 41, 1, 5.5, day);
  EXPECT_EQ(p->ovKeepJob, 0);
  EXPECT_EQ(p->jobs.Snapshot(true).size(), 1u);
  d.PrintLG(dev, 24, 41, 1, 6.5, day);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  EXPECT_EQ(zv::CountOf(Messages(), "NEWOBJ="), 2);
}

TEST_F(ZavekSession, NoTerminalCannotReadTheTime) {
  Open("SERNUMB=ZVK0005", "silence 300\n");
  dev->req = REQ_CUR;
  // The silent terminal's session ends as no answer, never with 0.
  EXPECT_EQ(d.Session(dev), -8);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "can't read time", MSG_SESSION_FAIL));
  EXPECT_TRUE(zv::Has(m, "ERR=-8 ", MSG_SESSION_FAIL));
  EXPECT_EQ(zv::CountOf(m, "Session unsucessful", MSG_SESSION_FAIL), 1);
  EXPECT_FALSE(zv::Has(m, "Session sucessful"));
  EXPECT_EQ(dev->req, 0);
}

TEST_F(ZavekSession, KernelJobWithoutTimeIsAnEmptySuccess) {
  Open("TERM=5 SERNUMB=ZVK0005", ClockStep(0) + "silence 300\n");
  char job[] = "JOB=0,34733";
  EXPECT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(p->kernelJobs, 1);
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "Session sucessful", MSG_SESSION_OK));
  EXPECT_TRUE(zv::Has(m, "Время в устройстве: "));
  EXPECT_FALSE(zv::Has(m, "---- Try"));
  EXPECT_EQ(p->kernelJobs, 0);
}

TEST_F(ZavekSession, KernelJobsAreReadSevenObjectsAtOnce) {
  tk::TzPin tz("UTC");
  const uint32_t day = static_cast<uint32_t>(ts::Now() / 86400 * 86400 - 86400);  // yesterday
  const std::string values = Bytes({0, 0, 0x41, 0, 0x40, 0x42, 0, 0, 0x41});
  Open("TERM=5 SERNUMB=ZVK0005", ClockStep(0) + "expect " + Hex(ReadRequest(5, 3, 1, 1, 24, 1, 33)) + "\nsend " +
                                     Hex(Answer(5, 1, 0, values)) + "\n");
  for (int o : {33, 34, 35}) {
    std::string job = "JOB=" + std::to_string(day) + "," + std::to_string(CalcMemInd(24, o, 1));
    EXPECT_EQ(d.DevString(dev, job.data()), 1);
  }
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "---- Try 1. Job list have 3 items"));
  EXPECT_FALSE(zv::Has(m, "---- Try 2."));
  EXPECT_TRUE(zv::Has(m, "кан.35\" PERIOD=1 ARC=1 TM=" + std::to_string(day)));
  EXPECT_TRUE(zv::Has(m, "Session sucessful", MSG_SESSION_OK));
}

// A job dated after the device's clock is dropped unasked (nothing is kept
// for it yet), not asked with a negative index that goes out as a byte
// counting back.
TEST_F(ZavekSession, AJobAfterTheDevicesClockIsDroppedUnasked) {
  tk::TzPin tz("UTC");
  const uint32_t later = static_cast<uint32_t>(ts::Now() / 86400 * 86400 + 40 * 86400);
  Open("TERM=5 SERNUMB=ZVK0005", ClockStep(0));
  std::string job = "JOB=" + std::to_string(later) + "," + std::to_string(CalcMemInd(24, 33, 1));
  EXPECT_EQ(d.DevString(dev, job.data()), 1);
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  EXPECT_TRUE(zv::Has(Messages(), "Session sucessful", MSG_SESSION_OK));
  EXPECT_EQ(p->jobs.Count(), 0u);
}

TEST_F(ZavekSession, SynchronisationSetsTheComputersTime) {
  // The set-clock request: sequence 1, the clock fields, their sum.
  const std::string set = "expect 0x55050F001301000705 ?? 0x01 ?? ?? ?? ?? ?? 0x00 ??\n";
  Link("TERM=5 SERNUMB=ZVK0005 AUTOSYNCH=2");
  meter = std::make_unique<tk::ScriptedMeter>("timeout 30000\n" + ClockStep(30) + set + "reply setclock\nsilence 300\n");
  // The sum and the time being set: the computer's, taken when sent.
  std::string got;
  meter->On("setclock", [&](const std::string& f) {
    got = f;
    return Answer(5, 1, 0);
  });
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  EXPECT_EQ(p->synch, 1);
  char job[] = "JOB=0,34733";
  d.DevString(dev, job);
  dev->req = REQ_CUR;
  EXPECT_EQ(d.Session(dev), 1);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "=== Попытка корректировки времени", MSG_INFO));
  EXPECT_TRUE(zv::Has(m, "секунд)", MSG_INFO));
  // The device was about 30 s ahead when it was read.
  EXPECT_TRUE(zv::Has(m, "(-28 ", MSG_INFO) || zv::Has(m, "(-29 ", MSG_INFO) || zv::Has(m, "(-30 ", MSG_INFO) ||
              zv::Has(m, "(-31 ", MSG_INFO));
  EXPECT_EQ(p->synch, 1);  // the request stays
  // The reads after it count on the device's new time, not 30 s ahead.
  EXPECT_LE(std::abs(p->clockOffset), 2);
  Finish();
  ASSERT_EQ(got.size(), 18u);
  unsigned sum = 0;
  for (int i = 3; i <= 16; ++i) sum += static_cast<unsigned char>(got[i]);
  EXPECT_EQ(static_cast<unsigned char>(got[17]), sum & 0xFF);
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  const uint32_t sent = MakeSec(static_cast<unsigned char>(got[15]) + 2000, got[14], got[13], got[12], got[11], got[9]);
  EXPECT_LE(now - sent, 2u);
}

TEST_F(ZavekSession, SmallDifferenceEndsTheAutomaticMode) {
  Open("TERM=5 SERNUMB=ZVK0005 AUTOSYNCH=2", ClockStep(0) + "silence 300\n");
  char job[] = "JOB=0,34733";
  d.DevString(dev, job);
  dev->req = REQ_CUR;
  EXPECT_EQ(d.Session(dev), 1);
  EXPECT_TRUE(zv::Has(Messages(), "ОТКАЗ 'разность в пределах нормы'", MSG_INFO));
  EXPECT_EQ(p->AUTOSYNCH, 0);
  EXPECT_EQ(p->synch, 1);
}

TEST_F(ZavekSession, StoredValuesQueueEveryObjectPerDay) {
  tk::TzPin tz("UTC");
  Link("TERM=5 SERNUMB=ZVK0005");
  const uint32_t now = 1700050000;
  const uint32_t today = now / 86400 * 86400;
  dev->readPtr = today - 2 * 86400 + 5000;
  d.QueueSession(dev, true, now);
  d.QuePack(dev);
  EXPECT_EQ(p->jobs.Count(), 5u * 64 * 2);
  const std::vector<QueEntry> all = p->jobs.Snapshot(false);
  for (const QueEntry& e : all) {
    EXPECT_TRUE(e.time == today - 86400 || e.time == today - 2 * 86400);
    EXPECT_EQ(e.id & 1, 1u);
    const int o = MemInd2Index(e.id);
    EXPECT_TRUE(o >= 33 && o <= 96);
  }
  // A read pointer of 0 reaches back 63 days (the graph no further than it
  // can), or MAXDAYS, never further than a request can.
  p->jobs.Destroy();
  p->N = 1;
  dev->readPtr = 0;
  d.QueueSession(dev, true, now);
  EXPECT_EQ(p->jobs.Count(), 4u * 63 + kGraphDays);
  p->jobs.Destroy();
  dev->MAXDAYS = 1000;
  d.QueueSession(dev, true, now);
  EXPECT_EQ(p->jobs.Count(), 4u * 255 + kGraphDays);
  dev->MAXDAYS = 63;
  // Current values: telemetry once and four parameters per object.
  p->jobs.Destroy();
  d.QueueSession(dev, false, now);
  EXPECT_EQ(p->jobs.Count(), 1u + 4);
}

}  // namespace

namespace {

class ZavekStdParameter : public zv::ZavekTest {};

// The session-end code is filed at the session's start; its current value
// has that time too, so that the value the cache shows is found stored.
TEST_F(ZavekStdParameter, TheSessionEndCodeIsCurrentAtTheTimeItIsStoredWith) {
  Link("TERM=5 SERNUMB=ZVK0005");
  ASSERT_EQ(d.AddVarInfo(1, 502, 0, 'A', 77), 1);
  const uint32_t start = static_cast<uint32_t>(ts::Now()) - 2;
  p->sessionStart = start;
  ASSERT_EQ(d.CheckStdParameter(dev, 1, 502), 1);
  const zv::Msgs m = Messages();
  const std::string tm = " TM=" + std::to_string(start) + " ";
  EXPECT_TRUE(zv::Has(m, "CUR=1 OID=77" + tm)) << zv::CountOf(m, "CUR=");
  EXPECT_TRUE(zv::Has(m, "ARC=1 OID=77" + tm));
}

}  // namespace

// ---- a line that never falls silent, on the meter clock

// After the clock read the line carries bytes without end (start bytes that
// never form a frame): the port calls stand in for it.
class NoisyAfterClock : public ZavekDriver {
 public:
  explicit NoisyAfterClock(size_t quietBytes) : quietBytes_(quietBytes) {}
  int Vstat(int what) override { return noisy ? 1 : ZavekDriver::Vstat(what); }
  int Vread(void* buf, int n) override {
    if (noisy) {
      if (n > 0) static_cast<unsigned char*>(buf)[0] = 0x55;
      return n > 0 ? 1 : 0;
    }
    const int r = ZavekDriver::Vread(buf, n);
    if (r > 0 && (read_ += static_cast<size_t>(r)) >= quietBytes_) noisy = true;
    return r;
  }
  int Vctl(int code, intptr_t arg) override { return noisy ? 0 : ZavekDriver::Vctl(code, arg); }
  int Vwrite(const void* buf, int n) override { return noisy ? n : ZavekDriver::Vwrite(buf, n); }
  std::atomic<bool> noisy{false};

 private:
  const size_t quietBytes_;
  size_t read_ = 0;
};

TEST(ZavekNeverQuiet, TheSessionEndsOneRequestAfterTheLineStopsFallingSilent) {
  tk::TzPin tz("UTC");
  tk::TempDir dir;
  const std::string clockAnswer = Answer(5, 0, 0, zv::ClockData(static_cast<uint32_t>(ts::Now())));
  NoisyAfterClock d(clockAnswer.size());
  tst::SessionKernel kernel;
  // After the kernel's table is laid: the state file goes to the test's own
  // folder, not the working directory.
  zv::DataDir() = dir.path();
  Kernel().RgGet.store(&zv::DataRgGet);
  tk::Pty pty;
  _devdef* dev = d.AddDevInfo(1, "TERM=5 SERNUMB=ZVK0005");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  kernel.LinkPty(pty);
  tk::ScriptedMeter meter("timeout 30000\nexpect " + Hex(ReadRequest(5, 1, 0, 7, 0, 0, 1)) + "\nsend " +
                          Hex(clockAnswer) + "\n");
  tst::MeterLine line{d};
  tk::MeterClock clock{[&] { return d.noisy.load() || line.Quiet(); }};
  ts::ScopedClock scoped(&clock);
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  line.Follow(&meter);
  tst::Drain(d);
  const uint32_t day = static_cast<uint32_t>(ts::Now() / 86400 * 86400 - 86400);
  for (int o = 33; o < 43; ++o) {
    std::string job = "JOB=" + std::to_string(day) + "," + std::to_string(CalcMemInd(24, o, 1));
    ASSERT_EQ(d.DevString(dev, job.data()), 1);
  }
  dev->req = REQ_ARC;
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_LT(d.Session(dev), 1);
  const uint64_t spent = clock.MonotonicMs() - t0;
  EXPECT_TRUE(meter.Wait()) << meter.report();
  line.Follow(nullptr);
  d.ClosePort();
  // The clock read, then one request on the busy line.
  EXPECT_LE(spent, ZavekDriver::RequestRowMs() + 1000u);
  const zv::Msgs m = tst::Drain(d);
  // One end message says why, with the jobs not served (they stay due).
  EXPECT_EQ(zv::CountOf(m, "Session unsucessful", MSG_SESSION_FAIL), 1);
  EXPECT_TRUE(zv::Has(m, "Session unsucessful, line never quiet; 10 unexecuted items, DEV=" +
                             std::to_string(dev->id) + " ERR=-12",
                      MSG_SESSION_FAIL));
}

// The request's row in docs/drivers.md is the request's bound, the same at
// every speed, and so is the stored-values step's row.
TEST(ZavekRow, TheWaitsTableShowsTheRequestsBound) {
  const char* src = getenv("TESMORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/docs/drivers.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::smatch m;
  const std::regex row(R"(\n\| ZAVEK: [^|]*\| ([0-9.]+) s \| ([0-9.]+) s \| ([0-9.]+) s \| ([0-9.]+) s \|)");
  ASSERT_TRUE(std::regex_search(all, m, row));
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(std::stod(m[c]) * 1000, static_cast<double>(ZavekDriver::RequestRowMs())) << c;
  // The stored-values step's row, in minutes rounded up to a tenth.
  const std::regex step(R"(\n\| ZAVEK stored-values step[^|]*\| ([0-9.]+) min \| ([0-9.]+) min \| ([0-9.]+) min \| ([0-9.]+) min \|)");
  ASSERT_TRUE(std::regex_search(all, m, step));
  for (int c = 1; c <= 4; ++c) {
    const double shown = std::stod(m[c]) * 60000, bound = ZavekDriver::StoredStepMs();
    EXPECT_GE(shown, bound) << c;
    EXPECT_LT(shown - 6000, bound) << c;
  }
}

namespace {

// The stored-values walk without kernel jobs, chained over sessions through
// the read pointer alone: each session a new driver instance handed only
// what the kernel keeps.
class ZavekWalk : public ::testing::Test {
 protected:
  struct Run {
    int result = 0;
    zv::Msgs messages;
  };

  // One stored-values session of a one-object summator whose kept read
  // pointer is `kept`, looking back two days, against `script` (after the
  // clock read, the device's clock `ahead` seconds ahead of the computer's).
  Run Session(uint32_t kept, const std::string& script,
              const std::function<void(tk::ScriptedMeter&, ZavekDriver&)>& setup = nullptr, int64_t ahead = 0) {
    ZavekDriver d;
    tst::SessionKernel kernel;
    // After the kernel's table is laid: the state file goes to the test's
    // own folder.
    zv::DataDir() = dir.path();
    Kernel().RgGet.store(&zv::DataRgGet);
    tk::Pty pty;
    _devdef* dev = d.AddDevInfo(1, "TERM=5 SERNUMB=ZVK0005");
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    ZavekDriver::Plc(dev)->N = 1;
    dev->MAXDAYS = 2;
    dev->readPtr = kept;
    kernel.LinkPty(pty);
    const std::string clock = "expect " + Hex(ReadRequest(5, 1, 0, 7, 0, 0, 1)) + "\nsend " +
                              Hex(Answer(5, 0, 0, zv::ClockData(static_cast<uint32_t>(ts::Now() + ahead)))) + "\n";
    tk::ScriptedMeter meter("timeout 30000\n" + clock + script);
    if (setup) setup(meter, d);
    meter.Start(pty.master());
    Run run;
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    dev->req = REQ_ARC;
    run.result = d.Session(dev);
    EXPECT_TRUE(meter.Wait(30000)) << meter.report();
    d.ClosePort();
    run.messages = tst::Drain(d);
    return run;
  }

  // The requests of one day (`index` days back), in the walk's order, from
  // sequence `seq` on: the four daily registers and the half-hour graph,
  // each answered with values, or refused (code 1) when `refuse`.
  static std::string Day(int index, int* seq, bool refuse) {
    const std::string value = Bytes({0, 0, 0x41});
    std::string graph;
    for (int l = 0; l < 48; ++l) graph += value;
    std::string s;
    for (int param : {24, 25, 26, 27, 49}) {
      const int n = (*seq)++;
      const std::string request =
          param == 49 ? ReadRequest(5, 1, n, 2, 0, index, 33) : ReadRequest(5, 1, n, 1, param, index, 33);
      const std::string answer = refuse ? Answer(5, n, 1) : Answer(5, n, 0, param == 49 ? graph : value);
      s += "expect " + Hex(request) + "\nsend " + Hex(answer) + "\n";
    }
    return s;
  }

  // The pointer the session's lines left with the kernel (0: none).
  static uint32_t Kept(const zv::Msgs& m) {
    uint32_t kept = 0;
    const std::regex line("^READPTR=1 TM=([0-9]+)");
    for (const auto& [type, text] : m) {
      std::smatch match;
      if (type == MSG_KERNEL && std::regex_search(text, match, line))
        kept = static_cast<uint32_t>(std::stoul(match[1].str()));
    }
    return kept;
  }

  tk::TempDir dir;
};

// A session that could not read its newest day leaves the pointer after the
// days it filed: the next session asks that day first, not the look-back's
// oldest again, and once it is read the walk has reached today.
TEST_F(ZavekWalk, ACutWalkGoesOnFromTheDaysFiledInTheNextSession) {
  tk::TzPin tz("UTC");
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  if (ts::Now() - today < 600 || today + 86400 - ts::Now() < 600) GTEST_SKIP() << "too close to midnight";
  // The older day answered, the newer one refused in all three passes.
  int seq = 1;
  std::string script = Day(2, &seq, false);
  for (int pass = 0; pass < 3; ++pass) script += Day(1, &seq, true);
  const Run first = Session(0, script);
  EXPECT_EQ(first.result, -12);
  EXPECT_TRUE(zv::Has(first.messages, "5 unexecuted items", MSG_SESSION_FAIL));
  EXPECT_TRUE(zv::Has(first.messages, "PERIOD=1 ARC=1 TM=" + std::to_string(today - 2 * 86400)));
  EXPECT_FALSE(zv::Has(first.messages, "ARC=1 TM=" + std::to_string(today - 86400)));
  const uint32_t kept = Kept(first.messages);
  EXPECT_EQ(kept, today - 86400);

  seq = 1;
  const Run second = Session(kept, Day(1, &seq, false));
  EXPECT_EQ(second.result, 1);
  EXPECT_TRUE(zv::Has(second.messages, "Session sucessful", MSG_SESSION_OK));
  EXPECT_TRUE(zv::Has(second.messages, "PERIOD=1 ARC=1 TM=" + std::to_string(today - 86400)));
  EXPECT_FALSE(zv::Has(second.messages, "ARC=1 TM=" + std::to_string(today - 2 * 86400)));
  EXPECT_EQ(Kept(second.messages), today);
}

// The kernel's session stop while the walk waits for an answer: the days
// read before it are filed and passed by the pointer, the session fails
// naming the jobs left, and the next session goes on with the day the stop
// cut.
TEST_F(ZavekWalk, AStopMidWalkKeepsTheDaysFiledAndTheNextSessionGoesOn) {
  tk::TzPin tz("UTC");
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  if (ts::Now() - today < 600 || today + 86400 - ts::Now() < 600) GTEST_SKIP() << "too close to midnight";
  int seq = 1;
  std::string script = Day(2, &seq, false);
  script += "expect " + Hex(ReadRequest(5, 1, seq, 1, 24, 1, 33)) + "\nreply stop\n";
  const Run first = Session(0, script, [](tk::ScriptedMeter& meter, ZavekDriver& d) {
    meter.On("stop", [&d](const std::string&) {
      d.stop = 1;
      return std::string();
    });
  });
  EXPECT_EQ(first.result, -12);
  EXPECT_EQ(zv::CountOf(first.messages, "Session unsucessful", MSG_SESSION_FAIL), 1);
  EXPECT_TRUE(zv::Has(first.messages, "5 unexecuted items", MSG_SESSION_FAIL));
  EXPECT_TRUE(zv::Has(first.messages, "PERIOD=1 ARC=1 TM=" + std::to_string(today - 2 * 86400)));
  EXPECT_FALSE(zv::Has(first.messages, "ARC=1 TM=" + std::to_string(today - 86400)));
  const uint32_t kept = Kept(first.messages);
  EXPECT_EQ(kept, today - 86400);

  seq = 1;
  const Run second = Session(kept, Day(1, &seq, false));
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(Kept(second.messages), today);
}

// A pointer kept after the device's clock (its clock set back since): the
// walk asks yesterday, the newest day over, instead of nothing until the
// clock passes the pointer, and the pointer moves back there (BACK= the
// pointer handed), then on to today.
TEST_F(ZavekWalk, APointerAfterTheDevicesClockWalksFromYesterday) {
  tk::TzPin tz("UTC");
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  if (ts::Now() - today < 600 || today + 86400 - ts::Now() < 600) GTEST_SKIP() << "too close to midnight";
  const uint32_t ahead = today + 2 * 86400;
  int seq = 1;
  const Run run = Session(ahead, Day(1, &seq, false));
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(zv::Has(run.messages, "PERIOD=1 ARC=1 TM=" + std::to_string(today - 86400)));
  const std::string back = " BACK=" + std::to_string(ahead);
  EXPECT_TRUE(zv::Has(run.messages, "READPTR=1 TM=" + std::to_string(today - 86400) + back, MSG_KERNEL));
  EXPECT_TRUE(zv::Has(run.messages, "READPTR=1 TM=" + std::to_string(today) + back, MSG_KERNEL));
  EXPECT_EQ(Kept(run.messages), today);
}

// A device whose clock runs ahead, already at 02:00 of the computer's
// tomorrow: its yesterday is the computer's today, over on the device's
// clock, and its half-hour graph is filed whole, the half hours still to
// come on the computer's clock too (the device's records, at their stamps),
// before the pointer passes the day: none of it is left behind for ever.
TEST_F(ZavekWalk, ADayOverOnADeviceAheadIsFiledWholeBeforeThePointerPassesIt) {
  tk::TzPin tz("UTC");
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  if (ts::Now() - today < 600 || today + 86400 - ts::Now() < 600) GTEST_SKIP() << "too close to midnight";
  const int64_t ahead = int64_t{today} + 86400 + 7200 - ts::Now();
  int seq = 1;
  std::string script = Day(2, &seq, false);
  script += Day(1, &seq, false);
  const Run run = Session(0, script, nullptr, ahead);
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(zv::Has(run.messages, "Session sucessful", MSG_SESSION_OK));
  for (int l = 0; l < 48; ++l) {
    EXPECT_TRUE(zv::Has(run.messages, "ARC=1 TM=" + std::to_string(today - 86400 + 1800 * l))) << l;
    EXPECT_TRUE(zv::Has(run.messages, "ARC=1 TM=" + std::to_string(today + 1800 * l))) << l;
  }
  EXPECT_EQ(Kept(run.messages), today + 86400);
}

}  // namespace

namespace {

// ---- the stored-values step's bound, on the meter clock

// A summator on an in-memory line that answers each request `delayMs`
// after it (within the answer's 10 s): the clock read with the meter
// clock's time, a daily register with a value.
class SlowSummator : public ZavekDriver {
 public:
  int Vwrite(const void* buf, int n) override {
    const std::string f(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (f.size() != 12 || static_cast<unsigned char>(f[0]) != 0x55) return n;
    const uint64_t now = ts::GetClock().MonotonicMs();
    asked.push_back({now, static_cast<unsigned char>(f[8]), static_cast<unsigned char>(f[9])});
    const int seq = static_cast<unsigned char>(f[5]);
    std::string graph;
    for (int l = 0; l < 48; ++l) graph += Bytes({0, 0, 0x41});
    const std::string a = f[7] == 7   ? Answer(5, seq, 0, zv::ClockData(static_cast<uint32_t>(ts::Now())))
                          : f[7] == 2 ? Answer(5, seq, 0, graph)
                                      : Answer(5, seq, 0, Bytes({0, 0, 0x41}));
    pending = a;
    dueAt = now + delayMs;
    return n;
  }
  int Vstat(int what) override {
    if (what != 0x202001) return ZavekDriver::Vstat(what);
    return !pending.empty() && ts::GetClock().MonotonicMs() >= dueAt ? static_cast<int>(pending.size()) : 0;
  }
  int Vread(void* buf, int n) override {
    if (pending.empty() || ts::GetClock().MonotonicMs() < dueAt || n < 1) return 0;
    static_cast<char*>(buf)[0] = pending[0];
    pending.erase(0, 1);
    return 1;
  }
  int Vctl(int, intptr_t) override { return 0; }

  struct Asked {
    uint64_t ms;
    int code, index;
  };
  std::vector<Asked> asked;
  uint64_t delayMs = 9500;

 private:
  std::string pending;
  uint64_t dueAt = 0;
};

class ZavekStoredBound : public ::testing::Test {
 protected:
  void SetUp() override {
    zv::DataDir() = dir.path();
    Kernel().RgGet.store(&zv::DataRgGet);
    dev = d.AddDevInfo(1, "TERM=5 SERNUMB=ZVK0005");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    ZavekDriver::Plc(dev)->N = 1;
    kernel.LinkPty(pty);
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    fast = true;
  }
  void TearDown() override { d.ClosePort(); }
  void Job(uint32_t t, int param) {
    std::string job = "JOB=" + std::to_string(t) + "," + std::to_string(CalcMemInd(param, 33, 1));
    ASSERT_EQ(d.DevString(dev, job.data()), 1);
  }

  tk::TzPin tz{"UTC"};
  tk::TempDir dir;
  // Once the port is open every wait of the driver passes at once: the
  // line's time is the summator's delays.
  std::atomic<bool> fast{false};
  tk::MeterClock clock{[this] { return fast.load(); }};
  ts::ScopedClock scoped{&clock};
  tst::SessionKernel kernel;
  tk::Pty pty;
  SlowSummator d;
  _devdef* dev = nullptr;
};

// Kernel jobs of 250 days of two daily registers, each a request answered
// after 9.5 s: the step asks no request once less than a request's row is
// left of its bound, the jobs not asked stay due, and the session ends -12
// naming them from the oldest left; the days asked are the oldest ones.
TEST_F(ZavekStoredBound, AStepStopsAskingAtItsBoundAndLeavesTheRestDue) {
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  for (int back = 250; back >= 1; --back)
    for (int param : {24, 25}) Job(today - static_cast<uint32_t>(back) * 86400, param);
  dev->req = REQ_ARC;
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.Session(dev), -12);
  const uint64_t spent = clock.MonotonicMs() - t0;
  ASSERT_GT(d.asked.size(), 100u);
  // The clock read, then the stored values from its answer on: none started
  // without a whole request's row left of the step's bound.
  const uint64_t step = d.asked[0].ms + d.delayMs;
  EXPECT_LE(spent, step - t0 + ZavekDriver::StoredStepMs());
  for (size_t i = 1; i < d.asked.size(); ++i)
    EXPECT_LE(d.asked[i].ms - step + ZavekDriver::RequestRowMs(), ZavekDriver::StoredStepMs());
  const int values = static_cast<int>(d.asked.size()) - 1;
  EXPECT_LT(values, 500);
  // The oldest days first: the last asked is a day before the first left.
  const int daysAsked = (values + 1) / 2;
  EXPECT_EQ(d.asked.back().index, 250 - daysAsked + 1);
  const zv::Msgs m = tst::Drain(d);
  const std::string left = "bound reached, " + std::to_string(500 - values) + " jobs from ";
  EXPECT_TRUE(zv::Has(m, left, MSG_SESSION_FAIL)) << left;
  EXPECT_FALSE(zv::Has(m, "Session sucessful"));
}

// The walk from the read pointer over 200 days, four daily registers a day
// (the graph reaches back only 62 days): the bound cuts it, and the pointer moves only past the days whose every
// value was filed, so that the next session goes on with the first day it
// left.
TEST_F(ZavekStoredBound, ACutWalkMovesThePointerPastTheDaysFiledOnly) {
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  if (ts::Now() - today < 600) GTEST_SKIP() << "too close to midnight";
  dev->MAXDAYS = 200;
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), -12);
  const zv::Msgs m = tst::Drain(d);
  EXPECT_TRUE(zv::Has(m, "bound reached, ", MSG_SESSION_FAIL));
  // The days asked whole: four requests each after the clock read.
  const int values = static_cast<int>(d.asked.size()) - 1;
  ASSERT_GT(values, 100);
  ASSERT_LT(values, 4 * (200 - kGraphDays));
  const int whole = values / 4;
  uint32_t kept = 0;
  const std::regex line("^READPTR=1 TM=([0-9]+)");
  for (const auto& [type, text] : m) {
    std::smatch match;
    if (type == MSG_KERNEL && std::regex_search(text, match, line)) kept = static_cast<uint32_t>(std::stoul(match[1].str()));
  }
  const uint32_t oldest = today - 200 * 86400;
  EXPECT_EQ(kept, oldest + static_cast<uint32_t>(whole) * 86400);
  // Each value asked was filed, none of the days after the pointer whole.
  EXPECT_EQ(zv::CountOf(m, "ARC="), values);
}

// Jobs further back than a request's index reaches (255 days; the graph
// kGraphDays) are given up with one line naming each parameter's span and
// never asked; the session's other jobs are read and it succeeds.
TEST_F(ZavekStoredBound, JobsOutOfARequestsReachAreGivenUp) {
  const uint32_t today = static_cast<uint32_t>(ts::Now() / 86400 * 86400);
  for (int back : {300, 260, 256}) Job(today - static_cast<uint32_t>(back) * 86400, 24);
  Job(today - 80 * 86400, 49);
  Job(today - 255 * 86400, 24);  // the oldest a request names
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  ASSERT_EQ(d.asked.size(), 2u);  // the clock, then the one in reach
  EXPECT_EQ(d.asked[1].index, 255);
  const zv::Msgs m = tst::Drain(d);
  EXPECT_TRUE(zv::Has(m, "Пар24: с " + walk_aside::DayText(today - 300 * 86400) + " до " +
                             walk_aside::DayText(today - 255 * 86400) + " дальше, чем достаёт запрос, заданий снято: 3"));
  EXPECT_TRUE(zv::Has(m, "Пар49: с " + walk_aside::DayText(today - 80 * 86400) + " до " +
                             walk_aside::DayText(today - 79 * 86400) + " дальше, чем достаёт запрос, заданий снято: 1"));
  EXPECT_TRUE(zv::Has(m, "Session sucessful", MSG_SESSION_OK));
}

}  // namespace
