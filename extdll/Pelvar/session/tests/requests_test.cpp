// The kernel's jobs as request bits of the session steps (and the INDIGO
// group mask), and the job codes the gas correctors queue for themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "MemInd.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TzPin.h"
#include "times.h"

namespace {

class Requests : public ::testing::Test {
 protected:
  _devdef* Device(uint32_t type, const char* devstr = "SERNUMB=S1") {
    _devdef* dev = d.AddDevInfo(++lastId, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = type;
    return dev;
  }
  void Job(_devdef* dev, uint32_t time, uint32_t id) {
    std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
    ASSERT_EQ(d.DevString(dev, text.data()), 1);
  }

  tst::SessionKernel kernel;
  PelvarDriver d;
  int lastId = 0;
};

uint32_t Reg(uint32_t reg, int kind) { return Key2MemInd(reg << 16, kind); }

TEST_F(Requests, KernelJobsToRequestBits) {
  struct Case {
    const char* what;
    uint32_t type;
    const char* devstr;
    uint16_t req;  // before
    std::vector<uint32_t> ids;  // jobs queued (time 100); none: only JOB=0,0
    uint16_t after;
    uint32_t mask;  // INDIGO
  };
  const Case cases[] = {
      {"ELVIN", 1, "SERNUMB=S1", 0x08, {}, 0x18, 0},
      {"EKT", 119, "SERNUMB=S1", 0, {}, 0x10, 0},
      {"INDIGO by groups", 2, "SERNUMB=S1", 0x08,
       {Reg(0xE401, 0), 700, Reg(0xCA00, 1), Reg(0xCD00, 0)}, 0x10, 0x01 | 0x20 | 0x02 | 0x40 | 0x10},
      {"INDIGO CB00 CC00", 2, "SERNUMB=S1", 0, {Reg(0xCB00, 0), Reg(0xCC00, 0)}, 0x10, 0x04 | 0x08},
      {"INDIGO without pending jobs", 2, "SERNUMB=S1", 0x18, {}, 0x00, 0},
      {"ZMB 499", 4, "SERNUMB=S1", 0x18, {499}, 0x10, 0},
      // 500 to 504 are the standard objects, which the queue refuses.
      {"ZMD 500", 9, "SERNUMB=S1", 0x18, {500}, 0x00, 0},
      {"ZMD 505", 9, "SERNUMB=S1", 0x18, {505}, 0x08, 0},
      {"ZMR both", 52, "SERNUMB=S1", 0, {499, 600}, 0x18, 0},
      {"ISKRA none", 120, "SERNUMB=S1", 0x18, {}, 0x00, 0},
      {"ZMB id above 2^31 compares signed", 4, "SERNUMB=S1", 0, {0x80000000u}, 0x10, 0},
      {"LZQM IEC 1142", 7, "SERNUMB=S1 PROTMODE=20", 0x08, {}, 0x10, 0},
      {"LZQM readout", 7, "SERNUMB=S1", 0x08, {}, 0x08, 0},
      {"GEM IEC 1142", 35, "SERNUMB=S1 PROTMODE=20", 0x08, {}, 0x10, 0},
      {"ZMD over DLMS", 10, "SERNUMB=S1 PROTMODE=10", 0x10, {}, 0x08, 0},
      {"EPQS 21", 11, "SERNUMB=S1 PROTMODE=21", 0x08, {}, 0x10, 0},
      {"EPQS 20", 11, "SERNUMB=S1 PROTMODE=20", 0x08, {}, 0x08, 0},
      {"NIK", 51, "SERNUMB=S1", 0x08, {}, 0x10, 0},
      {"LZQJXC with a job", 42, "SERNUMB=S1", 0x08, {5}, 0x18, 0},
      {"LZQJXC empty", 42, "SERNUMB=S1", 0x18, {}, 0x00, 0},
      {"SL7000 unchanged", 3, "SERNUMB=S1", 0x28, {5}, 0x28, 0},
  };
  for (const Case& c : cases) {
    _devdef* dev = Device(c.type, c.devstr);
    dev->req = c.req;
    if (c.ids.empty()) Job(dev, 0, 0);
    for (uint32_t id : c.ids) Job(dev, 100, id);
    d.JobRequests(dev);
    EXPECT_EQ(dev->req, c.after) << c.what;
    if (c.type == 2) {
      EXPECT_EQ(PelvarDriver::Plc(dev)->groupMask, c.mask) << c.what;
    }
  }
}

TEST_F(Requests, IndigoWithoutKernelJobs) {
  struct Case {
    uint16_t req, after;
    uint32_t mask;
  } cases[] = {{0x18, 0x10, 0x1B}, {0x10, 0x10, 0x7E}, {0x08, 0x10, 0x1B}, {0x20, 0x20, 0}};
  for (const Case& c : cases) {
    _devdef* dev = Device(2);
    PelvarDriver::Plc(dev)->groupMask = 0xFF;
    dev->req = c.req;
    d.JobRequests(dev);
    EXPECT_EQ(dev->req, c.after) << c.req;
    EXPECT_EQ(PelvarDriver::Plc(dev)->groupMask, c.mask) << c.req;
  }
  // Other types keep their bits without kernel jobs.
  _devdef* zmb = Device(4);
  zmb->req = 0x18;
  d.JobRequests(zmb);
  EXPECT_EQ(zmb->req, 0x18);
}

// The corrector's queue: code -> the times queued with it.
std::map<uint32_t, std::vector<uint32_t>> Queued(PelvarPlc* p) {
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (const QueEntry& e : p->jobs.Snapshot(true)) out[e.id].push_back(e.time);
  for (auto& [code, times] : out) std::sort(times.begin(), times.end());
  return out;
}

class CorrectorJobs : public Requests {
 protected:
  // The computer's time is `now` (UTC); the read pointer lies 25 h back.
  _devdef* Corrector(uint32_t type, uint32_t now, uint16_t req) {
    clock.SetWall(now);
    _devdef* dev = Device(type);
    dev->req = req;
    dev->readPtr = now - 25 * 3600;
    d.CorrectorJobs(dev);
    EXPECT_EQ(dev->req, REQ_ARC) << type;
    return dev;
  }
  tk::TzPin tz{"UTC"};
  ts::FakeClock clock;
  ts::ScopedClock use{&clock};
};

TEST_F(CorrectorJobs, StoredValuesFromTheReadPointer) {
  const uint32_t now = MakeSec(2026, 6, 10, 12, 30, 15);
  _devdef* dev = Corrector(31, now, REQ_ARC);
  auto q = Queued(PelvarDriver::Plc(dev));
  ASSERT_EQ(q[3001].size(), 1u);
  EXPECT_EQ(q[3001][0], dev->readPtr);
  ASSERT_EQ(q[4001].size(), 24u);
  EXPECT_EQ(q[4001].front(), MakeSec(2026, 6, 9, 12, 0, 0));
  EXPECT_EQ(q[4001].back(), MakeSec(2026, 6, 10, 11, 0, 0));
  EXPECT_EQ(q.count(5001), 0u);  // the read pointer lies after yesterday's start
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(PelvarDriver::Plc(dev)->kernelJobs, 1);

  // On a whole hour one hour more; type 30 has no 3001.
  dev = Corrector(30, MakeSec(2026, 6, 10, 12, 0, 0), REQ_ARC);
  q = Queued(PelvarDriver::Plc(dev));
  EXPECT_EQ(q.count(3001), 0u);
  EXPECT_EQ(q[4001].size(), 25u);

  // Shortly after midnight one day start lies after the read pointer.
  dev = Corrector(28, MakeSec(2026, 6, 10, 0, 30, 0), REQ_ARC);
  q = Queued(PelvarDriver::Plc(dev));
  EXPECT_EQ(q[5001], std::vector<uint32_t>{MakeSec(2026, 6, 9, 0, 0, 0)});
  EXPECT_EQ(q[4001].size(), 24u);
}

// Each archive's own jobs start where its walk got to in an earlier session
// (the positions the kernel hands over, "WALK=... POS="), when that lies after
// the read pointer; an archive without one starts at the read pointer.
TEST_F(CorrectorJobs, EachArchiveFromWhereTheKernelKeepsItsWalk) {
  const uint32_t now = MakeSec(2026, 6, 10, 12, 30, 15);
  clock.SetWall(now);
  for (uint32_t type : {26u, 28u, 30u, 31u}) {
    SCOPED_TRACE(type);
    _devdef* dev = Device(type);
    dev->req = REQ_ARC;
    dev->readPtr = now - 3 * 86400;
    dev->walk.pos = {{3, now - 3600}, {4, MakeSec(2026, 6, 10, 9, 0, 0)}, {7, now - 60}};
    d.CorrectorJobs(dev);
    auto q = Queued(PelvarDriver::Plc(dev));
    if (type == 30) {
      EXPECT_EQ(q.count(3001), 0u);
    } else {
      EXPECT_EQ(q[3001], std::vector<uint32_t>{now - 3600});
    }
    EXPECT_EQ(q[4001], (std::vector<uint32_t>{MakeSec(2026, 6, 10, 9, 0, 0), MakeSec(2026, 6, 10, 10, 0, 0),
                                              MakeSec(2026, 6, 10, 11, 0, 0)}));
    ASSERT_EQ(q[5001].size(), 2u);  // no position: from the read pointer
    EXPECT_EQ(q[5001].front(), MakeSec(2026, 6, 8, 0, 0, 0));
    EXPECT_TRUE(PelvarDriver::Plc(dev)->ownArcJobs);
  }
}

// The meter's clock 10 days behind the position kept for the OE-22 hourly
// sheets (type 30, whose reads follow these jobs): the jobs start at the
// start of the meter's current day, and the position moves back there,
// reported at once with the position handed ("POSBACK="), so that the
// sheets the next session asks start where this one got to. A position
// that does not lie ahead stays as it is.
TEST_F(CorrectorJobs, AnHourlySheetPositionAfterTheMetersClockMovesBackWithTheJobs) {
  const uint32_t now = MakeSec(2026, 6, 10, 12, 30, 15);
  const uint32_t ahead = MakeSec(2026, 6, 20, 9, 0, 0);
  clock.SetWall(now);
  _devdef* dev = Device(30);
  dev->req = REQ_ARC;
  dev->readPtr = now - 3 * 86400;
  dev->walk.pos = {{4, ahead}};
  tst::Drain(d);
  d.CorrectorJobs(dev);
  const uint32_t day = MakeSec(2026, 6, 10, 0, 0, 0);
  auto q = Queued(PelvarDriver::Plc(dev));
  ASSERT_FALSE(q[4001].empty());
  EXPECT_EQ(q[4001].front(), day);
  EXPECT_EQ(WalkPosOf(dev->walk.pos, 4), day);
  std::vector<std::string> lines;
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_KERNEL && text.rfind("READPTR=", 0) == 0) lines.push_back(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"READPTR=" + std::to_string(dev->id) + " POS=4:" + std::to_string(day) +
                                              " POSBACK=4:" + std::to_string(ahead)}));

  // The sheet's walk moves on from there and still says the position handed.
  d.ArchiveReached(dev, 4, day + 86400);
  lines.clear();
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_KERNEL) lines.push_back(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"READPTR=" + std::to_string(dev->id) + " POS=4:" +
                                              std::to_string(day + 86400) + " POSBACK=4:" + std::to_string(ahead)}));

  // Not ahead of the meter: nothing moves back.
  dev = Device(30);
  dev->req = REQ_ARC;
  dev->readPtr = now - 3 * 86400;
  dev->walk.pos = {{4, MakeSec(2026, 6, 10, 9, 0, 0)}};
  d.CorrectorJobs(dev);
  EXPECT_EQ(WalkPosOf(dev->walk.pos, 4), MakeSec(2026, 6, 10, 9, 0, 0));
  EXPECT_TRUE(dev->walk.posBack.empty());
}

