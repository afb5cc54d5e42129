/*
 * Completes the settings document of a report with default sections and templates, reads typed
 * attributes from it, and gathers one day's stored values into report slots. Lookups of templates
 * go through FindKeyed and ReportKeyIs, while sections come from XmlOne, which refuses a second
 * one. For the values, ReportDay fixes the day's bounds and how a time becomes a slot number;
 * ReportSlots::Clear takes the slot count from it and must run before FillReportSlots adds
 * anything. MoveRepeated works on the filled slots, Scale then rounds them, and ScaledTotal adds
 * up what Scale left.
 */
#include "xml/XmlReports.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "TsError.h"
#include "base/Portable.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "cache/CashQue.h"
#include "calc/CalcJob.h"
#include "db/tesmoradb.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlReads.h"

namespace {

constexpr char kExample[] = "пример описания";

// The first child of `name` whose key is `code`, and how many have it. Every
// key of the section is read, so a key that is no number refuses the report
// whichever template it stands on ("30817x" is not taken as 30817).
xmlNodePtr FindKeyed(xmlNodePtr section, const char* name, const char* attr, int code, int* count = nullptr) {
  xmlNodePtr found = nullptr;
  int n = 0;
  for (xmlNodePtr c = zelxml::Children(section); c; c = c->next) {
    // The order of the tests matters: ReportKeyIs refuses a key that is no number, so it may run
    // only on elements that already have the wanted name.
    if (c->type != XML_ELEMENT_NODE || strcasecmp(zelxml::Name(c), name) != 0 || !ReportKeyIs(c, attr, code)) continue;
    if (!found) found = c;
    ++n;
  }
  if (count) *count = n;
  return found;
}

// Both settings are written out, so ReportDigits and ReportSetting find them on the new template
// and look no further outward. A negative `digits` handed to Scale means as many decimals as the
// values showed.
xmlNodePtr NewTemplate(zelxml* doc, xmlNodePtr section, int code) {
  xmlNodePtr t = doc->NodeCreate(section, "maket", kXmlAlwaysNew);
  doc->SetPropA(t, "code", code);
  doc->SetPropA(t, "koeff", "1.0");
  doc->SetPropA(t, "digits", "-1");
  return t;
}

// One `line` per parameter of the period: name = short name, par1 = id.
int LinesOfPeriod(zelxml* doc, xmlNodePtr maket, int period) {
  tesmora cnf;
  cnf.Open("TesmoraCNF");
  cnf.Execute("SELECT ObjId,Name,ShortName FROM TB_Objects WHERE Period=%d", period);
  int lines = 0;
  while (cnf.Fetch() == 0) {
    const int id = cnf.GetInt(1);
    const std::string name = cnf.GetString(2);
    const std::string shortName = cnf.GetString(3);
    xmlNodePtr line = doc->NodeCreate(maket, "line", kXmlAlwaysNew);
    doc->SetPropA(line, "name", shortName.c_str());
    doc->SetPropA(line, "par1", id);
    doc->SetPropA(line, "descr", name.c_str());
    ++lines;
  }
  return lines;
}

}  // namespace

// The name matches in any case; a null parent gives nullptr, and a second match throws instead of
// being passed over.
xmlNodePtr FindSection(xmlNodePtr parent, const char* name) { return XmlOne(parent, name, true); }

// Returns the first match even when several templates share the code, which is enough to learn
// whether one exists; FindOneMaket refuses duplicates.
xmlNodePtr FindMaket(zelxml*, xmlNodePtr section, int code) { return FindKeyed(section, "maket", "code", code); }

// No match is not an error here: the result is nullptr and the caller has to handle it. Two or
// more matches throw.
xmlNodePtr FindOneMaket(zelxml* doc, xmlNodePtr section, int code, int action) {
  int count = 0;
  xmlNodePtr found = FindKeyed(section, "maket", "code", code, &count);
  if (count > 1)
    TsThrow("ACTION=%d reads one 'maket' of code %d; the section '%s' holds %d: the job is refused, nothing was done",
            action, code, doc ? doc->FromUTF8(zelxml::Name(section)) : zelxml::Name(section), count);
  return found;
}

