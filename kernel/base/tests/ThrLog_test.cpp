/*
 * Tests the thread log ring, the dump it leaves when the process stops, the slewing of the system
 * clock and the time zone check. Time comes from a FakeClock installed by a ScopedClock and from a
 * pinned TZ, so time stamps, file names and stop times can be compared as exact values. Ring
 * output goes through Capture and Lines, which turn a print into strings. The fixtures point
 * process-wide state such as the data path, the clock adjuster and the slew words at their own
 * members.
 */
#include "base/ThrLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "base/Settings.h"
#include "TimeAdjust.h"
#include "TzPin.h"
#include "base/UiHost.h"
#include "TestKit.h"

namespace {

namespace fs = std::filesystem;

// What a print of the ring wrote.
template <class Print>
std::string Capture(Print print) {
  // An anonymous in-memory file takes the print, so no file name has to be cleaned up. Its end
  // offset gives the length, and pread fetches the bytes from offset 0 although the write position
  // stands at the end.
  int fd = memfd_create("ring", MFD_CLOEXEC);
  print(fd);
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  pread(fd, out.data(), out.size(), 0);
  close(fd);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

using PinnedTz = tk::TzPin;

using tk::TempDir;

TEST(ThrLog, RecordLineCarriesTimeCodeThreadAndCutText) {
  // POSIX TZ strings count hours west of Greenwich as positive, so MSK-3 means UTC+3.
  PinnedTz tz("MSK-3");
  ts::FakeClock clock(1700000000);  // 2023-11-14 22:13:20 UTC, 01:13:20 in Moscow
  clock.Advance(45);
  ts::ScopedClock guard(&clock);
  auto ring = std::make_unique<thrlog>();
  std::string longText(300, 'x');
  longText[0] = 'A';
  ring->Append(7, longText.c_str());
  ring->Log(3, "tab\there\nline %d\r", 5);
  ring->Append(2, "Привет");  // CP1251 letters are not control characters

  std::vector<std::string> lines = Lines(Capture([&](int fd) { ring->PrintLogs(fd); }));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "=== start print ThrLog[]:");
  std::string tid = std::to_string(gettid());
  tid = std::string(tid.size() < 6 ? 6 - tid.size() : 0, '0') + tid;
  EXPECT_EQ(lines[1], "01:13:20.045 07 " + tid + "   A" + std::string(238, 'x'));
  EXPECT_EQ(lines[2], "01:13:20.045 03 " + tid + "   tab here line 5 ");
  EXPECT_EQ(lines[3], "01:13:20.045 02 " + tid + "   Привет");
  EXPECT_EQ(lines[4], "=== stop print ThrLog[]");
  // A record takes 13 bytes besides its text, which is counted after the cut to 239 characters:
  // 252 + 29 + 19 = 300 here.
  EXPECT_EQ(ring->Used(), (239u + 13) + (16u + 13) + (6u + 13));
}

TEST(ThrLog, FullRingKeepsTheNewestRecordsInOrder) {
  auto ring = std::make_unique<thrlog>();
  const int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    char text[201];
    // Five digits of index plus 195 zeros make a text of 200 characters, hence 213 bytes a record
    // and 426,000 bytes in all. The ring has to be smaller than that for old records to be
    // dropped.
    std::snprintf(text, sizeof text, "%05d%0195d", i, 0);
    ring->Append(2, text);
  }
  EXPECT_LT(ring->Used(), thrlog::kRingSize);
  for (auto print : {&thrlog::PrintLogs, &thrlog::PrintLogsUnlocked}) {
    std::vector<std::string> lines = Lines(Capture([&](int fd) { (ring.get()->*print)(fd); }));
    ASSERT_GE(lines.size(), 3u);
    size_t records = lines.size() - 2;
    EXPECT_EQ(records * 213, ring->Used());
    EXPECT_GT((records + 2) * 213, thrlog::kRingSize);  // nothing dropped that still fit
    for (size_t i = 0; i < records; ++i) {
      std::string line = lines[i + 1];
      ASSERT_GE(line.size(), 200u);
      // The text is the last 200 characters of the line, and its first five are the index. If 1000
      // records were left, lines[1] would have to hold index 1000 and lines[2] index 1001.
      EXPECT_EQ(std::atoi(line.substr(line.size() - 200, 5).c_str()), kCount - static_cast<int>(records) + static_cast<int>(i))
          << line;
    }
  }
}

