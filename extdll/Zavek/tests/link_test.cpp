// The ЦBase link against a scripted summator: request frames, answers in
// pieces, silence, stale and foreign answers, wrong sums, code 3, and the
// wait for a silent line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "Clock.h"
#include "ZavekFixture.h"

namespace {

using zv::Answer;
using zv::Bytes;
using zv::Hex;
using zv::ReadRequest;

class ZavekLink : public zv::ZavekTest {};

const std::string kOnes = Bytes({0, 0, 0x41, 0, 0x40, 0x42});  // 1.0 and 3.0

TEST_F(ZavekLink, AnswerInPiecesIsCollectedAndPublished) {
  const std::string a = Answer(5, 0, 0, kOnes);
  // Parameter 24 (kind 1, code 24), objects 33 and 34, the present value.
  Open("TERM=5 SERNUMB=ZVK0005",
       "expect " + Hex(ReadRequest(5, 2, 0, 1, 24, 0, 33)) + "\nsend 0xAA00 " + Hex(a.substr(0, 4)) + " ~300 " +
           Hex(a.substr(4, 5)) + " ~300 " + Hex(a.substr(9)) + "\n");
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), 1);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "Par24_Obj33_Ind0_Cnt2-->"));
  EXPECT_TRUE(zv::Has(m, "NEWOBJ=" + std::to_string(CalcMemInd(24, 33, 0)) + " DEV=ZVK0005 DEVID=1 NAME=\"Текущие значения//Учет за сутки кан.33 (текущ.)\" PERIOD=0 CUR=1 ", MSG_KERNEL));
  EXPECT_TRUE(zv::Has(m, "NAME=\"Текущие значения//Учет за сутки кан.34 (текущ.)\" PERIOD=0 CUR=3 ", MSG_KERNEL));
  EXPECT_STREQ(p->serial, "ZVK0005");
  EXPECT_EQ(p->type, CBASE_TYPE);
  EXPECT_EQ(p->lineQuality, 1000);  // 1000 * 0.95 + 50
  EXPECT_EQ(p->counter, 1u);
}

// A line that never stops sending: the collection of an answer ends at the
// stop request, while the bytes still come.
TEST_F(ZavekLink, ByteFloodStopsAtTheStopFlag) {
  Link("TERM=5 SERNUMB=ZVK0005");
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  std::atomic<bool> done{false}, flooding{true};
  fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
  std::thread flood([&] {
    const std::string noise(256, '\x11');
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) {
      const ssize_t w = write(pty.master(), noise.data(), noise.size());
      if (w > 0) sent += static_cast<size_t>(w);
      // More than the line can hold: the driver is reading the noise.
      if (sent >= 128 * 1024) d.stop = 1;
    }
    flooding = false;
  });
  const int r = d.ReadAnswer(10000);
  const bool stillFlooding = flooding;
  done = true;
  flood.join();
  d.stop = 0;
  EXPECT_EQ(r, -5);
  EXPECT_TRUE(stillFlooding);
}

TEST_F(ZavekLink, BadAnswers) {
  std::string wrongSum = Answer(5, 2, 0, kOnes);
  wrongSum.back() ^= 1;
  const std::string gap = Answer(5, 3, 0, kOnes);
  Open("TERM=5 SERNUMB=ZVK0005",
       // an answer to an earlier request
       "expect " + Hex(ReadRequest(5, 2, 0, 1, 24, 0, 33)) + "\nsend " + Hex(Answer(5, 0x7F, 0, kOnes)) +
           // another terminal's answer
           "\nexpect " + Hex(ReadRequest(5, 2, 1, 1, 24, 0, 33)) + "\nsend " + Hex(Answer(6, 1, 0, kOnes)) +
           "\nexpect " + Hex(ReadRequest(5, 2, 2, 1, 24, 0, 33)) + "\nsend " + Hex(wrongSum) +
           // a gap of 600 ms inside the answer
           "\nexpect " + Hex(ReadRequest(5, 2, 3, 1, 24, 0, 33)) + "\nsend " + Hex(gap.substr(0, 9)) + " ~600 " +
           Hex(gap.substr(9)) + "\n");
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), -19);
  EXPECT_EQ(LastError(), "[-19] коллизия ответа");
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), -19);
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), -8);
  EXPECT_EQ(p->lineQuality, 950);
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), -8);
  EXPECT_EQ(LastError(), "[-8] нет ответа");
  EXPECT_EQ(p->lineQuality, 902);
  EXPECT_FALSE(zv::Has(Messages(), "NEWOBJ="));
}

