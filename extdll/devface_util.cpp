// The framework's small services: kernel service table, trace lines, the
// process-wide lock, the device-type table and the text helpers.
#include <algorithm>
#include <chrono>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "CLocale.h"
#include "Clock.h"
#include "Cp1251.h"
#include "NumText.h"
#include "devface.h"
#include "devface_impl.h"

// ---- small helpers

uint32_t NowSec() { return static_cast<uint32_t>(ts::Now()); }

// Caps the meter's own clock at this machine's, so a meter that runs ahead can't stamp a reading
// in the future: 1000 against a local 990 gives 990. A slow meter's time passes unchanged.
uint32_t ReadingTime(uint32_t meterNow) { return std::min(meterNow, NowSec()); }

// Cuts src to fit and always writes the terminator. size must be at least 1, because size - 1
// would wrap at zero; GetKeyValue tests for that before it calls. The buffers must not overlap,
// since memcpy moves the bytes.
void Copy(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Saturates instead of wrapping: "3000000000" gives 2147483647. Text that doesn't start with a
// number gives 0, and anything after the digits is ignored, unlike in KeyNumber.
int32_t ToInt32(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

const KeyForm kKeyWhole{"целое число", "", false};
const KeyForm kKeyMillis{"число миллисекунд", " мс", false};
const KeyForm kKeySeconds{"число секунд", " с", false};
const KeyForm kKeyDays{"число дней", " дн.", false};
const KeyForm kKeyBits{"число (десятичное или 0x...)", "", true};

// The whole text must be the number: blanks, a plus sign or trailing letters make it fail. A minus
// works with decimal only, as "-0x10" stops at the x. *out is written on success alone, which
// TakeKey relies on to keep the value in force.
bool KeyNumber(const char* text, int64_t lo, int64_t hi, bool hex, int64_t* out) {
  if (!text) return false;
  const char* c = text;
  int base = 10;
  bool minus = false;
  if (hex && c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
    base = 16;
    c += 2;
  } else if (*c == '-') {
    minus = true;
    ++c;
  }
  // Catches the empty text as well as a lone "-" or "0x".
  if (!*c) return false;
  int64_t v = 0;
  for (; *c; ++c) {
    int digit;
    if (*c >= '0' && *c <= '9')
      digit = *c - '0';
    else if (base == 16 && *c >= 'a' && *c <= 'f')
      digit = *c - 'a' + 10;
    else if (base == 16 && *c >= 'A' && *c <= 'F')
      digit = *c - 'A' + 10;
    else
      return false;
    v = v * base + digit;
    // Tested after each digit, so v is at most 2^40 before the next multiplication and can't
    // overflow 64 bits however long the text is.
    if (v > (int64_t{1} << 40)) return false;  // far beyond any key's range
  }
  if (minus) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The caller puts the default into *out first: on a refusal it stays there and is what the warning
// reports as being in effect.
bool extdll::TakeKey(const char* key, const char* text, int64_t lo, int64_t hi, const KeyForm& form, int64_t* out) {
  if (KeyNumber(text, lo, hi, form.hex, out)) return true;
  // Bounds that cover the whole 32-bit range mean the key has no limits of its own, so the warning
  // leaves them out.
  if (lo <= INT32_MIN && hi >= INT32_MAX) {
    DLLMessage(MSG_WARNING, "Ключ %s='%s' не принят (нужно %s): действует %lld%s\n", key, text, form.what,
               static_cast<long long>(*out), form.unit);
    return false;
  }
  DLLMessage(MSG_WARNING, "Ключ %s='%s' не принят (нужно %s от %lld до %lld): действует %lld%s\n", key, text,
             form.what, static_cast<long long>(lo), static_cast<long long>(hi), static_cast<long long>(*out),
             form.unit);
  return false;
}

// ---- line-switch lists

namespace {

// One to five decimal digits.
bool SwitchNumber(const char** s, int* v) {
  int digits = 0;
  *v = 0;
  for (; **s >= '0' && **s <= '9'; ++*s) {
    // Leading zeros count too. The limit keeps the value at 99999 or less, well inside an int.
    if (++digits > 5) return false;
    *v = *v * 10 + (**s - '0');
  }
  return digits > 0;
}

}  // namespace

// Numbered, "@12!3,4@5!6" gives command 12 with n 3 and p1 4, then command 5 with n 6. On an error
// *bad points at the '@' position of the failing item, and the items before it stay in the list. A
// null or empty list is accepted, with *bad untouched.
SwitchError SwitchList(const char* list, bool numbered, std::vector<SwitchItem>* items, const char** bad) {
  items->clear();
  for (const char* s = list ? list : ""; *s;) {
    *bad = s;
    SwitchItem item;
    if (*s++ != '@') return kSwitchForm;
    if (numbered) {
      if (!SwitchNumber(&s, &item.command) || *s != '!') return kSwitchBang;
    } else {
      // *s is tested first so that s[1] is not read beyond the terminator.
      if (!*s || s[1] != '!') return kSwitchBang;
      item.letter = *s++;
    }
    ++s;
    if (!SwitchNumber(&s, &item.n)) return kSwitchForm;
    // Steps over the comma, then needs a number after it. Without a first comma the next test sees
    // the same character and fails too, so p2 can't appear without p1.
    if (*s == ',' && (++s, !SwitchNumber(&s, &item.p1))) return kSwitchForm;
    if (*s == ',' && (++s, !SwitchNumber(&s, &item.p2))) return kSwitchForm;
    if (*s && *s != '@') return kSwitchForm;
    items->push_back(item);
  }
  return kSwitchOk;
}

// ---- kernel services

KernelServices& Kernel() {
  // Built on the first call, so it can be used even while other static objects are still being
  // constructed.
  static KernelServices services;
  return services;
}

void SetKernelServices(const KernelExports& k) {
  KernelServices& s = Kernel();
  s.GetSPS = k.GetSPS;
  s.AllocPort = k.AllocPort;
  s.AllocPort2 = k.AllocPort2;
  s.DeallocPort = k.DeallocPort;
  s.ActivityPort = k.ActivityPort;
  s.PortTakenFromDead = k.PortTakenFromDead;
  s.PortLeftUnsettled = k.PortLeftUnsettled;
  s.ATModemStr = k.ATModemStr;
  s.ReduceSecond = k.ReduceSecond;
  // The one service with a built-in fallback; the others are stored as given, null included.
  s.Second2Ind = k.Second2Ind ? k.Second2Ind : &Second_to_Ind;
  s.ThrLog = k.ThrLog;
  s.RgGet = k.RgGet;
}

// ---- trace

void DebugMsg(const char* fmt, ...) {
  // Loaded once, so the pointer tested is the pointer called even if SetKernelServices replaces it
  // meanwhile.
  ThrLog_t log = Kernel().ThrLog.load();
  if (!log) return;
  char buf[1024];
  int n = snprintf(buf, sizeof buf, "%s: ", kDriverIdent.name ? kDriverIdent.name : "");
  // snprintf returns the length it wanted, or a negative number on failure. Clamped to 0..1023, n
  // leaves vsnprintf at least one byte.
  n = std::min(std::max(n, 0), static_cast<int>(sizeof buf) - 1);
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
  }
  va_end(ap);
  size_t len = strlen(buf);
  if (len == 0 || buf[len - 1] != '\n') {
    // In a full buffer the last character gives way, so that the newline and the terminator land
    // in the final two bytes.
    if (len >= sizeof buf - 1) len = sizeof buf - 2;
    buf[len] = '\n';
    buf[len + 1] = 0;
  }
  log(4, buf);
}

// ---- locks

namespace extdll_impl {

// Tries 200 times, 5 ms apart, so for about a second; then it traces the holder's tag and blocks
// until the lock is free. A thread that already holds the mutex gets it again at once.
void TakeLock(std::recursive_mutex& m, std::atomic<int>& holds, std::atomic<int>& holderTag,
              int tag, const char* timeoutText) {
  // Another thread of this process holds it: its time is real time, not the
  // line's, so the wait is on the real clock.
  bool got = false;
  for (int i = 0; i < 200 && !(got = m.try_lock()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!got) {
    DebugMsg(timeoutText, holderTag.load());
    m.lock();
  }
  // Only the outermost hold records its tag; nested ones leave it, so a timeout names the place
  // where the lock was first taken.
  if (holds.fetch_add(1) == 0) holderTag = tag;
}

// Call it once per TakeLock, on the same thread. The count must fall before the unlock: otherwise
// the next owner could still see 1 and leave the old tag in place.
void DropLock(std::recursive_mutex& m, std::atomic<int>& holds) {
  holds.fetch_sub(1);
  m.unlock();
}

}  // namespace extdll_impl

namespace {

std::recursive_mutex g_dbLock;
std::atomic<int> g_dbHolds{0};
// Atomic because a thread that timed out reads it without holding the lock.
std::atomic<int> g_dbTag{0};

}  // namespace

void _EnterDBLock(int tag) {
  extdll_impl::TakeLock(g_dbLock, g_dbHolds, g_dbTag, tag, "EnterDBLock() timeout, locked at line %d");
}

void LeaveDBLock() { extdll_impl::DropLock(g_dbLock, g_dbHolds); }

// ---- device types

const devtypes DevTypes[kDevTypeRows] = {
    {1, "ELVIN"},          {2, "INDIGO"},         {3, "SL7000"},       {4, "ZMB"},
    {5, "ABB"},            {123, "ABBEA"},        {6, "KASKAD"},       {7, "LZQM"},
    {13, "EPQM"},          {11, "EPQS"},          {8, "EMP"},          {12, "EMS"},
    {35, "GEM"},           {9, "ZMD"},            {52, "ZMR"},         {10, "ZMD"},
    {26, "FLOWTEK"},       {28, "OEVPT"},         {30, "OE22IZ"},      {27, "OE22FF"},
    {31, "OE22"},          {34, "MERKUR"},        {111, "CBASE"},      {112, "ENERGIA9"},
    {36, "KAMSTRUP_MC"},   {37, "MERKUR225"},     {117, "MERK_PLCII"}, {38, "NIK2303"},
    {51, "NIK2104"},       {39, "ELSTER_A1140"},  {41, "ELSTER_A1700"}, {40, "TRITON3000"},
    {113, "REGMIKSI"},     {42, "LZQJXC"},        {114, "UVR011"},     {115, "AKON"},
    {46, "MERKUR200"},     {47, "ELSTER_BRUMO"},  {116, "OBLIK_LO3T"}, {118, "ERGOM115"},
    {53, "APATOR_LQMIII"}, {119, "EKT"},          {120, "ISKRA"},      {121, "NP03"},
    {122, "POTOK-DN"},     {56, "ZxB-METCOM"},    {0, "UNKNOWN"},
};

// The search ends at the row with code 0, so that row must stay last. Names don't map back to one
// code: 9 and 10 both give "ZMD".
const char* DevTypeName(uint32_t code) {
  for (const devtypes& row : DevTypes) {
    if (row.code == 0) break;
    if (row.code == code) return row.name;
  }
  return "UNKNOWN";
}

// ---- text helpers

namespace {
// A byte that ends an unquoted value: a blank, a control character or any
// byte from 0x80 up (read as a signed character, 32 or less).
bool WordEndByte(char c) { return static_cast<signed char>(c) <= 32; }
}  // namespace

// All bits set is a NaN, which compares unequal even to itself, so NoInfo has to compare the bits.
// Other NaNs don't count as missing.
void NoInfoSet(double* v) { std::memset(v, 0xFF, sizeof *v); }

int NoInfo(const double* v) {
  uint64_t bits;
  std::memcpy(&bits, v, sizeof bits);
  return bits == UINT64_MAX;
}

char* ChkString(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (*p == '"') *p = '\'';
  return text;
}

Quoted::Quoted(const char* text) {
  size_t n = 0;
  for (const char* p = text ? text : ""; *p && n + 1 < sizeof buf; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // The unsigned byte keeps Cyrillic letters, 0x80 and up, from being dropped as control
    // characters.
    if (c < 32 || c == 127) continue;
    buf[n++] = c == '"' ? '\'' : *p;
  }
  buf[n] = 0;
}

std::string LineWord(const char* text) {
  const Quoted q(text);
  // As the one writer quotes (KeyText.h); the text holds no quote and no
  // control byte, so the quoted form always reads back whole.
  bool plain = !KeyValueNeedsQuotes(q.buf);
  // Looks at the original text as well: one whose quote was replaced or control byte dropped is
  // quoted even if the cleaned form could stand bare.
  for (const char* p = text ? text : ""; *p && plain; ++p) plain = *p != '"' && static_cast<unsigned char>(*p) >= 32;
  if (plain) return q.buf;
  return std::string("\"") + q.buf + "\"";
}

// A single-precision value is narrowed back first: 0.1f held as a double is 0.10000000149..., and
// the double's digits would show that tail.
char* Dbl2Str(char* out, size_t size, Reading v) {
  return v.single ? ShortestFloat(out, size, static_cast<float>(v.value)) : ShortestDouble(out, size, v.value);
}

Reading ScaledTen(Reading v, int exp10) {
  if (exp10 == 0) return v;
  if (!v.single || !std::isfinite(v.value)) {
    // Divides because 10^3 is exact in binary while 10^-3 is not.
    if (exp10 < 0) return v.value / std::pow(10.0, -exp10);
    return v.value * std::pow(10.0, exp10);
  }
  // The float's shortest digits with the exponent moved, read as a double.
  char text[64];
  // For 0.1f and exp10 3 the text "1e-01" becomes "1e2" and reads back as exactly 100, where
  // multiplying would give 100.00000149.
  const auto r = std::to_chars(text, text + 40, static_cast<float>(v.value), std::chars_format::scientific);
  *r.ptr = 0;
  char* e = strchr(text, 'e');
  if (!e) return v.value;
  snprintf(e, 16, "e%d", atoi(e + 1) + exp10);
  double d = v.value;
  std::from_chars(text, text + strlen(text), d);
  return d;
}

void PrintDiffTime(int seconds, char* out, size_t size) {
  if (!out || size == 0) return;
  // Widened before the sign is dropped, since negating INT_MIN as an int overflows. For example,
  // -90061 prints as "-1дн 01ч 01м 01с".
  int64_t s = seconds;
  const char sign = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  char days[32] = "";
  if (s > 86400) {
    snprintf(days, sizeof days, "%" PRId64 "дн ", s / 86400);
    s %= 86400;
  }
  snprintf(out, size, "%c%s%02dч %02dм %02dс", sign, days, static_cast<int>(s / 3600 % 24),
           static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
}

namespace {

bool WordEnd(char c) { return WordEndByte(c); }

}  // namespace

namespace extdll_impl {

namespace {

// The text's pairs as the one reader reads a device string; false when it
// does not parse.
bool ParseCopy(const char* text, std::vector<char>* copy, std::vector<KeyPar>* pairs) {
  // Parsing writes into its text, so it gets a copy, terminator included. The pairs point into
  // that copy, which must outlive them.
  copy->assign(text, text + strlen(text) + 1);
  pairs->resize(copy->size() / 2 + 2);
  return Syntax(copy->data(), pairs->data(), static_cast<int>(pairs->size())) >= 0;
}

}  // namespace

// Returns a place in the caller's text, not in the copy; a repeated key yields its last value, as
// in GetKeyValue. For A=1 B="x y" and key B the value starts at offset 7, and the result is offset
// 6, the quote.
const char* FindKey(const char* text, const char* key) {
  std::vector<char> copy;
  std::vector<KeyPar> pairs;
  if (!text || !key || !ParseCopy(text, &copy, &pairs)) return nullptr;
  const char* found = nullptr;
  for (const KeyPar* p = pairs.data(); p->key; ++p) {
    if (Cp1251StrICmp(p->key, key) != 0) continue;
    const size_t at = static_cast<size_t>(p->value - copy.data());
    // A quoted value: its opening quote stands just before it (the reader
    // overwrites the '=' or blanks before any other value).
    found = text + at - (at > 0 && p->value[-1] == '"' ? 1 : 0);
  }
  return found;
}

// Takes what FindKey returns. The quotes aren't counted, so a quoted value's characters begin at
// value + 1; without a closing quote it runs to the end of the text.
size_t ValueLength(const char* value, bool* quoted) {
  *quoted = *value == '"';
  if (*quoted) {
    const char* end = KeyClosingQuote(value + 1);
    return end ? static_cast<size_t>(end - value - 1) : strlen(value + 1);
  }
  size_t n = 0;
  while (!WordEnd(value[n]) && value[n] != '&') ++n;
  return n;
}

}  // namespace extdll_impl

// Returns 1 when the key is present, even if its value is cut to fit. out may be null to test for
// presence alone, and is emptied first so that a failure leaves no old text.
int GetKeyValue(const char* text, const char* key, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!text || !key) return 0;
  std::vector<char> copy;
  std::vector<KeyPar> pairs;
  if (!extdll_impl::ParseCopy(text, &copy, &pairs)) return 0;
  const char* value = nullptr;
  for (const KeyPar* p = pairs.data(); p->key; ++p)
    if (Cp1251StrICmp(p->key, key) == 0) value = p->value;
  if (!value) return 0;
  if (out && size) extdll_impl::Copy(out, size, value);
  return 1;
}

int Syntax(char* text, KeyPar* pairs, int capacity) { return KeySyntax(text, pairs, capacity, kKeyDeviceString); }

// Matches inside the name and ignores case, so it errs towards secret: "MONKEY" counts because it
// contains KEY. A null key is not secret.
bool SecretKey(const char* key) {
  std::string k = key ? key : "";
  for (char& c : k) c = static_cast<char>(Cp1251Upper(static_cast<unsigned char>(c)));
  static const char* const kWords[] = {"PAS", "PSW", "PWD", "SECRET", "KEY", "PAROL", "ПАРОЛ", "TOKEN", "AUTH"};
  for (const char* w : kWords)
    if (k.find(w) != std::string::npos) return true;
  // Within two typing slips of PASSW.
  const std::string passw = "PASSW";
  // Edit distance in a single row: row[j] compares the key read so far with the first j letters of
  // PASSW, and diag keeps the previous row's value at j - 1 before it is overwritten.
  std::vector<size_t> row(passw.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= k.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= passw.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (k[i - 1] == passw[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  // "PSSWD" lacks an A and has an extra D, so its distance is 2 and it counts. The whole key is
  // compared, so one longer than seven characters can't pass here.
  return row[passw.size()] <= 2;
}
