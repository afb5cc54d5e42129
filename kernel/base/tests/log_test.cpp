#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "base/React.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "base/UiHost.h"
#include "TempName.h"

void LogRepeatsEnd();

namespace {

std::vector<std::string> TakeSMsgs() {
  std::vector<std::string> out;
  std::string s;
  while (SMsgTakeLocal(s)) out.push_back(s);
  return out;
}

std::vector<std::string> TakeQueue() {
  std::vector<std::string> out;
  ReactDrain(
      [](const char* line, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(line);
        return 1;
      },
      &out);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    LogRepeatsFlush(true);
    std::string tmplName = tk::TempName("tslogXXXXXX");
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/Logs").c_str(), 0755), 0);
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.c_str());
    log_ = dir_ + "/Logs/Tesmora.log";
    LicenzNumb = 700000 + getpid() % 100000;  // pools of this test only
    SetLogSeams(LogSeams{});  // no main thread: nothing reaches the cache
    TakeSMsgs();
    TakeQueue();
  }
  void TearDown() override {
    SetLogSeams(LogSeams{});
    ReactInitList(1);  // back to the built-in reactions
    TakeQueue();
    ReactDetach();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_, log_;
  ts::FakeClock clock_{1378771200};  // 2013-09-10 00:00:00 UTC
  ts::ScopedClock guard_{&clock_};
};

TEST_F(LogTest, Log0WritesStampedLines) {
  EXPECT_EQ(Log0("first"), static_cast<int>(std::strlen("09/10/2013 00:00:00  first\n")));
  clock_.Advance(61000);
  Log0("second");
  EXPECT_EQ(ReadFile(log_), "09/10/2013 00:00:00  first\n09/10/2013 00:01:01  second\n");
}

TEST_F(LogTest, Log0WithoutLogFolderFails) {
  std::snprintf(DataPathVal, sizeof DataPathVal, "%s/missing", dir_.c_str());
  EXPECT_EQ(Log0("lost"), -1);
}

TEST_F(LogTest, MarkersRouteThroughAlarmReaction) {
  EXPECT_EQ(Log(0, "@2$15&1000msg"), 1);
  EXPECT_EQ(ReadFile(log_), "09/10/2013 00:00:00  UID=0 CAT=0 PRI=2 MSG=msg\n");
  auto posts = TakeSMsgs();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], "SMSG=\"msg\" OID=15 TM=1000 EVT=2");
  EXPECT_EQ(posts[1], "QMSG=\"1970/01/01 00:16   msg\"");
  EXPECT_TRUE(TakeQueue().empty());  // built-in alarm has no queue route
}

TEST_F(LogTest, LevelsSelectReactions) {
  struct Case {
    const char* text;
    const char* fileLine;  // nullptr: no file line
    size_t posts;
  } cases[] = {
      {"plain", "UID=0 CAT=5 PRI=0 MSG=plain", 1},
      {"@1warn", "UID=0 CAT=5 PRI=1 MSG=warn", 1},
      {"@3dbg", "UID=0 CAT=5 PRI=3 MSG=dbg", 0},
      {"@7none", "UID=0 CAT=5 PRI=0 MSG=none", 1},      // no reaction 8: working event
      {"@-5neg", "UID=0 CAT=5 PRI=0 MSG=-5neg", 1},     // sign is read, digits stay
      {"&5$2@1x", "UID=0 CAT=5 PRI=1 MSG=x", 1},        // any order
      {"@2@0again", "UID=0 CAT=5 PRI=0 MSG=again", 1},  // repeated markers
      {"@2", "UID=0 CAT=5 PRI=2 MSG=", 2},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    Log(5, c.text);
    EXPECT_EQ(ReadFile(log_), std::string("09/10/2013 00:00:00  ") + c.fileLine + "\n") << c.text;
    EXPECT_EQ(TakeSMsgs().size(), c.posts) << c.text;
  }
}