TEST_F(ZavekLink, ShortDataStoreNothing) {
  // Two objects asked for, one value in the answer.
  Open("TERM=5 SERNUMB=ZVK0005", "expect " + Hex(ReadRequest(5, 2, 0, 1, 24, 0, 33)) + "\nsend " +
                                     Hex(Answer(5, 0, 0, kOnes.substr(0, 3))) + "\n");
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 0, 2), -4);
  EXPECT_FALSE(zv::Has(Messages(), "NEWOBJ="));
}

TEST_F(ZavekLink, CodeThreeShrinksTheObjectCount) {
  // A 9-byte answer with code 3 for objects 89 to 96.
  Open("TERM=5 SERNUMB=ZVK0005", "expect " + Hex(ReadRequest(5, 8, 0, 1, 24, 0, 89)) + "\nsend " +
                                     Hex(Answer(5, 0, 3)) + "\n");
  p->jobs.Add(CalcMemInd(24, 96, 0), 1);
  p->jobs.Add(CalcMemInd(24, 95, 0), 1);
  p->jobs.Add(CalcMemInd(24, 90, 0), 1);
  EXPECT_EQ(d.ReadPar(dev, 24, 89, 0, 8), 1);
  EXPECT_EQ(p->N, 63);  // the last object is 95
  EXPECT_TRUE(zv::Has(Messages(), "ERR: answer code 0x03"));
  d.QuePack(dev);
  EXPECT_EQ(p->jobs.Count(), 2u);  // 96 is done
  // Beyond the last object: no request, the jobs are done.
  EXPECT_EQ(d.ReadPar(dev, 24, 96, 0, 1), 1);
}

TEST_F(ZavekLink, RequestsThatCannotBeMade) {
  Open("SERNUMB=ZVK0005", "silence 200\n");
  EXPECT_EQ(d.ReadPar(dev, 5, 1, 0, 1), 0);
  EXPECT_TRUE(zv::Has(Messages(), "ERR: unknown terminal number. Use 'TERM=n' in device decription"));
  p->TERM = 5;
  EXPECT_EQ(d.ReadPar(dev, 6, 33, 0, 1), 0);
  EXPECT_EQ(d.ReadPar(dev, 24, 33, 256, 1), 0);
  EXPECT_TRUE(zv::Has(Messages(), "ERR: index too long"));
}

// A line that is never silent: the driver's own port calls stand in for it.
class BusyLine : public ZavekDriver {
 public:
  int Vstat(int) override { return 1; }
  int Vctl(int, intptr_t) override {
    ++purges;
    return 0;
  }
  int Vwrite(const void*, int n) override {
    writtenAt = ts::TickCount();
    return n;
  }
  int purges = 0;
  uint32_t writtenAt = 0;
};

TEST(ZavekSilence, ABusyLineDelaysTheFrameTwoMinutes) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  BusyLine d;
  _devdef* dev = d.AddDevInfo(1, "TERM=1 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  d.curDev = dev;
  const uint32_t start = ts::TickCount();
  d.sendBuf[0] = 0x55;
  d.sendLen = 1;
  d.SendAfterSilence();
  EXPECT_GE(d.writtenAt - start, 120000u);
  EXPECT_LT(d.writtenAt - start, 120100u);
  EXPECT_GT(d.purges, 11000);
  EXPECT_EQ(d.sendLen, 0);
}

// A stop, which ends the wait for a silent line, sends nothing.
TEST(ZavekSilence, AStopEndsTheWaitAndSendsNothing) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  BusyLine d;
  _devdef* dev = d.AddDevInfo(1, "TERM=1 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  d.curDev = dev;
  const uint32_t start = ts::TickCount();
  d.stop = 1;
  d.sendBuf[0] = 0x55;
  d.sendLen = 1;
  d.SendAfterSilence();
  EXPECT_EQ(d.writtenAt, 0u);
  EXPECT_LT(ts::TicksSince(start), 100u);
  EXPECT_EQ(d.sendLen, 0);
  d.stop = 0;
}

// A step's bound that passes while the line is busy ends the wait for a
// silent line, and the frame is not sent after it.
TEST(ZavekSilence, AStepsBoundEndsTheWaitAndSendsNothing) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  BusyLine d;
  _devdef* dev = d.AddDevInfo(1, "TERM=1 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  d.curDev = dev;
  const uint32_t start = ts::TickCount();
  {
    LineBound bound(d, 1000);
    d.sendBuf[0] = 0x55;
    d.sendLen = 1;
    d.SendAfterSilence();
  }
  EXPECT_EQ(d.writtenAt, 0u);
  EXPECT_LT(ts::TicksSince(start), 1100u);
  EXPECT_EQ(d.sendLen, 0);
}

}  // namespace
