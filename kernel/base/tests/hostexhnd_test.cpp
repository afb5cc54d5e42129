/*
 * Makes forked children crash on purpose with the reporter installed, then judges them from the
 * parent by the wait status and by the report file the dead child leaves in a temporary directory.
 * The fixture owns that directory and RunChild() does the forking, so the handlers are not
 * installed in the test runner itself. Default report path, signal names and the gzip reader need
 * no crash and are called directly. For the reader, Gzip() builds members by hand and Gunzip()
 * unpacks them, so header fields and damage can be chosen.
 */
#include "base/HostExHnd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/CGZIP2AT.h"
#include "base/ThrLog.h"
#include "TempName.h"

// Faults on purpose; visible so that the call stack can name it.
extern "C" __attribute__((visibility("default"), noinline)) void CrashTestFault(volatile int* p) {
  *p = 42;
}

namespace {

// A file that does not exist reads as an empty string, so a missing report shows up as failed text
// checks.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmplName = tk::TempName("tesmora_crash_XXXXXX");
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    report_ = dir_ + "/Logs_app_crash.log";
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // Runs body in a child process that has the reporter installed; returns
  // the wait status.
  int RunChild(const std::function<void()>& body, const std::string& report) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Crashes that are intended should leave no core files.
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      CrashReporterInstall(report.c_str());
      body();
      // A body that returns without a crash gives status 0. _exit() skips the exit handlers and
      // the unflushed buffers that the child inherited from the test runner.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::string dir_, report_;
};

// Checks that each text occurs in order; returns the position after the last.
size_t ExpectInOrder(const std::string& report, const std::vector<std::string>& texts, size_t from = 0) {
  for (const auto& t : texts) {
    const size_t at = report.find(t, from);
    EXPECT_NE(at, std::string::npos) << "missing, in order: \"" << t << "\"\n" << report;
    if (at == std::string::npos) return from;
    // The next search starts behind this match, so texts cannot overlap: a newline that ends one
    // text cannot also begin the next.
    from = at + t.size();
  }
  return from;
}

