// ACTION 15: one day of metering data as an XML message for an outside
// party: the 80020 message of half-hourly channel values, or the 51070
// package of aggregated flows. Templates come from the `makrus` section of
// the report settings document; the message lands beside the output path,
// or in it when it names a stream.
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "TsError.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "cache/CashQue.h"
#include "db/AggFunc.h"
#include "db/tesmoradb.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlAnswer.h"
#include "xml/XmlReports.h"

namespace {

// Turns templates from the settings tree into one outgoing message: XmlRusGen reads the job's
// keys, has Gen::Check try the numbers of the matching templates, builds the message in memory and
// then saves it. Each template with the job's code goes to Area80020 or Package51070, which read
// metering values through the one database session held in Gen and append to the same document.
// Gen also carries the day, mode bits and callback, so its fields have to be filled before its
// methods run. The message number in the settings moves on only after a save succeeded, which is
// why saving comes before the settings are updated.
constexpr uint32_t kHalfHour = 1800;

// The node type is tested first because child lists also hold text and comment nodes; the name is
// compared ignoring case, so templates may spell tags either way.
bool IsElement(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && strcasecmp(zelxml::Name(n), name) == 0;
}

// True only when the C library says summer time is in force; a time it can't convert, or one whose
// state is unknown (tm_isdst below 0), counts as winter.
bool Summer(uint32_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  return localtime_r(&tt, &tm) && tm.tm_isdst > 0;
}

// The buffer bounds the result at 63 characters; the longest form used here, "%Y%m%d%H%M%S", needs
// 14.
std::string Local(uint32_t t, const char* form) {
  char buf[64];
  FormatTime(buf, form, t);
  return buf;
}

// "GMT+h" of the configured zone; west of UTC "GMT-h".
std::string ZoneText() {
  // The bias is in minutes and counts positive to the west, hence the minus: -180 gives 3 and
  // "GMT+3", 300 gives -5 and "GMT-5".
  const int hours = -TZoneBias / 60;
  char buf[16];
  if (hours < 0) std::snprintf(buf, sizeof buf, "GMT-%d", -hours);
  else std::snprintf(buf, sizeof buf, "GMT+%d", hours);
  return buf;
}

// A text from the settings as part of a file name: no separators, no "..".
std::string FileSafe(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Compared as unsigned, so that letters beyond ASCII, whose char value may be negative, are
    // not taken for control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u < 32 || c == '/' || c == '\\' || c == ':') ? '_' : c;
  }
  // Each pass turns the first dot of a pair into '_', so the loop ends and longer runs break up
  // too: "a...b" becomes "a_..b", then "a__.b".
  for (size_t p = out.find(".."); p != std::string::npos; p = out.find("..")) out[p] = '_';
  return out;
}

// The "end" text of a period: start plus 30 minutes, worked on the text.
std::string PeriodEnd(const std::string& start) {
  // "0900" becomes "0930"; "0930" becomes "1000"; "2330" first becomes "2400" and then "0000". A
  // text that is not four characters long comes back unchanged. Since only the text counts, a
  // change of the clock inside the period does not show in its end.
  std::string e = start;
  if (e.size() != 4) return e;
  if (e.compare(2, 2, "30") == 0) {
    e[2] = '0', e[3] = '0';
    int hour = (e[0] - '0') * 10 + (e[1] - '0') + 1;
    e[0] = static_cast<char>('0' + hour / 10);
    e[1] = static_cast<char>('0' + hour % 10);
  } else if (e.compare(2, 2, "00") == 0) {
    e[2] = '3';
  }
  if (e == "2400") e = "0000";
  return e;
}

// The sub-period of a flow: seconds, or a calendar unit; 0 when absent.
int FlowPeriod(xmlNodePtr flow) {
  int64_t period = 0;
  ReportAttrInt(flow, "period", 0, INT_MAX, &period);
  return static_cast<int>(period);
}

