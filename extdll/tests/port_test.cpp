// Ports end to end: OpenPort through a stand-in of the kernel's port broker
// to loopback peers and a pseudo-terminal, the open lock between processes,
// and the parity and check helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "ClockSet.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "NamedLock.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "SettingsStore.h"
#include "Tavro.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "TsError.h"

namespace {

using tst::Drain;
using tst::KernelLines;
using tst::TestDriver;

// ---- a stand-in for the kernel's port broker

struct FakeBroker {
  std::mutex m;
  std::string link;  // what ATModemStr answers
  int id = 5;  // what AllocPort2 answers (below 1: a failure code)
  int allocs = 0, deallocs = 0, lastDealloc = 0;
  std::function<void()> onAlloc;  // runs in every AllocPort2 call
  // What PortTakenFromDead answers (once: the broker clears its note), and
  // what runs when it is asked; PortLeftUnsettled notes 2.
  int takenFromDead = 0;
  int deadAsked = 0, leftUnsettled = 0;
  std::function<void()> onDeadAsked;
  PortDisconnect_t callback = nullptr;
  void* callbackArg = nullptr;
};
FakeBroker* g_broker = nullptr;

int FakeAllocPort2(void*, void*, uint32_t, PortDisconnect_t cb, void* arg) {
  std::lock_guard<std::mutex> g(g_broker->m);
  ++g_broker->allocs;
  g_broker->callback = cb;
  g_broker->callbackArg = arg;
  if (g_broker->onAlloc) g_broker->onAlloc();
  return g_broker->id;
}
int FakeDeallocPort(void*, int id) {
  std::lock_guard<std::mutex> g(g_broker->m);
  ++g_broker->deallocs;
  g_broker->lastDealloc = id;
  return 1;
}
int FakePortTakenFromDead(int) {
  std::lock_guard<std::mutex> g(g_broker->m);
  ++g_broker->deadAsked;
  if (g_broker->onDeadAsked) g_broker->onDeadAsked();
  return std::exchange(g_broker->takenFromDead, 0);
}
int FakePortLeftUnsettled(int) {
  std::lock_guard<std::mutex> g(g_broker->m);
  ++g_broker->leftUnsettled;
  g_broker->takenFromDead = 2;
  return 1;
}
void FakeATModemStr(char* out, const char*, const char*, void*, int, int outLen) {
  std::lock_guard<std::mutex> g(g_broker->m);
  snprintf(out, outLen, "%s", g_broker->link.c_str());
}

class Port : public ::testing::Test {
 protected:
  void SetUp() override {
    g_broker = &broker_;
    KernelExports k{};
    k.AllocPort2 = &FakeAllocPort2;
    k.DeallocPort = &FakeDeallocPort;
    k.ATModemStr = &FakeATModemStr;
    k.PortTakenFromDead = &FakePortTakenFromDead;
    k.PortLeftUnsettled = &FakePortLeftUnsettled;
    SetKernelServices(k);
    ts::SettingsStore store(dir_.file("registry.ini"));
    ASSERT_EQ(store.CreateKey("SOFTWARE\\Tavro"), ts::kRegOk);
    ASSERT_EQ(store.SetValue("SOFTWARE\\Tavro", "COM7", ts::kRegSz, pty_.slavePath()), ts::kRegOk);
    dev_ = d_.AddDevInfo(1, "NAME=m REVERS=0");
    d_.curDev = dev_;
    d_.openWait = 5;
  }
  void TearDown() override {
    d_.Sclose();
    SetKernelServices(KernelExports{});
    g_broker = nullptr;
  }
  void Link(const std::string& link) {
    std::lock_guard<std::mutex> g(broker_.m);
    broker_.link = link;
  }
  std::string LastError() {
    char text[1024];
    d_.GetLastError(text, sizeof text);
    return text;
  }
  bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  tk::ShmScope shm_;  // the open lock of this test's own
  tk::TempDir dir_;
  tk::EnvGuard env_{"TESMORA_REGISTRY", dir_.file("registry.ini").c_str()};
  tk::Pty pty_;
  FakeBroker broker_;
  TestDriver d_;
  _devdef* dev_ = nullptr;
};

TEST_F(Port, OpensALoopbackLinkExchangesAndCloses) {
  tk::TcpPeer echo;
  Link("TCP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  EXPECT_EQ(d_.portState, PORT_CONNECTED);
  EXPECT_EQ(d_.connectEvent, 1);
  const auto lines = KernelLines(d_);
  const std::string link = "MODEM=5 KEY=LINK TXT=\"TCP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1\"";
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], link);
  EXPECT_EQ(lines[1], "MODEM=5 KEY=STATE TXT=\"Ждем соединения\"");
  EXPECT_EQ(lines[2], "MODEM=5 KEY=STATE TXT=\"Соединение установлено\"");
  EXPECT_EQ(lines[3], "MODEM=5 KEY=TMOPEN TXT=\"1\"");
  EXPECT_EQ(lines[4], "PORTCONNECTED=1");
  EXPECT_EQ(d_.OpenPort(), 1);  // already connected
  EXPECT_EQ(broker_.allocs, 1);

  const unsigned char ping[] = {0x06, 0x01, 0x02};
  ASSERT_EQ(d_.GateWrite(dev_, ping, 3, 1, 0), 3);
  unsigned char got[3] = {};
  ASSERT_EQ(d_.WaitByte(3000, got, 3, 0), 3);
  EXPECT_EQ(memcmp(got, ping, 3), 0);
  bool traced = false;
  for (auto& [type, text] : Drain(d_)) traced = traced || (type == MSG_TRACE && text == "<-- 06 01 02 ");
  EXPECT_TRUE(traced);
  EXPECT_EQ(d_.answers, 1u);

