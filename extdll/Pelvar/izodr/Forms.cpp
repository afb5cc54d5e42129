// The decoders of the Izodr report sheets ОГ-1 ... ОГ-9: where each value
// stands, and under which object, name, unit, period and time it goes out.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Clock.h"
#include "Izodr.h"
#include "times.h"

namespace {

// These three texts fill the "%s" at the front of the object names, so a changed text here changes
// the published name of every value that uses it.
const char kCurrent[] = "Текущие значения";
const char kStored[] = "Сохраненные значения";
const char kBook[] = "Справочник";

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

// Compares directly instead of calling isdigit, which must not be given the negative values CP1251
// letters have where char is signed.
bool Digit(char c) { return c >= '0' && c <= '9'; }

// "hh:mm dd:mm:yy" at the text's start: the time, 0 when it is none.
uint32_t HourStamp(const char* s) {
  // Each number takes at most two digits and all five must read. A blank line or heading therefore
  // gives 0, which the callers take as the end of a table or as an error.
  int h, mi, d, mo, y;
  if (sscanf(s, "%02d:%02d %02d:%02d:%02d", &h, &mi, &d, &mo, &y) != 5) return 0;
  return MakeSec(y, mo, d, h, mi, 0);
}

// "hh:mm:ss dd:mm:yy" at the text's start.
uint32_t EventStamp(const char* s) {
  int h, mi, sec, d, mo, y;
  if (sscanf(s, "%02d:%02d:%02d %02d:%02d:%02d", &h, &mi, &sec, &d, &mo, &y) != 6) return 0;
  return MakeSec(y, mo, d, h, mi, sec);
}

// How a word becomes a value: any word, only a word that begins with a
// digit, or a duration text.
enum class Check { Any, Digit, Span };

// One column of a table line. The name is a format whose "%s" takes the group text; mid2 stays 0
// unless the column also feeds a second object.
struct Field {
  uint32_t mid;
  const char* name;
  const char* unit;
  Check check;
  uint32_t mid2 = 0;  // the same value under a second object
  const char* name2 = nullptr;
};

// The values of one table line from column 14 on, a word each.
void PublishLine(PelvarDriver* d, _devdef* dev, const IzodrSheet& sh, int j, int period, uint32_t t,
                 const char* group, const Field* fields, size_t n) {
  // Column 14 lies behind the time or date that opens the row, so the first word found is the
  // first value.
  const char* at = sh.From(j, 14);
  // Sized for the whole rest of the line plus the terminator, so no single word can overrun it.
  std::string word(strlen(at) + 1, '\0');
  for (size_t i = 0; i < n; ++i) {
    at = ScanWordIzodr(at, word.data());
    // A short line ends here: the values read so far are out, and the remaining fields get
    // nothing.
    if (!word[0]) return;
    const Field& f = fields[i];
    // The word is used up although nothing is published, so a placeholder such as "---" leaves the
    // later fields on their own columns. A negative number such as "-3.5" is dropped here too, but
    // passes under Check::Any.
    if (f.check == Check::Digit && !Digit(word[0])) continue;
    const double v = f.check == Check::Span ? static_cast<double>(IzTimeLen(word.c_str())) : atof(word.c_str());
    d->PrintV(dev, f.mid, period, f.unit, v, t, f.name, group);
    if (f.mid2) d->PrintV(dev, f.mid2, period, f.unit, v, t, f.name2, group);
  }
}

// Takes the count from the array itself, so a row added to a field table needs no second change.
template <size_t N>
void PublishLine(PelvarDriver* d, _devdef* dev, const IzodrSheet& sh, int j, int period, uint32_t t,
                 const char* group, const Field (&fields)[N]) {
  PublishLine(d, dev, sh, j, period, t, group, fields, N);
}

// ---- ОГ-1: current values

int Current(PelvarDriver* d, _devdef* dev, IzodrSheet* sh) {
  int j = 1;
  while (j < sh->count && !Digit(sh->Line(j)[0])) ++j;
  const uint32_t t = j < sh->count ? HourStamp(sh->Line(j)) : 0;
  if (!t) {
    // Returns 1 although nothing is published, so the caller still files the sheet as it came.
    d->DLLMessage(MSG_INFO, "ОШИБКА в строке 'Время изменения характеристик'");
    return 1;
  }
  // The order is that of the words on the line, not of the object numbers: PublishLine pairs them
  // by position.
  static const Field kWide[] = {
      {1001, "%s//Температура", "grad.C", Check::Any},
      {1002, "%s//Абс.давление", "МПа", Check::Any},
      {1006, "%s//Расход (р.у.) внш.", "m3/h", Check::Any},
      {1003, "%s//Расход (ст.у.) внш.", "m3/h", Check::Any},
      {1005, "%s//Расход (р.у.)", "m3/h", Check::Any},
      {1004, "%s//Расход (ст.у.)", "m3/h", Check::Any},
  };
  static const Field kNarrow[] = {
      {1001, "%s//Температура", "grad.C", Check::Any},
      {1002, "%s//Абс.давление", "МПа", Check::Any},
      {1007, "%s//Перепад давления", "кПа", Check::Any},
      {1003, "%s//Расчетный расход газа (авар.режим)", "m3", Check::Any},
      {1005, "%s//Расчетный расход газа (раб.режим)", "m3", Check::Any},
  };
  // The length of the row tells the two layouts apart: more than 100 characters means the wide
  // one.
  if (strlen(sh->Line(j)) > 100) PublishLine(d, dev, *sh, j, 0, t, kCurrent, kWide);
  else PublishLine(d, dev, *sh, j, 0, t, kCurrent, kNarrow);
  return 1;
}

// ---- ОГ-4: hourly values

// Columns of the table's header line.
int Columns(const IzodrSheet& sh) {
  const char* head = sh.Line(sh.s - 2);
  return static_cast<int>(std::count(head, head + strlen(head), '!'));
}

// The 13-column table puts the second line's values first, hence 4011 before 4001. Hourly numbers
// must stay within 4000 to 4030, the range MarkHourlyJobs clears.
const Field kHour13[] = {
    {4011, "%s//T2 Температура, почасово", "grad.C", Check::Any},
    {4012, "%s//P2 Абс.давление, почасово", "МПа", Check::Digit},
    {4016, "%s//V2 Измеренный расход газа (авар.режим), почасово", "m3", Check::Digit},
    {4013, "%s//V2 Расчетный расход газа (авар.режим), почасово", "m3", Check::Digit},
    {4014, "%s//V2 Измеренный расход газа (раб.режим), почасово", "m3", Check::Digit},
    {4015, "%s//V2 Расчетный расход газа (раб.режим), почасово", "m3", Check::Digit},
    {4001, "%s//T1 Температура, почасово", "grad.C", Check::Digit},
    {4002, "%s//P1 Абс.давление, почасово", "МПа", Check::Digit},
    {4007, "%s//dP1 Переп.давления, почасово", "kПа", Check::Digit},
    {4003, "%s//V1 Расчетный расход газа (авар.режим), почасово", "m3", Check::Digit},
    {4005, "%s//V1 Расчетный расход газа (раб.режим), почасово", "m3", Check::Digit},
};

// Layouts 14 and 15; the density column only in 15.
const Field kHour15[] = {
    {4001, "%s//Температура-1, почасово", "grad.C", Check::Any},
    {4002, "%s//P-1, почасово", "МПа", Check::Digit},
    {4007, "%s//дP-1, почасово", "kПа", Check::Digit},
    {4009, "%s//Плотность, почасово", "kg/m3", Check::Digit},
    {4005, "%s//Обьем-1 (с.у.), почасово", "m3", Check::Digit},
    {4021, "%s//Продолжительность паузы за час, секунд", "s", Check::Span},
    {4011, "%s//Температура-2, почасово", "grad.C", Check::Any},
    {4012, "%s//P-2, почасово", "МПа", Check::Digit},
    {4013, "%s//Обьем-2 (у.у.), почасово", "m3", Check::Digit},
    {4014, "%s//Обьем-2 (р.у.), почасово", "m3", Check::Digit},
    {4015, "%s//Обьем-2 (с.у.), почасово", "m3", Check::Digit},
    {4022, "%s//Продолжительность РАБОТА В у.у за час, секунд", "s", Check::Span},
    {4020, "%s//Обьем 1+2 (с.у.), почасово", "m3", Check::Digit},
};

const Field kHour7[] = {
    {4001, "%s//Температура, почасово", "grad.C", Check::Any},
    {4002, "%s//Абс.давление, почасово", "МПа", Check::Digit},
    {4007, "%s//Перепад давления, почасово", "kПа", Check::Digit},
    {4005, "%s//Обьем газа, почасово", "m3", Check::Digit},
    {4021, "%s//Продолжительность паузы за час, секунд", "s", Check::Digit},
};

const Field kHour8La[] = {
    {4001, "%s//Температура, почасово", "grad.C", Check::Any},
    {4002, "%s//Абс.давление, почасово", "МПа", Check::Digit},
    {4006, "%s//Измеренный расход газа (авар.режим), почасово", "m3", Check::Digit},
    {4003, "%s//Расчетный расход газа (авар.режим), почасово", "m3", Check::Digit},
    {4004, "%s//Измеренный расход газа (раб.режим), почасово", "m3", Check::Digit},
    {4005, "%s//Расчетный расход газа (раб.режим), почасово", "m3", Check::Digit},
};

// The fifth column goes out twice, under 4004 and under 4005, both times with the same value, unit
// and time.
const Field kHour8[] = {
    {4001, "%s//Температура, почасово", "grad.C", Check::Any},
    {4002, "%s//Абс.давление, почасово", "МПа", Check::Digit},
    {4007, "%s//Перепад давления, почасово", "kПа", Check::Digit},
    {4003, "%s//Обьем (внешт.режим), почасово", "m3", Check::Digit},
    {4004, "%s//Обьем (рабоч.усл.), почасово", "m3", Check::Digit, 4005, "%s//Обьем (станд.усл.), почасово"},
    {4021, "%s//Продолжительность паузы за час, секунд", "s", Check::Digit},
};

// The column count selects the field table, then each row is published under the start of its
// hour. Along the way the sheet collects what the caller needs afterwards: lastHour, tableCut, the
// report time and the number of lines to file.
int Hourly(PelvarDriver* d, _devdef* dev, IzodrSheet* sh) {
  const int n = Columns(*sh);
  uint32_t earliest = 0;
  // Needs no check against count: the blank lines behind the sheet, or the "" that Line gives past
  // them, do not start with a digit.
  for (int j = sh->s; Digit(sh->Line(j)[0]); ++j) {
    uint32_t t = HourStamp(sh->Line(j));
    // Catches the 0 of an unreadable time and keeps the unsigned subtraction below from wrapping.
    // The row did begin with a digit, so the table is marked as cut, not as ended.
    if (t < 3600) {
      sh->tableCut = true;
      break;
    }
    // Kept as the hour's end, before the shift below. If the last row read says 10:00, its values
    // go out at 9:00, and a cut table clears jobs before 10:00: the 9:00 job is done, the 10:00
    // job stays due.
    sh->lastHour = std::max(sh->lastHour, t);
    t -= 3600;
    // 0 stands for "no row yet", so the first row always sets it.
    if (!earliest || t < earliest) earliest = t;
    switch (n) {
      case 13: PublishLine(d, dev, *sh, j, 3600, t, kStored, kHour13); break;
      case 14: case 15: {
        // Layout 14 has no density column.
        Field fields[std::size(kHour15)];
        size_t k = 0;
        // Leaving 4009 out closes the gap, so that in layout 14 the fourth word goes to 4005 and
        // not to the density. That makes 12 fields for layout 14 and 13 for layout 15.
        for (const Field& f : kHour15)
          if (n == 15 || f.mid != 4009) fields[k++] = f;
        PublishLine(d, dev, *sh, j, 3600, t, kStored, fields, k);
        // The row is blanked for the report file. This has to follow PublishLine, which reads from
        // this very string.
        sh->lines[static_cast<size_t>(j)].assign(1, '\n');
        break;
      }
      case 7: PublishLine(d, dev, *sh, j, 3600, t, kStored, kHour7); break;
      case 8:
        // The ".Iz" ending matches because IzodrIdentify wrote "Iz" over the sixth and seventh
        // characters behind the "-" of "-22" before the type was taken.
        if (sh->type == "ОЕ-22ЛА.Iz") PublishLine(d, dev, *sh, j, 3600, t, kStored, kHour8La);
        else PublishLine(d, dev, *sh, j, 3600, t, kStored, kHour8);
        break;
      // An unknown layout publishes no values, but its rows still count for the report time and
      // the hourly jobs.
      default: break;
    }
  }
  if (n == 15) sh->fileLines = std::min(sh->fileLines, 12);
  // Without a readable row the time the caller set before decoding stays.
  if (earliest) sh->reportTime = earliest;
  // The day's hourly jobs are done, but for a table cut short (a garbled
  // row, or the step's bound), or the kernel's jobs of the day still
  // running on the computer's clock: only the hours it filed; those after
  // stay due (their rows not read, or not written yet).
  if (sh->zaDay)
    MarkHourlyJobs(d, dev, sh->zaDay, sh->tableCut || sh->boundCut || sh->dayRunning ? sh->lastHour : UINT32_MAX);
  return 1;
}

// ---- ОГ-5: daily values

const Field kDay13[] = {
    {5011, "%s//T2 Температура, за расч.сутки", "grad.C", Check::Any},
    {5012, "%s//P2 Абс.давление, за расч.сутки", "МПа", Check::Digit},
    {5016, "%s//V2 Измеренный расход газа (авар.режим), за расч.сутки", "m3", Check::Digit},
    {5013, "%s//V2 Расчетный расход газа (авар.режим), за расч.сутки", "m3", Check::Digit},
    {5014, "%s//V2 Измеренный расход газа (раб.режим), за расч.сутки", "m3", Check::Digit},
    {5015, "%s//V2 Расчетный расход газа (раб.режим), за расч.сутки", "m3", Check::Digit},
    {5001, "%s//T1 Температура, за расч.сутки", "grad.C", Check::Digit},
    {5002, "%s//P1 Абс.давление, за расч.сутки", "МПа", Check::Digit},
    {5007, "%s//dP1 Переп.давления, за расч.сутки", "kПа", Check::Digit},
    {5003, "%s//V1 Расчетный расход газа (авар.режим), за расч.сутки", "m3", Check::Digit},
    {5005, "%s//V1 Расчетный расход газа (раб.режим), за расч.сутки", "m3", Check::Digit},
};

const Field kDay[] = {
    {5001, "%s//Температура, за расч.сутки", "grad.C", Check::Any},
    {5002, "%s//Абс.давление, за расч.сутки", "МПа", Check::Any},
    {5007, "%s//Перепад давления, за расч.сутки", "kПа", Check::Any},
    {5003, "%s//Обьем (внешт.режим), за расч.сутки", "m3", Check::Any},
    {5004, "%s//Обьем (рабоч.усл.), за расч.сутки", "m3", Check::Any, 5005, "%s//Обьем (станд.усл.), за расч.сутки"},
    {5021, "%s//Продолжительность паузы, за расч.сутки", "s", Check::Any},
};

// Works like the hourly table, but a row carries just a date. The first row without a readable one
// ends the table, with no mark for a cut.
int Daily(PelvarDriver* d, _devdef* dev, IzodrSheet* sh) {
  const int n = Columns(*sh);
  uint32_t earliest = 0;
  for (int j = sh->s;; ++j) {
    // Past the last line From gives "", which fails the digit test below and ends the loop.
    const char* date = sh->From(j, 6);
    int day, mo, y;
    if (!Digit(date[0]) || sscanf(date, "%02d:%02d:%02d", &day, &mo, &y) != 3) break;
    // The settlement hour completes the date: "01:02:24" with hour 10 becomes 1 February, 10:00.
    const uint32_t t = MakeSec(y, mo, day, sh->hour, 0, 0);
    if (!t) break;
    if (!earliest || t < earliest) earliest = t;
    // Period 6 is the accounting day, the same code the sheet dialog passes to Reduce. Every
    // layout but 13 uses kDay.
    if (n == 13) PublishLine(d, dev, *sh, j, 6, t, kStored, kDay13);
    else PublishLine(d, dev, *sh, j, 6, t, kStored, kDay);
  }
  if (earliest) sh->reportTime = earliest;
  return 1;
}

// ---- ОГ-6: gas characteristics

int Gas(PelvarDriver* d, _devdef* dev, IzodrSheet* sh) {
  // First announces the objects not linked yet, then finds all three tables, and only then
  // publishes their rows.
  PelvarPlc* p = PelvarDriver::Plc(dev);
  static const char* const kWrites[] = {"Плотность газа", "Содержание CO2", "Содержание азота", "Атм.давление"};
  // The lock covers the lookup alone and is released before any message goes to the kernel.
  auto linked = [&](uint32_t mid) {
    ExtLock g(d, __LINE__);
    return d->LookVar(dev, mid, '?') != nullptr;
  };
  // The order of kWrites fixes the numbers: density is 6030, CO2 6031, nitrogen 6032, pressure
  // 6033. The sheet dialog publishes written values under the first three without a name, so the
  // names have to come from here.
  for (uint32_t i = 0; i < 4; ++i)
    if (!linked(6030 + i))
      d->DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s//Запись %s\"", 6030 + i,
                    LineWord(p->SERNUMB).c_str(), dev->id, kBook, kWrites[i]);
  if (!linked(6001))
    d->DLLMessage(MSG_KERNEL, "NEWOBJ=6001 DEV=%s DEVID=%d NAME=\"%s//Плотность газа\"", LineWord(p->SERNUMB).c_str(),
                  dev->id, kBook);

