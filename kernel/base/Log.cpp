#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "SharedMemory.h"
#include "base/React.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "base/ThrLog.h"
#include "base/UiHost.h"

int CurUserId = 0;

// The process ends: it is no longer listed among those that count the
// installation's repeated lines; when no other process that counts lives,
// every count is said. Run at exit (tests call it in the processes they
// fork, which end without it).
void LogRepeatsEnd();

namespace {

// Every routed line is built within this many bytes (NUL included).
constexpr size_t kLineBuf = 4196;
constexpr long kRotateAt = 5000000;

LogSeams gSeams;

std::string LocalTime(int64_t t, const char* fmt) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  char buf[64];
  if (t < 0 || !localtime_r(&tt, &tmv) || !std::strftime(buf, sizeof buf, fmt, &tmv))
    return "(none)";
  return buf;
}

// head + msg + tail, the message cut so that the whole line fits the buffer.
std::string FitLine(const std::string& head, const std::string& msg, const std::string& tail) {
  size_t room = kLineBuf - 1;
  size_t fixed = head.size() + tail.size();
  std::string body = msg;
  if (fixed >= room) body.clear();
  else if (body.size() > room - fixed) body.resize(room - fixed);
  std::string line = head + body + tail;
  if (line.size() > room) line.resize(room);
  return line;
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Reads the number behind a marker as the number reader does (blanks and a
// sign accepted), then skips only the digits right behind the marker.
int64_t TakeNumber(const char*& p) {
  ++p;  // the marker
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);
  while (*p >= '0' && *p <= '9') ++p;
  return v;
}

std::string ReplaceQuotes(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '"') c = '\'';
  return r;
}

}  // namespace

void SetLogSeams(const LogSeams& seams) {
  gSeams = seams;
  ReactSetReader(seams.readReactions);
}

namespace {

// A line break inside a text continues the line, indented, so that no text
// can start a line of its own that reads like one of the log.
std::string OneEntry(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '\r' && *p != '\n') {
      out += *p;
      continue;
    }
    if ((*p == '\r' && p[1] == '\n') || (*p == '\n' && p[1] == '\r')) ++p;
    out += "\n\t";
  }
  return out;
}

// The log folder locked against every process of the installation while a
// line is written and the file perhaps rotated.
class LogLock {
 public:
  explicit LogLock(const char* dir) : fd_(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~LogLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  int fd_;
};

}  // namespace

TS_EXPORT int Log0(const char* text) {
  if (!text) text = "";
  const std::string entry = OneEntry(text);
  std::string stamp = LocalTime(ts::Now(), "%m/%d/%Y %H:%M:%S");
  std::string line = stamp + "  " + entry + "\n";
  ThrLog(3, line.c_str());

  char dir[512], path[540];
  std::snprintf(dir, sizeof dir, "%s/Logs", DataPathVal);
  std::snprintf(path, sizeof path, "%s/Tesmora.log", dir);
  LogLock lock(dir);
  FILE* f = FopenData(path, "a+");
  if (!f) return -1;
  int written = std::fprintf(f, "%s", line.c_str());
  long pos = std::ftell(f);
  std::fclose(f);
  if (pos > kRotateAt) {
    char old[550];
    std::snprintf(old, sizeof old, "%s1", path);
    std::remove(old);
    std::rename(path, old);
    // The new file's first line, still under the lock.
    const std::string start = stamp + "  Start new LOG-file. Old messages saved to *.log1\n";
    ThrLog(3, start.c_str());
    if (FILE* g = std::fopen(path, "a+")) {
      std::fputs(start.c_str(), g);
      std::fclose(g);
    }
  }
  return written;
}