  // What waits is purged.
  ASSERT_EQ(d_.GateWrite(dev_, ping, 3, 1, 0), 3);
  ASSERT_TRUE(tk::WaitFor([&] { return d_.Vstat(V_STAT_INPUT) == 3; }));
  EXPECT_EQ(d_.Vctl(V_PURGE_INPUT, 0), 0);
  EXPECT_EQ(d_.Vstat(V_STAT_INPUT), 0);
  EXPECT_EQ(d_.WaitByte(50, got, 1, 0), -8);
  EXPECT_EQ(LastError(), "[-8] Нет ответа");

  ASSERT_EQ(d_.ClosePort(), 1);
  EXPECT_EQ(d_.portState, PORT_CLOSED);
  EXPECT_EQ(d_.handle, -1);
  EXPECT_EQ(broker_.deallocs, 1);
  EXPECT_EQ(broker_.lastDealloc, 5);
  const auto closing = KernelLines(d_);
  EXPECT_TRUE(Has(closing, "MODEM=5 KEY=STATE TXT=\"Рассоединение..\""));
  EXPECT_EQ(closing.back(), "MODEM=5 KEY=STATE TXT=\"Рассоединен\"");
  EXPECT_EQ(d_.WaitByte(100, got, 1, 0), -9);
  EXPECT_EQ(LastError(), "[-9] Порт не скоммутирован, чтение невозможно");
}

TEST_F(Port, AnAnswerSentRightBeforeThePeerClosesIsReadWhole) {
  const std::string answer = std::string("\x06", 1) + "0123456789";
  tk::TcpPeer peer([&answer](int fd) {
    char buf[16];
    if (read(fd, buf, sizeof buf) > 0 && write(fd, answer.data(), answer.size()) < 0) return;
  });  // and closes the connection at once
  Link("TCP:" + std::to_string(peer.port()) + "/SOCKET:127.0.0.1");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  const unsigned char ping[] = {0x06, 0x01, 0x02};
  ASSERT_EQ(d_.GateWrite(dev_, ping, 3, 1, 0), 3);
  // The close reaches the driver before it reads the answer.
  ASSERT_TRUE(tk::WaitFor([&] { return d_.portState != PORT_CONNECTED; }));
  unsigned char got[11] = {};
  ASSERT_EQ(d_.WaitByte(3000, got, 1, 0), 1) << LastError();
  ASSERT_EQ(d_.WaitByte(3000, got + 1, 10, 0), 10) << LastError();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 11), answer);
  // Only then the close ends the reading.
  EXPECT_EQ(d_.WaitByte(100, got, 1, 0), -9);
}

// A link on which nothing was written gets one 0x00 byte before the
// disconnect.
TEST_F(Port, CloseWritesAZeroByteOnAnUnusedLink) {
  std::mutex m;
  std::string received;
  tk::TcpPeer peer([&](int fd) {
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> g(m);
      received.append(buf, static_cast<size_t>(n));
    }
  });
  Link("TCP:" + std::to_string(peer.port()) + "/SOCKET:localhost");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  ASSERT_EQ(d_.ClosePort(), 1);
  ASSERT_TRUE(tk::WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return !received.empty();
  }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(received, std::string(1, '\0'));
}

TEST_F(Port, SerialLineOnAPseudoTerminal) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  ASSERT_TRUE(pty_.Write("\x02XY"));
  unsigned char got[3];
  ASSERT_EQ(d_.WaitByte(3000, got, 3, 0), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "\x02XY");

  char speed[64];
  ASSERT_EQ(d_.Vsetpar("SPEED=1200"), 0);
  ASSERT_GT(d_.Vgetpar("SPEED", speed), 0);
  EXPECT_STREQ(speed, "1200");
  EXPECT_EQ(d_.Vsetpar("COM.DTR=ON"), 0);
  EXPECT_EQ(d_.Vsetpar("COM.RTS=ON"), 0);
  EXPECT_EQ(d_.Vsetpar("FRAME=7E1"), 0);
  const unsigned char one = '1';
  ASSERT_EQ(d_.GateWrite(dev_, &one, 1, 1, 0), 1);
  EXPECT_EQ(pty_.Read(1), "\xB1");
  EXPECT_EQ(d_.Vctl(V_PURGE_OUTPUT, 0), 0);

  ASSERT_EQ(d_.ClosePort(), 1);
  EXPECT_EQ(pty_.Read(1, 200), "");  // bytes were written: no zero byte
}

// A port the broker took back from a holder that died holding it: the answer
// that holder asked for comes after this open cleared the line. The open
// throws it away before the first request, whose answer is the meter's own;
// a port opened normally waits no extra RESP.
TEST_F(Port, AnOpenAfterADeadHolderSettlesTheLineFirst) {
  struct Case {
    bool dead;
    const char* devInfo;
  };
  const Case cases[] = {{true, "NAME=m REVERS=0 RESP=150"}, {false, "NAME=n REVERS=0 RESP=60000"}};
  int devId = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devInfo);
    _devdef* dev = d_.AddDevInfo(devId++, c.devInfo);
    d_.curDev = dev;
    {
      std::lock_guard<std::mutex> g(broker_.m);
      broker_.takenFromDead = c.dead;
      broker_.deadAsked = 0;
      // The dead holder's answer arrives once the port is open again.
      if (c.dead) broker_.onDeadAsked = [&] { ASSERT_TRUE(pty_.Write(std::string("\x02OLD-ANSWER\x03", 12))); };
    }
    Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
    Drain(d_);
    const uint32_t t0 = ts::TickCount();
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    const uint32_t openMs = ts::TicksSince(t0);
    EXPECT_EQ(broker_.deadAsked, 1);
    bool settled = false;
    for (auto& [type, text] : Drain(d_))
      settled = settled || text.rfind("Линия успокоена после умершего владельца порта", 0) == 0;
    EXPECT_EQ(settled, c.dead);
    if (c.dead) {
      const unsigned char req[] = {'/', '?', '!'};
      ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
      EXPECT_EQ(pty_.Read(3), "/?!");
      ASSERT_TRUE(pty_.Write("\x02NEW\x03"));
      unsigned char got[5] = {};
      ASSERT_EQ(d_.WaitByte(3000, got, 5, 0), 5);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "\x02NEW\x03");
    } else {
      EXPECT_LT(openMs, 30000u);  // far below RESP: no settling wait
    }
    ASSERT_EQ(d_.ClosePort(), 1);
    pty_.Read(64, 100);
    std::lock_guard<std::mutex> g(broker_.m);
    broker_.onDeadAsked = nullptr;
  }
}