// A clock whose tick runs one second per look, so printing runs out of time.
class RacingClock : public ts::FakeClock {
 public:
  uint64_t MonotonicMs() override {
    Advance(1000);
    return FakeClock::MonotonicMs();
  }
};

TEST(ThrLog, PrintingStopsAfterThreeSeconds) {
  RacingClock clock;
  ts::ScopedClock guard(&clock);
  auto ring = std::make_unique<thrlog>();
  for (int i = 0; i < 10; ++i) ring->Log(2, "line %d", i);
  std::vector<std::string> lines = Lines(Capture([&](int fd) { ring->PrintLogs(fd); }));
  ASSERT_EQ(lines.size(), 7u);  // start, lines 0-3, the stop by time, stop
  EXPECT_NE(lines[4].find("line 3"), std::string::npos);
  EXPECT_EQ(lines[5], "=== stop print by time");
  EXPECT_EQ(lines[6], "=== stop print ThrLog[]");
  EXPECT_EQ(ring->Used(), 10u * 19);  // printing empties nothing
}

TEST(ThrLog, WritersAndPrintersRunTogether) {
  auto ring = std::make_unique<thrlog>();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // The width i % 150 changes the length from one record to the next, so records meet the end
      // of the ring at changing places while prints run.
      for (int i = 0; i < 3000; ++i) ring->Log(static_cast<uint32_t>(t), "writer %d record %d %0*d", t, i, i % 150, 0);
    });
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> lines = Lines(Capture([&](int fd) { ring->PrintLogs(fd); }));
    ASSERT_GE(lines.size(), 2u);
    // The first and last lines are the start and stop markers; a record torn by a writer could
    // lose its " writer " and fail here.
    for (size_t k = 1; k + 1 < lines.size(); ++k) ASSERT_NE(lines[k].find(" writer "), std::string::npos) << lines[k];
  }
  for (auto& w : writers) w.join();
}

TEST(ThrLog, ExportsWriteTheProcessRing) {
  ThrLog(42, "exported trace");
  std::string text = Capture([](int fd) { ThrPrintLog(fd); });
  EXPECT_NE(text.find(" 42 "), std::string::npos);
  EXPECT_NE(text.find("   exported trace\r\n"), std::string::npos);
  EXPECT_EQ(Capture([](int fd) { ThrPrintLogUnlocked(fd); }), text);
}

// ---- stop dumps -------------------------------------------------------------

class StopDump : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.path().c_str());
    bLogPrinted = 0;
  }
  std::vector<std::string> Dumps() {
    std::vector<std::string> names;
    if (fs::exists(dir_.path() + "/Logs"))
      for (const auto& e : fs::directory_iterator(dir_.path() + "/Logs")) names.push_back(e.path().filename());
    return names;
  }
  PinnedTz tz_{"UTC"};
  // The dump is named after the test program.
  static std::string DumpName() {
    return fs::read_symlink("/proc/self/exe").filename().string() + "_stop_2024_06_15-11_30.log";
  }
  ts::FakeClock clock_{1718451000};  // 2024-06-15 11:30 UTC
  ts::ScopedClock guard_{&clock_};
  TempDir dir_;
};

