// Step 5 of a session by the meter's type: the readers run for the current
// values, and what the step hands on.
#include <string>
#include <vector>

#include <algorithm>
#include <functional>

#include "MemInd.h"
#include "readout/Obis.h"
#include "session/Steps.h"
#include "StepFixture.h"

namespace {

using Current = StepTest;
using S = ReaderStandIn;

struct Case {
  const char* what;
  uint32_t type;
  const char* devstr;
  std::vector<std::pair<std::string, int>> answers;
  Calls calls;
  int r;  // the step starts with 7
};

// Starting with 7, which no scripted reader returns, tells a result that was passed through from
// one that a reader set. EKT's -8 leaves the 7 standing, while NIK's -18 on its last read ends as
// 1.
TEST_F(Current, ReadsWithoutKernelJobs) {
  const Case cases[] = {
      {"ELVIN goes on after -8 on 0x20", 1, "SERNUMB=S1", {{Rd(0x20, -1, 0), -8}},
       {Rd(0, -1, 0), Rd(0x10, -1, 0), Rd(0x20, -1, 0), Rd(0x40, 0, 0), Rd(0x50, 0, 0), "GetMultimeter"}, 1},
      {"ELVIN stops at another failure", 1, "SERNUMB=S1", {{Rd(0x20, -1, 0), -10}},
       {Rd(0, -1, 0), Rd(0x10, -1, 0), Rd(0x20, -1, 0)}, -10},
      {"SL7000", 3, "SERNUMB=S1", {},
       {"ReadDlms 0-0:142.1.1*255 1 2", "ReadDlms 1-1:14.7.0*255 3 0", "QueryGrpSL7000"}, 1},
      {"ZMB", 4, "SERNUMB=S1", {}, {"OpenDev 0"}, 1},
      {"ISKRA", 120, "SERNUMB=S1", {}, {"OpenDev 0"}, 1},
      {"LZQM IEC 1142: -18 becomes 1", 7, "SERNUMB=S1 PROTMODE=20", {{Iec(1, 0, -1), -18}},
       {Iec(8, 0, -1), Iec(9, 0, -1), Iec(10, 0, -1), Iec(11, 0, -1), Iec(1, 0, -1)}, 1},
      {"EPQM IEC 1142: -17 fails", 13, "SERNUMB=S1 PROTMODE=20", {{Iec(1, 0, -1), -17}},
       {Iec(8, 0, -1), Iec(9, 0, -1), Iec(10, 0, -1), Iec(11, 0, -1), Iec(1, 0, -1)}, -17},
      {"EMS IEC 1142", 12, "SERNUMB=S1 PROTMODE=20", {{Iec(8, 0, 2), -8}},
       {Iec(8, 0, 0), Iec(8, 0, 1), Iec(8, 0, 2)}, -8},
      {"EMP", 8, "SERNUMB=S1", {}, {Iec(8, 0, -1), Iec(9, 0, -1)}, 1},
      {"EPQS", 11, "SERNUMB=S1", {{Iec(0x70, 2, -1), -8}}, {Iec(0x70, 2, -1), Iec(0x90, 0, 0), Iec(0x20, 0, -1)}, 1},
      {"ZMD over DLMS", 10, "SERNUMB=S1", {}, {"DlmsGroupLGZ 3 0"}, 1},
      {"pulse reader", 20, "SERNUMB=S1", {}, {Rd(0, 0, 0)}, 1},
      {"OE22IZ uses the stored-values sheets", 30, "SERNUMB=S1 FLAGS=32", {},
       {"IzodrData 0x32 0 1", "IzodrData 0x2c 0 8", "IzodrData 0x2b 0 7", "IzodrData 0x30 0 6", "IzodrData 0x2f 0 9"},
       1},
      {"OE22", 31, "SERNUMB=S1", {{"OE22Data 8 0", -8}}, {"OE22Data 1 0", "OE22Data 7 0", "OE22Data 8 0"}, -8},
      {"KAMSTRUP", 36, "SERNUMB=S1", {}, {"OpenDev 1"}, 1},
      {"NIK", 55, "SERNUMB=S1", {{"ReadNIK 1-1:98.128.1*255 3 2", -18}},
       {"ReadNIK 255-255:98.133.2*255 3 2", "ReadNIK 255-255:98.133.1*255 3 2", "ReadNIK 1-1:98.128.1*255 3 2"}, 1},
      {"A1700 reads exactly its three registers", 41, "SERNUMB=S1", {},
       {Rd(507001, 0x40, '1'), Rd(507002, 0x40, '1'), Rd(516001, 0x40, '1')}, 1},
      {"A1140", 39, "SERNUMB=S1", {},
       {Rd(507001, 0x40, '1'), Rd(507002, 0x40, '1'), Rd(508001, 0x40, '1'), Rd(606001, 0x40, '1'),
        Rd(606002, 0x40, '1')},
       1},
      {"LZQJXC", 42, "SERNUMB=S1 FLAGS=1048576", {}, {"OpenDev 7", "OpenDev 2"}, 1},
      {"METCOM", 56, "SERNUMB=S1", {}, {"ReadMETCOM E3 0 0"}, 1},
      {"EKT results not counted", 119, "SERNUMB=S1", {{"ReadEKT 10000 - -", -8}},
       {"ReadEKT 10000 - -", "ReadEKT 20000 - -"}, 7},
      // Today's gas day, by its start.
      {"POTOK-DN", 122, "SERNUMB=S1", {}, {S::Fmt("ReadPotokDN 10 0 %u", steps::Reduce(kNow, 6, 0))}, 1},
      {"INDIGO has no step 5", 2, "SERNUMB=S1", {}, {}, 7},
  };
  // Reset drops the previous case's answers and calls, and Device adds a new device under the next
  // id, so no case inherits jobs or state from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.Reset();
    for (auto& [call, r] : c.answers) d.Answer(call, {r});
    _devdef* dev = Device(c.type, c.devstr);
    EXPECT_EQ(d.CurrentValues(dev, 7), c.r);
    EXPECT_EQ(d.calls, c.calls);
  }
}