  // Listed in the order the tables are looked for on the sheet, which is why 6003 precedes 6002.
  // The search below fills in rows.
  struct Block {
    uint32_t mid;
    const char* name;
    const char* unit;
    int rows;
  } blocks[] = {{6001, "Плотность газа", "kg/m3", 0}, {6003, "Содержание азота", "%", 0},
                {6002, "Содержание CO2", "%", 0}};
  const int end = static_cast<int>(sh->lines.size());
  int j = 7;
  for (Block& b : blocks) {
    while (j < end && sh->Line(j)[0] != '!') ++j;
    // Finding every block before publishing keeps a partial sheet from giving out some of its
    // values; the result 1 still lets it be filed.
    if (j >= end) return 1;  // a block is missing: nothing goes out
    b.rows = j + 2;
    j += 3;
  }
  uint32_t latest = 0;
  for (const Block& b : blocks) {
    for (int r = b.rows;; ++r) {
      const uint32_t t = HourStamp(sh->Line(r));
      if (!t) break;
      // Counts the row's time even when its value turns out not to be a number.
      latest = std::max(latest, t);
      const char* at = sh->From(r, 26);
      std::string word(strlen(at) + 1, '\0');
      ScanWordIzodr(at, word.data());
      // An empty word, as from a row shorter than 26 characters, fails this test and is passed
      // over.
      if (Digit(word[0])) d->PrintV(dev, b.mid, 0, b.unit, atof(word.c_str()), t, "%s//%s", kBook, b.name);
    }
  }
  if (latest) sh->reportTime = latest;
  return 1;
}

