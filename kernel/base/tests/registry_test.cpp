/*
 * Runs the MyReg functions against a small pool that is made anew for each test, with persistent
 * values kept in an ini file in a temporary directory. Items are named by paths with % between the
 * parts, and creating or reading one returns its index, or 0 on failure. Creates and deletes act
 * on the shared pool at once, while MyRegSwap is the pass that saves persistent leaves, recycles
 * deleted items and publishes the free count. MyRegView mirrors the items into a tree view, which
 * RecordingView stands in for. Tests that compare free counts depend on the order of these passes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/MMapPool.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "SettingsStore.h"
#include "base/mem.h"
#include "TempName.h"
#include "TestKit.h"

namespace {

// In C++20 a u8 literal has type const char8_t*, from which std::string cannot be built, so the
// same bytes are read through a char pointer.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A tree view that keeps what it is shown.
class RecordingView : public RegTreeView {
 public:
  struct Node {
    uint32_t parent;
    std::string text;
    uint32_t icon = 0;
  };
  // Node 0 asks for a new node. Ids start at 1, so 0 stays free to mean "no node yet". A call with
  // an existing id changes only the text; the parent is recorded once, at creation.
  uint32_t SetTreeText(uint32_t parent, uint32_t node, const std::string& text) override {
    if (!node) {
      node = ++last;
      nodes[node].parent = parent;
    }
    nodes[node].text = text;
    return node;
  }
  void SetItemTreeIcon(uint32_t node, uint32_t image) override { nodes[node].icon = image; }
  // Erases just this id, and since last only counts up, an erased id is not handed out again.
  void DeleteNode(uint32_t node) override { nodes.erase(node); }
  bool Shows(const std::string& text) const {
    for (auto& [id, n] : nodes)
      if (n.text == text) return true;
    return false;
  }
  uint32_t last = 0;
  std::map<uint32_t, Node> nodes;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The store must point into the test's own directory before MyRegInit, so that values saved by
  // one test are not found by the next.
  void SetUp() override {
    std::string tmplName = tk::TempName("tsregXXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    // dir_ is copied only after that call.
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Gives a number from 720000 to 819999 that follows the process id: pid 123456 gives 743456.
    // Test programs running side by side thus rarely share one.
    LicenzNumb = 720000 + getpid() % 100000;
    MaxObjects = 20;  // 40 items, 38 of them free
    RgStore() = ts::SettingsStore(dir_ + "/registry.ini");
    ASSERT_EQ(MyRegInit(), 1);
  }
  void TearDown() override {
    // Detaching comes first, so the registry is closed before the directory holding its ini file
    // is removed.
    MyRegDetach();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Not a pure read: the MyRegSwap inside also recycles deleted items and saves persistent ones.
  // The first call in a pool uses up two items for COMMON and szFree, and the count it returns
  // already allows for them. Take the "before" value with this same function, or a difference will
  // be off by two.
  uint32_t FreeItems() {
    // Starting at -1 makes an output that was not written come back as 0xFFFFFFFF instead of a
    // believable count.
    int32_t n = -1;
    MyRegSwap();  // publishes the count
    MyRegGetVal(0, "COMMON%szFree", &n, 4, nullptr);
    return static_cast<uint32_t>(n);
  }
  std::string Persisted(const std::string& name) {
    ts::RegValue v;
    RgKey key = RgSettingsKey();
    if (key.store->GetValue(key.path + "\\MyReg", name, &v) != ts::kRegOk) return "<none>";
    if (v.type == ts::kRegDword) {
      int32_t i;
      std::memcpy(&i, v.data.data(), 4);
      return "dword:" + std::to_string(i);
    }
    // Stored texts can carry their terminating NUL as data; the cut at the first NUL drops it.
    // Without one, find gives npos and the whole text is kept.
    return "sz:" + v.data.substr(0, v.data.find('\0'));
  }
  std::string dir_;
};

TEST_F(RegistryTest, CreateFindAndOverwrite) {
  int32_t one = 1, two = 2, out = 0;
  uint32_t before = FreeItems();
  uint32_t c = MyRegCrKey(0, "A%B%C", kRegInt, &one);
  ASSERT_NE(c, 0u);
  // One create makes every missing level of the path, here A, B and C, so three items go.
  EXPECT_EQ(FreeItems(), before - 3);
  EXPECT_EQ(MyRegCrKey(0, "%REGROOT%a%b%c", kRegInt, &two), c);  // root prefix, any case
  int type = -1;
  EXPECT_EQ(MyRegGetVal(0, "A%B%C", &out, 4, &type), c);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(type, 0);
  // Opening A yields the index of a level that was made only as a parent on the way to C.
  uint32_t a = MyRegOpen(0, "A", 0);
  EXPECT_EQ(MyRegGetVal(a, "B%C", &out, 4, nullptr), c);  // relative to an item
  EXPECT_EQ(MyRegIsChild(a, c), 1);
  EXPECT_EQ(MyRegIsChild(c, a), 0);
  char name[64];
  MyRegGetName(MyRegItem(c), name, sizeof name);
  EXPECT_STREQ(name, "REGROOT\\A\\B\\C");
  // "REGROOT\A\B\C" has 13 characters and needs 14 bytes. A buffer of 10 gets an empty name, not a
  // shortened one.
  MyRegGetName(MyRegItem(c), name, 10);
  EXPECT_STREQ(name, "");

  // Blanks and ( . / & , ) in a created path become '_'.
  uint32_t com = MyRegCrKey(0, "PORTS%COM 1.x(a,b)", kRegInt, &one);
  // The blank, the dot, both brackets and the comma each turn into one '_'. Lookup does not
  // convert the path, so the spelling used for creating does not find the item.
  EXPECT_EQ(MyRegGetVal(0, "PORTS%COM_1_x_a_b_", &out, 4, nullptr), com);
  EXPECT_EQ(MyRegGetVal(0, "PORTS%COM 1.x(a,b)", &out, 4, nullptr), 0u);
}

TEST_F(RegistryTest, ValueTypes) {
  float f = 2.5f;
  double d = 3.14159;
  uint32_t t = 1378816200;
  int32_t i = -42;
  uint32_t fi = MyRegCrKey(0, "V%F", kRegFloat, &f);
  uint32_t di = MyRegCrKey(0, "V%D", kRegDouble, &d);
  uint32_t ti = MyRegCrKey(0, "V%T", kRegTime, &t);
  uint32_t ii = MyRegCrKey(0, "V%I", kRegInt32, &i);
  uint32_t xi = MyRegCrKey(0, "V%X", kRegText, "%s=%d \"q\" <b>", "Счёт", 5);
  uint32_t ni = MyRegCrKey(0, "V%N", kRegText, nullptr);
  // Time values are shown in local time. Fixing the zone to UTC makes 1378816200 read as 12:30:00
  // on 10 September 2013 on any machine; tzset makes the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(MyRegValueText(MyRegItem(fi)), "2.50");
  EXPECT_EQ(MyRegValueText(MyRegItem(di)), "3.1416");
  EXPECT_EQ(MyRegValueText(MyRegItem(ti)), "09/10/13 12:30:00");
  EXPECT_EQ(MyRegValueText(MyRegItem(ii)), "-42");
  // Only the display text is altered: double quotes become byte 0x94 and angle brackets become
  // blanks. The stored value keeps them, as the read into text below shows.
  EXPECT_EQ(MyRegValueText(MyRegItem(xi)), "Счёт=5 \x94q\x94  b ");
  EXPECT_EQ(MyRegValueText(MyRegItem(ni)), "(null)");

  double dout = 0;
  int type = -1;
  EXPECT_EQ(MyRegGetVal(0, "V%D", &dout, 8, &type), di);
  EXPECT_EQ(dout, d);
  EXPECT_EQ(type, 5);
  char text[32];
  EXPECT_EQ(MyRegGetVal(0, "V%X", text, sizeof text, &type), xi);
  EXPECT_STREQ(text, "Счёт=5 \"q\" <b>");
  EXPECT_EQ(type, 1);
  EXPECT_EQ(MyRegGetVal(0, "V%X", text, 14, &type), 0u);  // 14 characters need 15 bytes

  // A text is cut to what fits after the name.
  std::string longText(300, 'z');
  uint32_t li = MyRegCrKey(0, "V%Long", kRegText, "%s", longText.c_str());
  char big[200];
  EXPECT_EQ(MyRegGetVal(0, "V%Long", big, sizeof big, nullptr), li);
  // The item's own name shares the room with its text, not the whole path: Long and one more byte
  // make 5, which leaves 122 of the 300 z's.
  EXPECT_EQ(std::strlen(big), 127u - 5u);

  // MyRegSynch: an existing value of the type is read, anything else is created.
  int32_t def = 7, got = 0;
  // The buffer works both ways. The first call finds no item and creates it from def; the second
  // finds it and overwrites the 99 in got with the stored 7.
  uint32_t s = MyRegSynch(0, "S%Count", &def, 4, kRegInt);
  EXPECT_NE(s, 0u);
  got = 99;
  EXPECT_EQ(MyRegSynch(0, "S%Count", &got, 4, kRegInt), s);
  EXPECT_EQ(got, 7);
  char dflt[16] = "50%";
  EXPECT_NE(MyRegSynch(0, "S%Name", dflt, sizeof dflt, kRegText), 0u);
  // With a null output the lookup still returns the index and copies nothing, so the length of 99
  // does no harm. Kept apart from the text read, it confirms that both calls meet the same item.
  EXPECT_EQ(MyRegGetVal(0, "S%Name", text, sizeof text, nullptr), MyRegGetVal(0, "S%Name", nullptr, 99, nullptr));
  EXPECT_STREQ(text, "50%");  // stored as it stands
}

TEST_F(RegistryTest, DeleteAndRevive) {
  int32_t v = 5, out = 0;
  uint32_t b = MyRegCrKey(0, "A%B", kRegInt, &v);
  uint32_t c = MyRegCrKey(0, "A%C", kRegInt, &v);
  uint32_t a = MyRegOpen(0, "A", 0);
  // The result counts the whole subtree: A, B and C. Items already deleted are not counted again,
  // hence the 0 on the next line.
  EXPECT_EQ(MyRegDelKey(0, "A"), 3u);
  EXPECT_EQ(MyRegDelKey(0, "A"), 0u);
  EXPECT_EQ(MyRegDelKey(0, "missing"), 0u);
  EXPECT_EQ(MyRegGetVal(0, "A%B", &out, 4, nullptr), 0u);
  EXPECT_EQ(MyRegGetVal(0, "A", &out, 4, nullptr), 0u);
  // Creating through deleted items revives them, with their old values.
  EXPECT_EQ(MyRegCrKey(0, "A%B", kRegInt, &v), b);
  EXPECT_EQ(MyRegOpen(0, "A", 0), a);
  EXPECT_EQ(MyRegGetVal(0, "A%C", &out, 4, nullptr), 0u);  // C stays deleted
  (void)c;
}

TEST_F(RegistryTest, MissingKeysAreNotCreatedUnlessPersisted) {
  uint32_t before = FreeItems();
  int32_t out = 0;
  EXPECT_EQ(MyRegGetVal(0, "X%Y", &out, 4, nullptr), 0u);
  // A failed lookup must use up no items, or polling for absent keys would drain the pool.
  EXPECT_EQ(FreeItems(), before);

  RgKey key = RgSettingsKey();
  ASSERT_EQ(key.store->CreateKey(key.path + "\\MyReg"), 0);
  // The explicit length keeps the three zero bytes, which a plain C string would lose. 0x2A in the
  // lowest byte reads back as 42.
  std::string dword("\x2A\0\0\0", 4);
  ASSERT_EQ(key.store->SetValue(key.path + "\\MyReg", "%PORTS%COM1%COUNTER", ts::kRegDword, dword), 0);
  ASSERT_EQ(key.store->SetValue(key.path + "\\MyReg", "%PORTS%COM1%Owner", ts::kRegSz,
                                std::string("Опрос\0", 6)),
            0);
  int type = -1;
  // The persisted name is compared exactly.
  EXPECT_EQ(MyRegGetVal(0, "PORTS%COM1%counter", &out, 4, &type), 0u);
  uint32_t i = MyRegGetVal(0, "PORTS%COM1%COUNTER", &out, 4, &type);
  ASSERT_NE(i, 0u);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(type, 0);
  char text[32];
  EXPECT_NE(MyRegGetVal(0, "PORTS%COM1%Owner", text, sizeof text, &type), 0u);
  EXPECT_STREQ(text, "Опрос");
}

TEST_F(RegistryTest, PersistentLeavesSurviveThePool) {
  int32_t v = 11;
  uint32_t counter = MyRegCrKey(0, "PORTS%COM1%COUNTER", kRegInt, &v);
  uint32_t label = MyRegCrKey(0, "PORTS%COM1%Label", kRegText, "line %d", 2);
  uint32_t gone = MyRegCrKey(0, "PORTS%COM2", kRegInt, &v);
  MyRegCrKey(0, "PORTS%COM3", kRegInt, &v);  // not persistent
  // Control code 0 marks an item as persistent. It also returns 1 for PORTS, yet an item with
  // children is not written, as the later check for "%PORTS" shows.
  EXPECT_EQ(MyRegCntrl(counter, 0), 1u);
  EXPECT_EQ(MyRegCntrl(label, 0), 1u);
  EXPECT_EQ(MyRegCntrl(gone, 0), 1u);
  EXPECT_EQ(MyRegCntrl(MyRegOpen(0, "PORTS", 0), 0), 1u);  // has children
  MyRegSwap();
  EXPECT_EQ(Persisted("%PORTS%COM1%COUNTER"), "dword:11");
  EXPECT_EQ(Persisted("%PORTS%COM1%Label"), "sz:line 2");
  EXPECT_EQ(Persisted("%PORTS%COM2"), "dword:11");
  EXPECT_EQ(Persisted("%PORTS%COM3"), "<none>");
  EXPECT_EQ(Persisted("%PORTS"), "<none>");

  // A deleted persistent leaf leaves the store at the next save.
  EXPECT_EQ(MyRegDelKey(0, "PORTS%COM2"), 1u);
  int32_t out = 0;
  // The delete has reached the pool but not the store, so this lookup brings the value back from
  // there. The next MyRegSwap removes it all the same.
  EXPECT_NE(MyRegGetVal(0, "PORTS%COM2", &out, 4, nullptr), 0u);  // until then
  MyRegSwap();
  EXPECT_EQ(Persisted("%PORTS%COM2"), "<none>");

  // The pool is made anew: the persisted leaves come back on demand.
  MyRegDetach();
  ASSERT_EQ(MyRegInit(), 1);
  EXPECT_EQ(MyRegGetVal(0, "PORTS%COM3", &out, 4, nullptr), 0u);
  EXPECT_EQ(MyRegGetVal(0, "PORTS%COM2", &out, 4, nullptr), 0u);
  EXPECT_NE(MyRegGetVal(0, "PORTS%COM1%COUNTER", &out, 4, nullptr), 0u);
  EXPECT_EQ(out, 11);
  char text[32];
  EXPECT_NE(MyRegGetVal(0, "PORTS%COM1%Label", text, sizeof text, nullptr), 0u);
  EXPECT_STREQ(text, "line 2");
}

TEST_F(RegistryTest, KeysAreSharedBetweenProcesses) {
  pid_t pid = fork();
  if (pid == 0) {
    int32_t v = 1234;
    bool ok = MyRegCrKey(0, "NOTIF%Active", kRegInt, &v) != 0 &&
              MyRegCrKey(0, "NOTIF%Last", kRegText, "%s", "из дочернего") != 0;
    // _exit ends the child at once, without running exit handlers or returning into the test,
    // where it would go on to TearDown and delete the directory its parent still uses.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int32_t out = 0;
  EXPECT_NE(MyRegGetVal(0, "notif%active", &out, 4, nullptr), 0u);
  EXPECT_EQ(out, 1234);
  char text[32];
  EXPECT_NE(MyRegGetVal(0, "NOTIF%Last", text, sizeof text, nullptr), 0u);
  EXPECT_STREQ(text, "из дочернего");
}

TEST_F(RegistryTest, ItemArgumentsAreIndicesInRange) {
  int32_t v = 1;
  uint32_t a = MyRegCrKey(0, "A", kRegInt, &v);
  // Item 0 cannot be controlled, although 0 as the parent argument of the other calls means the
  // root. Indices past the 40 items are refused as well.
  EXPECT_EQ(MyRegCntrl(0, 0x1000005), 0u);
  EXPECT_EQ(MyRegCntrl(41, 0x1000005), 0u);
  EXPECT_EQ(MyRegCntrl(0xFFFFFFFF, 0x1000005), 0u);
  EXPECT_EQ(MyRegCrKey(100000, "B", kRegInt, &v), 0u);
  EXPECT_EQ(MyRegGetVal(0x7FFFFFFF, "A", nullptr, 0, nullptr), 0u);
  // A free item is no parent either.
  EXPECT_EQ(MyRegCrKey(35, "B", kRegInt, &v), 0u);
  // Fields of the packed shared record are read by value.
  auto state = [a] { return uint32_t{MyRegItem(a)->state}; };
  // The top byte picks the operation and the rest is its value: 0x1000016 is operation 1 with
  // 0x16, which goes into state.
  EXPECT_EQ(MyRegCntrl(a, 0x1000016), 1u);
  EXPECT_EQ(state(), 0x16u);
  // Operation 2 puts 7 into userTag and also sets state to 9, replacing the 0x16 from before.
  EXPECT_EQ(MyRegCntrl(a, 0x2000007), 1u);
  EXPECT_EQ(uint32_t{MyRegItem(a)->userTag}, 7u);
  EXPECT_EQ(state(), 9u);
  EXPECT_EQ(MyRegCntrl(a, 0x3000001), 1u);
  EXPECT_EQ(state(), 9u);
}

TEST_F(RegistryTest, FreeListRunsOutAndRefills) {
  int32_t v = 1;
  // The loop must not publish the free count, since COMMON and szFree would take two of the 38
  // items.
  int made = 0;
  while (MyRegCrKey(0, ("K" + std::to_string(made)).c_str(), kRegInt, &v)) ++made;
  EXPECT_EQ(made, 38);
  for (const char* k : {"K0", "K1", "K2"}) EXPECT_EQ(MyRegDelKey(0, k), 1u);
  // Deleted items return to the free list at the next pass, without any
  // view; publishing the count takes two of them.
  MyRegSwap();
  int32_t n = -1;
  EXPECT_NE(MyRegGetVal(0, "COMMON%szFree", &n, 4, nullptr), 0u);
  // Three items came back and the count's own two were taken, which leaves one. "again" uses it,
  // so "more" fails.
  EXPECT_EQ(n, 1);
  EXPECT_NE(MyRegCrKey(0, "again", kRegInt, &v), 0u);
  EXPECT_EQ(MyRegCrKey(0, "more", kRegInt, &v), 0u);
  // COMMON and szFree exist by now, so publishing the count needs no further items and works even
  // with the free list empty.
  MyRegSwap();
  EXPECT_NE(MyRegGetVal(0, "COMMON%szFree", &n, 4, nullptr), 0u);
  EXPECT_EQ(n, 0);
}

TEST_F(RegistryTest, ViewShowsChangesAndRecyclesDeletedItems) {
  RecordingView view;
  int32_t v = 3;
  uint32_t port = MyRegCrKey(0, "PORTS%COM1", kRegInt, &v);
  MyRegCntrl(port, 0x1000015);
  MyRegCrKey(0, "PORTS%COM2", kRegText, "%s", "free");
  MyRegView(&view, 0, 0);
  EXPECT_TRUE(view.Shows("PORTS: "));
  EXPECT_TRUE(view.Shows("COM1: 3"));
  EXPECT_TRUE(view.Shows("COM2: free"));
  // viewItem holds the id that SetTreeText returned. It is how a later pass updates the same node,
  // and how children name their parent's node.
  uint32_t node = MyRegItem(port)->viewItem;
  uint32_t parentNode = MyRegItem(MyRegOpen(0, "PORTS", 0))->viewItem;
  EXPECT_EQ(view.nodes[node].icon, 0x15u);
  EXPECT_EQ(view.nodes[node].parent, parentNode);
  size_t shown = view.nodes.size();

  // Only changed items are shown again.
  v = 4;
  MyRegCrKey(0, "PORTS%COM1", kRegInt, &v);
  MyRegView(nullptr, 0, 0);  // the remembered view
  EXPECT_TRUE(view.Shows("COM1: 4"));
  // The same number of nodes shows that the changed item was updated in place and not added a
  // second time.
  EXPECT_EQ(view.nodes.size(), shown);

  uint32_t freeBefore = FreeItems();
  MyRegDelKey(0, "PORTS%COM2");
  // This pass takes the node out of the view. Only then can the deleted item return to the free
  // list, which raises the count by one.
  MyRegView(&view, 0, 0);
  EXPECT_FALSE(view.Shows("COM2: free"));
  EXPECT_EQ(FreeItems(), freeBefore + 1);

  RecordingView fresh;
  MyRegView(&fresh, 0, 1);  // full: every live item, new nodes
  EXPECT_TRUE(fresh.Shows("COM1: 4"));
  EXPECT_TRUE(fresh.Shows("PORTS: "));
}

// Items another process shows stay while it lives; once its id belongs to
// a later process, they are recycled.
TEST_F(RegistryTest, ItemsOfAViewerWhoseIdWasReusedAreRecycled) {
  MyRegCrKey(0, "PORTS%COM2", kRegText, "%s", "free");
  std::unique_ptr<mmappool, MMPoolCloser> pool(MMPoolOpen("TesmoraDLL_Registry"));
  ASSERT_TRUE(pool);
  // Points into the pool opened by name above, so it is valid only while pool stays open.
  auto* header = static_cast<RegHeader*>(MMPoolView(pool.get()));
  tk::Child viewer([] {
    RecordingView view;
    MyRegView(&view, 0, 0);
    // The child has to stay alive after showing the items, because its process id in the header is
    // what holds them back from recycling.
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] {
    // Another process writes this field, so it is polled with an atomic load until the child has
    // registered itself.
    return std::atomic_ref<uint32_t>(header->viewer).load() == static_cast<uint32_t>(viewer.pid());
  }));
  const uint32_t freeBefore = FreeItems();
  MyRegDelKey(0, "PORTS%COM2");
  EXPECT_EQ(FreeItems(), freeBefore);  // the viewer shows it still
  std::unique_ptr<tk::Child> later = tk::ChildStartedAfter(viewer.pid());
  ASSERT_TRUE(later);
  // Imitates a reused id: the header now names a live process that started after the viewer did.
  // Being alive is therefore not enough to keep the items.
  header->viewer = static_cast<uint32_t>(later->pid());
  EXPECT_EQ(FreeItems(), freeBefore + 1);
}

TEST_F(RegistryTest, SavedXmlIsWellFormed) {
  int32_t v = 1;
  MyRegCrKey(0, "PORTS%COM1%COUNTER", kRegInt, &v);
  MyRegCrKey(0, "PORTS%1st", kRegText, "%s", "a & b < c > \"d\" 'e'\tf");
  MyRegCrKey(0, "Связь%Канал", kRegText, "%s", "Тревога");
  MyRegCrKey(0, "DEL", kRegInt, &v);
  MyRegDelKey(0, "DEL");
  std::string path = dir_ + "/reg.xml";
  ASSERT_EQ(MyRegSave(path.c_str()), 1);
  // Needs xmllint on the path; without it the shell returns a failure status and the test fails.
  // 2>&1 brings the error text into lint for the failure message.
  std::string cmd = "xmllint --noout '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  std::string lint;
  while (p && fgets(buf, sizeof buf, p)) lint += buf;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pclose(p), 0) << lint;
  std::string xml = Slurp(path);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml>\n"
                      "  <registry REGROOT=\"Tesmora registry\">",
                      0),
            0u);
  EXPECT_NE(xml.find("\n    <PORTS val=\"\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("\n      <COM1 val=\"\">\n        <COUNTER val=\"1\"/>\n      </COM1>"),
            std::string::npos)
      << xml;
  // A name starting with a digit gets a leading '_'. In values & is escaped, while angle brackets
  // turn into blanks.
  EXPECT_NE(xml.find("<_1st val=\"a &amp; b   c   "), std::string::npos) << xml;
  // Two different five-letter names both come out as six underscores, so element names in the file
  // cannot identify an item. The value keeps its letters.
  EXPECT_NE(xml.find(U8(u8"<______ val=\"\">")), std::string::npos) << xml;
  EXPECT_NE(xml.find(U8(u8"<______ val=\"Тревога\"/>")), std::string::npos) << xml;
  EXPECT_EQ(xml.find("DEL"), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 29), "\n  </registry>\n</tesmoraxml>\n");

  mem m;
  MemInit(&m);
  // The path argument may also be a mem object passed through a cast; the XML then goes into that
  // buffer and equals the file's content.
  ASSERT_EQ(MyRegSave(reinterpret_cast<const char*>(&m)), 1);
  EXPECT_EQ(std::string(MemPtr(&m), MemLen(&m)), xml);
  MemFree(&m);
  EXPECT_EQ(MyRegSave((dir_ + "/no/such/x.xml").c_str()), 0);
}

}  // namespace
