/*
 * Pins down the settings store from its text format up to its files, then the sealed secrets that
 * use a key file. The first tests work on RegNode trees in memory, through RegFormat and RegParse;
 * later ones put a SettingsStore on a path and check both the returned codes and the file on disk.
 * Values are raw bytes with a type, so expected strings are spelled with explicit lengths that
 * count the closing NUL. Tests that write files each make their own TempDir and so don't depend on
 * one another.
 */
#include "SettingsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MachineSecret.h"
#include "TestKit.h"

namespace {

namespace fs = std::filesystem;

using tk::TempDir;

using tk::ReadFile;
using tk::WriteFile;

// The four bytes of the number in the machine's own order, as values hold them: 7 becomes 07 00 00
// 00 on a little-endian machine.
std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(SettingsStore, EveryValueFormSurvivesTheFile) {
  // A value gets its readable form only when the bytes fit the type. For kRegSz that is exactly
  // one NUL, at the end: "ab" with none and "a", NUL, "b", NUL with two both fall back to hex(1),
  // and a one-byte dword to hex(4). The Cyrillic text counts one byte per letter, 8 + CR + LF +
  // NUL = 11, so the literals must be compiled in a single-byte encoding.
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    const char* line;  // expected line in the file, or nullptr
  } cases[] = {
      {"DataPath", ts::kRegSz, std::string("/srv/tesmora\0", 13), "DataPath=sz:/srv/tesmora"},
      {"Language", ts::kRegDword, Dword(7), "Language=dword:7"},
      {"Dependencies", ts::kRegMultiSz, std::string("a\0b c\0\0", 7), "Dependencies=multi:a%00b c%00%00"},
      {"Blob", ts::kRegBinary, std::string("\x00\xff\x10", 3), "Blob=hex(3):00ff10"},
      {"Exp", ts::kRegExpandSz, std::string("$HOME\0", 6), "Exp=expand:$HOME"},
      {"Empty", ts::kRegSz, std::string("\0", 1), "Empty=sz:"},
      {"a=b]\\%", ts::kRegSz, std::string("50%\0", 4), "a%3db%5d%5c%25=sz:50%25"},
      {"[lead", ts::kRegSz, std::string(" x \0", 4), "%5blead=sz:%20x%20"},
      {"Имя", ts::kRegSz, std::string("Значение\r\n\0", 11), "Имя=sz:Значение%0d%0a"},
      {"NoNul", ts::kRegSz, std::string("ab", 2), "NoNul=hex(1):6162"},
      {"TwoNuls", ts::kRegSz, std::string("a\0b\0", 4), "TwoNuls=hex(1):61006200"},
      {"ShortDword", ts::kRegDword, std::string("\x01", 1), "ShortDword=hex(4):01"},
      {"", ts::kRegSz, std::string("default\0", 8), "=sz:default"},
  };
  ts::RegNode root;
  ts::RegNode& key = root.Make("SOFTWARE\\Halvik GmbH\\Tesmora0");
  for (const Case& c : cases) key.Set(c.name, c.type, c.data);
  // A key without values needs a section line of its own, or it would be gone after reading back.
  root.Make("SOFTWARE\\Halvik GmbH\\Tesmora0\\MyReg\\Sub");

  std::string text = ts::RegFormat(root);
  EXPECT_NE(text.find("\n[SOFTWARE\\Halvik GmbH\\Tesmora0]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[SOFTWARE\\Halvik GmbH\\Tesmora0\\MyReg\\Sub]\n"), std::string::npos) << text;
  // The newlines on both sides make this a match of the whole line; the short "=sz:default" of the
  // unnamed value could otherwise be found inside a longer one.
  for (const Case& c : cases)
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line << "\n" << text;

