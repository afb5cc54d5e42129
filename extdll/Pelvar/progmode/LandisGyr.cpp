// Landis+Gyr ZMB, ZMD and ZMR registers, and the profile and logbook
// requests of the meters whose profiles come back as readout data (with
// the ZMR's own profile and journal formats).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Codecs.h"
#include "../link/Link.h"
#include "../readout/ScanUtil.h"
#include "../session/Steps.h"
#include "ProgMode.h"
#include "times.h"

const char EndOfDataLP[] = "\x03";

const EvZMRRow EvZMR[] = {
    {2, "Обнуление тарифных регистров энергии"},
    {3, "Обнуление профиля показаний и/или архива данных за расчетные периоды"},
    {4, "неизвесно"},
    {8, "Сброс данных за расчетный период  в память счетчика"},
    {9, "Начало или конец действия летнего времени"},
    {10, "Предыдущее дата/время при коррекции часов"},
    {11, "Новое дата/время при коррекции часов"},
    {17, "Напряжение фазы А ниже уставки (начало / конец)"},
    {18, "Напряжение фазы В ниже уставки (начало / конец)"},
    {19, "Напряжение фазы С ниже уставки (начало / конец)"},
    {20, "Напряжение фазы А выше уставки (начало / конец)"},
    {21, "Напряжение фазы В выше уставки (начало / конец)"},
    {22, "Напряжение фазы С выше уставки (начало / конец)"},
    {23, "Отключение питания счетчика"},
    {24, "Включение питания счетчика "},
    {25, "Ток фазы А выше уставки  (начало/ конец)"},
    {26, "Ток фазы В выше уставки  (начало / конец)"},
    {27, "Ток фазы С выше уставки  (начало /конец)"},
    {28, "Ток в нейтрали выше уставки  (начало /конец)"},
    {31, "Коэффициент мощности ниже уставки (начало / конец)"},
    {33, "Превышение порога максимальной активной мощности (начало /конец)"},
    {34, "Превышение порога максимальной реактивной мощности (начало / конец)"},
    {49, "Отсутствие напряжения фазы А (начало / конец)"},
    {50, "Отсутствие напряжения фазы В (начало /конец)"},
    {51, "Отсутствие напряжения фазы С (начало / конец)"},
    {66, "Дата/время не действительны (начало / конец)"},
    {76, "Ошибка временной базы (начало / конец)"},
    {89, "Последовательность запуска недействительна (начало / конец)"},
    {134, "Воздействие постоянным магнитным полем от 0,5 Тесла  и более (начало/конец)"},
    {133, "Вскрытие клеммной крышки (начало/конец)"},
    {135, "Вскрытие корпуса (начало/конец)"},
    {0, "неизвесно"},
};

const char* EvZMRText(int code) {
  const EvZMRRow* row = EvZMR;
  while (row->code != 0 && row->code != code) row++;
  return row->text;
}

