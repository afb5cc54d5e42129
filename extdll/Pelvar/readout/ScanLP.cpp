// Load profiles and logbooks of ZxD/EMH meters, METCOM profile blocks and
// the interval buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Clock.h"
#include "Obis.h"
#include "Readout.h"
#include "ScanUtil.h"

using readout::Copy;
using readout::ScanText;

// ---- cash

cash::cash(int capacity) : capacity_(std::max(capacity, 0)) {}

// Returns the slot of the entry (time, key), or the free slot where it belongs. The mask works
// because the slot count is a power of two, and the probe ends because Add keeps at least half of
// the slots free. The table must not be empty.
size_t cash::Slot(uint32_t time, uint16_t key) const {
  const uint64_t h = (uint64_t{time} << 16 | key) * 0x9E3779B97F4A7C15ull;
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h >> 32) & mask;; i = (i + 1) & mask) {
    const int32_t s = slots_[i];
    if (s == 0 || (entries_[s - 1].time == time && entries_[s - 1].key == key)) return i;
  }
}

void cash::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  // Slots hold entry index + 1, so 0 can mean free. Entries are unique by (time, key), so each
  // finds a free slot here.
  for (size_t i = 0; i < entries_.size(); ++i) slots_[Slot(entries_[i].time, entries_[i].key)] = static_cast<int32_t>(i + 1);
}

int cash::Add(uint32_t time, int key, double value, uint32_t flags, int mode) {
  // Keys are kept in 16 bits, so two keys that differ by 65536 would share an entry.
  const uint16_t k = static_cast<uint16_t>(key);
  Entry* e = nullptr;
  if (!slots_.empty()) {
    if (const int32_t s = slots_[Slot(time, k)]) e = &entries_[static_cast<size_t>(s - 1)];
  }
  if (!e) {
    // A full buffer refuses new pairs, but pairs already in it can still be updated.
    if (static_cast<int>(entries_.size()) >= capacity_) return 0;
    try {
      // Grown as it fills: at most half of the slots in use.
      if (2 * (entries_.size() + 1) > slots_.size()) Rehash(std::max<size_t>(64, 2 * slots_.size()));
      entries_.push_back(Entry{time, 0, 0, k, 0});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    // The slot is looked up again because Rehash may have moved every position.
    slots_[Slot(time, k)] = static_cast<int32_t>(entries_.size());
    e = &entries_.back();
  }
  // A new entry starts with zero value, count and flags, so both modes work on it unchanged. Flags
  // add up even when mode 1 replaces the value.
  e->flags |= flags;
  if (mode == 1) {
    e->value = value;
    e->count = 1;
  } else {
    e->value += value;
    // The count stops at 65535 instead of wrapping to 0, because Publish divides by it.
    if (e->count < UINT16_MAX) ++e->count;
  }
  return 1;
}

void cash::Sort() {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.time < b.time; });
  // Sorting moves the entries, so the indexes held in the slots are rebuilt. Without this a later
  // Add would find wrong entries.
  if (!slots_.empty()) Rehash(slots_.size());
}

// ---- ZxD and EMH answers

