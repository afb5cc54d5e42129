// Step 1 of a session by the meter's type: which readers run, in which
// order, with which arguments, and what the step hands on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ReaderStandIn.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "readout/Obis.h"

namespace {

using Calls = std::vector<std::string>;

// Calls the step directly on a driver whose readers only record their call text and return
// scripted results, so no line or meter is involved. A test compares the recorded calls as a
// whole, which makes their order and arguments part of the check.
class Start : public ::testing::Test {
 protected:
  // Each call takes the next device number, so that one driver can hold the devices of many table
  // rows at once. The type is set by hand after the entry is accepted, in place of any detection.
  _devdef* Device(uint32_t type, const char* devstr = "SERNUMB=S1") {
    _devdef* dev = d.AddDevInfo(++lastId, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = type;
    return dev;
  }
  // Queues a job through the same text form the kernel uses. The string is a local copy because
  // DevString takes a writable buffer.
  void Job(_devdef* dev, uint32_t time, uint32_t id) {
    std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
    ASSERT_EQ(d.DevString(dev, text.data()), 1);
  }

  tst::SessionKernel kernel;
  ReaderStandIn d;
  int lastId = 0;
};

// One row of the table: a device, the state it starts in, and what its readers answer. The answers
// are keyed by the exact call text, and the rows count on a call without an entry to succeed.
struct Case {
  const char* what;
  uint32_t type;
  const char* devstr;
  std::function<void(PelvarPlc*, _devdef*)> setup;
  std::vector<std::pair<std::string, int>> answers;
  Calls calls;
  int r;  // what the step hands on (it starts with 7)
};

// Marks the device as being in programming mode. It has the shape of a row's setup function, and
// as it ignores the device, other setups can call it with a null one.
void ProgMode(PelvarPlc* p, _devdef*) { p->optionSelect[2] = '1'; }

// The code is printed by %#x, so 798001 appears as 0xc2d31 and zero appears as a plain 0 without
// prefix. A mode given as '1' is printed as 49.
std::string Rd(uint32_t code, int index, int mode) { return ReaderStandIn::Fmt("ReadData %#x %d %d", code, index, mode); }
std::string Iec(int tab, int a, int b) { return ReaderStandIn::Fmt("IEC1142Data %#x %d %d", tab, a, b); }

// A result of 7 means that the step read nothing and handed its input on; a step that did read
// ends with 1 or with a reader's result. The rows also fix which failures are passed over: an EPQS
// object answering -18 does not stop the step, but a failed first read does.
TEST_F(Start, ReadsByType) {
  // The value is captured by copy because the returned function runs long after this call has
  // ended. The options choose the reads: 0x104 asks D220 alone and survives its failure, while
  // 0x40 adds D120 after a clock read that succeeded.
  const auto elvin = [](uint32_t o) { return [o](PelvarPlc* p, _devdef*) { p->elvinOptions = o; }; };
  const Case cases[] = {
      {"ELVIN plain", 1, "SERNUMB=S1", elvin(0), {}, {Rd(0xD000, -1, 0)}, 1},
      {"ELVIN 0x04 0x100 reads only D220 and goes on", 1, "SERNUMB=S1", elvin(0x104),
       {{Rd(0xD220, -1, 0), -8}}, {Rd(0xD220, -1, 0)}, 1},
      {"ELVIN 0x40 after a failed clock read", 1, "SERNUMB=S1", elvin(0x140),
       {{Rd(0xD000, -1, 0), -8}}, {Rd(0xD000, -1, 0)}, -8},
      {"ELVIN 0x40", 1, "SERNUMB=S1", elvin(0x40), {}, {Rd(0xD000, -1, 0), Rd(0xD120, -1, 0)}, 1},
      {"INDIGO stops at its third read", 2, "SERNUMB=S1", nullptr, {{Rd(0xC600, -1, 0), -10}},
       {Rd(0xC100, -1, 0), Rd(0xC200, -1, 0), Rd(0xC600, -1, 0)}, -10},
      {"INDIGO whole", 2, "SERNUMB=S1", nullptr, {},
       {Rd(0xC100, -1, 0), Rd(0xC200, -1, 0), Rd(0xC600, -1, 0), Rd(0xC701, -1, 0), Rd(0xC900, -1, 0),
        Rd(0xD300, -1, 0), Rd(0xDF00, -1, 0)},
       1},
      {"SL7000 FLAGS 0x02, failed first read", 3, "SERNUMB=S1 FLAGS=2",
       nullptr, {{"ReadDlms 0-0:96.1.255*255 1 2", -8}}, {"ReadDlms 0-0:96.1.255*255 1 2"}, -8},
      {"SL7000 FLAGS 0x02", 3, "SERNUMB=S1 FLAGS=2", nullptr, {},
       {"ReadDlms 0-0:96.1.255*255 1 2", "ReadDlms 0-0:1.0.0*255 8 2", "ReadDlms 0-0:131.0.6*255 1 2",
        "ReadDlms 0-0:97.97.1*255 3 0", "ReadDlms 0-0:97.97.2*255 3 0"},
       1},
      {"SL7000 without 0x02", 3, "SERNUMB=S1 FLAGS0=2", nullptr, {},
       {"ReadDlms 0-0:96.1.255*255 1 2", "ReadDlms 0-0:1.0.0*255 8 2", "ReadDlms 0-0:131.0.6*255 1 2"}, 1},
      {"ZMB in programming mode, with a password", 4, "SERNUMB=S1 PASSW=1234", ProgMode, {},
       {Rd(0xB600, 0x40, 1), Rd(0xC003, -1, 2)}, 1},
      {"ZMB identified, clock known", 4, "SERNUMB=S1 PASSW=1234",
       [](PelvarPlc* p, _devdef*) { ProgMode(p, nullptr); strcpy(p->serial, "123"); p->clockKnown = 1; }, {}, {}, 7},
      {"ZMB without a password", 4, "SERNUMB=S1", ProgMode, {}, {Rd(0xB600, 0x40, 1)}, 1},
      {"KASKAD", 6, "SERNUMB=S1", nullptr, {{Rd(0, 7, 4), 3}}, {Rd(0, 7, 4)}, 3},
      {"LZQM readout", 7, "SERNUMB=S1", nullptr, {}, {}, 7},
      {"LZQM IEC 1142, absent object is ok", 7, "SERNUMB=S1 PROTMODE=20", nullptr, {{Iec(0, 0, -1), -17}},
       {Iec(0, 0, -1), Iec(0, 1, 0)}, 1},
      {"EPQM one read", 13, "SERNUMB=S1 PROTMODE=20", nullptr, {}, {Iec(0, 0, -1)}, 1},
      {"EMS with a synchronisation request", 12, "SERNUMB=S1 PROTMODE=20",
       [](PelvarPlc* p, _devdef*) { p->synch = 1; }, {}, {Iec(0, 0, -1), Iec(0, 1, 0), Iec(0, 6, 0)}, 1},
      {"GEM stops at a failure", 35, "SERNUMB=S1 PROTMODE=20", nullptr, {{Iec(0, 3, 0), -8}},
       {Iec(0, 0, -1), Iec(0, 1, 0), Iec(0, 2, 0), Iec(0, 3, 0)}, -8},
      {"ZMD not in programming mode", 9, "SERNUMB=S1", nullptr, {}, {}, 7},
      {"ZMR in programming mode", 52, "SERNUMB=S1", ProgMode, {}, {Rd(0xD110, -1, 2), Rd(0xC003, -1, 2)}, 1},
      {"ZMD over DLMS", 10, "SERNUMB=S1", nullptr, {}, {"DlmsGroupLGZ 2 0"}, 1},
      {"EPQS IEC 1142", 11, "SERNUMB=S1 PROTMODE=21", [](PelvarPlc* p, _devdef*) { p->synch = 1; },
       {{Iec(0x80, 0x0B, -1), -18}},
       {Iec(0x80, 0x0C, -1), Iec(0x80, 0x0A, -1), Iec(0x80, 0x0B, -1), Iec(0x80, 0x0D, -1), Iec(0x80, 0x0E, -1),
        Iec(0x80, 0x12, -1), Iec(0x80, 0x14, -1), Iec(0x80, 0x16, -1), Iec(0x90, 0, 0)},
       1},
      {"EPQS IEC 1142, an unreadable object just before skips 0x12", 11, "SERNUMB=S1 PROTMODE=21", nullptr,
       {{Iec(0x80, 0x0E, -1), -18}},
       {Iec(0x80, 0x0C, -1), Iec(0x80, 0x0A, -1), Iec(0x80, 0x0B, -1), Iec(0x80, 0x0D, -1), Iec(0x80, 0x0E, -1),
        Iec(0x80, 0x14, -1), Iec(0x80, 0x16, -1)},
       1},
      {"EPQS IEC 1142, first read must succeed", 11, "SERNUMB=S1 PROTMODE=21", nullptr,
       {{Iec(0x80, 0x0C, -1), -17}}, {Iec(0x80, 0x0C, -1)}, -17},
      {"EPQS registers", 11, "SERNUMB=S1", nullptr, {},
       {Rd(EPQS2Memind(96, 1, 6), 0, 0), Rd(EPQS2Memind(96, 1, 4), 0, 0), Rd(EPQS2Memind(1, 0, 0), 0, 0)}, 1},
      {"OE22 with FLAGS 0x08", 31, "SERNUMB=S1 FLAGS=8", nullptr, {}, {"OE22Data 1 0"}, 1},
      {"OE22", 31, "SERNUMB=S1 FLAGS0=8", nullptr, {}, {"OE22Data 34 0"}, 1},
      {"OEVPT tries three times for a 1", 28, "SERNUMB=S1", nullptr, {{"OE22Bus 1 0", 2}},
       {"OE22Bus 1 0", "OE22Bus 1 0", "OE22Bus 1 0"}, 2},
      {"FLOWTEK", 26, "SERNUMB=S1", nullptr, {{"FlowData 1 0", -8}},
       {"FlowData 1 0", "FlowData 2 0", "FlowData 34 0"}, 1},
      {"OE22IZ", 30, "SERNUMB=S1", [](PelvarPlc* p, _devdef*) { p->izodrOnce = 1; }, {}, {}, 7},
      {"OE22FF", 27, "SERNUMB=S1", nullptr, {}, {"IzodrDataFFFF 0"}, 1},
      {"A1140", 39, "SERNUMB=S1", nullptr, {},
       {Rd(798001, 16, '1'), Rd(861001, 7, '1'), Rd(687001, 2, '1')}, 1},
      {"LZQJXC", 42, "SERNUMB=S1", ProgMode, {}, {Rd(0, 0, 0), Rd(0xC003, 0, 0)}, 1},
      {"EKT", 119, "SERNUMB=S1", nullptr, {}, {"ReadEKT 0 SNUMB -"}, 1},
      {"ISKRA in programming mode", 120, "SERNUMB=S1", ProgMode, {{Rd(0, 9, 2), -8}},
       {Rd(0, 0, 0), Rd(0, 9, 2), "CloseDev"}, -8},
      {"ISKRA identified", 120, "SERNUMB=S1", [](PelvarPlc* p, _devdef*) { ProgMode(p, nullptr); strcpy(p->serial, "1"); },
       {}, {}, 7},
      {"DLMS 125", 125, "SERNUMB=S1", nullptr, {},
       {"ReadDlms 1-0:0.0.0*255 1 2", "ReadDlms 1-0:0.9.2*255 1 2", "ReadDlms 0-0:96.2.0*255 1 2",
        "ReadDlms 0-0:21.0.0*255 7 3"},
       1},
      {"other types", 36, "SERNUMB=S1", nullptr, {}, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _devdef* dev = Device(c.type, c.devstr);
    PelvarPlc* p = PelvarDriver::Plc(dev);
    if (c.setup) c.setup(p, dev);
    // The calls recorded for the row before must go, or the comparison below would include them.
    // The device and the state set up above stay, and the answers are scripted only afterwards.
    d.Reset();
    for (auto& [call, r] : c.answers) d.Answer(call, {r});
    EXPECT_EQ(d.SessionStart(dev, 7), c.r);
    EXPECT_EQ(d.calls, c.calls);
  }
}

// No job is given here, yet five are queued when the step ends, and the request for current values
// has been replaced by one for the archive. From then on the values are fetched by working through
// that queue.
TEST_F(Start, CorrectorsQueueTheirJobsAndReadThroughTheQueue) {
  _devdef* dev = Device(31, "SERNUMB=S1");
  dev->req = REQ_CUR;
  d.SessionStart(dev, 1);
  EXPECT_EQ(dev->req, REQ_ARC);
  EXPECT_EQ(PelvarDriver::Plc(dev)->jobs.Snapshot(true).size(), 5u);
}

// Three objects fail and the step still ends with 1: the second identification object, the clock
// and the parametrisation. The last two are each logged once.
TEST_F(Start, NikWithoutClockOrParametrisationGoesOn) {
  _devdef* dev = Device(51);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  // A count left from before, which must not outlive the missing parametrisation: the step sets it
  // back to 0.
  p->nikTariffs = 4;
  d.Answer("ReadNIK 0-0:96.1.2*0 3 2", {-18});
  d.Answer("ReadNIK 0-0:1.0.0*255 8 2", {-17});
  d.Answer("ReadNIK 0-0:101.0.0*1 3 2", {-17});
  EXPECT_EQ(d.SessionStart(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"ReadNIK 0-0:96.1.4*0 3 2", "ReadNIK 0-0:96.1.2*0 3 2", "ReadNIK 0-0:1.0.0*255 8 2",
                            "ReadNIK 0-0:101.0.0*1 3 2", "ReadNIK 0-0:22.0.0*1 23 2", "ReadNIK 0-0:22.0.0*1 23 9",
                            "ReadNIK 0-0:22.0.0*1 23 10"}));
  EXPECT_EQ(p->nikTariffs, 0);
  const auto lines = tst::Drain(d);
  int clock = 0, param = 0;
  for (auto& [type, t] : lines) {
    // The comparison yields 0 or 1, so this counts exact matches, and a line logged twice would
    // fail the check.
    clock += t == "Часы отсутствуют\n";
    param += t == "Данные параметризации отсутствуют\n";
  }
  EXPECT_EQ(clock, 1);
  EXPECT_EQ(param, 1);
}

// With a job queued the step ends after its fourth read and asks no 22.0.0 object. In the second
// half the first identification read fails: the second one is still sent, but the step then ends
// with the first one's code, and neither clock nor parameters are asked.
TEST_F(Start, NikWithKernelJobsOrAFailedIdentification) {
  _devdef* dev = Device(55);
  Job(dev, 0, 0);
  EXPECT_EQ(d.SessionStart(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"ReadNIK 0-0:96.1.4*0 3 2", "ReadNIK 0-0:96.1.2*0 3 2", "ReadNIK 0-0:1.0.0*255 8 2",
                            "ReadNIK 0-128:101.0.0*1 3 2"}));
  d.calls.clear();
  _devdef* other = Device(38);
  d.Answer("ReadNIK 0-0:96.1.4*0 3 2", {-17});
  EXPECT_EQ(d.SessionStart(other, 1), -17);
  EXPECT_EQ(d.calls, (Calls{"ReadNIK 0-0:96.1.4*0 3 2", "ReadNIK 0-0:96.1.2*0 3 2"}));
}

// Both jobs carry the same time, so their ids alone decide: 450 stays and 600 is dropped. Nothing
// is read, and the 5 passed in comes back unchanged.
TEST_F(Start, ZmbOutsideProgrammingModeDropsItsCurrentValueJobs) {
  _devdef* dev = Device(4);
  Job(dev, 100, 450);
  Job(dev, 100, 600);
  EXPECT_EQ(d.SessionStart(dev, 5), 5);
  EXPECT_TRUE(d.calls.empty());
  const auto left = PelvarDriver::Plc(dev)->jobs.Snapshot(true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 450u);
}

// The jobs are turned into device state and the queue is left empty, with kernelJobs cleared, so
// that what follows goes by the request bits and the pointer. The pointer lands on the time of job
// 50, although job 200 lies an hour earlier.
TEST_F(Start, MetcomJobsBecomeRequestBitsAndAReadPointer) {
  const uint32_t ten = 1765000800;  // 10:00 UTC of a past day
  _devdef* dev = Device(56, "SERNUMB=S1");
  // Cleared so that both bits checked below can only come from the jobs.
  dev->req = 0;
  Job(dev, ten, 50);
  Job(dev, ten - 3600, 200);
  EXPECT_EQ(d.SessionStart(dev, 3), 3);
  EXPECT_TRUE(d.calls.empty());
  PelvarPlc* p = PelvarDriver::Plc(dev);
  EXPECT_EQ(dev->req, REQ_ARC | REQ_CUR);
  EXPECT_EQ(dev->readPtr, ten);
  EXPECT_EQ(p->jobs.Count(), 0u);
  EXPECT_EQ(p->kernelJobs, 0);
}

// The two answers are used up in order, one for each session. The failed first try leaves the flag
// at 0, so the next session registers again; only the success sets it.
TEST_F(Start, MetcomNewDeviceRegisters) {
  _devdef* dev = Device(56, "SERNUMB=NEWDEV_7");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  d.Answer("ReadMETCOM E3 0 0", {-8, 1});
  EXPECT_EQ(d.SessionStart(dev, 1), -8);
  EXPECT_EQ(p->metcomRegistered, 0);
  EXPECT_EQ(d.SessionStart(dev, 1), 1);
  EXPECT_EQ(p->metcomRegistered, 1);
}

// The archive bit is added to the request even though the first read fails and the step ends with
// -8, and the bit for current values is kept beside it.
TEST_F(Start, A1140WithKernelJobsAsksForStoredValues) {
  _devdef* dev = Device(41);
  dev->req = REQ_CUR;
  Job(dev, 0, 0);
  d.Answer(Rd(798001, 16, '1'), {-8});
  EXPECT_EQ(d.SessionStart(dev, 1), -8);
  EXPECT_EQ(dev->req, REQ_CUR | REQ_ARC);
}

}  // namespace
