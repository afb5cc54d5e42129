// The command-line host: runs kernel jobs from the shell.
//   tesmora xml KEY=VALUE ...   one XML job (ACTION, INPUT, OUTPUT, SERVER ...);
//                               prints the job's texts and its result code
//   tesmora setup DATAPATH      makes DATAPATH the installation's data path
//                               (databases made by a short run of the server)
//                               with connection 1 on the simulator driver
//                               and three simulated meters (a configuration
//                               that has a line already is left as it is)
//   tesmora poll CONNID         one driver session on a connection asking
//                               every active device for current values
//   tesmora values              current values (while the server runs as it
//                               holds them, else as it last wrote them) and,
//                               while it runs, the newest stored values
//   tesmora watch               the kernel's windows in the terminal: status
//                               line (title), alarm rows and boxes, until ^C
//   tesmora regedit PATH [VALUE] the registry item editor on one item
//   tesmora select KIND [SERVER] [--yes] [COMMAND ARGS]
//                               the object-selection view: tree and lists of
//                               one kind of object, after an editing command
//   tesmora folders USER SUBJECT [SERVER] [COMMAND ARGS]
//                               the folder-tree selector of a user's view file
// Every command but setup works on an installation made by setup, and is
// refused without one. Every failure prints one line on stderr and ends with
// a non-zero code; an XML job also prints its answer's errors and warnings on
// stderr, and ends with 0 only on its action's success value.
#include <fcntl.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "GlobalAtom.h"
#include "main/MainTred.h"
#include "NamedLock.h"
#include "cache/GetOIdInfo.h"
#include "db/NewId.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "base/Users.h"
#include "xml/TesmoraXML.h"
#include "SettingsStore.h"
#include "SharedSection.h"
#include "PartialSettings.h"
#include "DriverEntry.h"
#include "KeyText.h"
#include "PollWait.h"
#include "Process.h"

extern "C" int TesmoraXML2(int action, const char* input, const char* output,
                           int (*cb)(const char* text, void* context), const char* keys, void* context);
extern "C" void TesmoraXmlKeepOutputOnFailure(int keep);
extern "C" const char* TesmoraXmlAnswerText();
extern "C" int TesmoraXmlAnswerLost();
extern "C" int TesmoraXmlChangedThenFailed();
extern "C" int TesmoraXmlInputKept();
extern "C" int TesmoraXmlFailureText();
extern "C" int TesmoraXmlKeysCheck(int action, const char* keys, char* why, int size);
extern "C" int TesmoraXmlActionKnown(int action);
struct _dlldef;
extern "C" _dlldef* DLL_Open(uint32_t connid, int* err, const char* server);
extern "C" int DLL_Close(_dlldef* s);
extern "C" uint32_t DLL_CloseLeft();
extern "C" void DLL_RefusedCounts(uint32_t counts[3]);
extern "C" int DLL_AwaitFiled(const uint32_t before[3], uint32_t since[3]);
extern "C" int DLL_Control(_dlldef* s, int dev, int cmd, void* ptr);
extern "C" const char* DLL_GetError(int code);
extern "C" int DLL_CheckMsg(_dlldef* s, int* code, char* buf, int len);
extern "C" void DLL_StopWord(const volatile int* stop);
extern "C" int TesmoraXmlKeyRead(int action, const char* key, char* why, int size);
extern "C" int TesmoraXmlSucceeded(int action, int result);
extern "C" int UiWatch(void (*print)(const char* line, void* context), void* context, const volatile int* stop);
extern "C" int UiSelect(int kind, const char* server, const char* command, int yes,
                        void (*print)(const char* line, void* context), void (*fail)(const char* line, void* context),
                        void* context);
extern "C" int UiFolders(int user, int subject, const char* server, const char* command,
                         void (*print)(const char* line, void* context), void (*fail)(const char* line, void* context),
                         void* context);
extern "C" int UiRegEdit(const char* path, const char* value, void (*print)(const char* line, void* context),
                         void (*fail)(const char* line, void* context), void* context);

namespace {

// One converter per thread for the whole run: a job prints a line per
// parameter.
class Converter {
 public:
  Converter(const char* to = "UTF-8", const char* from = "CP1251") : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::string operator()(const char* text) {
    if (!ok()) return text;
    std::string in = text, out(in.size() * 3 + 1, '\0');
    char* src = in.data();
    size_t left = in.size();
    char* dst = out.data();
    size_t room = out.size();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // a fresh state for every text
    iconv(cd_, &src, &left, &dst, &room);
    out.resize(out.size() - room);
    return out;
  }

 private:
  iconv_t cd_;
};

// The kernel's CP1251 texts as UTF-8 for the terminal, and back.
std::string Utf8(const char* text) {
  thread_local Converter convert;
  return convert(text);
}
std::string Cp1251(const char* text) {
  thread_local Converter convert("CP1251", "UTF-8");
  return convert(text);
}

// The signal that asked a command to stop (SIGINT, SIGTERM, SIGHUP), 0 while
// none did.
volatile sig_atomic_t gStop = 0;

// From here SIGINT, SIGTERM and SIGHUP (the terminal hung up) ask the
// command to stop: it ends its work itself. A second one ends the program at
// once. A hang-up the command was started to ignore (nohup) stays ignored.
// The kernel sees the stop too: a session's wait for the server's answer to
// a line ends with it.
void CatchStop() {
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { gStop = sig; };
  sa.sa_flags = SA_RESETHAND;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction was {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  DLL_StopWord(&gStop);
}

// A job's texts: its progress on stdout, its failure on stderr. Once a
// signal asked the command to stop, the answer asks the job to stop: it
// ends as after a user break (a poll closes its session, which hands over
// what was read).
int Print(const char* text, void*) {
  // A failure that stands in the answer's log is printed from there, once.
  if (TesmoraXmlFailureText() == 2) return 0;
  std::FILE* to = TesmoraXmlFailureText() ? stderr : stdout;
  std::fflush(to == stderr ? stdout : stderr);
  std::fprintf(to, "%s\n", Utf8(text ? text : "").c_str());
  std::fflush(to);
  return gStop ? kXmlUserBreak : 0;
}

const char kUsage[] =
    "usage: tesmora xml KEY=VALUE ... | setup DATAPATH | poll CONNID | values | watch | "
    "regedit PATH [VALUE] | select KIND ... | folders USER SUBJECT ...\n";
const char kXmlUsage[] = "usage: tesmora xml ACTION=n [INPUT=...] [OUTPUT=...] [KEY=VALUE ...]\n";
const char kPollUsage[] = "usage: tesmora poll CONNID\n";
const char kValuesUsage[] = "usage: tesmora values\n";
const char kWatchUsage[] = "usage: tesmora watch\n";
const char kRegEditUsage[] = "usage: tesmora regedit PATH [VALUE]\n";
const char kSelectUsage[] =
    "usage: tesmora select parameters|reports|devices|connections|jobs|modems [SERVER] [--yes] "
    "[add GROUP | group PARENT | rename ID NAME | delete ID | move ID GROUP]\n";
const char kFoldersUsage[] =
    "usage: tesmora folders USER SUBJECT(0-6) [SERVER] [addgroup | move ID GROUP | rename ID NAME | "
    "get ID ATTRIBUTE | set ID ATTRIBUTE VALUE]\n";

// One argument of `tesmora xml`: KEY=VALUE, the key as the command string's
// parser reads it (blanks, tabs, '&' and ',' before it left out).
struct XmlArg {
  std::string key, value;
};

// A key name typed in UTF-8 as the kernel names its keys, in CP1251, so that
// a refusal names it back as it was typed; one that has no CP1251 form stays
// as typed (no key the kernel reads). Values are handed over as they stand
// (file names are bytes).
std::string KernelKey(const std::string& key) {
  if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return key;
  const std::string cp = Cp1251(key.c_str());
  return Utf8(cp.c_str()) == key ? cp : key;
}

// The arguments as pairs; false when one holds no '='.
bool XmlArgs(int argc, char** argv, std::vector<XmlArg>* out) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    const size_t start = std::min(arg.find_first_not_of(" \t&,"), eq);
    out->push_back({KernelKey(arg.substr(start, eq - start)), arg.substr(eq + 1)});
  }
  return true;
}