// The whole factor of a flow, looked up on it and its ancestors (a
// template's "1.0" is the factor 1); 1 when none has it or its text is empty.
int64_t FlowFactor(xmlNodePtr flow) {
  // The nearest attribute wins and factors are not multiplied along the way. An empty text ends
  // the climb with 1 even when an ancestor holds a number. The climb stops at the document node,
  // which is no element.
  for (xmlNodePtr n = flow; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    const char* text = zelxml::GetPropA(n, "koeff");
    if (!text) continue;
    if (!*text) return 1;
    const double k = XmlDecimalProp(n, "koeff", 1);
    // 2.5 is refused here, and so is a NaN, which never equals its truncation. The bound of 1e15
    // lies below 2^53, where a double still holds every whole number exactly, so the cast loses
    // nothing.
    if (k != std::trunc(k) || std::fabs(k) > 1e15) XmlBadNumberProp(n, "koeff", text);
    return static_cast<int64_t>(k);
  }
  return 1;
}

// State of one job. The settings document and callback context are borrowed, not owned. The fields
// without an initializer hold nothing usable until XmlRusGen sets them; makrus stays null until
// the section is found, and data must be open before either message is filled.
struct Gen {
  zelxml* doc;
  XmlCallback cb;
  void* ctx;
  int code;
  int modes;
  int selector;
  uint32_t date;
  xmlNodePtr makrus = nullptr;
  tesmora data;

  void Tell(const char* text) const {
    if (cb) cb(text, ctx);
  }
  void Area80020(zelxml* msg, xmlNodePtr maket, double k0, int d0);
  void Check(zelxml* settings) const;
  void Package51070(zelxml* msg, xmlNodePtr maket);
};

