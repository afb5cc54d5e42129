#include "base/Portable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "CLocale.h"
#include "Cp1251.h"
#include "base/ThrLog.h"
#include "TsError.h"
#include "base/mem.h"

// ---- key=value lines ----

int Syntax(char* line, KeyPar* pairs, int capacity) { return KeySyntax(line, pairs, capacity, kKeyLine); }

int SyntaxHttp(char* text, KeyPar* pairs, int capacity) {
  if (!pairs || capacity < 1) return -1;
  pairs[0] = {nullptr, nullptr};
  if (!text) return 0;
  int n = 0;
  char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\r') *p++ = 0;
    if (*p == 0) return n;
    if (n + 1 >= capacity) return -1;
    char* key = p;
    while (*p && *p != ':') ++p;
    if (!*p) return -1;
    *p++ = 0;
    while (*p == ' ' || *p == '\t') *p++ = 0;
    char* value = p;
    while (static_cast<unsigned char>(*p) >= 32 && static_cast<unsigned char>(*p) < 128) ++p;
    Cp1251StrUpper(key);
    pairs[n++] = {key, value};
    pairs[n] = {nullptr, nullptr};
  }
}

// ---- trace ----

void DebugMsg(const char* fmt, ...) {
  char buf[1026];
  va_list ap;
  va_start(ap, fmt);
  int n;
  {
    ScopedCLocale c;
    n = std::vsnprintf(buf, 1025, fmt, ap);
  }
  va_end(ap);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), size_t{1024});
  buf[len] = 0;
  if (len == 0 || buf[len - 1] != '\n') {
    buf[len++] = '\n';
    buf[len] = 0;
  }
  ThrLog(2, buf);
}

void ThreadLog(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    std::vsnprintf(buf, sizeof buf, fmt, ap);
  }
  va_end(ap);
  ThrLog(2, buf);
}

// ---- files and system ----

std::FILE* FopenData(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
  switch (mode[0]) {
    case 'w': flags |= O_CREAT | O_TRUNC; break;
    case 'a': flags |= O_CREAT | O_APPEND; break;
    default: return std::fopen(path, mode);  // reading creates nothing
  }
  const int fd = open(path, flags | O_CLOEXEC, kDataFileMode);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

bool CreateDataFile(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDataFileMode);
  if (fd >= 0) return close(fd) == 0;
  return errno == EEXIST;
}

namespace {

bool MakeDir(const char* dir) {
  if (mkdir(dir, kDataDirMode) == 0) return true;
  int err = errno;
  struct stat st;
  if (err == EEXIST) {
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    err = ENOTDIR;
  }
  DebugMsg("CreatePath(): _mkdir(%s) errno=(%d)", dir, err);
  return false;
}

// Windows wildcards: '*' any run, '?' one character.
bool WildMatch(const char* pat, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat == '?' || *pat == *name) {
      ++pat;
      ++name;
    } else if (star) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == 0;
}

}  // namespace

int CreatePath(char* path) {
  if (!path || !*path) return -1;
  for (char* p = path; *p; ++p)
    if (*p == '\\') *p = '/';
  // Every folder above, then the folder itself; the root is never made.
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = 0;
    bool ok = MakeDir(path);
    *p = '/';
    if (!ok) return -1;
  }
  return MakeDir(path) ? 0 : -1;
}

int RemoveByMask(const char* mask) {
  if (!mask || !*mask) return 0;
  std::string m(mask);
  for (char& c : m)
    if (c == '\\') c = '/';
  size_t slash = m.rfind('/');
  std::string folder = slash == std::string::npos ? "" : m.substr(0, slash + 1);
  std::string pat = slash == std::string::npos ? m : m.substr(slash + 1);
  if (pat == "*.*") pat = "*";
  DIR* d = opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return 0;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!WildMatch(pat.c_str(), e->d_name)) continue;
    if (unlink((folder + e->d_name).c_str()) == 0) ++count;
  }
  closedir(d);
  return count;
}

int GetSysErr(char* buf, int len) {
  int err = errno;
  if (buf && len > 0) {
    char tmp[256];
    const char* text = strerror_r(err, tmp, sizeof tmp);
    std::snprintf(buf, static_cast<size_t>(len), "%s", text ? text : "");
  }
  return err;
}

struct tm* GMTime(const time_t* t) {
  thread_local struct tm result;
  if (!t || *t < 1) return nullptr;
  return gmtime_r(t, &result);
}

char* BuildCommandLine(const char* const* args) {
  std::string line;
  for (int i = 0; args && args[i]; ++i) {
    if (i > 0) line += ' ';
    bool quote = i == 0 && std::strchr(args[i], ' ');
    if (quote) line += '"';
    line += args[i];
    if (quote) line += '"';
  }
  return _Strdup_dbg(line.c_str(), __FILE__, __LINE__);
}

// ---- sorted arrays ----

