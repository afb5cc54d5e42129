/*
 * Tests the XML document class through its public calls: each case opens a document from a file,
 * text, a memory buffer or a stream, edits or queries its nodes, then checks what was saved. The
 * cases that use the fixture get a fresh temporary directory. Many of them put the document in an
 * inner block, because its destructor writes pending changes to the file or buffer it was opened
 * on, so results are read only after the block closes. Refusals at opening arrive as TsError,
 * while failed saves return 0. The last case checks the number and time formatting functions on
 * their own.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <libxml/parser.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Clock.h"
#include "TestKit.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "TempName.h"

namespace {

using tk::ReadFile;
using tk::WriteFile;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// UTF-8 bytes of a u8 literal (the build turns plain literals into CP1251).
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class ZelXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins local time to UTC, so that time texts expected below do not depend on the machine;
    // tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmplName = tk::TempName("tsxmlXXXXXX");
    // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer, and
    // tmplName must outlive the pointer. dir_ then keeps its own copy.
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
};

// Plain literals here are CP1251 and the file is UTF-8, so the text is converted once on the way
// in and once on the way out. The search in the file needs U8() literals, while the comparison
// after FromUTF8() needs plain ones.
TEST_F(ZelXmlTest, CyrillicRoundTripsThroughUtf8File) {
  std::string path = dir_ + "/doc.xml";
  {
    zelxml x(path.c_str());
    xmlNodePtr n = x.NodeCreate(x.Root(), "obj");
    x.SetPropA(n, "name", "Счётчик №1 & <ввод>");
    x.SetContent(n, "Тревога \"А\"");
  }
  std::string file = ReadFile(path);
  EXPECT_NE(file.find("encoding=\"UTF-8\""), std::string::npos);
  // Within an attribute &, < and > must appear escaped on disk; the quotes in the element content
  // below stay as they are.
  EXPECT_NE(file.find(U8(u8"name=\"Счётчик №1 &amp; &lt;ввод&gt;\"")), std::string::npos) << file;
  EXPECT_NE(file.find(U8(u8">Тревога \"А\"</obj>")), std::string::npos) << file;

  zelxml y(path.c_str());
  xmlNodePtr n = zelxml::FindChild(y.Root(), "obj");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(y.FromUTF8(zelxml::GetPropA(n, "name")), "Счётчик №1 & <ввод>");
  xmlChar* content = zelxml::GetContent(n);
  EXPECT_STREQ(y.FromUTF8(reinterpret_cast<const char*>(content)), "Тревога \"А\"");
  // GetContent() hands over a string the caller must release with xmlFree(); GetPropA() results
  // are not freed in these tests.
  xmlFree(content);
  // Opening and reading must leave the document unchanged, or its destructor would rewrite a file
  // that was only looked at.
  EXPECT_FALSE(y.Changed());
}

TEST_F(ZelXmlTest, MissingOrEmptyFileWrittenOnlyAfterChange) {
  std::string path = dir_ + "/new.xml";
  { zelxml x(path.c_str()); }
  EXPECT_FALSE(Exists(path));
  WriteFile(path, "");
  {
    zelxml x(path.c_str());
    // A null parent stands for the root, which is created here because the file is empty.
    x.NodeCreate(nullptr, "a");
  }
  std::string file = ReadFile(path);
  EXPECT_NE(file.find("<tesmoraxml>"), std::string::npos) << file;
  EXPECT_NE(file.find("  <a/>"), std::string::npos) << file;  // indented
}

// When the root's name differs from the one asked for, the old content is dropped and an empty
// root of the wanted name takes its place. Saving then overwrites the file, so <keep/> is lost
// with <other>.
TEST_F(ZelXmlTest, ForeignRootIsReplaced) {
  std::string path = dir_ + "/other.xml";
  WriteFile(path, "<?xml version=\"1.0\"?><other><keep/></other>");
  {
    zelxml x(path.c_str(), "mine");
    EXPECT_STREQ(zelxml::Name(x.Root()), "mine");
    EXPECT_EQ(zelxml::Children(x.Root()), nullptr);
    EXPECT_EQ(x.Save(), 1);
  }
  std::string file = ReadFile(path);
  EXPECT_EQ(file.find("other"), std::string::npos);
  EXPECT_NE(file.find("<mine/>"), std::string::npos);
}

TEST_F(ZelXmlTest, AnyRootKeepsTheDocumentsOwnRoot) {
  std::string path = dir_ + "/request.xml";
  WriteFile(path, "<?xml version=\"1.0\"?><request><query/></request>");
  // kAnyRoot switches off the name check, so the root found is kept with its children. With no
  // file to read, the default root name is used instead.
  zelxml x(path.c_str(), zelxml::kAnyRoot);
  EXPECT_STREQ(zelxml::Name(x.Root()), "request");
  EXPECT_NE(zelxml::FindChild(x.Root(), "query"), nullptr);
  zelxml empty((dir_ + "/none.xml").c_str(), zelxml::kAnyRoot);
  EXPECT_STREQ(zelxml::Name(empty.Root()), "tesmoraxml");
}

TEST_F(ZelXmlTest, MemBufferGetsCompleteDocumentAppended) {
  mem m;
  MemInit(&m);
  const char text[] = "<?xml version=\"1.0\"?>\n<tesmoraxml><a x=\"1\"/></tesmoraxml>\n";
  // The size leaves out the terminating zero, which would otherwise become a byte of the XML text.
  MemAdd(&m, text, sizeof text - 1);
  {
    zelxml x(&m);
    ASSERT_NE(zelxml::FindChild(x.Root(), "a"), nullptr);
    x.NodeCreate(x.Root(), "b");
    // Saving to a buffer appends a whole new document behind the one it was read from, and the
    // buffer then holds both.
    EXPECT_EQ(x.Save(), 1);
    EXPECT_FALSE(x.Changed());
  }
  std::string all(MemPtr(&m), MemLen(&m));
  // rfind() with position 0 can match only at the start, so this checks that the original text is
  // still there in front.
  EXPECT_EQ(all.rfind(text, 0), 0u);
  // The search starts past the original text, so only the appended copy can match. It is written
  // without indentation, unlike a document created from an empty file.
  EXPECT_NE(all.find("<tesmoraxml><a x=\"1\"/><b/></tesmoraxml>", sizeof text - 1),
            std::string::npos)
      << all;
  // A mem record handed over as text is still taken as the buffer.
  MemReset(&m);
  {
    zelxml x(reinterpret_cast<const char*>(&m));
    x.NodeCreate(nullptr, "c");
  }
  EXPECT_NE(std::string(MemPtr(&m), MemLen(&m)).find("<c/>"), std::string::npos);
  MemFree(&m);
}

TEST_F(ZelXmlTest, BadDocumentsAreRefused) {
  // Three kinds of refusal: a tag closed in the wrong order, an external entity used in the
  // content, and an external parameter entity used inside the DTD itself.
  const char* bad[] = {
      "<?xml version=\"1.0\"?><tesmoraxml><a></tesmoraxml>",
      "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<tesmoraxml>&x;</tesmoraxml>",
      "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/p\">"
      "%p;]><tesmoraxml/>",
  };
  for (const char* text : bad) {
    // A try block is used instead of EXPECT_THROW so that the message can be checked too: the
    // error must carry some text.
    try {
      zelxml x(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const TsError& e) {
      EXPECT_GT(std::strlen(e.what()), 0u) << text;
    }
  }
  // A DTD without entities is fine.
  zelxml ok("<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ELEMENT tesmoraxml ANY>]><tesmoraxml/>");
  EXPECT_STREQ(zelxml::Name(ok.Root()), "tesmoraxml");
  // A file that does not parse throws as well, and is left alone.
  std::string path = dir_ + "/broken.xml";
  WriteFile(path, "<tesmoraxml>");
  EXPECT_THROW(zelxml x(path.c_str()), TsError);
  EXPECT_EQ(ReadFile(path), "<tesmoraxml>");
}

// An internal entity of 60 KB referenced 20,000 times is a file of 120 KB
// that would expand to gigabytes: any entity declaration is refused, in a
// file as in memory, whether referenced or not.
TEST_F(ZelXmlTest, EntityDeclarationsAreRefused) {
  std::string big = "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY e \"" + std::string(60000, 'x') +
                    "\">]><tesmoraxml><data><select><signal>";
  for (int i = 0; i < 20000; ++i) big += "&e;";
  big += "</signal></select></data></tesmoraxml>";
  const std::string path = dir_ + "/bomb.xml";
  WriteFile(path, big);
  const std::string cases[] = {
      big,
      "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY e \"x\">]><tesmoraxml/>",
      "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY % p \"<!ENTITY q 'y'>\">]><tesmoraxml/>",
  };
  for (const std::string& text : cases) {
    try {
      zelxml x(text.c_str());
      ADD_FAILURE() << "accepted: " << text.substr(0, 100);
    } catch (const TsError& e) {
      // Checking the wording proves that the declaration itself was the reason. A parser limit on
      // expansion would also stop the large case, but not the two small ones, whose entities are
      // never referenced.
      EXPECT_NE(std::string(e.what()).find("entity declarations"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(zelxml x(path.c_str()), TsError);
  EXPECT_EQ(ReadFile(path).size(), big.size());  // left as it was
}

// A stream is read once, parsed as it comes: garbage ends at its first
// bytes however long it would run, a stream longer than the bound is refused
// saying so, and a pipe gives its whole document.
TEST_F(ZelXmlTest, StreamsAreReadOnceAndBounded) {
  // The caller keeps ownership of the FILE: the document only reads it, and the tests close it
  // themselves, also after a throw.
  auto read = [](std::FILE* f, size_t limit, size_t* bytes) {
    return zelxml(f, "stream", zelxml::kAnyRoot, bytes, limit);
  };
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    std::FILE* f = std::fopen(endless, "rb");
    ASSERT_NE(f, nullptr);
    size_t bytes = 0;
    EXPECT_THROW(read(f, kXmlFileMax, &bytes), TsError) << endless;
    // At most 1 MiB may be read, although the limit passed is kXmlFileMax: bytes that cannot begin
    // a document must end the reading early.
    EXPECT_LE(bytes, 1u << 20) << endless;
    std::fclose(f);
  }
  const std::string doc = "<?xml version=\"1.0\"?><request><query from=\"DAY0\"/>" + std::string(3000, ' ') + "</request>";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The document is a little over 3000 bytes, which fits in the pipe's own buffer, so this write
  // finishes although nobody is reading yet.
  ASSERT_EQ(write(fds[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  // Without this close the reader would never see the end of the stream and would wait for more.
  close(fds[1]);
  std::FILE* f = fdopen(fds[0], "rb");
  size_t bytes = 0;
  {
    // The limit is inclusive: a document of exactly that many bytes is accepted, and one byte less
    // allowed, as tried further down, is refused.
    zelxml x = read(f, doc.size(), &bytes);  // exactly the bound
    EXPECT_STREQ(zelxml::Name(x.Root()), "request");
    EXPECT_STREQ(zelxml::GetPropA(zelxml::FindChild(x.Root(), "query"), "from"), "DAY0");
    // A document read from a stream has no path, so it has no file of its own to save to.
    EXPECT_EQ(x.FilePath(), nullptr);
  }
  EXPECT_EQ(bytes, doc.size());
  std::fclose(f);
  // One byte more than the bound.
  const std::string path = dir_ + "/long.xml";
  WriteFile(path, doc);
  f = std::fopen(path.c_str(), "rb");
  try {
    // The byte count is optional, and null leaves it out.
    read(f, doc.size() - 1, nullptr);
    ADD_FAILURE() << "a stream over the bound was taken";
  } catch (const TsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "XML: it holds more than " + std::to_string(doc.size() - 1) + " bytes, the most a document may hold");
  }
  std::fclose(f);
  // An empty stream is an empty document.
  f = std::fopen("/dev/null", "rb");
  {
    zelxml x = read(f, kXmlFileMax, &bytes);
    // bytes still held the size of the earlier document, so a zero here shows that the count is
    // set even when nothing was read.
    EXPECT_EQ(bytes, 0u);
    EXPECT_STREQ(zelxml::Name(x.Root()), "tesmoraxml");
  }
  std::fclose(f);
}

// A well-formed stream that never ends is held by what its document would
// take in memory, not by its bytes: small elements cost far more than they
// read. The reader stops once the bound is reached, saying which it is (a
// bound of 8 MiB here; programs hold kXmlMemoryMax).
TEST_F(ZelXmlTest, EndlessDocumentsEndAtTheirMemoryBound) {
  constexpr size_t kMemory = size_t{8} << 20;
  for (const std::string piece : {"<a/>\n", "<a b=\"1\" c=\"22\">x</a>"}) {
    int fds[2];
    // A socket pair replaces the pipe because send() takes MSG_NOSIGNAL: once the reader has
    // closed, the writer gets an error instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The thread uses fds and piece by reference, so it must be joined before this round of the
    // loop ends.
    std::thread writer([&] {  // until the reader has gone
      std::string body;
      while (body.size() < 65536) body += piece;
      bool open = send(fds[1], "<tesmoraxml>", 12, MSG_NOSIGNAL) == 12;
      for (size_t at = 0; open;) {
        const ssize_t n = send(fds[1], body.data() + at, body.size() - at, MSG_NOSIGNAL);
        open = n > 0;
        // send() may take only part of the body, so the next call goes on from where it stopped.
        // The body consists of whole pieces, so wrapping to its start keeps the endless text well
        // formed.
        if (open) at = (at + static_cast<size_t>(n)) % body.size();
      }
      close(fds[1]);
    });
    std::FILE* f = fdopen(fds[0], "rb");
    ASSERT_NE(f, nullptr);
    size_t bytes = 0;
    try {
      zelxml x(f, "endless", zelxml::kAnyRoot, &bytes, kXmlFileMax, kMemory);
      ADD_FAILURE() << "an endless document was taken";
    } catch (const TsError& e) {
      EXPECT_EQ(std::string(e.what()), "XML: it would take more than " + std::to_string(kMemory) +
                                           " bytes of memory as a document, the most a document may take");
    }
    // Closing the reader must come before the join: it makes the writer's send() fail and so ends
    // its loop. The other way round, both sides would wait for ever.
    std::fclose(f);
    writer.join();
    // Far below the bound in bytes read: each piece costs its nodes.
    EXPECT_LT(bytes, kMemory / 8) << piece;
    // With 8 MiB of memory allowed, the bytes read must lie between 64 KiB and 1 MiB. The lower
    // limit shows that reading did not stop at once, and that the count is set although the
    // constructor threw.
    EXPECT_GT(bytes, kMemory / 128) << piece;
  }
}

// Paths longer than 259 characters are taken whole; a path the system cannot
// take is refused, never cut to another file's name.
TEST_F(ZelXmlTest, LongPathsAreTakenWholeOrRefused) {
  std::string folder = dir_;
  for (int i = 0; i < 3; ++i) {
    folder += "/" + std::string(100, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  // The two paths differ only in one letter beyond character 300, so cutting them at 259 would
  // make both the same name. Both documents are open together, and each must reach its own file.
  const std::string a = folder + "/answer-a.xml", b = folder + "/answer-b.xml";
  ASSERT_GT(a.size(), 300u);
  {
    zelxml x(a.c_str());
    x.NodeCreate(nullptr, "a");
    zelxml y(b.c_str());
    y.NodeCreate(nullptr, "b");
  }
  EXPECT_NE(ReadFile(a).find("<a/>"), std::string::npos);
  EXPECT_NE(ReadFile(b).find("<b/>"), std::string::npos);

  const std::string tooLong = dir_ + "/" + std::string(PATH_MAX, 'z');
  EXPECT_THROW(zelxml x(tooLong.c_str()), TsError);
  zelxml doc;
  doc.NodeCreate(nullptr, "c");
  // The same path that makes the constructor throw makes Save2File() return 0, and the document
  // can still be saved elsewhere afterwards.
  EXPECT_EQ(doc.Save2File(tooLong.c_str()), 0);
  EXPECT_EQ(doc.Save2File(a.c_str()), 1);
  EXPECT_NE(ReadFile(a).find("<c/>"), std::string::npos);
}

TEST_F(ZelXmlTest, ControlCharactersBecomeDots) {
  zelxml x;
  xmlNodePtr n = x.NodeCreate(nullptr, "a");
  const char text[] = "a\tb\r\nc";
  x.SetPropA(n, "v", text);
  // The tab becomes a dot, while carriage return and line feed are kept.
  EXPECT_STREQ(zelxml::GetPropA(n, "v"), "a.b\r\nc");
  EXPECT_STREQ(text, "a\tb\r\nc");  // the caller's text stays as it was
  // The cast selects the text overload, since a bare nullptr has no single type to choose by. A
  // null text is stored as the word "(null)".
  x.SetPropA(n, "nil", static_cast<const char*>(nullptr));
  EXPECT_STREQ(zelxml::GetPropA(n, "nil"), "(null)");
}

TEST_F(ZelXmlTest, NumberAndTimeAttributes) {
  zelxml x;
  xmlNodePtr n = x.NodeCreate(nullptr, "a");
  struct {
    const char* name;
    int64_t t;
    const char* text;
  } cases[] = {
      {"from", 1378771200, "20130910"},           // midnight
      {"from", 1378816200, "20130910T1230"},      // 12:30:00
      {"to", 1378816201, "20130910T123001"},      //
      {"from", 1378774800, "20130910T01"},        // 01:00:00
      {"hstamp", 1378771200, "522e6100"},         // 'h' names: hex
      {"oid", 255, "ff"},                         // 'o' names: hex
      {"from", 0, "(none)"},
  };
  for (const auto& c : cases) {
    // The first letter of the name selects hex or date form. In date form, trailing zero parts are
    // left out: 1378816200 is 12:30:00 and gives T1230, one second later gives T123001, and
    // midnight gives the date alone. Zero becomes "(none)".
    x.SetTimeProp(n, c.name, c.t);
    EXPECT_STREQ(zelxml::GetPropA(n, c.name), c.text) << c.t;
  }
  x.SetPropA(n, "d", 1.5);
  x.SetPropA(n, "e", 2.0);
  x.SetPropA(n, "i", -7);
  // The value exceeds the largest 32-bit int, 2147483647, so it would come out negative if it
  // passed through the signed form.
  x.SetPropA(n, "u", 4000000000u);
  EXPECT_STREQ(zelxml::GetPropA(n, "d"), "1.5");
  EXPECT_STREQ(zelxml::GetPropA(n, "e"), "2");
  EXPECT_STREQ(zelxml::GetPropA(n, "i"), "-7");
  EXPECT_STREQ(zelxml::GetPropA(n, "u"), "4000000000");
  double v = 0;
  EXPECT_EQ(zelxml::GetPropA(n, "d", &v), 1);
  EXPECT_EQ(v, 1.5);
  x.SetPropA(n, "empty", "");
  // The numeric form returns 0 both for an empty and for an absent attribute. Only the text form
  // tells them apart, with "" for the one and null for the other.
  EXPECT_EQ(zelxml::GetPropA(n, "empty", &v), 0);
  EXPECT_EQ(zelxml::GetPropA(n, "absent", &v), 0);
  EXPECT_EQ(zelxml::GetPropA(n, "absent"), nullptr);
  EXPECT_STREQ(zelxml::GetPropA(n, "empty"), "");
}

TEST_F(ZelXmlTest, SaveWithDelayUsesTheTick) {
  ts::FakeClock clock(1378771200, 50000);
  ts::ScopedClock guard(&clock);
  std::string path = dir_ + "/delay.xml";
  zelxml x(path.c_str());
  // With nothing to write, Save() still reports success, so 1 does not prove that a file exists.
  EXPECT_EQ(x.Save(5000), 1);  // unchanged
  x.NodeCreate(nullptr, "a");
  clock.Advance(1000);
  // At tick 51000 the delay of 5000 has not passed: the call returns 1 but writes nothing. At tick
  // 56000 the same call writes the file and clears the change.
  EXPECT_EQ(x.Save(5000), 1);
  EXPECT_FALSE(Exists(path));
  clock.Advance(5000);
  EXPECT_EQ(x.Save(5000), 1);
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(x.Changed());
}

TEST_F(ZelXmlTest, FailedSaveIsReportedAndKeepsChange) {
  std::string path = dir_ + "/no/such/dir/x.xml";
  zelxml x(path.c_str());
  x.NodeCreate(nullptr, "a");
  EXPECT_EQ(x.Save(), 0);
  // The change mark survives a failed save, so a later attempt still knows there is something to
  // write.
  EXPECT_TRUE(x.Changed());
  zelxml none;
  // A document without a path has nowhere to save to, which counts as a failure.
  EXPECT_EQ(none.Save(), 0);
  std::string good = dir_ + "/x.xml";
  EXPECT_EQ(x.Save2File(good.c_str()), 1);
  EXPECT_TRUE(Exists(good));
}

TEST_F(ZelXmlTest, FindAndCreateChildren) {
  zelxml x("<?xml version=\"1.0\"?><tesmoraxml a=\"top\"><one><Deep k=\"1\"/></one>"
           "<str id=\"5\"/><STR id=\"7\" txt=\"x\"/></tesmoraxml>");
  xmlNodePtr root = x.Root();
  EXPECT_EQ(zelxml::FindChild(root, "deep"), nullptr);
  EXPECT_EQ(zelxml::FindChild(root, "deep", 8), nullptr);
  EXPECT_EQ(zelxml::FindChild(root, "deep", 1), nullptr);
  // Deep lies one level further down and is spelled with a capital, so neither bit 1 nor bit 8
  // finds it alone; 9 sets both.
  xmlNodePtr deep = zelxml::FindChild(root, "deep", 9);
  ASSERT_NE(deep, nullptr);
  // GetPropUp() climbs from the node through its ancestors: Deep and one have no "a", so the
  // root's value is returned.
  EXPECT_STREQ(zelxml::GetPropUp(deep, "a"), "top");
  EXPECT_EQ(zelxml::GetPropUp(deep, "zz"), nullptr);

  // The element name is matched without regard to case here: the node found is the third child,
  // STR, and not the str before it, whose id is 5.
  EXPECT_EQ(x.FindChildByKey(root, "str", "id", 7), zelxml::Next(zelxml::Next(
                                                        zelxml::Children(root))));
  EXPECT_EQ(x.FindChildByKey(root, "str", "id", "8"), nullptr);
  EXPECT_FALSE(x.Changed());
  xmlNodePtr s8 = x.CreateChildByKey(root, "str", "id", 8);
  EXPECT_STREQ(zelxml::GetPropA(s8, "id"), "8");
  // Creating by key returns the existing node when the key is already there, so repeating the call
  // adds no duplicate.
  EXPECT_EQ(x.CreateChildByKey(root, "str", "id", 8), s8);
  EXPECT_TRUE(x.Changed());

  xmlNodePtr one = zelxml::FindChild(root, "one");
  EXPECT_EQ(x.NodeCreate(root, "one"), one);
  // Without a flag NodeCreate() returns the existing child. Flag 2 replaces it with an empty one
  // at the end, taking Deep away with it, so the pointers one and deep must not be used from here
  // on. Flag 4 adds another child beside the existing one.
  xmlNodePtr again = x.NodeCreate(root, "one", 2);  // made anew, last
  EXPECT_EQ(zelxml::FindChild(root, "deep", 9), nullptr);
  EXPECT_EQ(zelxml::Children(again), nullptr);
  EXPECT_EQ(zelxml::Next(again), nullptr);
  xmlNodePtr extra = x.NodeCreate(root, "one", 4);
  EXPECT_NE(extra, again);

  // The new parent comes first, then the node to move beneath it.
  x.NodeMove(extra, s8);
  EXPECT_EQ(zelxml::Children(extra), s8);
  x.DelProp(s8, "id");
  EXPECT_EQ(zelxml::GetPropA(s8, "id"), nullptr);
  x.NodeDelete(extra);
  EXPECT_EQ(x.FindChildByKey(root, "str", "id", 8), nullptr);
}

TEST_F(ZelXmlTest, ContentMessagesAndCdata) {
  ts::FakeClock clock(1378771200, 12345);
  ts::ScopedClock guard(&clock);
  zelxml x;
  xmlNodePtr n = x.NodeCreate(nullptr, "log");
  EXPECT_EQ(x.AddMessage(nullptr, "m", "x"), nullptr);
  xmlNodePtr m = x.AddMessage(n, "m", "Опрос %d\tок", 3);
  xmlChar* c = zelxml::GetContent(m);
  // The fake tick of 12345 milliseconds gives the prefix 12.3, in seconds. A tab in a message
  // becomes an underscore, not the dot used for attributes.
  EXPECT_STREQ(x.FromUTF8(reinterpret_cast<const char*>(c)), "12.3  Опрос 3_ок");
  xmlFree(c);

  xmlNodePtr t = x.NodeCreate(nullptr, "t");
  x.SetContent(t, "a<b");
  // Content is taken as plain text, so < and & need no escaping by the caller and are read back
  // unchanged. AddContent() appends, while SetContent() replaces what was there.
  x.AddContent(t, " & c");
  c = zelxml::GetContent(t);
  EXPECT_STREQ(reinterpret_cast<const char*>(c), "a<b & c");
  xmlFree(c);
  x.SetContent(t, "new");
  c = zelxml::GetContent(t);
  EXPECT_STREQ(reinterpret_cast<const char*>(c), "new");
  xmlFree(c);

  // The length counts bytes, so only "raw]" is taken. The section then ends in three brackets: one
  // from the text and two from the closing mark.
  x.SetCDATA(t, "raw]]data", 4);
  mem out;
  MemInit(&out);
  EXPECT_EQ(x.Save2File(&out), 1);
  std::string s(MemPtr(&out), MemLen(&out));
  EXPECT_NE(s.find("<t>new<![CDATA[raw]]]></t>"), std::string::npos) << s;
  MemFree(&out);
}

// Elements given as text: saved as they stand below an empty parent, parsed
// below one that has children (in a document declared in another encoding).
TEST_F(ZelXmlTest, MarkupSavedAsItStandsOrParsed) {
  const std::string path = dir_ + "/doc.xml";
  {
    zelxml x(path.c_str());
    ASSERT_TRUE(x.Indented());
    xmlNodePtr s = x.NodeCreate(x.Root(), "s");
    x.AddMarkup(s, U8(u8"\n    <a n=\"&amp;Ж\">1</a>\n"));
    // The parent holds nothing but markup from the previous call, so this text too is kept as
    // given and simply follows it. The line breaks and indentation in both texts show up unchanged
    // in the file.
    x.AddMarkup(s, "    <b/>\n  ");
    x.NodeCreate(x.Root(), "t");
  }
  EXPECT_EQ(ReadFile(path), U8(u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml>\n  <s>\n    "
                               u8"<a n=\"&amp;Ж\">1</a>\n    <b/>\n  </s>\n  <t/>\n</tesmoraxml>\n"));

  mem buffer;
  MemInit(&buffer);
  const std::string old = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><tesmoraxml><s><a/></s></tesmoraxml>";
  MemAdd(&buffer, old.data(), static_cast<uint32_t>(old.size()));
  {
    zelxml x(&buffer);
    EXPECT_FALSE(x.Indented());
    // AddMarkup() takes UTF-8 whatever encoding the document declares. As s already has a child,
    // the text is parsed into real nodes, which can be found at once and have their entities
    // resolved.
    x.AddMarkup(zelxml::FindChild(x.Root(), "s"), U8(u8"<b n=\"Ж &lt;\">2</b><c/>"));
    xmlNodePtr b = zelxml::FindChild(zelxml::FindChild(x.Root(), "s"), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(x.FromUTF8(zelxml::GetPropA(b, "n")), "Ж <");
    EXPECT_NE(zelxml::FindChild(zelxml::FindChild(x.Root(), "s"), "c"), nullptr);
  }
  const std::string text(MemPtr(&buffer), MemLen(&buffer));
  EXPECT_NE(text.find(U8(u8"<s><a/><b n=\"Ж &lt;\">2</b><c/></s>")), std::string::npos) << text;
  MemFree(&buffer);
}

TEST(ZelXmlFree, PrintFAndGmtFormat) {
  // The largest double prints 309 digits before the point; with sign, point, six decimals and the
  // final zero byte that makes 318, so 330 is enough.
  char buf[330];
  EXPECT_STREQ(_PrintF(buf, 1.5), "1.5");
  EXPECT_STREQ(_PrintF(buf, 2.0), "2");
  EXPECT_STREQ(_PrintF(buf, -0.125), "-0.125");
  EXPECT_STREQ(_PrintF(buf, 100.0), "100");
  EXPECT_STREQ(_PrintF(buf, 1e-9), "0");
  // The text of "%f" without its trailing zeros, whole millionths or not:
  // signs of zero, rounding at the sixth place, ties, the largest values.
  const double values[] = {0.0, -0.0, -1e-9, 0.1, -123.456, 5e-7, -5e-7, 1.5e-6, 0.0000025, 4.76837158203125e-07,
                           999999999.999999, 1e9, -1e9 - 0.5, 123456789012.25, 1e15, 0.333333333, 2.0000005,
                           1.7976931348623157e308, -1.7976931348623157e308, 4.9e-324};
  for (double v : values) {
    char want[330];
    std::snprintf(want, sizeof want, "%f", v);
    std::string w = want;
    // Zeros are stripped only behind a decimal point: 100.000000 shrinks to 100. and then to 100,
    // keeping its own zeros. For -1e-9 the text -0.000000 becomes -0, so the sign stays.
    if (w.find('.') != std::string::npos) {
      while (w.back() == '0') w.pop_back();
      if (w.back() == '.') w.pop_back();
    }
    EXPECT_EQ(_PrintF(buf, v), w) << v;
  }
  // Infinities and NaN have no decimals to strip, so the text must equal that of "%f" exactly.
  for (double v : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    char want[32];
    std::snprintf(want, sizeof want, "%f", v);
    EXPECT_STREQ(_PrintF(buf, v), want);
  }
  EXPECT_EQ(_FormatTimeGMT(buf, "%Y-%m-%d %H:%M", 1378816200), 16);
  EXPECT_STREQ(buf, "2013-09-10 12:30");
  // Zero means no time: the format is ignored, "(none)" is written, and its length 6 is returned,
  // just as 16 is the length of the text above.
  EXPECT_EQ(_FormatTimeGMT(buf, "%Y", 0), 6);
  EXPECT_STREQ(buf, "(none)");
}

}  // namespace