// Adds one `area` to the message from one template: a point per `measuringpoint`, a channel per
// `measuringchannel` and a period per slot of the day. k0 and d0 are the factor and decimals that
// apply where a channel or point names none.
void Gen::Area80020(zelxml* msg, xmlNodePtr maket, double k0, int d0) {
  Tell("Maket 80020");
  const uint32_t t0 = ReduceSecond(date, PERIOD_DAY, 0);
  const ReportDay day(t0, kHalfHour, modes);
  const char dp = (modes & kRepComma) ? ',' : '.';

  // Start text and summer time of each slot.
  std::vector<std::string> start(static_cast<size_t>(day.n));
  // -1 means that no moment of the day has been matched to the slot yet; it is neither summer nor
  // winter.
  std::vector<int> summer(static_cast<size_t>(day.n), -1);
  if (day.utc) {
    for (int s = 0; s < day.n; ++s) {
      // These slots follow elapsed time, so when the clock goes back two of them can bear the same
      // start text; the summer flag then tells them apart.
      const uint32_t t = t0 + static_cast<uint32_t>(s) * kHalfHour;
      start[static_cast<size_t>(s)] = Local(t, "%H%M");
      summer[static_cast<size_t>(s)] = Summer(t);
    }
  } else {
    // A slot counted in local time is named by its place in the local day.
    for (int s = 0; s < day.n; ++s) {
      char buf[8];
      // Slot 3 is minute 90 of the day: hour 1, minute 30, so "0130".
      std::snprintf(buf, sizeof buf, "%02d%02d", (s * 30 / 60) % 24, s * 30 % 60);
      start[static_cast<size_t>(s)] = buf;
    }
    // Walks the real moments of the day to learn each slot's summer state. When an hour repeats,
    // two moments fall into one slot and the first decides. A slot that no moment reaches stays at
    // -1 and gets no summer mark below.
    for (uint32_t t = t0; t < day.t1; t += kHalfHour) {
      const int s = day.Slot(t);
      if (s >= 0 && s < day.n && summer[static_cast<size_t>(s)] < 0) summer[static_cast<size_t>(s)] = Summer(t);
    }
  }

  xmlNodePtr area = msg->NodeCreate(msg->Root(), "area", kXmlAlwaysNew);
  bool has = false;
  std::string inn = ReportAttr(doc, maket, "inn", &has);
  msg->SetContent(msg->NodeCreate(area, "inn", kXmlAlwaysNew), has ? inn.c_str() : "код");
  std::string name = ReportAttr(doc, maket, "name", &has);
  msg->SetContent(msg->NodeCreate(area, "name", kXmlAlwaysNew), has ? name.c_str() : "наименование");

  for (xmlNodePtr tp = zelxml::Children(maket); tp; tp = tp->next) {
    if (!IsElement(tp, "measuringpoint")) continue;
    xmlNodePtr point = msg->NodeCreate(area, "measuringpoint", kXmlAlwaysNew);
    name = ReportAttr(doc, tp, "name", &has);
    msg->SetPropA(point, "name", has ? name.c_str() : "описание measuringpoint");
    msg->SetPropA(point, "code", ReportAttr(doc, tp, "code").c_str());
    int64_t dv = 0;
    const int d = ReportAttrInt(tp, "digits", INT_MIN, INT_MAX, &dv) ? static_cast<int>(dv) : d0;
    for (xmlNodePtr tc = zelxml::Children(tp); tc; tc = tc->next) {
      if (!IsElement(tc, "measuringchannel")) continue;
      xmlNodePtr channel = msg->NodeCreate(point, "measuringchannel", kXmlAlwaysNew);
      std::string desc = ReportAttr(doc, tc, "desc", &has);
      msg->SetPropA(channel, "name", has ? desc.c_str() : "описание measuringchannel");
      msg->SetPropA(channel, "code", ReportAttr(doc, tc, "code").c_str());
      // A channel's own factor replaces the template's instead of multiplying it: with 1000 on the
      // template and 1 on the channel, the channel uses 1.
      double k = k0;
      ReportAttrNum(tc, "koeff", &k);
      if (!zelxml::GetPropA(tc, "par1")) throw TsError("attribute 'par1' absent in shablon");
      cashcnf* par = ReportParam(tc, "par1");
      if (!par) throw TsError("unknown ObjId");
      // The order matters: the slots are laid out for the day and marked empty, then filled, then
      // the repeated hour is moved if asked for, and scaled last, because the output below prints
      // the scaled values with the number of decimals that Scale returns.
      ReportSlots slots;
      slots.Clear(day);
      // A slot of a local time the day lacks (the hour skipped when summer
      // time begins) has no value either.
      for (int s = 0; s < day.n; ++s) slots.item[s].filled = false;
      FillReportSlots(&data, par, day, k, false, nullptr, &slots, [this](const char* t) { Tell(t); });
      if (modes & kRepMoveRepeated) slots.MoveRepeated(day);
      const int used = slots.Scale(d, modes & kRepCarry);
      for (int s = 0; s < day.n; ++s) {
        xmlNodePtr period = msg->NodeCreate(channel, "period", kXmlAlwaysNew);
        const std::string& st = start[static_cast<size_t>(s)];
        msg->SetPropA(period, "end", PeriodEnd(st).c_str());
        msg->SetPropA(period, "start", st.c_str());
        // On a day of 24 hours the mark is left out even in summer; it appears only on days when
        // the clock changes.
        if (day.hours != 24 && summer[static_cast<size_t>(s)] > 0) msg->SetPropA(period, "summer", "1");
        xmlNodePtr value = msg->NodeCreate(period, "value", kXmlAlwaysNew);
        const ReportSlots::Item& it = slots.item[s];
        // Status "0" goes with a value that was read, "1" with a slot that has none. The latter
        // still carries the content "0", so only the status separates a missing value from a real
        // zero.
        if (it.filled) {
          char buf[kNumText];
          msg->SetContent(value, Dbl2StrN2(buf, it.scaled, used, dp, 0));
          msg->SetPropA(value, "status", "0");
        } else {
          msg->SetContent(value, "0");
          msg->SetPropA(value, "status", "1");
        }
      }
    }
  }
}

