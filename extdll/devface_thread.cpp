// The driver thread: its start with the banner, the cooperative stop with
// its long wait, and the emergency watch that destroys an instance only once
// its thread has really ended. A thread is never killed.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Clock.h"
#include "DriverEntry.h"
#include "Process.h"
#include "ThreadMsg.h"
#include "TsError.h"
#include "TsExport.h"
#include "devface.h"
#include "devface_impl.h"
#include "StopGrace.h"

// One driver thread; shared by the instance and the thread itself, so that
// its end can be told after the instance is gone.
struct DrvThread {
  ~DrvThread() {
    if (th.joinable()) th.detach();  // never reached for a live thread
  }
  std::mutex m;
  std::condition_variable cv;
  uint32_t tid = 0;
  bool done = false;
  int exitCode = 0;
  std::thread th;
};

namespace {

constexpr uint32_t kStopWaitMs = 130000;
constexpr uint32_t kStopGraceSec = 120;
constexpr int kEmergencyRounds = 5;
// How long the stop before a close waits for the driver thread: the close's
// drain follows it, and the long wait of DvStopDrv after that.
constexpr uint32_t kStopSessionsWaitMs = 5000;

uint64_t NowMs() { return ts::GetClock().MonotonicMs(); }

// Waits until the thread ended or timeoutMs of the process's clock passed.
bool WaitEnd(DrvThread& t, uint32_t timeoutMs) {
  const uint64_t start = NowMs();
  std::unique_lock<std::mutex> lk(t.m);
  while (!t.done) {
    if (NowMs() - start >= timeoutMs) return false;
    t.cv.wait_for(lk, std::chrono::milliseconds(10));
  }
  return true;
}

// One step above normal; kept normal when that needs rights we lack.
void RaisePriority() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) setpriority(PRIO_PROCESS, 0, nice - 1);
}

void DLLTask2(driver* drv, std::shared_ptr<DrvThread> t) {
  {
    std::lock_guard<std::mutex> g(t->m);
    t->tid = ts::CurrentThreadId();
    t->cv.notify_all();
  }
  ts::PeekThreadMessage(nullptr, 0, 0, false);  // the thread's mailbox exists from now on
  RaisePriority();
  int code = 0;
  try {
    const DriverIdent& id = kDriverIdent;
    drv->DLLMessage(MSG_INFO, "Start %s v.%d.%d.%d.%d  '%s'", id.name ? id.name : "", id.version[0],
                    id.version[1], id.version[2], id.version[3], id.built ? id.built : "");
    code = DLLTask(drv);
  } catch (const char* text) {
    DebugMsg("_DLLTask() exeption: %s\n", text ? text : "");
  } catch (const std::string& text) {
    DebugMsg("_DLLTask() exeption: %s\n", text.c_str());
  } catch (const std::exception& e) {
    DebugMsg("_DLLTask() exeption: %s\n", e.what());
  } catch (...) {
    DebugMsg("_DLLTask() exeption!\n");
  }
  std::lock_guard<std::mutex> g(t->m);
  t->exitCode = code;
  t->done = true;
  t->cv.notify_all();
}

// Starts the thread; its record, or nullptr with the system's error code.
std::shared_ptr<DrvThread> Start(driver* drv, int* error) {
  auto t = std::make_shared<DrvThread>();
  try {
    t->th = std::thread(DLLTask2, drv, t);
  } catch (const std::system_error& e) {
    *error = e.code().value();
    return nullptr;
  }
  std::unique_lock<std::mutex> lk(t->m);
  t->cv.wait(lk, [&] { return t->tid != 0 || t->done; });
  return t;
}

// Keeps the plug-in's code loaded for the life of the process: an instance
// whose thread may still run must never lose it to a dlclose.
void PinModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PinModule), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void PostStop(const DrvThread& t) { ts::PostThreadMessage(t.tid, TV_DISCONNECT); }

// Sets the stop of the instance; a thread that already ended (2) keeps its mark.
void AskStop(driver* d) {
  int running = 0;
  if (!d->stop.compare_exchange_strong(running, 1) && running == 2) return;
  SetStopGrace(*d, kStopGraceSec * 1000);
}

// The emergency watch: up to five more long waits for the thread's end.
void CheckDLLTask(driver* drv, std::shared_ptr<DrvThread> t) {
  for (int round = 0; round < kEmergencyRounds; ++round) {
    PostStop(*t);
    if (WaitEnd(*t, kStopWaitMs)) {
      DebugMsg("CheckDLLTask(TID=%d): terminated", static_cast<int>(t->tid));
      extdll_impl::DestroyInstance(drv);
      return;
    }
    DebugMsg("CheckDLLTask(TID=%d): timeout..", static_cast<int>(t->tid));
  }
  // Left alive with its thread: never killed.
}

}  // namespace

