// The poll thread with a stand-in opener and stand-in steps: its idle line,
// the port kept for a port-only request, the order of a session's steps, the
// session end lines, withdrawn requests after a failure, what a thrown text
// becomes, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "SessionHarness.h"
#include "StandIn.h"
#include "TestDriver.h"
#include "TsError.h"
#include "link/Link.h"
#include "tests/FastClock.h"

namespace {

// The plug-in's trace lines, stamped with the clock's ticks.
std::mutex g_traceLock;
std::vector<std::pair<uint32_t, std::string>> g_trace;
void Trace(uint32_t, const char* text) {
  std::lock_guard<std::mutex> g(g_traceLock);
  g_trace.emplace_back(ts::TickCount(), text);
}

class Task : public ::testing::Test {
 protected:
  Task() {
    {
      std::lock_guard<std::mutex> g(g_traceLock);
      g_trace.clear();
    }
    Kernel().ThrLog = &Trace;
  }
  ~Task() override {
    Stop();
    Kernel().ThrLog = nullptr;
  }
  _devdef* Device(int id, uint16_t req, const char* devstr = "SERNUMB=S1") {
    _devdef* dev = d.AddDevInfo(id, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    dev->req = req;
    return dev;
  }
  void Start() {
    thread = std::thread([this] { exitCode = DLLTask(&d); });
  }
  void Stop() {
    if (!thread.joinable()) return;
    d.stop = 1;
    thread.join();
  }
  // Collects the driver's messages until one holds the text (or 10 s of
  // real time passed).
  bool WaitMessage(const std::string& text, bool prefix = false) {
    for (int i = 0; i < 1000; ++i) {
      for (auto& m : tst::Drain(d)) messages.push_back(m);
      for (auto& [type, t] : messages)
        if (prefix ? t.rfind(text, 0) == 0 : t == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The session lines: standard objects as "id:value", then information,
  // session results.
  std::vector<std::string> SessionLines() {
    static const std::regex obj("^NEWOBJ=(50[0-4]) .* (?:CUR|ARC)=(\\S+) TM=.*");
    std::vector<std::string> out;
    for (auto& [type, t] : messages) {
      std::smatch m;
      if (type == MSG_KERNEL && std::regex_match(t, m, obj))
        out.push_back(m[1].str() + ":" + m[2].str());
      else if (type == MSG_SESSION_OK || type == MSG_SESSION_FAIL || (type == MSG_INFO && t.rfind("[", 0) == 0))
        out.push_back(t);
    }
    return out;
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tst::SessionKernel kernel;
  tk::Pty pty;
  StandInDriver d;
  std::thread thread;
  int exitCode = 0;
  std::vector<std::pair<uint32_t, std::string>> messages;
};

TEST_F(Task, IdleLineEveryThirtySeconds) {
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  const uint64_t start = clock.MonotonicMs();
  Device(1, 0);
  Start();
  while (clock.MonotonicMs() - start < 95000) std::this_thread::yield();
  Stop();
  EXPECT_EQ(exitCode, 1);  // no session ran
  EXPECT_EQ(d.stop.load(), 2);
  std::vector<uint32_t> at;
  {
    std::lock_guard<std::mutex> g(g_traceLock);
    for (auto& [tick, text] : g_trace)
      if (text.find("I'm live, но заданий нет") != std::string::npos) at.push_back(tick);
  }
  ASSERT_GE(at.size(), 3u);
  uint32_t last = static_cast<uint32_t>(start);
  for (uint32_t t : at) {
    EXPECT_GT(t - last, 30000u);
    EXPECT_LE(t - last, 30400u);
    last = t;
  }
  EXPECT_TRUE(d.Calls().empty());
  EXPECT_EQ(kernel.allocs(), 0);
}

class TaskOnPort : public Task {
 protected:
  TaskOnPort() : fast(20), use(&fast) { kernel.LinkPty(pty); }
  FastClock fast;
  ts::ScopedClock use;
};

TEST_F(TaskOnPort, PortOnlyRequestKeepsThePortOpen) {
  _devdef* dev = Device(1, REQ_LINK);
  Start();
  for (int i = 0; i < 500 && d.portState != PORT_CONNECTED; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(d.portState, PORT_CONNECTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // some turns
  EXPECT_EQ(d.portState, PORT_CONNECTED);
  EXPECT_EQ(kernel.allocs(), 1);
  EXPECT_EQ(dev->req, REQ_LINK);
  Stop();
  // The close that follows finds no session under way: a device only kept
  // connected gets no 101 and no end code.
  d.EndCutSessions("the session was closed");
  for (auto& m : tst::Drain(d)) messages.push_back(m);
  EXPECT_TRUE(SessionLines().empty());
  EXPECT_TRUE(d.Calls().empty());
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(kernel.deallocs(), 1);  // closed at the stop
}

TEST_F(TaskOnPort, StepsInOrder) {
  _devdef* dev = Device(1, REQ_CUR | REQ_ARC, "SERNUMB=S1 PROTMODE=40 AUTOSYNCH=2");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  d.step1 = [&](_devdef* x, int r) {
    p->type = 5;  // no set-time command
    p->clockKnown = 1;
    p->clockOffset = 100;
    char job[] = "JOB=1000,7";
    d.DevString(x, job);
    return r + 1;
  };
  d.openDev = [](_devdef*, char) { return 3; };
  d.step4 = [&](_devdef* x, int r) {
    EXPECT_EQ(PelvarDriver::Plc(x)->jobs.Count(), 1u);
    return r;
  };
  d.step5 = [&](_devdef* x, int r) {
    EXPECT_EQ(x->req & REQ_ARC, 0);  // cleared after step 4
    return r;
  };
  Start();
  ASSERT_TRUE(WaitMessage("Session sucessful, DEV=1"));
  Stop();
  // Step 2 runs on the synchronisation request and goes on with 1; type 5
  // sets no clock.
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"OpenDev 1 2", "step1 1 3", "step4 1 1", "step5 1 1"}));
  EXPECT_EQ(SessionLines(), (std::vector<std::string>{"502:-1", "501:1", "501:0", "502:1", "Session sucessful, DEV=1"}));
  EXPECT_EQ(dev->req, 0);
  EXPECT_EQ(p->jobs.Count(), 0u);  // what was left is dropped
  EXPECT_EQ(p->kernelJobs, 0);
  EXPECT_EQ(exitCode, 1);
}

TEST_F(TaskOnPort, OpenerFailureWithdrawsEveryRequest) {
  Device(1, REQ_ARC);  // later in the walk (the list is newest first)
  _devdef* first = Device(2, REQ_CUR);
  d.openDev = [&](_devdef*, char) { return d.SesErr(-10, "Нет ответа 100%%"); };
  Start();
  // The device that waited ends too, saying why it was not polled.
  ASSERT_TRUE(WaitMessage("Session unsucessful, ERR=-10 DEV=1 not polled, device 2 failed: [-10] Нет ответа 100%"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some turns
  Stop();
  EXPECT_EQ(d.Calls(), std::vector<std::string>{"OpenDev 2 1"});
  EXPECT_EQ(SessionLines(),
            (std::vector<std::string>{"502:-1", "501:1", "501:0", "502:-10", "[-10] Нет ответа 100%",
                                      "Session unsucessful, ERR=-10 DEV=2 [-10] Нет ответа 100%",
                                      "Session unsucessful, ERR=-10 DEV=1 not polled, device 2 failed: [-10] Нет ответа 100%"}));
  // The opener's EndSession(1) is followed by the session's end, which
  // records the failure.
  EXPECT_EQ(static_cast<int16_t>(first->result), -10);
  for (_devdef* x = d.devs; x; x = x->next) EXPECT_EQ(x->req, 0);
  EXPECT_EQ(exitCode, -10);
}

TEST_F(TaskOnPort, ThrownTexts) {
  struct Case {
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {[] { throw LinkLost(); }, "[-9] Связь утеряна"},
      {[] { throw TsError("50% %s done"); }, "[-9] 50% %s done"},
      {[] { throw std::runtime_error("x"); }, "[-9] Аппаратный сбой"},
      {[] { throw 7; }, "[-9] Аппаратный сбой"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    messages.clear();
    d.stop = 0;
    _devdef* dev = Device(1, REQ_CUR);
    d.step1 = [&](_devdef*, int) -> int {
      c.fail();
      return 1;
    };
    Start();
    ASSERT_TRUE(WaitMessage(std::string("Session unsucessful, ERR=-9 DEV=1 ") + c.text));
    Stop();
    EXPECT_EQ(SessionLines(), (std::vector<std::string>{"502:-1", "501:1", "501:0", "502:-9", c.text,
                                                        std::string("Session unsucessful, ERR=-9 DEV=1 ") + c.text}));
    EXPECT_EQ(dev->req, 0);
  }
}

TEST_F(TaskOnPort, StopDuringASessionAfterItsEnd) {
  Device(1, REQ_CUR);
  Device(2, REQ_CUR);
  d.step1 = [&](_devdef*, int r) {
    d.stop = 1;
    return r;
  };
  Start();
  thread.join();  // the thread ends by itself
  for (auto& m : tst::Drain(d)) messages.push_back(m);
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"OpenDev 2 1", "step1 2 1", "step5 2 1"}));
  EXPECT_EQ(SessionLines(), (std::vector<std::string>{"502:-1", "501:1", "501:0", "502:1", "Session sucessful, DEV=2"}));
  EXPECT_EQ(d.stop.load(), 2);
  EXPECT_EQ(exitCode, 1);
}

TEST_F(TaskOnPort, FailureAtTheSessionEndIsLoggedAndTheThreadGoesOn) {
  _devdef* dev = Device(1, REQ_CUR);
  d.step1 = [&](_devdef*, int r) {
    d.throwInPrint = true;  // the session end publishes through PrintLG
    return r;
  };
  Start();
  for (int i = 0; i < 1000 && dev->req != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(dev->req, 0);
  d.throwInPrint = false;
  d.step1 = nullptr;
  dev->req = REQ_CUR;
  ASSERT_TRUE(WaitMessage("Session sucessful, DEV=1"));
  Stop();
  bool logged = false;
  {
    std::lock_guard<std::mutex> g(g_traceLock);
    for (auto& [tick, text] : g_trace) logged |= text.find("publishing failed") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Task, KeepPortFlagAndAnOpenFailure) {
  FastClock fast(20);
  ts::ScopedClock use(&fast);
  kernel.Link("ASYNC/COM:97,SPEED=9600,FRAME=8N1,FLOW=NONE");  // no such line
  Device(1, REQ_CUR);  // later in the walk
  _devdef* head = Device(2, 0);
  d.flags |= DRV_CONNECT;
  Start();
  // The device asked ends too, with the line's failure as its reason.
  ASSERT_TRUE(WaitMessage("Session unsucessful, ERR=-9 DEV=1 not polled, device 2 failed: [-9] ", true))
      << (messages.empty() ? "" : messages.back().second);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Stop();
  EXPECT_TRUE(d.Calls().empty());
  for (_devdef* x = d.devs; x; x = x->next) EXPECT_EQ(x->req, 0);
  EXPECT_EQ(d.flags & DRV_CONNECT, 0);
  EXPECT_EQ(head->req, 0);
  int fails = 0;
  for (auto& [type, t] : messages) fails += type == MSG_SESSION_FAIL;
  EXPECT_EQ(fails, 2);  // the other device is not polled, and says so
  EXPECT_EQ(exitCode, -9);
}

}  // namespace
