/*
 * Keeps the model of the alarm window and ties it to the UI thread. Alarm lines enter through
 * AlarmView, which sends them synchronously to that thread; there CopyData files each as a message
 * or as an object's state, and Changed tells the UiHost. A timer refreshes the diagnostics tree
 * from the registry. OpenAlarmWindow comes first, since it creates the window and installs
 * AlarmView as the seam; CloseAlarmWindow undoes both.
 */
#include "ui/DlgAlarm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/Log.h"
#include "base/MltLang.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "base/UiHost.h"
#include "cache/CurCashProcess.h"
#include "ui/DlgProcReg1.h"
#include "ui/UiThread.h"

namespace {

// This process's alarm window (hDlgAlarm) and the thread it lives on.
AlarmWindow* gAlarm = nullptr;        // touched on the UI thread only
std::atomic<ts::UiThread*> gAlarmUi{nullptr};

bool Shutdown() { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }

// MsgAlarm's way to the window: a synchronous send, as WM_COPYDATA.
void AlarmView(uint32_t word, const char* line) {
  ts::UiThread* ui = gAlarmUi.load();
  if (!ui) return;
  std::string copy = line ? line : "";
  // CopyData takes null as an order to remove a row but an empty line as a row without text, so
  // the difference travels beside the copy.
  const bool has = line != nullptr;
  ui->Send([&] {
    if (gAlarm) gAlarm->CopyData(word, has ? copy.c_str() : nullptr);
  });
}

}  // namespace

std::string AlarmTitle() {
  char text[160];
  std::snprintf(text, sizeof text, "[%d] %s журнал", LicenzNumb, InstallName[0] ? InstallName : "Tesmora");
  return text;
}

AlarmWindow::AlarmWindow(ts::UiThread* ui, intptr_t host) : ui_(ui), host_(host), title_(AlarmTitle()) {
  for (const char* t : {"Сообщения", "Состояния", "Диагностика"}) tabs_.push_back(ML(t));
  // A popup starts minimized; a child fills its host.
  minimized_ = host == 0;
  MyRegView(this, 0, 1);
  if (ui_)
    ui_->SetTimer(kTreeTimer, kTreeMs, [this] { Tick(); });
  Changed();
}

AlarmWindow::~AlarmWindow() {
  // The timer's callback holds this, so it is stopped before the object goes.
  if (ui_) ui_->KillTimer(kTreeTimer);
  MyRegForgetView(this);
}

void AlarmWindow::Changed() { ts::GetUiHost().AlarmChanged(*this); }

void AlarmWindow::CopyData(uint32_t word, const char* text) {
  // Bits 24-27 carry the event type, the rest the object id: 0x03000102 gives oid 0x102 and image
  // 3 + 17 = 20.
  const uint32_t oid = word & ~0x0F000000u;
  const int image = static_cast<int>((word >> 24) & 0xF) + 17;
  if (oid != 0) {
    auto it = std::find_if(states_.begin(), states_.end(), [&](const AlarmRow& r) { return r.param == oid; });
    if (!text) {
      if (it == states_.end()) return;
      states_.erase(it);
    } else if (it == states_.end()) {
      // A new object goes on top; one already listed keeps its place and gets a new row there.
      states_.insert(states_.begin(), AlarmRow{text, image, oid});
    } else {
      *it = AlarmRow{text, image, oid};
    }
  } else {
    if (!text) return;
    messages_.push_front(AlarmRow{text, image, 0});
    while (messages_.size() > static_cast<size_t>(kMaxMessages)) messages_.pop_back();
  }
  Changed();
}

void AlarmWindow::SelectTab(int tab) {
  if (tab < kMessages || tab > kDiagnostics || tab == tab_) return;
  tab_ = tab;
  Changed();
}

void AlarmWindow::Minimize() {
  visible_ = false;
  Changed();
}

void AlarmWindow::Restore() {
  visible_ = true;
  minimized_ = false;
  Changed();
}

void AlarmWindow::SelectNode(uint32_t node) {
  MyRegUsrSelect(selected_, node);
  selected_ = node;
}

