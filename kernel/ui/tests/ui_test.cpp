// The kernel window, the alarm window and the registry editor as models on
// their UI thread, driven as the main thread and other processes drive them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "TestKit.h"
#include "base/Registry.h"
#include "base/SMsg.h"
#include "base/UiHost.h"
#include "cache/CurCashProcess.h"
#include "main/MainTred.h"
#include "main/SMsgProcess.h"
#include "tests/CommandFixture.h"
#include "ui/DlgAlarm.h"
#include "ui/DlgProcReg1.h"
#include "ui/KernelWnd.h"

namespace {

// Runs the kernel window, the alarm window and the registry editor without a screen, through the
// calls the main thread and other processes use. InitDialog in SetUp starts the windows on their
// own thread and EndDialog stops them; RecordingHost receives what they would show and answers
// menus and editors. Time comes from a fake clock that moves only when a test advances it, so a
// test that waits for a periodic refresh must move the clock and also give the UI thread real time
// to run. Code for the alarm window goes through Alarm().
class RecordingHost : public ts::UiHost {
 public:
  // Titles can arrive on another thread than the one reading them in Title(), hence the mutex. A
  // hidden window is recorded as "<hidden>", whatever its title.
  void KernelWindow(const std::string& title, bool visible) override {
    std::lock_guard<std::mutex> l(mu);
    titles.push_back(visible ? title : "<hidden>");
  }
  int PopupMenu(const std::vector<std::string>& commands) override {
    menus.push_back(commands);
    return menuAnswer;
  }
  // `editor` acts as the user of the dialog; without one the dialog is cancelled. Openings are
  // counted in both cases.
  bool RunRegEditor(RegEditorDlg& dlg) override {
    ++editors;
    if (editor) editor(dlg);
    else dlg.Cancel();
    return true;
  }
  std::string Title() {
    std::lock_guard<std::mutex> l(mu);
    return titles.empty() ? "" : titles.back();
  }
  std::mutex mu;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> menus;
  int menuAnswer = -1;
  int editors = 0;
  std::function<void(RegEditorDlg&)> editor;
};

class Ui : public CommandTest {
 protected:
  // Clock and host are installed and the registry is set up before InitDialog, because the windows
  // use them from their first moment.
  void SetUp() override {
    CommandTest::SetUp();
    ts::SetClock(&clock_);
    ts::SetUiHost(&host_);
    ASSERT_EQ(MyRegInit(), 1);
    InitDialog(0);
    ASSERT_TRUE(KernelWindowExists());
  }
  // The windows end first: they must not run on once host_ and clock_ are taken away. The shutdown
  // flag is in shared memory and is cleared here in case a test stopped early with it set.
  void TearDown() override {
    EndDialog();
    ts::SetUiHost(nullptr);
    ts::SetClock(nullptr);
    std::atomic_ref<uint32_t>(TsShared().bShutdown).store(0);
    CommandTest::TearDown();
  }
  // Reads the alarm window on its thread.
  void Alarm(const std::function<void(AlarmWindow&)>& fn) {
    // WithAlarmWindow takes a plain function and a void pointer, so the std::function travels by
    // address and is cast back inside. That relies on `fn` having run by the time the call
    // returns, as do the tests, which read captured variables straight afterwards.
    auto call = [](AlarmWindow& w, void* arg) { (*static_cast<const std::function<void(AlarmWindow&)>*>(arg))(w); };
    ASSERT_TRUE(WithAlarmWindow(call, const_cast<std::function<void(AlarmWindow&)>*>(&fn)));
  }
  // The tree node whose text starts with `prefix`, 0 without one.
  uint32_t Node(const std::string& prefix) {
    // If several nodes start with the prefix, the last one visited wins; a prefix such as "FIRST:
    // 5" includes the value to be exact.
    uint32_t found = 0;
    Alarm([&](AlarmWindow& w) {
      for (const auto& [id, n] : w.Tree())
        if (n.text.rfind(prefix, 0) == 0) found = id;
    });
    return found;
  }
  void Tick(uint32_t ms) {
    // Moving the clock alone is not enough: without the real pause the UI thread might not see
    // this time before the next step.
    clock_.Advance(ms);
    usleep(40000);  // the UI thread looks at the clock every 10 ms
  }