// One argument as the command string takes it, written by the one writer of
// key=value texts so that it reads back as exactly this one pair: a value
// holding a blank, a quote, '&', ',', ';' or '=' is quoted; a value the user
// quoted whole ('KEY="a b"') is taken without its quotes. False (and `why`
// set) when the key or the value can't be written so ('"FROM=DAY1"' is no
// key; a quote followed by '=' would end the value early).
bool XmlPair(const XmlArg& a, std::string* out, std::string* why) {
  std::string v = a.value;
  if (!v.empty() && v.front() == '"') {
    if (v.size() < 2 || KeyClosingQuote(v.c_str() + 1) != v.c_str() + v.size() - 1) {
      *why = a.key + ": its value opens a quote that does not close at its end";
      return false;
    }
    v = v.substr(1, v.size() - 2);
  }
  out->clear();
  if (!KeyNameWritable(a.key.c_str())) {
    *why = "'" + a.key + "' is no key name (a key holds no blank, quote, '&', ',', ';' or '=')";
    return false;
  }
  if (!KeyAppend(out, a.key.c_str(), v.c_str())) {
    *why = a.key + ": its value holds a control character, or a quote followed by '=', and can't be handed over whole";
    return false;
  }
  out->pop_back();  // the writer's closing blank
  return true;
}

// The command string of `tesmora xml`: its arguments joined by blanks, each
// read back whole. False (and `why` set) when one can't be.
bool XmlKeys(const std::vector<XmlArg>& args, std::string* keys, std::string* why) {
  keys->clear();
  for (const XmlArg& a : args) {
    std::string pair;
    if (!XmlPair(a, &pair, why)) return false;
    if (!keys->empty()) *keys += ' ';
    *keys += pair;
  }
  return true;
}

// The value of the first argument of a key (ignoring case); false when it is
// not there or empty.
bool XmlKey(const std::vector<XmlArg>& args, const char* key, std::string* value) {
  for (const XmlArg& a : args) {
    if (strcasecmp(a.key.c_str(), key) != 0) continue;
    *value = a.value;
    return !value->empty();
  }
  return false;
}

// Prints the `err` and `warn` items of an answer document (the tick before
// each text left out).
void PrintAnswerLog(const std::string& text) {
  if (text.empty()) return;
  std::fflush(stdout);
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return;
  std::vector<xmlNodePtr> todo{xmlDocGetRootElement(doc)};
  while (!todo.empty()) {
    xmlNodePtr n = todo.back();
    todo.pop_back();
    for (; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      const char* name = reinterpret_cast<const char*>(n->name);
      if (std::strcmp(name, "err") == 0 || std::strcmp(name, "warn") == 0) {
        xmlChar* content = xmlNodeGetContent(n);
        std::string text = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        const size_t at = text.find("  ");
        if (at != std::string::npos && text.find_first_not_of("0123456789.") == at) text.erase(0, at + 2);
        std::fprintf(stderr, "%s: %s\n", name, text.c_str());
      } else if (n->children) {
        todo.push_back(n->children);
      }
    }
  }
  xmlFreeDoc(doc);
}

int Fail(const char* cmd, const std::string& text) {
  std::fprintf(stderr, "tesmora %s: %s\n", cmd, Utf8(text.c_str()).c_str());
  return 1;
}

bool ServerRuns() { return ts::NamedLock::Held("TesmoraHostMutex" + std::to_string(LicenzNumb)); }
// Up: published by a live main process, not left by a server that was killed.
bool MainThreadUp() { return MainThreadReady() == 1; }
// The system-wide shutdown flag of the installation's shared section.
bool ShutdownFlag() {
  TsSharedSection* s = ts::AttachSharedSection(LicenzNumb);
  return s && std::atomic_ref<uint32_t>(s->bShutdown).load() != 0;
}

std::string ProgramFolder();

// A value of the environment of process pid as it was started; "" when unset.
std::string StartEnv(uint32_t pid, const std::string& key) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb");
  if (!f) return "";
  std::string all;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  const std::string want = key + "=";
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\0', at), all.size());
    if (all.compare(at, want.size(), want) == 0) return all.substr(at + want.size(), end - at - want.size());
    at = end + 1;
  }
  return "";
}

// A server program of this program folder and this installation that was
// started moments before this command: it takes its lock only once its
// kernel is loaded. Both starts are read on the same clock (the system's
// ticks since boot): the time of day and the boot time it is reckoned from
// need not agree.
bool ServerProgramStarting() {
  std::error_code ec;
  const std::string host = std::filesystem::canonical(ProgramFolder() + "/TesmoraHost", ec).string();
  if (ec) return false;
  const uint32_t self = ts::CurrentProcessId();
  const uint64_t ownStart = ts::ProcessStartTicks(self);
  const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t window = 5 * static_cast<uint64_t>(hz > 0 ? hz : 100);
  for (const uint32_t pid : ts::ListProcesses()) {
    if (pid == self || ts::ProcessExePath(pid) != host) continue;
    const uint64_t start = ts::ProcessStartTicks(pid);
    if (start == 0 || start + window < ownStart || !ts::ProcessAlive(pid)) continue;
    bool same = true;
    for (const char* key : {"TESMORA_REGISTRY", "TESMORA_SHM_PREFIX", "HOME"}) {
      const char* mine = std::getenv(key);
      same = same && StartEnv(pid, key) == (mine ? mine : "");
    }
    if (same) return true;
  }
  return false;
}

// How long a command waits for a server that is starting.
constexpr uint32_t kServerStartWaitS = 30;

// Says on stderr, once, that the command waits for a server that is starting.
void SayWaiting(const char* cmd, bool* said) {
  if (*said) return;
  *said = true;
  std::fprintf(stderr, "tesmora %s: the server is starting; waiting for it to load its configuration (at most %u s)\n",
               cmd, kServerStartWaitS);
  std::fflush(stderr);
}

// True once the server lock is held, when a server program of this
// installation, started just before this command, takes it; false at once
// when no such program runs.
bool AwaitServerLock(const char* cmd, bool* said) {
  const uint64_t t0 = ts::GetClock().MonotonicMs();
  while (!ServerRuns()) {
    if (!ServerProgramStarting() || ts::GetClock().MonotonicMs() - t0 >= 10000) return false;
    SayWaiting(cmd, said);
    ts::SleepMs(20);
  }
  return true;
}

enum class Server { kNone, kUp, kStarting, kStopping };

// Whether the running server is stopping: its shutdown flag is set. The
// flag of an earlier run stays set until the next server, just after it took
// its lock, clears it: a flag that stays a moment longer is this server's.
bool ServerStopping() {
  const uint64_t t0 = ts::GetClock().MonotonicMs();
  while (ShutdownFlag()) {
    if (!ServerRuns()) return false;
    if (ts::GetClock().MonotonicMs() - t0 >= 200) return true;
    ts::SleepMs(10);
  }
  return false;
}

// The server of this installation: up; not there; stopping; or still
// starting after the wait. A server that is starting (its program started
// just before, its lock not yet taken, or its configuration not yet loaded,
// as after one that was killed) is waited for, bounded, and the wait is said
// on stderr; a server that stops is not waited for.
Server AwaitServer(const char* cmd) {
  bool said = false;
  if (!ServerRuns() && !AwaitServerLock(cmd, &said)) return Server::kNone;
  if (ServerStopping()) return Server::kStopping;
  if (MainThreadUp()) return Server::kUp;
  if (!ServerRuns()) return Server::kNone;  // it ended meanwhile
  SayWaiting(cmd, &said);
  const uint64_t t0 = ts::GetClock().MonotonicMs();
  while (!MainThreadUp()) {
    if (!ServerRuns()) return Server::kNone;  // it ended
    if (ServerStopping()) return Server::kStopping;
    if (ts::GetClock().MonotonicMs() - t0 >= uint64_t{kServerStartWaitS} * 1000) return Server::kStarting;
    ts::SleepMs(20);
  }
  return Server::kUp;
}