TS_EXPORT int Log(int category, const char* text) {
  try {
    if (!text) text = "";
    int64_t level = 0;
    uint32_t oid = 0;
    int64_t tm = ts::Now();
    bool named = false;
    const char* p = text;
    for (;;) {
      if (*p == '@') {
        level = TakeNumber(p);
      } else if (*p == '$') {
        oid = static_cast<uint32_t>(TakeNumber(p));
        named = true;
      } else if (*p == '&') {
        tm = TakeNumber(p);
      } else {
        break;
      }
    }
    std::string msg = p;

    tbr r;
    int64_t id = level + 1;
    GetReact(id >= INT32_MIN && id <= INT32_MAX ? static_cast<int>(id) : 0, &r);
    uint32_t tmu = static_cast<uint32_t>(tm);

    if (r.RFlags & kReactFile) {
      std::string head = Fmt("UID=%d CAT=%d PRI=%d MSG=", CurUserId, category, r.EvType);
      Log0(FitLine(head, msg, "").c_str());
    }
    std::string safe = QuoteSafe(msg.c_str());
    if (r.RFlags & kReactScreen) {
      std::string tail = Fmt("\" OID=%d TM=%u EVT=%d", static_cast<int>(oid), tmu, r.EvType);
      Send2SMsg(FitLine("SMSG=\"", safe, tail).c_str());
    }
    if (r.RFlags & kReactAck) {
      std::string when = LocalTime(tm, "%Y/%m/%d %H:%M  ");
      Send2SMsg(FitLine("QMSG=\"" + when + " ", safe, "\"").c_str());
    }
    if (named) {
      if (gSeams.syncCache) gSeams.syncCache();
      uint32_t dev = 0;
      if ((r.RFlags & kReactDevLog) && gSeams.paramDevice && gSeams.sendToMain &&
          gSeams.paramDevice(oid, &dev)) {
        std::string head = Fmt("DEVLOGS=%d LEV=%d CODE=%d TM=%u TEXT=\"", static_cast<int>(dev),
                               r.EvType, static_cast<int>(oid & 0x0FFFFFFF), tmu);
        gSeams.sendToMain(FitLine(head, safe, "\"").c_str());
      }
    }
    if (r.AlrId != 0 || (r.RFlags & kReactPrint)) {
      std::string head = Fmt("TM=%d PRN=%d GRP=%d SOUR=TESMORA TXT=\"", static_cast<int>(tmu),
                             static_cast<int>(r.RFlags & 1), r.AlrId);
      ReactAddList(FitLine(head, ReplaceQuotes(msg), "\"").c_str());
    }
  } catch (const std::exception& e) {
    ThrLog(2, e.what());
  } catch (...) {
  }
  return 1;
}

int FormatLog(int category, const char* format, ...) {
  char buf[2048] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, 2046, format, ap);
  va_end(ap);
  return Log(category, buf);
}