namespace {

enum : char { SOH = 1, STX = 2, ETX = 3, ACK = 6 };

// The longest ZMR journal: 500 events, a block each of "(", ten digits of
// the time, six hexadecimal digits of status and code, and ")".
constexpr AnswerSize kJournalAnswer{500 * 18, 500};
// The pause before each acknowledgement.
constexpr uint32_t kJournalAckPauseMs = 20;

bool HexText(const char* s, int n) {
  for (int i = 0; i < n; i++)
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "%02X%02X%02X" of the local year mod 100, month and day.
std::string ZmrDate(uint32_t t) {
  struct tm tm;
  char s[16] = "";
  if (LocalFields(t, &tm)) snprintf(s, sizeof s, "%02X%02X%02X", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  return s;
}

// The start of the day after t's day (never at or before t).
uint32_t NextDay(uint32_t t) {
  const uint32_t next = steps::Reduce(t, 1, 1);
  return next > t ? next : t + 86400;
}

}  // namespace

namespace progmode {

int LandisGyr(PelvarDriver& d, const Answer& a) {
  PelvarPlc* p = a.p;
  if (a.func == 1) {
    unsigned char bytes[1024];
    if (a.n > static_cast<int>(sizeof bytes) || !Hex2Bin(bytes, a.n, a.data)) return d.SesErr(-10, "Не hex-цифры!");
    const uint32_t count = static_cast<uint32_t>(a.arg);
    if (a.reg <= 0xB635 && a.reg + count > 0xB63D) {
      const int off = 2 * static_cast<int>(0xB635 - a.reg);
      if (off + 8 > a.len) return d.SesErr(-19, "Данные короче ожидаемого");
      char serial[12] = "LGZ";
      for (int i = 0; i < 8; i++) serial[3 + i] = a.data[off + i] == 'F' ? '_' : a.data[off + i];
      serial[11] = 0;
      Copy(p->serial, sizeof p->serial, serial);
      return IdentRule(d, a.dev, nullptr);
    }
    return 1;
  }
  if (a.func == 2 && a.reg == 0xC003) {
    const char* s = a.data;
    if (a.len < 12 || !Digits(s, 12)) return d.SesErr(-10, "Неправильный формат времени");
    const uint32_t t = MakeSec(Bcd2(s), Bcd2(s + 2), Bcd2(s + 4), Bcd2(s + 6), Bcd2(s + 8), Bcd2(s + 10));
    if (t == 0) return d.SesErr(-17, "date/time integrity error");
    return ClockRule(d, a.dev, t, false);
  }
  if (a.func == 2 && a.reg == 0xD110) {
    char data[64];
    DataText(a, data, sizeof data);
    const size_t len = strlen(data);
    if (len == 0) return 1;
    // The serial holds eight characters: a longer value keeps its last eight.
    const char* tail = len > 8 ? data + len - 8 : data;
    // A shorter one is padded with zeros, as the readout gives it.
    snprintf(p->serial, sizeof p->serial, "LGZ%.*s%s", static_cast<int>(8 - strlen(tail)), "00000000", tail);
    char name[64];
    snprintf(name, sizeof name, "Счетчик %s", p->serial);
    return IdentRule(d, a.dev, name);
  }
  return 1;
}

}  // namespace progmode

namespace {

// The ZMR's own profile answer in the data set, published: 1 or -18, -4.
int ZmrProfile(PelvarDriver& d, _devdef* dev) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const std::string ds(p->dataSet.begin(), p->dataSet.end());
  if (ds.compare(0, 3, "(ER") == 0) {
    const size_t close = ds.find(')');
    const std::string e = ds.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return d.SesErr(-18, "Устройство вернуло текст ошибки %s", e.c_str());
  }
  if (ds.compare(0, 5, "9040(") != 0) return d.SesErr(-4, "Неправильный заголовок ГН");
  const size_t close = ds.find(')', 5);
  if (close == std::string::npos) return d.SesErr(-4, "Отсутствует хвостовик ГН");
  const size_t len = close - 5;
  const char* rec = ds.c_str() + 5;
  if (len % 34 != 0 || !HexText(rec, static_cast<int>(len))) return d.SesErr(-4, "Неправильная структура ГН");
  for (size_t i = 0; i < len; i += 34, rec += 34) {
    const uint32_t t = ToGrinv(static_cast<int32_t>(Hex2Int64(rec, 8)));
    if (t == 0) continue;
    d.PrintV(dev, 100, 1800, "kВч", ScaledTen(static_cast<double>(Hex2Int64(rec + 10, 8)), -3).value, t,
           "Графики нагрузки//Активная энергия - потребление (+А)");
    d.PrintV(dev, 101, 1800, "kварч", ScaledTen(static_cast<double>(Hex2Int64(rec + 18, 8)), -3).value, t,
           "Графики нагрузки//Реактивная энергия - потребление (+R)");
    d.PrintV(dev, 102, 1800, "kварч", ScaledTen(static_cast<double>(Hex2Int64(rec + 26, 8)), -3).value, t,
           "Графики нагрузки//Реактивная энергия - генерация  (-R)");
  }
  return 1;
}

// The ZMR journal, block by block, each but the last acknowledged: the
// whole journal within one deadline and the count of the longest one, its
// events filed once it ended. 1, or the failure with nothing filed.
int ZmrJournal(PelvarDriver& d, _devdef* dev) {
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 0));
  // Within what is left of the step's bound too: no ACK asks for more once
  // it passed.
  Receiving whole(d,
                  std::min(AnswerDeadline(d, 4 * resp + kJournalAnswer.blocks * kJournalAckPauseMs, kJournalAnswer),
                           d.LineLeft()),
                  false);
  const auto unended = [&] {
    d.unended = true;
    return whole.NotEnded(-10, "Длина ответа превышает ожидаемое");
  };
  std::vector<std::string> events;
  char block[256];
  for (int blocks = 0;; blocks++) {
    if (blocks >= kJournalAnswer.blocks || whole.TimedOut()) return unended();
    // A block's wait ends by the deadline.
    const int r = d.WaitAnsw(std::min(resp, (whole.Left() + 1) / 2), block, sizeof block, whole.Left());
    if (r <= 0) return r == -8 && whole.TimedOut() ? unended() : r;
    if (block[1] != '(') return d.SesErr(-4, "Неправильный заголовок");
    const char* close = strchr(block + 2, ')');
    if (!close) return d.SesErr(-4, "Отсутствует хвостовик");
    const char* s = block + 2;
    if (close - s < 16 || !progmode::Digits(s, 10) || !HexText(s + 10, 6)) return d.SesErr(-4, "Неправильная структура записи журнала");
    const uint32_t t = MakeSec(Bcd2(s), Bcd2(s + 2), Bcd2(s + 4), Bcd2(s + 6), Bcd2(s + 8), 0);
    const int status = static_cast<int>(Hex2Int64(s + 10, 4));
    const int code = static_cast<int>(Hex2Int64(s + 14, 2));
    char line[512];
    snprintf(line, sizeof line, "DEVLOGS=%u LEV=2 TM=%u CODE=%d TEXT=\"(st=0x%04X) %s\"", dev->id, t, code, status,
             EvZMRText(code));
    events.push_back(line);
    if (close[1] != ETX) {
      d.Sleep2(std::min(kJournalAckPauseMs, whole.Left()));
      if (whole.TimedOut()) return unended();
      d.SendNow(ACK);
      continue;
    }
    for (const std::string& e : events) d.DLLMessage(MSG_KERNEL, "%s", e.c_str());
    d.PrintV(dev, 90, 0, nullptr, 1.0, NowSec(), "Графики нагрузки//ЧТЕНИЕ Журнала");
    return 1;
  }
}

}  // namespace

