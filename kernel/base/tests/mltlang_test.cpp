/*
 * Exercises the translation dictionary on two levels: its cell arithmetic in a private block of
 * memory, then the route from ML to Language.xml on disk. The dictionary tests call FindString,
 * AddString and ChkStrings directly and compare offsets from the end of the block, so an expected
 * value often depends on the calls before it. The fixture tests work in a temporary data folder:
 * input files are written first, then Language selects the language and starts the dictionary, and
 * then ML is called. ML gives the translation or, failing that, the text itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/MltLang.h"
#include "base/Settings.h"
#include "TestKit.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "TempName.h"

namespace {

using tk::ReadFile;
using tk::WriteFile;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Reinterprets the bytes without converting them, so the expected text stays UTF-8 whatever
// encoding the compiler uses for plain literals.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// A dictionary in private memory, for the cell arithmetic.
struct LocalDict {
  // A vector of 32-bit words rather than bytes, so the block is aligned for the DictHeader cast.
  // It is initialised before the constructor body runs DictInit on it.
  std::vector<uint32_t> words = std::vector<uint32_t>(kDictSize / 4);
  uint8_t* base() { return reinterpret_cast<uint8_t*>(words.data()); }
  DictHeader* hdr() { return reinterpret_cast<DictHeader*>(base()); }
  LocalDict() { DictInit(base()); }
};

TEST(MltLangDict, ElfHashOfSignedBytes) {
  EXPECT_EQ(strhash(""), 0u);
  EXPECT_EQ(strhash("A"), 0x41u);
  EXPECT_EQ(strhash("AB"), 0x452u);
  // A deliberate collision: 0x41 * 16 + 0x42 and 0x40 * 16 + 0x52 both give 0x452. The next test
  // uses this pair to show that the texts themselves are compared too.
  EXPECT_EQ(strhash("AB"), strhash("@R"));
  // Bytes above 127 count as negative: 0xFF adds -1.
  EXPECT_EQ(strhash("\xFF"), 0x0FFFFF0Fu);
  // Long texts keep the top four bits clear.
  EXPECT_EQ(strhash("a rather long text to overflow the hash") & 0xF0000000u, 0u);
}

TEST(MltLangDict, CellsComeFromTheTopAndShrinkTheTable) {
  // A cell costs the text with its zero byte, rounded up to 4, plus 4 more bytes. Cells are handed
  // out downwards from kDictSize, so the offsets below follow from the order of the calls.
  LocalDict d;
  DictEntry* a = FindString(d.base(), "abc", "app");  // 3 chars: one word
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(d.hdr()->count, 1u);
  // "abc" takes 8 bytes, "app" 8 more: 16 below the end; the table gave up one entry.
  EXPECT_EQ(d.hdr()->textTop, kDictSize - 16);
  EXPECT_EQ(d.hdr()->capacity, kDictEntries - 1);
  EXPECT_EQ(a->text, kDictSize - 8);
  EXPECT_STREQ(DictText(d.base(), a->text), "abc");
  EXPECT_STREQ(DictText(d.base(), a->appl), "app");
  EXPECT_EQ(d.hdr()->changed, 1u);
  // The text alone is the key: another application name still finds the first entry, whose appl
  // stays "app".
  EXPECT_EQ(FindString(d.base(), "abc", "other"), a);

  DictEntry* b = FindString(d.base(), "abcd", nullptr);  // 4 chars: two words
  // "abcd" needs 5 bytes with its zero, rounded to 8, plus 4: 12 bytes on top of the earlier 16
  // give 28.
  EXPECT_EQ(d.hdr()->textTop, kDictSize - 28);
  // Same hash, different text: two entries.
  DictEntry* x = FindString(d.base(), "AB", nullptr);
  DictEntry* y = FindString(d.base(), "@R", nullptr);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_NE(x, y);
  EXPECT_EQ(x->hash, y->hash);

  // A longer text moves to a new cell; the old one becomes garbage.
  ASSERT_EQ(AddString(d.base(), &b->transl, "xy"), 1);
  uint32_t cell = b->transl;
  // "xy" got 4 bytes for its text and "z" needs 2, so the cell is overwritten where it lies and no
  // garbage arises.
  ASSERT_EQ(AddString(d.base(), &b->transl, "z"), 1);  // fits in place
  EXPECT_EQ(b->transl, cell);
  ASSERT_EQ(AddString(d.base(), &b->transl, "a longer one"), 1);
  EXPECT_NE(b->transl, cell);
  EXPECT_EQ(d.hdr()->garbage, 1u);
  // A null text drops the translation: the slot becomes 0, meaning no cell, and the abandoned cell
  // counts as the second piece of garbage.
  EXPECT_EQ(AddString(d.base(), &b->transl, nullptr), 1);
  EXPECT_EQ(b->transl, 0u);
  EXPECT_EQ(d.hdr()->garbage, 2u);

  // Compaction squeezes the free cells out and keeps every text.
  uint32_t top = d.hdr()->textTop;
  ASSERT_EQ(ChkStrings(d.base()), 1);
  EXPECT_EQ(d.hdr()->garbage, 0u);
  // The freed cells are the 8 bytes of "xy"/"z" and the 20 of "a longer one" (13 bytes rounded to
  // 16, plus 4), so the top rises by 28.
  EXPECT_EQ(d.hdr()->textTop, top + 8 + 20);
  // Compaction moves cells, so the offsets are read again from the entries. The entries themselves
  // stay put, and the pointers a, b and y remain valid.
  EXPECT_STREQ(DictText(d.base(), a->text), "abc");
  EXPECT_STREQ(DictText(d.base(), a->appl), "app");
  EXPECT_STREQ(DictText(d.base(), b->text), "abcd");
  EXPECT_STREQ(DictText(d.base(), y->text), "@R");
}

TEST(MltLangDict, LimitsAndIntegrity) {
  LocalDict d;
  std::string longest(kDictMaxText, 'w');
  ASSERT_NE(FindString(d.base(), longest.c_str(), nullptr), nullptr);
  std::string tooLong(kDictMaxText + 1, 'w');
  // One character over the limit is refused with null, and the count below proves that no
  // half-made entry was left behind.
  EXPECT_EQ(FindString(d.base(), tooLong.c_str(), nullptr), nullptr);
  EXPECT_EQ(d.hdr()->count, 1u);

  // A cell whose owner is not the slot is an integrity error.
  DictEntry* e = &d.hdr()->entries[0];
  // Two slots now share one cell, which belongs to the text slot. Changing it through appl would
  // damage the text, so AddString has to throw.
  e->appl = e->text;
  EXPECT_THROW(AddString(d.base(), &e->appl, "y"), TsError);

  // The text area fills up: the table shrinks until it reaches the count.
  LocalDict full;
  // Each text takes 1001 bytes rounded to 1004, plus 4, so 1008 bytes of text area and one table
  // entry are used up per round.
  std::string big(1000, 'q');
  int added = 0;
  for (int i = 0; i < 400; ++i) {
    big[0] = static_cast<char>('A' + i % 26);
    // The two letters make all 400 texts distinct (i = 27 gives "BB"). A repeated text would be
    // found instead of added and would spoil the count.
    big[1] = static_cast<char>('A' + i / 26);
    if (!FindString(full.base(), big.c_str(), nullptr)) break;
    ++added;
  }
  EXPECT_GT(added, 150);
  EXPECT_LT(added, 200);
  EXPECT_EQ(full.hdr()->count, static_cast<uint32_t>(added));
  EXPECT_GT(full.hdr()->capacity, full.hdr()->count);
  // The table, a 24-byte header and 20 bytes per entry, must end at or below the lowest text cell,
  // or the two areas would overlap.
  EXPECT_GE(full.hdr()->textTop, 24 + full.hdr()->capacity * 20);
}

class MltLangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmplName = tk::TempName("tsdictXXXXXX");
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/Settings").c_str(), 0755), 0);
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.c_str());
    // Derived from the process id, so that test programs running side by side normally work with
    // different numbers.
    LicenzNumb = 710000 + getpid() % 100000;
    xml_ = dir_ + "/Settings/Language.xml";
  }
  void TearDown() override {
    // Detach comes before the language is reset and the folder removed, so the next test starts
    // its own dictionary.
    MltLangDetach();
    LanguageVal = 0;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Language(uint32_t n) {
    // InitMltLang takes no argument, so the language has to be set before it runs.
    LanguageVal = n;
    InitMltLang();
  }
  std::string dir_, xml_;
};

TEST_F(MltLangTest, LanguageZeroLeavesTextsAlone) {
  WriteFile(dir_ + "/LANGORIG.INI", "#00001 Hello\n");
  Language(0);
  const char* text = "Hello";
  // Compares pointers, not contents: with language 0 the caller gets its own text back, and the
  // files in the folder are neither read nor deleted.
  EXPECT_EQ(ML(text), text);
  EXPECT_EQ(ML(nullptr), nullptr);
  EXPECT_FALSE(Exists(xml_));
  EXPECT_TRUE(Exists(dir_ + "/LANGORIG.INI"));
}

TEST_F(MltLangTest, NewTextsAreWrittenToLanguageXml) {
  Language(1);
  const char* text = "Опрос завершён";
  EXPECT_EQ(ML(text), text);
  // Compared as a std::string because two equal literals need not share one address.
  EXPECT_EQ(ML("Second"), std::string("Second"));
  EXPECT_EQ(ML(text), text);  // known: no new entry
  std::string file = ReadFile(xml_);
  std::string app = program_invocation_short_name;
  EXPECT_NE(file.find("<multilang>"), std::string::npos) << file;
  EXPECT_NE(file.find(U8(u8"<str id=\"1\" appl=\"") + app + U8(u8"\" txt=\"Опрос завершён\">")),
            std::string::npos)
      << file;
  // A new text gets an empty translation for the current language, a place for the translator to
  // fill in.
  EXPECT_NE(file.find("<new lang=\"1\" txt=\"\"/>"), std::string::npos) << file;
  EXPECT_NE(file.find("<str id=\"2\" appl=\"" + app + "\" txt=\"Second\">"), std::string::npos)
      << file;
  EXPECT_EQ(file.find("id=\"3\""), std::string::npos);
}

TEST_F(MltLangTest, TranslatorFilesAreLoadedThenDeleted) {
  // Both '#' and '!' lines carry a number, and a line end may be CR LF. Lines with another start
  // are skipped. The number joins an original to its translation in LANG001.INI: 3 pairs "Hello"
  // with "Привет".
  WriteFile(dir_ + "/LANGORIG.INI",
       "; comment\n#00003 Hello\n!00007 Alarm\r\nnot counted\n#00009 Unused\n");
  // The translation file: its id 8 has no entry and is ignored.
  WriteFile(dir_ + "/LANG001.INI", "#00003 Привет\n#00008 Nobody\n!00007 Тревога\r\n");
  // A translator's Language.xml entry with its translation.
  WriteFile(xml_, U8(u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><multilang>"
                u8"<str id=\"12\" appl=\"Editor\" txt=\"Save\"><new lang=\"2\" txt=\"x\"/>"
                u8"<new lang=\"1\" txt=\"Сохранить\"/></str></multilang></tesmoraxml>\n"));
  Language(1);
  EXPECT_STREQ(ML("Hello"), "Привет");
  EXPECT_STREQ(ML("Alarm"), "Тревога");
  // Id 9 has an original but no translation, so the text comes back unchanged.
  EXPECT_STREQ(ML("Unused"), "Unused");
  EXPECT_STREQ(ML("Save"), "Сохранить");
  EXPECT_STREQ(ML("Nobody"), "Nobody");
  EXPECT_FALSE(Exists(dir_ + "/LANGORIG.INI"));
  EXPECT_FALSE(Exists(dir_ + "/LANG001.INI"));

  // The smallest free id goes to the new text: 1 (3, 7, 9 and 12 are taken).
  zelxml x(xml_.c_str());
  xmlNodePtr ml = zelxml::FindChild(x.Root(), "multilang");
  xmlNodePtr nobody = x.FindChildByKey(ml, "str", "txt", "Nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_STREQ(zelxml::GetPropA(nobody, "id"), "1");
  xmlNodePtr hello = x.FindChildByKey(ml, "str", "id", 3);
  ASSERT_NE(hello, nullptr);
  xmlNodePtr tr = x.FindChildByKey(hello, "new", "lang", 1);
  ASSERT_NE(tr, nullptr);
  // The file holds UTF-8, so the value is converted before it is compared with a plain literal.
  EXPECT_STREQ(x.FromUTF8(zelxml::GetPropA(tr, "txt")), "Привет");
  xmlNodePtr save = x.FindChildByKey(ml, "str", "id", 12);
  EXPECT_STREQ(zelxml::GetPropA(save, "appl"), "Editor");
  // The other language's translation is kept as the translator wrote it.
  EXPECT_NE(x.FindChildByKey(save, "new", "lang", 2), nullptr);
}

TEST_F(MltLangTest, ForeignLanguageXmlIsNotOverwritten) {
  // The root element is the expected one but it has no multilang child, which is enough for the
  // file to count as foreign.
  std::string foreign = "<?xml version=\"1.0\"?>\n<tesmoraxml><other/></tesmoraxml>\n";
  WriteFile(xml_, foreign);
  WriteFile(dir_ + "/LANG001.INI", "#00001 Один\n");
  Language(1);
  EXPECT_STREQ(ML("One"), "One");
  EXPECT_STREQ(ML("One"), "One");  // tried again, same outcome
  EXPECT_EQ(ReadFile(xml_), foreign);
  EXPECT_TRUE(Exists(dir_ + "/LANG001.INI"));  // not loaded: kept
}

TEST_F(MltLangTest, TwoProcessesShareOneDictionary) {
  Language(1);
  ML("parent text");
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      // Both children add at the same time, and the number k keeps their texts distinct, so no
      // text of one is already known through the other.
      for (int i = 0; i < 20; ++i) ML(("child " + std::to_string(k) + " text " + std::to_string(i)).c_str());
      // _exit ends the child at once. A normal return would run the rest of the test and TearDown
      // in the child and delete the shared folder.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ML("parent again");
  zelxml x(xml_.c_str());
  xmlNodePtr ml = zelxml::FindChild(x.Root(), "multilang");
  std::vector<int> ids;
  int count = 0;
  for (xmlNodePtr s = zelxml::Children(ml); s; s = zelxml::Next(s)) {
    // Line breaks between elements are text nodes in libxml2 and carry no id.
    if (s->type != XML_ELEMENT_NODE) continue;
    ++count;
    ids.push_back(std::atoi(zelxml::GetPropA(s, "id")));
  }
  // One parent text, two children with 20 texts each, and one more from the parent: 42.
  EXPECT_EQ(count, 42);
  std::sort(ids.begin(), ids.end());
  // Consecutive ids without gap or repeat show that the processes did not hand out the same number
  // twice or overwrite each other's entries.
  for (int i = 0; i < 42; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_NE(x.FindChildByKey(ml, "str", "txt", "child 1 text 19"), nullptr);
}

}  // namespace