// A stop that ends a receive ends the session, not the meter's answer: the
// port goes back with a note, and the next holder's open throws away the
// rest of that answer before its first request, saying why. A receive that
// ended on its own leaves no note.
TEST_F(Port, AReceiveAStopEndedLeavesTheNextOpenToSettleTheLine) {
  _devdef* dev = d_.AddDevInfo(2, "NAME=m REVERS=0 RESP=150");
  d_.curDev = dev;
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "answered");
    {
      std::lock_guard<std::mutex> g(broker_.m);
      broker_.leftUnsettled = 0;
    }
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    const unsigned char req[] = {'/', '?', '!'};
    ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
    EXPECT_EQ(pty_.Read(3), "/?!");
    ASSERT_TRUE(pty_.Write("\x02OLD"));  // the answer begins
    unsigned char got[9] = {};
    if (stopped) {
      ASSERT_TRUE(tk::WaitFor([&] { return d_.Vstat(0x202001) >= 4; }));
      d_.stop = 1;
      EXPECT_THROW(d_.WaitByte(3000, got, 9, 0), TsError);
      d_.stop = 0;
    } else {
      ASSERT_TRUE(pty_.Write("-ANS\x03"));
      ASSERT_EQ(d_.WaitByte(3000, got, 9, 0), 9);
    }
    ASSERT_EQ(d_.ClosePort(), 1);
    {
      std::lock_guard<std::mutex> g(broker_.m);
      EXPECT_EQ(broker_.leftUnsettled, stopped ? 1 : 0);
      // The rest comes once the next holder opened the port.
      broker_.onDeadAsked = [&] {
        if (stopped) {
          ASSERT_TRUE(pty_.Write("-ANS\x03"));
        }
      };
    }
    Drain(d_);
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    bool settled = false;
    for (auto& [type, text] : Drain(d_))
      settled = settled || text.rfind("Линия успокоена после прерванного ответа: выброшено 5 байт", 0) == 0;
    EXPECT_EQ(settled, stopped);
    ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
    EXPECT_EQ(pty_.Read(3), "/?!");
    ASSERT_TRUE(pty_.Write("NEW"));
    ASSERT_EQ(d_.WaitByte(3000, got, 3, 0), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "NEW");
    ASSERT_EQ(d_.ClosePort(), 1);
    std::lock_guard<std::mutex> g(broker_.m);
    broker_.onDeadAsked = nullptr;
  }
}

// A request whose answer no receive read is still owed when the session
// ends: a stop or the step's bound that lands after the request went out
// and before its receive began gives the port back with the note, and the
// next holder throws the late answer away before its first request. An
// answer read whole, or a meter silent for the whole wait, leaves no note.
TEST_F(Port, ARequestWhoseAnswerWasNotReadLeavesTheNextOpenToSettleTheLine) {
  enum class End { kStopBeforeReceive, kBoundBeforeReceive, kAnswered, kSilent };
  struct Case {
    const char* name;
    End end;
    bool noted;
  };
  const Case cases[] = {{"a stop before the receive", End::kStopBeforeReceive, true},
                        {"the step's bound passed before the receive", End::kBoundBeforeReceive, true},
                        {"the answer read whole", End::kAnswered, false},
                        {"a meter silent for the whole wait", End::kSilent, false}};
  _devdef* dev = d_.AddDevInfo(2, "NAME=m REVERS=0 RESP=150");
  d_.curDev = dev;
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  const unsigned char req[] = {'/', '?', '!'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(broker_.m);
      broker_.leftUnsettled = 0;
    }
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
    EXPECT_EQ(pty_.Read(3), "/?!");
    unsigned char got[4] = {};
    switch (c.end) {
      case End::kStopBeforeReceive:
        d_.stop = 1;  // the driver sees it and reads nothing more
        break;
      case End::kBoundBeforeReceive: {
        LineBound bound(d_, 0);
        EXPECT_EQ(d_.WaitByte(3000, got, 4, 0), -8);
        break;
      }
      case End::kAnswered:
        ASSERT_TRUE(pty_.Write("ANS!"));
        ASSERT_EQ(d_.WaitByte(3000, got, 4, 0), 4);
        break;
      case End::kSilent:
        EXPECT_EQ(d_.WaitByte(50, got, 4, 0), -8);
        break;
    }
    d_.stop = 0;
    ASSERT_EQ(d_.ClosePort(), 1);
    {
      std::lock_guard<std::mutex> g(broker_.m);
      EXPECT_EQ(broker_.leftUnsettled, c.noted ? 1 : 0);
      // The answer owed comes once the next holder opened the port.
      broker_.onDeadAsked = [&] {
        if (c.noted) {
          ASSERT_TRUE(pty_.Write("LATE"));
        }
      };
    }
    Drain(d_);
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    bool settled = false;
    for (auto& [type, text] : Drain(d_))
      settled = settled || text.rfind("Линия успокоена после прерванного ответа: выброшено 4 байт", 0) == 0;
    EXPECT_EQ(settled, c.noted);
    ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
    EXPECT_EQ(pty_.Read(3), "/?!");
    ASSERT_TRUE(pty_.Write("NEW!"));
    ASSERT_EQ(d_.WaitByte(3000, got, 4, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "NEW!");
    ASSERT_EQ(d_.ClosePort(), 1);
    std::lock_guard<std::mutex> g(broker_.m);
    broker_.onDeadAsked = nullptr;
  }
}

