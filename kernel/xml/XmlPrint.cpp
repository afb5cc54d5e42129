// The answer vocabulary: time texts, the writers of value lines and their reader.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CLocale.h"
#include "Clock.h"
#include "NumText.h"
#include "base/SMsg.h"
#include "base/TIMES.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/XmlReads.h"

namespace {

// A line is closed once its text is longer than this.
constexpr size_t kLineMax = 512;
// Periods a periodic line may skip ahead (each gap an empty item).
constexpr int kMaxStep = 5;

uint32_t NowSec() { return static_cast<uint32_t>(ts::Now()); }

// "MONTHn", "DAYn", "HOURn": the period code, the count behind the word and
// where that count's text begins.
bool RelativeWord(const char* text, int* period, int* n, const char** count = nullptr) {
  // No word is the beginning of another, so the order of the table does not matter.
  static const struct {
    const char* word;
    int period;
  } kWords[] = {{"MONTH", PERIOD_MONTH}, {"DAY", PERIOD_DAY}, {"HOUR", 3600}};
  for (const auto& w : kWords) {
    const size_t len = std::strlen(w.word);
    // Only the beginning is compared, without regard to case. atoi gives 0 for a missing or
    // unreadable count, so a caller that must refuse those has to examine `count` itself.
    if (strncasecmp(text, w.word, len) == 0) {
      *period = w.period;
      *n = std::atoi(text + len);
      if (count) *count = text + len;
      return true;
    }
  }
  return false;
}

void AppendValue(std::string& line, double v, ValueDigits digits) {
  // Sized for the longer of the two forms, as either may be written.
  char buf[kPrintF > kShortestDouble ? kPrintF : kShortestDouble];
  line += digits == ValueDigits::Exact ? ShortestDouble(buf, sizeof buf, v) : _PrintF(buf, v);
}

std::string TimeText(uint32_t t) {
  char buf[32];
  PrintT(buf, t, 0);
  return buf;
}

// kXmlAlwaysNew gives each line its own `v`; without it several lines of one par could end up in
// the same element.
void NewLine(zelxml* doc, xmlNodePtr par, const std::string& line) {
  doc->SetContent(doc->NodeCreate(par, "v", kXmlAlwaysNew), line.c_str());
}

bool IsNumChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

// The lenient reader: text it cannot use gives the current time instead of an error.
// XmlRequestTime and XmlTimeExact are the strict ones.
uint32_t XmlTime(const char* text, const char* form) {
  const uint32_t now = NowSec();
  if (!text) return now;
  if (strcasecmp(text, "CURRENT") == 0) return now;
  int period = 0, n = 0;
  // Relative words are recognised before `form` is looked at. "DAY1" becomes a shift of -1 day
  // from now.
  if (RelativeWord(text, &period, &n)) return ReduceSecond(now, period, -n);
  switch (form ? form[0] : 0) {
    case 't': {
      // The presets stand for fields the text does not give, so a bare year means 1 January,
      // 00:00:00. A year still 0 afterwards marks text that held no date.
      int y = 0, m = 1, d = 1, H = 0, M = 0, S = 0;
      ParseDate(text, &y, &m, &d, &H, &M, &S);
      if (y == 0) return now;
      return MakeSecGMT(y, m, d, H, M, S);
    }
    case 'h':
    case 'o': {
      char* end = nullptr;
      errno = 0;
      // 'h' reads hexadecimal seconds, 'o' decimal ones. The explicit bound is needed where
      // unsigned long is wider than 32 bits.
      const unsigned long v = std::strtoul(text, &end, form[0] == 'h' ? 16 : 10);
      if (end == text || errno || v > 0xFFFFFFFFul) return now;
      return static_cast<uint32_t>(v);
    }
    default:
      return now;
  }
}

namespace {

// A run of decimal digits at p: how many (p moves past them).
size_t Digits(const char*& p) {
  const char* s = p;
  while (*p >= '0' && *p <= '9') ++p;
  return static_cast<size_t>(p - s);
}

// The shapes ParseDate reads in full: a date of 4, 6 or 8 digits, or of one
// to three numbers joined by one kind of separator ('-', '/' or '.'); after a
// 'T' nothing, 2, 4 or 6 digits, or one to three numbers joined by ':' (the
// seconds with a fraction). Anything past them would be passed over.
// With `fullDate` the date must hold year, month and day: 8 digits or three
// numbers.
bool WholeDateText(const char* text, bool fullDate) {
  // Checks the shape alone; whether the month or the hour exists is left to NamedTime.
  const char* p = text;
  const size_t lead = Digits(p);
  if (!lead) return false;
  if (*p == '-' || *p == '/' || *p == '.') {
    const char sep = *p;
    int groups = 1;
    // groups counts the numbers read so far, the first included: "2024-03-05" leaves the loop with
    // 3, and a fourth number or an empty one is refused. A change of separator ends the loop and
    // fails at the 'T' test.
    for (; *p == sep; ++groups) {
      ++p;
      if (groups == 3 || !Digits(p)) return false;
    }
    if (fullDate && groups != 3) return false;
  } else if (lead != 8 && (fullDate || (lead != 4 && lead != 6))) {
    return false;
  }
  if (!*p) return true;
  if (*p++ != 'T') return false;
  const size_t hours = Digits(p);
  // Without colons the digits must form whole pairs: "T", "T10", "T1030" and "T103015" pass,
  // "T103" does not.
  if (*p != ':') return !*p && hours % 2 == 0 && hours <= 6;
  if (!hours) return false;
  for (int groups = 1; *p == ':'; ++groups) {
    ++p;
    if (groups == 3 || !Digits(p)) return false;
  }
  if (*p == '.') {
    ++p;
    if (!Digits(p)) return false;
  }
  return !*p;
}

// The time a whole date-time text names (UTC, or local time with `local`),
// its fields in their ranges (none rolls over into the next) and within
// 1970..2106; false otherwise.
bool NamedTime(const char* text, int64_t* out, bool local = false, bool fullDate = false) {
  if (!text || !WholeDateText(text, fullDate)) return false;
  // Year, month, day, hour, minute, second. The presets make "2024" mean the first second of that
  // year.
  int f[6] = {0, 1, 1, 0, 0, 0};
  ParseDate(text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  if (f[0] < 1970 || f[0] > 2106) return false;
  struct tm tmv = {};
  tmv.tm_year = f[0] - 1900;
  tmv.tm_mon = f[1] - 1;
  tmv.tm_mday = f[2];
  tmv.tm_hour = f[3];
  tmv.tm_min = f[4];
  tmv.tm_sec = f[5];
  // timegm rolls impossible fields over instead of failing, so the result is converted back and
  // compared. 20230230 comes back as 2 March 2023, differs in month and day, and is refused.
  const int64_t t = timegm(&tmv);
  struct tm back;
  const time_t tt = static_cast<time_t>(t);
  // The year test lets all of 2106 through; this one cuts it where 32-bit seconds end.
  if (t < 0 || t > 0xFFFFFFFFll || !gmtime_r(&tt, &back)) return false;
  const int g[6] = {back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec};
  for (int i = 0; i < 6; ++i)
    if (f[i] != g[i]) return false;
  // The fields were checked as UTC, which is enough to prove that the date exists; only now are
  // they turned into local time. MakeSec answering 0 counts as failure.
  if (local) {
    const uint32_t lt = MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]);
    if (!lt) return false;
    *out = lt;
    return true;
  }
  *out = t;
  return true;
}

// A whole signed decimal that fits an int.
bool WholeInt(const char* text, int* n) {
  int64_t v = 0;
  if (!XmlWholeNumber(text, INT_MIN, INT_MAX, XmlNumForm::Dec, &v)) return false;
  *n = static_cast<int>(v);
  return true;
}

// Letters are decoded whatever the base; XmlWholeNumber refuses a digit that is not below its
// base.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A request text in an error message: plain characters, at most 64 (it may
// come from the command string or from the document).
std::string Shown(const char* text) {
  // Bytes outside printable ASCII become '?', so a control character or a letter of another
  // alphabet cannot distort the message.
  std::string shown;
  for (const char* p = text; *p && shown.size() < 64; ++p)
    shown += static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7F ? *p : '?';
  return shown;
}

}  // namespace