// ---- ОГ-7 and ОГ-8: alarm and abnormal situations

int Events(PelvarDriver* d, _devdef* dev, IzodrSheet* sh, bool alarms) {
  // The marker goes out with the present time even when the sheet lists no event, so a reading
  // that found nothing still shows.
  if (alarms) d->PrintV(dev, 7099, 0, nullptr, 1.0, Now(), "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ");
  else d->PrintV(dev, 8001, 0, nullptr, 1.0, Now(), "Внештатные ситуации//ЧТЕНИЕ Внештатные ситуации");
  // The two sheets differ only in their columns: where the time starts, where the text that names
  // the object starts, and where the text shown in the log starts.
  const int timeAt = alarms ? 0 : 2, textAt = alarms ? 62 : 55, shownAt = alarms ? 18 : 20;
  for (int j = 1; j < sh->count; ++j) {
    std::string& line = sh->lines[static_cast<size_t>(j)];
    // With 64 characters both text columns, 62 and 55, lie inside the line, so the offsets and the
    // checksum length below stay valid.
    if (line.size() < 64) continue;
    const uint32_t t = EventStamp(line.c_str() + timeAt);
    if (!t) continue;
    // The caller set reportTime to the present before decoding, so the minimum ends at the oldest
    // event.
    sh->reportTime = std::min(sh->reportTime, t);
    // The object follows the event's text.
    const uint32_t id = 0x80000000u + crc16(reinterpret_cast<const unsigned char*>(line.c_str()) + textAt,
                                            static_cast<int>(line.size()) - textAt);
    // Replaces quotes in the stored line, so the report file shows the change as well. It comes
    // after the checksum on purpose of order: moved ahead, it would give texts with quotes other
    // object numbers.
    CheckStr(line.data());
    // The number has its top bit set, so CODE prints as a negative: 0x80000001 becomes
    // -2147483647.
    d->DLLMessage(MSG_KERNEL, alarms ? "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s\"" : "DEVLOGS=%u LEV=2 CODE=%d TM=%u TEXT=\"%s\"",
                  dev->id, static_cast<int>(id), t, Quoted(line.c_str() + shownAt).c_str());
    d->PrintV(dev, id, 0, nullptr, 1.0, t, alarms ? "Аварийные ситуации//%s" : "Внештатные ситуации//%s",
              line.c_str() + textAt);
  }
  return 1;
}

