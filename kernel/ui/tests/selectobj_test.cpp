// The object-selection view on a SQLite configuration: what the tree and the
// list show for each kind, the search, mark mode with its hand-over, the
// view slots, and the editing commands of the context menus.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/UiHost.h"
#include "tests/CommandFixture.h"
#include "ui/SelectObj.h"

namespace {

// Opens object-selection views with SelectObj on a small seeded configuration and works on the
// model through Do(), which runs a lambda by way of WithView. Host replaces the user: `choose`
// picks menu commands by prefix, `answers` is used up question by question, and boxes, questions
// and menus are recorded. The selection callbacks fill two global vectors. Results are then
// compared in the model, in those records and in the database rows, because an editing command has
// to change both the view and the tables.
struct Call {
  int view, id;
  std::string name;
  int event;
};
std::vector<Call> gSelected, gFocused;

// The event -1 marks an entry from this callback, which has no event argument.
int OnSel(int v, int id, char* name, char*) {
  gSelected.push_back({v, id, name ? name : "", -1});
  return 0;
}
int OnFoc(int v, int id, char* name, char*, int event, int) {
  gFocused.push_back({v, id, name ? name : "", event});
  return 0;
}

class Host : public ts::UiHost {
 public:
  // A handle counts as a live window unless it is 0 or listed in `gone`; adding it there plays the
  // window's destruction.
  bool IsWindow(intptr_t h) override { return h != 0 && !gone.count(h); }
  // Hands out `answers` from the front and agrees (6) once they are used up; 7 refuses. A test
  // that expects a refusal must therefore queue it at the right place.
  int Ask(const std::string&, const std::string& text, int) override {
    questions.push_back(text);
    if (answers.empty()) return 6;
    const int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void ShowMessage(const std::string&, const std::string& text) override { boxes.push_back(text); }
  // The menu is recorded even when nothing in it matches and -1 is returned.
  int PopupMenu(const std::vector<std::string>& commands) override {
    menus.push_back(commands);
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i].rfind(choose, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  std::set<intptr_t> gone;
  std::vector<int> answers;
  std::vector<std::string> questions, boxes;
  std::vector<std::vector<std::string>> menus;
  std::string choose;
};

class Select : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    gSelected.clear();
    gFocused.clear();
    ts::SetUiHost(&host_);
    // The rows cover the edge cases: Group B lies inside Group A, Orphan names a group 99 that
    // does not exist, Loose has no group, and Calc 9 is a value without an image. Device 20 is a
    // branch holding device 21.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName,Calc,Period,DimId,Formula) VALUES
 (7,0,0,'Group A','',0,0,0,''), (8,0,7,'Group B','',0,0,0,''),
 (10,1,7,'Energy',  'E',0,3600,3,'@1*2'), (11,1,8,'Power','P',3,0,0,''),
 (12,1,99,'Orphan','O',4,0,0,''), (13,1,0,'Loose','L',9,0,0,'');
INSERT INTO TB_Devices(DevId,IsBranch,Parent,Name,Type) VALUES (20,1,0,'Substation',0),(21,0,20,'Meter 21',7),
 (22,0,0,'Calculator',15);
)");
  }
  // Views are dropped while host_ is still installed; it is a member and ends with the fixture.
  void TearDown() override {
    DropViews();
    ts::SetUiHost(nullptr);
    CommandTest::TearDown();
  }
  view& V(intptr_t parent = 1) {
    static view* found = nullptr;
    found = nullptr;
    WithView(parent, [](view& v) { found = &v; });
    return *found;
  }
  // Runs fn with the view on its thread.
  void Do(const std::function<void(view&)>& fn, intptr_t parent = 1) { ASSERT_TRUE(WithView(parent, fn)); }
  std::vector<std::string> Texts(const view& v, uint32_t item) {
    std::vector<std::string> out;
    for (uint32_t c : v.Children(item)) out.push_back(v.Item(c)->text);
    return out;
  }
  Host host_;
};