xmlNodePtr FindUppd(zelxml*, xmlNodePtr section, int group) { return FindKeyed(section, "uppd", "group", group); }

xmlNodePtr ReportProfile(zelxml* doc) {
  if (xmlNodePtr p = FindSection(doc->Root(), "profile")) return p;
  return doc->NodeCreate(doc->Root(), "profile", kXmlAlwaysNew);
}

// Adds only what is missing: an existing section or template is left as it stands. The code is
// checked only when its template has to be made, and an unsupported one throws before SaveSettings
// is reached, so nothing is saved from here.
void MaketsDefaults(zelxml* doc, int code) {
  xmlNodePtr profile = ReportProfile(doc);
  xmlNodePtr makets = FindSection(profile, "makets");
  if (!makets) {
    makets = doc->NodeCreate(profile, "makets", kXmlAlwaysNew);
    doc->SetPropA(makets, "obj", "obj");
    doc->SetPropA(makets, "subj", SrvDef[0].name);
  }
  if (!FindMaket(doc, makets, code)) {
    int period = 0;
    switch (code) {
      case 30817:
        period = 3600;
        break;
      case 817:
        period = 1;
        break;
      case 30917:
        period = 1800;
        break;
      // These two codes take no lines from the parameter table: period stays 0 and LinesOfPeriod
      // is not called. 30818 gets its own five-parameter line below, 30900 the general sample
      // line.
      case 30818:
      case 30900:
        break;
      default:
        TsThrow("Макет CODE=%d не поддерживается", code);
    }
    xmlNodePtr maket = NewTemplate(doc, makets, code);
    int lines = period ? LinesOfPeriod(doc, maket, period) : 0;
    if (code == 30818) {
      xmlNodePtr line = doc->NodeCreate(maket, "line", kXmlAlwaysNew);
      doc->SetPropA(line, "name", "line1");
      for (const char* p : {"par1", "par2", "par3", "par4", "par5"}) doc->SetPropA(line, p, "0");
      doc->SetPropA(line, "descr", kExample);
      ++lines;
    }
    // Reached with no lines for 30900, and for the other period codes when no parameter has that
    // period; the template then still holds one line to fill in. The 30818 branch counts its own
    // line, so it gets no second one.
    if (lines == 0) {
      xmlNodePtr line = doc->NodeCreate(maket, "line", kXmlAlwaysNew);
      doc->SetPropA(line, "name", "line1");
      doc->SetPropA(line, "par1", "0");
      doc->SetPropA(line, "descr", kExample);
    }
  }
  if (doc->Changed()) SaveSettings(doc);
}

