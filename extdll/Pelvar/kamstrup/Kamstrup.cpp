// Kamstrup Multical heat meters: the records of their data groups and the
// lines of their IEC 62056-21 readout.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "../MemInd.h"
#include "../Pelvar.h"
#include "../readout/MeterTexts.h"
#include "../readout/ScanUtil.h"
#include "times.h"

// One data group: its character, record length (the terminator included),
// number of records and name.
struct kamdef {
  char group;
  uint32_t length;
  uint32_t records;
  const char* name;
};

const kamdef KD[9] = {
    {'1', 81, 1, "Нормальные данные 1"}, {'2', 85, 1, "Нормальные данные 2"}, {'3', 77, 1, "Данные отчета"},
    {'4', 73, 1, "Данные для поверки"},  {'5', 77, 31, "Данные за месяц"},     {'6', 77, 60, "Суточные архивы"},
    {'7', 77, 960, "Часовой архив"},     {'8', 97, 36, "Месячный архив"},      {'9', 105, 15, "Годовой архив"},
};

namespace {

constexpr size_t kCode = 15;  // characters of a readout line's code
constexpr size_t kValue = 511;  // of its value text
constexpr int kLine = 1023;  // of a traced line
constexpr uint32_t kFollowing5 = 65;  // records of group '5' after the first
constexpr size_t kSerialField = 12;  // dropped from group '5''s first record

// One published field of a record: its position, parameter code and name;
// dated fields are stamped at the start of the day after the record's date.
struct KamField {
  size_t pos;
  const char* code;
  const char* name;
};

const KamField kGroup1[] = {
    {0, "6.8", "Параметр 6.8 (E1-E2)"}, {8, "6.26", "Параметр 6.26 (Vol1)"},
    {16, "6.32", "Параметр 6.32 (Эксплуатация,ч)"}, {24, "6.57", "Параметр T1"},
    {32, "6.58", "Параметр T2"}, {40, "6.59", "Параметр T1-T2"},
};
const KamField kGroup2[] = {
    {12, "6.50", "Параметр TA2"}, {20, "6.55", "Параметр TL2"}, {28, "6.51", "Параметр TA3"},
    {36, "6.56", "Параметр TL3"}, {44, "6.52", "Параметр Вход А"}, {52, "6.53", "Параметр Вход В"},
};
const KamField kGroup3[] = {
    {20, "6.8", "Параметр 6.8 (E1-E2)"}, {28, "6.26", "Параметр 6.26 (Vol1)"}, {32, "6.50", "Параметр TA2"},
    {40, "6.51", "Параметр TA3"}, {48, "6.52", "Параметр Вход А"}, {56, "6.53", "Параметр Вход В"},
};
const KamField kGroup5[] = {
    {8, "6.8", "Параметр 6.8 (E1-E2)"}, {16, "6.26", "Параметр 6.26 (Vol1)"}, {24, "6.50", "Параметр TA2"},
    {32, "6.51", "Параметр TA3"}, {40, "6.52", "Параметр Вход А"}, {48, "6.53", "Параметр Вход В"},
    {56, "6.54", "Параметр Пик мощности"},
};

// The object key of a parameter code: its base-40 number.
uint32_t CodeKey(std::string_view code) {
  char key[kCode + 1];
  readout::Copy(key, code);
  return CalcInd(key);
}

// The start of the day after a date field "%03d%02d%02d"; 0 when it does
// not read.
uint32_t DayAfter(const char* text) {
  int year, month, day;
  if (readout::ScanText(text, "%03d%02d%02d", &year, &month, &day) != 3) return 0;
  const uint32_t midnight = MakeSec(year, month, day, 0, 0, 0);
  return midnight ? readout::Reduce(midnight, 1, 1) : 0;
}

}  // namespace