// A holder that was to settle the line after a dead one and gave the port
// back before it connected passes the note on: the broker's note is read
// only once, and the next holder settles the line instead.
TEST_F(Port, APortGivenBackBeforeItsSettlePassesTheNoteOn) {
  _devdef* dev = d_.AddDevInfo(2, "NAME=m REVERS=0 RESP=150");
  d_.curDev = dev;
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  {
    std::lock_guard<std::mutex> g(broker_.m);
    broker_.takenFromDead = 1;
    broker_.leftUnsettled = 0;
  }
  ASSERT_GE(d_.Sopen(nullptr, "", nullptr, 200), 0) << LastError();
  d_.Sclose();
  {
    std::lock_guard<std::mutex> g(broker_.m);
    EXPECT_EQ(broker_.leftUnsettled, 1);
    broker_.onDeadAsked = [&] { ASSERT_TRUE(pty_.Write("OLD")); };
  }
  Drain(d_);
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  bool settled = false;
  for (auto& [type, text] : Drain(d_))
    settled = settled || text.rfind("Линия успокоена после прерванного ответа: выброшено 3 байт", 0) == 0;
  EXPECT_TRUE(settled);
  ASSERT_EQ(d_.ClosePort(), 1);
  std::lock_guard<std::mutex> g(broker_.m);
  EXPECT_EQ(broker_.leftUnsettled, 1);  // settled: nothing passed on
  broker_.onDeadAsked = nullptr;
}

// A holder that goes without closing the port (its close ran out of time,
// its session ended) passes the note on as a close does: after a receive a
// stop ended, and when it was itself to settle the line and never connected.
TEST_F(Port, AHolderThatGoesWithoutClosingPassesTheNoteOn) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "to settle");
    {
      std::lock_guard<std::mutex> g(broker_.m);
      broker_.leftUnsettled = broker_.deallocs = 0;
      broker_.takenFromDead = stopped ? 0 : 1;
    }
    auto d = std::make_unique<TestDriver>();
    _devdef* dev = d->AddDevInfo(2, "NAME=m REVERS=0 RESP=150");
    d->curDev = dev;
    d->openWait = 5;
    if (stopped) {
      ASSERT_EQ(d->OpenPort(), 1);
      const unsigned char req[] = {'/', '?', '!'};
      ASSERT_EQ(d->GateWrite(dev, req, 3, 1, 0), 3);
      EXPECT_EQ(pty_.Read(3), "/?!");
      ASSERT_TRUE(pty_.Write("\x02OLD"));
      ASSERT_TRUE(tk::WaitFor([&] { return d->Vstat(0x202001) >= 4; }));
      d->stop = 1;
      unsigned char got[9] = {};
      EXPECT_THROW(d->WaitByte(3000, got, 9, 0), TsError);
    } else {
      ASSERT_GE(d->Sopen(nullptr, "", nullptr, 200), 0);
    }
    d.reset();
    std::lock_guard<std::mutex> g(broker_.m);
    EXPECT_EQ(broker_.deallocs, 1);
    EXPECT_EQ(broker_.leftUnsettled, 1);
    EXPECT_EQ(std::exchange(broker_.takenFromDead, 0), 2);
  }
}

// What the settle after a dead holder said it threw away; -1 when it said
// nothing.
int SettledBytes(TestDriver& d) {
  const std::string lead = "Линия успокоена после умершего владельца порта: выброшено ";
  for (auto& [type, text] : Drain(d))
    if (text.rfind(lead, 0) == 0) return std::atoi(text.c_str() + lead.size());
  return -1;
}

// The settle after a dead holder reaches as far as the family's longest
// answer (here 8 KiB) at the meter's speed (9600 Bd) and RESP, on the meter
// clock, where each byte taken costs its time on the line: an answer longer
// than 2,048 bytes that then stops is thrown away whole, so the first
// request gets the meter's own answer; a line that never falls silent ends
// the settle at the bound, its bytes about that answer's; a stop ends it at
// once, and the port goes back with the note.
TEST_F(Port, TheSettleAfterADeadHolderReachesTheFamilysLongestAnswer) {
  constexpr size_t kLongest = 8192;
  constexpr uint64_t kUsPerByte = 11ull * 1000000 / 9600;
  struct Case {
    const char* name;
    int kib;    // what the meter streams
    bool ends;  // then it falls silent and answers a request
    bool stop;  // a stop comes once 1 KiB was thrown away
  };
  const Case cases[] = {{"an answer of 5 KiB", 5, true, false},
                        {"a line that never falls silent", 32, false, false},
                        {"a stop", 32, false, true}};
  int devId = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _devdef* dev = d_.AddDevInfo(devId++, "NAME=m REVERS=0 RESP=100 METERBAUD=9600");
    d_.curDev = dev;
    d_.longestAnswer = kLongest;
    Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
    ASSERT_EQ(d_.OpenPort(), 1) << LastError();
    Drain(d_);
    std::string script = "timeout 60000\n";
    for (int k = 0; k < c.kib; ++k) script += "send \"" + std::string(1024, 'A') + "\"\n";
    if (c.ends) script += "expect \"/?!\"\nsend \"NEW\"\n";
    tk::ScriptedMeter meter(script);
    tst::MeterLine line{d_};
    line.Follow(&meter);
    const uint64_t taken0 = d_.bytesTaken;
    const uint32_t bound = Receiving::AnswerLimit(d_, 100, kLongest);
    {
      // The clock reads the bytes taken as each read ends: the stop comes
      // there, as the settle goes on.
      const auto carried = [&] {
        const uint64_t taken = d_.bytesTaken.load();
        if (c.stop && taken - taken0 >= 1024) d_.stop = 1;
        return taken;
      };
      tk::MeterClock clock{[&] { return line.Quiet(); }, carried, kUsPerByte};
      ts::ScopedClock useClock{&clock};
      meter.Start(pty_.master());
      const uint64_t t0 = clock.MonotonicMs();
      d_.SettleDeadHolder(dev);
      const uint64_t took = clock.MonotonicMs() - t0;
      const int dropped = SettledBytes(d_);
      if (c.ends) {
        EXPECT_EQ(dropped, c.kib * 1024);
        EXPECT_LT(took, bound);
        const unsigned char req[] = {'/', '?', '!'};
        ASSERT_EQ(d_.GateWrite(dev, req, 3, 1, 0), 3);
        unsigned char got[3] = {};
        ASSERT_EQ(d_.WaitByte(3000, got, 3, 0), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "NEW");
      } else if (c.stop) {
        EXPECT_GE(dropped, 1024);
        EXPECT_LE(dropped, 1024 + 256);
      } else {
        EXPECT_GE(took, bound);
        // The bytes of the bound, less what real time took of it, and a
        // read more.
        EXPECT_GT(dropped, static_cast<int>(kLongest) - 1024);
        EXPECT_LE(dropped, static_cast<int>(kLongest) + 512);
      }
      line.Follow(nullptr);
    }
    meter.Stop();
    d_.stop = 0;
    d_.Vctl(0x202015, 0);  // what the endless meter left
    {
      std::lock_guard<std::mutex> g(broker_.m);
      broker_.leftUnsettled = 0;
    }
    ASSERT_EQ(d_.ClosePort(), 1);
    // A settle the stop cut leaves the rest of the old answer to the next
    // holder's settle; one that ended at the silence or the bound does not.
    std::lock_guard<std::mutex> g(broker_.m);
    EXPECT_EQ(broker_.leftUnsettled, c.stop ? 1 : 0);
    broker_.takenFromDead = 0;
  }
}