void MakrusDefaults(zelxml* doc, int code) {
  xmlNodePtr profile = ReportProfile(doc);
  xmlNodePtr makrus = FindSection(profile, "makrus");
  if (!makrus) {
    makrus = doc->NodeCreate(profile, "makrus", kXmlAlwaysNew);
    doc->SetPropA(makrus, "inn", "1234567890");
    doc->SetPropA(makrus, "name", "Sender name");
    doc->SetPropA(makrus, "number", "1");
    doc->SetPropA(makrus, "mail_to", "email-list");
  }
  if (!FindMaket(doc, makrus, code)) {
    xmlNodePtr maket = NewTemplate(doc, makrus, code);
    doc->SetPropA(maket, "name", "Наименование объекта");
    doc->SetPropA(maket, "inn", "КодОбъекта");
    int channels = 0;
    if (code == 80020) {
      tesmora cnf;
      cnf.Open("TesmoraCNF");
      struct Dev {
        int id;
        std::string name;
      };
      // The devices are read to the end before the loop below, because that loop runs its own
      // queries on the same `cnf` while it goes through them.
      std::vector<Dev> devs;
      cnf.Execute("SELECT DevId,Name FROM TB_Devices WHERE (Type!=15) AND (DevId>0)");
      while (cnf.Fetch() == 0) devs.push_back({cnf.GetInt(1), cnf.GetString(2)});
      for (const Dev& d : devs) {
        xmlNodePtr point = doc->NodeCreate(maket, "measuringpoint", kXmlAlwaysNew);
        doc->SetPropA(point, "code", d.id);
        doc->SetPropA(point, "name", d.name.c_str());
        cnf.Execute("SELECT ObjId,Name,ShortName FROM TB_Objects WHERE (Period=1800) AND (DevId=%d)", d.id);
        while (cnf.Fetch() == 0) {
          const int id = cnf.GetInt(1);
          const std::string name = cnf.GetString(2);
          const std::string shortName = cnf.GetString(3);
          xmlNodePtr ch = doc->NodeCreate(point, "measuringchannel", kXmlAlwaysNew);
          doc->SetPropA(ch, "code", shortName.c_str());
          doc->SetPropA(ch, "par1", id);
          doc->SetPropA(ch, "desc", name.c_str());
          ++channels;
        }
      }
    }
    // Counts channels, not points: devices without half-hour parameters still leave their empty
    // `measuringpoint` elements, and the sample line is then added beside them.
    if (channels == 0) {
      xmlNodePtr line = doc->NodeCreate(maket, "line", kXmlAlwaysNew);
      doc->SetPropA(line, "name", "наименование точки");
      doc->SetPropA(line, "par1", "0");
    }
  }
  if (doc->Changed()) SaveSettings(doc);
}

void SaveSettings(zelxml* doc) {
  if (!doc->Changed()) return;
  doc->SaveReplacing();
}

// A missing and an empty attribute both give an empty string; `present` is what tells them apart.
std::string ReportAttr(zelxml* doc, xmlNodePtr node, const char* name, bool* present) {
  const char* v = zelxml::GetPropA(node, name);
  if (present) *present = v != nullptr;
  if (!v) return std::string();
  return doc->FromUTF8(v);
}

// A node without the attribute never matches, not even for code 0. Any text that is there, an
// empty one included, goes to the number parser, unlike in ReportAttrNum and ReportAttrInt, which
// treat empty as absent.
bool ReportKeyIs(xmlNodePtr node, const char* attr, int code) {
  const char* v = zelxml::GetPropA(node, attr);
  int64_t n = 0;
  if (v && !XmlWholeNumber(v, INT_MIN, INT_MAX, XmlNumForm::Dec, &n)) XmlBadNumberProp(node, attr, v);
  return v && n == code;
}

// On false `*value` is left untouched, so the caller's own default survives.
bool ReportAttrNum(xmlNodePtr node, const char* name, double* value) {
  const char* v = node ? zelxml::GetPropA(node, name) : nullptr;
  if (!v || !*v) return false;
  *value = XmlDecimalProp(node, name, 0);
  return true;
}

bool ReportAttrInt(xmlNodePtr node, const char* name, int64_t min, int64_t max, int64_t* value, XmlNumForm form) {
  const char* v = node ? zelxml::GetPropA(node, name) : nullptr;
  if (!v || !*v) return false;
  *value = XmlNumberProp(node, name, 0, min, max, form);
  return true;
}

// The innermost node with a non-empty attribute wins, and a written 0 counts as a value. With
// inner empty, middle "2" and outer "5" the result is 2.
double ReportSetting(xmlNodePtr inner, xmlNodePtr middle, xmlNodePtr outer, const char* name, double fallback) {
  double v = 0;
  for (xmlNodePtr n : {inner, middle, outer})
    if (n && ReportAttrNum(n, name, &v)) return v;
  return fallback;
}

// Looks outward like ReportSetting. A negative number is a found value too, so "-1" on a template
// hides a "3" on its section.
int ReportDigits(xmlNodePtr inner, xmlNodePtr middle, xmlNodePtr outer, int fallback) {
  int64_t v = 0;
  for (xmlNodePtr n : {inner, middle, outer})
    if (n && ReportAttrInt(n, "digits", INT_MIN, INT_MAX, &v)) return static_cast<int>(v);
  return fallback;
}

