// Ports in a cache of the test's own, a fake clock, and holders in other
// processes (forked children) that take ports and wait to be told to go.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "drivers/AllocPort.h"
#include "CashFixture.h"
#include "Clock.h"
#include "base/MMapPool.h"
#include "Process.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "SettingsStore.h"
#include "base/Tesmora.h"

// The owner a holder child takes its ports for.
inline int gHolderOwner;

struct PortSpec {
  uint32_t id;
  char usage = 'N';
  const char* name = "Port";
  uint32_t com = 1;
  const char* init = "";
  const char* logFile = "";
  char dialMode = 'T';
  uint16_t lim1 = 0, lim2 = 0;
  uint32_t share = 0;
  uint32_t fault = 0;
};

// What a holder child and the test share.
struct HolderState {
  std::atomic<int> ready;     // the child holds what it was asked to
  std::atomic<int> release;   // the test asks it to give everything back
  std::atomic<int> calls;     // disconnect callbacks run in the child
  std::atomic<uint32_t> tid;  // the holding thread
  std::atomic<int> taken[4];  // AllocPort results
};

class PortTest : public CashTest {
 protected:
  static constexpr int64_t kT0 = 1600000000;

  void SetUp() override {
    CashTest::SetUp();
    RgStore() = ts::SettingsStore(dir_.file("registry.ini"));
    clock_.SetWall(kT0);
    ts::SetClock(&clock_);
    ASSERT_NE(Map(), nullptr);
    state_ = static_cast<HolderState*>(tk::SharedScratch(sizeof(HolderState)));
  }
  void TearDown() override {
    ts::SetClock(nullptr);
    tk::FreeSharedScratch(state_, sizeof(HolderState));
    MyRegDetach();
    CashTest::TearDown();
  }

  static cashcnf* AddPort(const PortSpec& s) {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindPort, s.id, 1);
    e->flags &= ~kCashDeleted;
    atmodem& m = e->mod;
    m.ModId = s.id;
    m.Usage = static_cast<unsigned char>(s.usage);
    m.DialMode = static_cast<unsigned char>(s.dialMode);
    m.Com[0] = s.com;
    m.nCom = 1;
    m.Speed = 9600;
    m.NewSpeed = 19200;
    std::memset(m.Frame, 0, sizeof m.Frame);
    std::strcpy(m.Frame, "8N1");
    LetString(&m.oFlow, "NONE");
    LetString(&m.oInitStr, *s.init ? s.init : nullptr);
    LetString(&m.oLogFile, *s.logFile ? s.logFile : nullptr);
    LetString(&e->oName, s.name);
    m.Lim1 = s.lim1;
    m.Lim2 = s.lim2;
    m.Share = s.share;
    m.Fault = s.fault;
    char path[64];
    std::snprintf(path, sizeof path, "CONFIG%%MODEMS%%Mod%02u", s.id);
    m.hReg = MyRegCrKey(0, path, kRegText, "%s", s.name);
    return e;
  }
  static atmodem* Port(uint32_t id) { return SeekModem(static_cast<int>(id)); }

  // In a child: maps the cache again and makes the process record that
  // other processes raise to ask for a disconnect.
  static bool BecomeProcess() {
    if (!Remap()) return false;
    char name[32];
    std::snprintf(name, sizeof name, "AppData_%u", ts::CurrentProcessId());
    return MMPoolInit(sizeof(appdata), name, nullptr, nullptr) != nullptr;
  }

  // A child that takes each port of `ids` (with a counting callback when
  // `withCallback`),
  // says so, and releases everything when asked.
  std::unique_ptr<tk::Child> Holder(std::initializer_list<uint32_t> ids, bool withCallback = false) {
    std::vector<uint32_t> list(ids);
    HolderState* st = state_;
    st->ready = 0;
    st->release = 0;
    st->calls = 0;
    auto child = std::make_unique<tk::Child>([st, list, withCallback] {
      if (!BecomeProcess()) return 1;
      void* owner = &gHolderOwner;
      st->tid = ts::CurrentThreadId();
      for (size_t i = 0; i < list.size(); ++i) {
        const int r = withCallback ? AllocPort2(owner, Port(list[i]), 0, &CountAndRelease, st)
                                   : AllocPort(owner, Port(list[i]), 0);
        st->taken[i] = r;
        if (r <= 0) return 2;
      }
      st->ready = 1;
      while (!st->release) usleep(2000);
      for (uint32_t id : list) DeallocPort(owner, static_cast<int>(id));
      return 0;
    });
    EXPECT_TRUE(tk::WaitFor([&] { return state_->ready.load() == 1; }));
    return child;
  }

  // The holder's callback: counts its calls.
  static uint32_t CountAndRelease(void* arg) {
    auto* st = static_cast<HolderState*>(arg);
    st->calls += 1;
    return 0;
  }

  ts::FakeClock clock_{kT0};
  HolderState* state_ = nullptr;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