// ---- ОГ-9: programming protocol

int Programming(PelvarDriver* d, _devdef* dev, IzodrSheet* sh) {
  d->PrintV(dev, 9001, 0, nullptr, 1.0, Now(), "%s//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ", kBook);
  // The time of the last change stands on the last but one line received; count leaves out the
  // blank lines added behind.
  const uint32_t changed = HourStamp(sh->From(sh->count - 2, 62));
  // Unlike the other decoders this one fails: the caller then files no report, and the settings
  // sent earlier are forgotten and sent again.
  if (!changed) return d->SesErr(-4, "ОШИБКА в строке 'Время изменения характеристик'");
  sh->reportTime = changed;
  for (int j = 5; j < sh->count; ++j) {
    const std::string& line = sh->lines[static_cast<size_t>(j)];
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    const size_t close = line.find(')', open + 1);
    if (close == std::string::npos) continue;
    // Always finds a position, since the line holds at least the bracket.
    const size_t from = line.find_first_not_of(' ');
    size_t to = open;
    while (to > from && line[to - 1] == ' ') --to;
    if (to == open) to = line.size();  // no blank before the bracket: the whole line
    const std::string name = line.substr(from, to - from);
    size_t u = open + 1, ue = u;
    while (ue < line.size() && line[ue] != ' ') ++ue;
    const std::string unit = line.substr(u, ue - u);
    std::string word(line.size() + 1, '\0');
    size_t v = close + 1;
    while (v < line.size() && static_cast<unsigned char>(line[v]) <= 0x20) ++v;
    ScanWordIzodr(line.c_str() + v, word.data());
    d->PrintV(dev, 9000u + static_cast<uint32_t>(j), 0, unit.c_str(), atof(word.c_str()), changed, "%s//%s", kBook,
              name.c_str());
  }
  return 1;
}

}  // namespace

// Expects a sheet with its blank lines appended, reportTime preset and, except for kind 9, the
// identity read, since the tables rely on s and type. A result of 0 or less keeps the caller from
// writing the report file.
int IzodrDecode(PelvarDriver* d, _devdef* dev, int kind, IzodrSheet* sheet) {
  switch (kind) {
    case 1: return Current(d, dev, sheet);
    case 4: return Hourly(d, dev, sheet);
    case 5: return Daily(d, dev, sheet);
    case 6: return Gas(d, dev, sheet);
    case 7: return Events(d, dev, sheet, true);
    case 8: return Events(d, dev, sheet, false);
    case 9: return Programming(d, dev, sheet);
    default: return 1;  // filed only
  }
}