namespace {

// Limits the buffered values and also the number of reading markers that Publish writes.
constexpr int kCashSize = 46080;
constexpr int kZxdChannels = 100;
constexpr const char* kNoValue = "<отсутств>";

struct Code {
  int code;
  const char* text;
};

// Logbook P.98 of L&G meters.
const Code ZDev[] = {
    {2, "Обнуление тарифных регистров энергии и/или мощности"},
    {3, "Обнуление памяти профиля архивных данных"},
    {4, "Выполнен сброс"},
    {6, "Батарея заменена"},
    {8, "Выполнен сброс данных"},
    {9, "Смена сезона времени лето/зима"},
    {10, "Установка времени/даты (значение до изменения)"},
    {11, "Установка времени/даты (значение после изменения)"},
    {13, "Изменение напряжения на статусном входе"},
    {17, "Снижение напряжения ниже допустимого по фазе А"},
    {18, "Снижение напряжения ниже допустимого по фазе В"},
    {19, "Снижение напряжения ниже допустимого по фазе С"},
    {20, "Перенапряжение по фазе А"},
    {21, "Перенапряжение по фазе В"},
    {22, "Перенапряжение по фазе С"},
    {23, "Исчезновение напряжения по всем фазам"},
    {24, "Восстановление напряжения"},
    {45, "Сброс Регистра ошибки"},
    {49, "Отсутствие напряжения фаза А"},
    {50, "Отсутствие напряжения фаза В"},
    {51, "Отсутствие напряжения фаза С"},
    {66, "Ошибка 'Время/дата недействительно'"},
    {74, "Ошибка доступа к памяти параметров EEPROM"},
    {75, "Ошибка доступа к памяти измерительной системы"},
    {76, "Ошибка опорного времени"},
    {77, "Ошибка доступа к памяти профиля нагрузки"},
    {79, "Ошибка коммуникационного модуля"},
    {80, "Ошибка платы дисплея и управления"},
    {81, "Ошибка контрольной суммы кода программы"},
    {82, "Ошибка контрольной суммы данных резервного копирования"},
    {83, "Ошибка контрольной суммы данных параметризации"},
    {84, "Ошибка контрольной суммы данных профиля данных"},
    {85, "Ошибка контрольной суммы данных журнала событий"},
    {89, "Некорректный провал"},
    {93, "Режим ожидания истёк"},
    {94, "Коммуникация заблокирована"},
    {96, "Неправильная идентификация платы расширения"},
    {-1, nullptr},
};

// Events of the EMH logbook P.98 by status bit.
struct EmhEvent {
  uint32_t bit;
  int code;
  const char* text;
};
// One logbook entry may have several of these bits set, and each gives its own event. The text of
// bit 0x20 is used as a format with one string argument.
const EmhEvent kEmh98[] = {
    {0x08, 9803, "Изменение сезонного времени"}, {0x10, 9804, "Накопление"},
    {0x20, 9805, "Установка часов %s"},          {0x40, 9806, "Восстановление напряжения"},
    {0x80, 9807, "Отключение напряжения"},       {0x100, 9808, "Установка прибора"},
    {0x2000, 9813, "Журнал P.98 очищен"},       {0x4000, 9814, "Профиль нагрузки очищен"},
};

// The row is the number of the status bit. The first text goes to the device log, the second names
// the state object.
const char* const kP200[16][2] = {
    {"P.200 Сбой фазы1", "События//Сбой фазы1"},
    {"P.200 Сбой фазы2", "События//Сбой фазы2"},
    {"P.200 Сбой фазы3", "События//Сбой фазы3"},
    {"P.200 Манипуляции с клемной крышкой", "События//Манипуляции с клемной крышкой"},
    {"P.200 Манипуляции с крышкой счётчика", "События//Манипуляции с кожухом счётчика"},
    {"P.200 Negative rotating field", "События//Отрицательное поле вращения"},
    {"P.200 Tariff information T3", "События//Tariff information T3"},
    {"P.200 Tariff information T4", "События//Tariff information T4"},
    {"P.200 Неразрешённая попытка чтения", "События//Неразрешённая попытка чтения"},
    {"P.200 Неразрешённая попытка записи", "События//Неразрешённая попытка записи"},
    {"P.200 Отсутствие мощности по фазе1", "События//Отсутствие мощности по фазе1"},
    {"P.200 Отсутствие мощности по фазе2", "События//Отсутствие мощности по фазе2"},
    {"P.200 Отсутствие мощности по фазе3", "События//Отсутствие мощности по фазе3"},
    {"P.200 Журнал очищен", "События//Журнал очищен"},
    {"P.200 Асимметрия тока", "События//Асимметрия тока"},
    {"P.200 Асимметрия напряжения", "События//Асимметрия напряжения"},
};

// A logbook event code: its log code and text, and the state object it
// sets (b of 0.b.97.97.log.255, 0 none) with its value and name.
struct LogEvent {
  uint32_t event;
  int code;
  const char* text;
  int b;
  double value;
  const char* name;
};
// Here the status is one code, not a set of bits. Rows with the same b write opposite states to
// one object: 0x23AC logs 21001 and sets 0.1.97.97.210.255 to 1, and 0x33AC logs 21002 and sets it
// to 0.
const LogEvent kP210[] = {
    {0x2000, 21000, "P.210 Журнал очищен", 0, 0, nullptr},
    {0x23AC, 21001, "P.210 Клемная крышка открыта", 1, 1.0, "Состояния//Клемная крышка открыта"},
    {0x33AC, 21002, "P.210 Клемная крышка закрыта", 1, 0.0, "Состояния//Клемная крышка открыта"},
    {0x239B, 21003, "P.210 Terminal cover contact has been opened", 3, 1.0, "Состояния//Terminal cover contact открыт"},
    {0x339B, 21004, "P.210 Terminal cover contact has been closed", 3, 0.0, "Состояния//Terminal cover contact открыт"},
    {0x23AD, 21005, "P.210 Begin of manipulation housing cover", 5, 1.0, "Состояния//Манипуляции с housing cover"},
    {0x33AD, 21006, "P.210 End of manipulation housing cover", 5, 0.0, "Состояния//Манипуляции с housing cover"},
    {0x239A, 21007, "P.210 Housing cover contact has been opened", 7, 1.0, "Состояния//Housing cover contact открыт"},
    {0x339A, 21008, "P.210 Housing cover contact has been closed", 7, 0.0, "Состояния//Housing cover contact открыт"},
    {0x23A8, 21009, "P.210 Begin of manipulation magnetic field", 9, 1.0, "Состояния//Манипуляции с магнитным полем"},
    {0x33A8, 21010, "P.210 End of manipulation magnetic field", 9, 0.0, "Манипуляции с магнитным полем"},
    {0x239C, 21011, "P.210 Magnetic field sensor has been activated", 11, 1.0, "Состояния//Сенсор магнитного поля"},
    {0x339C, 21012, "P.210 Magnetic field sensor in neutral position again", 11, 0.0,
     "Состояния//Сенсор магнитного поля"},
    {0x2307, 21013, "P.210 PAR-status activated", 13, 1.0, "Состояния//PAR-status"},
    {0x3307, 21014, "P.210 PAR-status deactivated", 13, 0.0, "Состояния//PAR-status"},
    {0x22B7, 21015, "P.210 Start negative active energy L1", 0, 0, nullptr},
    {0x32B7, 21016, "P.210 End negative active energy L1", 0, 0, nullptr},
    {0x22B8, 21017, "P.210 Start negative active energy L2", 0, 0, nullptr},
    {0x32B8, 21018, "P.210 End negative active energy L2", 0, 0, nullptr},
    {0x22B9, 21019, "P.210 Start negative active energy L3", 0, 0, nullptr},
    {0x32B9, 21020, "P.210 End negative active energy L3", 0, 0, nullptr},
};
// These codes mostly go to the device log alone, and a row with b = 0 sets no object. Codes not
// listed here are logged by Log200 with the OBIS code and value taken from the entry.
const LogEvent kP211[] = {
    {0x2000, 21100, "P.211 Журнал очищен", 0, 0, nullptr},
    {0x23A6, 21101, "P.211 Event in the voltage quality register C.86.1", 1, -1.0,
     "Voltage quality register C.86.1 event"},
    {0x234C, 21102, "P.211 Failure U L1 (3 s debounced)", 0, 0, nullptr},
    {0x334C, 21103, "P.211 Return U L1", 0, 0, nullptr},
    {0x234D, 21104, "P.211 Failure U L2 (3 s debounced)", 0, 0, nullptr},
    {0x334D, 21105, "P.211 Return U L2", 0, 0, nullptr},
    {0x234E, 21106, "P.211 Failure U L3 (3 s debounced)", 0, 0, nullptr},
    {0x334E, 21107, "P.211 Return U L3", 0, 0, nullptr},
};

template <size_t N>
const LogEvent* FindEvent(const LogEvent (&table)[N], uint32_t event) {
  // Compares the whole status, so a code with one extra bit is not found.
  for (const LogEvent& e : table)
    if (e.event == event) return &e;
  return nullptr;
}

// One channel of a profile header.
struct Channel {
  char obis[32];
  char unit[32];
  char name[256];
  uint32_t memInd;  // of the code
  uint32_t archiveMemInd;  // of the code with E = 127
  int d;  // OBIS D
  bool hex;  // a C.86. register
};

// The time of a header: UTC for season digit 2, else local time with
// that daylight flag.
uint32_t HeaderTime(int z, int y, int mo, int d, int h, int mi, int s) {
  if (z != 2) return MakeSec2(y, mo, d, h, mi, s, z);
  // CalendarFields gets pointers and may adjust year and month, so it must run before MakeSecGMT
  // reads them. Fields that name no moment give 0.
  return CalendarFields(&y, &mo, d, h, mi, s) ? MakeSecGMT(y, mo, d, h, mi, s) : 0;
}

// Parses one answer in a single pass. Run sorts the lines: a P.1 or P.2 header sets channels,
// period and time, and each line that is no header is then an interval whose values go into buf_.
// Logbook lines are published at once, while profile values wait for Publish after the last line.
// A parser holds the state of one answer and is used for one Run.
class ZxdParser {
 public:
  ZxdParser(PelvarDriver* drv, _devdef* dev, abgfile* abg)
      : drv_(drv), dev_(dev), p_(PelvarDriver::Plc(dev)), abg_(abg), start_(static_cast<uint32_t>(ts::Now())),
        buf_(kCashSize) {}