int PelvarDriver::ReadLP_LG(_devdef* dev, uint32_t from, uint32_t to, int n) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  int r = 1;
  while (from < to) {
    const uint32_t D = steps::Reduce(from, 1, 0);
    const uint32_t E = (p->FLAGS & 4) ? NextDay(D) : D;
    const uint32_t end = NextDay(E);
    char when[64];
    FormatTime(when, "%Y-%m-%d %H:%M", from);
    DLLMessage(MSG_INFO, "Запрос ГН%d с %s\n", n, when);

    char command[8];
    char text[128];
    char s1[64] = "", s2[64] = "";
    const bool zmr = p->type == 52;
    switch (p->type) {
      case 42:
        strcpy(command, "R5");
        if (n <= 2) {
          FormatTimeGMT(s1, "2%y%m%d%H%M", from);
          FormatTimeGMT(s2, "2%y%m%d%H%M", end);
        }
        snprintf(text, sizeof text, "P.%02d(%s;%s)", n, s1, s2);
        break;
      case 9: case 120:
        if (n <= 1) {
          const char* format = (p->FLAGS & 0x20000) ? "%y%m%d%H%M" : "0%y%m%d%H%M";
          FormatTime(s1, format, from);
          FormatTime(s2, format, end);
        }
        if (p->FLAGS & 0x20000) {
          strcpy(command, "R6");
          snprintf(text, sizeof text, "P.%02d(%s;%s;2)", n, s1, s2);
        } else {
          strcpy(command, "R5");
          snprintf(text, sizeof text, "P.%02d(%s;%s)", n, s1, s2);
        }
        break;
      case 52:
        if (n == 1) {
          strcpy(command, "R2");
          snprintf(text, sizeof text, "9040(%s%s)", ZmrDate(from).c_str(), ZmrDate(E).c_str());
        } else {
          strcpy(command, "R4");
          uint32_t start = 0;
          {
            ExtLock g(this, __LINE__);
            if (p->kernelJobs) {
              if (const vardef* v = LookVar(dev, 90, '?')) {
                int32_t lastt = 0;
                if (GetSPSkey(static_cast<intptr_t>(v->objid), "LASTT", 'I', &lastt) == 0 && lastt > 0)
                  start = static_cast<uint32_t>(lastt);
              }
            }
          }
          if (start)
            snprintf(text, sizeof text, "C100(%s%s)", ZmrDate(start).c_str(), ZmrDate(E).c_str());
          else
            strcpy(text, "C100()");
        }
        break;
      default:
        strcpy(command, "R2");
        FormatTime(s1, "%y%m%d", from);
        FormatTime(s2, "%y%m%d", E);
        snprintf(text, sizeof text, "9040(%s%s)", s1, s2);
        break;
    }
    // No request once the step's bound passed (a day after the first of
    // the range too); a cut answer's rest goes first.
    if (!DrainCut(dev)) return NoTryLeft(0);
    Send(SOH);
    sendCheck = 0;
    Say(command);
    Send(STX);
    Say(text);
    SendBCC();
    char shown[256], raw[160];
    snprintf(raw, sizeof raw, "%c%s%c%s%c", SOH, command, STX, text, ETX);
    PrepareString(raw, shown, sizeof shown);
    DLLMessage(MSG_TRACE, ">>>  %s\n", shown);

    const bool journal = zmr && n != 1;
    bool part = false;
    if (!journal) {
      // A profile of a range: a day's answer per day; a logbook or a
      // profile asked without a range: the meter's whole record, as long as
      // a readout at most.
      const bool ranged = s1[0] != 0 || zmr;
      r = ReadLong(dev, EndOfDataLP, ranged ? ProfileAnswer(from, end) : kReadoutAnswer);
      if (r <= 0 && r != kPartRead) return r;
      part = PartAnswer(r);
    }
    if (!zmr) {
      // An answer that came in part: its whole lines are filed without the
      // read marks, and the day ends the walk, so that it stays due.
      if (part) readout::WholeLines(p->dataSet);
      p->partAnswer = part;
      r = LG_Data(dev, '1');
      p->partAnswer = false;
      if (r <= 0) return r;
    } else if (!journal) {
      r = ZmrProfile(*this, dev);
      if (r <= 0) return r;
    } else {
      r = ZmrJournal(*this, dev);
      if (r <= 0) return r;
    }
    if (part) return PartRead();
    from = NextDay(D);
    if (n > 2) return r;
  }
  return 1;
}
