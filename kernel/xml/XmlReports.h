// What the report generators share: the report settings document (its
// `profile` element with the sections `makets`, `makrus` and `uppds`, their
// templates and the defaults written into it) and the interval slots of one
// report day that the text reports and the 80020 message fill, fold and
// scale alike.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <functional>
#include <string>

#include "xml/TesmoraXML.h"

class tesmora;
class zelxml;
struct cashcnf;

// ---- settings document

// The first `maket` child of the section (any case) whose `code` is `code`.
xmlNodePtr FindMaket(zelxml* doc, xmlNodePtr section, int code);
// The one `maket` child whose `code` is `code`, for a report that reads one
// template of a code (ACTION `action`): a second of that code refuses the
// job by name, so that it is never passed over.
xmlNodePtr FindOneMaket(zelxml* doc, xmlNodePtr section, int code, int action);
// The first `uppd` child whose `group` is `group`.
xmlNodePtr FindUppd(zelxml* doc, xmlNodePtr section, int group);
// The one element child named `name` without regard to letter case (a
// second one fails the job).
xmlNodePtr FindSection(xmlNodePtr parent, const char* name);
// The document's `profile` (made when absent).
xmlNodePtr ReportProfile(zelxml* doc);
// The defaults of the text reports: the `makets` section and a template of
// `code` read from the configuration database. Throws TsError for a code
// without defaults.
void MaketsDefaults(zelxml* doc, int code);
// The defaults of the XML reports: `makrus` and a template of `code`.
void MakrusDefaults(zelxml* doc, int code);
// Writes the settings back to their source: the input file, or the memory
// buffer they came from, whose text is replaced. Nothing for literal input.
void SaveSettings(zelxml* doc);

// An attribute as CP1251 text; `present` tells whether it exists.
std::string ReportAttr(zelxml* doc, xmlNodePtr node, const char* name, bool* present = nullptr);
// Numbers of the settings are read whole: a text that is no number refuses
// the report (TsError naming the element, the attribute and the text, as
// XmlNumberProp); an absent or empty attribute counts as not given.

// Whether the key attribute (a template's `code`, a group's `group`) is `code`.
bool ReportKeyIs(xmlNodePtr node, const char* attr, int code);
// A decimal number (a factor): true when given.
bool ReportAttrNum(xmlNodePtr node, const char* name, double* value);
// A whole number in [min, max]: true when given.
bool ReportAttrInt(xmlNodePtr node, const char* name, int64_t min, int64_t max, int64_t* value,
                   XmlNumForm form = XmlNumForm::Dec);
// The attribute of the innermost of three nodes that has it (line, template,
// section), read as a decimal number; `fallback` when none has it.
double ReportSetting(xmlNodePtr inner, xmlNodePtr middle, xmlNodePtr outer, const char* name, double fallback);
// `digits` the same way, a whole number.
int ReportDigits(xmlNodePtr inner, xmlNodePtr middle, xmlNodePtr outer, int fallback);

// An object id attribute (`par1` ...), decimal: whether it is there; *id is
// 0 for an empty text or an id no parameter can have.
bool ReportParamId(xmlNodePtr node, const char* name, uint32_t* id);
// The parameter that attribute names when the cache knows it.
cashcnf* ReportParam(xmlNodePtr node, const char* name);

// ---- interval slots of one report day

// The option bits the interval codes share.
enum : int {
  kRepNotes = 0x1,
  kRepComma = 0x2,
  kRepCarry = 0x10,
  kRepUtc25 = 0x20,
  kRepMoveRepeated = 0x40,
  kRepUtc23 = 0x80,
  kRepZeroEmpty = 0x100,
  kRepKeepZeros = 0x2000,
};

// The day t0..t1 (local midnights) cut into periods of P seconds, counted in
// UTC or local time as the day length and the bits say.
struct ReportDay {
  ReportDay(uint32_t t0, uint32_t period, int modes);
  // Slot of a time: its index less the first one.
  int Slot(uint32_t t) const;
  uint32_t t0, t1, period;
  int hours;  // 23, 24 or 25
  bool utc;
  int first;
  int n;  // slots of the day
};

class ReportSlots {
 public:
  static constexpr int kSlots = 60;
  struct Item {
    double sum = 0;
    bool filled = false;
    int64_t scaled = 0;
    std::string note;
  };

  // The interval starts of the day are empty slots, every other slot below n
  // counts as filled with 0.
  void Clear(const ReportDay& day);
  // Adds value * k to slot s (0..n; others are ignored) with the note text.
  void Add(int s, double value, const char* note);
  // Moves the repeated hour of a 25-hour day to the end.
  void MoveRepeated(const ReportDay& day);
  // Scales the filled slots by 10^digits (digits < 0: the largest count of
  // decimals seen), carrying remainders with `carry`; the digits used.
  int Scale(int digits, bool carry);
  // The sum of the scaled slots.
  int64_t ScaledTotal() const;
  // Counts `value`'s decimals towards the automatic digits.
  void SeeDecimals(double value);

  Item item[kSlots];
  int n = 0;

 private:
  int decimals_ = 0;
};

// Fills the slots with the parameter's stored values of the day, each times
// k; `cond` (may be empty) changes a value before it counts. With notes each
// value's status flags go into the slot's note. The summation notice goes
// to `notice` when the parameter's period is not the day's.
void FillReportSlots(tesmora* db, cashcnf* par, const ReportDay& day, double k, bool notes,
                     const std::function<void(uint32_t time, double* value)>& cond, ReportSlots* slots,
                     const std::function<void(const char*)>& notice);