  ts::RegNode back;
  std::string error;
  ASSERT_TRUE(ts::RegParse(text, &back, &error)) << error;
  const ts::RegNode* k = back.Find("software\\halvik gmbh\\TESMORA0");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->values.size(), std::size(cases));
  // Comparing by index also holds the format and the parser to the order in which the values were
  // set.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(k->values[i].name, cases[i].name);
    EXPECT_EQ(k->values[i].type, cases[i].type) << cases[i].name;
    EXPECT_EQ(k->values[i].data, cases[i].data) << cases[i].name;
  }
  EXPECT_NE(back.Find("Software\\Halvik GmbH\\Tesmora0\\myreg\\SUB"), nullptr);
}

TEST(SettingsStore, HandEditedLinesAreRead) {
  ts::RegNode root;
  std::string error;
  // Covers both comment signs, CRLF and LF ends, an empty line, and blanks around key parts, names
  // and data. A blank that belongs to the text has to be written as %20 to survive this trimming.
  ASSERT_TRUE(ts::RegParse("; comment\r\n# other\n\n[ A \\ B ]\r\n  Name = sz: text \n"
                           "N = dword:0x10\n[a\\b]\nMore=sz:x\n",
                           &root, &error))
      << error;
  const ts::RegNode* k = root.Find("A\\B");
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->Value("name"), nullptr);
  EXPECT_EQ(k->Value("NAME")->data, std::string("text\0", 5));  // blanks around the text are layout
  EXPECT_EQ(k->Value("n")->data, Dword(16));
  EXPECT_NE(k->Value("more"), nullptr);  // a repeated key adds to the same key
  // Both section lines lead into one branch despite their different case and blanks, so the root
  // has a single child.
  EXPECT_EQ(root.keys.size(), 1u);
}

TEST(SettingsStore, AValueNamedTwiceKeepsTheLaterInThePlaceOfTheFirst) {
  ts::RegNode root;
  std::string error;
  // A starts as "1" in place 0 and B as "2" in place 1. The line for a turns place 0 into the
  // dword 3 but keeps the spelling A; the second section turns B into "4" and appends C, which
  // leaves A, B, C.
  ASSERT_TRUE(ts::RegParse("[K]\nA=sz:1\nB=sz:2\na=dword:3\n[k]\nB=sz:4\nC=sz:5\n", &root, &error)) << error;
  const ts::RegNode* k = root.Find("K");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->values.size(), 3u);
  EXPECT_EQ(k->values[0].name, "A");
  EXPECT_EQ(k->values[0].data, Dword(3));
  EXPECT_EQ(k->values[1].data, std::string("4\0", 2));
  EXPECT_EQ(k->values[2].name, "C");

  // Many values at once: as Set and Unset one by one.
  ts::RegNode byOne = *k, atOnce = *k;
  byOne.Set("c", ts::kRegDword, Dword(9));
  byOne.Set("D", ts::kRegDword, Dword(1));
  byOne.Unset("a");
  // From A, B, C both ways must reach B, C, D: c is replaced in its place, D is appended and a is
  // taken out. The unknown name in the removal list is passed over.
  atOnce.Apply({{"c", ts::kRegDword, Dword(9)}, {"D", ts::kRegDword, Dword(1)}}, {"a", "missing"});
  ASSERT_EQ(atOnce.values.size(), byOne.values.size());
  for (size_t i = 0; i < byOne.values.size(); ++i) {
    EXPECT_EQ(atOnce.values[i].name, byOne.values[i].name);
    EXPECT_EQ(atOnce.values[i].data, byOne.values[i].data);
  }
}