// Adds one element per `group` or `adjacent` of the template and, inside it, one `flow` per
// sub-period. The function and the parameter are resolved once per group and serve all its flows.
void Gen::Package51070(zelxml* msg, xmlNodePtr maket) {
  for (xmlNodePtr tg = zelxml::Children(maket); tg; tg = tg->next) {
    const bool group = IsElement(tg, "group");
    if (!group && !IsElement(tg, "adjacent")) continue;
    int64_t mask = 0;
    // One common bit is enough: mask 6 passes selector 4, mask 1 does not. Without a mask the
    // group is always written, while an explicit mask of 0 shares no bit with any selector and is
    // always skipped.
    if (ReportAttrInt(tg, "mask", INT64_MIN, INT64_MAX, &mask) && !(mask & selector)) {
      Tell(group ? "Пропускаем 'group', несовпадение маски" : "Пропускаем 'adjacent', несовпадение маски");
      continue;
    }
    xmlNodePtr out = msg->NodeCreate(msg->Root(), group ? "group" : "adjacent", kXmlAlwaysNew);
    if (group) {
      msg->SetPropA(out, "code", ReportAttr(doc, tg, "code").c_str());
    } else {
      msg->SetPropA(out, "code-from", ReportAttr(doc, tg, "code-from").c_str());
      msg->SetPropA(out, "code-to", ReportAttr(doc, tg, "code-to").c_str());
    }
    bool has = false;
    const std::string func = ReportAttr(doc, tg, "func", &has);
    const uint32_t funcId = GetFunkId(has ? func.c_str() : "SUM");
    if (funcId == kNoFunc) TsThrow("Неизвестная агрегатирующая ф-я '%s'", func.c_str());
    const std::string par1 = ReportAttr(doc, tg, "par1", &has);
    if (!has) throw TsError("Не указан par1");
    cashcnf* par = ReportParam(tg, "par1");
    if (!par) TsThrow("Неизвестный par1=%s", par1.c_str());

    for (xmlNodePtr tf = zelxml::Children(tg); tf; tf = tf->next) {
      if (!IsElement(tf, "flow")) continue;
      // Without offsets the flow covers the report day. Both offsets are worked from the report
      // date, so changing ofs_begin does not shift the end.
      uint32_t begin = date;
      uint32_t end = ReduceSecond(date, PERIOD_DAY, 1);
      if (const char* ofs = zelxml::GetPropA(tf, "ofs_begin")) {
        begin = ReduceSecond2(date, ofs);
        if (begin == REDUCE_BAD_TEXT) throw TsError("Не распознано значение свойства 'ofs_begin'");
      }
      if (const char* ofs = zelxml::GetPropA(tf, "ofs_end")) {
        end = ReduceSecond2(date, ofs);
        if (end == REDUCE_BAD_TEXT) throw TsError("Не распознано значение свойства 'ofs_end'");
      }
      const int period = FlowPeriod(tf);
      const int64_t factor = FlowFactor(tf);
      const std::string zone = ZoneText();
      while (begin < end) {
        // Without a period the whole span becomes one flow. Otherwise each stop is the next begin,
        // so the pieces join without gap or overlap.
        uint32_t stop = period ? ReduceSecond(begin, period, 1) : end;
        if (stop <= begin) break;  // a period that does not move on
        xmlNodePtr flow = msg->NodeCreate(out, "flow", kXmlAlwaysNew);
        msg->SetPropA(flow, "begin", (Local(begin, "%Y%m%d%H%M") + zone).c_str());
        msg->SetPropA(flow, "end", (Local(stop, "%Y%m%d%H%M") + zone).c_str());
        double value = 1;
        uint32_t at = 0;
        // The factor is applied to the finished aggregate, not to the single readings. An empty
        // power stands for no data, which keeps it distinct from a computed 0.
        if (DBReadAndAgregate(&data, par, begin, stop, static_cast<int>(funcId), &value, &at) > 0)
          msg->SetPropA(flow, "power", value * static_cast<double>(factor));
        else
          msg->SetPropA(flow, "power", "");
        begin = stop;
      }
    }
  }
}

