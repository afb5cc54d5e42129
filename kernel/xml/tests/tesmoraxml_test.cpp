// The dispatcher: command strings, routing, documents, forwarding, end of job.
#include "xml/TesmoraXML.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <climits>

#include <chrono>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/GetOIdInfo.h"
#include "links/host.h"
#include "tests/TesmoraXmlFixture.h"
#include "base/mem.h"
#include "xml/XmlKeys.h"

namespace {

// What the stand-in handlers saw.
struct Seen {
  static inline std::vector<int> actions;
  static inline std::string dsn, path, keys;
  static inline std::vector<uint32_t> bases;
  static inline int archived = 0;
  static inline int volumes = 0;
  static inline std::string forwardKeys, forwardServer, forwardInput, forwardOutput;
  static void Reset() {
    actions.clear();
    dsn = path = keys = forwardKeys = forwardServer = forwardInput = forwardOutput = "";
    bases.clear();
    archived = volumes = 0;
  }
};

// Handler of action N: marks the answer and returns 100 + N.
template <int N>
int Doc(zelxml*, zelxml* out, XmlCallback, KeyPar* keys, void*) {
  Seen::actions.push_back(N);
  for (const KeyPar* p = keys; p && p->key; ++p) Seen::keys += std::string(p->key) + "=" + p->value + " ";
  out->NodeCreate(out->Root(), "done");
  return 100 + N;
}
template <int N>
int PathJob(zelxml*, const char* output, XmlCallback, KeyPar*, void*) {
  Seen::actions.push_back(N);
  Seen::path = output ? (MemIs(output) ? "<mem>" : output) : "<null>";
  return 200 + N;
}
int CnfSave(zelxml*, const char* dsn, XmlCallback, KeyPar*, void*) {
  Seen::actions.push_back(1);
  Seen::dsn = dsn;
  return 201;
}
int ArchivingXml(uint32_t base, XmlCallback, void*) {
  Seen::bases.push_back(base);
  return 1;
}
int Archiving(tesmora*, cashcnf*, uint32_t base, XmlCallback, void*) {
  Seen::bases.push_back(base);
  // The first parameter's month was left (a file of another meter).
  return ++Seen::archived == 1 ? -1 : 1;
}
// Progress that the callback may stop.
int Stoppable(zelxml*, zelxml*, XmlCallback cb, KeyPar*, void* ctx) {
  Event(cb, nullptr, "step", ctx);
  return 1;
}
// Three volumes of one session.
int Volume(zelxml* in, zelxml* out, XmlCallback, KeyPar*, void*) {
  const int i = Seen::volumes++;
  const char* ses = zelxml::GetPropA(in->Root(), "sesid");
  xmlNodePtr data = out->NodeCreate(out->Root(), "data");
  out->SetPropA(data, "flast", i < 2 ? 0 : 1);
  out->SetPropA(out->Root(), "sesid", "S7");
  out->SetPropA(data, "seen", ses ? ses : "-");
  return 1;
}
int Remote(int action, const char* input, const char* output, XmlCallback, const char* keys, const char* server,
           void*) {
  Seen::actions.push_back(1000 + action);
  Seen::forwardKeys = keys;
  Seen::forwardServer = server;
  Seen::forwardInput = input ? input : "";
  Seen::forwardOutput = output ? output : "";
  return 7;
}

class Dispatcher : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    Seen::Reset();
    XmlHandlers& h = TesmoraXmlHandlers();
    h.doc[2] = Doc<2>;
    h.doc[3] = Doc<3>;
    h.doc[4] = Doc<4>;
    h.doc[5] = Doc<5>;
    h.doc[6] = Doc<6>;
    h.doc[7] = Doc<7>;
    h.doc[10] = Doc<10>;
    h.doc[13] = Doc<13>;
    h.doc[17] = Doc<17>;
    h.cnfSave = CnfSave;
    h.makGen = PathJob<9>;
    h.uppdGen = PathJob<12>;
    h.rusGen = PathJob<15>;
    h.archivingXml = ArchivingXml;
    h.archiving = Archiving;
    in_ = Path("in.xml");
    Write(in_, "<?xml version=\"1.0\"?><tesmoraxml><query/></tesmoraxml>");
    mask14_ = Path("i*.xml");
  }
  // The input file holding a request that ACTION `action`'s grammar takes.
  const char* In(int action) {
    const char* body = "<query/>";
    if (action == 2) body = "<profile><TesmoraCNF/></profile>";
    else if (action == 3) body = "<data><select/></data>";
    else if (action == 13) body = "<profile><dbdump/></profile>";
    else if (action == 9 || action == 12 || action == 15) body = "<profile/>";
    Write(in_, std::string("<?xml version=\"1.0\"?><tesmoraxml>") + body + "</tesmoraxml>");
    return in_.c_str();
  }
  std::string in_, mask14_;
};

TEST_F(Dispatcher, EveryActionReachesItsHandler) {
  struct Case {
    int action;
    int result;
    int handler;  // recorded action, -1 none
  } cases[] = {
      {0, -1, -1},  {1, 201, 1},   {2, 102, 2},   {3, 103, 3},   {4, 104, 4},  {5, 105, 5},
      {6, 106, 6},  {7, 107, 7},   {9, 209, 9},   {10, 110, 10}, {11, 1, -1},  {12, 212, 12},
      {13, 113, 13}, {15, 215, 15}, {16, 1, -1},  {17, 117, 17},
  };
  const std::string out = Path("out.xml");
  for (const Case& c : cases) {
    Seen::Reset();
    texts.clear();
    const std::string input = c.action == 0 ? "<?xml version=\"1.0\"?><tesmoraxml><query><select/></query></tesmoraxml>"
                                            : std::string(In(c.action));
    EXPECT_EQ(Job(c.action, input.c_str(), out.c_str(), nullptr), c.result) << c.action << " " << Last();
    if (c.handler >= 0) EXPECT_EQ(Seen::actions, std::vector<int>{c.handler}) << c.action;
    else EXPECT_TRUE(Seen::actions.empty()) << c.action;
  }
  EXPECT_EQ(Job(1, nullptr, nullptr, nullptr), 201);
  EXPECT_EQ(Seen::dsn, "TesmoraCNF");
  // ACTION 14 merges by mask; a mask that matches nothing says so, is no
  // success and leaves the output as it was (also a folder that is not there).
  for (const std::string& mask : {Path("none*.xml"), Path("answers/*.xml")}) {
    Write(out, "old");
    texts.clear();
    EXPECT_EQ(Job(14, mask.c_str(), out.c_str(), nullptr), 0) << mask;
    EXPECT_EQ(texts, std::vector<std::string>{"XmlMerge(): no file matches '" + mask + "': nothing merged"});
    EXPECT_EQ(Read(out), "old");
  }
  Write(Path("ans1.xml"),
        "<?xml version=\"1.0\"?><tesmoraxml><data><select><device serialnumb=\"S1\"/></select></data></tesmoraxml>");
  EXPECT_EQ(Job(14, Path("ans*.xml").c_str(), Path("merged.xml").c_str(), nullptr), 1) << Last();
  EXPECT_NE(Read(Path("merged.xml")).find("<device serialnumb=\"S1\""), std::string::npos);
  // A request is no answer: it is never merged.
  EXPECT_EQ(Job(14, mask14_.c_str(), Path("merged2.xml").c_str(), nullptr), -1);
  EXPECT_NE(Last().find("is no answer"), std::string::npos) << Last();
  EXPECT_FALSE(Exists(Path("merged2.xml")));
}

