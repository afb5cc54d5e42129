// ACTION 9: one day of metering data as a text report, its template taken
// from the `makets` section of the report settings document.
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Clock.h"
#include "TsError.h"
#include "base/Portable.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "cache/CashQue.h"
#include "calc/CalcJob.h"
#include "calc/vplc.h"
#include "db/tesmoradb.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlAnswer.h"
#include "xml/XmlReports.h"

namespace {

// These bits share the MODES word with the kRep flags tested further down, so a new bit must be
// free in both sets.
enum : int {
  kLastValue = 0x8,  // 817: the last value; 30818: the reading at the day's end
  kHeaderMd = 0x4,
  // Takes effect only when the output is a file; for a stream or a memory buffer XmlMakGen ignores
  // it.
  kAppend = 0x200,
  // Moves the "==" mark from the closing line of the report to the end of each data line.
  kEveryLineEnd = 0x400,
  kHeaderYmd = 0x800,
  kNoWindow = 0x1000,
};

// The report text: a mem buffer of the caller's, or one of its own.
class Text {
 public:
  // own_ is initialised even when a caller's buffer is used, because the destructor frees it in
  // either case. The reset drops whatever the target held, so text to be kept must be added again.
  explicit Text(mem* target) : m_(target ? target : &own_) {
    MemInit(&own_);
    MemReset(m_);
  }
  // Frees own_ alone: a caller's buffer keeps the finished report after this object is gone.
  ~Text() { MemFree(&own_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  __attribute__((format(printf, 2, 3))) void Printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length without the terminating NUL, so 1023 characters still fit here
    // while 1024 would lose the last one and take the long way.
    if (static_cast<size_t>(n) < sizeof buf) {
      Add(buf, static_cast<uint32_t>(n));
      return;
    }
    // Room for the NUL that vsnprintf writes; only n bytes are added. The argument list was used
    // up by the first pass and has to be started again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    Add(big.data(), static_cast<uint32_t>(n));
  }
  void Add(const char* bytes, uint32_t n) {
    if (!MemAdd(m_, bytes, n)) throw TsError("Memory error");
  }
  mem* Buffer() { return m_; }

 private:
  mem own_;
  mem* m_;
};

struct Gen {
  zelxml* doc;
  XmlCallback cb;
  void* ctx;
  int code;
  int modes;
  uint32_t t0, t1;
  char dp;
  int keepZeros;
  // Null until XmlMakGen has found both sections. K, Digits, Cond and Header read them, so they
  // must not be called earlier.
  xmlNodePtr makets = nullptr, maket = nullptr;
  tesmora data;
  // Opened by the first `cond` that is evaluated, then kept for later lines; XmlMakGen closes it
  // after the last one.
  std::unique_ptr<tesmora> condDb;

  void Tell(const char* text) const {
    if (cb) cb(text, ctx);
  }
  void LineEnd(Text& out) const { out.Printf("%s\r\n", (modes & kEveryLineEnd) ? "==" : ""); }
  double K(xmlNodePtr line) const { return ReportSetting(line, maket, makets, "koeff", 1.0); }
  // -1 stands for "not set": the line writers then work out the decimals from the values.
  int Digits(xmlNodePtr line) const { return ReportDigits(line, maket, makets, -1); }
  // The nearest level that has the attribute wins, and presence counts, not content. An empty
  // `cond` on a line therefore switches off one set on the template or the section.
  std::string Cond(xmlNodePtr line) const {
    for (xmlNodePtr n : {line, maket, makets}) {
      bool has = false;
      std::string c = ReportAttr(doc, n, "cond", &has);
      if (has) return c;
    }
    return std::string();
  }
  std::string Name(xmlNodePtr line) const {
    bool has = false;
    std::string name = ReportAttr(doc, line, "name", &has);
    if (!has) throw TsError("attribute 'name' absent in shablon");
    return name;
  }
  // Never returns null: a missing attribute and an unknown object each end the report with a
  // message of their own.
  cashcnf* Par1(xmlNodePtr line) const {
    if (!zelxml::GetPropA(line, "par1")) throw TsError("attribute 'par1' absent in shablon");
    cashcnf* p = ReportParam(line, "par1");
    if (!p) throw TsError("unknown ObjId");
    return p;
  }
  void Check(zelxml* settings);
  std::string Num(double v, int digits) const {
    char buf[kNumText];
    // The text is copied into the returned string before buf goes out of scope.
    return Dbl2StrN(buf, v, digits, dp, keepZeros);
  }