// The gas day POTOK-DN's current values ask is the one running on the
// meter's clock: a meter a minute into the next gas day is asked that one.
TEST_F(Current, PotokAsksTheGasDayRunningOnTheMeter) {
  // The second offset puts the meter's clock 60 s past this start, so the expected call must name
  // next itself, although the computer's clock is still in the day before.
  const uint32_t next = steps::Reduce(kNow, 6, 1);
  for (const int32_t ahead : {0, static_cast<int32_t>(next - kNow + 60)}) {
    SCOPED_TRACE(ahead);
    d.Reset();
    _devdef* dev = Device(122);
    dev->plc->clockOffset = ahead;
    EXPECT_EQ(d.CurrentValues(dev, 7), 1);
    EXPECT_EQ(d.calls, (Calls{S::Fmt("ReadPotokDN 10 0 %u", steps::Reduce(kNow + static_cast<uint32_t>(ahead), 6, 0))}));
  }
}

// Registers 1 and 2 answer and all later ones fail, so the fifth failure falls on register 7: 2 +
// 5 = 7 calls, the last with code 7 * 256 = 0x700. Failures are scripted up to 22 so that the
// count of failures, not the end of the list, has to stop the step.
TEST_F(Current, KaskadStopsAfterFiveFailures) {
  _devdef* dev = Device(6);
  for (int k = 1; k <= 22; ++k) d.Answer(Rd(k * 256, 1, 0x101), {k < 3 ? 1 : -8});
  EXPECT_EQ(d.CurrentValues(dev, 1), -8);
  EXPECT_EQ(d.calls.size(), 7u);
  EXPECT_EQ(d.calls.back(), Rd(0x700, 1, 0x101));
}

// KASKAD's current step, with jobs or its 22 registers, holds the line no
// longer than one register read's row, ZMD's jobs no longer than a frame
// chain's, against a meter that always fails slowly, one whose answers
// never end and one whose valid answers are slow.
TEST_F(Current, StepsHoldTheLineNoLongerThanTheirRows) {
  // The 7000 handed to each row function repeats the RESP=7000 of the device set up below; change
  // them together, or the limit checked no longer belongs to the device.
  struct Family {
    const char* name;
    uint32_t type;
    uint32_t jobId;  // 0: no jobs
    std::function<uint64_t()> row;
  };
  const Family families[] = {
      {"KASKAD jobs", 6, 1, [this] { return d.KaskadReadMs(7000); }},
      {"KASKAD registers", 6, 0, [this] { return d.KaskadReadMs(7000); }},
      {"ZMD jobs", 10, 99, [this] { return uint64_t{d.HdlcChainMs(7000)}; }},
  };
  for (const Family& f : families)
    for (const BoundMeter& m : kBoundMeters) {
      SCOPED_TRACE(std::string(f.name) + ", " + m.name);
      d.Reset();
      _devdef* dev = Device(f.type, "SERNUMB=S1 RESP=7000");
      // Both job branches queue six jobs, more than the four calls allowed below, so an emptied
      // queue cannot be what keeps the step short. KASKAD gets six different ids at one time, ZMD
      // one id on six earlier days.
      if (f.jobId == 1)
        for (const char* key : {"2", "3", "4", "5", "6", "7"}) Job(dev, 1, steps::KeyId(key));
      else if (f.jobId != 0)
        for (uint32_t k = 1; k <= 6; ++k) Job(dev, kToday - k * kDay, f.jobId);
      const uint64_t row = f.row();
      AnswerAs(m, row);
      const uint64_t t0 = clock.MonotonicMs();
      d.CurrentValues(dev, 1);
      // Reset leaves onCall in place, so it is removed by hand.
      d.onCall = nullptr;
      EXPECT_LE(clock.MonotonicMs() - t0, row);
      EXPECT_GE(d.calls.size(), 1u);
      // With a share of 3, a row of 10000 ms would give three calls of 3333 ms each and leave 1
      // ms, which a fourth call may still use. The never-ending meter has a share of 1 and takes
      // the whole row in its first call, so a second one would be too many.
      EXPECT_LE(d.calls.size(), m.unended ? 1u : 4u);  // the last one gets what is left
    }
}