bool XmlTimeExact(const char* text, uint32_t* out) {
  int64_t t = 0;
  // Time 0 is refused along with unreadable text, since 0 serves as "no time" for a value line's
  // base. `out` is written only on success.
  if (!NamedTime(text, &t) || t < 1) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

// Accepts CURRENT, a relative word or a whole date, and throws for the rest, null and empty text
// included.
uint32_t XmlRequestTime(const char* name, const char* text) {
  const char* t = text ? text : "";
  if (strcasecmp(t, "CURRENT") == 0) return NowSec();
  int period = 0, n = 0;
  int64_t named = 0;
  const char* count = nullptr;
  // A text that starts with a relative word is never tried as a date: "DAYx" fails the count and
  // goes straight to the error. INT_MIN is excluded because negating it would overflow.
  if (RelativeWord(t, &period, &n, &count)) {
    // ReduceSecond answers 0 for a shift beyond its years.
    if (WholeInt(count, &n) && n > INT_MIN)
      if (const uint32_t r = ReduceSecond(NowSec(), period, -n)) return r;
  } else if (NamedTime(t, &named)) {
    return static_cast<uint32_t>(named);
  }
  TsThrow("%s='%s': no such time", name, Shown(t).c_str());
}

bool XmlWholeNumber(const char* text, int64_t min, int64_t max, XmlNumForm form, int64_t* out) {
  if (!text) return false;
  const char* p = text;
  unsigned base = 10;
  bool negative = false;
  // The hexadecimal prefix is tested before the sign, so a number has one or the other: "-0x10"
  // stops at its 'x' and is refused.
  if (form == XmlNumForm::DecHex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (*p == '+' || *p == '-') {
    negative = *p++ == '-';
  }
  // Refuses empty text, a lone sign and a bare "0x".
  if (!*p) return false;
  uint64_t v = 0;
  for (; *p; ++p) {
    const int d = HexValue(*p);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Tests for overflow before multiplying. In base 10, with v at 1844674407370955161, a digit 5
    // still gives UINT64_MAX, while a digit 6 is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) return false;
    v = v * base + static_cast<unsigned>(d);
  }
  // The negative side reaches one further, so that INT64_MIN can be read.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (v > limit) return false;
  // Negated as unsigned, since the magnitude of INT64_MIN has no positive int64_t.
  const int64_t n = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

int64_t XmlNumberAttr(xmlNodePtr node, const KeyPar* keys, const char* name, int64_t dflt, int64_t min,
                      int64_t max, XmlNumForm form) {
  const char* text = TesmoraXmlAttr(node, keys, name);
  // The default stands in only for an absent attribute; an empty one is an error. The default
  // itself is not held against min and max.
  if (!text) return dflt;
  int64_t n = 0;
  if (!XmlWholeNumber(text, min, max, form, &n)) TsThrow("%s='%s' is no number", name, Shown(text).c_str());
  return n;
}

// Always throws. XmlNumberProp and XmlDecimalProp rely on that: if it returned, they would hand
// back 0 as though it had been read.
void XmlBadNumberProp(xmlNodePtr node, const char* name, const char* text) {
  const char* element = node ? zelxml::Name(node) : "";
  TsThrow("%s.%s='%s' is no number", Shown(element ? element : "").c_str(), name, Shown(text ? text : "").c_str());
}

int64_t XmlNumberProp(xmlNodePtr node, const char* name, int64_t dflt, int64_t min, int64_t max, XmlNumForm form) {
  const char* text = node ? zelxml::GetPropA(node, name) : nullptr;
  if (!text) return dflt;
  int64_t n = 0;
  if (!XmlWholeNumber(text, min, max, form, &n)) XmlBadNumberProp(node, name, text);
  return n;
}

bool XmlDecimalNumber(const char* text, double* out) {
  if (!text) return false;
  // Walks the whole text first, so that only plain decimals reach the conversion: ".5", "5." and
  // "1e3" pass, while "inf", "nan", leading spaces and hexadecimal do not.
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) ++digits;
  if (*p == '.')
    for (++p; *p >= '0' && *p <= '9'; ++p) ++digits;
  // At least one digit is needed on either side of the point, so "." and "-" are refused.
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p) return false;
  // from_chars: a subnormal number is a number (strtod says ERANGE for it);
  // one beyond the doubles is not.
  const char* first = *text == '+' ? text + 1 : text;
  double v = 0;
  // from_chars accepts a leading '-' but no '+', hence the start moved past a plus sign. It must
  // also stop exactly where the walk above did.
  const auto r = std::from_chars(first, p, v);
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

double XmlDecimalProp(xmlNodePtr node, const char* name, double dflt) {
  const char* text = node ? zelxml::GetPropA(node, name) : nullptr;
  if (!text) return dflt;
  double v = 0;
  if (!XmlDecimalNumber(text, &v)) XmlBadNumberProp(node, name, text);
  return v;
}

bool XmlSwitch(xmlNodePtr node, const KeyPar* keys, const char* name, bool dflt) {
  // Each nonzero integer means on, -1 included; words such as "yes" are refused as no number.
  return XmlNumberAttr(node, keys, name, dflt ? 1 : 0, INT_MIN, INT_MAX) != 0;
}

// Like XmlRequestTime but for day requests: the relative words go through ScanDate, and a date
// must give year, month and day and is taken as local time.
uint32_t XmlRequestDay(const char* name, const char* text) {
  const char* t = text ? text : "";
  // Filled only to prove that the count behind DAY or MONTH is a whole number; ScanDate reads the
  // text again for itself.
  int n = 0;
  int64_t named = 0;
  const bool word = strcasecmp(t, "CURDAY") == 0 || strcasecmp(t, "LASTDAY") == 0 ||
                    strcasecmp(t, "LASTMON") == 0 || (std::strncmp(t, "DAY", 3) == 0 && WholeInt(t + 3, &n)) ||
                    (std::strncmp(t, "MONTH", 5) == 0 && WholeInt(t + 5, &n));
  if (word) {
    // ScanDate answers 0 for a shift beyond its years.
    if (const uint32_t r = ScanDate(t)) return r;
  } else if (NamedTime(t, &named, true, true)) {
    return static_cast<uint32_t>(named);
  }
  TsThrow("%s='%s': no such time", name, Shown(t).c_str());
}

// Resolves each `from` and `to` of the selected devices and their pars and drops the result: the
// call exists for the exception a bad time raises.
void XmlCheckSelectTimes(xmlNodePtr query) {
  xmlNodePtr select = XmlOne(query, "select");
  for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d)) {
    if (!XmlIs(d, "device")) continue;
    for (const char* name : {"from", "to"})
      if (const char* v = zelxml::GetPropA(d, name)) XmlRequestTime(name, v);
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      for (const char* name : {"from", "to"})
        if (const char* v = zelxml::GetPropA(p, name)) XmlRequestTime(name, v);
    }
  }
}