  ts::FakeClock clock_{1600000000};
  RecordingHost host_;
};

TEST_F(Ui, StatusLinesTitleTheWindow) {
  // The lines need different ticks, as the newest tick decides the title.
  for (int i = 1; i <= 9; ++i) {
    _ViewMessage(("line " + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
    clock_.Advance(10);
  }
  // Eight slots: the ninth never shows, the newest of the eight is the title.
  EXPECT_EQ(host_.Title(), "line 8");
  bool visible = false;
  EXPECT_EQ(KernelWindowTitle(&visible), "line 8");
  EXPECT_TRUE(visible);
  _CloseMessage(3);
  EXPECT_EQ(host_.Title(), "line 8");
  for (const vmsgslot& s : CashQue->VMsg) EXPECT_STRNE(s.Text, "line 9");

  // 100 characters are cut to 79.
  _ViewMessage(std::string(100, 'x').c_str(), 1);
  EXPECT_EQ(host_.Title(), std::string(79, 'x'));
  CloseAllMessage(0);
  EXPECT_EQ(host_.Title(), "<hidden>");
  KernelWindowTitle(&visible);
  EXPECT_FALSE(visible);

  // Ticks that wrapped: the newer line is the one with the smaller tick.
  clock_.Advance((uint64_t{1} << 32) - 50 - (clock_.MonotonicMs() & 0xFFFFFFFF));
  // The clock now stands 50 ms before its low 32 bits wrap, and 100 ms later they read 50. A plain
  // "larger tick is newer" would keep the old line as the title.
  _ViewMessage("before the wrap", 11);
  clock_.Advance(100);
  _ViewMessage("after the wrap", 12);
  EXPECT_EQ(host_.Title(), "after the wrap");
}

TEST_F(Ui, LinesOfAnotherProcessReachTheTitle) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A forked copy of a threaded process: no locks, no allocation; it
    // fills a free slot as _ViewMessage does and ends.
    for (vmsgslot& s : CashQue->VMsg) {
      uint32_t free = 0;
      // Tick 0 means free. Swapping it for 1 claims the slot, so two processes cannot fill the
      // same one.
      if (!std::atomic_ref<uint32_t>(s.tick).compare_exchange_strong(free, 1)) continue;
      std::atomic_ref<uint32_t>(s.tid).store(77);
      // 20 characters and the terminator.
      std::memcpy(s.Text, "from another process", 21);
      // Stored last, after thread id and text, so that a real tick appears only on a complete
      // line. The | 2 keeps the value away from 0 (free) and 1 (claimed): a tick of 0 becomes 2,
      // and 1 becomes 3.
      std::atomic_ref<uint32_t>(s.tick).store(static_cast<uint32_t>(clock_.MonotonicMs()) | 2);
      break;
    }
    // Ends the child without running the exit handlers and destructors that belong to the parent's
    // copy of the test.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child wrote to shared memory without telling the window, which can find the line only by
  // looking at the slots as time passes.
  Tick(300);
  EXPECT_TRUE(tk::WaitFor([&] { return host_.Title() == "from another process"; }, 5000)) << host_.Title();
  // Screen-message lines of any process, through the ring.
  Send2SMsg("VMSG=\"through the ring\" TID=78");
  // Makes the ring's line newer than the child's; the loop then empties the ring until SMsgProcess
  // has nothing left.
  clock_.Advance(10);
  while (SMsgProcess()) {
  }
  EXPECT_EQ(host_.Title(), "through the ring");
}

TEST_F(Ui, ValueQueriesAnswerFromTheCache) {
  {
    // The lock covers the fields while they are filled in and is released at the end of this
    // block, before the window is asked for them.
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 55, 1);
    ASSERT_NE(e, nullptr);
    e->vCur = 1.5;
    e->tCur = 1234567;
  }
  // The answer is an integer, so the value comes as the bits of a float: 1.5 is 0x3FC00000. In the
  // next query 0x37 is 55, below the kind bits.
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryValue, 55, 0), 0x3FC00000);
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryValue, 0x10000037, 0), 0x3FC00000);  // kind bits ignored
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryTime, 55, 0), 1234567);
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryValue, 56, 0), -2);
  // While the flag is set, even an item that is in the cache answers -2, the same as a missing
  // one.
  std::atomic_ref<uint32_t>(TsShared().bShutdown).store(1);
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryTime, 55, 0), -2);
  std::atomic_ref<uint32_t>(TsShared().bShutdown).store(0);
  CurCashDel(kKindParam, 55);
  EXPECT_EQ(SendKernelWindow(ClassSRI, kQueryValue, 55, 0), -2);
  // A window that does not exist gives 0, not -2.
  EXPECT_EQ(SendKernelWindow("TesmoraKernel999", WM_KERNELSTATUS, 1, 0), 0);
}