TEST_F(CorrectorJobs, ReadPointerZeroEndsTheWalk) {
  // The period starts stop at 0 and cannot pass the read pointer: the walk
  // ends there instead of turning for ever.
  clock.SetWall(10000);  // 1970-01-01 02:46:40
  _devdef* dev = Device(31);
  dev->req = REQ_ARC;
  dev->readPtr = 0;
  d.CorrectorJobs(dev);
  auto q = Queued(PelvarDriver::Plc(dev));
  EXPECT_EQ(q[4001], (std::vector<uint32_t>{3600}));
  EXPECT_EQ(q.count(5001), 0u);
}

TEST_F(CorrectorJobs, CurrentValues) {
  _devdef* dev = Corrector(26, MakeSec(2026, 6, 10, 12, 30, 15), REQ_CUR);
  const auto q = Queued(PelvarDriver::Plc(dev));
  std::vector<uint32_t> codes;
  for (const auto& [code, times] : q) {
    codes.push_back(code);
    EXPECT_EQ(times, std::vector<uint32_t>{1}) << code;
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{1001, 6001, 7001, 8001, 9001}));
}

TEST_F(CorrectorJobs, NothingQueuedWithKernelJobsOrWrites) {
  clock.SetWall(MakeSec(2026, 6, 10, 12, 30, 15));
  _devdef* dev = Device(31);
  Job(dev, 0, 0);  // the kernel's JOB= with time 0: only the flag
  dev->req = REQ_ARC | REQ_CUR;
  dev->readPtr = MakeSec(2026, 6, 9, 0, 0, 0);
  d.CorrectorJobs(dev);
  EXPECT_TRUE(Queued(PelvarDriver::Plc(dev)).empty());
  EXPECT_EQ(dev->req, REQ_ARC);

  dev = Device(31);
  char write[] = "WRITE=1.5,4001";
  ASSERT_EQ(d.DevString(dev, write), 1);
  dev->req = REQ_CUR;
  d.CorrectorJobs(dev);
  EXPECT_TRUE(Queued(PelvarDriver::Plc(dev)).empty());
  EXPECT_EQ(dev->req, REQ_ARC);

  // Not a corrector: left alone.
  dev = Device(4);
  dev->req = REQ_CUR;
  d.CorrectorJobs(dev);
  EXPECT_EQ(dev->req, REQ_CUR);
}

}  // namespace