// The kind is held above the two low bits of the second argument: 8 / 4 = row 2, 12 / 4 = row 3,
// while 24 / 4 = 6 is past the last row and refused. 0x4000 is a separate flag that puts the
// elements into the tree.
TEST_F(Select, KindsServersAndGroups) {
  ASSERT_EQ(SelectObj(1, 0, 0, 0, "nosuchserver"), 1);
  Do([&](view& v) {
    EXPECT_EQ(v.serverIndex(), 0);
    EXPECT_EQ(Texts(v, 0), (std::vector<std::string>{"Folder 555", "Group A", "Своб.элементы"}));
    EXPECT_EQ(Texts(v, v.FindItem("Group A")), std::vector<std::string>{"Group B"});
    v.SelectTreeItem(v.FindItem("Group A"));
    ASSERT_EQ(v.list().size(), 1u);
    EXPECT_EQ(v.list()[0].text, "Energy");
    EXPECT_EQ(v.list()[0].image, 1);
    EXPECT_EQ(v.listHeading(), "параметр");
    // The node for free elements lists only those with Parent 0. Orphan, whose group is missing,
    // does not appear here, only in the tree with elements below.
    v.SelectTreeItem(v.FindItem("Своб.элементы"));
    ASSERT_EQ(v.list().size(), 1u);
    EXPECT_EQ(v.list()[0].text, "Loose");
    EXPECT_EQ(v.list()[0].image, 12);  // Calc 9 has no image of its own
  });
  // Elements in the tree: one of a deleted group sits at the top.
  ASSERT_EQ(SelectObj(1, 0x4000, 0, 0, ""), 1);
  Do([&](view& v) { EXPECT_EQ(Texts(v, 0), (std::vector<std::string>{"Folder 555", "Group A", "Loose", "Orphan"})); });
  ASSERT_EQ(SelectObj(1, 8, 0, 0, ""), 1);
  Do([&](view& v) {
    EXPECT_EQ(v.row(), 2);
    EXPECT_EQ(Texts(v, 0), (std::vector<std::string>{"Substation", "Своб.элементы"}));
  });
  ASSERT_EQ(SelectObj(1, 12, 0, 0, ""), 1);
  Do([&](view& v) {
    EXPECT_EQ(v.row(), 3);
    v.SelectTreeItem(v.FindItem("Своб.элементы"));
    EXPECT_EQ(v.list().size(), 2u);  // the fixture's connections
  });
  EXPECT_EQ(SelectObj(1, 24, 0, 0, ""), 0);  // no sixth kind
}

TEST_F(Select, UnreadableDatabaseShowsItsError) {
  // Kind 5 (20 / 4) reads this table, so dropping it makes the load fail. The view still opens,
  // with the error text as its single item and 0xFFFFFFFF in place of an id.
  Sql(DbFile("TESMORACNF"), "DROP TABLE TB_Modems;");
  ASSERT_EQ(SelectObj(1, 20, 0, 0, ""), 1);
  Do([&](view& v) {
    const std::vector<uint32_t> top = v.Children(0);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(v.Item(top[0])->param, 0xFFFFFFFFu);
    EXPECT_FALSE(v.Item(top[0])->text.empty());
  });
}

TEST_F(Select, SearchSelectsGroupAndRow) {
  // 42 is the caller's own number: it comes back as the first argument of the callbacks.
  // Registration comes before SelectObj.
  ASSERT_EQ(TsSetEvent(1, reinterpret_cast<void*>(OnSel), 42, 1), 1);
  ASSERT_EQ(TsSetEvent(2, reinterpret_cast<void*>(OnFoc), 42, 1), 1);
  ASSERT_EQ(SelectObj(1, 0, 0, 0, ""), 1);
  // Element 11 lies in the nested Group B, so the search has to select that group, fill the list
  // and then select the row. The outcome is read in a second run, after this one has returned.
  Do([&](view& v) { v.EnterId("11"); });
  Do([&](view& v) {
    EXPECT_EQ(v.Item(v.selectedItem())->text, "Group B");
    ASSERT_EQ(v.list().size(), 1u);
    EXPECT_TRUE(v.list()[0].selected);
    EXPECT_EQ(v.idField(), "11");
  });
  ASSERT_FALSE(gSelected.empty());
  EXPECT_EQ(gSelected.back().view, 42);
  EXPECT_EQ(gSelected.back().id, 11);
  EXPECT_EQ(gSelected.back().name, "Power");
  EXPECT_FALSE(gFocused.empty());
  EXPECT_EQ(gFocused.back().event, 0);
}