  int Run();

 private:
  int Fail(int code, const char* text) {
    Copy(abg_->error, text);
    return code;
  }
  int Header(std::string_view line, int number);
  int Interval(std::string_view line);
  void Emh98(std::string_view line);
  void Lgz98(std::string_view line);
  void Log200(std::string_view line, int number);
  void Unreadable(int number) { drv_->DLLMessage(MSG_INFO, "!!! Не распознан заголовок P.%d !!!\n", number); }
  bool LogHeader(std::string_view line, uint32_t* time, unsigned* status);
  void DevLog(int level, uint32_t time, int code, const char* text);
  void Event(int b, int log, double value, uint32_t time, const char* name);
  void Marker(uint32_t id, const char* name);
  void Publish();

  PelvarDriver* drv_;
  _devdef* dev_;
  PelvarPlc* p_;
  abgfile* abg_;
  const uint32_t start_;  // the PC time the parse began
  cash buf_;
  std::vector<Channel> channels_;
  // header_ allows interval lines, firstHeader_ lets the profile object be announced once, marker_
  // limits logbook markers to one per parse, and intervals_ tells Publish that there is something
  // to mark.
  bool header_ = false, firstHeader_ = true, marker_ = false, intervals_ = false;
  int profile_ = 1;
  uint32_t period_ = 0;  // seconds
  uint32_t t_ = 0;  // the interval's start
  // Applies to the first interval after a header. Interval sets it back to ATTR_OK.
  uint32_t attr_ = ATTR_OK;
  // Start at opposite extremes, so the first interval sets both.
  uint32_t earliest_ = UINT32_MAX, latest_ = 0;
};

int ZxdParser::Run() {
  readout::LineReader lines(p_->dataSet.data(), p_->dataSet.size());
  std::string_view line;
  size_t start;
  while (lines.Next(&line, &start)) {
    drv_->DLLMessage(MSG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
    // An error text anywhere in a line ends the parse before Publish, so the buffered profile
    // values are not published. Logbook events of earlier lines have already gone out.
    if (line.find("ER") != std::string_view::npos) {
      drv_->DLLMessage(MSG_INFO, "Счётчик вернул код ошибки");
      return Fail(-18, "Счётчик вернул код ошибки");
    }
    int number;
    if (line.size() > 2 && line[2] >= '0' && line[2] <= '9' && ScanText(line, "P.%d(", &number) == 1) {
      int r = 1;
      switch (number) {
        case 1:
        case 2:
          r = Header(line, number);
          break;
        case 98:
          // For type 42 the status bits of P.98 are the events. For other types the event code
          // stands in a bracket further on.
          if (p_->type == 42)
            Emh98(line);
          else
            Lgz98(line);
          break;
        case 200:
        case 210:
        case 211:
          Log200(line, number);
          break;
        default:
          break;
      }
      if (r < 0) return r;
      continue;
    }
    // A line that is no P. header counts as an interval, so one that comes before any accepted
    // profile header fails with -10.
    if (const int r = Interval(line); r < 0) return r;
  }
  // Publishing waits for the end because several lines may add to the same time and channel.
  Publish();
  return 1;
}

int ZxdParser::Header(std::string_view line, int number) {
  int n, z, y, mo, d, h, mi, s = 0, minutes, count;
  unsigned status;
  // The time has 11 digits without seconds or 13 with them. The first form fails on 13 digits
  // because it expects ')' after the minutes, and s keeps its 0 when the first form matches.
  if (ScanText(line, "P.%d(%1d%2d%2d%2d%2d%2d)(%x)(%d)(%d)", &n, &z, &y, &mo, &d, &h, &mi, &status, &minutes,
               &count) != 10 &&
      ScanText(line, "P.%d(%1d%2d%2d%2d%2d%2d%2d)(%x)(%d)(%d)", &n, &z, &y, &mo, &d, &h, &mi, &s, &status,
               &minutes, &count) != 11) {
    drv_->DLLMessage(MSG_INFO, "!!! Не распознан заголовок ГН !!!\n");
    return 1;
  }
  // A period that is none would never advance the intervals.
  if (minutes <= 0 || minutes > 366 * 1440) {
    drv_->DLLMessage(MSG_INFO, "!!! Не распознан заголовок ГН !!!\n");
    return 1;
  }
  // Limits the channel list before it is allocated. Zero channels is accepted: the intervals then
  // carry no values and just advance the time.
  if (count < 0 || count > kZxdChannels) return Fail(-10, "Bad5 LP header");
  const uint32_t ht = HeaderTime(z, y, mo, d, h, mi, s);
  profile_ = number;
  period_ = static_cast<uint32_t>(minutes) * 60;
  if (firstHeader_) {
    firstHeader_ = false;
    // The objects 99 for P.1 and 97 for P.2 are the ones Publish later writes its markers to. The
    // status goes to the object just below, 98 or 96.
    const uint32_t obj = number == 1 ? 99 : 97;
    if (!drv_->LookVar(dev_, obj, '?'))
      drv_->DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d PERIOD=%u NAME=\"Графики нагрузки//ЧТЕНИЕ ГН%d\"", obj,
                       LineWord(p_->SERNUMB).c_str(), dev_->id, period_, number);
  }
  drv_->PrintV(dev_, number == 1 ? 98 : 96, 0, "", status, ht, "Графики нагрузки//Статус%d", number);
  t_ = readout::Reduce(ht, static_cast<int>(period_), 0);
  // A header time that is already on a period boundary is used as it is. Otherwise Reduce is asked
  // again with a shift of 1.
  if (t_ != ht) t_ = readout::Reduce(ht, static_cast<int>(period_), 1);
  attr_ = (status & 0x04) ? 9u : uint32_t{ATTR_OK};

  // Per channel its OBIS code and unit, from the fourth ")(" on.
  std::vector<Channel> channels(static_cast<size_t>(count));
  size_t pos = 0;
  // In P.1(time)(status)(minutes)(count)(code)(unit) the fourth ")(" lies between count and code,
  // so pos ends on the first character of the first code.
  for (int i = 0; i < 4 && count > 0; ++i) {
    pos = line.find(")(", pos);
    if (pos == std::string_view::npos) return Fail(-10, "Bad1 LP header");
    pos += 2;
  }
  for (int j = 0; j < count; ++j) {
    if (j > 0) {
      // Between two channels pos stands right after the ')' of a unit, so the next '(' must follow
      // without a gap.
      if (pos >= line.size() || line[pos] != '(') return Fail(-10, "Bad4 LP header");
      ++pos;
    }
    size_t close = line.find(')', pos);
    // A code must be followed directly by the bracket of its unit. The size test comes first, so
    // line[close + 1] is never read past the end.
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '(')
      return Fail(-10, "Bad2 LP header");
    Channel& c = channels[static_cast<size_t>(j)];
    Copy(c.obis, line.substr(pos, close - pos));
    pos = close + 2;
    close = line.find(')', pos);
    if (close == std::string_view::npos) return Fail(-10, "Bad3 LP header");
    Copy(c.unit, line.substr(pos, close - pos));
    pos = close + 1;
    unsigned char code[6];
    EDIS2Name(c.obis, c.name, &c.memInd, code);
    // Replacing E by 127 gives the archive object its own index, apart from the one for the
    // current value.
    c.archiveMemInd = Cosem2Memind(code[0], code[1], code[2], code[3], 127, code[5]);
    c.d = code[3];
    // Interval reads the values of these channels as hexadecimal instead of decimal.
    c.hex = strstr(c.obis, "C.86.") != nullptr;
  }
  // Anything but blanks after the last unit means that the count did not fit the list, and the
  // header is refused.
  if (count > 0 && pos < line.size() && line.substr(pos).find_first_not_of(' ') != std::string_view::npos)
    return Fail(-10, "Bad5 LP header");
  // The new list takes effect after the whole header has been checked.
  channels_ = std::move(channels);
  header_ = true;
  return 1;
}