// Reads every number the report would read (the message number, the
// template codes of the section, and the factors, decimals, object ids,
// masks and periods of the code's templates), so that one that is no number
// refuses the report before the message is numbered or written.
void Gen::Check(zelxml* settings) const {
  xmlNodePtr section = FindSection(FindSection(settings->Root(), "profile"), "makrus");
  // A missing section passes here; XmlRusGen looks it up again after MakrusDefaults and reports
  // its absence there.
  if (!section) return;
  // The values read into these variables are thrown away; the calls matter only for refusing bad
  // text. A numeric attribute newly read while building needs its counterpart here, or its bad
  // text would show up only once the message is under way.
  int64_t n = 0;
  double k = 0;
  uint32_t id = 0;
  ReportAttrInt(section, "number", INT_MIN, INT_MAX - 1, &n);
  ReportAttrNum(section, "koeff", &k);
  ReportDigits(nullptr, nullptr, section, -1);
  for (xmlNodePtr maket = zelxml::Children(section); maket; maket = maket->next) {
    if (!IsElement(maket, "maket") || !ReportKeyIs(maket, "code", code)) continue;
    ReportAttrNum(maket, "koeff", &k);
    ReportDigits(nullptr, nullptr, maket, -1);
    for (xmlNodePtr c = zelxml::Children(maket); c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (code == 80020 && IsElement(c, "measuringpoint")) {
        ReportDigits(nullptr, nullptr, c, -1);
        for (xmlNodePtr ch = zelxml::Children(c); ch; ch = ch->next) {
          if (!IsElement(ch, "measuringchannel")) continue;
          ReportAttrNum(ch, "koeff", &k);
          ReportParamId(ch, "par1", &id);
        }
      } else if (code == 51070 && (IsElement(c, "group") || IsElement(c, "adjacent"))) {
        ReportAttrInt(c, "mask", INT64_MIN, INT64_MAX, &n);
        ReportParamId(c, "par1", &id);
        for (xmlNodePtr f = zelxml::Children(c); f; f = f->next) {
          if (!IsElement(f, "flow")) continue;
          FlowPeriod(f);
          FlowFactor(f);
        }
      }
    }
  }
}

// Keeps the trailing slash so that a file name can be appended directly: "out/day.xml" gives
// "out/", and "day.xml" gives an empty folder, meaning the current directory.
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
}

}  // namespace