// The port counts the bytes its driver gave the link and took from it (a
// test clock balances them against its peer's): what the link's thread
// read ahead is not taken yet, and a write the link refused is not given.
TEST_F(Port, CountsTheBytesGivenAndTaken) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  const unsigned char req[] = {'/', '?', '!'};
  ASSERT_EQ(d_.GateWrite(dev_, req, 3, 1, 0), 3);
  EXPECT_EQ(d_.bytesGiven, 3u);
  EXPECT_EQ(pty_.Read(3), "/?!");
  ASSERT_TRUE(pty_.Write("\x02XY"));
  ASSERT_TRUE(tk::WaitFor([&] { return d_.Vstat(V_STAT_INPUT) == 3; }));
  EXPECT_EQ(d_.bytesTaken, 0u);
  unsigned char got[3];
  ASSERT_EQ(d_.WaitByte(3000, got, 2, 0), 2);
  EXPECT_EQ(d_.bytesTaken, 2u);
  ASSERT_EQ(d_.WaitByte(3000, got, 1, 0), 1);
  EXPECT_EQ(d_.bytesTaken, 3u);
  pty_.HangUp();
  ASSERT_TRUE(tk::WaitFor([&] { return d_.Vstat(V_STAT_LINKUP) == 0; }));
  EXPECT_LT(d_.Vwrite(req, 3), 0);
  EXPECT_EQ(d_.bytesGiven, 3u);
}

// A receive is traced as one line, however many reads it took; with the
// device's receive-trace switch off it is not traced.
TEST_F(Port, AReceiveIsOneTraceLine) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  tk::ScriptedMeter meter("send 0x0102\npause 300\nsend 0x0304\npause 300\nsend 0x05\n");
  meter.Start(pty_.master());
  unsigned char got[5];
  ASSERT_EQ(d_.WaitByte(3000, got, 5, 0), 5);
  EXPECT_TRUE(meter.Wait()) << meter.report();
  std::vector<std::string> traced;
  for (auto& [type, text] : Drain(d_))
    if (type == MSG_TRACE && text.rfind("<-- ", 0) == 0) traced.push_back(text);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0], "<-- 01 02 03 04 05 ");

  dev_->rxTrace = 0;
  ASSERT_TRUE(pty_.Write("\x06\x07"));
  ASSERT_EQ(d_.WaitByte(3000, got, 2, 0), 2);
  for (auto& [type, text] : Drain(d_)) EXPECT_NE(text.rfind("<-- ", 0), 0u) << text;
}

// Beyond what its trace line keeps, a receive counts the bytes and says
// how many more came.
TEST_F(Port, ALongReceiveCountsWhatItsTraceLineLeavesOut) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  ASSERT_TRUE(pty_.Write(std::string(1500, 'x')));
  std::vector<unsigned char> got(1500);
  ASSERT_EQ(d_.WaitByte(3000, got.data(), 1500, 0), 1500);
  std::vector<std::string> traced;
  for (auto& [type, text] : Drain(d_))
    if (type == MSG_TRACE && text.rfind("<-- ", 0) == 0) traced.push_back(text);
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[1], "<-- ... и ещё 476 байт");
}

// An answer's deadline: the waits given and its longest length at the
// meter's speed, eleven bits a byte; the protocol's slowest while the
// meter's is not known; the port's where that is slower.
TEST_F(Port, AnAnswersDeadlineFollowsTheMetersSpeed) {
  Link("ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  EXPECT_EQ(d_.meterBaud, 0);
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 100u + 35200u);  // 300 Bd
  d_.slowestBaud = 1200;
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 8900u);
  d_.meterBaud = 9600;
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 1200u);
  d_.meterBaud = 2400;  // behind a port at 9600 Bd
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 4500u);
  d_.meterBaud = 9600;
  ASSERT_EQ(d_.Vsetpar("SPEED=1200"), 0);
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 8900u);
  // A new link forgets the meter's speed.
  d_.ClosePort();
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  EXPECT_EQ(d_.meterBaud, 0);
}