// The result tells whether the attribute is there, not whether the id is usable: an empty text or
// "0" returns true with `*id` 0. "4294967297" also gives 0, where a plain cast would have made it
// parameter 1.
bool ReportParamId(xmlNodePtr node, const char* name, uint32_t* id) {
  const char* v = node ? zelxml::GetPropA(node, name) : nullptr;
  int64_t n = 0;
  if (v && *v && !XmlWholeNumber(v, INT64_MIN, INT64_MAX, XmlNumForm::Dec, &n)) XmlBadNumberProp(node, name, v);
  // An id no parameter can have is an unknown one, never another id.
  *id = n > 0 && n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
  return v != nullptr;
}

// Drops the difference between a missing attribute and an unusable id: both give nullptr.
// FillReportSlots dereferences its parameter, so test the result first.
cashcnf* ReportParam(xmlNodePtr node, const char* name) {
  uint32_t id = 0;
  ReportParamId(node, name, &id);
  return id ? CurCashGet(kKindParam, id, 0) : nullptr;
}

// ---- slots

ReportDay::ReportDay(uint32_t start, uint32_t p, int modes) : t0(start), period(p) {
  t1 = ReduceSecond(t0, PERIOD_DAY, 1);
  // Counted in UTC hours, so a day on which the clocks change shows as 23 or 25.
  hours = Second2IndGmt(t1, 3600) - Second2IndGmt(t0, 3600);
  // kRepMoveRepeated needs UTC counting as well: by local time both passes of the repeated hour
  // would fall into the same slot, and MoveRepeated could not separate them. An hourly 25-hour day
  // has 25 slots in UTC and 24 in local time.
  utc = (hours == 25 && (modes & (kRepUtc25 | kRepMoveRepeated))) || (hours == 23 && (modes & kRepUtc23));
  first = utc ? Second2IndGmt(t0, static_cast<int>(period)) : Second2Ind(t0, static_cast<int>(period));
  const int last = utc ? Second2IndGmt(t1, static_cast<int>(period)) : Second2Ind(t1, static_cast<int>(period));
  // The upper limit leaves room for item[n], which Add may still write.
  n = std::clamp(last - first, 0, ReportSlots::kSlots - 1);
}

// Must count the same way as `first`, or the difference means nothing. The result is not limited:
// times outside the day give negative numbers or numbers from n up, and callers check the range.
int ReportDay::Slot(uint32_t t) const {
  const int i = utc ? Second2IndGmt(t, static_cast<int>(period)) : Second2Ind(t, static_cast<int>(period));
  return i - first;
}

void ReportSlots::Clear(const ReportDay& day) {
  n = day.n;
  decimals_ = 0;
  for (Item& it : item) it = Item{};
  // All slots start as filled, and those that a time of the day falls into are then reopened. On
  // an hourly 23-hour day counted locally, the skipped hour is reached by no time, so it stays
  // filled with sum 0 and does not look like missing data.
  for (int s = 0; s < n; ++s) item[s].filled = true;
  for (int i = 0; i < n; ++i) {
    const int s = day.Slot(day.t0 + static_cast<uint32_t>(i) * day.period);
    if (s >= 0 && s < kSlots) item[s].filled = false;
  }
}

// Keeps the largest count met since Clear. Add passes the running sum, so 0.25 followed by another
// 0.25 leaves two decimals although the sum is 0.5.
void ReportSlots::SeeDecimals(double value) {
  decimals_ = std::max(decimals_, static_cast<int>(WhatAfterPoint(value)));
}

void ReportSlots::Add(int s, double value, const char* note) {
  // Slot n, where a value stamped exactly t1 lands, is accepted, but Scale and ScaledTotal stop
  // before it, so it stays out of the total.
  if (s < 0 || s > n || s >= kSlots) return;
  Item& it = item[s];
  it.sum += value;
  it.filled = true;
  if (note) it.note += note;
  SeeDecimals(it.sum);
}