// Returns a pointer to the last character written, or buf itself when the text is empty. buf needs
// room for 32 bytes.
char* PrintT(char* buf, uint32_t time, int local) {
  char text[128];
  const int len = local ? FormatTime(text, "%Y%m%dT%H%M%S", time) : FormatTimeGMT(text, "%Y%m%dT%H%M%S", time);
  // A failed or overlong result becomes an empty text.
  size_t n = len > 0 && len < 32 ? static_cast<size_t>(len) : 0;
  std::memcpy(buf, text, n);
  buf[n] = 0;
  // Cuts zero pairs from the end: 20240305T103000 becomes 20240305T1030, and midnight becomes
  // 20240305T. The 'T' itself stops the loop, so the zeros of the date are never reached.
  if (std::strchr(buf, 'T'))
    while (n >= 2 && buf[n - 1] == '0' && buf[n - 2] == '0') n -= 2;
  buf[n] = 0;
  return n ? buf + n - 1 : buf;
}

// Only a line's first value carries a time; each later one is placed by the commas before it. With
// hourly values 1, 2 and 3 at 10:00, 11:00 and 13:00 the line is "20240305T10:1,2,,3".
void PeriodicalLines(uint32_t period, const xmlv::trend* pts, uint32_t n, ValueDigits digits,
                     const ValueLineSink& put) {
  std::string line;
  int last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t t = pts[i].time;
    const double v = pts[i].value;
    const int index = Second2IndGmt(t, static_cast<int>(period));
    const int step = index - last;
    // A step below 1 is a repeated or earlier period, which commas cannot express, so it opens a
    // new line with its own time.
    if (line.empty() || step < 1 || step > kMaxStep || line.size() > kLineMax) {
      if (!line.empty()) put(line);
      line = TimeText(t) + ":";
    } else {
      line.append(static_cast<size_t>(step), ',');
    }
    AppendValue(line, v, digits);
    last = index;
  }
  // Hands over the line still open; with no points nothing is put.
  if (!line.empty()) put(line);
}