TEST_F(StopDump, FileHoldsTheRingAndRetriesWhenItCannotBeMade) {
  ThrLog(2, "before the close request");
  // A failed attempt leaves bLogPrinted at 0, so the next call tries again.
  EXPECT_EQ(WriteStopDump(), 0);  // no Logs folder yet
  EXPECT_EQ(bLogPrinted, 0);
  fs::create_directory(dir_.path() + "/Logs");
  EXPECT_EQ(WriteStopDump(), 1);
  EXPECT_EQ(bLogPrinted, 1);
  ASSERT_EQ(Dumps(), std::vector<std::string>{DumpName()});
  std::ifstream in(dir_.path() + "/Logs/" + DumpName(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  EXPECT_EQ(text.rfind("=== start print ThrLog[]:\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("   before the close request\r\n"), std::string::npos);
  EXPECT_NE(text.find("   FileDate: "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 25), "=== stop print ThrLog[]\r\n");
}

// A close request writes the dump once and ends the process as SIGTERM does.
TEST_F(StopDump, CloseRequestDumpsOnceAndTerminates) {
  fs::create_directory(dir_.path() + "/Logs");
  std::string dump = dir_.path() + "/Logs/" + DumpName();
  // Shared anonymous memory lets the parent read the count made in the forked child; an ordinary
  // variable would be copied at the fork.
  int* seen = static_cast<int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int* counter = seen;
    // With this handler SIGTERM no longer ends the child, so it lives through both requests. Each
    // of them raises the signal, hence the count of 2 below.
    signal(SIGTERM, [](int) { ++*counter; });
    CloseAppl(nullptr);
    // Removing the first dump makes a second one detectable: if the file is there again, the child
    // exits with 3.
    unlink(dump.c_str());
    CloseAppl(nullptr);  // a second request: no second dump
    _exit(access(dump.c_str(), F_OK) == 0 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*seen, 2);

  // The new child starts from the parent's state, where bLogPrinted is still 0 and the handler was
  // not installed, so it writes the dump again and dies by the signal. Its _exit(0) is reached
  // only if the signal did not end it.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CloseAppl(nullptr);
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(fs::exists(dump));
  munmap(seen, 4096);
}

// ---- clock slew --------------------------------------------------------------

class FakeAdjuster : public ts::TimeAdjuster {
 public:
  int Get(uint32_t* adjustment, uint32_t* increment, bool* normal) override {
    *adjustment = adjustment_;
    *increment = 10000;
    *normal = normal_;
    return 0;
  }
  int Set(uint32_t adjustment, bool normal) override {
    ++sets;
    // A refused change counts as an attempt but leaves the rate and the flag as they were.
    if (setError) return setError;
    adjustment_ = normal ? 10000 : adjustment;
    normal_ = normal;
    return 0;
  }
  int CheckPrivilege() override { return privilegeError; }
  int SetToItself() override {
    ++resyncs;
    return 0;
  }
  uint32_t adjustment_ = 10000;
  bool normal_ = true;
  int sets = 0, resyncs = 0, setError = 0, privilegeError = 0;
};

class ClockSlew : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::SetTimeAdjuster(&adjuster_);
    SetClockSlewWords({&stop_, &active_, &tzone_});
  }
  void TearDown() override {
    ts::SetTimeAdjuster(nullptr);
    SetClockSlewWords({nullptr, nullptr, nullptr});
  }
  static constexpr int64_t kNow = 1718451000;
  PinnedTz tz_{"UTC"};
  ts::FakeClock clock_{kNow};
  ts::ScopedClock guard_{&clock_};
  FakeAdjuster adjuster_;
  uint32_t stop_ = 0;
  int32_t active_ = 0, tzone_ = 0;
};

TEST_F(ClockSlew, DecisionsFollowTheDifference) {
  // A difference of 2 seconds is left alone, one of 3 is not. The rate then changes by 333 in
  // 10000, about one thirtieth, so the slew gets 30 seconds for each second of difference: 100 s
  // ends at kNow + 3000, four hours (14400 s) at kNow + 432000.
  struct Case {
    int64_t difference;
    uint32_t adjustment;  // 10000 = normal rate
    uint32_t stop;
    int32_t active;
  } cases[] = {
      {2, 10000, 0, 0},
      {-2, 10000, 0, 0},
      {100, 10333, kNow + 3000, 1},
      {-100, 9667, kNow + 3000, 1},
      {3, 10333, kNow + 90, 1},
      {14400, 10333, kNow + 432000, 1},
      {-14400, 9667, kNow + 432000, 1},
  };
  for (const Case& c : cases) {
    // Assigning resets the fields in place, so the address given to SetTimeAdjuster stays valid.
    adjuster_ = FakeAdjuster{};
    stop_ = 0;
    active_ = 0;
    EXPECT_EQ(AdjustTime(static_cast<uint32_t>(kNow + c.difference)), 0) << c.difference;
    EXPECT_EQ(adjuster_.adjustment_, c.adjustment) << c.difference;
    EXPECT_EQ(adjuster_.normal_, c.adjustment == 10000) << c.difference;
    EXPECT_EQ(stop_, c.stop) << c.difference;
    EXPECT_EQ(active_, c.active) << c.difference;
  }
}

TEST_F(ClockSlew, RefusalsAreReportedAndStartNothing) {
  adjuster_.privilegeError = EPERM;
  EXPECT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 100)), EPERM);
  EXPECT_EQ(adjuster_.sets, 0);
  EXPECT_EQ(active_, 0);

  adjuster_.privilegeError = 0;
  adjuster_.setError = EPERM;
  EXPECT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 100)), EPERM);
  EXPECT_EQ(active_, 0);
}

