// The folder-tree selector on a SQLite configuration in a temporary data
// path: the view file it writes and reads back, grouping and renaming kept
// in the file only, the host's attributes, and what the host is told.
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "base/UiHost.h"
#include "tests/CommandFixture.h"
#include "ui/SelectObj.h"
#include "ui/SelectObj2.h"

namespace {

// Drives the folder-tree selector from both sides: through the exported calls a host program
// makes, and through the fold model itself, reached with WithFold. A test usually calls SelectObj2
// first, which builds the tree and its view file below the fixture's temporary directory, then
// works on the fold and compares tree texts, file contents and database rows. Host plays the user:
// `choose` must be set before Menu(), which then picks the command by its beginning. What the
// selector reports reaches OnFocus and is gathered in gFocus, a global because the callback is a
// plain function.
struct Focus {
  int id;
  std::string name;
  int event;
  std::vector<int> children;
};
std::vector<Focus> gFocus;

// Copies everything, since the tests look at it after the call has returned. `children` ends with
// a 0 id; a null list is recorded as empty, a null name as "".
int OnFocus(void*, int id, char* name, char*, int event, int* children) {
  Focus f{id, name ? name : "", event, {}};
  for (int* c = children; c && *c; ++c) f.children.push_back(*c);
  gFocus.push_back(f);
  return 0;
}

class Host : public ts::UiHost {
 public:
  // Prefix match, first hit wins, so a test needs only the fixed beginning of a command. An empty
  // `choose` would match the first command; no match gives -1.
  int PopupMenu(const std::vector<std::string>& commands) override {
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i].rfind(choose, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  // The sign keeps the direction: {-1, 1} means window 1 was disabled, then enabled.
  void EnableWindow(intptr_t h, bool on) override { enabled.push_back(on ? h : -h); }
  std::string choose;
  std::vector<intptr_t> enabled;
};

class Folders : public CommandTest {
 protected:
  // DataPathVal is a global of the kernel, so it is saved whole before it is pointed at dir_;
  // File() looks for the view files in that same directory.
  void SetUp() override {
    CommandTest::SetUp();
    gFocus.clear();
    ts::SetUiHost(&host_);
    std::memcpy(path_, DataPathVal, sizeof path_);
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.c_str());
  }
  // The selectors go first, while their host and data path are still in place; host_ and dir_ must
  // not be used through the globals once the fixture ends.
  void TearDown() override {
    DropFolds();
    ts::SetUiHost(nullptr);
    std::memcpy(DataPathVal, path_, sizeof path_);
    CommandTest::TearDown();
  }
  // A failed assertion in here or in `fn` leaves only that function; the test body goes on after
  // Do().
  void Do(const std::function<void(fold&)>& fn, intptr_t parent = 1) { ASSERT_TRUE(WithFold(parent, fn)); }
  // A file that does not exist reads as "", which the tests use to check that none was made.
  std::string File(const char* name) {
    std::ifstream in(dir_ + "/Settings/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> Texts(const fold& f, uint32_t item) {
    std::vector<std::string> out;
    for (uint32_t c : f.Children(item)) out.push_back(f.Item(c)->text);
    return out;
  }
  Host host_;
  char path_[sizeof DataPathVal];
};

// The user number sits above the low four bits, the subject in them: 3 * 16 + 1 = 49, hence
// View3_1.xml.
constexpr int kUser3Devices = (3 << 4) | 1;

// The unknown server name is no error: the selector falls back to server index 0.
TEST_F(Folders, FirstViewFileHoldsEveryObjectAndGroupingSurvives) {
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, "nosuchserver"), 1u);
  const std::string file = File("View3_1.xml");
  EXPECT_NE(file.find("<view uid=\"3\" subj=\"1\">"), std::string::npos) << file;
  EXPECT_NE(file.find("<obj id=\"4\" name=\"Meter four\"/>"), std::string::npos) << file;
  EXPECT_NE(file.find("<obj id=\"6\" name=\"Locked\"/>"), std::string::npos);
  Do([&](fold& f) {
    EXPECT_EQ(f.serverIndex(), 0);
    EXPECT_EQ(Texts(f, 0), (std::vector<std::string>{"Locked", "Meter five", "Meter four"}));
    host_.choose = "Add group";
    f.Menu();
    const uint32_t group = f.selectedItem();
    ASSERT_TRUE(f.BeginEdit(group));
    f.EndEdit(group, "Мои счётчики");
    // Moving takes two commands: "Mark" remembers the selected object, and the "Add" command,
    // given with the group selected, puts it there.
    f.SelectItem(f.FindItem("Meter four"));
    host_.choose = "Mark";
    f.Menu();
    f.SelectItem(f.FindItem("Мои счётчики"));
    host_.choose = "Add '";
    f.Menu();
    EXPECT_EQ(Texts(f, f.FindItem("Мои счётчики")), std::vector<std::string>{"Meter four"});
  });
  // A rebuild, and a selector made anew, read the grouping back.
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, ""), 1u);
  // Without the selectors in memory, the grouping checked next can only come from the view file.
  DropFolds();
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, ""), 1u);
  Do([&](fold& f) {
    EXPECT_EQ(Texts(f, 0), (std::vector<std::string>{"Locked", "Meter five", "Мои счётчики"}));
    EXPECT_EQ(Texts(f, f.FindItem("Мои счётчики")), std::vector<std::string>{"Meter four"});
  });
  // The name was stored in the file only.
  EXPECT_EQ(Rows("TESMORACNF", "SELECT Name FROM TB_Devices WHERE DevId=4"), std::vector<std::string>{"Meter four"});
}

