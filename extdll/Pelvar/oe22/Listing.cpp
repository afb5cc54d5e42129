// The OE-22 printed listings (operations 1 and 3..9): the header that names
// the corrector and its computers, the values at their fixed positions,
// the jobs they serve, and the listing kept as a report file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "OE22.h"
#include "times.h"

namespace {

// One row of a line table: the quantity, the computer (flag 1 the second),
// the line offset and column of its word, its name and unit.
struct line {
  // Added to a base id by the form that uses the table: code 7 for the second computer becomes
  // 1017 in Form1.
  uint32_t code;
  // Also the index into Ctx::label and the factor that moves the id up by 10, or by 100 in Form9.
  uint32_t flag;
  // Counted from a base line that each form works out, not from the top of the listing.
  uint32_t off;
  uint32_t col;
  const char* name;
  const char* unit;
};

// For the kinds other than ЛА. As in the tables below, a row with a null name ends the loop over
// it.
const line Line1[] = {
    {1, 0, 1, 39, "Температура газа", "grad.C"},
    {1, 1, 1, 59, "Температура газа", "grad.C"},
    {2, 0, 2, 39, "Абсолютное давление газа", "MPa"},
    {2, 1, 2, 59, "Абсолютное давление газа", "MPa"},
    {5, 0, 3, 39, "Расход газа", "m3/h"},
    {5, 1, 3, 59, "Расход газа", "m3/h"},
    {7, 0, 0, 39, "Перепад давления на диафрагме dP1", "kPa"},
    {7, 1, 0, 59, "Перепад давления на диафрагме dP1", "kPa"},
    {0, 0, 0, 0, nullptr, nullptr},
};

// Codes 9 and 8 give ids 1009 and 1008, the same that the hourly image uses for its counter
// readings.
const line Line1LA[] = {
    {1, 0, 0, 39, "Температура газа", "grad.C"},
    {1, 1, 0, 59, "Температура газа", "grad.C"},
    {2, 0, 1, 39, "Абсолютное давление газа", "MPa"},
    {2, 1, 1, 59, "Абсолютное давление газа", "MPa"},
    {3, 0, 2, 39, "Коэффициент сжимаемости газа", nullptr},
    {3, 1, 2, 59, "Коэффициент сжимаемости газа", nullptr},
    {4, 0, 3, 39, "Частота входного сигнала", "Hz"},
    {4, 1, 3, 59, "Частота входного сигнала", "Hz"},
    {5, 0, 4, 39, "Рабочий расход газа", "m3/h"},
    {5, 1, 4, 59, "Рабочий расход газа", "m3/h"},
    {6, 0, 5, 39, "Нормированный расход газа", "m3/h"},
    {6, 1, 5, 59, "Нормированный расход газа", "m3/h"},
    {9, 0, 13, 39, "Обьем при норм.условиях", "m3"},
    {9, 1, 13, 59, "Обьем при норм.условиях", "m3"},
    {8, 0, 17, 39, "Показания счетчика", "m3"},
    {8, 1, 17, 59, "Показания счетчика", "m3"},
    {0, 0, 0, 0, nullptr, nullptr},
};

const line Line3LA[] = {
    {1, 0, 0, 10, "Температура газа", "grad.C"},
    {2, 0, 0, 17, "Абсолютное давление газа", "MPa"},
    {3, 0, 0, 26, "Расход газа Vру", "m3"},
    {4, 0, 0, 37, "Расход газа Vр", "m3"},
    {5, 0, 0, 48, "Расход газа Vн", "m3"},
    {1, 1, 0, 59, "Температура газа", "grad.C"},
    {2, 1, 0, 66, "Абсолютное давление газа", "MPa"},
    {3, 1, 0, 75, "Расход газа Vру", "m3"},
    {4, 1, 0, 86, "Расход газа Vр", "m3"},
    {5, 1, 0, 97, "Расход газа Vн", "m3"},
    {0, 0, 0, 0, nullptr, nullptr},
};

// Codes 3 and 5 read the same column, so one printed number is filed under two ids.
const line Line3xM[] = {
    {7, 0, 0, 11, "Перепад давления на диафрагме dP1", "kPa"},
    {1, 0, 0, 19, "Температура газа", "grad.C"},
    {2, 0, 0, 27, "Абсолютное давление газа Pa1", "MPa"},
    {3, 0, 0, 36, "Расход газа V1", "m3"},
    {5, 0, 0, 36, "Расход газа Q1", "m3"},
    {7, 1, 0, 47, "Перепад давления на диафрагме dP1", "kPa"},
    {1, 1, 0, 56, "Температура газа", "grad.C"},
    {2, 1, 0, 63, "Абсолютное давление газа Pa1", "MPa"},
    {3, 1, 0, 72, "Расход газа V1", "m3"},
    {5, 1, 0, 72, "Расход газа Q1", "m3"},
    {0, 0, 0, 0, nullptr, nullptr},
};

// The codes start at 2 because 9001 is the mark that Form9 publishes for a completed reading.
const line Line9LA[] = {
    {2, 0, 16, 63, "Плотность газа н.у.", "кг/м3"},
    {3, 0, 20, 57, "Константа расходомера", "имп/м3"},
    {4, 0, 21, 57, "Давление при I=Iпр", "MPa"},
    {5, 0, 22, 57, "Давление при I=Iо", "MPa"},
    {6, 0, 23, 57, "Min рабочее давление", "MPa"},
    {7, 0, 24, 57, "Max рабочее давление", "MPa"},
    {8, 0, 25, 57, "Min рабочая температура газа", "grad.C"},
    {9, 0, 26, 57, "Max рабочая температура газа", "grad.C"},
    {10, 0, 27, 57, "Min расход при раб.условиях", "m3/час"},
    {11, 0, 28, 57, "Max расход при раб.условиях", "m3/час"},
    {12, 0, 29, 57, "Нач.показания счетного устр-ва", "m3"},
    {0, 0, 0, 0, nullptr, nullptr},
};

const char kListingTime[] = "%02d:%02d %02d-%02d-%02d";
const char kSaved[] = "Сохраненные значения";
const char kBook[] = "Справочник";

// The received lines, converted: one a block, up to its zero byte (a block
// without one is a line of 128 characters), trailing CR, LF and blanks cut.
// Positions past the lines or their ends read as blank.
class Lines {
 public:
  Lines(const unsigned char* data, int blocks) {
    for (int b = 0; b < blocks; ++b) {
      const char* block = reinterpret_cast<const char*>(data) + 128 * b;
      // strnlen stops at the block's end, so a block without a zero byte does not run on into the
      // next one.
      std::string text(block, strnlen(block, 128));
      Dos2Win(text.data());
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
      lines_.push_back(std::move(text));
    }
  }
  int size() const { return static_cast<int>(lines_.size()); }
  // Unchecked, unlike At: i must be below size().
  const std::string& operator[](int i) const { return lines_[static_cast<size_t>(i)]; }
  // The text of line i from column col on; "" beyond.
  const char* At(int i, int col) const {
    if (i < 0 || i >= size() || col < 0) return "";
    const std::string& s = lines_[static_cast<size_t>(i)];
    return static_cast<size_t>(col) < s.size() ? s.c_str() + col : "";
  }
  // The word at (i, col).
  std::string Word(int i, int col) const {
    char w[128];
    ScanWord(At(i, col), w);
    return w;
  }
  // The text from (i, col) to the line's end, blanks cut at both ends.
  std::string Text(int i, int col) const {
    // Works on a copy of the rest of the line; a line of blanks alone comes back empty instead of
    // reaching substr with npos.
    std::string s = At(i, col);
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
  }
  // Line i's number at column col (1 for " 1 ..."); -1 when there is none.
  int Number(int i, int col) const {
    const char* s = At(i, col);
    char* end;
    // strtol skips leading blanks, so a right-aligned number is found from its column's left edge.
    // No digits, a negative number or one above 1000000 all count as none.
    const long n = strtol(s, &end, 10);
    return end == s || n < 0 || n > 1000000 ? -1 : static_cast<int>(n);
  }