// With no server running, a job has the kernel start the installation's
// server (VerifyDB: the data path's TesmoraHost, or the program put in its
// place), which gets none of this command's descriptors, and waits until the
// server has loaded its configuration. Only a server whose main thread came
// up is said to be started, on stderr, with its pid and how to stop it when
// the program started is the server itself.
Server StartServer(const char* cmd) {
  VerifyDB();
  const Server state = AwaitServer(cmd);
  const uint32_t pid = VerifyDBStarted();
  if (state != Server::kUp || !pid) return state;
  char path[300] = "";
  RgGet("DataPath", path, sizeof path);
  if (ts::ProcessAlive(pid))
    std::fprintf(stderr,
                 "tesmora %s: no server ran for this installation: started TesmoraHost (pid %u, its output goes to "
                 "%s/Logs/Tesmora.log); it goes on running after this command: stop it with `kill %u`\n",
                 cmd, pid, path, pid);
  else
    std::fprintf(stderr, "tesmora %s: no server ran for this installation: %s/TesmoraHost started one; it goes on "
                 "running after this command\n", cmd, path);
  std::fflush(stderr);
  return state;
}

// The line of a command that needs the server and found none ready.
int NoServer(const char* cmd, Server state) {
  if (state == Server::kNone) return Fail(cmd, "no server runs for this installation (start TesmoraHost)");
  if (state == Server::kStopping)
    return Fail(cmd, "the server is stopping; run the command again once it has stopped or was started again");
  char path[300] = "";
  RgGet("DataPath", path, sizeof path);
  return Fail(cmd, "the server did not finish its start in " + std::to_string(kServerStartWaitS) + " s; see " +
                       path + "/Logs/Tesmora.log");
}

// The keys as the job will check them, before anything is done (a server
// is started): false when the job would be refused, said on stderr; else the
// keys the action does not read are named on stderr in one line and left out.
bool TakeXmlKeys(int action, std::vector<XmlArg>* args) {
  std::string keys, why;
  if (!XmlKeys(*args, &keys, &why)) {
    std::fprintf(stderr, "tesmora xml: %s: the job is refused, nothing was done\n", Utf8(why.c_str()).c_str());
    return false;
  }
  why.assign(64 * 1024, '\0');
  const int checked = TesmoraXmlKeysCheck(action, keys.c_str(), why.data(), static_cast<int>(why.size()));
  why.resize(std::strlen(why.c_str()));
  if (checked < 0 || (checked == 0 && !why.empty())) std::fprintf(stderr, "tesmora xml: %s\n", Utf8(why.c_str()).c_str());
  if (checked < 0) return false;
  std::vector<XmlArg> kept;
  for (const XmlArg& a : *args)
    if (TesmoraXmlKeyRead(action, a.key.c_str(), nullptr, 0) == 1) kept.push_back(a);
  *args = std::move(kept);
  return true;
}

int Xml(int argc, char** argv) {
  std::vector<XmlArg> args;
  if (argc == 0 || !XmlArgs(argc, argv, &args)) {
    std::fputs(kXmlUsage, stderr);
    return 2;
  }
  // The ACTION key chooses the action: a whole decimal number.
  std::string action;
  if (!XmlKey(args, "ACTION", &action) || action.size() > 9 ||
      action.find_first_not_of("0123456789") != std::string::npos) {
    std::fputs(kXmlUsage, stderr);
    return 2;
  }
  const int n = std::atoi(action.c_str());
  if (!TakeXmlKeys(n, &args)) return 1;
  std::string keys, why;
  if (!XmlKeys(args, &keys, &why)) return Fail("xml", why);
  // A job asked while the server starts runs on the configuration it loads;
  // without a server, the job starts it. A job the dispatcher refuses for
  // its action starts none.
  if (TesmoraXmlActionKnown(n)) {
    Server state = AwaitServer("xml");
    // A start that brought no server up ends the command: the job would
    // start the program again and run without a server.
    if (state == Server::kNone) state = StartServer("xml");
    if (state != Server::kUp) return NoServer("xml", state);
  }
  // Without an OUTPUT the answer of a document action goes to a folder of
  // its own, for its log.
  std::string output, scratch, fdelete;
  // An input deleted with FDELETE needs an OUTPUT file that keeps what it
  // was read for (a load's input goes into the database): none stands in.
  const bool deletes = XmlKey(args, "FDELETE", &fdelete) && fdelete.find_first_not_of('0') != std::string::npos;
  if (!XmlKey(args, "OUTPUT", &output) && !(deletes && n != 2 && n != 3 && n != 13)) {
    if ((n >= 0 && n <= 7) || n == 10 || n == 13 || n == 17) {
      std::error_code ec;
      std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
      if (ec) tmp = "/tmp";
      std::string pattern = (tmp / "tesmora-xml.XXXXXX").string();
      if (mkdtemp(pattern.data())) {
        scratch = pattern;
        output = scratch + "/answer.xml";
      }
    }
  }
  // The kernel writes the answer where OUTPUT points; a failed job leaves
  // OUTPUT as it was. The answer's errors and warnings are shown whatever
  // the result.
  TesmoraXmlKeepOutputOnFailure(1);
  CatchStop();
  const int result =
      TesmoraXML2(-1, nullptr, scratch.empty() ? nullptr : output.c_str(), Print, keys.c_str(), nullptr);
  PrintAnswerLog(TesmoraXmlAnswerText());
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  // Only the action's own success value is a success.
  const bool ok = TesmoraXmlSucceeded(n, result) != 0;
  if (!ok && result != -1) {
    std::fflush(stdout);
    std::fprintf(stderr, "tesmora xml: ACTION=%d did not succeed (result=%d)\n", n, result);
  }
  std::printf("result=%d\n", result);
  if (gStop) {
    std::fflush(stdout);
    std::fprintf(stderr, "tesmora xml: ACTION=%d stopped by signal %d\n", n,
                 static_cast<int>(gStop));
    return 128 + gStop;
  }
  // A change that was made, whose answer was lost, is no failure of the job;
  // a job that changed something and then failed says so by its status too.
  if (ok && TesmoraXmlAnswerLost()) return 3;
  if (!ok && TesmoraXmlChangedThenFailed()) return 3;
  // An input FDELETE could not delete: not all that was asked was done.
  if (ok && TesmoraXmlInputKept()) return TesmoraXmlInputKept();
  return ok ? 0 : 1;
}

// ---- databases ----

using Row = std::vector<std::string>;