int ZxdParser::Interval(std::string_view line) {
  if (!header_) return Fail(-10, "Отсутствует заголовок ГН");
  size_t pos = 0;
  for (size_t j = 0; j < channels_.size(); ++j) {
    const size_t open = line.find('(', pos);
    // If there is no '(' left, close is also npos, so one test covers both missing brackets. Too
    // few brackets fail the parse, while extra ones after the last channel are ignored.
    const size_t close = open == std::string_view::npos ? open : line.find(')', open);
    if (close == std::string_view::npos) return Fail(-10, "Не распознаны данные ГН");
    const std::string_view text = line.substr(open + 1, close - open - 1);
    pos = close + 1;
    const Channel& c = channels_[j];
    const double v = c.hex ? readout::Hex(text) : readout::Decimal(text);
    // Values with D from 7 to 10 are stored at t_, the others one period earlier. With a period of
    // 900 and t_ = 1800, a D = 5 value goes to 900 and a D = 8 value to 1800.
    const uint32_t at = c.d >= 7 && c.d <= 10 ? t_ : t_ - period_;
    // The key is the channel's position in the header. D = 8 is a register reading, so a second
    // one for the same time replaces the first. Other values are summed and counted, and Publish
    // decides whether to average them. A full buffer costs the value, not the parse.
    if (!buf_.Add(at, static_cast<int>(j), v, attr_, c.d == 8 ? 1 : 0)) {
      char when[64];
      FormatTime(when, "%d.%m.%Y %H:%M", at);
      drv_->DLLMessage(MSG_WARNING, "Буфер ГН заполнен: значение %.*s канала %s за %s не сохранено",
                       static_cast<int>(std::min<size_t>(text.size(), 32)), text.data(), c.obis, when);
    }
  }
  // The header's mark belongs to one interval. Kept longer, it would flag every interval up to the
  // next header.
  attr_ = ATTR_OK;
  earliest_ = std::min(earliest_, t_);
  latest_ = std::max(latest_, t_);
  intervals_ = true;
  t_ += period_;
  return 1;
}