TEST_F(CrashReporterTest, BadPointerLeavesAFullReport) {
  const int status = RunChild(
      [] {
        ThrLog(2, "before the crash");
        CrashTestFault(reinterpret_cast<volatile int*>(16));
      },
      report_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const std::string r = ReadText(report_);
  ASSERT_EQ(r.rfind("//=========================  ", 0), 0u) << r;
  // "Www Mmm dd hh:mm:ss yyyy" and its own line end
  const std::string stamp = r.substr(29, r.find('\n') - 29);
  EXPECT_EQ(stamp.size(), 24u) << stamp;
  EXPECT_EQ(r.substr(29 + 24, 2), "\n\n");
  size_t at = ExpectInOrder(r, {"\nException code: 0000000B SIGSEGV SEGV_MAPERR\n", "Fault address:  ",
                                "\nMemory near-dump:\n", "\nFaulting module: ", "\nsection:offset  0"});
  // The thread-log ring sits between the reporter's own lines.
  at = ExpectInOrder(r, {"=== start print ThrLog[]", "before the crash", "=== stop print ThrLog[]"}, at);
  ExpectInOrder(r,
                {"\n\nRegisters:\nRAX:", "\nCS:RIP:", "\nSS:RSP:", "  RBP:", "\nDS:", "\nFlags:",
                 "\n\nStack dump:\n", "\n\nCall stack:\nAddress   Frame     Logical addr  Module\n",
                 "CrashTestFault+", "   Memory near-dump: ", ">", "\n\nEND Call stack\n\n"},
                at);
  EXPECT_EQ(r.size() - r.rfind("END Call stack"), strlen("END Call stack\n\n"));

  // A second fault appends a second report.
  RunChild([] { CrashTestFault(reinterpret_cast<volatile int*>(8)); }, report_);
  const std::string twice = ReadText(report_);
  EXPECT_EQ(twice.compare(0, r.size(), r), 0);
  EXPECT_NE(twice.find("//=========================", r.size()), std::string::npos);
}

TEST_F(CrashReporterTest, OtherFatalSignalsAreNamed) {
  // abort() and raise() send the signal from software, so those lines carry no fault code, while
  // the CPU's division error adds FPE_INTDIV. The number is the signal in hex.
  const struct {
    std::function<void()> fault;
    int sig;
    const char* line;
  } cases[] = {
      {[] { abort(); }, SIGABRT, "Exception code: 00000006 SIGABRT\n"},
      {[] { raise(SIGBUS); }, SIGBUS, "Exception code: 00000007 SIGBUS\n"},
#if defined(__x86_64__)
      {[] {
         // a real division by zero (in C the sanitizer would catch it first)
         int a = 7, zero = 0;
         asm volatile("cltd\n\tidivl %[d]" : "+a"(a) : [d] "r"(zero) : "edx", "cc");
       },
       SIGFPE, "Exception code: 00000008 SIGFPE FPE_INTDIV\n"},
#endif
  };
  for (const auto& c : cases) {
    // Reports are appended, so the end marker of an earlier case would satisfy the last check.
    unlink(report_.c_str());
    const int status = RunChild(c.fault, report_);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.line << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    const std::string r = ReadText(report_);
    EXPECT_NE(r.find(c.line), std::string::npos) << r;
    EXPECT_NE(r.find("END Call stack"), std::string::npos);
  }
}

// A process that ends without a crash leaves no report file; the first
// crash makes it, closed to other accounts as the data path's files are.
TEST_F(CrashReporterTest, OnlyACrashMakesTheReportFile) {
  // With this mask a file asked for as 0666 would come out as 0644, so the 0640 checked below has
  // to come from the mode the reporter asks for.
  const mode_t mask = umask(022);
  const int status = RunChild([] {}, report_);
  ASSERT_TRUE(WIFEXITED(status));
  struct stat st;
  EXPECT_NE(stat(report_.c_str(), &st), 0);
  RunChild([] { CrashTestFault(reinterpret_cast<volatile int*>(16)); }, report_);
  umask(mask);
  ASSERT_EQ(stat(report_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(ReadText(report_).find("Exception code: 0000000B"), std::string::npos);
}

TEST_F(CrashReporterTest, UnwritableReportStillEndsTheProcess) {
  const std::string nowhere = dir_ + "/missing/x_crash.log";
  const int status = RunChild([] { CrashTestFault(reinterpret_cast<volatile int*>(16)); }, nowhere);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  struct stat st;
  EXPECT_NE(stat(nowhere.c_str(), &st), 0);
}

TEST_F(CrashReporterTest, ResetTakesTheHandlersBackAndSetDefHandlerGivesThemUp) {
  const int status = RunChild(
      [] {
        // Passing no new action makes sigaction() a pure query. The child answers by exit code, as
        // a failed expectation in it would be lost to the parent; 3 marks success because a body
        // that simply returns gives 0.
        auto current = [] {
          struct sigaction sa;
          sigaction(SIGSEGV, nullptr, &sa);
          return reinterpret_cast<void*>(sa.sa_sigaction);
        };
        void* ours = current();
        struct sigaction driver;
        memset(&driver, 0, sizeof driver);
        driver.sa_handler = SIG_IGN;
        sigaction(SIGSEGV, &driver, nullptr);  // a loaded driver takes the signal
        // Reset() must also remember the action it displaces, because SetDefHandler() is expected
        // to bring back SIG_IGN, the driver's.
        CrashReporter()->Reset();
        if (current() != ours) _exit(1);
        CrashReporter()->SetDefHandler();  // back to what was there before the reporter
        if (current() != reinterpret_cast<void*>(SIG_IGN)) _exit(2);
        _exit(3);
      },
      report_);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(CrashReporter, DefaultPathReplacesAnExtensionOfThreeCharacters) {
  // .html shows that a longer extension is replaced whole, and .so that two characters are too
  // few, which gives an empty path. The dot in x.dir comes before the last slash and does not
  // count.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/x/app.exe", "/opt/x/app.RPT"}, {"/opt/x/app.html", "/opt/x/app.RPT"},
      {"/opt/x/app", ""},                  {"/opt/x.dir/app", ""},
      {"/opt/x/app.so", ""},               {"app.exe", "app.RPT"},
  };
  for (auto [exe, want] : cases) EXPECT_EQ(CrashReportDefaultPath(exe), want) << exe;
}

TEST(CrashReporter, SignalNames) {
  const struct {
    int sig, code;
    const char* name;
  } cases[] = {
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV SEGV_ACCERR"},
      {SIGSEGV, SI_USER, "SIGSEGV"},
      {SIGILL, ILL_ILLOPC, "SIGILL ILL_ILLOPC"},
      {SIGUSR1, 0, "User defined signal 1"},  // the system's text
      {1000, 0, ""},
  };
  for (const auto& c : cases) {
    char name[64];
    GetExceptionString(c.sig, c.code, name, sizeof name);
    EXPECT_STREQ(name, c.name);
  }
  // Four bytes leave room for three characters and the terminator, so the name is cut.
  char small[4];
  GetExceptionString(SIGSEGV, SEGV_MAPERR, small, sizeof small);
  EXPECT_STREQ(small, "SIG");
}

std::string Gzip(const std::string& data, int extraFlags = 0) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // Window bits of -15 give a bare deflate stream, to which the header and trailer are added by
  // hand below.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string raw(compressBound(uLong(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = uInt(raw.size());
  deflate(&zs, Z_FINISH);
  raw.resize(zs.total_out);
  deflateEnd(&zs);
  std::string g = {'\x1f', '\x8b', 8, char(extraFlags), 0, 0, 0, 0, 0, 3};
  // Optional fields follow in the order the gzip format fixes: extra, name, comment, header CRC.
  // Explicit lengths keep the zero bytes inside the literals.
  if (extraFlags & 4) g += std::string("\x03\x00xyz", 5);
  if (extraFlags & 8) g += std::string("name.pdb\0", 9);
  if (extraFlags & 16) g += std::string("comment\0", 8);
  // Not the real header CRC, so a member with this flag unpacks only if the reader skips the field
  // unchecked.
  if (extraFlags & 2) g += "\xAA\xBB";
  g += raw;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  // CRC first, then the length, low byte first: a length of 7 becomes 07 00 00 00.
  for (uint32_t v : {crc, uint32_t(data.size())})
    for (int i = 0; i < 4; ++i) g += char(v >> (8 * i));
  return g;
}

std::string Gunzip(const std::string& g, int* error = nullptr) {
  CGZIP2AT z(reinterpret_cast<const uint8_t*>(g.data()), int(g.size()));
  if (error) *error = z.error();
  EXPECT_EQ(z.data()[z.length()], 0);  // a 0 byte follows the output
  return std::string(reinterpret_cast<const char*>(z.data()), z.length());
}

TEST(CrashReporterGzip, UnpacksMembersWithEveryHeaderField) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  int error = -1;
  EXPECT_EQ(Gunzip(Gzip("short"), &error), "short");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Gunzip(Gzip(big, 2 | 4 | 8 | 16)), big);     // grows past the inline buffer
  EXPECT_EQ(Gunzip(Gzip(big) + Gzip("tail")), big + "tail");  // a second member
  EXPECT_EQ(Gunzip(Gzip("")), "");
}

TEST(CrashReporterGzip, DamageStopsWithAnErrorAndKeepsWhatCameBefore) {
  int error = 0;
  std::string bad = Gzip("payload");
  // The last eight bytes are the CRC and the length, so this flips a bit in the lowest CRC byte.
  // The data has been unpacked by then and is still returned.
  bad[bad.size() - 8] ^= 1;  // trailer CRC
  EXPECT_EQ(Gunzip(bad, &error), "payload");
  EXPECT_EQ(error, Z_DATA_ERROR);
  EXPECT_EQ(Gunzip(Gzip("first") + "not gzip", &error), "first");
  EXPECT_EQ(error, Z_DATA_ERROR);
  const std::string cut = Gzip(std::string(5000, 'q')).substr(0, 14);
  Gunzip(cut, &error);
  EXPECT_NE(error, 0);
  // The ten header bytes end after name-w, so the name field is ithout-end, with no zero byte
  // before the input ends; the search for one must stop there.
  Gunzip(std::string("\x1f\x8b\x08\x08name-without-end", 20), &error);
  EXPECT_EQ(error, Z_DATA_ERROR);
}

}  // namespace