TEST_F(Ui, AlarmListsKeepTheirRules) {
  Alarm([](AlarmWindow& w) {
    EXPECT_FALSE(w.IsChild());
    EXPECT_TRUE(w.Minimized());
    EXPECT_EQ(w.SelectedTab(), AlarmWindow::kDiagnostics);
    EXPECT_EQ(w.Tabs().size(), 3u);
    EXPECT_EQ(w.Title(), AlarmTitle());
  });
  // Entries for object 0 go to the message list, newest first. It holds 200, so of these 201 the
  // first is pushed out and "entry 2" is last.
  for (int i = 1; i <= 201; ++i) MsgAlarm(nullptr, 0, 1, 1600000000, ("entry " + std::to_string(i)).c_str());
  MsgAlarm(nullptr, 9, 2, 1600000000, "too high");
  // An object has one state row: the second report for 9 replaces the text of the first. Object 10
  // comes later and stands before it.
  MsgAlarm(nullptr, 9, 2, 1600000000, "far too high");
  MsgAlarm(nullptr, 10, 1, 1600000000, "low");
  Alarm([](AlarmWindow& w) {
    ASSERT_EQ(w.Messages().size(), 200u);
    EXPECT_NE(w.Messages().front().text.find("]  entry 201"), std::string::npos);
    EXPECT_NE(w.Messages().back().text.find("]  entry 2"), std::string::npos);
    EXPECT_EQ(w.Messages().front().image, 18);
    ASSERT_EQ(w.States().size(), 2u);
    EXPECT_EQ(w.States()[1].param, 9u);
    EXPECT_NE(w.States()[1].text.find("]  far too high"), std::string::npos);
    EXPECT_EQ(w.States()[1].image, 19);
  });
  // Level 0 removes the object's state row, leaving only the one of object 10.
  MsgAlarm(nullptr, 9, 0, 1600000000, nullptr);
  while (SMsgProcess()) {
  }  // what set-up logged
  Send2SMsg("SMSG=\"it's hot\" OID=0 TM=1600000000 EVT=3");
  while (SMsgProcess()) {
  }
  host_.menuAnswer = 0;
  Alarm([](AlarmWindow& w) {
    ASSERT_EQ(w.States().size(), 1u);
    EXPECT_EQ(w.States()[0].param, 10u);
    // The apostrophe in the text arrives as "|".
    EXPECT_NE(w.Messages().front().text.find("it|s hot"), std::string::npos) << w.Messages().front().text;
    w.Minimize();
    EXPECT_FALSE(w.Visible());
    w.MessageListMenu();  // "Delete all"
    EXPECT_TRUE(w.Messages().empty());
  });
  EXPECT_EQ(host_.menus.back(), std::vector<std::string>{"Delete all"});
  // This brings the minimized window back, as the following check shows.
  EXPECT_EQ(RefreshCash(5), 1);
  Alarm([](AlarmWindow& w) {
    EXPECT_TRUE(w.Visible());
    EXPECT_FALSE(w.Minimized());
  });
}

