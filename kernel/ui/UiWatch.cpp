#include "ui/UiWatch.h"

#include <cstdio>
#include <map>
#include <string>

#include "Clock.h"
#include "base/Registry.h"
#include "base/UiHost.h"
#include "cache/CashQue.h"
#include "main/SMsgProcess.h"
#include "ui/DlgAlarm.h"
#include "ui/DlgProcReg1.h"
#include "ui/KernelWnd.h"

namespace {

class PrintingHost : public ts::UiHost {
 public:
  PrintingHost(UiPrint print, void* context) : print_(print), context_(context) {}
  void ShowMessage(const std::string& title, const std::string& text) override { Say("box [" + title + "] " + text); }
  int Ask(const std::string& title, const std::string& text, int defaultAnswer) override {
    Say("question [" + title + "] " + text);
    return defaultAnswer;
  }
  void KernelWindow(const std::string& title, bool visible) override {
    Say(visible ? "title: " + title : std::string("title hidden"));
  }
  void AlarmChanged(const AlarmWindow& w) override {
    // New rows only: the message list's newest, and states that changed.
    if (!w.Messages().empty() && w.Messages().front().text != lastMessage_) {
      lastMessage_ = w.Messages().front().text;
      Say("alarm: " + lastMessage_);
    }
    std::map<uint32_t, std::string> now;
    for (const AlarmRow& r : w.States()) {
      now[r.param] = r.text;
      if (states_[r.param] != r.text) Say("state " + std::to_string(r.param) + ": " + r.text);
    }
    for (const auto& [oid, text] : states_)
      if (!text.empty() && !now.count(oid)) Say("state " + std::to_string(oid) + " cleared");
    states_ = now;
  }

 private:
  void Say(const std::string& line) {
    if (print_) print_(line.c_str(), context_);
  }
  UiPrint print_;
  void* context_;
  std::string lastMessage_;
  std::map<uint32_t, std::string> states_;
};

}  // namespace

TS_EXPORT int UiWatch(UiPrint print, void* context, const volatile int* stop) {
  if (!CurCashQueInit()) return 0;
  PrintingHost host(print, context);
  ts::SetUiHost(&host);
  InitDialog(0);
  while (!stop || !*stop) {
    while (SMsgProcess()) {
    }
    ts::SleepMs(50);
  }
  EndDialog();
  ts::SetUiHost(nullptr);
  return 1;
}

TS_EXPORT int UiRegEdit(const char* path, const char* value, UiPrint print, void* context) {
  auto say = [&](const std::string& line) {
    if (print) print(line.c_str(), context);
  };
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\' || c == '/') c = '%';
  const uint32_t item = MyRegInit() ? MyRegOpen(0, p.c_str(), 0) : 0;
  if (!item) {
    say(std::string("no registry item ") + (path ? path : ""));
    return 1;
  }
  RegEditorDlg dlg(item);
  say(dlg.Name() + " = " + dlg.Original());
  if (!value) return 0;
  if (dlg.PickersShown()) {
    // A time item: "YYYY-MM-DD", "HH:MM:SS" or both, as the pickers take them.
    int y, mo, d, h, mi, s;
    if (std::sscanf(value, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6 ||
        std::sscanf(value, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
      dlg.SetDate(y, mo, d);
      dlg.SetTime(h, mi, s);
    } else if (std::sscanf(value, "%d-%d-%d", &y, &mo, &d) == 3) {
      dlg.SetDate(y, mo, d);
    } else if (std::sscanf(value, "%d:%d:%d", &h, &mi, &s) == 3) {
      dlg.SetTime(h, mi, s);
    } else {
      say(std::string("'") + value + "' is no date or time");
      return 2;
    }
  } else {
    dlg.SetEdit(value);
  }
  if (!dlg.Save()) {
    say(dlg.Refusal());
    return 2;
  }
  RegEditorDlg after(item);
  say(after.Name() + " = " + after.Original());
  return 0;
}
