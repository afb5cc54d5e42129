// Crash reporter over fatal-signal handlers. Everything the handler does is
// async-signal-safe except the module and symbol look-ups (dladdr): memory
// is read through a pipe so that a bad address gives EFAULT, not a fault,
// and texts are formatted by hand.
#include "base/HostExHnd.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/Portable.h"
#include "base/ThrLog.h"

namespace {

// Catches the signals listed here and appends a text report to a file: time, signal, registers,
// stack words and a call stack, after which the signal's default action ends the process. Setup
// does in advance what a handler can't do well: the pipe, the report path, the open file and the
// local time offset go into globals that the handler later reads. The handler gets its file from
// ReportFile and passes one Report through the section writers, which fetch doubtful memory
// through ReadMemory. Previous handlers are saved at installation and put back by SetDefHandler.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};
constexpr size_t kAltStack = 256 << 10;

struct sigaction g_previous[std::size(kSignals)];
bool g_installed = false;
char g_path[PATH_MAX];
int g_fd = -1;  // the report file, opened ahead when it is there
// Identity of the file behind g_fd when it was opened. ReportFile compares it, since the number
// may by then belong to another file if the program closed it and opened something else.
dev_t g_dev = 0;
ino_t g_ino = 0;
int g_probe[2] = {-1, -1};  // pipe through which memory is read safely
long g_utcOffset = 0;       // local time offset, taken at install
std::atomic<int> g_reporting{0};
MSJExceptionHandler* g_instance = nullptr;

// ---- formatting without the C library's stdio -----------------------------

size_t PutNumber(char* out, size_t cap, unsigned long v, unsigned base, bool upper, int width, char pad,
                 bool negative) {
  char digits[32];
  int n = 0;
  do {
    const unsigned d = unsigned(v % base);
    digits[n++] = char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    v /= base;
  } while (v);
  size_t o = 0;
  const int len = n + (negative ? 1 : 0);
  // A zero-padded number has its sign before the padding, a space-padded one after it: -42 at
  // width 5 gives -0042, or two spaces and -42.
  if (negative && pad == '0' && o < cap) out[o++] = '-';
  for (int i = len; i < width && o < cap; ++i) out[o++] = pad;
  if (negative && pad != '0' && o < cap) out[o++] = '-';
  while (n > 0 && o < cap) out[o++] = digits[--n];
  return o;
}

// printf subset: %s %c %d %u %x %X with '0' and width, 'l'.
size_t Format(char* out, size_t cap, const char* fmt, va_list ap) {
  // The result is not null-terminated; the returned count alone marks its end. Output beyond cap
  // is dropped. An unknown conversion ends the formatting, because the type of its argument isn't
  // known and later arguments could not be fetched correctly.
  size_t o = 0;
  for (const char* f = fmt; *f && o < cap; ++f) {
    if (*f != '%') {
      out[o++] = *f;
      continue;
    }
    ++f;
    char pad = ' ';
    int width = 0;
    bool isLong = false;
    if (*f == '0') {
      pad = '0';
      ++f;
    }
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    while (*f == 'l') {
      isLong = true;
      ++f;
    }
    switch (*f) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        const size_t len = strlen(s);
        for (size_t i = len; i < size_t(width) && o < cap; ++i) out[o++] = ' ';
        for (size_t i = 0; i < len && o < cap; ++i) out[o++] = s[i];
        break;
      }
      case 'c':
        out[o++] = char(va_arg(ap, int));
        break;
      case 'd': {
        const long v = isLong ? va_arg(ap, long) : va_arg(ap, int);
        const unsigned long mag = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
        o += PutNumber(out + o, cap - o, mag, 10, false, width, pad, v < 0);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const unsigned long v = isLong ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
        o += PutNumber(out + o, cap - o, v, *f == 'u' ? 10 : 16, *f == 'X', width, pad, false);
        break;
      }
      case '%':
        out[o++] = '%';
        break;
      default:
        return o;
    }
    if (!*f) break;
  }
  return o;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// The report being written: a buffer in front of the report file.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  ~Report() { Flush(); }
  int fd() const { return fd_; }

  __attribute__((format(printf, 2, 3))) void printf(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const size_t n = Format(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    Put(line, n);
  }
  void Put(const char* p, size_t n) {
    // What is buffered goes out before a piece that doesn't fit, so the file keeps the order of
    // the calls even when a piece larger than the buffer is written directly.
    if (used_ + n > sizeof buf_) Flush();
    if (n > sizeof buf_) return WriteAll(fd_, p, n);
    memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void Flush() {
    WriteAll(fd_, buf_, used_);
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[4096];
  size_t used_ = 0;
};

// ---- memory that may not be there ------------------------------------------

// Copies n bytes (at most 4,096) from p; false when any of them cannot be read.
bool ReadMemory(const void* p, void* out, size_t n) {
  // The kernel copies from p while writing to the pipe and reports a bad address as an error
  // instead of raising a signal. The pipe has to be empty at each call, or the final read would
  // return older bytes; a write that took only some of the bytes is therefore drained. The pipe is
  // non-blocking, so the drain loop ends when nothing is left. Without a pipe, all memory counts
  // as unreadable.
  if (g_probe[1] < 0) return false;
  const long w = syscall(SYS_write, g_probe[1], p, n);
  if (w != long(n)) {
    char drain[4096];
    while (syscall(SYS_read, g_probe[0], drain, sizeof drain) > 0) {
    }
    return false;
  }
  return syscall(SYS_read, g_probe[0], out, n) == long(n);
}

// ---- what the report shows --------------------------------------------------

struct Context {
  unsigned long ip = 0, sp = 0, fp = 0;
};

// The frame pointer is RBP on x86-64 and x29 on AArch64; CallStack follows it from frame to frame.
// On other processors all three values stay 0.
Context ContextOf(const void* uc) {
  Context c;
  const ucontext_t* u = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
  c.ip = (unsigned long)u->uc_mcontext.gregs[REG_RIP];
  c.sp = (unsigned long)u->uc_mcontext.gregs[REG_RSP];
  c.fp = (unsigned long)u->uc_mcontext.gregs[REG_RBP];
#elif defined(__aarch64__)
  c.ip = u->uc_mcontext.pc;
  c.sp = u->uc_mcontext.sp;
  c.fp = u->uc_mcontext.regs[29];
#else
  (void)u;
#endif
  return c;
}

void Registers(Report& r, const void* uc) {
  r.printf("\nRegisters:\n");
#if defined(__x86_64__)
  const greg_t* g = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs;
  const struct {
    const char* name;
    int reg;
  } regs[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
              {"RDI", REG_RDI}, {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
              {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15}};
  for (const auto& x : regs) r.printf("%s:%016lX\n", x.name, (unsigned long)g[x.reg]);
  // REG_CSGSFS holds cs, gs, fs and ss, 16 bits each; ds and es are not kept.
  const unsigned long seg = (unsigned long)g[REG_CSGSFS];
  const unsigned cs = unsigned(seg & 0xFFFF), gs = unsigned(seg >> 16 & 0xFFFF),
                 fs = unsigned(seg >> 32 & 0xFFFF), ss = unsigned(seg >> 48 & 0xFFFF);
  r.printf("CS:RIP:%04X:%016lX\n", cs, (unsigned long)g[REG_RIP]);
  r.printf("SS:RSP:%04X:%016lX  RBP:%016lX\n", ss, (unsigned long)g[REG_RSP], (unsigned long)g[REG_RBP]);
  r.printf("DS:%04X  ES:%04X  FS:%04X  GS:%04X\n", 0u, 0u, fs, gs);
  r.printf("Flags:%08X\n", unsigned(g[REG_EFL]));
#else
  const Context c = ContextOf(uc);
  r.printf("PC:%016lX\nSP:%016lX  FP:%016lX\n", c.ip, c.sp, c.fp);
#endif
}

// Writes "Faulting module" for the module holding addr and finds the segment
// (1-based, among the loadable ones) and the offset within it.
bool GetLogicalAddress(Report& r, unsigned long addr, const char** module, unsigned* section,
                       unsigned long* offset) {
  *module = "";
  *section = 0;
  *offset = 0;
  // A true result means only that the module is known. Section and offset stay 0 when its ELF
  // header can't be read or no loadable segment contains the address.
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_fbase) return false;
  *module = info.dli_fname ? info.dli_fname : "";
  r.printf("Faulting module: %s\n", *module);
  const unsigned long base = (unsigned long)info.dli_fbase;
  Elf64_Ehdr eh;
  if (!ReadMemory(info.dli_fbase, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return true;
  unsigned long bias = 0;
  bool haveBias = false;
  unsigned index = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!ReadMemory(reinterpret_cast<const void*>(base + eh.e_phoff + i * sizeof ph), &ph, sizeof ph)) break;
    if (ph.p_type != PT_LOAD) continue;
    ++index;
    if (!haveBias) {  // the first loadable segment maps the file's start at base
      // bias is what the loader added to the file's addresses: 0 for a program linked at 0x400000
      // and mapped there, base itself for a library whose first segment starts at 0. For such a
      // library, base + 0x1234 becomes 0x1234, and a second loadable segment at 0x1000 of size
      // 0x500 gives section 2, offset 0x234.
      bias = base - (ph.p_vaddr - ph.p_offset);
      haveBias = true;
    }
    const unsigned long rel = addr - bias;
    const unsigned long size = ph.p_memsz > ph.p_filesz ? ph.p_memsz : ph.p_filesz;
    if (rel >= ph.p_vaddr && rel < ph.p_vaddr + size) {
      *section = index;
      *offset = rel - ph.p_vaddr;
      return true;
    }
  }
  return true;
}

void TimeLine(Report& r) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The calendar is worked out by hand from the stored offset, as localtime_r may take locks and
  // isn't async-signal-safe.
  const long t = long(ts.tv_sec) + g_utcOffset;
  long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const long weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  // Civil date from days since 1970 (proleptic Gregorian).
  const long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146,097
  // days. 1970-01-01 gives doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1, and the
  // year 1969 raised by one because January closes the counted year.
  const long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  r.printf("//=========================  %s %s %2d %02d:%02d:%02d %d\n\n", kDays[weekday], kMonths[month - 1],
           int(day), int(secs / 3600), int(secs / 60 % 60), int(secs % 60), int(year));
}

void NearDump(Report& r, unsigned long addr) {
  const unsigned long start = addr & ~15ul;
  r.printf("Memory near-dump:\n%016lX  ", start);
  for (unsigned long a = start; a < start + 16; ++a) {
    uint8_t b;
    if (!ReadMemory(reinterpret_cast<const void*>(a), &b, 1)) break;
    r.printf(" %02X", b);
  }
  r.printf("\n");
}

void StackDump(Report& r, unsigned long sp) {
  r.printf("\nStack dump:\n");
  for (int i = 0; i < 64; ++i) {
    unsigned long word;
    if (!ReadMemory(reinterpret_cast<const void*>(sp + 8ul * unsigned(i)), &word, sizeof word)) break;
    r.printf(i % 8 == 7 ? "%016lX\n" : "%016lX ", word);
  }
}

void CallStack(Report& r, const Context& c) {
  r.printf("\nCall stack:\n");
  r.printf("Address   Frame     Logical addr  Module\n");
  unsigned long addr = c.ip, frame = c.fp;
  for (int depth = 0; depth < 256; ++depth) {
    const char* module;
    unsigned section;
    unsigned long offset;
    // This call prints its own module line when it finds the module, so it has to come before the
    // row is begun.
    GetLogicalAddress(r, addr, &module, &section, &offset);
    r.printf("%016lX  %016lX  %04X:%08lX %s   ", addr, frame, section, offset, module);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname && info.dli_saddr)
      r.printf("%s+%ld", info.dli_sname, long(addr - (unsigned long)info.dli_saddr));
    else
      r.printf("<Symbol not found>");
    r.printf("\n");

    const unsigned long start = addr & ~15ul;
    r.printf("   Memory near-dump: %016lX  ", start);
    uint8_t bytes[20];
    if (ReadMemory(reinterpret_cast<const void*>(start), bytes, sizeof bytes)) {
      for (unsigned long i = 0; i < sizeof bytes; ++i) r.printf("%c%02X", start + i == addr ? '>' : ' ', bytes[i]);
    } else {
      r.printf(" <can't read dump>");
    }
    r.printf("\n");

    unsigned long link[2];  // the caller's frame pointer and the return address
    if (!ReadMemory(reinterpret_cast<const void*>(frame), link, sizeof link)) break;
    const unsigned long next = link[0];
    // The stack grows downwards, so a caller's frame must lie at a higher address. Demanding that,
    // together with alignment and readability, ends the walk at a null or stray link and rules out
    // going round in circles.
    if (next % sizeof(void*) != 0 || next <= frame || !ReadMemory(reinterpret_cast<const void*>(next), bytes, 16))
      break;
    addr = link[1];
    frame = next;
  }
  r.printf("\nEND Call stack\n");
}

