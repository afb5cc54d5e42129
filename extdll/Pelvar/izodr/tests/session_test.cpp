// A whole poll-thread session of a type-30 computer asked for current
// values: the opener of PROTMODE 30 (which sends nothing), the corrector
// job codes, every sheet the stored-values step asks for with the settings
// they need, and the session's result.
#include <gtest/gtest.h>

#include <algorithm>

#include "EndHead.h"
#include "IzodrFixture.h"

namespace {

using namespace izt;

// The opener of PROTMODE 30: the type, no exchange.
class Opened : public PelvarDriver {
 public:
  int OpenDev(_devdef* dev, char) override {
    Plc(dev)->type = 30;
    return 1;
  }
};

std::vector<std::string> Header(const std::string& title) {
  return {"oe-22la.01            1234", "zawod", "kotelxnaq", "", title};
}

// One type-30 computer on a pseudo-terminal, its clock pinned.
class IzodrSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Kernel().ReduceSecond.store(&OpReduce);
    kernel.LinkPty(pty);
    d.izodrPauseMs = 0;
    const std::string config = "SERNUMB=OEiz_1234 PROTMODE=30 RESP=3000 REVERS=0 PATH=" + dir.path();
    dev = d.AddDevInfo(1, config.c_str());
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  }
  tk::TzPin tz{"Europe/Moscow"};
  PinnedWall wall{kNow};
  ts::ScopedClock useWall{&wall};
  tst::SessionKernel kernel;
  tk::TempDir dir;
  tk::Pty pty;
  Opened d;
  _devdef* dev = nullptr;
};

TEST_F(IzodrSession, CurrentValuesSessionReadsEverySheet) {
  dev->readPtr = kNow - 3 * 86400;

  std::vector<std::string> current = Header("tekuhie");
  current.push_back("15:00 14:03:24 -3.5 0.52 1.5 100 200");
  std::vector<std::string> protocol = Header("protokol");
  protocol.push_back("   Plotnostx gaza (kg/m3) 0.6800");
  protocol.push_back(std::string(62, ' ').append("12:30 01:03:24"));
  protocol.push_back("");
  const std::vector<std::string> none = Header("net dannyh");
  tk::ScriptedMeter meter(Echo(Command(1, 33, std::string("\x01\x00", 2))) +  // the settlement hour, 10:00
                          Echo(Command(1, 50)) + SheetScript(current) +  // ОГ-1
                          Echo(Command(1, 48)) + SheetScript(none) +  // ОГ-6
                          Echo(Command(1, 28, DateParams("11:03:24"))) + Echo(Command(1, 27, DateParams("13:03:24"))) +
                          Echo(Command(1, 67)) + SheetScript(none) +  // ОГ-7
                          Echo(Command(1, 57)) + SheetScript(none) +  // ОГ-8, the dates stand
                          Echo(Command(1, 47)) + SheetScript(protocol));  // ОГ-9
  meter.Start(pty.master(), [&] { pty.HangUp(); });

  dev->req = REQ_CUR;
  std::vector<std::pair<uint32_t, std::string>> messages;
  tst::RunSession(d, DLLTask, &messages, 15000);
  EXPECT_TRUE(meter.Wait(1000)) << meter.report();

  std::vector<std::string> lines, logs;
  bool ok = false;
  for (auto& [type, text] : messages) {
    if (type == MSG_KERNEL) lines.push_back(text);
    if (type == MSG_KERNEL && text.rfind("LOGS=", 0) == 0) logs.push_back(text.substr(0, text.find(" DT=")));
    ok |= type == MSG_SESSION_OK;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(logs, (std::vector<std::string>{"LOGS=1 LOGTYPE=1", "LOGS=1 LOGTYPE=6", "LOGS=1 LOGTYPE=7",
                                            "LOGS=1 LOGTYPE=8", "LOGS=1 LOGTYPE=9"}));
  const std::vector<Pub> pubs = iec::Parse(lines);
  const std::vector<Pub> temp = Of(pubs, 1001);
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_DOUBLE_EQ(temp[0].value, -3.5);
  EXPECT_EQ(temp[0].time, kNow);
  const std::vector<Pub> density = Of(pubs, 9005);
  ASSERT_EQ(density.size(), 1u);
  EXPECT_DOUBLE_EQ(density[0].value, 0.68);
  EXPECT_EQ(PelvarDriver::Plc(dev)->jobs.Count(), 0u);
}

// Writes of objects the computer does not take are passed over: they do not
// count against the line, so the density written after them and the gas
// sheet of the job queued after the writes still go out.
TEST_F(IzodrSession, WritesTheComputerDoesNotTakeAreSkipped) {
  for (const char* w : {"WRITE=101.3,6033", "WRITE=1,6034", "WRITE=2,6040", "WRITE=3,6001", "WRITE=4,6100",
                        "WRITE=0.68,6030"}) {
    std::string text = w;
    ASSERT_EQ(d.DevString(dev, text.data()), 1) << w;
  }
  tk::ScriptedMeter meter(Echo(Command(1, 33, std::string("\x01\x00", 2))) +  // the settlement hour, 10:00
                          Echo(Command(1, 41, "0.6800")) +  // the density
                          Echo(Command(1, 48)) + SheetScript(Header("net dannyh")));  // ОГ-6 of JOB=1,6001
  meter.Start(pty.master(), [&] { pty.HangUp(); });

  dev->req = REQ_CUR;
  std::vector<std::pair<uint32_t, std::string>> messages;
  const std::string result = tst::EndHead(tst::RunSession(d, DLLTask, &messages, 15000));
  EXPECT_TRUE(meter.Wait(1000)) << meter.report();
  EXPECT_EQ(result, "Session sucessful, DEV=1");
  std::vector<std::string> lines;
  for (auto& [type, text] : messages)
    if (type == MSG_KERNEL) lines.push_back(text);
  std::vector<Pub> written;
  for (const Pub& v : Of(iec::Parse(lines), 6030))
    if (v.hasValue) written.push_back(v);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_DOUBLE_EQ(written[0].value, 0.68);
  // Nothing is left to write.
  const PelvarPlc* p = PelvarDriver::Plc(dev);
  for (uint32_t i = 0; i < p->nwrites; ++i) EXPECT_EQ(p->writes[i].active, 0u) << p->writes[i].id;
}

}  // namespace