TEST(SettingsStore, FaultyLinesAreRejectedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Name=sz:x\n", "line 1: value outside a key"},
      {"[K]\n\nName\n", "line 3: no '=' in value line"},
      {"[K]\nName=str:x\n", "line 2: bad value data"},
      {"[K]\nName=dword:-1\n", "line 2: bad value data"},
      {"[K]\nName=dword:4294967296\n", "line 2: bad value data"},
      {"[K]\nName=hex(3):abc\n", "line 2: bad value data"},
      {"[K]\nName=hex(3):zz\n", "line 2: bad value data"},
      {"[K]\nName=sz:50%\n", "line 2: bad value data"},
      {"[K]\nName=sz:%4\n", "line 2: bad value data"},
      {"[K]\nNa%zme=sz:x\n", "line 2: bad value name"},
      {"[K\n", "line 1: bad key line"},
      {"[]\n", "line 1: bad key line"},
      {"[A\\\\B]\n", "line 1: bad key name"},
      {"[A%5cB]\n", "line 1: bad key name"},
  };
  for (const Case& c : cases) {
    ts::RegNode root;
    std::string error;
    EXPECT_FALSE(ts::RegParse(c.text, &root, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(SettingsStore, NamesIgnoreCaseInCp1251Too) {
  // In code page 1251 the letter Ё lies outside the unbroken run of the other Russian letters and
  // at another distance from its small form (0xA8 and 0xB8), so folding by a fixed offset of 0x20
  // would miss it.
  EXPECT_TRUE(ts::RegNameEqual("Ключ Ёж", "кЛЮЧ ёЖ"));
  EXPECT_TRUE(ts::RegNameEqual("MyReg", "MYREG"));
  EXPECT_FALSE(ts::RegNameEqual("MyReg", "MyReg2"));
  ts::RegNode root;
  root.Make("A\\Ключ").Set("Значение", ts::kRegSz, std::string("1\0", 2));
  // Make finds the branch from the line above in spite of the other case, and Set replaces the
  // data of the value already there.
  root.Make("a\\КЛЮЧ").Set("ЗНАЧЕНИЕ", ts::kRegSz, std::string("2\0", 2));
  ASSERT_EQ(root.keys.size(), 1u);
  ASSERT_EQ(root.keys[0].keys.size(), 1u);
  const ts::RegNode& k = root.keys[0].keys[0];
  EXPECT_EQ(k.name, "Ключ");  // the first spelling stays
  ASSERT_EQ(k.values.size(), 1u);
  EXPECT_EQ(k.values[0].name, "Значение");
  EXPECT_EQ(k.values[0].data, std::string("2\0", 2));
}

TEST(SettingsStore, WritesAreAtomicPrivateAndKeepOtherKeys) {
  TempDir dir;
  std::string path = dir.path() + "/sub/registry.ini";  // the folder is made on first write
  ts::SettingsStore store(path);
  EXPECT_FALSE(store.KeyExists("K"));
  ts::RegValue v;
  EXPECT_EQ(store.GetValue("K", "X", &v), ts::kRegNotFound);  // no file: an empty tree

  ASSERT_EQ(store.CreateKey("K\\Sub\\Deep"), ts::kRegOk);
  ASSERT_EQ(store.SetValue("K", "X", ts::kRegSz, std::string("1\0", 2)), ts::kRegOk);
  ASSERT_EQ(store.SetValue("K\\Sub", "Y", ts::kRegDword, Dword(5)), ts::kRegOk);
  // Unlike RegNode::Make, SetValue adds no missing key; CreateKey has to come first.
  EXPECT_EQ(store.SetValue("Missing", "Y", ts::kRegDword, Dword(5)), ts::kRegNotFound);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(dir.path() + "/sub")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "registry.ini" || name == "registry.ini.lock") << name;  // no temp file left
  }

  std::vector<std::string> keys;
  // Only direct children are listed: Deep lies below Sub and does not appear.
  ASSERT_EQ(store.EnumKeys("k", &keys), ts::kRegOk);
  EXPECT_EQ(keys, std::vector<std::string>{"Sub"});
  std::vector<ts::RegValue> values;
  ASSERT_EQ(store.EnumValues("K\\SUB", &values), ts::kRegOk);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, Dword(5));

  EXPECT_EQ(store.DeleteValue("K", "x"), ts::kRegOk);
  EXPECT_EQ(store.DeleteValue("K", "x"), ts::kRegNotFound);
  EXPECT_EQ(store.DeleteKey("k\\sub"), ts::kRegOk);  // with everything below it
  EXPECT_FALSE(store.KeyExists("K\\Sub\\Deep"));
  EXPECT_TRUE(store.KeyExists("K"));
  EXPECT_EQ(store.DeleteKey("K\\Sub"), ts::kRegNotFound);
}