void GenerateExceptionReport(Report& r, int sig, const siginfo_t* si, const void* uc) {
  const Context c = ContextOf(uc);
  TimeLine(r);
  char name[128];
  GetExceptionString(sig, si ? si->si_code : 0, name, sizeof name);
  r.printf("Exception code: %08X %s\n", unsigned(sig), name);
  r.printf("Fault address:  %016lX\n", c.ip);
  NearDump(r, c.ip);
  const char* module;
  unsigned section;
  unsigned long offset;
  GetLogicalAddress(r, c.ip, &module, &section, &offset);
  r.printf("section:offset  %02X:%08lX\n", section, offset);
  // ThrPrintLogUnlocked is given the bare descriptor, so what is buffered must be in the file
  // first, or the sections would appear out of order.
  r.Flush();
  ThrPrintLogUnlocked(r.fd());
  Registers(r, uc);
  StackDump(r, c.sp);
  CallStack(r, c);
  r.printf("\n");
}

// The report file: the one opened ahead while it is still the same file,
// else opened now (*opened then tells the caller to close it).
int ReportFile(bool* opened) {
  *opened = false;
  struct stat st;
  if (g_fd >= 0 && fstat(g_fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino) return g_fd;
  if (!g_path[0]) return -1;
  const int fd = open(g_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_SYNC, kDataFileMode);
  *opened = fd >= 0;
  return fd;
}

void MSJUnhandledExceptionFilter(int sig, siginfo_t* si, void* uc) {
  const int savedErrno = errno;
  // Of several threads faulting together, exactly one sees 0 here and writes. The others must not
  // return or go on to raise, which could end the process halfway through the report.
  if (g_reporting.exchange(1) != 0) {
    for (;;) pause();  // another thread is reporting; the process ends with it
  }
  bool opened;
  const int fd = ReportFile(&opened);
  if (fd >= 0) {
    Report r(fd);
    GenerateExceptionReport(r, sig, si, uc);
    // r lives until the end of this block, after the close, so the buffer has to be emptied here;
    // the destructor then finds nothing to write.
    r.Flush();
    if (opened) close(fd);
  }
  // End the process with the signal's own action, without other handlers.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal is blocked while its own handler runs. Unless it is unblocked, raise would leave it
  // pending instead of ending the process at this point.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  errno = savedErrno;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == MSJUnhandledExceptionFilter;
}

void Install() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = MSJUnhandledExceptionFilter;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the reporter then ends the process instead of re-entering it.
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current;
    // On a second installation, through Reset, our own handler may be the current one. Saving it
    // would lose the action to go back to, and SetDefHandler would then put ours back. A foreign
    // handler set in the meantime becomes the new one to restore.
    if (sigaction(kSignals[i], nullptr, &current) == 0 && !IsOurs(current)) g_previous[i] = current;
    sigaction(kSignals[i], &sa, nullptr);
  }
  g_installed = true;
}