TEST_F(ClockSlew, ReferencesMoreThanFourHoursOffAreRefused) {
  // Four hours are 14400 s, so 14401 is the first value out of range. The 20-year case gives
  // 2,349,171,000, which fits an unsigned 32-bit time but not a signed one.
  for (int64_t difference : std::initializer_list<int64_t>{14401, -14401, 5 * 3600, -5 * 3600, 20 * 365 * 86400LL}) {
    adjuster_ = FakeAdjuster{};
    stop_ = 0;
    active_ = 0;
    EXPECT_EQ(AdjustTime(static_cast<uint32_t>(kNow + difference)), EINVAL) << difference;
    EXPECT_EQ(adjuster_.sets, 0) << difference;
    EXPECT_EQ(active_, 0) << difference;
    EXPECT_EQ(stop_, 0u) << difference;
  }
  // A slew that runs goes on as it was.
  ASSERT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 100)), 0);
  EXPECT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 5 * 3600)), EINVAL);
  EXPECT_EQ(active_, 1);
  EXPECT_EQ(stop_, kNow + 3000);
  EXPECT_EQ(adjuster_.adjustment_, 10333u);
}

TEST_F(ClockSlew, SlewEndsAtItsStopTimeOrWhenForced) {
  ASSERT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 10)), 0);
  ASSERT_EQ(active_, 1);
  EXPECT_EQ(stop_, kNow + 300);
  // The stop time is 30 * 10 = 300 s after the start. Advance counts milliseconds: at 299 s the
  // slew still runs, and reaching exactly 300 s ends it.
  clock_.Advance(299000);
  AdjustTimeCheckStop(0);
  EXPECT_EQ(active_, 1);
  EXPECT_FALSE(adjuster_.normal_);
  clock_.Advance(1000);
  AdjustTimeCheckStop(0);
  EXPECT_EQ(active_, 0);
  EXPECT_TRUE(adjuster_.normal_);
  EXPECT_EQ(adjuster_.resyncs, 1);
  AdjustTimeCheckStop(1);  // nothing runs: nothing to do
  EXPECT_EQ(adjuster_.resyncs, 1);

  // The clock now stands at kNow + 300, so the reference is 4700 s ahead and the slew is nowhere
  // near its stop time; the argument 1 ends it at once.
  ASSERT_EQ(AdjustTime(static_cast<uint32_t>(kNow + 5000)), 0);
  AdjustTimeCheckStop(1);
  EXPECT_EQ(active_, 0);
  EXPECT_TRUE(adjuster_.normal_);
}

// Counts the boxes shown; lives to the end of the process, since a box is
// shown on a thread of its own.
class BoxCounter : public ts::UiHost {
 public:
  void ShowMessage(const std::string&, const std::string& text) override {
    if (text.find("Исправьте настройки часового пояса") != std::string::npos) ++shown;
  }
  std::atomic<int> shown{0};
};

TEST_F(ClockSlew, TimeZoneWarningOnceAndDaylightTimeIgnored) {
  // Kept on the heap and left there, since a box thread may still call it after the test has
  // returned.
  static BoxCounter* boxes = new BoxCounter;
  ts::SetUiHost(boxes);
  int saved = TZoneBias;
  // The bias counts minutes and is negative east of Greenwich: -120 is UTC+2, so MSK-3, at -180,
  // does not match.
  TZoneBias = -120;
  {
    PinnedTz tz("EET-2EEST,M3.5.0/3,M10.5.0/4");  // June: summer time, bias still -120
    EXPECT_EQ(CheckTZone(), 1);
    EXPECT_EQ(tzone_, 0);
  }
  {
    PinnedTz tz("MSK-3");
    EXPECT_EQ(CheckTZone(), 0);
    EXPECT_EQ(tzone_, 1);
    EXPECT_EQ(CheckTZone(), 0);
    EXPECT_EQ(tzone_, 1);
  }
  // Waits up to 5 s (500 * 10 ms) for the first box, then 20 ms more so that an unwanted second
  // one has time to be counted.
  for (int i = 0; i < 500 && boxes->shown == 0; ++i) usleep(10000);
  usleep(20000);
  EXPECT_EQ(boxes->shown, 1);
  TZoneBias = saved;
}

}  // namespace