namespace {

// The lines of one cause since the start of its minute that were not said.
struct Repeats {
  uint32_t since = 0;  // tick at which the minute began
  uint32_t count = 0;  // lines counted, not said
  int category = 0;
  std::string text;  // the last of them
};

// Causes kept at most: a flood of ever new ones is said line by line
// rather than grow this without bound.
constexpr size_t kMaxRepeatCauses = 4096;

std::mutex gRepeatsMutex;
std::map<std::pair<std::string, uint32_t>, Repeats>& AllRepeats() {
  static auto* all = new std::map<std::pair<std::string, uint32_t>, Repeats>;
  return *all;
}

struct Said {
  int category;
  std::string text;
};

// The line that says the counted repeats of a cause; clears the count.
Said SayRepeats(Repeats& r, uint32_t now) {
  Said s{r.category, r.text + Fmt(" (ещё %u раз за %u с)", r.count, (ts::TicksSince(r.since, now) + 999) / 1000)};
  r.count = 0;
  r.text.clear();
  return s;
}

// Takes the counts of the minutes that are over (all with `all`) out of
// the table, and the causes that have nothing left to say.
void TakeRepeats(uint32_t now, bool all, std::vector<Said>* out) {
  auto& table = AllRepeats();
  for (auto it = table.begin(); it != table.end();) {
    Repeats& r = it->second;
    const bool over = ts::TicksSince(r.since, now) >= kLogRepeatsMs;
    if (r.count && (over || all)) {
      out->push_back(SayRepeats(r, now));
      r.since = now;  // the next minute counts from here
    }
    if (!r.count && (over || all)) it = table.erase(it);
    else ++it;
  }
}

// ---- the installation's shared counts ----
//
// Every kernel process of the installation counts its repeated lines in the
// pool "TesmoraDLL_LogRepeats", so that a cause failing in many processes is
// said once a minute in all. The processes that count are listed in it; a
// process that ends leaves the counts to those that still run (the server
// says them once their minute is over), and the last one says them all.
// Without the pool (it cannot be made) each process counts on its own.

constexpr char kRepeatsPool[] = "TesmoraDLL_LogRepeats";
constexpr uint32_t kSharedCauses = 256;
constexpr uint32_t kRepeatUsers = 128;

struct logrepeat {
  uint32_t used;  // 1 while the cause is kept
  uint32_t id;
  uint32_t since;  // tick at which its minute began
  uint32_t count;  // lines counted, not said
  int32_t category;
  char cause[108];
  char text[384];  // the last of them
};
static_assert(sizeof(logrepeat) == 512);
struct logrepeatuser {
  uint32_t pid;  // 0 free
  uint32_t startLo;
  uint32_t startHi;
};
struct logrepeats {
  logrepeatuser users[kRepeatUsers];
  logrepeat causes[kSharedCauses];
};
static_assert(sizeof(logrepeats) == kRepeatUsers * 12 + kSharedCauses * 512);

mmappool* gShared = nullptr;
std::string gSharedOf;        // the installation's name of it
bool gSharedFailed = false;   // for that installation
bool gSharedClosed = false;   // the process ends
uint32_t gJoinedAs = 0;       // the process listed in it (a forked child is not)

logrepeats* SharedView() { return static_cast<logrepeats*>(MMPoolView(gShared)); }

void CopyText(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// Lists this process among the pool's users (lock held).
void Join(logrepeats* t) {
  const uint32_t pid = ts::CurrentProcessId();
  const uint64_t start = ts::ProcessStartTicks(pid);
  logrepeatuser* spare = nullptr;
  for (logrepeatuser& u : t->users) {
    const uint64_t ustart = uint64_t{u.startHi} << 32 | u.startLo;
    if (u.pid == pid && ustart == start) {
      gJoinedAs = pid;
      return;
    }
    if (!spare && (u.pid == 0 || !ts::ProcessAlive(u.pid, ustart))) spare = &u;
  }
  // Every place taken: the process counts without being listed.
  if (spare) *spare = {pid, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
  gJoinedAs = pid;
}

void EndOfProcess();

// The pool's content left by processes that are all gone (ended, killed,
// or before a restart of the system): their counts stay to be said, and a
// minute still running goes on; a mark from another run of the system's
// ticks counts as a minute that is over.
int RecoverRepeats(mmappool* pool) {
  if (!pool || !pool->view || pool->view->size != sizeof(logrepeats)) return 0;
  logrepeats* t = static_cast<logrepeats*>(MMPoolView(pool));
  for (logrepeatuser& u : t->users) u = logrepeatuser{};
  const uint32_t now = ts::TickCount();
  for (logrepeat& c : t->causes) {
    if (!c.used) continue;
    c.cause[sizeof c.cause - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    if (ts::TickDelta(c.since, now) < 0) c.since = now - kLogRepeatsMs;
  }
  return 1;
}

// Where the pool is kept: a file in the data path, so that the next process
// (or server) finds the counts and minutes of those before it, also when
// none of them runs any more; without a data path, in memory.
const char* RepeatsFolder() {
  struct stat st {};
  return DataPathVal[0] && stat(DataPathVal, &st) == 0 && S_ISDIR(st.st_mode) ? DataPathVal : nullptr;
}

// The pool of the installation, opened by the first line counted (`open`);
// nullptr without one.
mmappool* Shared(bool open) {
  if (gSharedClosed) return nullptr;
  // A process that moves to another installation (tests do) takes its pool.
  const std::string of = ts::ShmName(std::to_string(LicenzNumb) + "_" + kRepeatsPool);
  if (!open && of != gSharedOf) return nullptr;
  if (of != gSharedOf) {
    if (gShared) MMPoolDelete(gShared);
    gShared = nullptr;
    gSharedOf = of;
    gSharedFailed = false;
    gJoinedAs = 0;
  }
  if (!gShared && !gSharedFailed) {
    int created = 0;
    gShared = MMPoolInitFile(sizeof(logrepeats), kRepeatsPool, RepeatsFolder(), &created, nullptr, RecoverRepeats);
    gSharedFailed = gShared == nullptr;
  }
  if (gShared && gJoinedAs != ts::CurrentProcessId()) {
    MMPOOL_LOCK(lock, gShared);
    Join(SharedView());
    // Said when the process ends (or the library unloads): before the
    // objects made so far go.
    static const bool atEnd = std::atexit(EndOfProcess) == 0;
    (void)atEnd;
  }
  return gShared;
}

Said SayShared(logrepeat& r, uint32_t now) {
  Said s{r.category, std::string(r.text) + Fmt(" (ещё %u раз за %u с)", r.count, (ts::TicksSince(r.since, now) + 999) / 1000)};
  r.count = 0;
  r.text[0] = 0;
  return s;
}

// Counts a line in the shared table: true when it was counted (not to be
// said now). Lines of a cause whose minute is over say their count first.
bool CountShared(logrepeats* t, const char* cause, uint32_t id, int category, const char* text, uint32_t now,
                 std::vector<Said>* said) {
  logrepeat* hit = nullptr;
  logrepeat* spare = nullptr;
  for (logrepeat& c : t->causes) {
    if (c.used && c.id == id && std::strncmp(c.cause, cause, sizeof c.cause - 1) == 0) {
      hit = &c;
      break;
    }
    if (!spare && (!c.used || (!c.count && ts::TicksSince(c.since, now) >= kLogRepeatsMs))) spare = &c;
  }
  if (hit && ts::TicksSince(hit->since, now) < kLogRepeatsMs) {
    ++hit->count;
    hit->category = category;
    CopyText(hit->text, sizeof hit->text, text);
    return true;
  }
  if (hit) {
    if (hit->count) said->push_back(SayShared(*hit, now));
    hit->since = now;
    return false;
  }
  if (!spare) {
    // The table is full: the counts of minutes that are over are said and
    // their places freed; a flood of ever new causes is said line by line.
    for (logrepeat& c : t->causes) {
      if (ts::TicksSince(c.since, now) < kLogRepeatsMs) continue;
      if (c.count) said->push_back(SayShared(c, now));
      c.used = 0;
      if (!spare) spare = &c;
    }
  }
  if (spare) {
    *spare = logrepeat{};
    spare->used = 1;
    spare->id = id;
    spare->since = now;
    spare->category = category;
    CopyText(spare->cause, sizeof spare->cause, cause);
  }
  return false;
}

void TakeShared(logrepeats* t, uint32_t now, bool all, std::vector<Said>* out) {
  for (logrepeat& c : t->causes) {
    if (!c.used) continue;
    const bool over = ts::TicksSince(c.since, now) >= kLogRepeatsMs;
    if (c.count && (over || all)) {
      out->push_back(SayShared(c, now));
      c.since = now;
    }
    if (!c.count && over) c.used = 0;
  }
}

}  // namespace

int FormatLogRepeats(const char* cause, uint32_t id, int category, const char* format, ...) {
  char buf[2048] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, 2046, format, ap);
  va_end(ap);
  std::vector<Said> said;
  {
    std::lock_guard<std::mutex> lock(gRepeatsMutex);
    const uint32_t now = ts::TickCount();
    const char* key0 = cause ? cause : "";
    if (mmappool* pool = Shared(true)) {
      MMPOOL_LOCK(shared, pool);
      if (CountShared(SharedView(), key0, id, category, buf, now, &said)) return 0;
    } else {
      auto& table = AllRepeats();
      auto key = std::make_pair(std::string(key0), id);
      auto it = table.find(key);
      if (it != table.end() && ts::TicksSince(it->second.since, now) < kLogRepeatsMs) {
        Repeats& r = it->second;
        ++r.count;
        r.category = category;
        r.text = buf;
        return 0;
      }
      if (it != table.end()) {
        if (it->second.count) said.push_back(SayRepeats(it->second, now));
        it->second.since = now;
      } else {
        if (table.size() >= kMaxRepeatCauses) TakeRepeats(now, false, &said);
        if (table.size() < kMaxRepeatCauses) table.emplace(std::move(key), Repeats{now, 0, category, {}});
      }
    }
  }
  for (const Said& s : said) Log(s.category, s.text.c_str());
  Log(category, buf);
  return 1;
}

namespace {
void EndOfProcess() {
  try {
    LogRepeatsEnd();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(gRepeatsMutex);
  gSharedClosed = true;
}
}  // namespace

void LogRepeatsFlush(bool all) {
  std::vector<Said> said;
  {
    std::lock_guard<std::mutex> lock(gRepeatsMutex);
    const uint32_t now = ts::TickCount();
    TakeRepeats(now, all, &said);
    // The server says the counts of every process, also of those killed
    // before they could (nothing runs at a kill -9), whether or not it
    // counted a line itself.
    if (mmappool* pool = Shared(true)) {
      MMPOOL_LOCK(shared, pool);
      TakeShared(SharedView(), now, all, &said);
    }
  }
  for (const Said& s : said) Log(s.category, s.text.c_str());
}

void LogRepeatsEnd() {
  std::vector<Said> said;
  {
    std::lock_guard<std::mutex> lock(gRepeatsMutex);
    const uint32_t now = ts::TickCount();
    TakeRepeats(now, true, &said);
    if (gShared && !gSharedClosed && gJoinedAs == ts::CurrentProcessId()) {
      try {
        MMPOOL_LOCK(shared, gShared);
        logrepeats* t = SharedView();
        const uint32_t pid = ts::CurrentProcessId();
        bool others = false;
        for (logrepeatuser& u : t->users) {
          if (u.pid == 0) continue;
          if (u.pid == pid) {
            u = logrepeatuser{};
            continue;
          }
          if (ts::ProcessAlive(u.pid, uint64_t{u.startHi} << 32 | u.startLo)) others = true;
        }
        // The last process says every count; else those still running do.
        TakeShared(t, now, !others, &said);
      } catch (const std::exception&) {
      }
      gJoinedAs = 0;
    }
  }
  for (const Said& s : said) Log(s.category, s.text.c_str());
}


void MessageBox2(const char* format, ...) {
  char buf[4095];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string text = buf;
  Log0(("MessageBox: " + text).c_str());
  std::thread([text]() {
    std::string box = text +
                      "\n\n  Для подтверждения о прочтении данного сообщения нажмите OK"
                      "\n(Cообщение обработано согласно Реакции (см. Конфигуратор), свойство "
                      "'квитировать')";
    try {
      ts::GetUiHost().ShowMessage("Сообщение Tesmora, требующее подтверждения", box);
    } catch (...) {
    }
  }).detach();
}