namespace extdll_impl {

int HaltThread(driver* d, uint32_t waitMs) {
  AskStop(d);
  std::shared_ptr<DrvThread> t = d->thread;
  if (!t) return 1;  // never started
  PostStop(*t);
  return WaitEnd(*t, waitMs) ? 1 : 0;
}

void DestroyInstance(driver* drv) {
  if (!drv) return;
  ForgetLive(drv);
  if (std::shared_ptr<DrvThread> t = drv->thread)
    if (t->th.joinable() && t->th.get_id() != std::this_thread::get_id()) t->th.join();
  driver::Destroy(drv);
}

}  // namespace extdll_impl

bool extdll::TrapText(char* out, size_t size) {
  std::lock_guard<std::mutex> g(opLock_);
  if (!trap_[0]) return false;
  extdll_impl::Copy(out, size, trap_);
  return true;
}

TS_EXPORT int DvStartDrv(void* drv) {
  driver* d = drv && extdll_impl::IsLive(drv) ? static_cast<driver*>(drv) : nullptr;
  if (!d) {
    DebugMsg("DvStartDrv(drv==NULL)!");
    return 0;
  }
  if (d->thread && !d->thread->done) return 1;  // it runs already
  if (d->thread && d->thread->th.joinable()) d->thread->th.join();
  int error = 0;
  std::shared_ptr<DrvThread> t = Start(d, &error);
  if (!t) {
    DebugMsg("DvStartDrv()._beginthreadex() GetLastError()=%d errno=%d doserrno=%d", error, errno, 0);
    DebugMsg("DvStartDrv()._beginthreadex(): strerror says '%s'", strerror(error));
    extdll_impl::DestroyInstance(d);
    extdll_impl::ThreadSlot() = nullptr;
    return 0;
  }
  d->thread = t;
  DebugMsg("DvStartDrv(%s) TID=%d", kDriverIdent.name ? kDriverIdent.name : "", static_cast<int>(t->tid));
  return 1;
}

TS_EXPORT int DevStartDrv() {
  driver* d = extdll_impl::ThreadSlot();
  if (!d || !extdll_impl::IsLive(d)) {
    DebugMsg("GetClass() error");
    return 0;
  }
  if (d->thread && !d->thread->done) return 1;
  int error = 0;
  std::shared_ptr<DrvThread> t = Start(d, &error);
  if (!t) {
    DebugMsg("DevStartDrv()._beginthreadex() GetLastError()=%d", error);
    return 0;
  }
  t->th.detach();
  d->thread = t;
  return 1;
}

TS_EXPORT int DvStopDrv(void* drv) {
  driver* d = drv && extdll_impl::IsLive(drv) ? static_cast<driver*>(drv) : nullptr;
  extdll_impl::ThreadSlot() = nullptr;
  if (!d) return 0;
  const uint64_t start = NowMs();  // before the thread can see the stop
  AskStop(d);
  std::shared_ptr<DrvThread> t = d->thread;
  if (!t) {
    // Never started: nothing runs that could still use it.
    DebugMsg("DvStopDrv(): ExitCode=%d (TID=%d) after %d mc\n", 0, 0, 0);
    extdll_impl::DestroyInstance(d);
    return 1;
  }
  PostStop(*t);
  const bool ended = WaitEnd(*t, kStopWaitMs);
  char trap[64];
  if (d->TrapText(trap, sizeof trap)) DebugMsg("DvStopDrv(): TAVRO's trap '%s'", trap);
  const int ms = static_cast<int>(NowMs() - start);
  const int tid = static_cast<int>(t->tid);
  if (ended && d->stop.load() == 2) {
    DebugMsg("DvStopDrv(): ExitCode=%d (TID=%d) after %d mc\n", t->exitCode, tid, ms);
    extdll_impl::DestroyInstance(d);
    return 1;
  }
  d->DLLMessage(MSG_WARNING, "DvStopDrv(TID=%d): не завершено за %d mc\n", tid, ms);
  DebugMsg("DvStopDrv(): Запуск треда авар.ожидания для TID=%d", tid);
  PinModule();
  try {
    std::thread(CheckDLLTask, d, t).detach();
  } catch (const std::system_error& e) {
    DebugMsg("DvStopDrv(): emergency watch not started (%d), TID=%d left running", e.code().value(), tid);
  }
  return 1;
}

int extdll_impl::StopSessions(driver* d, const char* reason) {
  if (!d) return 0;
  int running = 0;
  if (d->stop.compare_exchange_strong(running, 1))
    SetStopGrace(*d, kStopGraceSec * 1000);
  std::shared_ptr<DrvThread> t = d->thread;
  bool ended = true;
  if (t) {
    PostStop(*t);
    ended = WaitEnd(*t, kStopSessionsWaitMs);
  }
  if (!ended)
    DebugMsg("StopSessions(TID=%d): the driver thread did not end within %u ms", static_cast<int>(t->tid),
             kStopSessionsWaitMs);
  d->EndCutSessions(reason && *reason ? reason : "the server stopped");
  return ended ? 1 : 0;
}
