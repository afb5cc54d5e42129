// The alarm window: three tabs (the message list, the state list with one
// row per object in alarm, and the diagnostics tree of the shared registry,
// from which the registry item editor opens). A child of the host program's
// window, or a popup of its own. The model lives on the UI thread; the
// UiHost shows it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/Registry.h"

namespace ts {
class UiThread;
}

struct AlarmRow {
  std::string text;
  int image;       // event type + 17
  uint32_t param;  // object id (state list), 0 (message list)
};

class AlarmWindow : public RegTreeView {
 public:
  static constexpr int kMaxMessages = 200;
  static constexpr uint32_t kTreeTimer = 1961;
  static constexpr uint32_t kTreeMs = 500;
  enum Tab { kMessages = 0, kStates = 1, kDiagnostics = 2 };
  struct Node {
    uint32_t parent;
    std::string text;
    uint32_t image;
  };

  // Opens as the window does: the diagnostics tab, the tree filled; a popup
  // starts minimized.
  AlarmWindow(ts::UiThread* ui, intptr_t host);
  ~AlarmWindow() override;

  const std::string& Title() const { return title_; }
  bool IsChild() const { return host_ != 0; }
  intptr_t Host() const { return host_; }
  bool Visible() const { return visible_; }
  bool Minimized() const { return minimized_; }
  int SelectedTab() const { return tab_; }
  const std::vector<std::string>& Tabs() const { return tabs_; }
  const std::deque<AlarmRow>& Messages() const { return messages_; }
  const std::vector<AlarmRow>& States() const { return states_; }
  const std::map<uint32_t, Node>& Tree() const { return tree_; }
  uint32_t SelectedNode() const { return selected_; }
  bool EditorOpen() const { return editorOpen_; }

  // Copy data from MsgAlarm: the object id with the event type in bits
  // 24-27, and "[time]  text" (NULL removes the object's row).
  void CopyData(uint32_t word, const char* text);
  void SelectTab(int tab);
  // Minimizing hides the window; restoring shows and raises it.
  void Minimize();
  void Restore();
  // The user's close is ignored.
  void Close() {}
  // Tree selection, double click and the context menus.
  void SelectNode(uint32_t node);
  void DoubleClick();
  void MessageListMenu();
  void TreeMenu();
  // One tick of the tree timer.
  void Tick();

  // RegTreeView
  uint32_t SetTreeText(uint32_t parent, uint32_t node, const std::string& text) override;
  void SetItemTreeIcon(uint32_t node, uint32_t image) override;
  void DeleteNode(uint32_t node) override;

 private:
  void Changed();
  void OpenEditor();

  ts::UiThread* ui_;
  intptr_t host_;
  std::string title_;
  std::vector<std::string> tabs_;
  int tab_ = kDiagnostics;
  bool visible_ = true;
  bool minimized_ = false;
  std::deque<AlarmRow> messages_;
  std::vector<AlarmRow> states_;
  std::map<uint32_t, Node> tree_;
  uint32_t nextNode_ = 1;
  uint32_t selected_ = 0;
  bool editorOpen_ = false;
};

// The journal title: "[%d] %s журнал" of the instance number and the
// installation name.
std::string AlarmTitle();
// Opens this process's alarm window on the UI thread (from its task).
void OpenAlarmWindow(ts::UiThread* ui, intptr_t host);
void CloseAlarmWindow();
// Runs `fn` with this process's alarm window on its thread; false when there is none.
bool WithAlarmWindow(void (*fn)(AlarmWindow&, void*), void* arg);
// RefreshCash(5): restores and raises the alarm window.
void RaiseAlarmWindow();