TEST(SettingsStore, ADamagedFileIsNeverOverwritten) {
  TempDir dir;
  std::string path = dir.path() + "/registry.ini";
  std::string damaged = "[K]\nX=sz:keep\ngarbage\n";
  WriteFile(path, damaged);
  ts::SettingsStore store(path);
  ts::RegNode root;
  std::string error;
  EXPECT_EQ(store.Load(&root, &error), ts::kRegBadDb);
  EXPECT_EQ(error, path + ", line 3: no '=' in value line");
  // A change needs the present tree first. As the file can't be parsed, nothing is written, and
  // the readable line stays on disk beside the faulty one.
  EXPECT_EQ(store.SetValue("K", "Y", ts::kRegSz, std::string("1\0", 2)), ts::kRegBadDb);
  EXPECT_EQ(ReadFile(path), damaged);

  // A change that fails leaves the file as it was.
  WriteFile(path, "[K]\nX=sz:keep\n");
  // The callback alters the tree and sets changed, yet its error code decides: Update returns that
  // code and the altered tree never reaches the file.
  int rc = store.Update([](ts::RegNode& r, bool& changed) {
    r.Make("New");
    changed = true;
    return ts::kRegNotFound;
  });
  EXPECT_EQ(rc, ts::kRegNotFound);
  EXPECT_EQ(ReadFile(path), "[K]\nX=sz:keep\n");
}

TEST(SettingsStore, AStoreUnderAFileCannotBeWritten) {
  TempDir dir;
  // A regular file stands where the folder should be, so making the folder fails even for root,
  // which a missing permission bit would not ensure.
  WriteFile(dir.path() + "/plain", "x");
  ts::SettingsStore store(dir.path() + "/plain/registry.ini");
  std::string error;
  EXPECT_EQ(store.Update([](ts::RegNode&, bool& changed) {
    changed = true;
    return ts::kRegOk;
  }, &error),
            ts::kRegCantWrite);
  EXPECT_NE(error.find("can't create folder"), std::string::npos) << error;
}