TEST_F(Dispatcher, CommandStrings) {
  // (a key given twice refuses ACTION 2, and the dispatcher's own keys every
  // action, so another action takes one it reads)
  std::string many = "ACTION=4";
  for (int i = 1; i < 199; ++i) many += " DSN=TesmoraCNF";  // 199 pairs
  const std::string tooMany = many + " DSN=TesmoraCNF";
  In(2);
  const std::string in3 = Path("in3.xml");
  Write(in3, "<?xml version=\"1.0\"?><tesmoraxml><data/></tesmoraxml>");
  const std::string inputKey = "ACTION=3 INPUT=" + in3;
  struct Case {
    const char* keys;
    int action;
    const char* input;
    int result;
    const char* text;  // last callback text
  } cases[] = {
      {nullptr, 2, in_.c_str(), 102, ""},
      {"FDELETE=0", 2, in_.c_str(), 102, ""},
      {"ACTION=3", 2, in3.c_str(), 103, ""},
      {"action=4", 2, nullptr, 104, ""},
      {inputKey.c_str(), 0, nullptr, 103, ""},
      {"ACTION=3", 2, nullptr, -1, "Отсутствует INPUT-файл"},
      {"ACTION=3", 2, "", -1, "Отсутствует INPUT-файл"},
      {"ACTION", 2, in_.c_str(), -1, "Syntax() error"},
      {"ACTION=2 X", 2, in_.c_str(), -1, "Syntax() error"},
      // A quote never closed would take every later key into its value.
      {"ACTION=2 OUTPUT=\"k3.txt FROM=HOUR0", 2, in_.c_str(), -1, "Syntax() error"},
      {many.c_str(), 0, in_.c_str(), 104, ""},
      {tooMany.c_str(), 0, in_.c_str(), -1, "Syntax() error: more than 199 keys"},
      {"ACTION=8", 0, in_.c_str(), -1, "TesmoraXML: ACTION=8 unsupported"},
      // An action that is not run is refused as such, input or not.
      {"ACTION=8", 0, nullptr, -1, "TesmoraXML: ACTION=8 unsupported"},
      {"ACTION=18", 0, in_.c_str(), -1, "TesmoraXML: unknown/unsupported action"},
      {"ACTION=-1", 0, in_.c_str(), -1, "TesmoraXML: unknown/unsupported action"},
      // Only a whole number is an action: no other action runs in its place.
      {"ACTION=7x", 0, in_.c_str(), -1, "TesmoraXML: unknown/unsupported action"},
      {"ACTION=abc", 2, in_.c_str(), -1, "TesmoraXML: unknown/unsupported action"},
      {"ACTION=", 2, in_.c_str(), -1, "TesmoraXML: unknown/unsupported action"},
      {"ACTION=3 FDELETE=1x", 2, in_.c_str(), -1, "FDELETE='1x' is no number"},
      {"ACTION=18", 0, nullptr, -1, "TesmoraXML: unknown/unsupported action"},
      {"ACTION=3 INPUT=\"<?xml version='1.0'?><tesmoraxml/>\"", 0, nullptr, 103, ""},
  };
  for (const Case& c : cases) {
    texts.clear();
    EXPECT_EQ(Job(c.action, c.input, nullptr, c.keys), c.result) << (c.keys ? c.keys : "NULL");
    EXPECT_EQ(Last(), c.text) << (c.keys ? c.keys : "NULL");
  }
  // Keys the dispatcher does not take reach the handler.
  Seen::Reset();
  Job(7, In(7), nullptr, "from=DAY0 FALLPAR=1");
  EXPECT_EQ(Seen::keys, "FROM=DAY0 FALLPAR=1 ");
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A key its action does not read refuses a job that deletes or replaces
// stored data or configuration before anything is done, naming the key as it
// was written; any other job names it and runs without it. Keys are compared
// as the list compares them: ignoring case.
TEST_F(Dispatcher, KeysAnActionDoesNotReadRefuseChangesAndArePassedOverElsewhere) {
  const std::string out = Path("out.xml");
  const std::string select = "<?xml version=\"1.0\"?><tesmoraxml><query><select/></query></tesmoraxml>";
  for (int action : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 17}) {
    Seen::Reset();
    texts.clear();
    Write(out, "old");
    const bool refuses = action == 2 || action == 6 || action == 7 || action == 11 || action == 13 || action == 17;
    const int r = Job(action, action == 0 ? select.c_str() : In(action), out.c_str(), "fro=HOUR0 FDELETE=0");
    const std::string named = "ACTION=" + std::to_string(action) + " does not read the key 'fro' (it reads ";
    ASSERT_FALSE(texts.empty()) << action;
    EXPECT_EQ(texts[0].substr(0, named.size()), named) << action << " " << texts[0];
    if (refuses) {
      EXPECT_EQ(r, -1) << action;
      EXPECT_EQ(texts.size(), 1u) << action;
      EXPECT_TRUE(EndsWith(texts[0], ": the job is refused, nothing was done")) << action;
      EXPECT_TRUE(Seen::actions.empty() && Seen::bases.empty()) << action;
      EXPECT_EQ(Read(out), "old") << action;
    } else {
      EXPECT_TRUE(EndsWith(texts[0], ": passed over")) << action;
      // (the export's empty select names nothing known: it runs and fails for that)
      if (action != 0) EXPECT_NE(r, -1) << action << " " << Last();
      else EXPECT_EQ(Last(), "nothing in the request matches a parameter: nothing was exported");
      EXPECT_EQ(Seen::keys.find("FRO="), std::string::npos) << action;
    }
  }
  EXPECT_EQ(texts[0], "ACTION=17 does not read the key 'fro' (it reads fallpar): the job is refused, nothing was done");
  // Keys the action reads, in any case, pass without a word; several that
  // it does not read are named together.
  struct Case {
    int action;
    const char* keys;
    const char* text;  // "" when every key is read
  } cases[] = {
      {7, "From=DAY0 to=CURRENT fallpar=1 BASETM=1 CONSOLE=0", ""},
      {5, "SIM_1.passw=x EXCLUDE=SIM_2 seslim=5 opt=A", ""},
      {4, "dsn=Tesmora ignore=Trend", ""},
      {3, "from=DAY0", "ACTION=3 does not read the key 'from' (it reads no key of its own): passed over"},
      {6, "fro=1 Finfo=0",
       "ACTION=6 does not read the keys 'fro', 'Finfo' (it reads from, to, fallpar): the job is refused, nothing was "
       "done"},
  };
  for (const Case& c : cases) {
    texts.clear();
    Job(c.action, In(c.action), nullptr, c.keys);
    EXPECT_EQ(texts.empty() ? "" : texts[0], c.text) << c.keys;
  }
  // The same rules for host programs, key by key; and the success of each action.
  char why[256];
  EXPECT_EQ(TesmoraXmlKeyRead(7, "fro", why, sizeof why), -1);
  EXPECT_STREQ(why, "ACTION=7 does not read the key 'fro' (it reads from, to, fallpar): the job is refused, nothing was done");
  EXPECT_EQ(TesmoraXmlKeyRead(0, "finf", why, sizeof why), 0);
  EXPECT_EQ(TesmoraXmlKeyRead(7, "FROM", why, sizeof why), 1);
  EXPECT_STREQ(why, "");
  EXPECT_EQ(TesmoraXmlKeyRead(99, "fro", nullptr, 0), 1);  // the job refuses the action itself
  const int success[18] = {0, 0, 0, 1, 1, 1, 1, 1, INT_MIN, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  for (int action = -1; action <= 18; ++action)
    for (int result : {-1, 0, 1, 2})
      EXPECT_EQ(TesmoraXmlSucceeded(action, result), action >= 0 && action < 18 && result == success[action])
          << action << " " << result;
}

// A key given twice (the first would win, silently) refuses an action that
// deletes or replaces data or configuration, by name, before anything is
// done; the other actions take the first. Host programs learn it first.
TEST_F(Dispatcher, KeysGivenTwiceRefuseChanges) {
  const std::string out = Path("out.xml");
  for (int action : {2, 3, 4, 5, 6, 7, 11, 13, 17}) {
    Seen::Reset();
    texts.clear();
    Write(out, "old");
    const bool refuses = action == 2 || action == 6 || action == 7 || action == 11 || action == 13 || action == 17;
    const char* keys = action == 17 ? "fallpar=1 FALLPAR=0" : "from=MONTH0 FROM=HOUR0 fallpar=1";
    const int r = Job(action, In(action), out.c_str(), keys);
    if (refuses) {
      const std::string text = "ACTION=" + std::to_string(action) + ": the key '" + (action == 17 ? "fallpar" : "from") +
                               "' is given more than once: the job is refused, nothing was done";
      EXPECT_EQ(r, -1) << action;
      EXPECT_EQ(texts, std::vector<std::string>{text}) << action;
      EXPECT_TRUE(Seen::actions.empty() && Seen::bases.empty()) << action;
      EXPECT_EQ(Read(out), "old") << action;
      char why[256];
      EXPECT_EQ(TesmoraXmlKeysCheck(action, keys, why, sizeof why), -1) << action;
      EXPECT_EQ(why, text);
    } else {
      EXPECT_NE(r, -1) << action << " " << Last();
    }
  }
  // The dispatcher's own keys stand once for every action: which file is
  // deleted, read or written is never chosen silently.
  for (int action : {0, 4, 5, 14}) {
    texts.clear();
    Write(out, "old");
    EXPECT_EQ(Job(action, In(action), out.c_str(), "FDELETE=1 fdelete=0"), -1) << action;
    EXPECT_EQ(Last(), "ACTION=" + std::to_string(action) +
                          ": the key 'FDELETE' is given more than once: the job is refused, nothing was done")
        << action;
    EXPECT_EQ(Read(out), "old") << action;
  }
  texts.clear();
  EXPECT_EQ(Job(7, In(7), nullptr, "from=DAY0 to=CURRENT fallpar=1 TO=HOUR0 FALLPAR=0"), -1);
  EXPECT_EQ(Last(), "ACTION=7: the keys 'to', 'fallpar' are given more than once: the job is refused, nothing was done");
}

// FDELETE deletes only a regular file the job read under the name given,
// and only once an answer file holds what it was read for (a load's input
// goes into the database); a FIFO, a link, a job without an answer file and
// a merge without an output are refused before the job, keeping every file.
// Writes `text` into a FIFO once a reader opened it; gives up, never
// blocking, when the job never reads it.
class FifoFeed {
 public:
  FifoFeed(const std::string& fifo, const std::string& text)
      : writer_([this, fifo, text] {
          while (!stop_) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
              std::this_thread::yield();
              continue;
            }
            fcntl(fd, F_SETFL, 0);
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
            return;
          }
        }) {}
  ~FifoFeed() {
    stop_ = true;
    writer_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(Dispatcher, FdeleteDeletesOnlyTheRegularFileItRead) {
  const std::string request = "<?xml version=\"1.0\"?><tesmoraxml><query><select/></query></tesmoraxml>";
  const std::string fifo = Path("request.fifo"), link = Path("link.xml"), out = Path("out.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(in_.c_str(), link.c_str()), 0);
  const std::string stream = "FDELETE=1: INPUT '%s' is no regular file of its own (a stream, device or link): the job "
                             "is refused, nothing was done";
  auto named = [](std::string text, const std::string& path) { return text.replace(text.find("%s"), 2, path); };
  struct Case {
    int action;
    std::string input;
    const char* output;
    std::string text;  // the refusal
  } cases[] = {
      {7, fifo, "out.xml", named(stream, fifo)},
      {5, fifo, "out.xml", named(stream, fifo)},
      {2, fifo, nullptr, named(stream, fifo)},
      {7, link, "out.xml", named(stream, link)},
      {5, in_, nullptr, "FDELETE=1: no OUTPUT file holds the answer INPUT '" + in_ +
                            "' was read for: the job is refused, nothing was done"},
      {7, in_, "/dev/null", "FDELETE=1: no OUTPUT file holds the answer INPUT '" + in_ +
                                "' was read for: the job is refused, nothing was done"},
  };
  for (const Case& c : cases) {
    Seen::Reset();
    texts.clear();
    const std::string output = c.output && c.output[0] != '/' ? Path(c.output) : c.output ? c.output : "";
    {
      FifoFeed feed(fifo, c.action == 2 ? "<?xml version=\"1.0\"?><tesmoraxml><profile/></tesmoraxml>" : request);
      EXPECT_EQ(Job(c.action, c.input.c_str(), c.output ? output.c_str() : nullptr, "FDELETE=1"), -1) << c.input;
    }
    EXPECT_EQ(Last(), c.text) << c.action << " " << c.input;
    EXPECT_TRUE(Seen::actions.empty()) << c.action << " " << c.input;
    for (const std::string& kept : {fifo, link, in_}) EXPECT_TRUE(Exists(kept)) << c.input << " " << kept;
    EXPECT_FALSE(Exists(out)) << c.input;
  }
  // The file itself, with its answer saved: gone.
  EXPECT_EQ(Job(7, In(7), out.c_str(), "FDELETE=1"), 107) << Last();
  EXPECT_FALSE(Exists(in_));
  EXPECT_TRUE(std::filesystem::is_symlink(link) && Exists(fifo));
  // A merge without an output keeps its files; one whose mask meets a link
  // or FIFO deletes nothing and merges nothing.
  Write(Path("i1.xml"), request);
  Write(Path("i2.xml"), request);
  texts.clear();
  EXPECT_EQ(Job(14, mask14_.c_str(), nullptr, "FDELETE=1"), -1);
  EXPECT_EQ(Last(), "FDELETE=1: ACTION=14 keeps the files it merges unless OUTPUT names a file to hold them: the job "
                    "is refused, nothing was done");
  ASSERT_EQ(symlink(Path("i1.xml").c_str(), Path("i3.xml").c_str()), 0);
  texts.clear();
  EXPECT_EQ(Job(14, mask14_.c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1);
  EXPECT_EQ(Last(), "FDELETE: INPUT '" + Path("i3.xml") +
                        "' is no regular file of its own (a stream, device or link): the job is refused, nothing was "
                        "done");
  EXPECT_FALSE(Exists(Path("all.xml")));
  EXPECT_TRUE(Exists(Path("i1.xml")) && Exists(Path("i2.xml")) && Exists(Path("i3.xml")));
  // A FIFO named alone.
  texts.clear();
  {
    FifoFeed feed(fifo, request);
    EXPECT_EQ(Job(14, fifo.c_str(), Path("all.xml").c_str(), "FDELETE=1"), -1);
  }
  EXPECT_TRUE(Exists(fifo));
  EXPECT_FALSE(Exists(Path("all.xml")));
}

// A key left empty is refused by name before anything is done (it never
// takes the next key for its value); only a poll's EXCLUDE, opt and
// passwords and a dump's IGNORE may be empty, and no key of an action that
// refuses unread keys. Those actions refuse an attribute of their request's
// `query` that they do not read, as they refuse such a key.
TEST_F(Dispatcher, EmptyKeysAndUnreadQueryAttributesAreRefusedByName) {
  const std::string out = Path("out.xml"), keep = Path("keep.txt");
  const std::string outKey = "ACTION=0 INPUT= OUTPUT=" + keep;
  struct Case {
    int action;
    std::string keys;
    int result;
    std::string text;  // the first callback text
  } cases[] = {
      {7, "OUTPUT= FROM=HOUR0", -1, "ACTION=7: the key 'OUTPUT' has no value: the job is refused, nothing was done"},
      {7, "from=\"\" to= fallpar=1", -1,
       "ACTION=7: the keys 'from', 'to' have no value: the job is refused, nothing was done"},
      {6, "fro=", -1, "ACTION=6: the key 'fro' has no value: the job is refused, nothing was done"},
      {0, outKey, -1, "ACTION=0: the key 'INPUT' has no value: the job is refused, nothing was done"},
      {5, "from=", -1, "ACTION=5: the key 'from' has no value: the job is refused, nothing was done"},
      {5, "EXCLUDE= opt= SIM_1.passw=", 105, ""},
      {4, "IGNORE=", 104, ""},
      {3, "fro=", 103, "ACTION=3 does not read the key 'fro' (it reads no key of its own): passed over"},
  };
  for (const Case& c : cases) {
    Seen::Reset();
    texts.clear();
    Write(out, "old");
    Write(keep, "kept");
    EXPECT_EQ(Job(c.action, In(c.action), out.c_str(), c.keys.c_str()), c.result) << c.keys;
    EXPECT_EQ(texts.empty() ? "" : texts[0], c.text) << c.keys;
    EXPECT_EQ(Read(keep), "kept") << c.keys;
    if (c.result == -1) {
      EXPECT_TRUE(Seen::actions.empty()) << c.keys;
      EXPECT_EQ(Read(out), "old") << c.keys;
    }
  }
  // The request's attributes are compared exactly, as they are read.
  const std::string request = Path("request.xml");
  Write(request, "<?xml version=\"1.0\"?><tesmoraxml><query fro=\"HOUR0\" From=\"DAY0\" fallpar=\"1\">"
                 "<select/></query></tesmoraxml>");
  for (int action : {6, 7, 17}) {
    Seen::Reset();
    texts.clear();
    Write(out, "old");
    EXPECT_EQ(Job(action, request.c_str(), out.c_str(), nullptr), -1) << action;
    EXPECT_EQ(Last(), "ACTION=" + std::to_string(action) + " does not read the attributes 'fro', 'From' of the request's "
                      "'query' (it reads " + (action == 17 ? "fallpar" : "from, to, fallpar") +
                      "): the job is refused, nothing was done");
    EXPECT_TRUE(Seen::actions.empty()) << action;
    EXPECT_EQ(Read(out), "old") << action;
  }
  // A poll refuses them too: it asks the meters and files what they answer.
  Seen::Reset();
  texts.clear();
  Write(out, "old");
  EXPECT_EQ(Job(5, request.c_str(), out.c_str(), nullptr), -1);
  EXPECT_EQ(Last(), "ACTION=5 does not read the attributes 'fro', 'From' of the request's 'query' (it reads from, to, "
                    "fsmart, fallpar, fdebug, flog, save, force_conn, try, hold, seslim, opt): the job is refused, "
                    "nothing was done");
  EXPECT_TRUE(Seen::actions.empty());
  EXPECT_EQ(Read(out), "old");
  Seen::Reset();  // an export refuses no attribute
  EXPECT_EQ(Job(10, request.c_str(), out.c_str(), nullptr), 110);
  for (int action : {2, 13}) {  // they read no `query`
    Seen::Reset();
    texts.clear();
    EXPECT_EQ(Job(action, request.c_str(), out.c_str(), nullptr), -1) << action;
    EXPECT_EQ(Last(), "ACTION=" + std::to_string(action) + " does not read the element 'query' of the request's root "
                      "element 'tesmoraxml' (it reads profile there): the job is refused, nothing was done");
    EXPECT_TRUE(Seen::actions.empty()) << action;
  }
  Write(request, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR0\" to=\"CURRENT\" fallpar=\"1\">"
                 "<select/></query></tesmoraxml>");
  EXPECT_EQ(Job(7, request.c_str(), out.c_str(), nullptr), 107);
  // Host programs check a command string as the job will, before anything is done.
  char why[512];
  EXPECT_EQ(TesmoraXmlKeysCheck(7, "OUTPUT=\"\" FROM=HOUR0", why, sizeof why), -1);
  EXPECT_STREQ(why, "ACTION=7: the key 'OUTPUT' has no value: the job is refused, nothing was done");
  EXPECT_EQ(TesmoraXmlKeysCheck(7, "ACTION=7 OUTPUT=a.xml fro=1", why, sizeof why), -1);
  EXPECT_EQ(TesmoraXmlKeysCheck(0, "a=1 finfo=1 b=2", why, sizeof why), 0);
  EXPECT_STREQ(why, "ACTION=0 does not read the keys 'a', 'b' (it reads from, to, finfo, fallpar): passed over");
  EXPECT_EQ(TesmoraXmlKeysCheck(0, "a=1 b", why, sizeof why), -1);
  EXPECT_STREQ(why, "Syntax() error");
  EXPECT_EQ(TesmoraXmlKeysCheck(7, "from=DAY0 INPUT=x", why, sizeof why), 1);
  EXPECT_STREQ(why, "");
  EXPECT_EQ(TesmoraXmlKeysCheck(99, "x=", nullptr, 0), 1);  // the job refuses the action itself
  for (int action = -1; action <= 18; ++action)
    EXPECT_EQ(TesmoraXmlActionKnown(action), action >= 0 && action <= 17 && action != 8) << action;
}

// An input is read once, as it comes: a pipe, a FIFO or the standard input
// gives its request whole; a device that never ends fails at once.
TEST_F(Dispatcher, InputsFromStreamsAreReadOnce) {
  const std::string request = "<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY0\"><select/></query></tesmoraxml>";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  close(fds[1]);
  // A descriptor the process was not handed (the program's own pipe, or a
  // number not open) is refused at once, by every name, never read.
  const std::string link = Path("fd.link");
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), link.c_str()), 0);
  for (const std::string& piped : {"/dev/fd/" + std::to_string(fds[0]), "/proc/self/fd/" + std::to_string(fds[0]),
                                   link, std::string("/dev/fd/999")}) {
    texts.clear();
    Seen::Reset();
    EXPECT_EQ(Job(7, piped.c_str(), nullptr, nullptr), -1) << piped;
    EXPECT_EQ(Last(), "INPUT '" + piped + "': can't read it (Bad file descriptor)");
    EXPECT_TRUE(Seen::actions.empty()) << piped;
  }
  close(fds[0]);
  const std::string fifo = Path("request.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { Write(fifo, request); });
  EXPECT_EQ(Job(7, fifo.c_str(), nullptr, nullptr), 107) << Last();
  writer.join();
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    texts.clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Job(7, endless, nullptr, nullptr), -1) << endless;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << endless;
    const std::string named = std::string("INPUT '") + endless + "' is not well-formed XML: ";
    EXPECT_EQ(Last().substr(0, named.size()), named) << Last();
  }
}