// A network link has no speed: the meter's counts.
TEST_F(Port, ANetworkLinksDeadlineFollowsTheMetersSpeed) {
  tk::TcpPeer echo;
  Link("TCP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 100u + 35200u);
  dev_->METERBAUD = 1200;  // the device key, where the protocol agrees on none
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 8900u);
  d_.meterBaud = 9600;  // agreed in the session
  EXPECT_EQ(Receiving::AnswerLimit(d_, 100, 960), 1200u);
  d_.ClosePort();
}

// The device's echo of a request is dropped before the answer.
TEST_F(Port, EchoOfTheRequestIsDropped) {
  dev_->plc = new tst::TestPlc();
  dev_->plc->ECHO = 1;
  Link("ASYNC/COM:7,SPEED=9600");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  const unsigned char req[] = {'/', '?', '!'};
  ASSERT_EQ(d_.GateWrite(dev_, req, 3, 1, 0), 3);
  EXPECT_EQ(pty_.Read(3), "/?!");
  ASSERT_TRUE(pty_.Write("/?"));
  ASSERT_TRUE(tk::WaitFor([&] { return d_.Vstat(V_STAT_INPUT) == 2; }));
  ASSERT_TRUE(pty_.Write("!ABC"));
  unsigned char got[3];
  ASSERT_EQ(d_.WaitByte(3000, got, 3, 0), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "ABC");
}

// The broker's failures become the port layer's codes and texts.
TEST_F(Port, BrokerFailures) {
  ts::FakeClock clock;  // the 20-minute busy retry costs nothing
  ts::ScopedClock use(&clock);
  struct Case {
    int id;
    int stopAfter;  // AllocPort2 calls before a stop request; 0 none
    const char* text;
  } cases[] = {
      {-1, 0, "-20106: port not found"},
      {-3, 0, "-20107: break by user"},
      {-2, 0, "-20100: Ports is busy by other task"},
      {-2, 7, "-20107: break by user"},
  };
  for (const Case& c : cases) {
    broker_.id = c.id;
    broker_.allocs = 0;
    d_.stop = 0;
    broker_.onAlloc = [&, c] {
      if (c.stopAfter && broker_.allocs == c.stopAfter) d_.stop = 1;
    };
    EXPECT_EQ(d_.OpenPort(), -9);
    EXPECT_EQ(LastError(), std::string("[-9] ") + c.text);
    EXPECT_EQ(d_.portState, PORT_CLOSED);
    const auto lines = KernelLines(d_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "PORTCONNECTED=0");
    if (c.id == -2 && !c.stopAfter)
      EXPECT_EQ(broker_.allocs, 1 + 1200000 / 50);  // one try every 50 ms for 20 minutes
    else if (c.stopAfter)
      EXPECT_EQ(broker_.allocs, c.stopAfter);
    else
      EXPECT_EQ(broker_.allocs, 1);
    EXPECT_EQ(broker_.deallocs, 0);
  }
  d_.stop = 0;
}

TEST_F(Port, LinkThatNeverConnectsIsAborted) {
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  Link("TCP:" + std::to_string(tk::FreePort()) + "/SOCKET:");  // waits for a peer that never comes
  EXPECT_EQ(d_.OpenPort(), -9);
  EXPECT_EQ(LastError(), "[-9] Break connection by timeout");
  EXPECT_EQ(d_.portState, PORT_CLOSED);
  const auto lines = KernelLines(d_);
  EXPECT_TRUE(Has(lines, "MODEM=5 KEY=TMOPEN TXT=\"5\""));
  EXPECT_TRUE(Has(lines, "MODEM=5 KEY=STATE TXT=\"Break connection by timeout; рассоединение..\""));
  EXPECT_TRUE(Has(lines, "MODEM=5 KEY=STATE TXT=\"Break connection by timeout; соединение прервано [0]\""));
  EXPECT_EQ(lines.back(), "PORTCONNECTED=0");
  EXPECT_EQ(d_.ClosePort(), 1);  // no connect event: closed at once
  EXPECT_EQ(broker_.deallocs, 1);
}

// A port's waits run on the tick clock: the connect wait ends after its
// time, and a close waits for a disconnection the link never reports up to
// its grace (120 s less its margin of 5 s), the same when the computer's
// clock is set back or forward an hour while they wait.
TEST_F(Port, TheConnectAndCloseWaitsKeepTheirTimeWhenTheClockIsSet) {
  for (const int64_t jump : {int64_t{0}, int64_t{-3600}, int64_t{3600}}) {
    SCOPED_TRACE("clock set by " + std::to_string(jump) + " s");
    {
      tk::ClockSetWhileWaiting clock(jump, 1000 + 1000);
      ts::ScopedClock use(&clock);
      Link("TCP:" + std::to_string(tk::FreePort()) + "/SOCKET:");  // waits for a peer that never comes
      const uint64_t t0 = clock.MonotonicMs();
      EXPECT_EQ(d_.OpenPort(), -9);
      EXPECT_EQ(LastError(), "[-9] Break connection by timeout");
      const uint64_t spent = clock.MonotonicMs() - t0;
      EXPECT_GT(spent, 5000u);
      EXPECT_LT(spent, 6500u);
      EXPECT_TRUE(clock.set());
      EXPECT_EQ(d_.ClosePort(), 1);
    }
    {
      tk::ClockSetWhileWaiting clock(jump, 1000 + 1000);
      ts::ScopedClock use(&clock);
      // A link asked to disconnect that never says it did.
      d_.portState = PORT_DISCONNECTING;
      d_.connectEvent = 1;
      d_.disconnectAsked = 1;
      const uint64_t t0 = clock.MonotonicMs();
      EXPECT_EQ(d_.ClosePort(), 0);
      const uint64_t spent = clock.MonotonicMs() - t0;
      EXPECT_GE(spent, 115000u);
      EXPECT_LT(spent, 115200u);
      EXPECT_TRUE(clock.set());
      d_.portState = PORT_CLOSED;
      d_.connectEvent = 0;
      d_.disconnectAsked = 0;
    }
  }
}