  void Header(Text& out) const;
  void Line817(Text& out, xmlNodePtr line);
  void Line30818(Text& out, xmlNodePtr line);
  void LineInterval(Text& out, xmlNodePtr line, const ReportDay& day);
};

bool IsLine(xmlNodePtr n) { return n->type == XML_ELEMENT_NODE && strcasecmp(zelxml::Name(n), "line") == 0; }

// Reads every number the report would read (the template codes of the
// section, factors, decimals and object ids of the code's template and its
// lines), so that one that is no number refuses the report before the
// settings or the output are touched.
void Gen::Check(zelxml* settings) {
  xmlNodePtr section = FindSection(FindSection(settings->Root(), "profile"), "makets");
  xmlNodePtr tpl = section ? FindOneMaket(settings, section, code, 9) : nullptr;
  // A missing template is no error at this point; XmlMakGen looks again after MaketsDefaults and
  // reports what is absent.
  if (!tpl) return;
  // k, d and id are scratch: the calls are made for the exception they raise on a bad text, and
  // the values are dropped.
  double k = 0;
  int64_t d = 0;
  uint32_t id = 0;
  for (xmlNodePtr n : {section, tpl}) {
    ReportAttrNum(n, "koeff", &k);
    ReportAttrInt(n, "digits", INT_MIN, INT_MAX, &d);
  }
  for (xmlNodePtr line = zelxml::Children(tpl); line; line = line->next) {
    if (!IsLine(line)) continue;
    ReportAttrNum(line, "koeff", &k);
    ReportAttrInt(line, "digits", INT_MIN, INT_MAX, &d);
    // Tries all ten names on each line, even past a gap and whatever the report code, whereas
    // Line30818 stops at the first one missing.
    for (int i = 1; i <= 10; ++i) {
      char attr[8];
      std::snprintf(attr, sizeof attr, "par%d", i);
      ReportParamId(line, attr, &id);
    }
  }
}

// For code 30817, the day 2024-03-05 and no `type`, `obj` or `subj`, the result is
// "//30817:240305:obj:++" and a line end.
void Gen::Header(Text& out) const {
  bool hasType = false;
  std::string type = ReportAttr(doc, maket, "type", &hasType);
  if (!hasType) type = std::to_string(code);
  const char* form = (code == 30817 || code == 30900) ? "%y%m%d" : "%m%d";
  if (modes & kHeaderMd) form = "%m%d";
  // Tested last, so kHeaderYmd wins when both header bits are set.
  if (modes & kHeaderYmd) form = "%y%m%d";
  char date[64];
  FormatTime(date, form, t0);
  bool hasObj = false;
  std::string obj = ReportAttr(doc, makets, "obj", &hasObj);
  if (!hasObj) obj = "obj";
  const std::string subj = ReportAttr(doc, makets, "subj");
  out.Printf("//%s:", type.c_str());
  out.Printf("%s:%s:", date, obj.c_str());
  // An absent or empty `subj` drops its colon too, while `obj` keeps its field in every case.
  if (!subj.empty()) out.Printf("%s:", subj.c_str());
  out.Printf("++%s", "\r\n");
}

// Writes the first value of the day, or the last with kLastValue, as "(name):value:".
void Gen::Line817(Text& out, xmlNodePtr line) {
  out.Printf("(%s):", Name(line).c_str());
  cashcnf* p = Par1(line);
  const double k = K(line);
  int d = Digits(line);
  const bool autoDigits = d < 0;
  bool have = false;
  double value = 0;
  int places = 0;
  data.Trend(p->oid & 0x0FFFFFFF, t0, t1, 0);
  while (data.Fetch() == 0) {
    const double v = data.GetDouble(2) * k;
    // The decimals come from all values of the day, not just the printed one: with 1.5 and 2.25
    // read, the 1.5 is printed at two places.
    places = std::max(places, static_cast<int>(WhatAfterPoint(v)));
    if (!have || (modes & kLastValue)) value = v;
    have = true;
  }
  if (autoDigits) d = places;
  if (have) out.Printf("%s", Num(value, d).c_str());
  // The colon is written without a value as well, so an empty day still leaves its field.
  out.Printf(":");
  LineEnd(out);
}

// Writes one field for each of par1 to par10, each holding the single reading that lies best to T,
// the start or the end of the day.
void Gen::Line30818(Text& out, xmlNodePtr line) {
  out.Printf("(%s):", Name(line).c_str());
  const double k = K(line);
  const int digits = Digits(line);
  const bool end = modes & kLastValue;
  const bool window = !(modes & kNoWindow);
  const uint32_t T = end ? t1 + 1 : t0;
  const uint32_t lim = window ? t1 - t0 + 1 : 0;
  for (int i = 1; i <= 10; ++i) {
    char attr[8];
    std::snprintf(attr, sizeof attr, "par%d", i);
    // The list ends at the first missing name: with par1 and par3 but no par2, only par1 is
    // written.
    if (!zelxml::GetPropA(line, attr)) break;
    cashcnf* p = ReportParam(line, attr);
    // An unknown object leaves its field empty here, while in the other reports Par1 refuses it.
    if (p) {
      uint32_t tb = 0, ta = 0, tat = 0;
      double vb = 0, va = 0, vat = 0;
      data.Nearest2(p->oid & 0x0FFFFFFF, T, &tb, &vb, &ta, &va, &tat, &vat, lim);
      uint32_t t = 0;
      double v = 0;
      // A time of 0 means no such reading. A nonzero tat goes first. Within the window the day's
      // end accepts only tb and the day's start only ta; without it tb is preferred and ta is the
      // fallback.
      if (tat) {
        t = tat, v = vat;
      } else if (window) {
        if (end && tb) t = tb, v = vb;
        if (!end && ta) t = ta, v = va;
      } else if (tb) {
        t = tb, v = vb;
      } else if (ta) {
        t = ta, v = va;
      }
      if (t) {
        v *= k;
        // Automatic decimals are taken after the factor is applied, and for this field alone.
        const int d = digits < 0 ? static_cast<int>(WhatAfterPoint(v)) : digits;
        out.Printf("%s", Num(v, d).c_str());
        if (modes & kRepNotes) {
          char at[32];
          FormatTime(at, "%H_%M", t);
          out.Printf("[T=%s]", at);
        }
      }
    }
    out.Printf(":");
  }
  LineEnd(out);
}

// Writes the day's total and then one field per slot. The total is the sum of the slots or, with
// `par2`, the value of a separate counter object.
void Gen::LineInterval(Text& out, xmlNodePtr line, const ReportDay& day) {
  out.Printf("(%s):", Name(line).c_str());
  const double k = K(line);
  const int digits = Digits(line);
  const std::string cond = Cond(line);
  cashcnf* p = Par1(line);
  cashcnf* counter = nullptr;
  // `par2` may be absent, but once given it must name a known object.
  if (zelxml::GetPropA(line, "par2")) {
    counter = ReportParam(line, "par2");
    if (!counter) throw TsError("unknown ObjId");
  }
  const std::string opt = ReportAttr(doc, line, "opt");
  ReportSlots slots;
  slots.Clear(day);
  std::function<void(uint32_t, double*)> check;
  // Without a condition `check` stays an empty function. The lambda holds references to locals, so
  // it must not outlive this call.
  if (!cond.empty()) {
    check = [&](uint32_t time, double* value) {
      if (!condDb) {
        condDb = std::make_unique<tesmora>();
        condDb->SetThrow(0);
        condDb->Open("Tesmora");
      }
      double result = 0;
      char err[128] = "";
      if (!Calculator(condDb.get(), cond.c_str(), &result, p, time, err, nullptr))
        TsThrow("Ошибка вычисления cond=%s", cond.c_str());
      // Only a definite zero clears the value; a result for which IsNI holds leaves it as it was.
      if (!IsNI(&result) && result == 0) *value = 0;
    };
  }
  FillReportSlots(&data, p, day, k, modes & kRepNotes, check, &slots, [this](const char* t) { Tell(t); });
  if (modes & kRepMoveRepeated) slots.MoveRepeated(day);
  double total = 0;
  if (counter) {
    data.Trend(counter->oid & 0x0FFFFFFF, day.t0, day.t1, 0);
    // The first row gives the total; the loop after it reads the remaining rows without using
    // them.
    if (data.Fetch() == 0) total = data.GetDouble(2) * k;
    while (data.Fetch() == 0) {
    }
    // Must precede Scale, which settles d, the decimals that the total and the slots share.
    slots.SeeDecimals(total);
  }
  const int d = slots.Scale(digits, modes & kRepCarry);
  int64_t scaledTotal = slots.ScaledTotal();
  if (counter) {
    // Turns the counter value into an integer of d decimals, rounding half up: 3.75 with d = 1
    // gives 37.5 + 0.5 = 38, printed as 3.8.
    double m = 1;
    for (int i = 0; i < d; ++i) m *= 10;
    scaledTotal = static_cast<int64_t>(total * m + 0.5);
  }
  char buf[kNumText];
  out.Printf("%s:", Dbl2StrN2(buf, scaledTotal, d, dp, keepZeros));
  for (int s = 0; s < slots.n; ++s) {
    const ReportSlots::Item& it = slots.item[s];
    if (it.filled) out.Printf("%s", Dbl2StrN2(buf, it.scaled, d, dp, keepZeros));
    else if (modes & kRepZeroEmpty) out.Printf("0");
    if ((modes & kRepNotes) && !it.note.empty()) out.Printf("[%s]", it.note.c_str());
    out.Printf(":");
    // Index 23 is the 24th slot, so when a day has more of them `opt` stands between the 24th and
    // the 25th.
    if (s == 23 && !opt.empty()) out.Printf("%s:", opt.c_str());
  }
  LineEnd(out);
}

}  // namespace

// Returns 1, or -1 when the report failed after the output was set up. Bad keys and bad template
// numbers are thrown to the caller instead.
int XmlMakGen(zelxml* settings, const char* output, XmlCallback cb, KeyPar* keys, void* ctx) {
  const char* dateText = GetPar(keys, "DATE");
  Gen g;
  g.doc = settings;
  g.cb = cb;
  g.ctx = ctx;
  // A key that is no number refuses the job before anything is written.
  g.code = static_cast<int>(XmlNumberAttr(nullptr, keys, "CODE", 30817, INT_MIN, INT_MAX));
  // The upper bound is UINT32_MAX so that a mask with its top bit set, such as 0x80000000, is
  // accepted; the cast keeps the bits.
  g.modes = static_cast<int>(XmlNumberAttr(nullptr, keys, "MODES", 0, INT_MIN, UINT32_MAX, XmlNumForm::DecHex));
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  // Without DATE the report covers the day before the current one.
  const uint32_t date = dateText ? XmlRequestTime("DATE", dateText) : ReduceSecond(now, PERIOD_DAY, -1);
  g.t0 = ReduceSecond(date, PERIOD_DAY, 0);
  g.t1 = ReduceSecond(g.t0, PERIOD_DAY, 1);
  g.dp = (g.modes & kRepComma) ? ',' : '.';
  g.keepZeros = (g.modes & kRepKeepZeros) ? 1 : 0;
  // Must be set before ReportDay is built from the modes.
  if (g.modes & kRepMoveRepeated) g.modes |= kRepUtc25;

  // A code no report is made for is refused before the file is touched.
  if (g.code != 817 && g.code != 30817 && g.code != 30818 && g.code != 30900 && g.code != 30917)
    TsThrow("CODE=%d: no such report (817, 30817, 30818, 30900 or 30917)", g.code);
  if (settings) g.Check(settings);

  // `output` is either a path or a mem buffer passed as a char pointer. For a buffer no XmlAnswer
  // is made and the text simply stays in it.
  const bool toMem = output && MemIs(output);
  // A report file is written beside its target and replaces it whole; a
  // stream gets it as it is.
  std::unique_ptr<XmlAnswer> answer;
  if (!toMem && output) answer = std::make_unique<XmlAnswer>(output);
  Text out(toMem ? reinterpret_cast<mem*>(const_cast<char*>(output)) : nullptr);
  int result = 1;
  try {
    if (!settings) throw TsError("Отсутствует тег 'profile'");
    MaketsDefaults(settings, g.code);
    xmlNodePtr profile = FindSection(settings->Root(), "profile");
    if (!profile) throw TsError("Отсутствует тег 'profile'");
    g.makets = FindSection(profile, "makets");
    if (!g.makets) throw TsError("Отсутствует тег 'makets'");
    g.maket = FindOneMaket(settings, g.makets, g.code, 9);
    if (!g.maket) TsThrow("Отсутствует шаблон макета %d", g.code);

    bool opening = true;
    // Continues an existing report: the old text is kept up to its first "))" and the new header
    // follows inside the same brackets. "((A==))" becomes "((A==" plus the new part. A missing or
    // empty file is started with "((" as usual.
    if ((g.modes & kAppend) && answer && !answer->Stream()) {
      mem old;
      MemInit(&old);
      if (MemLoad(&old, output) >= 0 && MemLen(&old) > 0) {
        const std::string text(MemPtr(&old), MemLen(&old));
        const size_t cut = text.find("))");
        const std::string kept = cut == std::string::npos ? text : text.substr(0, cut);
        out.Add(kept.data(), static_cast<uint32_t>(kept.size()));
        opening = false;
      }
      MemFree(&old);
    }
    if (opening) out.Printf("((");
    g.Header(out);
    g.data.Open("Tesmora");
    const bool interval = g.code == 30817 || g.code == 30900 || g.code == 30917;
    if (g.code == 817 || g.code == 30818 || interval) {
      char title[32];
      std::snprintf(title, sizeof title, "Maket %d", g.code);
      g.Tell(title);
      // Code 30917 has half-hour slots, the other interval reports hourly ones.
      const ReportDay day(g.t0, g.code == 30917 ? 1800 : 3600, g.modes);
      for (xmlNodePtr line = zelxml::Children(g.maket); line; line = line->next) {
        if (!IsLine(line)) continue;
        if (g.code == 817) g.Line817(out, line);
        else if (g.code == 30818) g.Line30818(out, line);
        else g.LineInterval(out, line, day);
      }
    }
    out.Printf("%s))\r\n", (g.modes & kEveryLineEnd) ? "" : "==");
  } catch (const std::exception& e) {
    // The message is added after whatever was already produced, so the output shows where the
    // report stopped.
    result = -1;
    std::string text = std::string("ERROR ") + e.what();
    XmlJobFailure(cb, ctx, text.c_str());
    out.Printf("%s", text.c_str());
  } catch (...) {
    result = -1;
    XmlJobFailure(cb, ctx, "Unknown ERROR");
    out.Printf("Unknown ERROR");
  }
  g.data.Close();
  if (g.condDb) g.condDb->Close();
  // Runs after a failure too, so the file then carries the error text. A failed write also turns
  // the result into -1.
  if (answer) {
    try {
      answer->Write(std::string_view(MemPtr(out.Buffer()), MemLen(out.Buffer())));
      answer->Commit();
    } catch (const std::exception& e) {
      XmlJobFailure(cb, ctx, (std::string("ERROR ") + e.what()).c_str());
      result = -1;
    }
  }
  return result;
}