// Expects slots filled in UTC order. It finds the first step at which the local index fails to
// grow and moves that repeated hour to the end, closing the gap. With hourly local indexes 0, 1,
// 2, 2, 3 the step is i = 3: item[3] goes to slot 24 and slots 4 to 24 shift down by one. A day
// without a repeat is left unchanged.
void ReportSlots::MoveRepeated(const ReportDay& day) {
  int prev = Second2Ind(day.t0, static_cast<int>(day.period));
  for (int i = 1; i < n; ++i) {
    const int cur = Second2Ind(day.t0 + static_cast<uint32_t>(i) * day.period, static_cast<int>(day.period));
    if (cur <= prev) {
      // The repeated hour is one slot when the day has 25 of them and two otherwise, as with the
      // 50 half-hours of such a day.
      const int width = n == 25 ? 1 : 2;
      if (i + width > n) return;
      Item moved[2];
      for (int w = 0; w < width; ++w) moved[w] = item[i + w];
      for (int s = i; s + width < n; ++s) item[s] = item[s + width];
      for (int w = 0; w < width; ++w) item[n - width + w] = moved[w];
      return;
    }
    prev = cur;
  }
}

// Returns the number of decimals really used, which the caller needs to place the point in the
// scaled integers. With `carry`, each rounding remainder goes into the next filled slot: at 0
// decimals and rounding to nearest, 0.4, 0.4, 0.4 become 0, 1, 0 rather than 0, 0, 0. Unfilled
// slots are skipped and the remainder passes over them.
int ReportSlots::Scale(int digits, bool carry) {
  int d = digits < 0 ? decimals_ : digits;
  d = std::clamp(d, 0, 10);
  const double m = std::pow(10.0, d);
  double rest = 0;
  for (int s = 0; s < n; ++s) {
    Item& it = item[s];
    if (!it.filled) continue;
    const double v = it.sum + rest;
    it.scaled = static_cast<int64_t>(Round(v * m, 0, 0));
    rest = carry ? v - static_cast<double>(it.scaled) / m : 0;
  }
  return d;
}

// Adds the rounded values rather than rounding the sum, so the total agrees with the slots as
// scaled. Valid only after Scale.
int64_t ReportSlots::ScaledTotal() const {
  int64_t total = 0;
  for (int s = 0; s < n; ++s)
    if (item[s].filled) total += item[s].scaled;
  return total;
}

void FillReportSlots(tesmora* db, cashcnf* par, const ReportDay& day, double k, bool notes,
                     const std::function<void(uint32_t time, double* value)>& cond, ReportSlots* slots,
                     const std::function<void(const char*)>& notice) {
  const uint32_t id = par->oid & 0x0FFFFFFF;
  // A different period is reported but does not stop the work: values of a finer period add up in
  // their slot, two half-hours making one hour.
  if (par->Period != day.period && notice) {
    char text[160];
    std::snprintf(text, sizeof text, "Параметр oid=%u с  периодом %u. Продолжаем работу в режиме суммирования", id,
                  static_cast<unsigned>(par->Period));
    notice(text);
  }
  db->Trend(id, day.t0, day.t1, 0);
  while (db->Fetch() == 0) {
    const uint32_t t = static_cast<uint32_t>(db->GetInt(1));
    double v = db->GetDouble(2);
    const uint32_t attr = static_cast<uint32_t>(db->GetInt(3));
    const int s = day.Slot(t);
    // Comes before `cond`, so the callback sees no time outside the day's slots. `cond` may change
    // the value, and `k` is applied to what it leaves.
    if (s < 0 || s > slots->n) continue;
    if (cond) cond(t, &v);
    std::string note;
    if (notes) {
      char flags[16] = "";
      Attr2Flags(attr, flags);
      note = std::string("A=") + flags + ";";
    }
    // Notes add up like the values: two values in one slot leave two "A=...;" entries there.
    slots->Add(s, v * k, notes ? note.c_str() : nullptr);
  }
}