// A query block on one of the installation's databases, closed on scope exit.
class Db {
 public:
  explicit Db(const char* dsn) : dsn_(dsn) {
    int err = 0;
    q_ = ODBC_Open(dsn, &err);
    if (!q_) {
      char buf[512] = "", reason[1024] = "";
      ODBC_GetError(static_cast<uintptr_t>(err), sizeof buf, buf);
      error_ = std::string("can't open the database ") + dsn + ": " + buf;
      if (ODBC_OpenReason(reason, sizeof reason)) error_ += std::string(": ") + reason;
    }
  }
  ~Db() {
    if (q_) ODBC_Close(q_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  bool ok() const { return q_ != nullptr; }
  const std::string& error() const { return error_; }
  bool Exec(const std::string& sql) {
    if (!q_) return false;
    if (ODBC_Execute(q_, sql.c_str()) != 1) {
      error_ = dsn_ + ": " + q_->error;
      return false;
    }
    // A stored-value read says in the error text when it may lack the
    // newest values (the server did not answer).
    if (sql.compare(0, 7, "SELECT=") == 0 && q_->error[0] && warning_.empty()) warning_ = q_->error;
    return true;
  }
  // What a read said about the values it may lack; "" when nothing.
  const std::string& warning() const { return warning_; }
  // A new key of the table's id column; 0 on a failure.
  uint32_t NewId(const char* table, const char* column) {
    if (!q_) return 0;
    const int id = ODBC_NewId(q_, table, column);
    if (id <= 0) error_ = dsn_ + ": no new key for " + table;
    return id > 0 ? static_cast<uint32_t>(id) : 0;
  }
  // Every row as texts; false on an error.
  bool Rows(const std::string& sql, std::vector<Row>* out) {
    out->clear();
    if (!Exec(sql)) return false;
    int rc;
    while ((rc = ODBC_Fetch(q_)) == 0) {
      Row row;
      for (int c = 1; c <= q_->colCount; ++c) {
        uint32_t len = 0;
        std::string v;
        if (ODBC_GetData(q_, c, &len, nullptr) == 0 && len) {
          v.resize(len);
          uint32_t size = len;
          if (ODBC_GetData(q_, c, &size, v.data()) != 0) v.clear();
        }
        row.push_back(Text(q_->cols[c - 1].type, v));
      }
      out->push_back(std::move(row));
    }
    if (rc != 100) {
      error_ = dsn_ + ": " + q_->error;
      return false;
    }
    return true;
  }

 private:
  // A column's bytes as text. Numbers come in their little-endian binary
  // form without their trailing zero bytes.
  static std::string Text(int type, const std::string& v) {
    char buf[64];
    if (PumpIsInt64(type, static_cast<uint32_t>(v.size()))) {
      int64_t n = 0;
      std::memcpy(&n, v.data(), sizeof n);
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
      return buf;
    }
    if ((type == 2 || type == 4) && v.size() <= 4) {
      int32_t n = 0;
      std::memcpy(&n, v.data(), v.size());
      std::snprintf(buf, sizeof buf, "%d", n);
      return buf;
    }
    if (type == 8 && v.size() <= 8) {
      double d = 0;
      std::memcpy(&d, v.data(), v.size());
      std::snprintf(buf, sizeof buf, "%.10g", d);
      return buf;
    }
    return std::string(v.c_str());
  }

  std::string dsn_;
  std::string error_;
  std::string warning_;
  _qodbc* q_ = nullptr;
};

std::string ProgramFolder() {
  char buf[PATH_MAX] = "";
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

std::string TimeText(uint32_t t) {
  const time_t tt = t;
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

// ---- setup ----

// The simulator's line: a port record the session needs, connection 1 and
// meters of three kinds, of the device type the simulator announces
// (ELVIN), and the calculation device (type 15) that holds the calculated
// parameters. Plain statements that every SQL type takes; they go only into
// a configuration without ports, connections and devices.
const char* const kSimulatorConfig[] = {
    "INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType) VALUES (1,'Simulated line',1,9600,'T','N')",
    "INSERT INTO TB_Connections(ConnId,IsBranch,Name,ModId,DLL,IniStr) VALUES (1,0,'Simulator',1,'Dornix.dll','')",
    "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags) "
    "VALUES (1,0,'SIM_ELV0001','Simulated Elvin',8,1,'DEVTYPE=ELV TERM=1',1,0)",
    "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags) "
    "VALUES (2,0,'SIM_EMH0002','Simulated EMH',8,1,'DEVTYPE=EMH TERM=2',1,0)",
    "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags) "
    "VALUES (3,0,'SIM_KPC0003','Simulated KPC',8,1,'DEVTYPE=KPC TERM=3',1,0)",
    "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags) "
    "VALUES (4,0,'CALC','Calculated values',15,0,'',1,0)",
};
// The tables of a line; setup writes them only while all are empty.
const char* const kLineTables[][2] = {{"TB_Devices", "DevId"}, {"TB_Connections", "ConnId"}, {"TB_Modems", "ModId"}};

// The simulated Elvin's load profile: its four half-hour channels, made as
// its first session makes them (in the folders the kernel makes for a
// device's parameters, with the ids the simulator announces), and their
// hourly means, calculated parameters that the default hourly text report
// lists. Rows already there are kept.
constexpr const char kElvinSerial[] = "SIM_ELV0001";
constexpr int kElvinDevId = 1, kCalcDevId = 4, kProfileChannels = 4;

// The first column of a query's first row, 0 without one; false on an error.
bool FirstKey(Db& db, const std::string& sql, uint32_t* key) {
  std::vector<Row> rows;
  if (!db.Rows(sql, &rows)) return false;
  *key = rows.empty() || rows[0].empty() ? 0 : static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
  return true;
}

// The key `find` selects; else a new one, written by `make` (a statement
// in which each "{id}" stands for the key).
bool KeyOrNew(Db& db, const char* table, const char* column, const std::string& find, std::string make,
              uint32_t* key) {
  if (!FirstKey(db, find, key)) return false;
  if (*key) return true;
  if (!(*key = db.NewId(table, column))) return false;
  const std::string id = std::to_string(*key);
  for (size_t at = make.find("{id}"); at != std::string::npos; at = make.find("{id}", at + id.size()))
    make.replace(at, 4, id);
  return db.Exec(make);
}

bool SimulatorProfile(Db& db) {
  const std::string serial = kElvinSerial, now = std::to_string(time(nullptr));
  uint32_t group = 0, device = 0, folder = 0, unit = 0;
  const std::string deviceFolder = "SELECT ObjId FROM TB_Objects WHERE Type=0 AND ShortName='" + serial + "'";
  if (!FirstKey(db, deviceFolder, &device)) return false;
  if (!device) {
    const std::string top = "'*** НОВЫЕ УСТРОЙСТВА'";
    if (!KeyOrNew(db, "TB_Objects", "ObjId", "SELECT ObjId FROM TB_Objects WHERE Type=0 AND Parent=0 AND Name=" + top,
                  "INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES({id},0,0," + top + ",'Group')",
                  &group) ||
        !KeyOrNew(db, "TB_Objects", "ObjId", deviceFolder,
                  "INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES({id},0," + std::to_string(group) +
                      ",'Устройство " + serial + "','" + serial + "')",
                  &device))
      return false;
  }
  const std::string name = "'Графики нагрузки'";
  if (!KeyOrNew(db, "TB_Objects", "ObjId",
                "SELECT ObjId FROM TB_Objects WHERE Type=0 AND ShortName=" + name + " AND Parent=" +
                    std::to_string(device),
                "INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName,TmCreate) VALUES({id},0," +
                    std::to_string(device) + "," + name + "," + name + "," + now + ")",
                &folder) ||
      !KeyOrNew(db, "TB_Dim", "DimId", "SELECT DimId FROM TB_Dim WHERE Name='W'",
                "INSERT INTO TB_Dim(DimId,Name) VALUES({id},'W')", &unit))
    return false;
  const std::string common = std::to_string(folder) + "," + std::to_string(unit);
  for (int n = 1; n <= kProfileChannels; ++n) {
    // The simulator's id of channel n: register group 0x80, index n, archive.
    const uint32_t memInd = 1000 + 400 * (8 * 40) + 4 * n + 1;
    uint32_t channel = 0, hourly = 0;
    const std::string k = std::to_string(n);
    if (!KeyOrNew(db, "TB_Objects", "ObjId",
                  "SELECT ObjId FROM TB_Objects WHERE DevId=" + std::to_string(kElvinDevId) +
                      " AND MemInd=" + std::to_string(memInd),
                  "INSERT INTO TB_Objects(ObjId,Type,Parent,DimId,Name,ShortName,DevId,MemInd,Period,Calc,Accu,"
                  "Time1,Time2,TmCreate,CountLim) VALUES({id},1," + common + ",'Канал " + k + "','oid{id}'," +
                      std::to_string(kElvinDevId) + "," + std::to_string(memInd) + ",1800,0,1,1095,1825," + now + ",0)",
                  &channel))
      return false;
    // The hourly mean, on the calculation device: the aggregation of the
    // channel's half hours.
    const std::string shortName = "'" + serial + "_K" + k + "'";
    if (!KeyOrNew(db, "TB_Objects", "ObjId", "SELECT ObjId FROM TB_Objects WHERE ShortName=" + shortName,
                  "INSERT INTO TB_Objects(ObjId,Type,Parent,DimId,Name,ShortName,DevId,MemInd,Period,Calc,CalcId,"
                  "Koeff,Formula,Accu,Time1,Time2,TmCreate) VALUES({id},1," + common + ",'Канал " + k +
                      ", среднее за час'," + shortName + "," + std::to_string(kCalcDevId) + ",{id},3600,2," + std::to_string(channel) +
                      ",1,'AVG(@)',1,1095,1825," + now + ")",
                  &hourly))
      return false;
  }
  return true;
}

// Writes the simulator's line into a configuration without ports,
// connections and devices: 1 written, 0 the configuration has some (and
// stays as it is), -1 failed (the text in *error). A failure takes back
// the line's rows, so that the next setup tries again.
int SimulatorLine(Db& cnf, std::string* error) {
  for (const auto& [table, key] : kLineTables) {
    std::vector<Row> rows;
    if (!cnf.Rows(std::string("SELECT ") + key + " FROM " + table, &rows)) return -1;
    if (!rows.empty()) return 0;
  }
  bool ok = true;
  for (const char* sql : kSimulatorConfig)
    if (ok) ok = cnf.Exec(sql);
  if (ok) ok = SimulatorProfile(cnf);
  if (ok) return 1;
  *error = cnf.error();
  for (const auto& [table, key] : kLineTables) cnf.Exec(std::string("DELETE FROM ") + table);
  return -1;
}

// Puts a link to the server program at `link`, or points an old link at
// this build; a program file of the user's own is left alone.
bool LinkServer(const std::string& link, const std::string& program, std::string* why) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return true;
  const std::string temp = link + ".new";
  unlink(temp.c_str());
  if (symlink(program.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    *why = "can't link the server program into " + link + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// What setup made on its way, taken back unless kept: a setup that fails
// leaves the machine as it found it.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (it->second) unlink(it->first.c_str());
      else rmdir(it->first.c_str());
  }
  void Folder(const std::string& path) { made_.emplace_back(path, false); }
  void File(const std::string& path) { made_.emplace_back(path, true); }
  void Keep() { kept_ = true; }

 private:
  std::vector<std::pair<std::string, bool>> made_;
  bool kept_ = false;
};

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder `path` (and `above`: the folders above it); false with
// the reason.
bool MakeFolder(const std::string& path, bool above, Undo* undo, std::string* why) {
  for (size_t at = above ? 0 : path.size(); at != std::string::npos;) {
    at = at >= path.size() ? std::string::npos : path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), kDataDirMode) == 0) {
      undo->Folder(part);
    } else if (errno != EEXIST) {
      *why = "can't make the folder " + part + ": " + std::strerror(errno);
      return false;
    } else if (!IsFolder(part)) {
      *why = part + " is not a folder";
      return false;
    }
  }
  return true;
}

// The data path `dir` made ready before the store names it: its folders
// made, a file written in it and the server program linked into it.
bool PrepareDataPath(const std::string& dir, Undo* undo, std::string* why) {
  for (const char* sub : {"Settings", "Logs", "Reports", "Xml", "Patterns", "DataArc"})
    if (!MakeFolder(dir + "/" + sub, false, undo, why)) return false;
  std::string probe = dir + "/.setup-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0 || write(fd, "x", 1) != 1) {
    *why = "can't write in the folder " + dir + ": " + std::strerror(errno);
    if (fd >= 0) close(fd), unlink(probe.c_str());
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  const std::string link = dir + "/TesmoraHost";
  struct stat st {};
  const bool had = lstat(link.c_str(), &st) == 0;
  if (!LinkServer(link, ProgramFolder() + "/TesmoraHost", why)) return false;
  if (!had) undo->File(link);
  return true;
}

// The server that holds this instance's shared names when it is that of
// another installation (not at `own` nor at `target`): the line that says
// so, else "".
std::string OtherInstallationsServer(const std::string& own, const std::string& target) {
  if (!ServerRuns()) return "";
  const std::string holder = ts::NamedLock::Note("TesmoraHostMutex" + std::to_string(LicenzNumb));
  if (holder.empty() || holder == own || holder == target) return "";
  const char* prefix = std::getenv("TESMORA_SHM_PREFIX");
  return "the server of the installation at " + holder + " holds the shared names of instance " +
         std::to_string(LicenzNumb) + " (shared-name prefix '" + (prefix ? prefix : "") +
         "'); give this installation a prefix of its own (TESMORA_SHM_PREFIX) or another instance number "
         "(TESMORA=n in Tesmora.ini)";
}

int Setup(int argc, char** argv) {
  if (argc != 1 || !*argv[0]) {
    std::fprintf(stderr, "usage: tesmora setup DATAPATH\n");
    return 2;
  }
  std::string dir = argv[0];
  if (dir.find('"') != std::string::npos || dir.find('\n') != std::string::npos)
    return Fail("setup", "unusable folder name " + dir);
  // The kernel loaded on the installation the store names, if there is one.
  const bool installed = RgInstallation(nullptr, 0) == 1;
  char current[300] = "";
  RgGet("DataPath", current, sizeof current);
  // Paths are printed as they stand (not as kernel texts).
  auto failPath = [](const std::string& text) {
    std::fprintf(stderr, "tesmora setup: %s\n", text.c_str());
    return 1;
  };
  if (const std::string other = OtherInstallationsServer(current, ""); !other.empty()) return failPath(other);

  // Everything is checked before the store names the new data path: a
  // failed setup changes nothing.
  Undo undo;
  std::string why;
  if (!MakeFolder(dir, true, &undo, &why)) return failPath(why);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return failPath("can't make the folder " + dir + ": " + std::strerror(errno));
  dir = real;

  // The settings were read when the kernel loaded: a new data path is
  // written into the store and taken by this program started again.
  if (dir != current || !installed) {
    if (std::getenv("TESMORA_SETUP_AGAIN"))
      return failPath("the settings store does not keep the data path " + dir);
    if (ServerRuns()) return Fail("setup", "the server of this installation runs; stop it first");
    if (!PrepareDataPath(dir, &undo, &why)) return failPath(why);
    ts::SettingsStore store(ts::SettingsStore::DefaultPath());
    const std::string key = "SOFTWARE\\Halvik GmbH\\Tesmora" + std::to_string(LicenzNumb);
    std::vector<ts::RegValue> values;
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"DataPath", dir}, {"PattPath", dir + "/Patterns"}, {"ArcPath", dir + "/DataArc"}, {"WebRoot", dir + "/WebRoot"}})
      values.push_back(ts::RegValue{name, ts::kRegSz, std::string(value.c_str(), value.size() + 1)});
    const int rc = store.Update([&](ts::RegNode& root, bool& changed) {
      root.Make(key).Apply(values, {});
      changed = true;
      return ts::kRegOk;
    });
    if (rc != ts::kRegOk) return failPath("can't write the settings store " + store.path());
    // A store that named another data path now names this one: said, so
    // that a store meant for another installation is not moved unnoticed.
    if (installed && *current && dir != current) {
      std::printf("tesmora setup: the settings store %s named the data path %s; it now names %s (what %s holds "
                  "is left as it was)\n",
                  store.path().c_str(), current, dir.c_str(), current);
      std::fflush(stdout);
    }
    undo.Keep();
    setenv("TESMORA_SETUP_AGAIN", "1", 1);
    char self[] = "/proc/self/exe";
    char* args[] = {argv[-2], argv[-1], real, nullptr};
    execv(self, args);
    return Fail("setup", std::string("can't start again: ") + std::strerror(errno));
  }
  undo.Keep();

  // Kernel processes start the server from the data path when none runs.
  const std::string link = dir + "/TesmoraHost";
  if (std::string why; !LinkServer(link, ProgramFolder() + "/TesmoraHost", &why)) return Fail("setup", why);
  // The primary user's initial password, shown once.
  char initial[32];
  const int initialMade = MakeInitialPassword(initial, sizeof initial);
  if (initialMade < 0)
    return Fail("setup", "can't keep the initial password in the settings store; see " + dir + "/Logs/Tesmora.log");
  if (initialMade == 1)
    std::printf("initial password of user Supervisor: %s (shown once; change it after the first login)\n", initial);

  // The server makes the databases on its start.
  // Its output goes to the log, and it holds none of this command's
  // descriptors (a caller's pipe ends with setup, whatever becomes of it).
  pid_t started = 0;
  if (!ServerRuns()) {
    const std::string program = ProgramFolder() + "/TesmoraHost";
    ts::ChildIo io;
    io.in = "/dev/null";
    io.out = dir + "/Logs/Tesmora.log";
    io.closeRest = true;
    ts::ChildFds fds;
    if (!ts::PrepareChildIo(io, &fds))
      return Fail("setup", "can't open " + io.out + ": " + std::strerror(errno));
    started = fork();
    if (started == 0) {
      if (ts::ApplyChildIo(fds)) execl(program.c_str(), program.c_str(), nullptr);
      _exit(127);
    }
    ts::ReleaseChildIo(&fds);
    if (started < 0) return Fail("setup", "can't start " + program);
  }
  auto stop = [&] {
    if (started <= 0) return 0;
    kill(started, SIGTERM);
    int status = 0;
    waitpid(started, &status, 0);
    started = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  for (int i = 0; i < 600 && !MainThreadUp(); ++i) {
    if (started > 0 && waitpid(started, nullptr, WNOHANG) == started) {
      started = 0;
      return Fail("setup", "the server could not start; see " + dir + "/Logs/Tesmora.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!MainThreadUp()) {
    stop();
    return Fail("setup", "the server did not start in time; see " + dir + "/Logs/Tesmora.log");
  }
  Db cnf("TesmoraCNF");
  std::string error;
  const int written = cnf.ok() ? SimulatorLine(cnf, &error) : -1;
  if (written < 0 && error.empty()) error = cnf.error();
  if (written > 0) RefreshCash(0);
  const int stopped = stop();
  if (written < 0) return Fail("setup", error);
  if (stopped != 0) return Fail("setup", "the server did not stop cleanly; see " + dir + "/Logs/Tesmora.log");
  if (written == 0)
    std::printf("data path %s: its configuration already holds ports, connections or devices; left unchanged\n",
                dir.c_str());
  else
    std::printf("data path %s: connection 1 'Simulator' with 3 simulated meters\n", dir.c_str());
  return 0;
}

// ---- poll ----

// The connection of `tesmora poll CONNID`; 0 when the arguments are not one.
unsigned long PollConn(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long conn = argc == 1 ? std::strtoul(argv[0], &end, 10) : 0;
  return argc != 1 || *end || conn > 0xFFFFFF ? 0 : conn;
}

// DLL_CheckMsg's answer for a session that is gone.
constexpr int kBadSession = -5;
// How long a stopped poll shows what its stopped driver still tells (the
// ends of the device sessions the stop cut) before the close takes the rest.
constexpr uint32_t kStopShowMs = 5000;
// The longest a poll waits for the server to file what it handed over
// (DLL_AwaitFiled: a reader's bound).
constexpr unsigned kFiledWaitS = 10;

int Poll(int argc, char** argv) {
  const unsigned long conn = PollConn(argc, argv);
  if (!conn) {
    std::fputs(kPollUsage, stderr);
    return 2;
  }
  if (const Server state = AwaitServer("poll"); state != Server::kUp) return NoServer("poll", state);
  Db cnf("TesmoraCNF");
  if (!cnf.ok()) return Fail("poll", cnf.error());
  std::vector<Row> rows;
  if (!cnf.Rows("SELECT Name FROM TB_Connections WHERE ConnId=" + std::to_string(conn), &rows))
    return Fail("poll", cnf.error());
  if (rows.empty()) return Fail("poll", "no connection " + std::to_string(conn));
  std::vector<Row> devs;
  if (!cnf.Rows("SELECT DevId,Name,ConnStr FROM TB_Devices WHERE IsBranch=0 AND IsActive=1 AND (ConnId=" +
                    std::to_string(conn) + " OR ConnId2=" + std::to_string(conn) + ") ORDER BY DevId",
                &devs))
    return Fail("poll", cnf.error());
  if (devs.empty()) return Fail("poll", "connection " + std::to_string(conn) + " has no active devices");

  // A stop asked from here on closes the session, which hands over what was read.
  CatchStop();
  // Values the way into the database refuses from here on are the poll's to tell.
  uint32_t refusedBefore[3] = {};
  DLL_RefusedCounts(refusedBefore);
  int err = 0;
  _dlldef* s = DLL_Open(static_cast<uint32_t>(conn), &err, nullptr);
  if (!s) return Fail("poll", "connection " + std::to_string(conn) + ": " + DLL_GetError(err));
  for (const Row& d : devs) DLL_Control(s, std::atoi(d[0].c_str()), 1, reinterpret_cast<void*>(0x08));
  // Each device's session ends with a message 100 (done) or 101 (failed);
  // a driver that never ends one is given up after the devices' time-outs.
  std::vector<std::string> devstrs;
  std::set<long> polled;
  for (const Row& d : devs) {
    devstrs.push_back(d.size() > 2 ? d[2] : "");
    polled.insert(std::atol(d[0].c_str()));
  }
  const uint32_t cap = poll_wait::CapSeconds(devstrs);
  // The server's stop breaks the pump off as well: a session asleep hands
  // nothing over that would tell it.
  bool serverStop = false;
  const auto pump = [&](int* code, std::string* text) {
    char buf[1024] = "";
    const int r = DLL_CheckMsg(s, code, buf, sizeof buf);
    if (r > 0) *text = buf;
    return r;
  };
  const auto next = [&](int* code, std::string* text) {
    const int r = pump(code, text);
    if (r <= 0 && r != kBadSession && ShutdownFlag()) serverStop = true;
    return r == 0 && serverStop ? -1 : r;
  };
  const auto show = [](int code, const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (code != 5) std::printf("%3d %s\n", code, Utf8(line.c_str()).c_str());
    std::fflush(stdout);
  };
  // A failed session withdraws every request on its line: the devices it
  // withdrew are asked again, so that a healthy meter behind a failing one
  // is read.
  const auto again = [&](long dev) { DLL_Control(s, static_cast<int>(dev), 1, reinterpret_cast<void*>(0x08)); };
  poll_wait::Outcome o =
      poll_wait::Wait(static_cast<int>(devs.size()), cap, next, show, &gStop, &polled, again);
  const bool cut = o.stopped || serverStop;
  if (cut) {
    // The driver stops first: each device session under way ends (its 101
    // and end code), shown with the rest before the close takes what is left.
    static char serverStopped[] = "the server stopped";
    static char pollStopped[] = "tesmora poll was stopped";
    DLL_Control(s, kCtlDriver, CTL_STOP_SESSIONS, serverStop ? serverStopped : pollStopped);
    poll_wait::Finish(o, kStopShowMs, pump, show, &polled);
  }
  // A close that could not hand every value read over to the server fails
  // the poll, whatever the devices said.
  const int closed = DLL_Close(s);
  const uint32_t left = closed == 1 ? 0 : DLL_CloseLeft();
  if (closed != 1)
    Fail("poll", left ? "the server did not take " + std::to_string(left) + " of the values read; they are not stored"
                      : "the session's close failed");
  // What the session handed over is filed before the poll ends: a value the
  // way into the database refused fails the poll, named by its count.
  uint32_t since[3] = {};
  const bool filed = DLL_AwaitFiled(refusedBefore, since) == 1;
  const uint64_t refused = uint64_t{since[0]} + since[1] + since[2];
  if (refused) {
    std::string causes;
    const auto cause = [&](uint32_t n, const char* what) {
      if (n) causes += (causes.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    cause(since[0], "by a full block");
    cause(since[1], "as Trend rows the database refused");
    cause(since[2], "for parameters the configuration lacks");
    Fail("poll", "the server refused " + std::to_string(refused) +
                     " values on their way into the database while the poll's values were filed (" + causes +
                     "); they are not stored (see Logs/Tesmora.log in the data path)");
  } else if (!filed) {
    std::fprintf(stderr,
                 "tesmora poll: the server did not write the values read in time (%u s): they wait to be stored; "
                 "a value refused after this is said only in Logs/Tesmora.log in the data path\n",
                 kFiledWaitS);
  }
  const int failed = o.failed;
  if (cut) {
    // The stop, the devices whose sessions ended, and what was handed over.
    const int notBegun = std::max(0, static_cast<int>(devs.size()) - o.ended);
    Fail("poll", (o.stopped ? "stopped by signal " + std::to_string(o.stopped) : std::string("the server stopped")) +
                     ": " + std::to_string(o.ended) + " of " + std::to_string(devs.size()) +
                     " devices ended their sessions" + (failed ? " (" + std::to_string(failed) + " failed)" : "") +
                     (notBegun ? ", " + std::to_string(notBegun) + " not polled" : "") +
                     (closed == 1 && !refused ? "; the values read are kept" : ""));
    return o.stopped ? 128 + o.stopped : 1;
  }
  if (o.capReached) {
    std::fprintf(stderr, "tesmora poll: gave up waiting after %u s (the devices' time-outs)\n", cap);
    return Fail("poll", "the session ended before every device was read");
  }
  if (o.ended < static_cast<int>(devs.size()))
    return Fail("poll", "the session ended before every device was read");
  if (failed) return Fail("poll", std::to_string(failed) + " of " + std::to_string(devs.size()) + " devices failed");
  if (closed != 1 || refused) return 1;
  std::printf("polled %zu devices of connection %lu\n", devs.size(), conn);
  return 0;
}

// ---- values ----

int Values(int argc, char**) {
  if (argc != 0) {
    std::fputs(kValuesUsage, stderr);
    return 2;
  }
  // A server that is starting is waited for: it shows its own values.
  const Server state = AwaitServer("values");
  if (state == Server::kStarting || state == Server::kStopping) return NoServer("values", state);
  Db cnf("TesmoraCNF");
  if (!cnf.ok()) return Fail("values", cnf.error());
  Db data("Tesmora");
  if (!data.ok()) return Fail("values", data.error());
  std::vector<Row> objs, current;
  if (!cnf.Rows("SELECT o.ObjId,d.Name,o.Name,o.Period FROM TB_Objects o JOIN TB_Devices d ON d.DevId=o.DevId "
                "ORDER BY o.ObjId",
                &objs))
    return Fail("values", cnf.error());
  // The server files each new value in the shared cache at once and writes
  // the Current table once a minute: while it runs, the cache is current.
  const bool running = state == Server::kUp;
  if (running) {
    std::vector<qdata> items;
    for (const Row& o : objs)
      items.push_back(qdata{static_cast<uint32_t>(std::strtoul(o[0].c_str(), nullptr, 10)), 0, 0, 0});
    int n = static_cast<int>(items.size());
    if (!items.empty() && ODBC_OrderData(nullptr, &n, 0, items.data()) != 1)
      return Fail("values", "can't read the shared cache");
    for (int i = 0; i < n && i < static_cast<int>(items.size()); ++i) {
      if (!items[i].time) continue;
      char value[64];
      std::snprintf(value, sizeof value, "%.15g", items[i].value);
      current.push_back(Row{std::to_string(items[i].oid), std::to_string(items[i].time), value});
    }
  } else if (!data.Rows("SELECT ObjId,DT,Val FROM Current ORDER BY ObjId", &current)) {
    return Fail("values", data.error());
  }
  // With no server the Current table may lag behind the cache file: a stop
  // that could not write it says so, and the cache keeps the newer values.
  // They are shown, and the reader is told.
  int newer = 0;
  if (!running && !objs.empty()) {
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < current.size(); ++i) at[current[i][0]] = i;
    std::vector<qdata> items;
    for (const Row& o : objs)
      items.push_back(qdata{static_cast<uint32_t>(std::strtoul(o[0].c_str(), nullptr, 10)), 0, 0, 0});
    int n = static_cast<int>(items.size());
    if (ODBC_OrderData(nullptr, &n, 0, items.data()) == 1) {
      for (int i = 0; i < n && i < static_cast<int>(items.size()); ++i) {
        if (!items[i].time) continue;
        const std::string id = std::to_string(items[i].oid);
        char value[64];
        std::snprintf(value, sizeof value, "%.15g", items[i].value);
        const Row cached{id, std::to_string(items[i].time), value};
        const auto it = at.find(id);
        if (it == at.end()) {
          current.push_back(cached);
          ++newer;
        } else if (std::strtoul(current[it->second][1].c_str(), nullptr, 10) < items[i].time) {
          current[it->second] = cached;
          ++newer;
        }
      }
      std::sort(current.begin(), current.end(), [](const Row& a, const Row& b) {
        return std::strtoul(a[0].c_str(), nullptr, 10) < std::strtoul(b[0].c_str(), nullptr, 10);
      });
    }
  }
  std::map<std::string, const Row*> byId;
  for (const Row& o : objs) byId[o[0]] = &o;
  auto name = [&](const std::string& id) {
    const auto it = byId.find(id);
    return it == byId.end() ? "#" + id : Utf8((*it->second)[1].c_str()) + " / " + Utf8((*it->second)[2].c_str());
  };
  std::printf("current values (%zu):\n", current.size());
  for (const Row& c : current)
    std::printf("  %-6s %s  %-14s %s\n", c[0].c_str(),
                TimeText(static_cast<uint32_t>(std::strtoul(c[1].c_str(), nullptr, 10))).c_str(), c[2].c_str(),
                name(c[0]).c_str());
  // The block store finds a parameter through the configuration the server
  // loaded into the shared cache.
  if (!running) {
    std::printf("newest stored values: shown while the server runs (start TesmoraHost)\n");
    if (newer) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "tesmora values: %d current values are newer in the cache than in the Current table "
                   "(the server's last stop could not write them); the cache's are shown\n",
                   newer);
    }
    return 0;
  }
  std::vector<std::string> stored;
  for (const Row& o : objs) {
    if (o[3] == "0" || o[3].empty()) continue;
    std::vector<Row> points;
    if (!data.Rows("SELECT=" + o[0] + " FROM=0 TO=0", &points)) return Fail("values", data.error());
    if (points.empty()) continue;
    const Row& last = points.back();
    char line[512];
    std::snprintf(line, sizeof line, "  %-6s %s  %-14s %s", o[0].c_str(),
                  TimeText(static_cast<uint32_t>(std::strtoul(last[0].c_str(), nullptr, 10))).c_str(), last[1].c_str(),
                  name(o[0]).c_str());
    stored.push_back(line);
  }
  std::printf("newest stored values (%zu):\n", stored.size());
  for (const std::string& l : stored) std::printf("%s\n", l.c_str());
  if (!data.warning().empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "tesmora values: %s\n", Utf8(data.warning().c_str()).c_str());
  }
  return 0;
}