// Each later value carries the seconds since the one before it, not since the start of the line:
// values at 10:00:00, 10:00:30 and 10:01:30 give "20240305T10:1,30:2,60:3". Two values of the same
// time are joined by a step of 0.
void NonPeriodicalLines(const xmlv::trend* pts, uint32_t n, ValueDigits digits, const ValueLineSink& put) {
  std::string line;
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t t = pts[i].time;
    const double v = pts[i].value;
    // A relative time is never negative: a value earlier than the one before opens a line.
    if (line.empty() || t < last) {
      if (!line.empty()) put(line);
      line = TimeText(t) + ":";
    } else {
      char step[16];
      std::snprintf(step, sizeof step, ",%d:", static_cast<int>(t - last));
      line += step;
    }
    AppendValue(line, v, digits);
    last = t;
    if (line.size() > kLineMax) {
      put(line);
      // An emptied line makes the next value start with an absolute time again.
      line.clear();
    }
  }
  if (!line.empty()) put(line);
}

uint32_t PrintPeriodicalV(zelxml* doc, xmlNodePtr par, uint32_t period, const xmlv::trend* pts, uint32_t n) {
  PeriodicalLines(period, pts, n, ValueDigits::Exact, [&](const std::string& line) { NewLine(doc, par, line); });
  // The count returned is that of the points, not of the lines made from them.
  return n;
}