// An input file that is missing, cannot be read, is empty or holds no XML
// fails every action that reads one, naming the file and why, before its
// handler runs and before the old answer goes.
TEST_F(Dispatcher, InputFilesThatHoldNoDocumentAreRefusedByName) {
  const std::string folder = Path("folder.xml"), empty = Path("empty.xml"), broken = Path("broken.xml"),
                    missing = Path("missing.xml");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  Write(empty, "");
  Write(broken, "<?xml version=\"1.0\"?><tesmoraxml><query>");
  struct Case {
    std::string input, text;  // the text: the callback's last, or its start
  } cases[] = {
      {missing, "INPUT '" + missing + "': no such file"},
      {folder, "INPUT '" + folder + "': can't read it (Is a directory)"},
      {empty, "INPUT '" + empty + "': the file is empty"},
      {broken, "INPUT '" + broken + "' is not well-formed XML: " + broken + ":1: parser error"},
  };
  const std::string out = Path("out.xml");
  for (int action : {0, 2, 3, 5, 6, 7, 9, 10, 12, 13, 15, 17})
    for (const Case& c : cases) {
      Write(out, "old answer");
      Seen::Reset();
      texts.clear();
      // The reports fill an empty settings file with default templates.
      if ((action == 9 || action == 15) && c.input == empty) continue;
      EXPECT_EQ(Job(action, c.input.c_str(), out.c_str(), nullptr), -1) << action << " " << c.input;
      EXPECT_EQ(Last().substr(0, c.text.size()), c.text) << action;
      EXPECT_TRUE(Seen::actions.empty()) << action;
      EXPECT_EQ(Read(out), "old answer") << action;
    }
  // A merge: a name without wildcards names one file, which must be there;
  // a matched file that holds nothing is neither merged nor deleted.
  const std::string merged = Path("merged.xml");
  for (const Case& c : cases) {
    texts.clear();
    EXPECT_EQ(Job(14, c.input.c_str(), merged.c_str(), "FDELETE=1"), -1) << c.input;
    EXPECT_EQ(Last().substr(0, c.text.size()), c.text);
  }
  texts.clear();
  EXPECT_EQ(Job(14, Path("e*.xml").c_str(), merged.c_str(), "FDELETE=1"), -1);
  EXPECT_EQ(Last(), "INPUT '" + empty + "': the file is empty");
  EXPECT_TRUE(Exists(empty));
  EXPECT_FALSE(Exists(merged));
}