TEST_F(Select, MarkModeHandsOverTheMarks) {
  ASSERT_EQ(TsSetEvent(1, reinterpret_cast<void*>(OnSel), 5, 1), 1);
  // Flag 2 turns on mark mode and the last argument, 10, marks Energy beforehand. Editing is off
  // in this mode, although the third argument is the 1 that the editing tests pass too.
  ASSERT_EQ(SelectObj(1, 2, 1, 10, ""), 1);
  Do([&](view& v) {
    EXPECT_TRUE(v.markMode());
    EXPECT_FALSE(v.editAllowed());
    // Image 17 shows a group with a marked element, 5 one without. Group A has it from the start
    // through Energy; Group B changes as soon as Power is checked.
    EXPECT_EQ(v.Item(v.FindItem("Group A"))->image, 17);
    EXPECT_EQ(v.Item(v.FindItem("Group B"))->image, 5);
    v.SelectTreeItem(v.FindItem("Group B"));
    v.CheckRow(0, true);  // Power
    EXPECT_EQ(v.Item(v.FindItem("Group B"))->image, 17);
    v.SelectTreeItem(v.FindItem("Своб.элементы"));
    v.CheckRow(0, true);  // Loose
    // The hand-over is one call for each marked element and a closing call with id 0. Energy is
    // included although its row was never shown in this test, so marks do not depend on the list.
    v.DoButton();
  });
  ASSERT_EQ(gSelected.size(), 4u);
  EXPECT_EQ(gSelected[0].id, 10);
  EXPECT_EQ(gSelected[1].id, 11);
  EXPECT_EQ(gSelected[2].id, 13);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gSelected[i].name, "selected object");
  EXPECT_EQ(gSelected[3].id, 0);
  EXPECT_EQ(gSelected[3].name, "end-of-selection list");
  // A device preselected by its own table.
  ASSERT_EQ(SelectObj(2, 8 | 2, 0, 21, ""), 1);
  // Device 21 lies in Substation, whose image shows the mark. 8 | 2 is row 2 in mark mode.
  Do([&](view& v) { EXPECT_EQ(v.Item(v.FindItem("Substation"))->image, 17); }, 2);
}

// There are four slots, and a slot is not given back when its window goes: the next SelectObj
// notices it but still returns 0. A host has to call once more to get the view.
TEST_F(Select, FourViewsAndAFreedSlot) {
  for (intptr_t p = 1; p <= 4; ++p) ASSERT_EQ(SelectObj(p, 0, 0, 0, ""), 1);
  EXPECT_EQ(SelectObj(5, 0, 0, 0, ""), 0);
  host_.gone.insert(2);
  EXPECT_EQ(SelectObj(5, 0, 0, 0, ""), 0);  // this call frees the slot
  EXPECT_EQ(SelectObj(5, 0, 0, 0, ""), 1);
  EXPECT_EQ(TsSetEvent(0, nullptr, 0, 0), 1);
}

TEST_F(Select, AddCloneAndRenameElements) {
  ASSERT_EQ(SelectObj(1, 0, 1, 0, ""), 1);
  host_.choose = "Добавить";
  uint32_t added = 0;
  Do([&](view& v) {
    // The selected group becomes the parent of the new element, the 7 in the row expected below.
    v.SelectTreeItem(v.FindItem("Group A"));
    v.ListMenu();
    for (const SelListRow& r : v.list())
      if (r.text.rfind("New параметр, id = ", 0) == 0) added = r.id;
  });
  ASSERT_NE(added, 0u);
  // The new id is not known beforehand, so it is taken from the list text. It also goes into
  // MemInd and ShortName; DevId 22 is the seeded Calculator device.
  EXPECT_EQ(Rows("TESMORACNF", ("SELECT Type,Calc,Koeff,MemInd,DevId,Parent,ShortName FROM TB_Objects WHERE ObjId=" +
                                std::to_string(added)).c_str()),
            std::vector<std::string>{"1|5|1|" + std::to_string(added) + "|22|7|Item" + std::to_string(added)});

  // Remember Energy, clone it.
  Do([&](view& v) {
    // Cloning works on the remembered element, so "Пометить" has to come before "Клонировать".
    // Type, Calc, period, dimension and formula are copied; the name gets a prefix.
    v.SelectRow(v.FindRow(10));
    host_.choose = "Пометить";
    v.ListMenu();
    host_.choose = "Клонировать";
    v.ListMenu();
  });
  const std::vector<std::string> clone =
      Rows("TESMORACNF", "SELECT Name,Period,Type,Calc,DimId,Formula FROM TB_Objects WHERE Name LIKE 'Клон%'");
  EXPECT_EQ(clone, std::vector<std::string>{"Клон Energy|3600|1|0|3|@1*2"});

  // Quotes become 0x94 in the stored name.
  Do([&](view& v) {
    v.SelectRow(v.FindRow(10));
    host_.choose = "Переименовать";
    // The menu command only starts the edit; EndListEdit delivers the text and stores it.
    v.ListMenu();
    v.EndListEdit(v.FindRow(10), "It's \"new\"");
  });
  // The apostrophe and both double quotes each turn into one byte 0x94. In these literals a hex
  // escape runs on over following hex digits; "s" and "n" end it here, but a name starting with a
  // to f would need a split string.
  EXPECT_EQ(Rows("TESMORACNF", "SELECT Name FROM TB_Objects WHERE ObjId=10"),
            std::vector<std::string>{"It\x94s \x94new\x94"});
}