uint32_t PrintNonPeriodicalV(zelxml* doc, xmlNodePtr par, const xmlv::trend* pts, uint32_t n) {
  NonPeriodicalLines(pts, n, ValueDigits::Exact, [&](const std::string& line) { NewLine(doc, par, line); });
  return n;
}

uint32_t PrintSimple(zelxml* doc, xmlNodePtr par, const xmlv::trend* pts, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t t = pts[i].time;
    const double v = pts[i].value;
    const uint16_t a = pts[i].attr;
    xmlNodePtr p = doc->NodeCreate(par, "p", kXmlAlwaysNew);
    doc->SetTimeProp(p, "t", t);
    char letters[8];
    Attr2Flags(a, letters);
    char text[kShortestDouble];
    // With bit 0x10 set the `p` keeps its time and flags but gets no `v`.
    if (!(a & 0x10)) doc->SetPropA(p, "v", ShortestDouble(text, sizeof text, v));
    doc->SetPropA(p, "a", letters);
  }
  return n;
}

// `base` is the time of the bare values before the line's first absolute
// time; 0 is none, and such a value is refused.
void ReadValueLine(const char* line, uint32_t base, uint32_t period,
                   const std::function<void(uint32_t time, const char* value, size_t len)>& put) {
  // `put` is called while the line is being read, so an error in a later item comes after earlier
  // values were handed over. The caller must be able to discard them.
  if (!line || !*line) throw TsError("par.v: content absent");
  uint32_t t = base;
  // A bare value takes its time from the base or an absolute time before it
  // in the line; without either it would be filed at 1970.
  bool timed = base != 0;
  // Periods counted from t. With a period of 3600, "20240305T10:1,2,,3" puts its values at indexes
  // 0, 1 and 3, that is 10:00, 11:00 and 13:00.
  int index = 0;
  const char* p = line;
  for (;;) {
    const char* item = p;
    // The characters up to ':' or ',' tell what the item is: a 'T' marks an absolute time, a '.'
    // or '-' a value. A date written with dashes holds both marks and is refused.
    bool hasT = false, hasDot = false;
    while (*p && *p != ':' && *p != ',') {
      if (*p == 'T') hasT = true;
      else if (*p == '.' || *p == '-') hasDot = true;
      else if (*p < '0' || *p > '9') throw TsError("par.v: content error - ':' absent");
      ++p;
    }
    if (hasT && hasDot) throw TsError("par.v: content error - 'T' and '.' mixed");
    const char* value = item;
    if (*p == ':') {
      if (hasDot) throw TsError("par.v: content error - '.' inside time");
      const std::string part(item, static_cast<size_t>(p - item));
      if (hasT) {
        // A time out of its ranges would file the values at another time.
        int64_t named = 0;
        if (!NamedTime(part.c_str(), &named)) throw TsError("par.v: content error - no such time");
        t = static_cast<uint32_t>(named);
        timed = true;
        index = 0;
      } else {
        // A relative step needs an item before it, so it can never open a line.
        if (index == 0) throw TsError("par.v: content error - absolute time absent");
        // Seconds, whole: an empty or oversized step would file the value elsewhere.
        int64_t step = 0;
        // The sum is made in 64 bits, so a step past the 32-bit range is caught instead of
        // wrapping round.
        if (!XmlWholeNumber(part.c_str(), 0, UINT32_MAX, XmlNumForm::Dec, &step) || t + step > UINT32_MAX)
          throw TsError("par.v: content error - no such time");
        t += static_cast<uint32_t>(step);
      }
      value = ++p;
      while (*p && *p != ',') {
        if (!IsNumChar(*p)) throw TsError("par.v: content error - incorrect value");
        ++p;
      }
    } else if (period == 0) {
      throw TsError("par.v: content error - period=0 but time is absent");
    }
    const size_t len = static_cast<size_t>(p - value);
    if (len && !timed && value == item)
      throw TsError("par.v: content error - time absent: no 't' or 'h' on the par and no absolute time before the value");
    // An empty item puts nothing but still advances index below, which is how gaps in a periodic
    // line keep later values at their times.
    if (len) {
      if (!((*value >= '0' && *value <= '9') || *value == '-')) throw TsError("par.v: content error - not value");
      // With a period the time is counted in whole periods from t; without one, t is used as it
      // stands.
      put(period ? ReduceSecond(t, static_cast<int>(period), index) : t, value, len);
    }
    ++index;
    if (*p != ',') break;
    ++p;
  }
}