// Returns 1 on success and -1 on a failure reported through the callback. Errors raised before the
// try block, such as a bad key or an unknown code, leave as exceptions instead, so callers have to
// expect both.
int XmlRusGen(zelxml* settings, const char* output, XmlCallback cb, KeyPar* keys, void* ctx) {
  const char* dateText = GetPar(keys, "DATE");
  Gen g;
  g.doc = settings;
  g.cb = cb;
  g.ctx = ctx;
  // Keys that are no number, or no day, refuse the job before anything is
  // written or counted.
  g.code = static_cast<int>(XmlNumberAttr(nullptr, keys, "CODE", 80020, INT_MIN, INT_MAX));
  g.modes =
      static_cast<int>(XmlNumberAttr(nullptr, keys, "MODES", kRepUtc25, INT_MIN, UINT32_MAX, XmlNumForm::DecHex));
  // Moving the repeated hour brings the UTC slot layout with it, so Area80020 never calls
  // MoveRepeated for a day laid out without that flag.
  if (g.modes & kRepMoveRepeated) g.modes |= kRepUtc25;
  // Values up to 4294967295 are accepted so that all 32 bits can be given unsigned; that one
  // becomes -1, the default, which has every bit set and so matches every mask but 0.
  g.selector = static_cast<int>(XmlNumberAttr(nullptr, keys, "SELECTOR", -1, INT_MIN, UINT32_MAX));
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  g.date = dateText ? XmlRequestDay("DATE", dateText) : ReduceSecond(now, PERIOD_DAY, -1);

  // A report of another code would write nothing and count a number.
  if (g.code != 80020 && g.code != 51070) TsThrow("CODE=%d: no such report (80020 or 51070)", g.code);
  if (settings) g.Check(settings);

  // The output pointer may really be a mem buffer passed as text. Its characters must not be read
  // as a path then, which is why each later test of *output or use of the folder asks toMem first.
  const bool toMem = output && MemIs(output);
  // A stream named as the output (a pipe, FIFO, device or descriptor) gets
  // the message itself; a file named there is left alone, the message is
  // saved beside it under its own name.
  std::unique_ptr<XmlAnswer> stream;
  if (output && !toMem && *output) {
    stream = std::make_unique<XmlAnswer>(output, true);
    if (!stream->Stream()) stream.reset();
  }
  std::unique_ptr<zelxml> msg;
  std::string file;
  int result = 1;
  // The message number: counted on once a message that bears it was written.
  int number = 0;
  bool written = false;
  try {
    if (!settings) throw TsError("Отсутствует тег 'profile'");
    if (!output || (!toMem && !*output)) throw TsError("Отсутствует OUTPUT-файл");
    MakrusDefaults(settings, g.code);
    xmlNodePtr profile = FindSection(settings->Root(), "profile");
    if (!profile) throw TsError("Отсутствует тег 'profile'");
    g.makrus = FindSection(profile, "makrus");
    if (!g.makrus) throw TsError("Отсутствует тег 'makrus'");

    bool has = false;
    std::string inn = ReportAttr(settings, g.makrus, "inn", &has);
    if (!has) inn = "1234567890";
    // Cut once here, so the file name and the sender's number in the message agree.
    if (inn.size() > 31) inn.resize(31);
    int64_t num = 1;
    // The upper limit leaves room for the number + 1 stored at the end: 2147483646 still becomes
    // 2147483647.
    ReportAttrInt(g.makrus, "number", INT_MIN, INT_MAX - 1, &num);
    number = static_cast<int>(num);

    const std::string folder = toMem ? std::string() : FolderOf(output);
    // Taken from the one clock reading made at the start, so every place that shows the creation
    // time bears the same second.
    const std::string stamp = Local(now, "%Y%m%d%H%M%S");
    if (g.code == 80020) {
      const uint32_t t0 = ReduceSecond(g.date, PERIOD_DAY, 0);
      const ReportDay day(t0, kHalfHour, 0);
      std::string aiis = ReportAttr(settings, g.makrus, "aiis", &has);
      if (!has) aiis = "AIIS";
      char name[512];
      // With the default texts and number 7 this gives 80020_1234567890_, the day as eight digits,
      // then _7_AIIS.xml. Only the name gets the FileSafe form; the message keeps the texts as
      // configured.
      std::snprintf(name, sizeof name, "%d_%s_%s_%d_%s.xml", 80020, FileSafe(inn).c_str(),
                    Local(t0, "%Y%m%d").c_str(), number, FileSafe(aiis).c_str());
      file = folder + name;
      msg = std::make_unique<zelxml>("<?xml version=\"1.0\" encoding=\"UTF-8\"?><message/>", "message");
      xmlNodePtr root = msg->Root();
      msg->SetPropA(root, "class", "80020");
      msg->SetPropA(root, "xmlns:ms", "urn:schemas-microsoft-com:xslt");
      msg->SetPropA(root, "version", "2");
      msg->SetPropA(root, "number", number);
      msg->SetPropA(root, "subject", (inn + "_" + std::to_string(number)).c_str());
      msg->SetPropA(root, "mail_to", ReportAttr(settings, g.makrus, "mail_to").c_str());
      xmlNodePtr dt = msg->NodeCreate(root, "datetime", kXmlAlwaysNew);
      msg->SetContent(msg->NodeCreate(dt, "day", kXmlAlwaysNew),
                      Local(t0, (g.modes & 0x4) ? "%m%d" : "%Y%m%d").c_str());
      msg->SetContent(msg->NodeCreate(dt, "timestamp", kXmlAlwaysNew), stamp.c_str());
      // The length of the day is tested first, because on a day when the clock changes the state
      // at its start would describe only part of it. "2" marks such a day, "1" a full summer day
      // and "0" a full winter day.
      msg->SetContent(msg->NodeCreate(dt, "daylightsavingtime", kXmlAlwaysNew),
                      day.hours != 24 ? "2" : Summer(t0) ? "1" : "0");
      xmlNodePtr sender = msg->NodeCreate(root, "sender", kXmlAlwaysNew);
      std::string sname = ReportAttr(settings, g.makrus, "name", &has);
      msg->SetContent(msg->NodeCreate(sender, "name", kXmlAlwaysNew), has ? sname.c_str() : "Sender name");
      msg->SetContent(msg->NodeCreate(sender, "inn", kXmlAlwaysNew), inn.c_str());
    } else if (g.code == 51070) {
      file = folder + "d51070" + FileSafe(inn) + stamp + ".xml";
      msg = std::make_unique<zelxml>("<?xml version=\"1.0\" encoding=\"UTF-8\"?><package/>", "package");
      xmlNodePtr root = msg->Root();
      msg->SetPropA(root, "class", "51070");
      msg->SetPropA(root, "version", "1");
      msg->SetPropA(root, "sender", inn.c_str());
      msg->SetPropA(root, "created", (stamp + ZoneText()).c_str());
      char id[64];
      // Makes 32 hex digits: eight from the tick count, the code 51070 twice as C77E, then the
      // bytes 01 to 08. Only the tick count varies between packages.
      std::snprintf(id, sizeof id, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", ts::TickCount(), 51070u,
                    51070u, 1, 2, 3, 4, 5, 6, 7, 8);
      msg->SetPropA(root, "id", id);
      std::string kpokod = ReportAttr(settings, g.makrus, "kpokod", &has);
      if (has) msg->SetPropA(root, "kpokod", kpokod.c_str());
    }

    g.data.Open("Tesmora");
    // Factor and decimals narrow from section to template to channel or point. Only the 80020
    // message is handed them; the 51070 flows find their factor by climbing the tree in
    // FlowFactor.
    const double k0 = ReportSetting(nullptr, nullptr, g.makrus, "koeff", 1.0);
    const int d0 = ReportDigits(nullptr, nullptr, g.makrus, -1);
    // Several templates with the same code all add to the one message, in the order they stand in
    // the section.
    for (xmlNodePtr maket = zelxml::Children(g.makrus); maket && msg; maket = maket->next) {
      if (!IsElement(maket, "maket") || !ReportKeyIs(maket, "code", g.code)) continue;
      double k = k0;
      ReportAttrNum(maket, "koeff", &k);
      const int d = ReportDigits(nullptr, nullptr, maket, d0);
      if (g.code == 80020) g.Area80020(msg.get(), maket, k, d);
      else g.Package51070(msg.get(), maket);
    }
  } catch (const std::exception& e) {
    result = -1;
    XmlJobFailure(g.cb, g.ctx, (std::string("ERROR ") + e.what()).c_str());
  } catch (...) {
    result = -1;
    XmlJobFailure(g.cb, g.ctx, "Unknown ERROR");
  }
  // Outside the try block, so the session is closed after a failure as well, and before any output
  // is written.
  g.data.Close();
  // The message exists from the moment its root was made. An error before that leaves nothing to
  // save; after a later one the part built so far is still saved, and the result stays -1.
  if (msg) {
    if (toMem) {
      // Emptied first so that the buffer ends up holding this message alone.
      MemReset(reinterpret_cast<mem*>(const_cast<char*>(output)));
      if (!msg->Save2File(reinterpret_cast<mem*>(const_cast<char*>(output)))) {
        XmlJobFailure(g.cb, g.ctx, "ERROR can't write the buffer");
        result = -1;
      } else {
        written = true;
      }
    } else {
      try {
        // A file of that name is replaced whole, once the message is written.
        std::unique_ptr<XmlAnswer> answer = stream ? std::move(stream) : std::make_unique<XmlAnswer>(file);
        answer->Write(*msg);
        // The number counts as used only once Commit has returned; an exception from Write or
        // Commit leaves it unchanged for the next run.
        answer->Commit();
        written = true;
      } catch (const std::exception& e) {
        XmlJobFailure(g.cb, g.ctx, (std::string("ERROR ") + e.what()).c_str());
        result = -1;
      }
    }
    msg->ClearChanged();
  }
  // Settings can't be null here: a message is made only after the settings and the section were
  // found.
  if (written) settings->SetPropA(g.makrus, "number", number + 1);
  // Runs after a failed job too, but the number in the settings is then the old one.
  if (settings) SaveSettings(settings);
  return result;
}