 private:
  std::vector<std::string> lines_;
};

// The empty test has to come first, since strchr finds the terminating zero and would accept an
// empty word.
bool StartsNumber(const std::string& w) { return !w.empty() && strchr("+-01234567890.", w[0]); }
bool StartsDigit(const char* s) { return *s >= '0' && *s <= '9'; }

double NoValue() {
  double v;
  NoInfoSet(&v);
  return v;
}

// A listing's date and time ("%02d:%02d %02d-%02d-%02d") without touching
// the device's clock offset: the time, 0 when there is none.
uint32_t TextTime(const char* s) {
  // Null in place of the device is what keeps its clock offset out of this.
  uint32_t t = 0;
  return ParsOETime(nullptr, s, &t) > 0 ? t : 0;
}

// What every form needs.
struct Ctx {
  PelvarDriver& d;
  _devdef* dev;
  PelvarPlc* p;
  const Lines& L;
  int kind;
  // 0 or 1: the heading of a listing with two computers is one line longer, so the forms add this
  // to their line numbers.
  int s;  // the second computer's shift
  // An empty second label means there is no second computer, and the forms test it before reading
  // that column.
  std::string label[2];
  // Set by the forms and used afterwards by OE22Listing to date the report file.
  uint32_t time;  // the listing time, 0 until one is known
};

// Marks done the queued jobs first..last of time `time` (0: any time).
void MarkJobs(const Ctx& c, uint32_t first, uint32_t last, uint32_t time) {
  // One lock covers the whole range, and both ends of the range are included.
  ExtLock g(&c.d, __LINE__);
  for (uint32_t id = first; id <= last; ++id) c.d.QueDel(c.dev, id, time);
}

// An archive value without a period.
void PrintUnperiodic(const Ctx& c, uint32_t memind, const char* unit, double value, uint32_t time,
                     const std::string& name) {
  {
    ExtLock g(&c.d, __LINE__);
    c.p->ovMemInd = memind;
    c.p->ovPeriod = 0;
    c.p->ovUnit = unit;
    // The pointer borrows the caller's string, so name must stay alive until PrintLG below has
    // returned.
    c.p->ovName = name.c_str();
  }
  c.d.PrintLG(c.dev, 0, 0, 1, value, time);
}

int Form1(Ctx& c) {
  const int L = 5 + c.s;
  // Passing the PelvarPlc lets this reading act on the device's clock offset, which TextTime
  // avoids.
  if (ParsOETime(c.p, c.L.At(L, 41), &c.time) <= 0)
    return c.d.SesErr(-4, "ОШИБКА в строке 'Миттевi покази на'");
  for (const line* r = c.kind == OE_LA ? Line1LA : Line1; r->name; ++r) {
    if (r->flag && c.label[1].empty()) continue;
    const std::string w = c.L.Word(L + 4 + static_cast<int>(r->off), static_cast<int>(r->col));
    // A word that is no number is passed over here, while Archive and Form9 file it as a value
    // without information.
    if (!StartsNumber(w)) continue;
    c.d.PrintV(c.dev, 1000 + 10 * r->flag + r->code, 0, r->unit, atof(w.c_str()), c.time, "Мгновенные//%s. %s",
               c.label[r->flag].c_str(), r->name);
  }
  if (c.kind == OE_LA) {
    // The gas values are dated by their own entry time, printed one line above them, and not by
    // the time of the listing.
    const uint32_t gas = TextTime(c.L.At(L + 11, 61));
    if (!gas) return c.d.SesErr(-4, "ОШИБКА в строке %d", L + 11);
    static const struct {
      int col;
      uint32_t memind;
      const char* unit;
      const char* name;
    } kGas[] = {{5, 6001, "kg/m3", "Справочник//Плотность газа"},
                {25, 6002, "%", "Справочник//Содержание CO2"},
                {39, 6003, "%", "Справочник//Содержание азота"}};
    for (const auto& g : kGas) {
      const std::string w = c.L.Word(L + 12, g.col);
      if (StartsNumber(w)) c.d.PrintV(c.dev, g.memind, 0, g.unit, atof(w.c_str()), gas, "%s", g.name);
    }
  }
  MarkJobs(c, 1000, 1010, 0);
  return 1;
}

// Forms 3, 4 and 5: the minute, hour and day archives.
int Archive(Ctx& c, int k) {
  // F is the line of the first record and H the heading line with its date. Both move with the
  // kind and with the second computer: an hour archive with two computers has F = 15 and H = 7.
  const bool la = c.kind == OE_LA;
  int F, H, period;
  const char* format;
  if (k == 3) {
    F = (la ? 12 : 14) + c.s;
    H = F - (la ? 7 : 8);
    period = 60;
    format = "%s//%s. %s, поминутно";
  } else if (k == 4) {
    F = 14 + c.s;
    H = F - 8;
    period = 3600;
    format = "%s//%s. %s, почасово";
  } else {
    F = (la ? 12 : 13) + c.s;
    H = F - 7;
    period = 1;
    format = "%s//%s. %s, посуточно";
  }
  const line* table = la ? Line3LA : Line3xM;
  int hour, minute, day, month, year;
  {
    const char* head = c.L.At(H, 0);
    const char* colon = strchr(head, ':');
    // The time is found by its colon and read from two characters before it, so a colon too near
    // the line's start is refused before the pointer can leave the line.
    if (!colon || colon - head < 2 ||
        sscanf(colon - 2, kListingTime, &hour, &minute, &day, &month, &year) != 5 ||
        !OE22DateExists(year, month, day, hour, minute))
      return c.d.SesErr(-4, "Не обнаружена метка времени в строке %d", H);
  }
  if (c.L.Number(F, 1) != 1) return 1;  // no records: the file only
  // Records are numbered from 1 without gaps, so the first line whose number does not fit, such as
  // a footer, ends the archive.
  for (int i = F; i < c.L.size() && c.L.Number(i, 1) == i - F + 1; ++i) {
    const bool first = i == F;
    if (k == 5) {
      int d, m;
      if (sscanf(c.L.At(i, 4), "%02d-%02d", &d, &m) != 2)
        return c.d.SesErr(-4, "ОШИБКА в Строка[%d][4]", i);
      // Rows carry day and month without a year, so 01-01 moves to the next one: after 30-12 and
      // 31-12 of 23 comes 01-01 of 24. A first row of 01-01 already has the heading's year.
      if (!first && d == 1 && m == 1) ++year;
      day = d;
      month = m;
    } else {
      int h, mi;
      if (sscanf(c.L.At(i, 4), "%02d:%02d", &h, &mi) != 2) return c.d.SesErr(-4, "ОШИБКА в строке %d", i);
      // Rows carry just hour and minute, so midnight moves the date on: under a heading of 23:00
      // 31-12-23 the row 00:00 belongs to 01-01-24. On the first row the heading has that date
      // already. NextDay works with the four-digit year.
      if (!first && h == 0 && mi == 0) {
        int y = 2000 + year;
        NextDay(&day, &month, &y);
        year = y - 2000;
      }
      hour = h;
      minute = mi;
    }
    const uint32_t t =
        OE22DateExists(year, month, day, hour, minute) ? MakeSec(2000 + year, month, day, hour, minute, 0) : 0;
    if (!t) return c.d.SesErr(-4, k == 5 ? "ОШИБКА в Строка[%d][4]" : "ОШИБКА в строке %d", i);
    // The report file is dated by the first record.
    if (first) c.time = t;
    for (const line* r = table; r->name; ++r) {
      // Form 4, second computer, code 2 gives 4012, the id that the hourly image uses for the same
      // quantity.
      const uint32_t memind = 1000 * static_cast<uint32_t>(k) + 10 * r->flag + r->code;
      {
        ExtLock g(&c.d, __LINE__);
        // The job for this value and time is dropped before the label is tested, so jobs for an
        // absent second computer do not stay queued.
        c.d.QueDel(c.dev, memind, t);
      }
      if (r->flag && c.label[1].empty()) continue;
      const std::string w = c.L.Word(i, static_cast<int>(r->col));
      // Text that is no number still files the time, as a value without information.
      const double v = StartsNumber(w) ? atof(w.c_str()) : NoValue();
      c.d.PrintV(c.dev, memind, period, r->unit, v, t, format, kSaved, c.label[r->flag].c_str(), r->name);
    }
  }
  return 1;
}

// Form 6: the gas characteristics entered, two entries a line.
int Form6(Ctx& c) {
  AnnounceWrites(c.d, c.dev);
  // Two entries stand side by side, at columns 1 and 47 for ЛА, 1 and 41 otherwise. The next step
  // passes 50 and moves to the following line.
  const int step = c.kind == OE_LA ? 46 : 40;
  for (int i = 11 + c.s, col = 1; i < c.L.size();) {
    const char* e = c.L.At(i, col);
    // A dash where an entry should start belongs to the table's bottom border.
    if (*e == '-') break;
    // A blank second entry fails this test and is skipped without an error; a started entry must
    // be long enough to hold its date.
    if (static_cast<int>(c.L[i].size()) >= col + 20 && StartsDigit(e)) {
      const uint32_t t = TextTime(e);
      if (!t) return c.d.SesErr(-4, "ОШИБКА в строке %d", i);
      // Keeps the latest entry time, whatever the order of the entries, to date the report.
      if (t > c.time) c.time = t;
      static const struct {
        int at;
        uint32_t memind;
        const char* unit;
        const char* name;
      } kGas[] = {{16, 6001, "kg/m3", "%s//Плотность газа"},
                  {24, 6002, "%", "%s//Содержание CO2"},
                  {31, 6003, "%", "%s//Содержание азота"},
                  {38, 6004, "МПа", "%s//Атм.давление"}};
      for (const auto& g : kGas) {
        const char* w = c.L.At(i, col + g.at);
        // atof stops at the first character that does not belong to the number, so it can read
        // from the middle of the line. A blank or dash files nothing.
        if (StartsDigit(w)) c.d.PrintV(c.dev, g.memind, 0, g.unit, atof(w), t, g.name, kBook);
      }
    }
    col += step;
    if (col > 50) {
      ++i;
      col = 1;
    }
  }
  MarkJobs(c, 6000, 6009, 1);
  return 1;
}

// Forms 7 and 8: the alarm and abnormal situations.
int Events(Ctx& c, int form) {
  if (ParsOETime(c.p, c.L.At(5 + c.s, 41), &c.time) <= 0)
    return c.d.SesErr(-4, "ОШИБКА в строке 'Звiт про ... на'");
  const OE22Event* table = c.kind == OE_LA ? OE22LA_Ev : OE22DM_Ev;
  // Objects are announced before the rows are read. Both read marks are announced whichever of the
  // two forms this is.
  AnnounceEvents(c.d, c.dev, table);
  AnnounceObject(c.d, c.dev, 7099, "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ");
  AnnounceObject(c.d, c.dev, 8001, "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ");
  const char* kindName = form == 7 ? "Аварийные" : "Внештатные";
  uint32_t newest = 0;
  // Ends at the first line without a digit in the code column; a listing without events runs zero
  // times.
  for (int i = 10 + c.s; i < c.L.size() && StartsDigit(c.L.At(i, 8)); ++i) {
    const int code = c.L.Number(i, 8);
    char text[256];
    const char* rowText = FindEvent(table, code).text;
    snprintf(text, sizeof text, "[%02d] %s", code, rowText);
    const uint32_t memind = 1000 * static_cast<uint32_t>(form) + static_cast<uint32_t>(code);
    const uint32_t start = TextTime(c.L.At(i, 23));
    // A bad date stops the form: rows before it are already filed, but the jobs stay queued and no
    // report file is written.
    if (!start) return c.d.SesErr(-4, "ОШИБКА в строке %d", i);
    if (start > newest) newest = start;
    // An event numbered as the read mark has no object of its own: it goes
    // to the device log.
    const bool own = !OE22ReadMark(memind);
    if (own) c.d.PrintV(c.dev, memind, 0, nullptr, 1.0, start, "%s ситуации//%s", kindName, text);
    else OE22EventLog(c.d, c.dev, form, code, start, false, rowText);
    // Stays 0 when the event has no object, and then no ALARM message is sent. The lookup follows
    // PrintV, and the lock is held for the lookup alone.
    int objid = 0;
    if (own) {
      ExtLock g(&c.d, __LINE__);
      if (const vardef* v = c.d.LookVar(c.dev, memind, '?')) objid = static_cast<int>(v->objid);
    }
    // A row shorter than 50 characters has no end time, so the event still stands and its alarm
    // goes out with the text.
    if (c.L[i].size() < 50) {
      if (objid)
        c.d.DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1 TXT=\"%s: %s\"", objid, Quoted(c.p->serial).c_str(),
                       Quoted(text).c_str());
      continue;
    }
    const uint32_t end = TextTime(c.L.At(i, 48));
    if (!end) return c.d.SesErr(-4, "ОШИБКА в строке %d", i);
    if (own) c.d.PrintV(c.dev, memind, 0, nullptr, 0.0, end, "%s ситуации//%s", kindName, text);
    else OE22EventLog(c.d, c.dev, form, code, end, true, rowText);
    if (objid) c.d.DLLMessage(MSG_KERNEL, "ALARM=%d LEV=%d", objid, form == 7 ? 2 : 1);
  }
  // Dated by the newest start, or by the listing's own time when there are no rows.
  if (newest) c.time = newest;
  const uint32_t base = 1000 * static_cast<uint32_t>(form);
  MarkJobs(c, base, base + 49, 1);
  if (form == 7) {
    c.d.PrintV(c.dev, 7099, 0, nullptr, 1.0, NowSec(), "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ");
  } else {
    c.d.PrintV(c.dev, 8001, 0, nullptr, 1.0, NowSec(), "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ");
  }
  return 1;
}