bool ZxdParser::LogHeader(std::string_view line, uint32_t* time, unsigned* status) {
  int n, z, y, mo, d, h, mi, s, count;
  // Logbook headers need the time with seconds and an empty bracket where a profile header has its
  // period. The count is scanned just to confirm the form.
  if (ScanText(line, "P.%d(%1d%2d%2d%2d%2d%2d%2d)(%x)()(%d)", &n, &z, &y, &mo, &d, &h, &mi, &s, status, &count) !=
      10)
    return false;
  *time = HeaderTime(z, y, mo, d, h, mi, s);
  return true;
}

void ZxdParser::DevLog(int level, uint32_t time, int code, const char* text) {
  drv_->DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=%d TM=%u CODE=%d TEXT=\"%s\"", dev_->id, level, time, code,
                   Quoted(text).c_str());
}

void ZxdParser::Event(int b, int log, double value, uint32_t time, const char* name) {
  // The object is 0.b.97.97.log.255, so Event(6, 98, ...) writes to 0.6.97.97.98.255. The name is
  // passed as an argument, so a '%' in it is not taken as a format.
  drv_->PrintV(dev_, Cosem2Memind(0, b, 97, 97, log, 255), 0, "", value, time, "%s", name);
}

void ZxdParser::Marker(uint32_t id, const char* name) {
  // The first logbook line that gets here decides which marker is written, and later ones add
  // none. A partial answer gets no marker, so it does not pass for a completed reading.
  if (marker_ || p_->partAnswer) return;
  marker_ = true;
  drv_->PrintV(dev_, id, 0, "", 1.0, start_, "%s", name);
}