void TakeUtcOffset() {
  // The offset keeps this value until the next SetLogFileName or Reset, so a change to or from
  // summer time in between doesn't show in the report.
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
}

}  // namespace

void GetExceptionString(int sig, int code, char* out, size_t capacity) {
  struct Name {
    int sig, code;
    const char* text;
  };
  // The first match wins, so a signal's row with code 0, which accepts any code, has to come after
  // its specific ones. SIGSEGV with SEGV_ACCERR gets its own text; with a code not listed, it
  // becomes plain SIGSEGV.
  static const Name kNames[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SIGSEGV SEGV_ACCERR"},
      {SIGSEGV, 0, "SIGSEGV"},                       {SIGBUS, BUS_ADRALN, "SIGBUS BUS_ADRALN"},
      {SIGBUS, BUS_ADRERR, "SIGBUS BUS_ADRERR"},     {SIGBUS, BUS_OBJERR, "SIGBUS BUS_OBJERR"},
      {SIGBUS, 0, "SIGBUS"},                         {SIGILL, ILL_ILLOPC, "SIGILL ILL_ILLOPC"},
      {SIGILL, ILL_ILLOPN, "SIGILL ILL_ILLOPN"},     {SIGILL, ILL_ILLADR, "SIGILL ILL_ILLADR"},
      {SIGILL, ILL_ILLTRP, "SIGILL ILL_ILLTRP"},     {SIGILL, ILL_PRVOPC, "SIGILL ILL_PRVOPC"},
      {SIGILL, ILL_PRVREG, "SIGILL ILL_PRVREG"},     {SIGILL, ILL_COPROC, "SIGILL ILL_COPROC"},
      {SIGILL, ILL_BADSTK, "SIGILL ILL_BADSTK"},     {SIGILL, 0, "SIGILL"},
      {SIGFPE, FPE_INTDIV, "SIGFPE FPE_INTDIV"},     {SIGFPE, FPE_INTOVF, "SIGFPE FPE_INTOVF"},
      {SIGFPE, FPE_FLTDIV, "SIGFPE FPE_FLTDIV"},     {SIGFPE, FPE_FLTOVF, "SIGFPE FPE_FLTOVF"},
      {SIGFPE, FPE_FLTUND, "SIGFPE FPE_FLTUND"},     {SIGFPE, FPE_FLTRES, "SIGFPE FPE_FLTRES"},
      {SIGFPE, FPE_FLTINV, "SIGFPE FPE_FLTINV"},     {SIGFPE, FPE_FLTSUB, "SIGFPE FPE_FLTSUB"},
      {SIGFPE, 0, "SIGFPE"},                         {SIGTRAP, TRAP_BRKPT, "SIGTRAP TRAP_BRKPT"},
      {SIGTRAP, TRAP_TRACE, "SIGTRAP TRAP_TRACE"},   {SIGTRAP, 0, "SIGTRAP"},
      {SIGABRT, 0, "SIGABRT"},                       {SIGSYS, 0, "SIGSYS"},
  };
  if (capacity == 0) return;
  const char* text = nullptr;
  for (const Name& n : kNames) {
    if (n.sig != sig) continue;
    if (n.code == code || n.code == 0) {
      text = n.text;
      break;
    }
  }
  if (!text) text = sigdescr_np(sig);  // the system's text for any other signal
  if (!text) text = "";
  const size_t n = std::min(strlen(text), capacity - 1);
  memcpy(out, text, n);
  out[n] = 0;
}