// 0x8023 holds subject 3 and user 2; 0x8000 is a flag on top and must not leak into the user
// number. 0x123 in Configure gives subject 3 and user 0x12 = 18.
TEST_F(Folders, FlagsServersAndFileNames) {
  // The server table is global, so the count and both entries are kept here and put back below.
  const int saved = nSrvDef;
  const _srvdef keep1 = SrvDef[1], keep2 = SrvDef[2];
  std::snprintf(SrvDef[2].name, sizeof SrvDef[2].name, "north");
  nSrvDef = 3;
  ASSERT_EQ(SelectObj2(1, 0x8023, 0, 0, ""), 1u);
  Do([&](fold& f) {
    EXPECT_EQ(f.userId(), 2);
    EXPECT_EQ(f.subject(), 3);
    EXPECT_TRUE(f.serverChoice());
    // The server is found regardless of case: "NORTH" matches entry 2, "north". A server other
    // than 0 adds its index to the file name, as in View18_3_2.xml.
    f.Configure(0x123, 0, 0, "NORTH");
    EXPECT_EQ(f.userId(), 18);
    EXPECT_EQ(f.subject(), 3);
    EXPECT_EQ(f.serverIndex(), 2);
    EXPECT_EQ(f.FileName(), dir_ + "/Settings/View18_3_2.xml");
    EXPECT_EQ(f.serverBox().size(), 3u);
  });
  nSrvDef = saved;
  SrvDef[1] = keep1;
  SrvDef[2] = keep2;
  // Subject 7 has no objects: one error item, no file.
  ASSERT_EQ(SelectObj2(2, 7, 0, 0, ""), 1u);
  Do([&](fold& f) { EXPECT_EQ(f.Children(0).size(), 1u); }, 2);
  EXPECT_EQ(File("View0_7.xml"), "");
}

TEST_F(Folders, VanishedObjectsStayInTheFileAndDamagedFilesAreReplaced) {
  mkdir((dir_ + "/Settings").c_str(), 0755);
  // Object 99 is not in the database and object 5 has no name. The tree must leave 99 out while
  // the rewritten file keeps it in its place, and 5 must get its name from the database.
  std::ofstream(dir_ + "/Settings/View3_1.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><x><profile><view><grp id=\"1\" name=\"Old\">"
         "<obj id=\"99\" name=\"Gone\"/><obj id=\"5\"/></grp></view></profile></x>";
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, ""), 1u);
  Do([&](fold& f) {
    EXPECT_EQ(Texts(f, f.FindItem("Old")), std::vector<std::string>{"Meter five"});
    EXPECT_EQ(Texts(f, 0), (std::vector<std::string>{"Locked", "Meter four", "Old"}));
  });
  const std::string kept = File("View3_1.xml");
  EXPECT_NE(kept.find("<obj id=\"99\" name=\"Gone\"/>"), std::string::npos) << kept;
  EXPECT_NE(kept.find("<obj id=\"5\" name=\"Meter five\"/>"), std::string::npos);

  // The elements are never closed, so the file cannot be read as XML. The selector starts again
  // from the database: even group "Old", which it showed a moment ago, is gone.
  std::ofstream(dir_ + "/Settings/View3_1.xml") << "<?xml version=\"1.0\"?><x><profile><view><grp name=\"no id\"/>";
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, ""), 1u);
  Do([&](fold& f) { EXPECT_EQ(Texts(f, 0), (std::vector<std::string>{"Locked", "Meter five", "Meter four"})); });
  EXPECT_EQ(File("View3_1.xml").find("no id"), std::string::npos);
}

