#include "base/UiHost.h"

#include <atomic>

#include "base/ThrLog.h"
#include "base/Users.h"

namespace ts {

namespace {
UiHost gDefaultHost;
std::atomic<UiHost*> gHost{nullptr};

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
  return true;
}

UiHost& GetUiHost() {
  UiHost* host = gHost.load();
  return host ? *host : gDefaultHost;
}

void SetUiHost(UiHost* host) { gHost.store(host); }

}  // namespace ts