bool XmlMemInd(const char* text, uint32_t* out) {
  if (!text || !*text || std::strlen(text) > kXmlMemIndMax) return false;
  // Digits are checked by hand because strtoul would also take leading spaces and a sign.
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  const unsigned long v = std::strtoul(text, nullptr, 10);
  if (errno || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// 0 means no period, and ReadValueLine then demands a time for each item.
int XmlParPeriod(xmlNodePtr par) { return static_cast<int>(XmlNumberProp(par, "period", 0, 0, UINT16_MAX)); }

// `t` takes precedence and `h`, hexadecimal seconds, is read only without it. With neither the
// answer is 0, which ReadValueLine treats as no base.
uint32_t XmlParBase(xmlNodePtr par) {
  uint32_t base = 0;
  if (const char* t = zelxml::GetPropA(par, "t")) {
    base = XmlRequestTime("t", t);
  } else if (const char* h = zelxml::GetPropA(par, "h")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(h, &end, 16);
    // The first character must be a hexadecimal digit, since strtoul would skip spaces and accept
    // a sign; *end refuses anything after the number.
    if (!std::isxdigit(static_cast<unsigned char>(*h)) || *end || errno || v > 0xFFFFFFFFul)
      TsThrow("h='%.64s': no such time", h);
    base = static_cast<uint32_t>(v);
  }
  return base;
}

std::string XmlSerial(zelxml* doc, xmlNodePtr device) {
  const char* utf8 = zelxml::GetPropA(device, "serialnumb");
  if (!utf8) throw TsError("select.device: property 'serialnumb' absent");
  std::string serial = doc->FromUTF8(utf8);
  // The length is measured after the conversion from UTF-8, so a letter of several bytes there is
  // not counted several times.
  if (serial.size() > kXmlSerialMax) TsThrow("select.device: 'serialnumb' longer than %zu characters", kXmlSerialMax);
  return serial;
}

bool XmlIs(xmlNodePtr node, const char* name) {
  // False for null and for nodes that are no elements, so callers can pass whatever child they
  // meet. Case matters here, unlike in the search for report lines.
  return node && node->type == XML_ELEMENT_NODE && std::strcmp(zelxml::Name(node), name) == 0;
}