std::string CrashReportDefaultPath(const std::string& exePath) {
  const size_t slash = exePath.rfind('/');
  const size_t dot = exePath.rfind('.');
  // A dot in a folder name doesn't count. /opt/app.bin gives /opt/app.RPT, while /opt/v1.2/app
  // and, with fewer than three characters after the dot, /opt/app.so give an empty path.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  if (exePath.size() - dot - 1 < 3) return "";
  return exePath.substr(0, dot + 1) + "RPT";
}

MSJExceptionHandler::MSJExceptionHandler() {
  // Made before Install, since the handler can read no doubtful memory without the pipe. One that
  // exists already is kept; if none can be made, both ends are set to -1, which ReadMemory checks.
  if (g_probe[0] < 0 && pipe2(g_probe, O_NONBLOCK | O_CLOEXEC) != 0) g_probe[0] = g_probe[1] = -1;
  // The handler runs on an alternate stack, so that a stack overflow of the
  // installing thread is reported too.
  static void* altStack = nullptr;
  if (!altStack) {
    void* p = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      altStack = p;
      stack_t ss;
      memset(&ss, 0, sizeof ss);
      ss.ss_sp = p;
      ss.ss_size = kAltStack;
      sigaltstack(&ss, nullptr);
    }
  }
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no null, hence the byte kept free. A path set earlier isn't replaced, and an
  // empty default means no report until SetLogFileName supplies a path.
  if (n > 0 && !g_path[0]) {
    exe[n] = 0;
    const std::string path = CrashReportDefaultPath(exe);
    if (path.size() < sizeof g_path) memcpy(g_path, path.c_str(), path.size() + 1);
  }
  TakeUtcOffset();
  Install();
  g_instance = this;
}

