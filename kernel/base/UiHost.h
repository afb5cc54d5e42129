// What a window of the kernel would show, handed to the host program.
// There are no windows here: the host (or a test) installs a UiHost that
// receives the texts and answers prompts; the default one writes them to the
// thread-log ring and takes the default answer at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LoginDlg;
class AlarmWindow;
class RegEditorDlg;

namespace ts {

class UiHost {
 public:
  virtual ~UiHost() = default;
  // An information box with the single button OK (the user acknowledges it).
  virtual void ShowMessage(const std::string& title, const std::string& text);
  // A question; answers one of the caller's button codes. The default host
  // answers `defaultAnswer` without waiting.
  virtual int Ask(const std::string& title, const std::string& text, int defaultAnswer);
  // The modal login dialog: the host shows it and drives it until it is
  // closed. False when it can't be shown. The default host cancels it.
  virtual bool RunLogin(LoginDlg& dialog);

  // The kernel window (on its own thread): its title and whether it is
  // shown. The default host logs title changes.
  virtual void KernelWindow(const std::string& title, bool visible);
  // The alarm window changed (rows, tab, shown state). Called on the window's
  // thread, where the model may be read. The default host logs new rows.
  virtual void AlarmChanged(const AlarmWindow& window);
  // A popup menu at the cursor: the index of the command chosen, -1 none.
  // The default host chooses none.
  virtual int PopupMenu(const std::vector<std::string>& commands);
  // The modal registry item editor, driven until closed. The default host
  // cancels it.
  virtual bool RunRegEditor(RegEditorDlg& dialog);
  // Whether a window handle the host gave is still a window. The default
  // host takes every handle but 0 as one.
  virtual bool IsWindow(intptr_t handle);
  // Enables or disables a window of the host. The default host logs it.
  virtual void EnableWindow(intptr_t handle, bool enable);
};

// The host in force: the default one unless SetUiHost installed another.
UiHost& GetUiHost();
// Installs a host for this process; nullptr restores the default.
void SetUiHost(UiHost* host);

}  // namespace ts
