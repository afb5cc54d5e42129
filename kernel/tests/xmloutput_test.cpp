// Where `tesmora xml` writes: only into what the caller named and opened,
// every volume into a stream, a message beside a file it leaves alone, an
// answer a job that ran owes, and a replaced file that keeps its owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "CliInstallation.h"
#include "NamedLock.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

class XmlOutput : public CliInstallation {
 protected:
  void SetUp() override {
    CliInstallation::SetUp();
    // The jobs run in a folder of their own: plug-ins by a whole path.
    plugins_.reset();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS",
                                              std::filesystem::absolute(tk::BuildDir() + "/lib").c_str());
    ASSERT_EQ(Tesmora("setup " + data()).code, 0);
    StartServer();
    project_ = tmp_.file("project");
    ASSERT_EQ(mkdir(project_.c_str(), 0755), 0);
  }
  // The command line of `tesmora xml ARGS`, run in the project folder.
  std::string Job(const std::string& args) const {
    return "cd '" + project_ + "' && " + std::filesystem::absolute(tk::BuildFile("bin/tesmora")).string() + " xml " +
           args;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(project_)) names.insert(e.path().filename());
    return names;
  }
  void Request(const std::string& name, const std::string& devices, const std::string& query = "") const {
    ASSERT_TRUE(tk::WriteFile(project_ + "/" + name, "<?xml version=\"1.0\"?><tesmoraxml><query" + query +
                                                         "><select>" + devices + "</select></query></tesmoraxml>"));
  }
  std::string project_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Descriptors 3 to 12 closed for the job: whatever holds those numbers in
// it, the kernel or the program opened for itself.
std::string Closed() {
  std::string text;
  for (int fd = 3; fd <= 12; ++fd) text += " " + std::to_string(fd) + ">&-";
  return text;
}

// /dev/fd/N names only a descriptor the job was handed: any other number is
// refused as the shell refuses it, nothing is written and the server runs
// on. A descriptor the caller opened gets the answer.
TEST_F(XmlOutput, ADescriptorIsAnOutputOnlyWhenTheCallerOpenedIt) {
  for (const std::string form : {"/dev/fd/", "/proc/self/fd/"}) {
    for (int fd = 3; fd <= 12; ++fd) {
      const std::string output = form + std::to_string(fd);
      const Outcome r = RunCommand("bash -c \"" + Job("ACTION=16 OUTPUT=" + output) + Closed() + "\"");
      EXPECT_EQ(r.code, 1) << output << "\n" << r.out;
      EXPECT_TRUE(Has(r.out, "can't write " + output + ": Bad file descriptor\n")) << r.out;
      EXPECT_FALSE(Has(r.out, "<registry")) << r.out;
    }
  }
  EXPECT_TRUE(ts::NamedLock::Held("TesmoraHostMutex0"));
  EXPECT_EQ(kill(host_->pid(), 0), 0);
  // A file and a pipe the caller hands over as descriptor 3.
  Outcome r = RunCommand("bash -c \"" + Job("ACTION=16 OUTPUT=/dev/fd/3") + Closed() + " 3>got.xml\"");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(project_ + "/got.xml"), "<registry REGROOT=\"Tesmora registry\">"));
  r = RunCommand("bash -c \"" + Job("ACTION=1 OUTPUT=/dev/fd/3") + Closed() + " 3>&1 | grep -c '<table name='\"");
  EXPECT_EQ(r.out, "20\n");
  // The server took no harm: it answers.
  r = RunCommand(Job("ACTION=1 OUTPUT=conf.xml"));
  EXPECT_EQ(r.code, 0) << r.out;
  StopServer();
}

