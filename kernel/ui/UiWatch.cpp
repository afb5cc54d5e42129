/*
 * Drives the kernel's window models from plain calls and reports them as lines of text through the
 * caller's print functions. UiWatch follows the alarm window, UiRegEdit shows or changes one
 * registry item, and UiSelect and UiFolders each carry out one text command on a selector and then
 * print its tree. All but UiRegEdit install a local UiHost that stands in for the user, answering
 * questions and picking menu entries, and take it out again before returning. The selector
 * commands go through the models' own menus, so the host must know its choice before a menu is
 * opened.
 */
#include "ui/UiWatch.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Clock.h"
#include "base/Portable.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "base/UiHost.h"
#include "cache/CashQue.h"
#include "db/tesmoradb.h"
#include "main/SMsgProcess.h"
#include "ui/DlgAlarm.h"
#include "ui/DlgProcReg1.h"
#include "ui/KernelWnd.h"
#include "ui/SelectObj.h"
#include "ui/SelectObj2.h"

namespace {

class PrintingHost : public ts::UiHost {
 public:
  PrintingHost(UiPrint print, void* context) : print_(print), context_(context) {}
  void ShowMessage(const std::string& title, const std::string& text) override { Say("box [" + title + "] " + text); }
  int Ask(const std::string& title, const std::string& text, int defaultAnswer) override {
    Say("question [" + title + "] " + text);
    // Nobody is there to answer, so the question is printed and the caller's default is taken.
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
      // states_[...] makes an empty entry for an id not seen before, so a new row prints unless
      // its text is empty. With 5 "low" before and 7 "high" now, this prints "state 7: high" and
      // the loop below "state 5 cleared".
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

// Returns 0 when the cache queue can't be set up, else 1 once *stop is nonzero; with a null stop
// it runs without end. The flag is read only between rounds, each of which handles messages until
// SMsgProcess returns false and then sleeps 50 ms.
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
  // The dialogs end while the host is still installed; host is a local, so it must be unset before
  // returning.
  EndDialog();
  ts::SetUiHost(nullptr);
  return 1;
}

// Returns 0 when the item was shown or saved, 1 when it can't be opened and 2 when the value is
// refused. A null value only shows the item. Refusals go to fail, or to print when fail is null.
TS_EXPORT int UiRegEdit(const char* path, const char* value, UiPrint print, UiPrint fail, void* context) {
  auto say = [&](const std::string& line) {
    if (print) print(line.c_str(), context);
  };
  auto refuse = [&](const std::string& line) {
    if (UiPrint to = fail ? fail : print) to(line.c_str(), context);
  };
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\' || c == '/') c = '%';
  const uint32_t item = MyRegInit() ? MyRegOpen(0, p.c_str(), 0) : 0;
  if (!item) {
    refuse(std::string("no registry item ") + (path ? path : ""));
    return 1;
  }
  RegEditorDlg dlg(item);
  say(dlg.Name() + " = " + dlg.Original());
  if (!value) return 0;
  if (dlg.PickersShown()) {
    // A time item: "YYYY-MM-DD", "HH:MM:SS" or both, as the pickers take them.
    int y, mo, d, h, mi, s;
    // The full forms are tried first because the date form alone would also match the start of
    // "2024-05-06 07:08:09" and lose the time. A date or a time given alone leaves the other
    // picker as it was.
    if (std::sscanf(value, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6 ||
        std::sscanf(value, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
      dlg.SetDate(y, mo, d);
      dlg.SetTime(h, mi, s);
    } else if (std::sscanf(value, "%d-%d-%d", &y, &mo, &d) == 3) {
      dlg.SetDate(y, mo, d);
    } else if (std::sscanf(value, "%d:%d:%d", &h, &mi, &s) == 3) {
      dlg.SetTime(h, mi, s);
    } else {
      refuse(std::string("'") + value + "' is no date or time");
      return 2;
    }
  } else {
    dlg.SetEdit(value);
  }
  if (!dlg.Save()) {
    refuse(dlg.Refusal());
    return 2;
  }
  // A second dialog is opened on the item, so the line shows what is read back and not what was
  // typed.
  RegEditorDlg after(item);
  say(after.Name() + " = " + after.Original());
  return 0;
}

namespace {

// Plays the user for the selector commands: yes_ settles every question, and choose names the menu
// entry to pick. With commanding set, a message box or a missing entry is kept in refusal, where
// the command's caller finds out that it failed.
class AnsweringHost : public ts::UiHost {
 public:
  AnsweringHost(int yes, UiPrint print, UiPrint fail, void* context)
      : yes_(yes), print_(print), fail_(fail ? fail : print), context_(context) {}
  int Ask(const std::string&, const std::string& text, int) override {
    Say(text + (yes_ ? " -> yes" : " -> no"));
    // 6 is the answer yes and 7 is no.
    return yes_ ? 6 : 7;
  }
  // While a command runs, a box is its refusal.
  void ShowMessage(const std::string& title, const std::string& text) override {
    if (!commanding) return Say("box [" + title + "] " + text);
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    refusal = line;
  }
  int PopupMenu(const std::vector<std::string>& commands) override {
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i].rfind(choose, 0) == 0) return static_cast<int>(i);
    if (commanding) refusal = "'" + choose + "' is not offered there";
    return -1;
  }
  void Say(const std::string& line) {
    if (print_) print_(line.c_str(), context_);
  }
  // Why the command failed.
  void Fail(const std::string& line) {
    if (fail_) fail_(line.c_str(), context_);
  }
  std::string choose;
  bool commanding = false;
  std::string refusal;  // why the command did nothing

 private:
  int yes_;
  UiPrint print_, fail_;
  void* context_;
};

// The parent under which the selectors are opened here; WithView, WithFold and TsSetCommand2 must
// be given the same value to reach them.
constexpr intptr_t kTerminal = 1;

void PrintTree(view& v, AnsweringHost& host, uint32_t item, int depth) {
  for (uint32_t c : v.Children(item)) {
    const SelTreeItem* it = v.Item(c);
    const std::string pad(static_cast<size_t>(depth) * 2, ' ');
    // This test has to come before the bit tests, as an error row's all-ones param has the top bit
    // set too. Otherwise the top bit marks an element and the low 31 bits are its id: 0x80000005
    // prints as "- [5]".
    if (it->param == 0xFFFFFFFFu) {
      host.Say(pad + "error: " + it->text);
      continue;
    }
    const uint32_t id = it->param & 0x7FFFFFFF;
    host.Say(pad + ((it->param & 0x80000000u) ? "- [" : "+ [") + std::to_string(id) + "] " + it->text);
    if (it->param & 0x80000000u) continue;
    // The list holds the elements of the selected group, so the group is selected before its rows
    // are read.
    v.SelectTreeItem(c);
    for (const SelListRow& r : v.list()) host.Say(pad + "  - [" + std::to_string(r.id) + "] " + r.text);
    PrintTree(v, host, c, depth + 1);
  }
}

// Finds the tree item of an id by trying the handles from 1 to 99999; 0 means none. The top bit is
// masked off, so groups and elements both match and the lowest handle wins.
uint32_t ItemOf(view& v, uint32_t id) {
  for (uint32_t i = 1; i < 100000; ++i) {
    const SelTreeItem* it = v.Item(i);
    if (it && it->param != 0xFFFFFFFFu && (it->param & 0x7FFFFFFF) == id) return i;
  }
  return 0;
}

// The row of element `id` in its group's list, that list shown; -1 when no
// group lists it.
int ListRowOf(view& v, uint32_t id) {
  // A copy, so that whatever AddItems does to the model's groups can't disturb the loop.
  const std::vector<SelGroup> groups = v.groups();
  for (const SelGroup& g : groups) {
    if (g.id & 0x80000000u) continue;
    v.AddItems(g.id == 0xFFFFFFFFu ? 0 : g.id);
    if (const int row = v.FindRow(id); row >= 0) return row;
  }
  return -1;
}

// A server a command may name: one of the server definitions, "local", or
// none (the local one). A word that is none of them is refused, not taken
// for the local server: it is most often a command mistyped.
bool KnownServer(const char* server, AnsweringHost& host) {
  if (!server || !*server || strcasecmp(server, "local") == 0) return true;
  for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i)
    if (strcasecmp(SrvDef[i].name, server) == 0) return true;
  host.Fail(std::string("unknown server '") + server + "'");
  return false;
}

}  // namespace

// Opens the selector of one kind, carries out the command if there is one, and prints the tree.
// Returns 0 when that went well and 1 when an argument, the opening or the command failed.
TS_EXPORT int UiSelect(int kind, const char* server, const char* command, int yes, UiPrint print, UiPrint fail,
                       void* context) {
  if (kind < 0 || kind > 5) return 1;
  AnsweringHost host(yes, print, fail, context);
  if (!KnownServer(server, host)) return 1;
  ts::SetUiHost(&host);
  int result = 0;
  if (!SelectObj(kTerminal, kind * 4, 1, 0, server)) result = 1;
  const std::string cmd = command ? command : "";
  char word[16] = "", rest[512] = "";
  unsigned a = 0, b = 0;
  const int n = std::sscanf(cmd.c_str(), "%15s %u %u", word, &a, &b);
  // rest is what follows the second word: "rename 12 New name" gives n = 2, a = 12 and rest "New
  // name", while "move 12 3" gives n = 3 and b = 3.
  std::sscanf(cmd.c_str(), "%*s %*u %511[^\n]", rest);
  const std::string w = word;
  if (result == 0 && !cmd.empty()) {
    host.commanding = true;
    const bool known = WithView(kTerminal, [&](view& v) {
      auto groupItem = [&](uint32_t id) { return id ? ItemOf(v, id) : 0; };
      if (w == "add" && n >= 2) {
        if (a && !groupItem(a)) {
          result = 1;
          return;
        }
        // Shows the group's list first, since the list menu works on the list shown; a = 0 skips
        // the tree check above.
        v.AddItems(a);
        host.choose = "Добавить";
        v.ListMenu();
      } else if (w == "group" && n >= 2) {
        if (a && !groupItem(a)) {
          result = 1;
          return;
        }
        if (a) v.SelectTreeItem(groupItem(a));
        // With a group given, it was selected above and gets a new branch; with 0 a new root is
        // asked for.
        host.choose = a ? "Новая ветвь" : "Новый корень";
        v.TreeMenu();
      } else if (w == "rename" && n >= 2 && *rest) {
        if (ItemOf(v, a) || ListRowOf(v, a) >= 0) v.ChangeName(a, rest);
        else result = 1;
      } else if (w == "delete" && n >= 2) {
        // The tree is searched before the lists, because an element may be shown in either and
        // each has its own menu.
        if (const uint32_t item = ItemOf(v, a)) {
          v.SelectTreeItem(item);
          host.choose = "Удалить";
          v.TreeMenu();
        } else if (const int row = ListRowOf(v, a); row >= 0) {
          v.SelectRow(row);
          host.choose = "Удалить";
          v.ListMenu();
        } else {
          result = 1;
        }
      } else if (w == "move" && n >= 3) {
        // A group or element of the tree, or an element of a group's list;
        // the target is a group of the tree (0: the free elements).
        const uint32_t item = ItemOf(v, a), target = ItemOf(v, b);
        const int row = item ? -1 : ListRowOf(v, a);
        if ((!item && row < 0) || !target) {
          result = 1;
          return;
        }
        // A move takes two menu calls: the source is marked in its own menu, then the target is
        // selected and told to take it. refusal is not cleared in between, so a refusal of either
        // step fails the command.
        if (item) {
          v.SelectTreeItem(item);
          host.choose = "Отметить";
          v.TreeMenu();
        } else {
          v.SelectRow(row);
          host.choose = "Пометить";
          v.ListMenu();
        }
        v.SelectTreeItem(target);
        host.choose = "Перенести";
        v.TreeMenu();
      } else {
        result = 1;
      }
    });
    host.commanding = false;
    if (!known || !host.refusal.empty()) result = 1;
    if (result) host.Fail("can't carry out: " + cmd + (host.refusal.empty() ? "" : ": " + host.refusal));
  }
  SelectObj(kTerminal, kind * 4, 1, 0, server);
  WithView(kTerminal, [&](view& v) { PrintTree(v, host, 0, 0); });
  // The views go before the host is unset, so none of them is left to call a host that no longer
  // exists.
  TsSetEvent(0, nullptr, 0, 0);
  DropViews();
  ts::SetUiHost(nullptr);
  return result;
}

namespace {

void PrintFolders(fold& f, AnsweringHost& host, uint32_t item, int depth) {
  for (uint32_t c : f.Children(item)) {
    const FoldItem* it = f.Item(c);
    const std::string pad(static_cast<size_t>(depth) * 2, ' ');
    // The sign tells the kinds apart: param -3 prints as "[group 3]", param 12 as the object
    // "[12]".
    if (it->param < 0) host.Say(pad + "+ [group " + std::to_string(-it->param) + "] " + it->text);
    else host.Say(pad + "- [" + std::to_string(it->param) + "] " + it->text);
    PrintFolders(f, host, c, depth + 1);
  }
}

// Finds the tree item whose param is exactly this, sign included, so a group is looked for by
// minus its number; 0 means none.
uint32_t FoldItemOf(fold& f, int32_t param) {
  for (uint32_t i = 1; i < 100000; ++i)
    if (const FoldItem* it = f.Item(i); it && it->param == param) return i;
  return 0;
}

// Whether `user` is a user of the installation that a view file can name:
// an existing row of TB_User (ids the selector's flags carry), or the
// primary user (1) while the table has no row yet (its row comes with the
// first load of the users).
bool KnownUser(int user, AnsweringHost& host) {
  // 0x7FF is the largest id that fits the 11 bits UiFolders packs into its flags.
  if (user >= 1 && user <= 0x7FF) {
    try {
      tesmora db;
      db.Open("TesmoraCNF");
      db.Execute("SELECT UserId FROM TB_User WHERE UserId=%d AND Exist=1", user);
      bool found = db.Fetch() == 0;
      if (!found && user == 1) {
        db.Execute("SELECT COUNT(*) FROM TB_User");
        // User 1 passes without a row only when the table is empty. If it holds other rows, or
        // user 1 is there with Exist not 1, the user is refused.
        found = db.Fetch() == 0 && db.GetInt(1) == 0;
      }
      db.Close();
      if (found) return true;
    } catch (const std::exception& e) {
      host.Fail(std::string("can't read the users: ") + e.what());
      return false;
    }
  }
  host.Fail("unknown user " + std::to_string(user));
  return false;
}

// A file's bytes; false when it is not there.
bool FileBytes(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A missing file leaves *out untouched, while an empty one gives true and no bytes; PutBack
  // relies on that difference to choose between removing and rewriting.
  if (!f) return false;
  out->clear();
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  std::fclose(f);
  return true;
}

// The view file as it was before a command that failed: its bytes put
// back, or the file made meanwhile removed.
void PutBack(const std::string& path, bool had, const std::string& bytes) {
  std::string now;
  if (!FileBytes(path, &now)) return;
  if (!had) {
    unlink(path.c_str());
    return;
  }
  if (now == bytes) return;
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  // The bytes go to a temporary file that then replaces the view file by rename, so a failed write
  // can't leave it half written.
  std::FILE* f = CreateDataFile(tmp.c_str()) ? std::fopen(tmp.c_str(), "wb") : nullptr;
  const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write.
  if (f && std::fclose(f) != 0) f = nullptr;
  if (!written || !f || std::rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace

// Opens the folder selector of one user and subject, carries out the command if there is one, and
// prints the groups. Returns 0, or 1 after a failure, when the view file is put back as it was.
TS_EXPORT int UiFolders(int user, int subject, const char* server, const char* command, UiPrint print,
                        UiPrint fail, void* context) {
  AnsweringHost host(0, print, fail, context);
  if (!KnownServer(server, host) || !KnownUser(user, host)) return 1;
  // User 5 with subject 3 gives 83. The largest user id ends at bit 14, so bit 15, which would
  // allow the server choice, stays clear.
  const int flags = ((user & 0x7FF) << 4) | (subject & 15);
  std::string file, before;
  {
    // This selector serves only to work out the file's name, so that its bytes can be read before
    // SelectObj2 or a command has a chance to change them.
    fold named(kTerminal);
    named.Configure(flags, 0, 0, server);
    file = named.FileName();
  }
  const bool had = FileBytes(file, &before);
  ts::SetUiHost(&host);
  int result = 0;
  // The range is checked on the raw subject, because the mask above turns 16 into 0.
  if (user < 0 || subject < 0 || subject > 15 || !SelectObj2(kTerminal, flags, 1, 0, server)) result = 1;
  const std::string cmd = command ? command : "";
  char word[16] = "", attr[128] = "", rest[1024] = "";
  int a = 0, b = 0;
  // The id is signed and names a node directly, so "rename -3 Name" renames group 3.
  const int n = std::sscanf(cmd.c_str(), "%15s %d", word, &a);
  const std::string w = word;
  if (result == 0 && !cmd.empty()) {
    if (w == "get" && n == 2 && std::sscanf(cmd.c_str(), "%*s %*d %127s", attr) == 1) {
      char buf[kFoldAttrMax + 1] = "";
      const int r = TsSetCommand2(0, a, attr, buf, nullptr, kTerminal);
      if (r == 1) host.Say(std::string(attr) + " = " + buf);
      else result = 1;
    } else if (w == "set" && n == 2 && std::sscanf(cmd.c_str(), "%*s %*d %127s %1023[^\n]", attr, rest) >= 1) {
      // A set without a value is accepted and passes an empty string, as rest starts out empty.
      if (TsSetCommand2(1, a, attr, rest, nullptr, kTerminal) != 1) result = 1;
    } else {
      const bool known = WithFold(kTerminal, [&](fold& f) {
        if (w == "addgroup") {
          host.choose = "Add group";
          const size_t before = f.nodes().size();
          f.Menu();
          // The menu call reports nothing, so a node count that hasn't grown is taken as the
          // failure.
          if (f.nodes().size() == before) result = 1;
        } else if (w == "rename" && n == 2 && std::sscanf(cmd.c_str(), "%*s %*d %1023[^\n]", rest) == 1) {
          if (!f.ExistInTree(a)) result = 1;
          else f.ChangeName(a, rest);
        } else if (w == "move" && n == 2 && std::sscanf(cmd.c_str(), "%*s %*d %d", &b) == 1) {
          // The target is given as a plain group number: "move 12 3" looks for params 12 and -3.
          // The a < 1 test keeps groups from being moved.
          const uint32_t item = FoldItemOf(f, a), group = FoldItemOf(f, -b);
          if (!item || !group || a < 1) {
            result = 1;
            return;
          }
          f.SelectItem(item);
          host.choose = "Mark";
          f.Menu();
          f.SelectItem(group);
          host.choose = "Add '";
          f.Menu();
        } else {
          result = 1;
        }
      });
      if (!known) result = 1;
    }
    if (result) host.Fail("can't carry out: " + cmd);
  }
  // A failed command still gets the folders printed; only a plain listing whose selector didn't
  // open prints none.
  if (result == 0 || !cmd.empty()) {
    SelectObj2(kTerminal, flags, 1, 0, server);
    WithFold(kTerminal, [&](fold& f) { PrintFolders(f, host, 0, 0); });
  }
  DropFolds();
  ts::SetUiHost(nullptr);
  // Done after DropFolds, so no selector is left that could write the file again once its old
  // bytes are back.
  if (result) PutBack(file, had, before);
  return result;
}
