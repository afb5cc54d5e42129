/*
 * Gives the kernel something to call in place of windows: without an installed host, calls reach
 * gDefaultHost, which answers at once and leaves traces in the thread-log ring. GetUiHost looks
 * the host up anew, so a change by SetUiHost counts from the next lookup. The pointer is not owned
 * here; a host must outlive its use.
 */
#include "base/UiHost.h"

#include <atomic>

#include "base/ThrLog.h"
#include "base/Users.h"
#include "ui/DlgAlarm.h"
#include "ui/DlgProcReg1.h"

namespace ts {

namespace {
UiHost gDefaultHost;
std::atomic<UiHost*> gHost{nullptr};

// The ring keeps 239 characters per record, so a long title or text loses its end.
void Trace(const char* kind, const std::string& title, const std::string& text) {
  std::string line = std::string(kind) + " [" + title + "] " + text + "\n";
  ThrLog(2, line.c_str());
}
}  // namespace

void UiHost::ShowMessage(const std::string& title, const std::string& text) {
  Trace("MessageBox", title, text);
}

int UiHost::Ask(const std::string& title, const std::string& text, int defaultAnswer) {
  Trace("Prompt", title, text);
  return defaultAnswer;
}

bool UiHost::RunLogin(LoginDlg& dialog) {
  Trace("Dialog", dialog.Caption(), dialog.ActiveUser());
  dialog.Cancel();
  // True says the dialog was handled, not that anyone logged in.
  return true;
}

void UiHost::KernelWindow(const std::string& title, bool visible) {
  Trace("Window", visible ? "shown" : "hidden", title);
}

void UiHost::AlarmChanged(const AlarmWindow& window) {
  if (!window.Messages().empty()) Trace("Alarm", window.Title(), window.Messages().front().text);
}

int UiHost::PopupMenu(const std::vector<std::string>&) { return -1; }

bool UiHost::RunRegEditor(RegEditorDlg& dialog) {
  Trace("Dialog", dialog.Caption(), dialog.Name());
  dialog.Cancel();
  return true;
}

bool UiHost::IsWindow(intptr_t handle) { return handle != 0; }

void UiHost::EnableWindow(intptr_t handle, bool enable) {
  Trace("Window", enable ? "enabled" : "disabled", std::to_string(handle));
}

UiHost& GetUiHost() {
  UiHost* host = gHost.load();
  return host ? *host : gDefaultHost;
}

void SetUiHost(UiHost* host) { gHost.store(host); }

}  // namespace ts