TEST(SettingsStore, DefaultPathFollowsTheEnvironment) {
  const char* oldReg = std::getenv("TESMORA_REGISTRY");
  // Copied into a string at once, since the setenv and unsetenv calls below may invalidate the
  // pointer from getenv.
  std::string savedReg = oldReg ? oldReg : "";
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";

  setenv("TESMORA_REGISTRY", "/some/where.ini", 1);
  EXPECT_EQ(ts::SettingsStore::DefaultPath(), "/some/where.ini");
  unsetenv("TESMORA_REGISTRY");
  setenv("HOME", "/home/meter", 1);
  EXPECT_EQ(ts::SettingsStore::DefaultPath(), "/home/meter/.config/tesmora/registry.ini");
  EXPECT_EQ(ts::SettingsStore("/a/b/registry.ini").KeyPath(), "/a/b/machine.key");

  // TESMORA_REGISTRY is already unset here, so only a former value has to be put back. HOME was
  // overwritten and must be removed if it did not exist before.
  if (oldReg) setenv("TESMORA_REGISTRY", savedReg.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");
}

// A store reads its file once; it reads it again when another writer or a
// hand edit changed it, and never answers from a tree that is gone.
TEST(SettingsStore, ReadsAgainOnlyWhatChanged) {
  TempDir dir;
  std::string path = dir.path() + "/registry.ini";
  // Two separate objects on one path: what the reader learns of the writer's changes has to come
  // through the file.
  ts::SettingsStore reader(path), writer(path);
  ts::RegValue v;
  EXPECT_EQ(reader.GetValue("K", "X", &v), ts::kRegNotFound);  // no file yet
  ASSERT_EQ(writer.CreateKey("K"), ts::kRegOk);
  // The numbers in this test grow from 1 to 22 to 333, so the file's size changes as well, even if
  // two writes fall on the same timestamp.
  ASSERT_EQ(writer.SetValue("K", "X", ts::kRegDword, Dword(1)), ts::kRegOk);
  ASSERT_EQ(reader.GetValue("K", "x", &v), ts::kRegOk);
  EXPECT_EQ(v.data, Dword(1));

  // Another writer: a new file in its place.
  ASSERT_EQ(writer.SetValue("K", "X", ts::kRegDword, Dword(22)), ts::kRegOk);
  ASSERT_EQ(reader.GetValue("K", "X", &v), ts::kRegOk);
  EXPECT_EQ(v.data, Dword(22));
  // A hand edit of the same file.
  WriteFile(path, "[K]\nX=dword:333\nY=sz:new\n");
  ASSERT_EQ(reader.GetValue("K", "X", &v), ts::kRegOk);
  EXPECT_EQ(v.data, Dword(333));
  std::vector<ts::RegValue> values;
  ASSERT_EQ(reader.EnumValues("K", &values), ts::kRegOk);
  EXPECT_EQ(values.size(), 2u);
  // A damaged file is reported, not answered from what was read before.
  WriteFile(path, "[K]\nX=dword:333\ngarbage\n");
  EXPECT_EQ(reader.GetValue("K", "X", &v), ts::kRegBadDb);
  // KeyExists returns no error code, so a file that can't be parsed looks like an absent key.
  EXPECT_FALSE(reader.KeyExists("K"));
  std::remove(path.c_str());
  EXPECT_EQ(reader.GetValue("K", "X", &v), ts::kRegNotFound);

  // The store's own writes are seen at once, and a copy of the tree is the
  // reader's own.
  ts::SettingsStore own(path);
  ASSERT_EQ(own.CreateKey("K"), ts::kRegOk);
  ASSERT_EQ(own.SetValue("K", "Z", ts::kRegSz, std::string("z\0", 2)), ts::kRegOk);
  ts::RegNode copy;
  ASSERT_EQ(own.Load(&copy), ts::kRegOk);
  // Load filled a separate tree, so this edit must not show in what the store answers next.
  copy.Find("K")->Set("Z", ts::kRegSz, std::string("changed\0", 8));
  ASSERT_EQ(own.GetValue("K", "Z", &v), ts::kRegOk);
  EXPECT_EQ(v.data, std::string("z\0", 2));
}

// A key of thousands of values, as an installation of thousands of devices
// keeps them, is read and looked up whole.
TEST(SettingsStore, AKeyOfManyValues) {
  TempDir dir;
  std::string path = dir.path() + "/registry.ini";
  std::string text = "[SOFTWARE\\Halvik GmbH\\Tesmora0\\MyReg]\n";
  const int kValues = 20000;
  // %25 is the escape for a percent sign: the first line names the value %CONFIG%DEVICES%S0%LQ.
  for (int i = 0; i < kValues; ++i) text += "%25CONFIG%25DEVICES%25S" + std::to_string(i) + "%25LQ=dword:" + std::to_string(i) + "\n";
  WriteFile(path, text);
  ts::SettingsStore store(path);
  // Every value is looked up once, in small letters. Scanning the list each time would take about
  // 10000 comparisons per lookup, 200 million in all.
  for (int i = 0; i < kValues; ++i) {
    ts::RegValue v;
    ASSERT_EQ(store.GetValue("software\\halvik gmbh\\tesmora0\\myreg", "%config%devices%s" + std::to_string(i) + "%lq", &v),
              ts::kRegOk);
    ASSERT_EQ(v.data, Dword(static_cast<uint32_t>(i)));
    ASSERT_EQ(v.name, "%CONFIG%DEVICES%S" + std::to_string(i) + "%LQ");
  }
}

// Several processes that each add to one counter lose no update.
TEST(SettingsStore, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.path() + "/registry.ini";
  // The key must exist before the fork, because the callbacks below use the result of Find without
  // testing it.
  ts::SettingsStore(path).CreateKey("K");
  const int kProcs = 4, kRounds = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ts::SettingsStore store(path);
      for (int i = 0; i < kRounds; ++i) {
        // Reading the count and writing it back happen inside one Update. With a GetValue followed
        // by a SetValue, two processes could read the same number and one of the additions would
        // be lost.
        int rc = store.Update([&](ts::RegNode& root, bool& changed) {
          ts::RegNode* k = root.Find("K");
          uint32_t n = 0;
          // No value exists before the very first addition, so the count then starts from 0.
          if (const ts::RegValue* v = k->Value("Count")) std::memcpy(&n, v->data.data(), 4);
          ++n;
          k->Set("Count", ts::kRegDword, Dword(n));
          k->Set("P" + std::to_string(p), ts::kRegDword, Dword(i + 1));
          changed = true;
          return ts::kRegOk;
        });
        if (rc) _exit(1);
      }
      // A child leaves through _exit, so that it neither returns into the test runner nor flushes
      // output buffers copied from the parent.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ts::RegValue v;
  ASSERT_EQ(ts::SettingsStore(path).GetValue("K", "Count", &v), ts::kRegOk);
  // 4 processes of 40 rounds make 160. The separate P values, 40 each, show that writers also keep
  // what the others stored under other names.
  EXPECT_EQ(v.data, Dword(kProcs * kRounds));
  for (int p = 0; p < kProcs; ++p) {
    ASSERT_EQ(ts::SettingsStore(path).GetValue("K", "P" + std::to_string(p), &v), ts::kRegOk);
    EXPECT_EQ(v.data, Dword(kRounds));
  }
}

TEST(MachineSecret, SealsAndOpensWithTheKeyFile) {
  TempDir dir;
  std::string keyFile = dir.path() + "/machine.key";
  std::string blob, plain, error;
  ASSERT_TRUE(ts::ProtectSecret(keyFile, "Password", "mirto", &blob, &error)) << error;
  EXPECT_TRUE(ts::IsProtectedSecret(blob));
  EXPECT_EQ(blob.find("mirto"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  ASSERT_TRUE(ts::UnprotectSecret(keyFile, "Password", blob, &plain, &error)) << error;
  EXPECT_EQ(plain, "mirto");

  std::string again;
  ASSERT_TRUE(ts::ProtectSecret(keyFile, "Password", "mirto", &again));
  EXPECT_NE(again, blob);  // a fresh nonce each time, same key
  // Still 32 bytes after the second sealing: the key file was neither appended to nor left empty.
  EXPECT_EQ(ReadFile(keyFile).size(), 32u);

  EXPECT_FALSE(ts::UnprotectSecret(keyFile, "Other", blob, &plain));  // label is bound
  std::string changed = blob;
  // One flipped bit at the end must make opening fail rather than yield altered text.
  changed.back() ^= 1;
  EXPECT_FALSE(ts::UnprotectSecret(keyFile, "Password", changed, &plain));
  // Text that was never sealed is refused, not handed back as it is.
  EXPECT_FALSE(ts::UnprotectSecret(keyFile, "Password", "mirto", &plain));
  EXPECT_FALSE(ts::IsProtectedSecret("mirto"));

  TempDir other;  // another machine's key does not open it
  std::string otherKey = other.path() + "/machine.key";
  EXPECT_FALSE(ts::UnprotectSecret(otherKey, "Password", blob, &plain, &error));  // and is not made
  EXPECT_FALSE(fs::exists(otherKey));
  ASSERT_TRUE(ts::ProtectSecret(otherKey, "Password", "x", &again));
  // Now the other key file exists, so the refusal comes from the different key and not from a
  // missing file.
  EXPECT_FALSE(ts::UnprotectSecret(otherKey, "Password", blob, &plain));
}

}  // namespace