TEST_F(Dispatcher, MissingHandlersAndUnwritableAnswersFail) {
  TesmoraXmlHandlers() = XmlHandlers{};
  for (int action : {1, 2, 5, 9, 10, 11, 12, 15, 17}) {
    texts.clear();
    EXPECT_EQ(Job(action, In(action), nullptr, nullptr), -1) << action;
    EXPECT_EQ(Last(), "TesmoraXML: ACTION=" + std::to_string(action) + " not available");
  }
  // An answer that cannot be written is no success.
  texts.clear();
  const std::string out = Path("no/such/folder/out.xml");
  EXPECT_EQ(Job(0, "<?xml version=\"1.0\"?><tesmoraxml><query><select/></query></tesmoraxml>", out.c_str(),
                nullptr),
            -1);
  EXPECT_EQ(Last(), "can't write " + out + ": No such file or directory");
  // So is a registry dump that cannot be written.
  texts.clear();
  EXPECT_EQ(Job(16, nullptr, out.c_str(), nullptr), -1);
  EXPECT_EQ(Last(), "can't write " + out + ": No such file or directory");
}

TEST_F(Dispatcher, OutputsAreReplacedOrLeftAsTheActionWants) {
  // An action that has no answer leaves an earlier one as it was.
  const std::string out = Path("out.xml");
  Write(out, "old");
  EXPECT_EQ(Job(8, In(8), out.c_str(), nullptr), -1);
  EXPECT_EQ(Read(out), "old");
  EXPECT_STREQ(TesmoraXmlAnswerText(), "");
  TesmoraXmlHandlers().doc[7] = [](zelxml*, zelxml* o, XmlCallback, KeyPar*, void*) {
    o->NodeCreate(o->Root(), "failed");
    return -1;
  };
  // A failed job's answer reaches the output with its errors; a caller that
  // keeps its output on failure finds it aside.
  EXPECT_EQ(Job(7, In(7), out.c_str(), nullptr), -1);
  EXPECT_NE(Read(out).find("<failed/>"), std::string::npos);
  EXPECT_STREQ(TesmoraXmlAnswerText(), "");
  Write(out, "old");
  TesmoraXmlKeepOutputOnFailure(1);
  EXPECT_EQ(Job(7, In(7), out.c_str(), nullptr), -1);
  TesmoraXmlKeepOutputOnFailure(0);
  EXPECT_EQ(Read(out), "old");
  EXPECT_NE(std::string(TesmoraXmlAnswerText()).find("<failed/>"), std::string::npos);
  // A pipe or device named as the output is no earlier answer: it stays.
  const std::string pipe = Path("answer.pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(Job(8, In(8), pipe.c_str(), nullptr), -1);
  struct stat st {};
  EXPECT_TRUE(lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  // Report outputs stay for their handler.
  Write(out, "old");
  EXPECT_EQ(Job(15, In(15), out.c_str(), nullptr), 215);
  EXPECT_EQ(Read(out), "old");
  EXPECT_EQ(Seen::path, out);
  // Date fields in the name: today's local date, an earlier file replaced.
  const std::string dated = Path("ans_20200913.xml");
  Write(dated, "earlier");
  EXPECT_EQ(Job(2, In(2), Path("ans_%Y%m%d.xml").c_str(), nullptr), 102);
  EXPECT_NE(Read(dated).find("<done/>"), std::string::npos);
  // A buffer receives the answer; no output discards it.
  mem m;
  MemInit(&m);
  EXPECT_EQ(Job(2, In(2), reinterpret_cast<const char*>(&m), nullptr), 102);
  EXPECT_NE(std::string(MemPtr(&m), MemLen(&m)).find("<done/>"), std::string::npos);
  MemFree(&m);
  EXPECT_EQ(Job(2, In(2), nullptr, nullptr), 102);
  // The input is never saved, whatever a handler changed in it.
  const std::string before = Read(in_);
  TesmoraXmlHandlers().doc[2] = [](zelxml* in, zelxml*, XmlCallback, KeyPar*, void*) {
    in->SetPropA(in->Root(), "touched", 1);
    return 1;
  };
  EXPECT_EQ(Job(2, in_.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(Read(in_), before);
}

// An answer goes through links to their target, which keeps its
// permissions; a link to no file yet makes its target; a folder takes none.
TEST_F(Dispatcher, AnswersFollowLinksAndKeepTheFilesPermissions) {
  const std::string target = Path("target.xml"), link = Path("link.xml"), hop = Path("hop.xml");
  Write(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink("hop.xml", link.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), hop.c_str()), 0);
  EXPECT_EQ(Job(2, In(2), link.c_str(), nullptr), 102);
  struct stat st {};
  EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_TRUE(lstat(hop.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_NE(Read(target).find("<done/>"), std::string::npos);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string dangling = Path("dangling.xml");
  ASSERT_EQ(symlink("made.xml", dangling.c_str()), 0);
  EXPECT_EQ(Job(2, In(2), dangling.c_str(), nullptr), 102);
  EXPECT_TRUE(lstat(dangling.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_NE(Read(Path("made.xml")).find("<done/>"), std::string::npos);
  const std::string folder = Path("folder.xml");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  texts.clear();
  EXPECT_EQ(Job(2, In(2), folder.c_str(), nullptr), -1);
  EXPECT_EQ(Last(), "can't write " + folder + ": Is a directory");
  EXPECT_EQ(Seen::actions, (std::vector<int>{2, 2}));  // refused before its handler ran
}

TEST_F(Dispatcher, ReportNamesTakeTheReportDate) {
  EXPECT_EQ(Job(9, In(9), Path("rep_%Y%m%d.txt").c_str(), "DATE=20150702"), 209);
  EXPECT_EQ(Seen::path, Path("rep_20150702.txt"));
  EXPECT_EQ(Job(9, In(9), Path("rep_%Y%m%d.txt").c_str(), nullptr), 209);
  EXPECT_EQ(Seen::path, Path("rep_20200912.txt"));  // yesterday
  Seen::path.clear();
  EXPECT_EQ(Job(9, In(9), Path("rep_%Y%m%d.txt").c_str(), "DATE=20151345"), -1);
  EXPECT_EQ(Last(), "DATE='20151345': no such time");
  EXPECT_TRUE(Seen::path.empty());
}

TEST_F(Dispatcher, SessionExportWritesVolumes) {
  TesmoraXmlHandlers().doc[10] = Volume;
  EXPECT_EQ(Job(10, In(10), Path("ses.xml").c_str(), nullptr), 1);
  EXPECT_EQ(Seen::volumes, 3);
  EXPECT_NE(Read(Path("ses.xml")).find("seen=\"-\""), std::string::npos);
  EXPECT_NE(Read(Path("ses_001.xml")).find("seen=\"S7\""), std::string::npos);
  EXPECT_NE(Read(Path("ses_002.xml")).find("flast=\"1\""), std::string::npos);
  EXPECT_FALSE(Exists(Path("ses_003.xml")));
}

// Volumes into a pipe follow one another in it; none is named beside it.
TEST_F(Dispatcher, SessionExportWritesEveryVolumeIntoAStream) {
  TesmoraXmlHandlers().doc[10] = Volume;
  const std::string fifo = Path("ses.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = Read(fifo); });
  EXPECT_EQ(Job(10, In(10), fifo.c_str(), nullptr), 1);
  reader.join();
  EXPECT_EQ(Seen::volumes, 3);
  size_t docs = 0;
  for (size_t at = got.find("<tesmoraxml"); at != std::string::npos; at = got.find("<tesmoraxml", at + 1)) ++docs;
  EXPECT_EQ(docs, 3u) << got;
  EXPECT_LT(got.find("seen=\"-\""), got.find("flast=\"1\"")) << got;
  EXPECT_FALSE(Exists(Path("ses_001.fifo")));
}

// A job that began its work writes its answer whatever its result, also
// for a caller that keeps its output on failure; a change whose answer is
// lost keeps its result and says so.
TEST_F(Dispatcher, AJobThatRanOwesItsAnswer) {
  const std::string out = Path("out.xml");
  Write(out, "old");
  TesmoraXmlHandlers().doc[5] = [](zelxml*, zelxml* o, XmlCallback, KeyPar*, void*) {
    XmlJobRan();
    o->NodeCreate(o->Root(), "ran");
    return -1;
  };
  TesmoraXmlHandlers().doc[7] = [](zelxml*, zelxml* o, XmlCallback, KeyPar*, void*) {
    o->NodeCreate(o->Root(), "deleted");
    return 1;
  };
  TesmoraXmlKeepOutputOnFailure(1);
  EXPECT_EQ(Job(5, In(5), out.c_str(), nullptr), -1);
  EXPECT_NE(Read(out).find("<ran/>"), std::string::npos);
  EXPECT_EQ(TesmoraXmlAnswerLost(), 0);
  EXPECT_EQ(Job(7, In(7), "/dev/full", nullptr), 1);
  TesmoraXmlKeepOutputOnFailure(0);
  EXPECT_EQ(TesmoraXmlAnswerLost(), 1);
  EXPECT_EQ(Last(), "TesmoraXML(): ACTION=7 ran (result=1) and what it changed stays changed; only its answer was "
                    "lost: can't write /dev/full: No space left on device");
  // A job that changes nothing fails without its answer.
  EXPECT_EQ(Job(4, nullptr, "/dev/full", nullptr), -1);
  EXPECT_EQ(TesmoraXmlAnswerLost(), 0);
  EXPECT_EQ(Last(), "TesmoraXML(): can't write /dev/full: No space left on device");
}

// A job that changed something and then failed says what stays changed,
// as its failure, and writes its answer; one that changed something and
// succeeded, or failed having changed nothing, says nothing of the kind.
TEST_F(Dispatcher, AJobThatChangedThenFailedSaysWhatItChanged) {
  const std::string out = Path("out.xml");
  TesmoraXmlHandlers().doc[13] = [](zelxml*, zelxml* o, XmlCallback, KeyPar*, void*) {
    XmlJobChanged("table A loaded (2 rows)");
    XmlJobChanged("table B loaded (0 rows)");
    o->NodeCreate(o->Root(), "loaded");
    return 0;
  };
  TesmoraXmlHandlers().doc[7] = [](zelxml*, zelxml*, XmlCallback, KeyPar*, void*) {
    XmlJobChanged("deleted");
    return 1;
  };
  TesmoraXmlKeepOutputOnFailure(1);
  EXPECT_EQ(Job(13, In(13), out.c_str(), nullptr), 0);
  EXPECT_EQ(TesmoraXmlChangedThenFailed(), 1);
  EXPECT_EQ(Last(), "TesmoraXML(): ACTION=13 changed, then failed (result=0); what it changed stays changed: "
                    "table A loaded (2 rows); table B loaded (0 rows)");
  EXPECT_NE(Read(out).find("<loaded/>"), std::string::npos);
  EXPECT_EQ(Job(7, In(7), out.c_str(), nullptr), 1);
  EXPECT_EQ(TesmoraXmlChangedThenFailed(), 0);
  TesmoraXmlHandlers().doc[6] = [](zelxml*, zelxml*, XmlCallback, KeyPar*, void*) { return -1; };
  EXPECT_EQ(Job(6, In(6), out.c_str(), nullptr), -1);
  EXPECT_EQ(TesmoraXmlChangedThenFailed(), 0);
  TesmoraXmlKeepOutputOnFailure(0);
}

TEST_F(Dispatcher, ArchivingVisitsEveryLiveParameter) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,TmFrom) VALUES (1,0,'SN-1','Meter one',0,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (5,1,1,'A',1,3600,1),(6,1,1,'B',2,3600,1);
)");
  tesmora cnf;
  cnf.Open("TesmoraCNF");
  ASSERT_EQ(GetOIdInfo(&cnf, kKindDevice), 1);
  ASSERT_EQ(GetOIdInfo(&cnf, kKindParam), 1);
  // A month left where it was fails the job; the other parameters still run.
  EXPECT_EQ(Job(11, nullptr, nullptr, "BASETM=12345"), -1);
  EXPECT_EQ(Seen::archived, 2);
  EXPECT_EQ(Seen::bases, (std::vector<uint32_t>{12345, 12345, 12345}));
  // A base that is no whole number archives nothing.
  for (const char* keys : {"BASETM=12345x", "BASETM=99999999999", "BASETM=-1"}) {
    texts.clear();
    EXPECT_EQ(Job(11, nullptr, nullptr, keys), -1) << keys;
    EXPECT_EQ(Last(), std::string("BASETM='") + (keys + 7) + "': no such time");
  }
  EXPECT_EQ(Seen::archived, 2);
}

TEST_F(Dispatcher, JobsForOtherServersAreForwarded) {
  SetHostXmlJob(Remote);
  const std::string out = Path("out.xml");
  In(2);
  struct Case {
    std::string keys;
    const char* input;
    bool forwarded;
  } cases[] = {
      {"SERVER=local", in_.c_str(), false},
      {"SERVER=alpha", in_.c_str(), false},
      {"SERVER=ALPHA", in_.c_str(), false},
      {"SERVER=beta FDELETE=1", in_.c_str(), true},
      {"ACTION=4 SERVER=beta X=1", nullptr, true},
      {"FDELETE=0", "<?xml version=\"1.0\"?><tesmoraxml serverto=\"beta\"/>", true},
      {"SERVER=local", "<?xml version=\"1.0\"?><tesmoraxml serverto=\"beta\"/>", false},
  };
  for (const Case& c : cases) {
    Seen::Reset();
    Write(out, "old");
    const int r = Job(2, c.input, out.c_str(), c.keys.c_str());
    EXPECT_EQ(r, c.forwarded ? 7 : 102) << c.keys;
    // A local job deletes the old answer first; a forwarded one leaves it to
    // the remote answer.
    EXPECT_EQ(Exists(out) && Read(out) == "old", c.forwarded) << c.keys;
    if (!c.forwarded) continue;
    EXPECT_EQ(Seen::forwardServer, "beta") << c.keys;
    EXPECT_EQ(Seen::forwardOutput, out) << c.keys;
  }
  // The keys left, then " SERVER=local"; FDELETE is the remote kernel's.
  Seen::Reset();
  EXPECT_EQ(Job(7, In(7), out.c_str(), "SERVER=beta FROM=DAY1 FDELETE=1 TO=\"a b\""), 7);
  EXPECT_EQ(Seen::actions, std::vector<int>{1007});
  EXPECT_EQ(Seen::forwardKeys, "FROM=DAY1 FDELETE=1 TO=\"a b\"  SERVER=local");
  EXPECT_EQ(Seen::forwardInput, in_);
  EXPECT_TRUE(Exists(in_));
  // A key text that would be cut is refused; so is a job without a runner.
  texts.clear();
  const std::string big = "SERVER=beta TO=" + std::string(495, 'x');
  EXPECT_EQ(Job(7, In(7), nullptr, big.c_str()), -1);
  EXPECT_EQ(Last(), "TesmoraXML: command keys too long to forward to 'beta'");
  const std::string fits = "SERVER=beta TO=" + std::string(494, 'x');
  EXPECT_EQ(Job(7, In(7), nullptr, fits.c_str()), 7);
  EXPECT_EQ(Seen::forwardKeys.size(), 511u);
  SetHostXmlJob(nullptr);
  EXPECT_EQ(Job(2, In(2), nullptr, "SERVER=beta"), -1);
  EXPECT_EQ(Last(), "HostXmlJob(): not available");
}

// The other kernel reads the forwarded key text with the same reader: every
// value stands as it was given here, and what this kernel would refuse is
// refused before anything goes out.
TEST_F(Dispatcher, ForwardedKeysReadBackTheSameAtTheOtherKernel) {
  SetHostXmlJob(Remote);
  const std::string out = Path("out.xml");
  // A ';' starts no comment in a job's keys, here or forwarded.
  for (const char* keys : {"OUTPUT=c.xml ;FROM=DAY1", "SERVER=beta TO=DAY1 ;FROM=DAY1", "; FROM=DAY1"}) {
    texts.clear();
    EXPECT_EQ(Job(7, In(7), out.c_str(), keys), -1) << keys;
    EXPECT_EQ(Last(), "Syntax() error") << keys;
    EXPECT_TRUE(Seen::actions.empty()) << keys;
  }
  Seen::Reset();
  ASSERT_EQ(Job(7, In(7), out.c_str(), "SERVER=beta FROM=DAY1 TO=\"CURRENT,FALLPAR=1\" FALLPAR=\"a&b;c d\""),
            7);
  ASSERT_EQ(Seen::actions, std::vector<int>{1007});
  // The frame's key text, read as the other kernel reads it.
  std::string frame = Seen::forwardKeys;
  std::vector<KeyPar> pairs(frame.size() / 2 + 2);
  ASSERT_EQ(Syntax(frame.data(), pairs.data(), static_cast<int>(pairs.size())), 4) << Seen::forwardKeys;
  EXPECT_STREQ(GetPar(pairs.data(), "FROM"), "DAY1");
  EXPECT_STREQ(GetPar(pairs.data(), "TO"), "CURRENT,FALLPAR=1");
  EXPECT_STREQ(GetPar(pairs.data(), "FALLPAR"), "a&b;c d");
  EXPECT_STREQ(GetPar(pairs.data(), "SERVER"), "local");
  // ACTION 11's base time goes on with the job.
  Seen::Reset();
  ASSERT_EQ(Job(11, nullptr, nullptr, "SERVER=beta BASETM=12345"), 7);
  EXPECT_EQ(Seen::forwardKeys, "BASETM=12345  SERVER=local");
  // A key the dispatcher would refuse here is refused before it goes out.
  Seen::Reset();
  texts.clear();
  EXPECT_EQ(Job(7, In(7), out.c_str(), "SERVER=beta FRO=DAY1"), -1);
  EXPECT_TRUE(Seen::actions.empty());
  EXPECT_NE(Last().find("does not read the key 'FRO'"), std::string::npos) << Last();
  // So is a request its grammar refuses: a second `query`, an element the
  // action does not read, named by the request's `serverto` or the key.
  const struct {
    int action;
    const char* request;
    const char* keys;
    const char* refusal;
  } requests[] = {
      {7, "<tesmoraxml><query><select/></query><query from=\"DAY1\"/></tesmoraxml>", "SERVER=beta",
       "ACTION=7 reads one 'query'; the request holds 2: the job is refused, nothing was done"},
      {7, "<tesmoraxml serverto=\"beta\"><query><range from=\"DAY1\"/><select/></query></tesmoraxml>", "",
       "ACTION=7 does not read the element 'range' of the request's 'query' (it reads select there): the job is "
       "refused, nothing was done"},
      {0, "<tesmoraxml><query><select/><select/></query></tesmoraxml>", "SERVER=beta",
       "ACTION=0 reads one 'select' in each 'query'; the request's 'query' holds 2: the job is refused, nothing was "
       "done"},
      {3, "<tesmoraxml serverto=\"beta\"><data><select/></data><data/></tesmoraxml>", "",
       "ACTION=3 reads one 'data'; the request holds 2: the job is refused, nothing was done"},
  };
  for (const auto& c : requests) {
    Seen::Reset();
    texts.clear();
    Write(in_, std::string("<?xml version=\"1.0\"?>") + c.request);
    EXPECT_EQ(Job(c.action, in_.c_str(), out.c_str(), c.keys), -1) << c.request;
    EXPECT_TRUE(Seen::actions.empty()) << c.request;
    EXPECT_EQ(Last(), c.refusal);
  }
  // A value a quote would end early goes bare, as it was read.
  Seen::Reset();
  ASSERT_EQ(Job(7, In(7), out.c_str(), "SERVER=beta TO=a\"=b;c"), 7);
  frame = Seen::forwardKeys;
  ASSERT_EQ(Syntax(frame.data(), pairs.data(), static_cast<int>(pairs.size())), 2) << Seen::forwardKeys;
  EXPECT_STREQ(GetPar(pairs.data(), "TO"), "a\"=b;c");
  SetHostXmlJob(nullptr);
}

TEST_F(Dispatcher, FailedForwardsAreFailuresAndKeepTheOldAnswer) {
  SetHostXmlJob(HostXmlJob);
  const std::string out = Path("out.xml");
  for (int action : {0, 2, 17}) {
    Write(out, "old");
    texts.clear();
    EXPECT_EQ(Job(action, In(action), out.c_str(), "SERVER=nowhere"), -1) << action;
    EXPECT_EQ(Last(), "Unknown server 'nowhere'") << action;
    EXPECT_EQ(Read(out), "old") << action;
    Write(out, "old");
    const std::string doc = "<?xml version=\"1.0\"?><tesmoraxml serverto=\"nowhere\"/>";
    EXPECT_EQ(Job(action, doc.c_str(), out.c_str(), nullptr), -1) << action;
    EXPECT_EQ(Read(out), "old") << action;
  }
  SetHostXmlJob(nullptr);
}

TEST_F(Dispatcher, EndOfJobDeletesTheInputWhenAsked) {
  EXPECT_EQ(Job(2, In(2), nullptr, "FDELETE=1"), 102);
  EXPECT_FALSE(Exists(in_));
  EXPECT_EQ(texts, (std::vector<std::string>{"Try to delete " + in_ + " ...", "ok"}));
  // FDELETE=0 keeps it; so does every job that did not succeed: a failed
  // handler, an unknown action, a refused document, an unwritable answer.
  Write(in_, "<?xml version=\"1.0\"?><tesmoraxml/>");
  EXPECT_EQ(Job(2, in_.c_str(), nullptr, "FDELETE=0"), 102);
  EXPECT_TRUE(Exists(in_));
  texts.clear();
  EXPECT_EQ(Job(8, In(8), nullptr, "FDELETE=1"), -1);
  TesmoraXmlHandlers().doc[3] = [](zelxml*, zelxml*, XmlCallback, KeyPar*, void*) { return -1; };
  EXPECT_EQ(Job(3, In(3), nullptr, "FDELETE=1"), -1);
  EXPECT_EQ(Job(2, In(2), Path("no/such/folder/out.xml").c_str(), "FDELETE=1"), -1);
  EXPECT_TRUE(Exists(in_));
  Write(in_, "<?xml version=\"1.0\"?><!DOCTYPE tesmoraxml [<!ENTITY e \"x\">]><tesmoraxml>&e;</tesmoraxml>");
  EXPECT_EQ(Job(2, in_.c_str(), nullptr, "FDELETE=1"), -1);
  EXPECT_TRUE(Exists(in_));
  for (const std::string& t : texts) EXPECT_EQ(t.find("Try to delete"), std::string::npos) << t;
}

// An answer path longer than 259 characters is taken whole: two jobs whose
// names differ only behind that point write two files. A path the system
// cannot take fails the job.
TEST_F(Dispatcher, LongOutputPathsAreTakenWholeOrFailTheJob) {
  std::string folder = dir_;
  while (folder.size() < 280) {
    folder += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string a = folder + "/answer-a.xml", b = folder + "/answer-b.xml";
  EXPECT_EQ(Job(2, In(2), a.c_str(), nullptr), 102);
  EXPECT_EQ(Job(2, In(2), b.c_str(), nullptr), 102);
  EXPECT_NE(Read(a).find("<done/>"), std::string::npos);
  EXPECT_NE(Read(b).find("<done/>"), std::string::npos);
  texts.clear();
  EXPECT_EQ(Job(2, In(2), (dir_ + "/" + std::string(5000, 'x')).c_str(), nullptr), -1);
  EXPECT_NE(Last().find(": File name too long"), std::string::npos) << Last();
}

TEST_F(Dispatcher, ProgressStopsOnUserBreakAndShutdown) {
  TesmoraXmlHandlers().doc[5] = Stoppable;
  breakOn = "step";
  EXPECT_EQ(Job(5, In(5), nullptr, nullptr), -1);
  EXPECT_EQ(Last(), "User break");
  breakOn.clear();
  EXPECT_EQ(Job(5, In(5), nullptr, nullptr), 1);
  TsShared().bShutdown = 1;
  EXPECT_EQ(Job(5, In(5), nullptr, nullptr), -1);
  TsShared().bShutdown = 0;
  EXPECT_EQ(Last(), "Shutdown task");

  // Heartbeats: at most one per 500 ms of the caller's tick word.
  texts.clear();
  uint32_t tick = ts::TickCount();
  Event(Record, &tick, nullptr, nullptr);
  clock_.Advance(499);
  Event(Record, &tick, nullptr, nullptr);
  EXPECT_TRUE(texts.empty());
  clock_.Advance(1);
  Event(Record, &tick, nullptr, nullptr);
  EXPECT_EQ(texts, std::vector<std::string>{""});
  EXPECT_EQ(tick, ts::TickCount());
  Event(Record, nullptr, nullptr, nullptr);  // no word: always sent
  Event(nullptr, nullptr, "ignored", nullptr);
  EXPECT_EQ(texts.size(), 2u);
}

TEST_F(Dispatcher, OlderEntryAndAttributesAndSecrets) {
  static std::vector<std::string> old;
  old.clear();
  int (*oldCb)(const char*) = [](const char* text) {
    old.emplace_back(text);
    return 0;
  };
  EXPECT_EQ(TesmoraXML(8, in_.c_str(), nullptr, reinterpret_cast<void*>(oldCb), nullptr), -1);
  EXPECT_EQ(old, std::vector<std::string>{"TesmoraXML: ACTION=8 unsupported"});
  EXPECT_EQ(TesmoraXML(2, In(2), nullptr, nullptr, nullptr), 102);

  zelxml doc("<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY1\" to=\"DAY0\"/></tesmoraxml>");
  xmlNodePtr q = zelxml::FindChild(doc.Root(), "query");
  char text[] = "FROM=MONTH0 other=1";
  KeyPar keys[8];
  ASSERT_EQ(Syntax(text, keys, 8), 2);
  EXPECT_STREQ(TesmoraXmlAttr(q, keys, "from"), "MONTH0");
  EXPECT_STREQ(TesmoraXmlAttr(q, keys, "to"), "DAY0");
  EXPECT_EQ(TesmoraXmlAttr(q, keys, "finfo"), nullptr);

  // Passwords in a command string reach no trace, whatever fails.
  Job(8, In(8), nullptr, "DEV.PASSW=topsecret1");
  Job(2, In(2), nullptr, "DEV.PASSW=topsecret1 BROKEN");
  SetHostXmlJob(nullptr);
  Job(5, In(5), nullptr, "SERVER=beta DEV.PASSW=topsecret1");  // checked here first: a key ACTION 5 reads
  EXPECT_EQ(TraceLines().find("topsecret1"), std::string::npos);
  EXPECT_NE(TraceLines().find("TesmoraXML() exception: HostXmlJob(): not available"), std::string::npos);
}

}  // namespace