void ZxdParser::Emh98(std::string_view line) {
  uint32_t time;
  unsigned status;
  if (!LogHeader(line, &time, &status)) return Unreadable(98);
  for (const EmhEvent& e : kEmh98) {
    if (!(status & e.bit)) continue;
    char text[160];
    // Bit 0x20 takes its text from the last bracket of the line, cut to 64 bytes. Contents of up
    // to 6 characters are left out.
    if (e.bit == 0x20) {
      const size_t open = line.rfind('(');
      std::string_view last = line.substr(open + 1);
      last = last.substr(0, last.find(')'));
      snprintf(text, sizeof text, e.text, last.size() > 6 ? std::string(last.substr(0, 64)).c_str() : "");
    } else {
      snprintf(text, sizeof text, "%s", e.text);
    }
    DevLog(1, time, e.code, text);
    // Both bits write to one object: 0x80 sets it to 1 and 0x40 to 0. If an entry has both, the
    // table order makes the 1 come last.
    if (e.bit == 0x40 || e.bit == 0x80) Event(6, 98, e.bit == 0x80 ? 1.0 : 0.0, time, "Отключение напряжения");
  }
  Marker(90, "Графики нагрузки//ЧТЕНИЕ Журнала P.98");
}

void ZxdParser::Lgz98(std::string_view line) {
  int z, y, mo, d, h, mi, s = 0, count;
  unsigned status;
  // The form with seconds comes first here. On an 11-digit time it stops before storing s, which
  // therefore keeps its 0 for the second form.
  if (ScanText(line, "P.98(%1d%2d%2d%2d%2d%2d%2d)(%x)()(%d)", &z, &y, &mo, &d, &h, &mi, &s, &status, &count) != 9 &&
      ScanText(line, "P.98(%1d%2d%2d%2d%2d%2d)(%x)()(%d)", &z, &y, &mo, &d, &h, &mi, &status, &count) != 8) {
    drv_->DLLMessage(MSG_INFO, "!!! Не распознан заголовок P.98 !!!\n");
    return;
  }
  if (count < 1) return;
  // The code follows the (2 * count + 3)-th '(' counted from the first "()".
  const size_t empty = line.find("()");
  if (empty == std::string_view::npos) return;
  std::string_view text;
  // Bracket counts from 0. With count 1 the brackets from "()" on are the empty one, the count, a
  // code, a unit and then the value at 2 * 1 + 2 = 4. The 64-bit product and the limit keep a huge
  // count from overflowing.
  if (!readout::Bracket(line.substr(empty), static_cast<int>(std::min<int64_t>(2 * int64_t{count} + 2, INT32_MAX)),
                        &text))
    return;
  const int code = readout::Int(text);
  const Code* row = ZDev;
  while (row->code != -1 && row->code != code) ++row;
  char other[32];
  snprintf(other, sizeof other, "Событие %d", code);
  DevLog(1, HeaderTime(z, y, mo, d, h, mi, s), code, row->text ? row->text : other);
  Marker(90, "Графики нагрузки//ЧТЕНИЕ Журнала");
}