TEST_F(LogTest, QuotesCannotAddKeys) {
  tbr custom[1] = {{2, "print", 1, 0x0B, 7, 0, 0}};
  static tbr* table = custom;
  LogSeams s;
  s.readReactions = [](tbr* out, int) {
    out[0] = table[0];
    return 1;
  };
  SetLogSeams(s);
  ReactInitList(1);
  Log(0, "@1$3&100say \"hi\" OID=9 '");
  auto posts = TakeSMsgs();
  ASSERT_EQ(posts.size(), 1u);
  std::string q(1, static_cast<char>(0x94));
  EXPECT_EQ(posts[0], "SMSG=\"say " + q + "hi" + q + " OID=9 " + q + "\" OID=3 TM=100 EVT=1");
  auto queued = TakeQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], "TM=100 PRN=1 GRP=7 SOUR=TESMORA TXT=\"say 'hi' OID=9 '\"");
}

TEST_F(LogTest, DeviceLogGoesToMainThread) {
  static std::vector<std::string> sent;
  static int syncs;
  sent.clear();
  syncs = 0;
  static tbr table[1] = {{1, "dev", 0, 0x10, 0, 0, 0}};
  LogSeams s;
  s.readReactions = [](tbr* out, int) {
    out[0] = table[0];
    return 1;
  };
  s.syncCache = [] { ++syncs; };
  s.paramDevice = [](uint32_t oid, uint32_t* dev) {
    if (oid != 0x0000002A) return false;
    *dev = 77;
    return true;
  };
  s.sendToMain = [](const char* line) { sent.push_back(line); };
  SetLogSeams(s);
  ReactInitList(1);
  Log(0, "$42&500door \"open\"");
  Log(0, "$43&500not a parameter");
  Log(0, "no object");
  EXPECT_EQ(syncs, 2);
  ASSERT_EQ(sent.size(), 1u);
  std::string q(1, static_cast<char>(0x94));
  EXPECT_EQ(sent[0], "DEVLOGS=77 LEV=0 CODE=42 TM=500 TEXT=\"door " + q + "open" + q + "\"");
}

TEST_F(LogTest, LongMessageIsCutToFitTheLine) {
  std::string big(6000, 'z');
  Log(0, ("@2&1" + big).c_str());
  auto posts = TakeSMsgs();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].size(), 4195u);
  EXPECT_EQ(posts[0].substr(posts[0].size() - 21), "zzz\" OID=0 TM=1 EVT=2");
  EXPECT_EQ(posts[1].size(), 4195u);
  EXPECT_EQ(posts[1].back(), '"');
}