// ---- watch, regedit ----

void PrintLine(const char* line, void*) {
  std::printf("%s\n", Utf8(line).c_str());
  std::fflush(stdout);
}

// Why a command failed, on stderr after what it showed.
void FailLine(const char* line, void*) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", Utf8(line).c_str());
  std::fflush(stderr);
}

int Watch(int argc, char**) {
  if (argc != 0) {
    std::fputs(kWatchUsage, stderr);
    return 2;
  }
  CatchStop();
  // The windows are those of a running server.
  if (const Server state = AwaitServer("watch"); state != Server::kUp) return NoServer("watch", state);
  std::printf("watching (^C ends)\n");
  std::fflush(stdout);
  if (!UiWatch(PrintLine, nullptr, &gStop)) return Fail("watch", "the shared cache is not available");
  return 0;
}

int RegEdit(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    std::fputs(kRegEditUsage, stderr);
    return 2;
  }
  const int r = UiRegEdit(argv[0], argc == 2 ? argv[1] : nullptr, PrintLine, FailLine, nullptr);
  return r == 0 ? 0 : 1;
}

// The kind of objects `tesmora select` names; -1 for none.
int SelectKind(int argc, char** argv) {
  static const char* kKinds[] = {"parameters", "reports", "devices", "connections", "jobs", "modems"};
  if (argc >= 1)
    for (int i = 0; i < 6; ++i)
      if (std::strcmp(argv[0], kKinds[i]) == 0) return i;
  return -1;
}

