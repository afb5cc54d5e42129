/*
 * Turns the shared status slots into the title and visibility of one window, and answers value
 * queries from the shared cache. InitDialog starts a UI thread that owns gWnd; a message and a
 * timer on that thread both lead to ShowStatus, which picks the newest slot and tells the host.
 * Callers take a counted reference from Ui and pass their work to Send, so gWnd needs no lock of
 * its own. EndDialog destroys the windows on that same thread before it ends it.
 */
#include "ui/KernelWnd.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "Clock.h"
#include "Process.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "base/UiHost.h"
#include "cache/CashQue.h"
#include "ui/DlgAlarm.h"
#include "ui/UiThread.h"

char ClassSRI[64] = "TesmoraKernel";

namespace {

constexpr uint32_t kStatusTimer = 1;
constexpr uint32_t kStatusPollMs = 250;
constexpr intptr_t kNotCached = -2;

// The slots lie in memory that other processes write too, so their words are read and stored
// through atomic references.
std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

struct KernelWindow {
  std::string title;
  bool visible = false;
  uint32_t seen = 0;  // a digest of the slots last shown
};

std::mutex gMu;  // guards gUi (never held while a task runs)
std::shared_ptr<ts::UiThread> gUi;
std::unique_ptr<KernelWindow> gWnd;  // touched on the UI thread only

bool Shutdown() { return Word(TsShared().bShutdown).load() != 0; }

// A digest of what the slots show, to notice changes made by other processes.
uint32_t SlotDigest() {
  uint32_t d = 0;
  for (vmsgslot& s : CashQue->VMsg) d = d * 31 + Word(s.tick).load() + Word(s.tid).load() * 7;
  return d;
}

void ShowStatus() {
  if (!gWnd || !CurCashQueInit()) return;
  // The newest slot by its age: a tick count that wrapped cannot win.
  const uint32_t now = ts::TickCount();
  int best = -1;
  uint32_t bestAge = 0;
  char text[sizeof(vmsgslot::Text)] = "";
  for (int i = 0; i < 8; ++i) {
    vmsgslot& s = CashQue->VMsg[i];
    const uint32_t tick = Word(s.tick).load();
    if (tick <= 1) continue;
    const uint32_t age = ts::TicksSince(tick, now);
    if (best < 0 || age < bestAge) {
      best = i;
      bestAge = age;
      std::memcpy(text, s.Text, sizeof text);
      // Whatever the slot holds, the forced final zero keeps the string conversion inside the
      // buffer.
      text[sizeof text - 1] = 0;
    }
  }
  // Recorded even when the title turns out unchanged, or the timer would see a difference at each
  // tick.
  gWnd->seen = SlotDigest();
  const bool visible = best >= 0;
  const std::string title = visible ? std::string(text) : std::string(ClassSRI);
  if (title == gWnd->title && visible == gWnd->visible) return;
  gWnd->title = title;
  gWnd->visible = visible;
  ts::GetUiHost().KernelWindow(title, visible);
}

// The value queries, answered from the shared cache in any process.
intptr_t Query(uint32_t msg, uintptr_t wParam) {
  if (Shutdown() || !CurCashQueInit()) return kNotCached;
  CASH_LOCK(lock);
  // Only the low 28 bits count as the id: 0x50000007 asks for parameter 7.
  cashcnf* e = CurCashGet(kKindParam, static_cast<uint32_t>(wParam) & 0x0FFFFFFF, 0);
  if (!e || (e->flags & kCashDeleted)) return kNotCached;
  if (msg == kQueryTime) return static_cast<intptr_t>(e->tCur);
  // The value is narrowed to float and travels as raw bits: 1.0 comes back as 0x3F800000.
  const float f = static_cast<float>(e->vCur);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return static_cast<intptr_t>(bits);
}

bool SameClass(const char* className) { return className && std::strcmp(className, ClassSRI) == 0; }

}  // namespace

// Rounds x to a multiple of 8: a width of 300 on a screen of 1024 gives 362, plus 4 is 366, cut to
// 360. y is not rounded.
void CenterWindow(int sw, int sh, int w, int h, int* x, int* y) {
  *x = ((sw - w) / 2 + 4) & ~7;
  *y = (sh - h) / 2;
}

