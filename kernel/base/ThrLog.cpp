/*
 * Keeps a fixed ring of trace records, prints it to a file descriptor, and steers the system clock
 * toward a reference time. Append builds a record on the stack and copies it in under cs_,
 * dropping old records for room; PrintLogs and PrintLogsUnlocked share PrintRecords and the
 * buffered writer Out, and differ in locking and clock source. WriteStopDump puts the ring into a
 * log file and sets bLogPrinted, which keeps a later CloseAppl from writing another. AdjustTime
 * starts a slew and leaves its stop time and active mark in shared words; a later
 * AdjustTimeCheckStop must end it.
 */
#include "base/ThrLog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Clock.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "base/mem.h"
#include "TimeAdjust.h"

constinit thrlog g_thrlog;
std::atomic<int> bLogPrinted{0};

namespace {

// Local time as seconds since 1970 (0 when it cannot be converted).
uint32_t LocalSeconds(int64_t utc) {
  time_t t = static_cast<time_t>(utc);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  // timegm reads the local fields as if they were UTC, so the result carries the zone offset and
  // PrintRecords gets hours and minutes by plain division, with no localtime_r in a signal
  // handler.
  time_t local = timegm(&tm);
  return local < 0 || local > 0xFFFFFFFFll ? 0 : static_cast<uint32_t>(local);
}

// ---- async-signal-safe output ----

class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { Flush(); }
  void Text(const char* s) {
    while (*s) Char(*s++);
  }
  void Char(char c) {
    if (n_ == sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  // Unsigned decimal, at least `width` digits (zero-padded).
  void Num(uint32_t v, int width) {
    char d[10];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < 10);
    while (width-- > k) Char('0');
    while (k) Char(d[--k]);
  }
  void Flush() {
    size_t done = 0;
    while (done < n_) {
      ssize_t w = ::write(fd_, buf_ + done, n_ - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    n_ = 0;
  }

 private:
  int fd_;
  size_t n_ = 0;
  char buf_[4096];
};

uint32_t MonoMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

// ---- the ring ---------------------------------------------------------------

void thrlog::Log(uint32_t code, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Append(code, buf);
}

void thrlog::Append(uint32_t code, const char* text) {
  unsigned char rec[kHead + kMaxText + 1];
  uint32_t len = 0;
  if (text)
    for (; len < kMaxText && text[len]; ++len) {
      // Compared as unsigned, so bytes from 128 up, such as those of Cyrillic UTF-8 text, are kept
      // rather than taken for negative control characters.
      unsigned char c = static_cast<unsigned char>(text[len]);
      rec[kHead + len] = c < 32 ? ' ' : c;
    }
  rec[kHead + len] = 0;
  // Head of 12 bytes, text and closing zero: 13 for an empty or null text, 252 at most, so the
  // size fits the record's first byte.
  uint32_t size = len + 13;
  ts::Clock& clock = ts::GetClock();
  uint16_t ms = static_cast<uint16_t>(clock.WallMillis());
  uint32_t when = LocalSeconds(clock.WallSeconds());
  uint32_t tid = ts::CurrentThreadId();
  rec[0] = static_cast<unsigned char>(size);
  rec[1] = static_cast<unsigned char>(code);
  std::memcpy(rec + 2, &ms, 2);
  std::memcpy(rec + 4, &when, 4);
  std::memcpy(rec + 8, &tid, 4);

  std::lock_guard<std::mutex> lock(cs_);
  uint32_t r = read_.load(std::memory_order_relaxed);
  uint32_t w = write_.load(std::memory_order_relaxed);
  while (true) {
    // Equal positions mean an empty ring, so a record must leave at least one byte free: with r =
    // 100 and w = 50 the room is 50, and a record of 50 bytes still drops the oldest one, since w
    // would otherwise land on r.
    uint32_t room = r > w ? r - w : r - w + kRingSize;
    if (room > size) break;
    r = (r + ring_[r]) % kRingSize;  // drop the oldest record
  }
  read_.store(r, std::memory_order_release);
  // A record may run over the ring's end: with w = 255990 and size 30, 10 bytes go to the end and
  // 20 to the start.
  uint32_t first = size < kRingSize - w ? size : kRingSize - w;
  std::memcpy(ring_ + w, rec, first);
  std::memcpy(ring_, rec + first, size - first);
  // Published after the bytes are in place; the release pairs with the acquire load in
  // PrintLogsUnlocked, which takes no lock.
  write_.store((w + size) % kRingSize, std::memory_order_release);
}

uint32_t thrlog::Used() const {
  uint32_t r = read_.load(), w = write_.load();
  return w >= r ? w - r : w + kRingSize - r;
}

void thrlog::Clear() {
  std::lock_guard<std::mutex> lock(cs_);
  read_.store(write_.load(std::memory_order_relaxed), std::memory_order_release);
}

namespace {

// Writes the records between r and w, oldest first; stops at a torn record
// or when `expired` says the time is up (then true).
template <class Expired>
bool PrintRecords(Out& out, const unsigned char* ring, uint32_t r, uint32_t w, Expired expired) {
  // Limits the walk to one ring's length, because a size byte changed by a concurrent writer can
  // carry r past w without ever equalling it.
  uint32_t walked = 0;
  while (r != w && walked < thrlog::kRingSize) {
    unsigned char rec[thrlog::kHead + thrlog::kMaxText + 1];
    uint32_t size = ring[r];
    if (size < 13 || size > sizeof rec) break;
    for (uint32_t i = 0; i < size; ++i) rec[i] = ring[(r + i) % thrlog::kRingSize];
    // The last byte must be the closing zero, or Text would run past rec.
    if (rec[size - 1] != 0) break;
    uint16_t ms;
    uint32_t when, tid;
    std::memcpy(&ms, rec + 2, 2);
    std::memcpy(&when, rec + 4, 4);
    std::memcpy(&tid, rec + 8, 4);
    // The stored time is already local, so the remainder is the time of day: 45296 prints as
    // 12:34:56.
    uint32_t day = when % 86400;
    out.Num(day / 3600, 2);
    out.Char(':');
    out.Num(day / 60 % 60, 2);
    out.Char(':');
    out.Num(day % 60, 2);
    out.Char('.');
    out.Num(ms % 1000, 3);
    out.Char(' ');
    out.Num(rec[1], 2);
    out.Char(' ');
    out.Num(tid, 6);
    out.Text("   ");
    out.Text(reinterpret_cast<const char*>(rec + thrlog::kHead));
    out.Text("\r\n");
    r = (r + size) % thrlog::kRingSize;
    walked += size;
    if (expired()) return true;
  }
  return false;
}

}  // namespace

void thrlog::PrintLogs(int fd) {
  fd_ = fd;
  _tprintf("=== start print ThrLog[]:\r\n");
  uint32_t start = ts::TickCount();
  bool stopped;
  {
    // The block ends before the closing line is printed: out's destructor flushes the records
    // first, as _tprintf writes through an Out of its own.
    Out out(fd);
    std::lock_guard<std::mutex> lock(cs_);
    stopped = PrintRecords(out, ring_, read_.load(), write_.load(),
                           [&] { return ts::TicksSince(start) > kPrintLimitMs; });
    if (stopped) out.Text("=== stop print by time\r\n");
  }
  _tprintf("=== stop print ThrLog[]\r\n");
  fd_ = -1;
}

void thrlog::PrintLogsUnlocked(int fd) {
  Out out(fd);
  out.Text("=== start print ThrLog[]:\r\n");
  uint32_t start = MonoMs();
  if (PrintRecords(out, ring_, read_.load(std::memory_order_acquire), write_.load(std::memory_order_acquire),
                   [&] { return MonoMs() - start > kPrintLimitMs; }))
    out.Text("=== stop print by time\r\n");
  out.Text("=== stop print ThrLog[]\r\n");
}

int thrlog::_tprintf(const char* fmt, ...) {
  if (fd_ < 0) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  Out out(fd_);
  out.Text(buf);
  return static_cast<int>(std::strlen(buf));
}

TS_EXPORT void ThrLog(uint32_t code, const char* text) { g_thrlog.Append(code, text); }

TS_EXPORT void ThrPrintLog(int fd) { g_thrlog.PrintLogs(fd); }

void ThrPrintLogUnlocked(int fd) { g_thrlog.PrintLogsUnlocked(fd); }

// ---- stop dump --------------------------------------------------------------

namespace {

std::mutex g_dumpLock;

// The host program's file name without folder and extension.
std::string HostModuleName() {
  std::string name = ts::ProcessExePath(ts::CurrentProcessId());
  if (name.empty()) return "unknown";
  name = name.substr(name.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

int WriteStopDump() {
  std::lock_guard<std::mutex> lock(g_dumpLock);
  struct stat st;
  struct tm tm;
  if (::stat("/proc/self/exe", &st) == 0 && localtime_r(&st.st_mtime, &tm))
    DebugMsg("FileDate: %02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  DbgMemChk();

  time_t now = static_cast<time_t>(ts::Now());
  char stamp[32] = "";
  if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y_%m_%d-%H_%M", &tm);
  std::string path = std::string(DataPathVal) + "/Logs/" + HostModuleName() + "_stop_" + stamp + ".log";
  ::unlink(path.c_str());
  // The name is exact to the minute, so a second dump in that minute replaces the first. The old
  // file is unlinked, not truncated, so a reader that has it open keeps its content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDataFileMode);
  if (fd < 0) return 0;
  g_thrlog.PrintLogs(fd);
  ::close(fd);
  bLogPrinted = 1;
  return 1;
}

uint32_t CloseAppl(void*) {
  if (!bLogPrinted) WriteStopDump();
  ::kill(::getpid(), SIGTERM);
  return 0;
}

// ---- clock slew -------------------------------------------------------------

namespace {

uint32_t g_localStop;
int32_t g_localActive;
int32_t g_localTZone;
std::atomic<bool> g_wordsSet{false};
std::atomic<uint32_t*> g_stop{nullptr};
std::atomic<int32_t*> g_active{nullptr};
std::atomic<int32_t*> g_tzone{nullptr};

// The words are plain integers in memory that other processes may change, so access goes through
// atomic_ref; relaxed order promises nothing about the other words.
template <class T>
T Load(T* word) {
  return std::atomic_ref<T>(*word).load(std::memory_order_relaxed);
}

template <class T>
void Store(T* word, T value) {
  std::atomic_ref<T>(*word).store(value, std::memory_order_relaxed);
}

}  // namespace

void SetClockSlewWords(const ClockSlewWords& words) {
  // One non-null word switches all three over, so set all or none: a null one would be
  // dereferenced by the functions below.
  bool any = words.AdjustTimeStop || words.AdjustTimeActive || words.fCheckTZone;
  g_stop = words.AdjustTimeStop;
  g_active = words.AdjustTimeActive;
  g_tzone = words.fCheckTZone;
  g_wordsSet = any;
}

ClockSlewWords GetClockSlewWords() {
  if (g_wordsSet) return {g_stop.load(), g_active.load(), g_tzone.load()};
  if (TsSharedSection* sec = ts::AttachSharedSection(LicenzNumb))
    return {&sec->AdjustTimeStop, &sec->AdjustTimeActive, &sec->fCheckTZone};
  return {&g_localStop, &g_localActive, &g_localTZone};
}

int AdjustTime(uint32_t reference) {
  ClockSlewWords words = GetClockSlewWords();
  ts::TimeAdjuster& adj = ts::GetTimeAdjuster();
  int64_t now = ts::Now();
  int64_t difference = static_cast<int64_t>(reference) - now;
  uint32_t adjustment = 0, increment = 0;
  bool normal = true;
  int err = adj.Get(&adjustment, &increment, &normal);
  if (!err) err = adj.CheckPrivilege();
  if (err) {
    DebugMsg("AdjustTime(): error %d", err);
    return err;
  }
  int64_t magnitude = difference < 0 ? -difference : difference;
  if (magnitude < 3) {
    adj.Set(increment, true);
    DebugMsg("AdjustTime(): time is O.K.; don't need synchronization");
    return 0;
  }
  // A reference clock more than 4 hours off is more likely wrong than the
  // host: the clock is left alone.
  if (magnitude > 14400) {
    FormatLog(7, "@1Время ПК слишком отличается от эталона (%d)", static_cast<int>(difference));
    DebugMsg("AdjustTime(): difference of %d s refused", static_cast<int>(difference));
    return EINVAL;
  }
  // Running 1/30 fast or slow, the clock needs 30 seconds per second of difference: 10 s behind
  // with an increment of 10000 gives 10333 for 300 s.
  uint32_t step = increment / 30;
  int64_t stop = now + magnitude * 30;
  Store(words.AdjustTimeStop, stop > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(stop));
  adjustment = difference > 0 ? increment + step : increment - step;
  err = adj.Set(adjustment, false);
  if (err) {
    DebugMsg("AdjustTime(): error %d", err);
    return err;
  }
  time_t stopTime = static_cast<time_t>(Load(words.AdjustTimeStop));
  struct tm tm;
  char text[32] = "";
  if (localtime_r(&stopTime, &tm)) std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &tm);
  FormatLog(7, "@1Set time adjustment (%ds) up to %s", static_cast<int>(difference), text);
  // Raised after Set has succeeded; while it is 0, AdjustTimeCheckStop does nothing.
  Store(words.AdjustTimeActive, 1);
  return 0;
}

void AdjustTimeCheckStop(int force) {
  ClockSlewWords words = GetClockSlewWords();
  if (!Load(words.AdjustTimeActive)) return;
  if (!force && ts::Now() < static_cast<int64_t>(Load(words.AdjustTimeStop))) return;
  ts::TimeAdjuster& adj = ts::GetTimeAdjuster();
  // With the words in the shared section, the process that ends a slew need not be the one that
  // began it, so the privilege is checked again.
  adj.CheckPrivilege();
  adj.Set(0, true);
  DebugMsg("Stop time adjustment");
  adj.SetToItself();
  Store(words.AdjustTimeActive, 0);
}

namespace {

// The zone's standard bias in minutes (UTC = local time + bias), as the
// system's time-zone record gives it: daylight saving time left out.
int StandardBias(int64_t now) {
  // Summer time is passed over by looking about half a year ahead and back. tm_gmtoff counts
  // seconds east of UTC, so an offset of 10800 gives a bias of -180.
  for (int64_t probe : {now, now + int64_t{182 * 86400}, now - int64_t{182 * 86400}}) {
    time_t t = static_cast<time_t>(probe);
    struct tm tm;
    if (localtime_r(&t, &tm) && tm.tm_isdst <= 0) return static_cast<int>(-tm.tm_gmtoff / 60);
  }
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  localtime_r(&t, &tm);
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

}  // namespace

int CheckTZone() {
  if (StandardBias(ts::Now()) == TZoneBias) return 1;
  ClockSlewWords words = GetClockSlewWords();
  // The flag is not cleared here when the zone is right again, so after one warning the processes
  // that share it stay silent.
  if (!Load(words.fCheckTZone))
    MessageBox2("%s", "ПРЕДУПРЕЖДЕНИЕ! Исправьте настройки часового пояса в операционной системе!");
  Store(words.fCheckTZone, 1);
  return 0;
}