TEST_F(Ui, AlarmWindowInsideAHostWindow) {
  // SetUp started the windows with host 0, a window of its own that begins minimized. They are
  // ended before being started again inside window 4711, where the alarm window is a child and not
  // minimized.
  EndDialog();
  InitDialog(4711);
  Alarm([](AlarmWindow& w) {
    EXPECT_TRUE(w.IsChild());
    EXPECT_EQ(w.Host(), 4711);
    EXPECT_FALSE(w.Minimized());
    EXPECT_EQ(w.SelectedTab(), AlarmWindow::kDiagnostics);
  });
}

TEST_F(Ui, TreeFollowsTheRegistryUntilShutdown) {
  int32_t five = 5, six = 6;
  MyRegCrKey(0, "UITEST%FIRST", kRegInt, &five);
  Tick(600);
  EXPECT_TRUE(tk::WaitFor([&] { return Node("FIRST: 5") != 0; }, 5000));
  MyRegCrKey(0, "UITEST%FIRST", kRegInt, &six);
  Tick(600);
  EXPECT_TRUE(tk::WaitFor([&] { return Node("FIRST: 6") != 0; }, 5000));
  std::atomic_ref<uint32_t>(TsShared().bShutdown).store(1);
  // Lets the window see the flag before SECOND is created. The two later ticks then leave enough
  // time for a tree that was still refreshing to show it.
  Tick(600);
  MyRegCrKey(0, "UITEST%SECOND", kRegInt, &five);
  Tick(600);
  Tick(600);
  EXPECT_EQ(Node("SECOND"), 0u);
}

TEST_F(Ui, EditorOpensFromTheTreeOneAtATime) {
  int32_t minus5 = -5;
  const uint32_t item = MyRegCrKey(0, "UITEST%INT", kRegInt, &minus5);
  ASSERT_NE(item, 0u);
  Tick(600);
  ASSERT_TRUE(tk::WaitFor([&] { return Node("INT: ") != 0; }, 5000));
  const uint32_t node = Node("INT: ");
  // Runs inside DoubleClick, while the outer Alarm() call is still going on, so the Alarm() in
  // here is a nested one. The count of one editor afterwards shows that the inner DoubleClick
  // opened nothing.
  host_.editor = [&](RegEditorDlg& dlg) {
    EXPECT_EQ(dlg.Original(), "-5");
    EXPECT_EQ(dlg.Edit(), "-5");
    // A second request while this one is open opens nothing.
    Alarm([](AlarmWindow& w) {
      EXPECT_TRUE(w.EditorOpen());
      w.DoubleClick();
    });
    dlg.SetEdit("7");
    EXPECT_TRUE(dlg.Save());
  };
  Alarm([&](AlarmWindow& w) {
    w.SelectNode(node);
    w.DoubleClick();
  });
  EXPECT_EQ(host_.editors, 1);
  int32_t v = 0;
  MyRegGetVal(item, "", &v, 4, nullptr);
  EXPECT_EQ(v, 7);

  // The tree's menu opens it only when its command is chosen.
  host_.editor = nullptr;
  // The node chosen earlier is still selected, so the menu acts on it. -1 is a menu closed without
  // a choice, 0 its first command.
  host_.menuAnswer = -1;
  Alarm([](AlarmWindow& w) { w.TreeMenu(); });
  EXPECT_EQ(host_.editors, 1);
  EXPECT_EQ(host_.menus.back(), std::vector<std::string>{"Изменить значение"});
  host_.menuAnswer = 0;
  Alarm([](AlarmWindow& w) { w.TreeMenu(); });
  EXPECT_EQ(host_.editors, 2);
}