int SelectCmd(int argc, char** argv) {
  const int kind = SelectKind(argc, argv);
  if (kind < 0) {
    std::fputs(kSelectUsage, stderr);
    return 2;
  }
  int i = 1;
  std::string server;
  static const char* kCommands[] = {"add", "group", "rename", "delete", "move"};
  auto isCommand = [&](const char* w) {
    for (const char* c : kCommands)
      if (std::strcmp(w, c) == 0) return true;
    return false;
  };
  if (i < argc && std::strcmp(argv[i], "--yes") != 0 && !isCommand(argv[i])) server = Cp1251(argv[i++]);
  int yes = 0;
  if (i < argc && std::strcmp(argv[i], "--yes") == 0) yes = 1, ++i;
  std::string command;
  for (; i < argc; ++i) command += (command.empty() ? "" : " ") + Cp1251(argv[i]);
  const int r =
      UiSelect(kind, server.c_str(), command.empty() ? nullptr : command.c_str(), yes, PrintLine, FailLine, nullptr);
  return r == 0 ? 0 : 1;
}

// USER and SUBJECT of `tesmora folders`; false when they are not numbers in range.
bool FoldersArgs(int argc, char** argv, long* user, long* subject) {
  if (argc < 2) return false;
  char* end = nullptr;
  *user = std::strtol(argv[0], &end, 10);
  if (end == argv[0] || *end || *user < 0 || *user > INT_MAX) return false;
  *subject = std::strtol(argv[1], &end, 10);
  return end != argv[1] && !*end && *subject >= 0 && *subject <= 6;
}