// Refuses a second editor until RunRegEditor has returned. The item comes from the registry's own
// selection, not from selected_.
void AlarmWindow::OpenEditor() {
  if (editorOpen_) return;
  const uint32_t item = MyRegGetSel();
  uint32_t view = 0;
  if (!item || !MyRegItemInfo(item, nullptr, &view) || view == 0) return;
  editorOpen_ = true;
  RegEditorDlg dlg(item);
  if (!ts::GetUiHost().RunRegEditor(dlg)) ts::GetUiHost().ShowMessage("DialogBox() error", "System error 0");
  editorOpen_ = false;
}

void AlarmWindow::DoubleClick() { OpenEditor(); }

void AlarmWindow::MessageListMenu() {
  if (ts::GetUiHost().PopupMenu({"Delete all"}) != 0) return;
  messages_.clear();
  Changed();
}

void AlarmWindow::TreeMenu() {
  if (editorOpen_) return;
  const uint32_t item = MyRegGetSel();
  uint32_t view = 0;
  if (!item || !MyRegItemInfo(item, nullptr, &view) || view == 0) return;
  if (ts::GetUiHost().PopupMenu({"Изменить значение"}) == 0) OpenEditor();
}

void AlarmWindow::Tick() {
  if (Shutdown()) {
    if (ui_) ui_->KillTimer(kTreeTimer);
    return;
  }
  MyRegView(this, 0, 0);
}

// The caller has to keep the returned id: 0 or an id no longer in the tree makes a new node under
// the next number. A known id gets new text only; its parent stays.
uint32_t AlarmWindow::SetTreeText(uint32_t parent, uint32_t node, const std::string& text) {
  if (node == 0 || !tree_.count(node)) {
    node = nextNode_++;
    tree_[node] = Node{parent, text, 0};
  } else {
    tree_[node].text = text;
  }
  return node;
}

void AlarmWindow::SetItemTreeIcon(uint32_t node, uint32_t image) {
  auto it = tree_.find(node);
  if (it != tree_.end()) it->second.image = image;
}

void AlarmWindow::DeleteNode(uint32_t node) {
  // The node and everything below it.
  std::vector<uint32_t> gone{node};
  // The list grows while it is walked, so each child found is searched in turn: with 2 under 1 and
  // 3 under 2, deleting 1 gives {1}, {1, 2}, {1, 2, 3}. Erasing waits because the search iterates
  // over tree_.
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& [id, n] : tree_)
      if (n.parent == gone[i]) gone.push_back(id);
  for (uint32_t id : gone) tree_.erase(id);
  if (std::find(gone.begin(), gone.end(), selected_) != gone.end()) selected_ = 0;
}

void OpenAlarmWindow(ts::UiThread* ui, intptr_t host) {
  if (gAlarm) return;
  try {
    gAlarm = new AlarmWindow(ui, host);
  } catch (const std::exception&) {
    DebugMsg("DlgAlarm() exception!");
    return;
  }
  // Stored before the seam is installed, so the first line through AlarmView already finds its
  // thread.
  gAlarmUi.store(ui);
  ConsumerSeams seams = GetConsumerSeams();
  seams.alarmView = AlarmView;
  SetConsumerSeams(seams);
}

void CloseAlarmWindow() {
  if (!gAlarm) return;
  ConsumerSeams seams = GetConsumerSeams();
  // Cleared only while it is still ours, so a seam installed later by someone else survives.
  if (seams.alarmView == AlarmView) {
    seams.alarmView = nullptr;
    SetConsumerSeams(seams);
  }
  gAlarmUi.store(nullptr);
  const bool popup = !gAlarm->IsChild();
  delete gAlarm;
  gAlarm = nullptr;
  if (popup) DebugMsg("AlarmThread() terminate!");
}

// True means that fn was called, even if it threw; false also covers a window closed before the
// task ran. The captures by reference rely on Send being synchronous.
bool WithAlarmWindow(void (*fn)(AlarmWindow&, void*), void* arg) {
  ts::UiThread* ui = gAlarmUi.load();
  if (!ui) return false;
  bool done = false;
  ui->Send([&] {
    if (!gAlarm) return;
    try {
      fn(*gAlarm, arg);
    } catch (const std::exception&) {
      DebugMsg("DlgAlarm() exception!");
    }
    done = true;
  });
  return done;
}

void RaiseAlarmWindow() {
  WithAlarmWindow([](AlarmWindow& w, void*) { w.Restore(); }, nullptr);
}