// Five jobs lead to four calls, and the start time depends on the kind. Kind 5 starts at the LASTT
// of object 7001 and kind 8 at that of 7003, the object of parameter 87 and not of the queued 40.
// Kind 4 starts at the job's own time, kNow - 3600 = 1773142200, and kind 6 gets 0.
TEST_F(Current, ZmdJobsBecomeReadingKinds) {
  _devdef* dev = Device(10);
  ASSERT_EQ(d.AddVarInfo(dev->id, 90, 0, 'A', 7001), 1);
  ASSERT_EQ(d.AddVarInfo(dev->id, 40, 0, 'A', 7002), 1);
  ASSERT_EQ(d.AddVarInfo(dev->id, 87, 0, 'A', 7003), 1);
  kernel.Object(7001, "LASTT=1773000000");
  kernel.Object(7002, "PERIOD=1");
  kernel.Object(7003, "LASTT=1772000000");
  Job(dev, kNow - 3600, 98);
  Job(dev, kNow - 3600, 5);
  Job(dev, kNow - 3600, 90);
  Job(dev, kNow - 3600, 40);  // a parameter with a period: kind 8
  Job(dev, kNow - 3600, 300);  // no period, no view: kind 6
  EXPECT_EQ(d.CurrentValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"DlmsGroupLGZ 8 1772000000", "DlmsGroupLGZ 6 0", "DlmsGroupLGZ 5 1773000000",
                            S::Fmt("DlmsGroupLGZ 4 %u", kNow - 3600)}));
  // The same id 300 that gave kind 6 above gives kind 7 once the view lookup answers 7. The single
  // call also shows that the earlier jobs are not asked again.
  d.Reset();
  d.viewClass = 7;
  Job(dev, kNow, 300);
  d.CurrentValues(dev, 1);
  EXPECT_EQ(d.calls, (Calls{"DlmsGroupLGZ 7 0"}));
}

// The call list is not cleared between the two steps, so its single line covers both. With an
// ordinary serial number step 5 makes this call by itself, as the METCOM case above shows.
TEST_F(Current, MetcomRegisteredInStepOneDoesNotRegisterAgain) {
  _devdef* dev = Device(56, "SERNUMB=NEWDEV_1");
  EXPECT_EQ(d.SessionStart(dev, 1), 1);
  EXPECT_EQ(d.CurrentValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"ReadMETCOM E3 0 0"}));
}

// One pending job, even with time and id 0, is enough to keep these types from reading, though
// types 1 and 8 do read in the table above. The 7 must come back unchanged.
TEST_F(Current, KernelJobsLeaveMostTypesAlone) {
  for (uint32_t type : {1u, 8u, 11u, 30u, 31u, 38u, 39u, 42u}) {
    SCOPED_TRACE(type);
    d.Reset();
    _devdef* dev = Device(type, "SERNUMB=S1 PROTMODE=20");
    Job(dev, 0, 0);
    EXPECT_EQ(d.CurrentValues(dev, 7), 7);
    EXPECT_TRUE(d.calls.empty());
  }
}

// The opens are unscripted and so return 1, yet the step tries nine times and ends with 0: a
// successful open alone does not finish the readout.
TEST_F(Current, ReadoutTriesEndWithZeroWhenJobsAreLeft) {
  _devdef* dev = Device(13);
  EXPECT_EQ(d.CurrentValues(dev, 1), 0);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "OpenDev 1"), 9);
  EXPECT_EQ(PelvarDriver::Plc(dev)->kernelJobs, 0);
}

// The billing job passes its time, 100, to the reader as the start. The other job's id is turned
// back into its OBIS code, and its time, 200, appears nowhere in the request.
TEST_F(Current, Sl7000Jobs) {
  _devdef* dev = Device(3);
  Job(dev, 100, Cosem2Memind(0, 1, 98, 1, 0, 255));
  Job(dev, 200, Cosem2Memind(1, 1, 32, 7, 0, 255));
  d.CurrentValues(dev, 1);
  EXPECT_EQ(d.calls, (Calls{"ReadHist_SL7000 100", "ReadDlms 1-1:32.7.0*255 3 0"}));
}

}  // namespace