// ACTION 15 leaves the file OUTPUT names as it was and saves its message
// beside it; a CODE it has no report for is refused before anything is
// counted or written; a stream named as OUTPUT gets the message itself.
TEST_F(XmlOutput, TheMaketLeavesTheFileOutputNamesAndFillsAStream) {
  const std::string settings = project_ + "/set15.xml", keep = project_ + "/keep15.txt";
  const std::string old("kept\0 bytes\n", 12);
  ASSERT_TRUE(tk::WriteFile(settings, ""));
  ASSERT_TRUE(tk::WriteFile(keep, old));
  Outcome r = RunCommand(Job("ACTION=15 INPUT=set15.xml OUTPUT=keep15.txt CODE=12345"));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "CODE=12345: no such report (80020 or 51070)")) << r.out;
  EXPECT_EQ(tk::ReadFile(keep), old);
  EXPECT_EQ(tk::ReadFile(settings), "");  // not numbered
  EXPECT_EQ(Names(), (std::set<std::string>{"keep15.txt", "set15.xml"}));

  r = RunCommand(Job("ACTION=15 INPUT=set15.xml OUTPUT=keep15.txt"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(tk::ReadFile(keep), old);
  std::string message;
  for (const std::string& name : Names())
    if (name.rfind("80020_", 0) == 0) message = name;
  ASSERT_NE(message, "");
  EXPECT_TRUE(Has(message, "_1_")) << message;
  EXPECT_TRUE(Has(tk::ReadFile(project_ + "/" + message), "<message class=\"80020\"")) << message;

  // A FIFO and a link to the job's standard output: the message goes in,
  // no file is made beside them.
  const std::string fifo = project_ + "/message.fifo", got = tmp_.file("got.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/proc/self/fd/1", (project_ + "/stdout").c_str()), 0);
  const std::set<std::string> before = Names();
  r = RunCommand("cat " + fifo + " > " + got + " & " + Job("ACTION=15 INPUT=set15.xml OUTPUT=message.fifo") +
                 "; s=$?; wait; exit $s");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(got), "number=\"2\"")) << tk::ReadFile(got);
  r = RunCommand(Job("ACTION=15 INPUT=set15.xml OUTPUT=stdout"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "<message class=\"80020\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "number=\"3\"")) << r.out;
  EXPECT_EQ(Names(), before);
  EXPECT_EQ(tk::ReadFile(keep), old);
}