TEST_F(Folders, HostAttributes) {
  // One byte more than the longest value handed back, for the terminator.
  char buf[kFoldAttrMax + 1];
  // The first argument chooses reading (0) or storing (1). The results told apart below: 1 done, 0
  // refused or no view, -1 unknown object, -2 object without that attribute, with the buffer
  // emptied.
  EXPECT_EQ(TsSetCommand2(0, 4, "color", buf, nullptr, 1), 0);  // no view yet
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 0, 0, ""), 1u);
  std::strcpy(buf, "junk");
  EXPECT_EQ(TsSetCommand2(0, 4, "color", buf, nullptr, 1), -2);
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "красный");
  EXPECT_EQ(TsSetCommand2(1, 4, "color", buf, nullptr, 1), 1);
  std::strcpy(buf, "");
  EXPECT_EQ(TsSetCommand2(0, 4, "color", buf, nullptr, 1), 1);
  EXPECT_STREQ(buf, "красный");
  EXPECT_EQ(TsSetCommand2(0, 77, "color", buf, nullptr, 1), -1);
  std::strcpy(buf, "5");
  // "id" identifies the object in the file and cannot be overwritten; "a b" is no valid XML
  // attribute name.
  EXPECT_EQ(TsSetCommand2(1, 4, "id", buf, nullptr, 1), 0);
  EXPECT_EQ(TsSetCommand2(1, 4, "a b", buf, nullptr, 1), 0);
  // Storing 3000 characters succeeds, but reading gives back just kFoldAttrMax of them, which is
  // what `buf` can hold.
  std::string big(3000, 'v');
  EXPECT_EQ(TsSetCommand2(1, 4, "big", big.data(), nullptr, 1), 1);
  EXPECT_EQ(TsSetCommand2(0, 4, "big", buf, nullptr, 1), 1);
  EXPECT_EQ(std::strlen(buf), static_cast<size_t>(kFoldAttrMax));
  EXPECT_NE(File("View3_1.xml").find("color=\""), std::string::npos);
}

TEST_F(Folders, TheHostHearsOfSelectionServerAndEnabling) {
  // Registered before the view exists, so that the notification sent while the tree is built is
  // caught too.
  ASSERT_EQ(TsSetEvent2(2, reinterpret_cast<void*>(OnFocus), reinterpret_cast<void*>(9), 1), 1);
  ASSERT_EQ(SelectObj2(1, kUser3Devices, 1, 0, ""), 1u);
  ASSERT_FALSE(gFocus.empty());
  // Event 4 brings the ids of the objects, here all three devices.
  EXPECT_EQ(gFocus.back().event, 4);
  EXPECT_EQ(gFocus.back().children, (std::vector<int>{4, 5, 6}));
  gFocus.clear();
  Do([&](fold& f) {
    f.SelectItem(f.FindItem("Meter five"));
    f.SelectItem(f.FindItem("Locked"));
  });
  // Moving the selection reports twice: event 1 with the object left (5), then event 0 with the
  // one reached (6). Only the last two entries are compared, as earlier ones may precede them.
  ASSERT_GE(gFocus.size(), 2u);
  EXPECT_EQ(gFocus[gFocus.size() - 2].event, 1);
  EXPECT_EQ(gFocus[gFocus.size() - 2].id, 5);
  EXPECT_EQ(gFocus.back().event, 0);
  EXPECT_EQ(gFocus.back().id, 6);
  // Code 4 disables the parent window and code 3 enables it; the host's record below shows both in
  // that order.
  EXPECT_EQ(TsSetEvent2(4, nullptr, reinterpret_cast<void*>(9), 1), 1);
  EXPECT_EQ(TsSetEvent2(3, nullptr, reinterpret_cast<void*>(9), 1), 1);
  EXPECT_EQ(host_.enabled, (std::vector<intptr_t>{-1, 1}));
  // The same call gives 1 once and 0 when repeated, so a caller can tell that there was nothing
  // left to do.
  EXPECT_EQ(TsSetEvent2(0, nullptr, reinterpret_cast<void*>(9), 0), 1);
  EXPECT_EQ(TsSetEvent2(0, nullptr, reinterpret_cast<void*>(9), 0), 0);
}

}  // namespace