int FoldersCmd(int argc, char** argv) {
  long user = -1, subject = -1;
  if (!FoldersArgs(argc, argv, &user, &subject)) {
    std::fputs(kFoldersUsage, stderr);
    return 2;
  }
  int i = 2;
  std::string server;
  static const char* kCommands[] = {"addgroup", "move", "rename", "get", "set"};
  auto isCommand = [&](const char* w) {
    for (const char* c : kCommands)
      if (std::strcmp(w, c) == 0) return true;
    return false;
  };
  if (i < argc && !isCommand(argv[i])) server = Cp1251(argv[i++]);
  std::string command;
  for (; i < argc; ++i) command += (command.empty() ? "" : " ") + Cp1251(argv[i]);
  const int r = UiFolders(static_cast<int>(user), static_cast<int>(subject), server.c_str(),
                          command.empty() ? nullptr : command.c_str(), PrintLine, FailLine, nullptr);
  return r == 0 ? 0 : 1;
}

// ---- before the kernel loads ----

bool AsksForHelp(int argc, char** argv) {
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// The usage text a command line earns; nullptr for a well-formed one of
// the commands that work on an installation (every one but setup).
const char* UsageOf(int argc, char** argv) {
  const char* cmd = argc >= 2 ? argv[1] : "";
  const int n = argc - 2;
  char** args = argv + 2;
  long user, subject;
  if (std::strcmp(cmd, "xml") == 0) return n < 1 ? kXmlUsage : nullptr;
  if (std::strcmp(cmd, "poll") == 0) return PollConn(n, args) ? nullptr : kPollUsage;
  if (std::strcmp(cmd, "values") == 0) return n ? kValuesUsage : nullptr;
  if (std::strcmp(cmd, "watch") == 0) return n ? kWatchUsage : nullptr;
  if (std::strcmp(cmd, "regedit") == 0) return n < 1 || n > 2 ? kRegEditUsage : nullptr;
  if (std::strcmp(cmd, "select") == 0) return SelectKind(n, args) < 0 ? kSelectUsage : nullptr;
  if (std::strcmp(cmd, "folders") == 0) return FoldersArgs(n, args, &user, &subject) ? nullptr : kFoldersUsage;
  return kUsage;
}

// Only setup makes an installation: the kernel, loaded after this runs,
// makes none of its own (no store, folders, databases or log), and every
// other command is refused without a store before the kernel loads.
// Runs ahead of the libraries' initialisers: plain calls only, and _exit.
void RefuseWithoutInstallation(int argc, char** argv, char** envp) {
  RgRequireInstallation(1);
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    _exit(0);
  }
  if (argc >= 2 && std::strcmp(argv[1], "setup") == 0) return;
  // The C library sets the environment up later; it is the same one.
  if (!environ) environ = envp;
  const std::string store = ts::SettingsStore::DefaultPath();
  struct stat st {};
  if (stat(store.c_str(), &st) == 0) return;
  const char* cmd = argc >= 2 ? argv[1] : "";
  if (const char* usage = UsageOf(argc, argv)) {
    std::fputs(usage, stderr);
    std::fflush(stderr);
    _exit(2);
  }
  std::fprintf(stderr, "tesmora %s: no installation (no settings store %s); run `tesmora setup DATAPATH` first\n", cmd,
               store.c_str());
  std::fflush(stderr);
  _exit(1);
}