// A session export in volumes into a FIFO: every volume, one after
// another, and no volume file beside it.
TEST_F(XmlOutput, EveryVolumeOfAnExportGoesIntoAStream) {
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  Request("request.xml", "<device serialnumb=\"SIM_ELV0001\"/>", " fallpar=\"63\"");
  const std::string fifo = project_ + "/volumes.fifo", got = tmp_.file("got.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::set<std::string> before = Names();
  const Outcome r = RunCommand("cat " + fifo + " > " + got + " & " +
                               Job("ACTION=10 INPUT=request.xml OUTPUT=volumes.fifo limit=2") + "; s=$?; wait; exit $s");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string text = tk::ReadFile(got);
  EXPECT_GE(Count(text, "<tesmoraxml"), 3u) << text;
  EXPECT_EQ(Count(text, "<tesmoraxml"), Count(text, "</tesmoraxml>"));
  EXPECT_EQ(Count(text, "flast=\"1\""), 1u) << text;
  EXPECT_EQ(Count(text, "flast=\"0\""), Count(text, "<tesmoraxml") - 1) << text;
  EXPECT_EQ(Names(), before);
}

// A deletion whose answer cannot be written is done: the job says that only
// its answer was lost and ends with its own code for it. A job that changed
// nothing fails as before.
TEST_F(XmlOutput, ADeletionWithoutRoomForItsAnswerSaysItWasDone) {
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  // A range ends before its `to`, and a deletion without one ends at its
  // start: the polls stamped their last values (the session's end) up to
  // the second they ended, which a deletion run in that second would keep.
  const time_t end = time(nullptr) + 1;
  struct tm local {};
  localtime_r(&end, &local);
  char to[32];
  strftime(to, sizeof to, "%Y%m%dT%H%M%S", &local);
  Request("delete.xml", "<device serialnumb=\"SIM_ELV0001\"/>", " fallpar=\"1\"");
  Outcome r = RunCommand(Job("ACTION=7 INPUT=delete.xml OUTPUT=/dev/full FROM=DAY2 TO=" + std::string(to)));
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_TRUE(Has(r.out, "ACTION=7 ran (result=1) and what it changed stays changed; only its answer was lost: "
                         "can't write /dev/full: No space left on device\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "result=1\n")) << r.out;
  // What was deleted is gone: an export of the range finds no value.
  StopServer();
  StartServer();
  Request("export.xml", "<device serialnumb=\"SIM_ELV0001\"/>", " fallpar=\"1\" from=\"DAY2\"");
  r = RunCommand(Job("ACTION=0 INPUT=export.xml OUTPUT=answer.xml"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(Has(tk::ReadFile(project_ + "/answer.xml"), "<v>")) << tk::ReadFile(project_ + "/answer.xml");
  // An export that cannot write its answer changed nothing: it failed.
  r = RunCommand(Job("ACTION=0 INPUT=export.xml OUTPUT=/dev/full"));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "can't write /dev/full: No space left on device\nresult=-1\n")) << r.out;
}

// A replaced OUTPUT stays its owner's, group's and permissions; a file of
// several names shows the answer under each.
TEST_F(XmlOutput, AReplacedOutputKeepsItsOwnerAndItsOtherNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string owned = project_ + "/owned.xml", linked = project_ + "/linked.xml", other = project_ + "/other.xml";
  ASSERT_TRUE(tk::WriteFile(owned, "old"));
  ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(owned.c_str(), 0640), 0);
  ASSERT_TRUE(tk::WriteFile(linked, "old"));
  ASSERT_EQ(link(linked.c_str(), other.c_str()), 0);
  for (const std::string& output : {owned, linked}) {
    const Outcome r = RunCommand(Job("ACTION=16 OUTPUT=" + output));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(tk::ReadFile(output), "<registry REGROOT")) << output;
  }
  struct stat st {};
  ASSERT_EQ(stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(tk::ReadFile(other), tk::ReadFile(linked));
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

// A configuration save and a dump hold every device string, passwords
// included: their answers are their owner's only, whatever the umask, by
// every road a path takes (a new file, one that stood there, a link, a
// file of two names, a name with odd bytes, a descriptor the shell opened
// on a file). The answers of other jobs keep the mode of any answer.
TEST_F(XmlOutput, AnswersThatHoldPasswordsAreTheirOwnersOnly) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  auto file = [&](const std::string& name, unsigned bits) {
    const std::string path = project_ + "/" + name;
    EXPECT_TRUE(tk::WriteFile(path, "old"));
    EXPECT_EQ(chmod(path.c_str(), bits), 0);
    return path;
  };
  file("stood.xml", 0644);
  file("target.xml", 0664);
  ASSERT_EQ(symlink("target.xml", (project_ + "/link.xml").c_str()), 0);
  file("two.xml", 0644);
  ASSERT_EQ(link((project_ + "/two.xml").c_str(), (project_ + "/other name.xml").c_str()), 0);
  const std::string odd = "конф a;b,c&d=e\t.xml";
  const struct {
    std::string args;  // after "tesmora xml"
    std::string file;  // what holds the answer
  } cases[] = {
      {"ACTION=1 OUTPUT=new.xml", "new.xml"},
      {"ACTION=4 OUTPUT=dump.xml", "dump.xml"},
      {"ACTION=1 OUTPUT=stood.xml", "stood.xml"},
      {"ACTION=4 OUTPUT=stood.xml", "stood.xml"},
      {"ACTION=1 OUTPUT=link.xml", "target.xml"},
      {"ACTION=1 OUTPUT=two.xml", "other name.xml"},
      {"ACTION=1 'OUTPUT=" + odd + "'", odd},
      {"ACTION=1 OUTPUT=/dev/fd/3 3>shell.xml", "shell.xml"},
  };
  for (const auto& c : cases) {
    const Outcome r = RunCommand("umask 000 && " + Job(c.args));
    EXPECT_EQ(r.code, 0) << c.args << "\n" << r.out;
    const std::string path = project_ + "/" + c.file;
    EXPECT_TRUE(Has(tk::ReadFile(path), "<table name=\"TB_Devices\"")) << c.args;
    EXPECT_EQ(mode(path), 0600u) << c.args;
  }
  EXPECT_EQ(tk::ReadFile(project_ + "/two.xml"), tk::ReadFile(project_ + "/other name.xml"));
  // The side files of the dump were their owner's only before.
  EXPECT_EQ(mode(project_ + "/dump.files/TB_Devices"), 0600u);
  // An answer that holds no device string keeps the mode of any answer.
  const Outcome r = RunCommand("umask 000 && " + Job("ACTION=16 OUTPUT=registry.xml"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(mode(project_ + "/registry.xml"), 0666u);
}

// An on-demand poll with one meter of two failing: the answer holds the
// values of the meter that answered and the other's error, and the job
// ends non-zero. One refused before it polled leaves OUTPUT as it was.
TEST_F(XmlOutput, APollThatRanWritesItsAnswerWhateverItsResult) {
  const std::string answer = project_ + "/answer.xml";
  ASSERT_TRUE(tk::WriteFile(answer, "old"));
  Request("bad.xml", "<device serialnumb=\"SIM_ELV0001\"/>", " from=\"HOUR2\" to=\"HOUR5\"");
  Outcome r = RunCommand(Job("ACTION=5 INPUT=bad.xml OUTPUT=answer.xml"));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(tk::ReadFile(answer), "old");
  Request("poll.xml", "<device serialnumb=\"SIM_ELV0001\"/><device serialnumb=\"NO_SUCH\"/>",
          " from=\"HOUR1\" to=\"CURRENT\" fallpar=\"1\"");
  r = RunCommand(Job("ACTION=5 INPUT=poll.xml OUTPUT=answer.xml"));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "result=-1\n")) << r.out;
  const std::string doc = tk::ReadFile(answer);
  EXPECT_TRUE(Has(doc, "serialnumb=\"SIM_ELV0001\"")) << doc;
  EXPECT_TRUE(Has(doc, "<v>") || Has(doc, "<p ")) << doc;
  EXPECT_TRUE(Has(doc, "serialnumb=\"NO_SUCH\"")) << doc;
}

}  // namespace