void ZxdParser::Log200(std::string_view line, int number) {
  uint32_t time;
  unsigned status;
  if (!LogHeader(line, &time, &status)) return Unreadable(number);
  if (number == 200) {
    for (int n = 0; n < 16; ++n) {
      // Each set bit is an event of its own: status 0x0003 logs 20000 and 20001 and sets
      // 0.1.97.97.200.255 and 0.2.97.97.200.255 to 1.
      if (!(status & (1u << n))) continue;
      DevLog(2, time, 20000 + n, kP200[n][0]);
      Event(n + 1, 200, 1.0, time, kP200[n][1]);
    }
    return Marker(92, "Графики нагрузки//ЧТЕНИЕ Журнала P.200");
  }
  if (number == 210) {
    if (const LogEvent* e = FindEvent(kP210, status)) {
      DevLog(2, time, e->code, e->text);
      // Events with b = 0 have no lasting state and go to the device log alone.
      if (e->b) Event(e->b, 210, e->value, time, e->name);
    } else {
      // An unknown P.210 code is reported as a message, not as a device log entry, but the logbook
      // still gets its marker.
      drv_->DLLMessage(MSG_INFO, "Не распознан код события P.210 0x%04X\n", status);
    }
    return Marker(93, "Графики нагрузки//ЧТЕНИЕ Журнала P.210");
  }
  // P.211: the entry's brackets counted from 0 at the time stamp hold the
  // OBIS code at 4 and its value at 6.
  if (const LogEvent* e = FindEvent(kP211, status)) {
    DevLog(2, time, e->code, e->text);
    if (e->b) Event(e->b, 211, e->value, time, e->name);
  } else {
    std::string_view obis, value;
    // A missing bracket gives an empty code, and the entry is still logged.
    if (!readout::Bracket(line, 4, &obis)) obis = {};
    const bool hasValue = readout::Bracket(line, 6, &value);
    char detail[160], text[200];
    snprintf(detail, sizeof detail, " OBIS=%.*s Val=%.*s", static_cast<int>(std::min<size_t>(obis.size(), 48)),
             obis.data(), hasValue ? static_cast<int>(std::min<size_t>(value.size(), 48)) : 10,
             hasValue ? value.data() : kNoValue);
    snprintf(text, sizeof text, "P.211 Код %04X  %s", status, detail);
    DevLog(2, time, 21108, text);
  }
  Marker(94, "Графики нагрузки//ЧТЕНИЕ Журнала P.211");
}

void ZxdParser::Publish() {
  // Sorting groups the output by channel, with rising times in each.
  buf_.Sort();
  const int period = static_cast<int>(period_);
  for (int i = 0; i < buf_.size(); ++i) {
    const cash::Entry& e = buf_[i];
    // Keys are positions in the channel list, and the list is that of the last header. An earlier
    // header with more channels could leave keys beyond its end.
    if (e.key >= channels_.size()) continue;
    const Channel& c = channels_[e.key];
    // D 5 and 29 are amounts per interval, so repeated values stay summed: 10 and 20 give 30.
    // Other kinds are averaged, giving 15. For D = 8 the count is 1, so the division changes
    // nothing.
    const double v = c.d == 5 || c.d == 29 || e.count == 0 ? e.value : e.value / e.count;
    p_->ovAttr = static_cast<int32_t>(e.flags);
    // Type 42 publishes each value twice, under the code itself with period 0 and under its
    // archive object with the profile period. Other types use the channel number, starting at 1,
    // as the object.
    if (p_->type == 42) {
      drv_->PrintV(dev_, c.memInd, 0, c.unit, v, e.time, "%s", c.name);
      // ovAttr is set again so that the second PrintV does not depend on what the first one left
      // in it.
      p_->ovAttr = static_cast<int32_t>(e.flags);
      drv_->PrintV(dev_, c.archiveMemInd, period, c.unit, v, e.time, "Графики нагрузки//%s", c.name);
    } else {
      drv_->PrintV(dev_, e.key + 1u, period, c.unit, v, e.time, "Графики нагрузки//%s", c.name);
    }
  }
  // Without intervals earliest_ and latest_ still hold their starting extremes. A partial answer
  // is not marked as read.
  if (!intervals_ || !period_ || p_->partAnswer) return;
  // The reading marker at every interval start read, at most as many as
  // the buffer holds.
  const uint32_t marker = static_cast<uint32_t>(99 - 2 * (profile_ - 1));
  int n = 0;
  // The 64-bit time keeps the addition from wrapping near the 32-bit limit, which would make the
  // loop start over. It steps through the whole span, including times between earliest_ and
  // latest_ for which no line came.
  for (uint64_t t = earliest_; t <= latest_ && n < kCashSize; t += period_, ++n)
    drv_->PrintV(dev_, marker, period, "", 1.0, static_cast<uint32_t>(t), "Графики нагрузки//ЧТЕНИЕ ГН%d", profile_);
}

}  // namespace