__attribute__((section(".preinit_array"), used)) void (*const kRefuseWithoutInstallation)(int, char**, char**) =
    RefuseWithoutInstallation;

// A store that names no data path for this instance, or one that does not
// exist: the command is refused (after its usage), and nothing is made. So
// is one whose shared names another installation's server holds: its cache
// and windows are not this installation's.
bool RefusedWithoutDataPath(int argc, char** argv) {
  if (UsageOf(argc, argv)) return false;
  char why[1024] = "";
  if (RgInstallation(why, sizeof why)) {
    char own[300] = "";
    RgGet("DataPath", own, sizeof own);
    const std::string other = OtherInstallationsServer(own, "");
    if (other.empty()) return false;
    std::snprintf(why, sizeof why, "%s", other.c_str());
  }
  std::fprintf(stderr, "tesmora %s: %s\n", argv[1], why);  // the path as it stands
  return true;
}

// Whether a command line may change an installation: setup, XML jobs (a
// job may also start the server), polls, stored registry values and the
// editing commands of the selectors. Listings and views do not.
bool Changes(int argc, char** argv) {
  const std::string cmd = argv[1];
  auto among = [](const char* word, std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (std::strcmp(word, w) == 0) return true;
    return false;
  };
  if (cmd == "setup" || cmd == "xml" || cmd == "poll") return true;
  if (cmd == "regedit") return argc == 4;
  if (cmd == "select") {  // KIND [SERVER] [--yes] [COMMAND ...]
    int i = 3;
    if (i < argc && std::strcmp(argv[i], "--yes") != 0 && !among(argv[i], {"add", "group", "rename", "delete", "move"}))
      ++i;
    if (i < argc && std::strcmp(argv[i], "--yes") == 0) ++i;
    return i < argc;
  }
  if (cmd == "folders") {  // USER SUBJECT [SERVER] [COMMAND ...]
    int i = 4;
    if (i < argc && !among(argv[i], {"addgroup", "move", "rename", "get", "set"})) ++i;
    return i < argc && std::strcmp(argv[i], "get") != 0;
  }
  return false;
}

// A settings file whose reading stopped at a line may leave the instance
// number unread, and so point the programs at another installation of the
// same store: a command that would change something changes nothing and
// says why; the others say it and go on.
bool RefusedForPartialSettings(int argc, char** argv) {
  char stopped[1200] = "";
  if (UsageOf(argc, argv) && std::strcmp(argv[1], "setup") != 0) return false;
  if (RgSettingsFileStopped(stopped, sizeof stopped) != 1) return false;
  if (!Changes(argc, argv)) {
    std::fprintf(stderr, "tesmora %s: warning: %s\n", argv[1], stopped);
    std::fflush(stderr);
    return false;
  }
  std::fprintf(stderr, "tesmora %s: %s\n", argv[1],
               PartialSettingsRefusal(stopped, LicenzNumb, "nothing was done", "run the command again").c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string cmd = argv[1];
    if (RefusedForPartialSettings(argc, argv)) return 1;
    if (cmd != "setup" && RefusedWithoutDataPath(argc, argv)) return 1;
    if (cmd == "xml") return Xml(argc - 2, argv + 2);
    if (cmd == "setup") return Setup(argc - 2, argv + 2);
    if (cmd == "poll") return Poll(argc - 2, argv + 2);
    if (cmd == "values") return Values(argc - 2, argv + 2);
    if (cmd == "watch") return Watch(argc - 2, argv + 2);
    if (cmd == "regedit") return RegEdit(argc - 2, argv + 2);
    if (cmd == "select") return SelectCmd(argc - 2, argv + 2);
    if (cmd == "folders") return FoldersCmd(argc - 2, argv + 2);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