int PelvarDriver::ReadKamstrup(_devdef* dev, char group) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  if (group < '1' || group > '9') return SesErr(-14, "Группа данных '%c' не поддерживается", group);
  const kamdef& row = KD[group - '1'];
  DLLMessage(MSG_INFO, "---- %s\n", row.name);
  unsigned char record[128];
  for (uint32_t i = 0; i < row.records; ++i) {
    const uint32_t length = group == '5' && i > 0 ? kFollowing5 : row.length;
    const int r = WaitByte(Receiving::AnswerLimit(*this, static_cast<uint32_t>(dev->RESP), length), record,
                           static_cast<int>(length), 0);
    if (r < 1) return r;
    record[length - 1] = 0;
    char* text = reinterpret_cast<char*>(record);
    DLLMessage(MSG_INFO, "#%03d  %s\n", static_cast<int>(i), text);

    const bool withSerial = group == '2' || group == '3' || (group == '5' && i == 0);
    if (withSerial) {
      {
        ExtLock g(this, __LINE__);
        snprintf(p->serial, sizeof p->serial, "KAM%08d", readout::Int(text));
      }
      if (const int c = CheckDevice(dev, nullptr); c < 1) return c;
    }
    if (group == '5' && i == 0) memmove(text, text + kSerialField, length - kSerialField);

    const KamField* fields = nullptr;
    size_t count = 0;
    uint32_t dated = 0;
    const auto use = [&](const auto& table) {
      fields = table;
      count = std::size(table);
    };
    switch (group) {
      case '1': use(kGroup1); break;
      case '2': use(kGroup2); break;
      case '3':
        use(kGroup3);
        dated = DayAfter(text + 12);
        break;
      case '5':
        use(kGroup5);
        dated = DayAfter(text);
        break;
      default: break;  // read and traced only
    }
    if ((group == '3' || group == '5') && !dated) {
      DLLMessage(MSG_WARNING, "#%03d: не распознана дата записи", static_cast<int>(i));
      continue;
    }
    // Nothing before the device's look-back (MAXDAYS) is filed: a day's
    // record from the look-back's first day on, the report (a billing
    // record) from the month that holds it.
    if (dated && dated < readout::Reduce(LookBackStart(dev), group == '3' ? 2 : 1, 0)) continue;
    const uint32_t now = NowSec();
    for (size_t k = 0; k < count; ++k) {
      const KamField& f = fields[k];
      const int period = group == '5' && !strcmp(f.code, "6.54") ? 2 : 0;
      PrintV(dev, CodeKey(f.code), period, nullptr, readout::Decimal(text + f.pos), dated ? dated : now, "%s",
             f.name);
    }
  }
  return 1;
}

int PelvarDriver::Kamstrup_Data(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t readoutTime = p->readoutTime ? p->readoutTime : NowSec();
  readout::DataLines lines(p->dataSet);
  while (const int got = lines.Next()) {
    // A line ends at '!' too.
    const std::string_view line = lines.line.substr(0, lines.line.find('!'));
    size_t open, close;
    if (got < 0 || !readout::ValueBrackets(line, &open, &close)) return lines.Missing(this);
    std::string_view code = line.substr(0, open);
    code = code.substr(0, std::min(code.find('*'), kCode));
    const std::string value(line.substr(open + 1, std::min(close - open - 1, kValue)));
    DLLMessage(MSG_TRACE, "<== %.*s", static_cast<int>(std::min<size_t>(line.size(), kLine)), line.data());
    if (code == "0.0") {
      {
        ExtLock g(this, __LINE__);
        snprintf(p->serial, sizeof p->serial, "KAM%08d", readout::Int(value));
      }
      if (const int c = CheckDevice(dev, nullptr); c < 1) return c;
      continue;
    }
    const size_t star = value.find('*');
    const std::string unit = star == std::string::npos ? std::string() : value.substr(star + 1);
    const std::string codeText(code);
    PrintV(dev, CodeKey(code), 0, star == std::string::npos ? nullptr : unit.c_str(), readout::Decimal(value),
           readoutTime, "Параметр %s", codeText.c_str());
  }
  return 1;
}
