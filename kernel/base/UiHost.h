// What a window of the kernel would show, handed to the host program.
// There are no windows here: the host (or a test) installs a UiHost that
// receives the texts and answers prompts; the default one writes them to the
// thread-log ring and takes the default answer at once.
#pragma once

#include <string>

class LoginDlg;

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
};

// The host in force: the default one unless SetUiHost installed another.
UiHost& GetUiHost();
// Installs a host for this process; nullptr restores the default.
void SetUiHost(UiHost* host);

}  // namespace ts
