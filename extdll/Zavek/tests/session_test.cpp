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
// every speed.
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