intptr_t WndProc(uint32_t msg, uintptr_t wParam, intptr_t) {
  switch (msg) {
    case kQueryValue:
    case kQueryTime:
      return Query(msg, wParam);
    case WM_KERNELSTATUS:
      ShowStatus();
      return 0;
    case kCloseWindow:
      return 0;
    default:
      return 0;
  }
}

// The returned copy keeps the thread object alive for its caller even if EndDialog empties gUi
// meanwhile.
std::shared_ptr<ts::UiThread> Ui() {
  std::lock_guard<std::mutex> l(gMu);
  return gUi;
}

void InitDialog(intptr_t host) {
  std::shared_ptr<ts::UiThread> ui;
  {
    std::lock_guard<std::mutex> l(gMu);
    if (gUi && gUi->Running()) return;
    // The number is appended once: with LicenzNumb 3 the name becomes TesmoraKernel3, which no
    // longer matches, so a later start keeps it.
    if (std::strcmp(ClassSRI, "TesmoraKernel") == 0)
      std::snprintf(ClassSRI, sizeof ClassSRI, "TesmoraKernel%d", LicenzNumb);
    gUi = std::make_shared<ts::UiThread>();
    ui = gUi;
  }
  ts::UiThread* raw = ui.get();
  ui->Start([ui = raw, host] {
    gWnd = std::make_unique<KernelWindow>();
    gWnd->title = ClassSRI;
    // Created hidden; the status slots decide.
    ShowStatus();
    ui->SetTimer(kStatusTimer, kStatusPollMs, [] {
      if (gWnd && CurCashQueInit() && SlotDigest() != gWnd->seen) ShowStatus();
    });
    OpenAlarmWindow(ui, host);
  });
  // The window exists once the first task ran.
  for (int i = 0; i < 100; ++i) {
    bool made = false;
    ui->Send([&] { made = gWnd != nullptr; });
    if (made) return;
    ts::SleepMs(100);
  }
}

void EndDialog() {
  std::shared_ptr<ts::UiThread> ui;
  {
    std::lock_guard<std::mutex> l(gMu);
    // Emptied under the lock, so new callers of Ui find no window while the rest of the shutdown
    // runs without the lock.
    ui = std::move(gUi);
  }
  if (!ui) return;
  ui->Send([] {
    CloseAlarmWindow();
    gWnd.reset();
  });
  ui->Quit();
}

bool KernelWindowExists() {
  std::shared_ptr<ts::UiThread> ui = Ui();
  return ui && ui->Running();
}

std::string KernelWindowTitle(bool* visible) {
  std::string title;
  bool shown = false;
  if (std::shared_ptr<ts::UiThread> ui = Ui())
    ui->Send([&] {
      if (gWnd) title = gWnd->title, shown = gWnd->visible;
    });
  if (visible) *visible = shown;
  return title;
}

TS_EXPORT intptr_t SendKernelWindow(const char* className, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  intptr_t result = 0;
  bool here = false;
  if (std::shared_ptr<ts::UiThread> ui = Ui(); ui && SameClass(className))
    here = ui->Send([&] { result = WndProc(msg, wParam, lParam); });
  if (here) return result;
  // Another process's window answers from the same shared cache; its status
  // line follows the slots on its own.
  if (msg == kQueryValue || msg == kQueryTime) return CurCashQueInit() ? Query(msg, wParam) : 0;
  return 0;
}

void KernelStatusChanged(int set) { SendKernelWindow(ClassSRI, WM_KERNELSTATUS, static_cast<uintptr_t>(set), 0); }

void CloseAllMessage(uint32_t pid) {
  if (!CurCashQueInit()) return;
  for (vmsgslot& s : CashQue->VMsg) {
    if (pid == 0 || Word(s.pid).load() == pid) {
      Word(s.tid).store(0);
      // A zero tick makes ShowStatus skip the slot, so its old text needs no clearing.
      Word(s.tick).store(0);
    }
  }
  KernelStatusChanged(0);
}