MSJExceptionHandler::~MSJExceptionHandler() {
  // At unload: the handlers must not outlive the library's code.
  SetDefHandler();
  if (g_instance != this) return;
  g_instance = nullptr;
  // Closed only after the handlers are gone, since they use all three. The -1 lets a later
  // constructor make a new pipe.
  for (int* fd : {&g_fd, &g_probe[0], &g_probe[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void MSJExceptionHandler::SetLogFileName(const char* path) {
  if (!path || strlen(path) >= sizeof g_path) return;
  // memmove, because path may be g_path itself, as returned by LogFileName. A null or overlong
  // path has already returned, leaving the previous one in force.
  memmove(g_path, path, strlen(path) + 1);
  if (g_fd >= 0) close(g_fd);
  // A report file that is there is held from now on; one that is not is
  // made only by a crash.
  g_fd = open(g_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_SYNC);
  struct stat st;
  if (g_fd >= 0 && fstat(g_fd, &st) == 0) {
    g_dev = st.st_dev;
    g_ino = st.st_ino;
  }
  TakeUtcOffset();
}

void MSJExceptionHandler::Reset() {
  TakeUtcOffset();
  Install();
}

void MSJExceptionHandler::SetDefHandler() {
  if (!g_installed) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

const char* MSJExceptionHandler::LogFileName() { return g_path; }

MSJExceptionHandler* CrashReporterInstall(const char* reportPath) {
  // The constructor, and with it Install, runs on the first call only; later calls just change the
  // report path.
  static MSJExceptionHandler reporter;  // until the library is unloaded
  g_instance = &reporter;
  reporter.SetLogFileName(reportPath);
  return &reporter;
}

MSJExceptionHandler* CrashReporter() { return g_instance; }