int ScanLP_ZxD(PelvarDriver* drv, _devdef* dev, abgfile* abg) {
  // abg is not reset here, so what ScanABG found before the first "P." line stays. Values go
  // straight to the driver, and of abg only the error text is written.
  ZxdParser parser(drv, dev, abg);
  return parser.Run();
}

// ---- METCOM blocks

int ScanLP_Metcom(PelvarDriver* drv, _devdef* dev, abgfile* abg) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  FreeAbg(abg);
  *abg = abgfile{};
  // The serial is copied before the block is checked, so it is set even when the block is refused.
  snprintf(p->serial, sizeof p->serial, "%s", p->SERNUMB);
  const gate* g = drv->GateFind(dev, 8);
  // The gateway keeps the channel count in p2, the period (seconds) in p3
  // and the value width in p4.
  int32_t n = 0, period = 0;
  if (g) {
    memcpy(&n, g->p2, sizeof n);
    memcpy(&period, g->p3, sizeof period);
  }
  const int64_t w = g ? g->p4 : 0;
  // A record has four leading characters and, per channel, the value and two more. With 4 channels
  // of width 4 it is (4 + 2) * 4 + 4 = 28 bytes, so a block of 76 bytes is a 20-byte head and two
  // records.
  const int64_t record = (w + 2) * n + 4;
  const int64_t size = static_cast<int64_t>(p->dataSet.size());
  // The size must match exactly, since a wrong channel count or width would shift the values
  // without notice. A block of just the head passes and gives no entries.
  if (!g || n > abgfile::kChannels || size < 20 || (size - 20) % record != 0) {
    Copy(abg->error, "ERR03: несоответствие размера блока параметрам GATE");
    return 0;
  }
  const std::string_view block(reinterpret_cast<const char*>(p->dataSet.data()), p->dataSet.size());
  abg->profilePeriod = static_cast<uint32_t>(period);
  abg->nchannels = n;
  for (int j = 0; j < n; ++j) abg->channels[j] = j + 1;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // The head begins with year, month, day, hour and minute, two digits each.
  ScanText(block.substr(0, 10), "%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi);
  uint32_t t = readout::Reduce(MakeSec(y, mo, d, h, mi, 0), period, -1);
  try {
    for (int64_t at = 20; at < size; at += record) {
      const std::string_view r = block.substr(static_cast<size_t>(at), static_cast<size_t>(record));
      drv->DLLMessage(MSG_INFO, "%.*s", static_cast<int>(r.size()), r.data());
      ProfileEntry e;
      e.time = t;
      e.values.resize(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) {
        // Value j starts at 4 + j * (w + 2): with width 4 the first is at 4 and the second at 10.
        const std::string_view v = r.substr(static_cast<size_t>(4 + j * (w + 2)), static_cast<size_t>(w));
        uint32_t x = 0;
        // Reading stops at the first character that is no digit, so a blank or marked field gives
        // what came before it, or 0. A number beyond 32 bits wraps around.
        for (size_t k = 0; k < v.size() && v[k] >= '0' && v[k] <= '9'; ++k) x = x * 10 + static_cast<uint32_t>(v[k] - '0');
        e.values[static_cast<size_t>(j)] = static_cast<int32_t>(x);
      }
      abg->entries.push_back(std::move(e));
      // The records are timed by position alone: entry i lies i periods after the first.
      t += static_cast<uint32_t>(period);
    }
  } catch (const std::bad_alloc&) {
    Copy(abg->error, "Memory allocation error");
    return 0;
  }
  return 1;
}