// Form 9: the programming protocol.
int Form9(Ctx& c) {
  const int L = (c.kind == OE_LA ? 8 : 7) + c.s;
  if (ParsOETime(c.p, c.L.At(L, 40), &c.time) <= 0)
    return c.d.SesErr(-4, "ОШИБКА в строке 'Час та дата програмування'");
  for (const line* r = Line9LA; r->name; ++r) {
    if (r->flag && c.label[1].empty()) continue;
    const std::string w = c.L.Word(L + static_cast<int>(r->off), static_cast<int>(r->col));
    const double v = StartsNumber(w) ? atof(w.c_str()) : NoValue();
    // A named string, because PrintUnperiodic hands its buffer on by pointer.
    const std::string name = std::string(kBook) + "//" + c.label[r->flag] + ". " + r->name;
    PrintUnperiodic(c, 9000 + 100 * r->flag + r->code, r->unit, v, c.time, name);
  }
  MarkJobs(c, 9000, 9009, 1);
  c.d.PrintV(c.dev, 9001, 0, nullptr, 1.0, NowSec(), "%s//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ", kBook);
  return 1;
}

}  // namespace

// Recognises the kind, finds the number, checks the device, lets the form of operation k file its
// values and then writes the listing out. A form that fails returns before the file is made; an
// operation without a form gets the file alone.
int PelvarDriver::OE22Listing(_devdef* dev, int k, const unsigned char* data, int blocks, uint32_t requested) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  if (blocks < 0) blocks = 0;
  // "ОЕ-22" in CP866, in the text up to its first zero byte.
  static const unsigned char kMark[] = {0x8E, 0x85, '-', '2', '2'};
  // Without blocks data is not touched, and the search below finds no mark.
  const size_t size = blocks ? strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(blocks) * 128) : 0;
  const unsigned char* mark = nullptr;
  // The sum on the left avoids an unsigned wrap when the text is shorter than the mark.
  for (size_t i = 0; i + sizeof kMark <= size && !mark; ++i)
    if (memcmp(data + i, kMark, sizeof kMark) == 0) mark = data + i;
  if (!mark) return SesErr(-14, "Не распознан тип вычислителя ОЕ-22хх");
  const size_t rest = size - static_cast<size_t>(mark - data) - sizeof kMark;
  const unsigned char* kind2 = mark + sizeof kMark;
  int kind = -1;
  // The two letters after the mark, in CP866, are ТМ, ДМ or ЛА. They are compared only if they lie
  // within the text.
  if (rest >= 2) {
    if (kind2[0] == 0x92 && kind2[1] == 0x8C) kind = OE_TM;
    if (kind2[0] == 0x84 && kind2[1] == 0x8C) kind = OE_DM;
    if (kind2[0] == 0x8B && kind2[1] == 0x80) kind = OE_LA;
  }
  if (kind < 0) return SesErr(-14, "Неподдерживаемый тип вычислителя, можно ТМ, ДМ, ЛА");
  p->DEVTYPE = kind;

  const Lines lines(data, blocks);
  for (int i = 0; i < lines.size(); ++i) DLLMessage(MSG_TRACE, "%s", lines[i].c_str());

  const char* n = strstr(lines.At(0, 0), "N ");
  char* end = nullptr;
  const long number = n ? strtol(n + 2, &end, 10) : 0;
  // An end that has not moved past the start means no digits followed the N. The upper bound keeps
  // the number within six places.
  if (!n || end == n + 2 || number < 0 || number > 999999) return SesErr(-4, "Не обнаружен номер устройства");
  Ctx c{*this, dev, p, lines, kind, 0, {}, 0};
  c.label[0] = "Вычисл1: " + lines.Text(3, 35);
  // The digit 2 here is the second computer's own heading line; its presence sets both the label
  // and the shift.
  if (*lines.At(4, 33) == '2') {
    c.label[1] = "Вычисл2: " + lines.Text(4, 35);
    c.s = 1;
  }
  const std::string name = lines.Text(2, 16) + " (" + std::to_string(number) + ")";
  // Padding to six digits gives the same form as the images do: 1234 becomes OE22_001234.
  snprintf(p->serial, sizeof p->serial, "OE22_%06ld", number);
  const int checked = CheckDevice(dev, name.c_str());
  if (checked <= 0) return checked;

  int r = 1;
  switch (k) {
    case 1: r = Form1(c); break;
    case 3: case 4: case 5: r = Archive(c, k); break;
    case 6: r = Form6(c); break;
    case 7: case 8: r = Events(c, k); break;
    case 9: r = Form9(c); break;
    default: break;
  }
  if (r <= 0) return r;

  // The requested time stands in when the form found none, as for an archive without records.
  ReportFile f(*this, dev->id, p->PATH, p->serial, k, c.time ? c.time : requested);
  for (int i = 0; i < lines.size(); ++i) f.Printf("%s\n", lines[i].c_str());
  f.Close();
  DLLMessage(MSG_INFO, "OK");
  return 1;
}