TEST_F(Select, DeletionAsksWithTheDependents) {
  // Rows in TB_Depend say that ObjId depends on BaseId. 268435477 is 0x10000000 + 21: the high
  // bits tell that the dependent is a device, which is why the question names Meter 21.
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId) VALUES (11,1,10),(268435477,1,10),(300,2,10);
INSERT INTO TB_Objects(ObjId,Type,Parent,Name) VALUES (300,1,0,'Sum');
)");
  ASSERT_EQ(SelectObj(1, 0, 1, 0, ""), 1);
  // A refusal makes CheckDelete return false, and the dependents are all listed in a single
  // question.
  host_.answers = {7};
  Do([&](view& v) { EXPECT_FALSE(v.CheckDelete(10, "Energy")); });
  ASSERT_EQ(host_.questions.size(), 1u);
  EXPECT_EQ(host_.questions[0],
            "Элемент зависит от:\n[11] Выч.параметр Power\n[21] Устройство Meter 21\n[300] Выч.параметр Sum"
            "\n\nРЕКОМЕНДУЕТСЯ предварительно удалить/исправить зависимости\n\nИтак, удалять элемент?");

  // Five rows, the third refused: two go.
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,Parent,Name) VALUES (41,1,8,'a1'),(42,1,8,'a2'),(43,1,8,'a3'),(44,1,8,'a4');
)");
  // The refusal ends the whole command. If it skipped just one row, the remaining two questions
  // would get the default 6 and a single row would be left instead of three.
  host_.answers = {6, 6, 7};
  host_.choose = "Удалить все";
  Do([&](view& v) {
    v.SelectTreeItem(v.FindItem("Group B"));
    ASSERT_EQ(v.list().size(), 5u);
    v.SelectRow(0);
    v.ListMenu();
    EXPECT_EQ(v.list().size(), 3u);
  });
  EXPECT_EQ(Rows("TESMORACNF", "SELECT count(*) FROM TB_Objects WHERE Parent=8"), std::vector<std::string>{"3"});
}

TEST_F(Select, GroupsRefuseDeletionWithChildrenAndCycles) {
  ASSERT_EQ(SelectObj(1, 0, 1, 0, ""), 1);
  // Group A still contains Group B, so deletion is refused with a box and the group stays.
  Do([&](view& v) {
    v.SelectTreeItem(v.FindItem("Group A"));
    host_.choose = "Удалить";
    v.TreeMenu();
    EXPECT_NE(v.FindItem("Group A"), 0u);
    // Group A under its own Group B: refused.
    host_.choose = "Отметить";
    v.TreeMenu();
    v.SelectTreeItem(v.FindItem("Group B"));
    host_.choose = "Перенести";
    v.TreeMenu();
  });
  ASSERT_EQ(host_.boxes.size(), 2u);
  EXPECT_EQ(host_.boxes[0], "Удаление невозможно!\nВначале, удалите подэлементы!");
  // Group B has Parent 7, so storing 8 as the parent of 7 would close a circle that no root leads
  // to. The second box is this refusal; the row is unchanged.
  EXPECT_EQ(Rows("TESMORACNF", "SELECT Parent FROM TB_Objects WHERE ObjId=7"), std::vector<std::string>{"0"});
  // A new group, renamed, then moved under Group B.
  Do([&](view& v) {
    host_.choose = "Новый корень";
    v.TreeMenu();
    // The command leaves the new group selected, which is how the test gets its item without
    // knowing the name it was given.
    const uint32_t item = v.selectedItem();
    ASSERT_TRUE(v.BeginTreeEdit(item));
    v.EndTreeEdit(item, "Group C");
    host_.choose = "Отметить";
    v.TreeMenu();
    v.SelectTreeItem(v.FindItem("Group B"));
    host_.choose = "Перенести";
    v.TreeMenu();
    EXPECT_EQ(Texts(v, v.FindItem("Group B")), std::vector<std::string>{"Group C"});
  });
  EXPECT_EQ(Rows("TESMORACNF", "SELECT Parent FROM TB_Objects WHERE Name='Group C'"), std::vector<std::string>{"8"});
}

// 30 percent of 1000 is 300, and the list starts where the tree ends; the third argument, 20, is
// the top edge. With both flags set the list is hidden and the tree takes 990 of the width.
TEST(SelectLayoutTest, TreeTakesThirtyPercent) {
  const SelLayout l = SelectLayout(1000, 500, 20, false, false);
  EXPECT_EQ(l.tree.w, 300);
  EXPECT_EQ(l.tree.y, 20);
  EXPECT_EQ(l.list.x, 300);
  EXPECT_TRUE(l.listShown);
  EXPECT_FALSE(l.buttons);
  const SelLayout m = SelectLayout(1000, 500, 20, true, true);
  EXPECT_EQ(m.tree.w, 990);
  EXPECT_FALSE(m.listShown);
  EXPECT_TRUE(m.buttons);
}

}  // namespace