TEST_F(Port, RefusedConnectionIsAnError) {
  Link("TCP:" + std::to_string(tk::FreePort()) + ",otimeout=2000/SOCKET:127.0.0.1");
  EXPECT_EQ(d_.OpenPort(), -9);
  EXPECT_NE(LastError().find("refused"), std::string::npos) << LastError();
  EXPECT_EQ(d_.portState, PORT_ERROR);
  EXPECT_TRUE(d_.flags & DRV_LINKDOWN);
  const auto lines = KernelLines(d_);
  bool err = false;
  for (const std::string& l : lines) err = err || l.rfind("MODEM=5 KEY=ERR TXT=\"127.0.0.1:", 0) == 0;
  EXPECT_TRUE(err);
  EXPECT_EQ(lines.back(), "PORTCONNECTED=0");
}

TEST_F(Port, UnusableLinkStringsFailWithTheLibrarysText) {
  struct Case {
    const char* link;
    const char* text;
  } cases[] = {
      {"TAPI:123,DIRECTADDRESS=ON,DEVICENAME='m'", "TAPI telephony links are not available on Linux"},
      {"<Unsupported modem type 'X'>", "link string"},
  };
  for (const Case& c : cases) {
    broker_.deallocs = 0;
    Link(c.link);
    EXPECT_EQ(d_.OpenPort(), -9);
    EXPECT_NE(LastError().find(c.text), std::string::npos) << LastError();
    EXPECT_EQ(broker_.deallocs, 1);  // the port went back at once
    EXPECT_EQ(d_.portId, -1);
  }
}

TEST_F(Port, ForceDisconnectEndsTheLink) {
  tk::TcpPeer echo;
  Link("TCP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  ASSERT_EQ(broker_.callbackArg, static_cast<void*>(static_cast<Sport*>(&d_)));
  Drain(d_);
  EXPECT_EQ(broker_.callback(broker_.callbackArg), 1u);
  ASSERT_TRUE(tk::WaitFor([&] { return d_.portState == PORT_CLOSED; }));
  EXPECT_TRUE(d_.flags & DRV_LINKDOWN);
  bool told = false;
  for (auto& [type, text] : Drain(d_))
    told = told || (type == MSG_INFO && text == "!!!! ForceDisconnect по ограничению длительности связи\n");
  EXPECT_TRUE(told);
  unsigned char b;
  EXPECT_EQ(d_.WaitByte(100, &b, 1, 0), -9);
}

TEST_F(Port, StopDuringReadsThrows) {
  tk::TcpPeer echo;
  Link("TCP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1");
  ASSERT_EQ(d_.OpenPort(), 1) << LastError();
  d_.stop = 1;
  unsigned char b;
  try {
    d_.WaitByte(1000, &b, 1, 0);
    FAIL() << "no throw";
  } catch (const TsError& e) {
    EXPECT_STREQ(e.what(), "Shutdown signal in WaitByte()");
  }
  EXPECT_THROW(d_.GateRead(dev_, 1000, &b, 1, 0), TsError);
  d_.stop = 0;
}

TEST_F(Port, UnusablePortObjectTraps) {
  d_.Sclose();
  char out[64];
  EXPECT_EQ(d_.Vread(out, 1), kTrapResult);
  EXPECT_EQ(d_.Vsetpar("SPEED=9600"), kTrapResult);
  ASSERT_TRUE(d_.GetEvent(out, sizeof out));
  EXPECT_STREQ(out, "Trap at Vsetpar");
  EXPECT_EQ(d_.Verror(out), 0);
  EXPECT_STREQ(out, "Already Vclose()!");
}

// ---- the open lock between processes

constexpr char kLock[] = "Global\\TesmoraTAVRO_Ev";

class OpenLock : public ::testing::Test {
 protected:
  tk::ShmScope shm_;
};

// Two processes open at the same moment: both open, and each returns at
// least 100 ms after it asked (its own next open is spaced).
TEST_F(OpenLock, OpensOfTwoProcessesAreSpaced) {
  const int port = tk::FreePort();
  const std::string link = "UDP:" + std::to_string(port) + "/SOCKET:127.0.0.1";
  auto* took = static_cast<std::atomic<int64_t>*>(tk::SharedScratch(2 * sizeof(std::atomic<int64_t>)));
  auto* go = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  auto opener = [&](int slot) {
    return [&, slot] {
      while (!go->load()) std::this_thread::yield();
      TestDriver d;
      const auto t0 = std::chrono::steady_clock::now();
      const int h = d._internal_vopen(link.c_str());
      took[slot] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      return h >= 0 ? 0 : 1;
    };
  };
  tk::Child a(opener(0)), b(opener(1));
  *go = 1;
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_GE(took[0], 100);
  EXPECT_GE(took[1], 100);
  tk::FreeSharedScratch(took, 2 * sizeof(std::atomic<int64_t>));
  tk::FreeSharedScratch(go, sizeof(std::atomic<int>));
}

// The system's time, except the 100 ms an opener waits after its open:
// those wait until every opener has opened or given up (at most 10 s), so
// an opener that kept the lock through them would let the others time out.
class SpacingClock : public ts::Clock {
 public:
  explicit SpacingClock(int openers) : openers_(openers) {}
  uint64_t MonotonicMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  int64_t WallSeconds() override { return static_cast<int64_t>(time(nullptr)); }
  uint32_t WallMillis() override { return 0; }
  void SleepMs(uint32_t ms) override {
    if (ms != 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    std::unique_lock<std::mutex> g(m_);
    ++spaced_;
    cv_.notify_all();
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return spaced_ + failed_ >= openers_; });
  }
  void Failed() {
    std::lock_guard<std::mutex> g(m_);
    ++failed_;
    cv_.notify_all();
  }

 private:
  const int openers_;
  std::mutex m_;
  std::condition_variable cv_;
  int spaced_ = 0, failed_ = 0;
};