void* bsearch_and_ins(const void* elem, void* array, int count, size_t size,
                      int (*cmp)(const void* elem, const void* element)) {
  char* a = static_cast<char*>(array);
  if (count <= 0) {
    std::memcpy(a, elem, size);
    return nullptr;
  }
  char* last = a + static_cast<size_t>(count - 1) * size;
  int c = cmp(elem, last);
  if (c == 0) return last;
  if (c > 0) {
    std::memcpy(last + size, elem, size);
    return nullptr;
  }
  size_t lo = 0, n = static_cast<size_t>(count - 1);
  while (n > 0) {
    size_t half = n / 2;
    char* probe = a + (lo + half) * size;
    int r = cmp(elem, probe);
    if (r == 0) return probe;
    if (r > 0) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  std::memmove(a + (lo + 1) * size, a + lo * size, (static_cast<size_t>(count) - lo) * size);
  std::memcpy(a + lo * size, elem, size);
  return nullptr;
}

uint32_t* bsearch_and_ins4(const uint32_t* key, uint32_t* array, int count) {
  return static_cast<uint32_t*>(bsearch_and_ins(key, array, count, sizeof(uint32_t), [](const void* x, const void* y) {
    uint32_t a = *static_cast<const uint32_t*>(x), b = *static_cast<const uint32_t*>(y);
    return a < b ? -1 : a > b ? 1 : 0;
  }));
}

// ---- bit arrays ----

int BitSearch(const void* bits, int from, int to) {
  if (from < 0) from = 0;
  const uint8_t* b = static_cast<const uint8_t*>(bits);
  for (int n = from; n < to;) {
    if ((n & 7) == 0 && b[n >> 3] == 0) {  // whole zero byte
      n += 8;
      continue;
    }
    if (BitTst(b, n)) return n;
    ++n;
  }
  return -1;
}

int Bit1st(const void* bits, int nbits) {
  if (nbits <= 0) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(bits);
  int last = (nbits - 1) / 8;  // bytes past the last bit are not read
  int i = 0;
  while (i <= last && b[i] == 0) ++i;
  if (i > last) return -1;
  for (int n = i * 8; n < nbits; ++n)
    if (BitTst(b, n)) return n;
  return -1;
}

// ---- texts ----

char* strupc(char* text) { return Cp1251StrUpper(text); }

char* SafeStr(char* text) {
  if (text)
    for (char* p = text; *p; ++p)
      if (*p == '"' || *p == '\'') *p = '\x94';
  return text;
}

namespace {

constexpr double kMax = 9999999999999.0;

double Clamp(double v) {
  if (std::fabs(v) < 1e-11) return 0.0;
  if (v > kMax) return kMax;
  if (v < -kMax) return -kMax;
  return v;
}

// Cuts trailing zeros after the point `dp`, then a bare trailing point.
void CutZeros(char* s, char dp) {
  if (!std::strchr(s, dp)) return;
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == '0') s[--n] = 0;
  if (n > 0 && s[n - 1] == dp) s[--n] = 0;
}

// "%f" text with ',' turned into '.' and trailing zeros cut.
void FormatF(char* buf, size_t len, double v) {
  {
    ScopedCLocale c;
    std::snprintf(buf, len, "%f", v);
  }
  for (char* p = buf; *p; ++p)
    if (*p == ',') *p = '.';
  CutZeros(buf, '.');
}

// 10^n for n from -10 to 9.
constexpr double kMlt[] = {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
                           1e0,   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};
double Mlt(int n) { return kMlt[n + 10]; }

}  // namespace

char* Dbl2Str(char* buf, double v, char dp) {
  FormatF(buf, kNumText, Clamp(v));
  if (char* point = std::strchr(buf, '.')) *point = dp;
  return buf;
}

char* PrintF(char* buf, size_t len, double v) {
  if (!buf || len == 0) return buf;
  FormatF(buf, len, v);
  return buf;
}

char* Dbl2StrN(char* buf, double v, int digits, char dp, int keepzeros) {
  if (digits > 9) digits = 9;
  {
    ScopedCLocale c;
    std::snprintf(buf, kNumText, "%.*f", digits, Clamp(v));
  }
  for (char* p = buf; *p; ++p)
    if ((*p < '0' || *p > '9') && *p != '-') *p = dp;
  if (!keepzeros) CutZeros(buf, dp);
  if (std::strcmp(buf, "-0") == 0) std::strcpy(buf, "0");
  return buf;
}

char* Dbl2StrN2(char* buf, int64_t v, int digits, char dp, int keepzeros) {
  if (digits < 0) digits = 0;
  if (digits > 18) digits = 18;
  char* out = buf;
  if (v == 0) {
    *out++ = '0';
    if (keepzeros && digits > 0) {
      *out++ = dp;
      for (int i = 0; i < digits; ++i) *out++ = '0';
    }
    *out = 0;
    return buf;
  }
  if (v < 0) *out++ = '-';
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char num[24];
  int len = std::snprintf(num, sizeof num, "%" PRIu64, mag);
  if (digits == 0) {
    std::memcpy(out, num, static_cast<size_t>(len) + 1);
    return buf;
  }
  if (digits < len) {
    std::memcpy(out, num, static_cast<size_t>(len - digits));
    out += len - digits;
    *out++ = dp;
    std::memcpy(out, num + len - digits, static_cast<size_t>(digits));
    out += digits;
  } else {
    *out++ = '0';
    *out++ = dp;
    for (int i = 0; i < digits - len; ++i) *out++ = '0';
    std::memcpy(out, num, static_cast<size_t>(len));
    out += len;
  }
  *out = 0;
  if (!keepzeros) CutZeros(buf, dp);
  return buf;
}

double Round(double x, int digits, int mode) {
  if (digits < -9 || digits > 9) throw TsError("Round(x,n) error");
  double m = Mlt(digits);
  double t = x * m;
  if (mode == 0)
    t = t < 0 ? std::ceil(t - 0.5) : std::floor(t + 0.5);
  else
    t = t < 0 ? std::ceil(t) : std::floor(t);
  return t / m;
}

double RoundLim(int n) {
  if (n >= -9 && n <= 10) return Mlt(-n);
  return std::pow(10.0, -n);
}