TEST_F(LogTest, FileRotatesAboveFiveMillionBytes) {
  {
    std::ofstream f(log_ + "1");
    f << "very old\n";
  }
  ASSERT_EQ(truncate(log_.c_str(), 0), -1);  // not there yet
  {
    std::ofstream f(log_);
  }
  ASSERT_EQ(truncate(log_.c_str(), 4999990), 0);
  Log0("fits");  // 4999990 + 26 bytes: over the limit
  struct stat st;
  ASSERT_EQ(stat((log_ + "1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4999990 + 26);
  EXPECT_EQ(ReadFile(log_),
            "09/10/2013 00:00:00  Start new LOG-file. Old messages saved to *.log1\n");
  Log0("next");
  EXPECT_EQ(stat((log_ + "1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4999990 + 26);
}

TEST_F(LogTest, FormatLogRoutesFormattedText) {
  FormatLog(1, "@1User '%s' %d", "ivan", 5);
  EXPECT_EQ(ReadFile(log_), "09/10/2013 00:00:00  UID=0 CAT=1 PRI=1 MSG=User 'ivan' 5\n");
}

TEST_F(LogTest, QueueKeepsOrderAndOverflowDropsLine) {
  for (int i = 1; i <= 999; ++i) ReactAddList(("L" + std::to_string(i)).c_str());
  ReactAddList("one too many");
  EXPECT_NE(ReadFile(log_).find("Список оповещений переполнен"), std::string::npos);
  // Draining one line makes room for exactly one.
  int taken = ReactDrain([](const char*, void*) { return 0; }, nullptr);
  EXPECT_EQ(taken, 1);
  ReactAddList("L1000");
  std::remove(log_.c_str());
  ReactAddList("L1001");
  EXPECT_NE(ReadFile(log_).find("Список оповещений переполнен"), std::string::npos);
  auto lines = TakeQueue();
  ASSERT_EQ(lines.size(), 999u);
  EXPECT_EQ(lines.front(), "L2");
  EXPECT_EQ(lines.back(), "L1000");
  // A line longer than a slot keeps its first 127 characters.
  ReactAddList(std::string(300, 'q').c_str());
  lines = TakeQueue();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(127, 'q'));
}

TEST_F(LogTest, UnreadableReactionTableFallsBackToBuiltIns) {
  LogSeams s;
  s.readReactions = [](tbr*, int) -> int { throw std::runtime_error("no database"); };
  SetLogSeams(s);
  ReactInitList(1);
  tbr r;
  GetReact(3, &r);
  EXPECT_STREQ(r.Name, "Станд. Тревога");
  EXPECT_EQ(r.RFlags, 0x0Eu);
  GetReact(9, &r);
  EXPECT_EQ(r.ReactId, 1u);
}

pid_t Spawn(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writers of several processes rotate the file under one lock: what the two
// files hold is, per writer, an unbroken run of its last lines (the oldest
// go with the replaced *.log1, never lines in the middle).
TEST_F(LogTest, ConcurrentWritersRotateWithoutLosingLinesInBetween) {
  constexpr int kWriters = 4, kLines = 2500;
  const std::string pad(2000, '.');
  const std::string go = dir_ + "/go";
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(Spawn([w, &pad, &go] {
      while (access(go.c_str(), F_OK) != 0) usleep(1000);  // all start together
      for (int i = 0; i < kLines; ++i) Log0(("w" + std::to_string(w) + " " + std::to_string(i) + " " + pad).c_str());
    }));
  std::ofstream(go).put('1');
  for (pid_t p : writers) ASSERT_EQ(Wait(p), 0);
  std::vector<std::vector<int>> seen(kWriters);
  int starts = 0;
  for (const std::string& file : {log_ + "1", log_}) {
    std::istringstream in(ReadFile(file));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("Start new LOG-file") != std::string::npos) {
        ++starts;
        continue;
      }
      const size_t at = line.find("  w");
      ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
      const int w = std::stoi(line.substr(at + 3));
      const int i = std::stoi(line.substr(line.find(' ', at + 3) + 1));
      seen[w].push_back(i);
    }
  }
  EXPECT_EQ(starts, 2);  // each file begins with it
  size_t kept = 0;
  for (int w = 0; w < kWriters; ++w) {
    kept += seen[w].size();
    if (seen[w].empty()) continue;  // all its lines went with an older file
    EXPECT_EQ(seen[w].back(), kLines - 1) << w;
    for (size_t k = 1; k < seen[w].size(); ++k) ASSERT_EQ(seen[w][k], seen[w][k - 1] + 1) << "writer " << w;
  }
  EXPECT_GT(kept, 2500u);  // *.log1 holds a whole file's worth
}

// A text cannot start a log line of its own: its line breaks continue the
// entry, indented.
TEST_F(LogTest, LineBreaksInATextContinueItsEntry) {
  Log0("first\r\n09/10/2013 00:00:00  forged\nthird\r4th\n\r5th\n\n");
  EXPECT_EQ(ReadFile(log_),
            "09/10/2013 00:00:00  first\n\t09/10/2013 00:00:00  forged\n\tthird\n\t4th\n\t5th\n\t\n\t\n");
}

TEST_F(LogTest, QueueFilledByOneProcessIsDrainedOnceByOthers) {
  // The alarm reaction of the configuration also queues for the host programs.
  LogSeams s;
  s.readReactions = [](tbr* out, int) {
    out[0] = tbr{3, "alarm", 2, 0x02, 5, 0, 0};
    return 1;
  };
  SetLogSeams(s);
  ReactInitList(1);  // this process keeps the pool open throughout
  pid_t filler = Spawn([] {
    for (int i = 0; i < 600; ++i) Log(0, ("@2x" + std::to_string(i)).c_str());
  });
  ASSERT_EQ(Wait(filler), 0);
  std::vector<pid_t> drainers;
  for (int d = 0; d < 3; ++d) {
    std::string out = dir_ + "/drain" + std::to_string(d);
    drainers.push_back(Spawn([out] {
      FILE* f = std::fopen(out.c_str(), "w");
      ReactDrain(
          [](const char* line, void* user) {
            std::fprintf(static_cast<FILE*>(user), "%s\n", line);
            return 1;
          },
          f);
      std::fclose(f);
    }));
  }
  for (pid_t p : drainers) ASSERT_EQ(Wait(p), 0);
  std::vector<int> seen(600, 0);
  for (int d = 0; d < 3; ++d) {
    std::istringstream in(ReadFile(dir_ + "/drain" + std::to_string(d)));
    std::string line;
    int last = -1;
    while (std::getline(in, line)) {
      size_t at = line.find("TXT=\"x");
      ASSERT_NE(at, std::string::npos) << line;
      int n = std::stoi(line.substr(at + 6));
      EXPECT_GT(n, last);  // each drainer sees the lines in queued order
      last = n;
      ++seen[n];
    }
  }
  for (int i = 0; i < 600; ++i) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_TRUE(TakeQueue().empty());
}

class ScriptedUi : public ts::UiHost {
 public:
  void ShowMessage(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> g(m);
    this->title = title;
    this->text = text;
    done = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string title, text;
};

// Lines of one cause and object are said once a minute: the first at once,
// the others as one line with the last text and their count, at the next
// line after the minute or at a flush; other objects and causes count apart.
TEST_F(LogTest, RepeatedLinesOfOneCauseAreSaidOnceAMinuteWithTheirCount) {
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  auto count = [this](const std::string& what) {
    const std::string log = ReadFile(log_);
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(FormatLogRepeats("drop", 7, 2, "@2lost %d", 1), 1);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(FormatLogRepeats("drop", 7, 2, "@2lost %d", i), 0);
  EXPECT_EQ(FormatLogRepeats("drop", 8, 2, "@2lost %d", 100), 1);   // another object
  EXPECT_EQ(FormatLogRepeats("other", 7, 2, "@2lost %d", 200), 1);  // another cause
  EXPECT_EQ(count("lost "), 3u) << ReadFile(log_);
  clock.Advance(kLogRepeatsMs - 1);
  LogRepeatsFlush();
  EXPECT_EQ(count("lost "), 3u) << ReadFile(log_);
  // The minute is over: the next line says the count first.
  clock.Advance(1);
  EXPECT_EQ(FormatLogRepeats("drop", 7, 2, "@2lost %d", 6), 1);
  EXPECT_EQ(count("CAT=2 PRI=2 MSG=lost 5 (ещё 4 раз за 60 с)\n"), 1u) << ReadFile(log_);
  EXPECT_EQ(count("MSG=lost 6\n"), 1u) << ReadFile(log_);
  // Counted lines of a minute that is over are said by a flush.
  EXPECT_EQ(FormatLogRepeats("drop", 7, 2, "@2lost %d", 7), 0);
  clock.Advance(kLogRepeatsMs);
  LogRepeatsFlush();
  EXPECT_EQ(count("MSG=lost 7 (ещё 1 раз за 60 с)\n"), 1u) << ReadFile(log_);
  EXPECT_EQ(count("lost "), 6u) << ReadFile(log_);
  // A line after a quiet minute is said at once.
  clock.Advance(kLogRepeatsMs);
  LogRepeatsFlush();
  EXPECT_EQ(FormatLogRepeats("drop", 7, 2, "@2lost %d", 8), 1);
  EXPECT_EQ(count("lost "), 7u) << ReadFile(log_);
}

// The counts are the installation's: processes that each fail once while
// another lives are said once, and their count when the last of them ends;
// one process failing many times alone has its count said when it ends.
TEST_F(LogTest, RepeatedLinesOfManyProcessesAreCountedTogetherAndSaidWhenTheLastEnds) {
  auto count = [this](const std::string& what) {
    const std::string log = ReadFile(log_);
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  auto inChild = [](const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int r = body();
      LogRepeatsEnd();  // as at its exit
      _exit(r);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(FormatLogRepeats("DLL_Open x", 999, 7, "@2open %d failed", 0), 1);
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(inChild([i] { return FormatLogRepeats("DLL_Open x", 999, 7, "@2open %d failed", i); }), 0) << i;
  EXPECT_EQ(count(" failed"), 1u) << ReadFile(log_);
  LogRepeatsEnd();  // the last of them ends
  EXPECT_EQ(count("MSG=open 20 failed (ещё 20 раз за "), 1u) << ReadFile(log_);
  EXPECT_EQ(count(" failed"), 2u) << ReadFile(log_);
  EXPECT_EQ(inChild([] {
              int said = 0;
              for (int i = 1; i <= 113; ++i) said += FormatLogRepeats("DLL_Open y", 999, 7, "@2poll %d failed", i);
              return said;
            }),
            1);
  EXPECT_EQ(count("MSG=poll 113 failed (ещё 112 раз за "), 1u) << ReadFile(log_);
  EXPECT_EQ(count("MSG=poll "), 2u) << ReadFile(log_);
}

// A process killed while it counted (kill -9: nothing runs at its end) leaves
// its count in the installation's pool, which the running server holds: the
// server's turn says it once its minute is over, also when the server itself
// never counted a line.
TEST_F(LogTest, TheCountOfAKilledProcessIsSaidByTheServersTurn) {
  LicenzNumb = 800000 + getpid() % 100000;  // a pool this process never opened
  LogRepeatsFlush();  // the server's first turn
  const pid_t pid = fork();
  if (pid == 0) {
    for (int i = 1; i <= 113; ++i) FormatLogRepeats("DLL_Open z", 999, 7, "@2open %d failed", i);
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto said = [this] {
    const std::string log = ReadFile(log_);
    return log.find("MSG=open 113 failed (ещё 112 раз за ") != std::string::npos;
  };
  EXPECT_FALSE(said()) << ReadFile(log_);
  clock_.Advance(kLogRepeatsMs);
  LogRepeatsFlush();  // as the server's turn does
  EXPECT_TRUE(said()) << ReadFile(log_);
  LogRepeatsEnd();
}

// The counts and minutes are kept where the next process finds them, also
// when no process of the installation runs in between: a second run within
// the minute counts its line, and says the count as the last to end; a
// process killed while none other held the counts has them said by the
// next process's turn.
TEST_F(LogTest, TheCountsOutliveEveryProcessThatHeldThem) {
  LicenzNumb = 700000 + getpid() % 100000;  // a pool this process never opened
  auto run = [](const std::function<int()>& body, bool killed) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int r = body();
      if (killed) raise(SIGKILL);
      LogRepeatsEnd();  // as at its exit
      _exit(r);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run([] { return FormatLogRepeats("tesmora values", 5, 7, "@2read %d failed", 1); }, false), 1);
  EXPECT_EQ(run([] { return FormatLogRepeats("tesmora values", 5, 7, "@2read %d failed", 2); }, false), 0);
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("MSG=read 1 failed"), std::string::npos) << log;
  EXPECT_NE(log.find("MSG=read 2 failed (ещё 1 раз за "), std::string::npos) << log;
  run([] {
    for (int i = 1; i <= 113; ++i) FormatLogRepeats("DLL_Open k", 999, 7, "@2open %d failed", i);
    return 0;
  },
      true);
  clock_.Advance(kLogRepeatsMs);
  LogRepeatsFlush();  // the next process's turn
  log = ReadFile(log_);
  EXPECT_NE(log.find("MSG=open 113 failed (ещё 112 раз за "), std::string::npos) << log;
  LogRepeatsEnd();
}

TEST_F(LogTest, MessageBox2ShowsAcknowledgeBoxWithoutWaiting) {
  ScriptedUi ui;
  ts::SetUiHost(&ui);
  MessageBox2("Alarm %d", 7);
  {
    std::unique_lock<std::mutex> g(ui.m);
    ASSERT_TRUE(ui.cv.wait_for(g, std::chrono::seconds(10), [&] { return ui.done; }));
  }
  ts::SetUiHost(nullptr);
  EXPECT_EQ(ui.title, "Сообщение Tesmora, требующее подтверждения");
  EXPECT_EQ(ui.text.rfind("Alarm 7\n\n  Для подтверждения о прочтении данного сообщения нажмите OK\n(C", 0),
            0u);
  EXPECT_NE(ReadFile(log_).find("Alarm 7"), std::string::npos);
}

}  // namespace