TEST_F(Ui, EditorShowsAndStoresByType) {
  int32_t minus5 = -5;
  float f25 = 2.5f;
  const uint32_t t0 = 1600000000;
  const uint32_t iInt = MyRegCrKey(0, "UITEST%I", kRegInt, &minus5);
  const uint32_t iFloat = MyRegCrKey(0, "UITEST%F", kRegFloat, &f25);
  const uint32_t iTime = MyRegCrKey(0, "UITEST%T", kRegTime, &t0);
  // Text is passed as a format and its arguments, the other types as a pointer to the value.
  const uint32_t iText = MyRegCrKey(0, "UITEST%S", kRegText, "%s", "abc");

  RegEditorDlg i(iInt);
  EXPECT_EQ(i.Caption(), "Редактор реестра Tesmora");
  EXPECT_EQ(i.Name(), "REGROOT\\UITEST\\I");
  EXPECT_TRUE(i.EditShown() && i.SpinShown() && !i.PickersShown());
  // Changes the edit field only; the registry still holds -5, as checked after Cancel.
  i.Spin(1);
  EXPECT_EQ(i.Edit(), "-4");
  i.SetEdit("abc");
  EXPECT_FALSE(i.Save());  // no number: refused, the value stays
  EXPECT_FALSE(i.Refusal().empty());
  i.Cancel();
  int32_t v = 0;
  MyRegGetVal(iInt, "", &v, 4, nullptr);
  EXPECT_EQ(v, -5);

  RegEditorDlg f(iFloat);
  EXPECT_EQ(f.Original(), "2.5");
  EXPECT_EQ(f.Edit(), "2.5");
  // A refused Save leaves the dialog usable: the same one then stores 0.25. That number is exact
  // in binary, so comparing with == is sound.
  f.SetEdit("x1");
  EXPECT_FALSE(f.Save());
  f.SetEdit("0.25");
  EXPECT_TRUE(f.Save());
  float fv = 0;
  MyRegGetVal(iFloat, "", &fv, 4, nullptr);
  EXPECT_EQ(fv, 0.25f);

  // A new time of day keeps the date.
  RegEditorDlg t(iTime);
  EXPECT_TRUE(t.PickersShown() && !t.EditShown());
  // 1600000000 is at second 40 of its minute, so the new second is (40 + 30) % 60 = 10. The time
  // moves back by 30 within the same minute and cannot cross into another day.
  t.SetTime(t.Hour(), t.Minute(), (t.Second() + 30) % 60);
  const int day = t.Day();
  EXPECT_TRUE(t.Save());
  uint32_t tv = 0;
  MyRegGetVal(iTime, "", &tv, 4, nullptr);
  EXPECT_EQ(RegEditorDlg(iTime).Day(), day);
  EXPECT_NE(tv, t0);
  EXPECT_LT(tv > t0 ? tv - t0 : t0 - tv, 60u);

  RegEditorDlg s(iText);
  EXPECT_EQ(s.Original(), "abc");
  s.SetEdit("def");
  s.Cancel();
  // After Cancel the dialog is finished: Save returns false and "def" is not stored.
  EXPECT_FALSE(s.Save());
  char text[16] = "";
  MyRegGetVal(iText, "", text, sizeof text, nullptr);
  EXPECT_STREQ(text, "abc");
}

TEST(UiLayout, CenterWindowRoundsXToEight) {
  int x = 0, y = 0;
  // x is (1024 - 500) / 2 = 262 before rounding; y is (768 - 400) / 2 = 184, already a multiple of
  // eight.
  CenterWindow(1024, 768, 500, 400, &x, &y);
  EXPECT_EQ(x, 264);  // (262 + 4) & ~7
  EXPECT_EQ(y, 184);
}

}  // namespace