TEST_F(OpenLock, TwelveOpenersStartedTogetherAllOpen) {
  constexpr int kOpeners = 12;
  SpacingClock clock(kOpeners);
  ts::ScopedClock use(&clock);
  std::atomic<bool> go{false};
  std::vector<int> handles(kOpeners, -1);
  std::vector<std::unique_ptr<TestDriver>> drivers;
  for (int i = 0; i < kOpeners; ++i) drivers.push_back(std::make_unique<TestDriver>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const std::string link = "UDP:" + std::to_string(tk::FreePort()) + "/SOCKET:127.0.0.1";
      handles[i] = drivers[i]->_internal_vopen(link.c_str());
      if (handles[i] < 0) clock.Failed();
    });
  go = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) EXPECT_GE(handles[i], 0) << "opener " << i;
  for (auto& d : drivers) d->Sclose();
}

TEST_F(OpenLock, HolderThatDiedDoesNotBlockAndALiveOneTimesOut) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  tk::Child holder([&] {
    auto lock = ts::NamedLock::TryHold(kLock);
    if (write(ready[1], lock ? "1" : "0", 1) != 1) return 2;
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  const std::string link = "UDP:" + std::to_string(tk::FreePort()) + "/SOCKET:127.0.0.1";
  {
    ts::FakeClock clock;  // the 5-second wait costs nothing
    ts::ScopedClock use(&clock);
    TestDriver d;
    EXPECT_EQ(d._internal_vopen(link.c_str()), -20103);
    char text[256];
    EXPECT_EQ(d.Verror(text), -20103);
    EXPECT_STREQ(text, "-20103: WaitForSingleObject() time-out");
  }
  holder.Kill(SIGKILL);
  holder.Wait();
  TestDriver d;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_GE(d._internal_vopen(link.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  close(ready[0]);
  close(ready[1]);
}

// ---- parity and check helpers

TEST(PortHelpers, ParityAndChecks) {
  struct P {
    unsigned char in;
    char mode;
    unsigned char out;
  } parity[] = {{0x31, 'E', 0xB1}, {0x31, 'O', 0x31}, {0x33, 'E', 0x33}, {0x33, 'O', 0xB3},
                {0xB1, 'N', 0xB1}, {0xB1, 'X', 0xB1}, {0x00, 'O', 0x80}, {0xFF, 'E', 0xFF}};
  for (const P& p : parity) {
    const char in = static_cast<char>(p.in);
    EXPECT_EQ(static_cast<unsigned char>(SetParity(&in, p.mode)), p.out) << int(p.in) << p.mode;
    EXPECT_EQ(static_cast<unsigned char>(in), p.in);
  }

  unsigned short crc = 0xFFFF;  // CRC-16/CCITT-FALSE of "123456789"
  for (char ch : std::string("123456789")) CalcCRC(&crc, static_cast<unsigned char>(ch));
  EXPECT_EQ(crc, 0x29B1);
  crc = 0;  // XMODEM
  for (char ch : std::string("123456789")) CalcCRC(&crc, static_cast<unsigned char>(ch));
  EXPECT_EQ(crc, 0x31C3);

  EXPECT_EQ(crc_octets("123456789", 9), 0x21CF02);
  EXPECT_EQ(crc_octets("", 0), 0xB704CE);

  unsigned char bcd[4];
  Int2BCD4(12345678, bcd);
  EXPECT_EQ(memcmp(bcd, "\x78\x56\x34\x12", 4), 0);
  Int2BCD4(4012345678UL, bcd);  // only the eight low digits
  EXPECT_EQ(memcmp(bcd, "\x78\x56\x34\x12", 4), 0);
  Int2BCD4(7, bcd);
  EXPECT_EQ(memcmp(bcd, "\x07\x00\x00\x00", 4), 0);
}

TEST(PortHelpers, CheckParityKeepsTheRunningCheckByDeviceType) {
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  dev->plc = new tst::TestPlc();
  d.curDev = dev;
  struct Case {
    uint32_t type;
    uint16_t check;  // after the bytes 0x31, 0xB3
  } cases[] = {{1, static_cast<uint16_t>(0x31 - 0x4D)}, {119, static_cast<uint16_t>(0x31 - 0x4D)},
               {2, static_cast<uint16_t>(0x31 ^ 0xFFB3)}, {5, 0}};
  for (const Case& c : cases) {
    dev->plc->type = c.type;
    d.recvCheck = 0;
    d.parity = 'N';
    char a = 0x31, b = static_cast<char>(0xB3);
    EXPECT_EQ(d.CheckParity(&a), 1);
    EXPECT_EQ(d.CheckParity(&b), 1);
    EXPECT_EQ(static_cast<unsigned char>(b), 0xB3);  // 'N' leaves the byte
    uint16_t want = c.check;
    if (c.type == 5) {
      unsigned short crc = 0;
      CalcCRC(&crc, 0x31);
      CalcCRC(&crc, 0xB3);
      want = crc;
    }
    EXPECT_EQ(d.recvCheck, want) << c.type;
  }
  struct Par {
    char mode;
    unsigned char in;
    int ok;
  } par[] = {{'E', 0xB1, 1}, {'E', 0x31, 0}, {'O', 0x31, 1}, {'O', 0xB1, 0}};
  for (const Par& p : par) {
    d.parity = p.mode;
    char b = static_cast<char>(p.in);
    EXPECT_EQ(d.CheckParity(&b), p.ok) << p.mode << int(p.in);
    EXPECT_EQ(static_cast<unsigned char>(b), 0x31);
  }
}

}  // namespace
