// The IEC 1142 table read: one request with its retries and answer checks,
// and the series of reads one call expands into by device type.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "../Codecs.h"
#include "../MemInd.h"
#include "../Pelvar.h"
#include "../link/Link.h"
#include "Clock.h"
#include "IEC1142.h"

namespace {

constexpr int kTrace = 0x1002;  // level 2, also to the link's trace
constexpr int kAnswerMax = 256;  // L is one byte
constexpr int kFrameMin = 11;  // L, address, two header bytes, code, check
constexpr size_t kRequestBytes = 14;  // length, address, two header bytes, table, two indexes, CRC
// No meter of these families keeps a clock before 2000: one that reads
// earlier (0 or 1 after a lost battery) is absurd.
constexpr uint32_t kEarliestMeterTime = 946684800;  // 1 January 2000 00:00 UTC

uint32_t PcNow() { return static_cast<uint32_t>(ts::Now()); }

// The meter's time a read was asked at: set by the outermost IEC1142Data
// of the thread, kept by the reads it expands into.
thread_local int tAskDepth = 0;
thread_local uint32_t tAskedAt = 0;

class AskedAt {
 public:
  explicit AskedAt(uint32_t now) {
    if (tAskDepth++ == 0) tAskedAt = now;
  }
  ~AskedAt() { --tAskDepth; }
  AskedAt(const AskedAt&) = delete;
  AskedAt& operator=(const AskedAt&) = delete;
  uint32_t at() const { return tAskedAt; }
};

// The period a table's first index counts back on the meter's clock (1
// days, 2 months), 0 for tables it does not date. EPQS meters (type 11)
// index their own way.
int IndexPeriod(uint32_t type, int tab) {
  if (type == 11) return 0;
  switch (tab) {
    case 2: case 3: case 4: case 5: case 6: case 0x0D: return 1;
    case 7: return 2;
    default: return 0;
  }
}

// Periods from the one holding `from` to the one holding `to` (0 when
// `to` is not later).
int PeriodsBetween(uint32_t from, uint32_t to, int period) {
  int n = 0;
  for (uint32_t t = ReducePeriod(from, period, 1); t <= to && n < 3; t = ReducePeriod(t, period, 1)) ++n;
  return n;
}

// The first index naming the same period `turned` periods later; -1 past
// what the index can name. A profile table keeps its half-day bit.
int ShiftedIndex(int tab, int idx0, int turned) {
  if (turned <= 0) return idx0;
  if (tab >= 2 && tab <= 5) {
    const int depth = (idx0 & 0x7F) + turned;
    return depth > 0x7F ? -1 : (idx0 & 0x80) | depth;
  }
  return idx0 + turned > 0xFF ? -1 : idx0 + turned;
}

// Set while an exception of the exchange (a lost link, a stop request)
// passes through the decoders of the reads that enclose it: those pass it
// on instead of taking it for a decoder fault.
thread_local bool tExchangeFault = false;

// Marks done every queued job of the object: the jobs of a zone the meter
// has no data for.
void DropJobs(PelvarPlc* p, uint32_t id) { p->jobs.Del(id, 0); }

}  // namespace

int PelvarDriver::EpqsEventSeries(_devdef* dev, uint32_t from, uint32_t floor, uint32_t to, int k, uint32_t end) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  p->evFrom = from;
  p->evFloor = floor;
  p->evTo = to;
  p->evContinue = 1;
  p->evOldest = std::min(to, PcNow());
  p->evLimit = 8192;
  p->evNewest = 0;
  p->evNext = 0;
  int r = 1;
  while (p->evContinue) {
    if ((r = IEC1142Data(dev, 0x50, k >> 8, k & 0xFF)) <= 0) {
      p->evNext = k;
      break;
    }
    if (k > p->evLimit) p->evContinue = 0;
    if (!p->evContinue) p->evOldest = p->evFrom;
    const uint32_t first = ReducePeriod(p->evOldest, 1, 0);
    for (uint32_t d = first; d < end; d = ReducePeriod(d, 1, 1))
      PrintV(dev, 8000, 1, nullptr, 1.0, d, "Разное//ЧТЕНИЕ ПРОФИЛЯ СОБЫТИЙ И СОСТОЯНИЙ");
    end = std::min(end, first);
    k += 12;
  }
  p->evFloor = 0;
  p->evTo = UINT32_MAX;
  return r;
}

uint64_t PelvarDriver::Iec1142RequestMs(uint32_t resp, int tries) {
  // Each try: the request, RESP for the length byte, then the rest of the
  // longest frame at the meter's speed.
  const uint64_t one = static_cast<uint64_t>(Receiving::AnswerLimit(*this, 0, kRequestBytes)) + resp +
                       Receiving::AnswerLimit(*this, resp, kAnswerMax - 1);
  return static_cast<uint64_t>(std::max(tries, 1)) * one;
}

int PelvarDriver::IEC1142Data(_devdef* dev, int tab, int idx0, int idx1) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  // The meter's time the caller counted its index from: that of the
  // outermost call, so that every request of a series names the same day.
  const AskedAt asked(CurTime(dev));
  const auto self = [&](int t, int i0, int i1) { return IEC1142Data(dev, t, i0, i1); };

  if (idx1 == -1) {
    switch (p->type) {
      case 12:  // EMS
        if (tab >= 2 && tab <= 5) {
          const uint32_t bit = BtMsk[tab - 2];
          if (p->absentMask & bit) return 1;
          if (p->profilePeriod == 0) {
            DLLMessage(2, "Период профиля не известен, профиль не читается\n");
            return 1;
          }
          const int blocks = (86400 / p->profilePeriod) / 8;
          for (int b = 0; b < blocks; b++) {
            const int r = self(tab, idx0, b);
            if (r == -18)
              p->absentMask |= bit;
            else if (r <= 0)
              return r;
          }
          return 1;
        }
        if (tab == 6) return 1;
        if (tab == 7 || tab == 8 || tab == 13) {
          char key[16];
          snprintf(key, sizeof key, "%X", tab);
          const uint32_t keyNum = CalcInd(key);
          for (int z = 0; z < 4; z++) {
            if (p->absentMask & BtMsk[z]) continue;
            const int r = self(tab, idx0, z);
            if (r == -18) {
              for (uint32_t k = 0; k < 4; k++)
                DropJobs(p, 1000u + 4u * (100u * keyNum + 10u * static_cast<uint32_t>(z) + k) + (idx0 > 0 ? 1u : 0u));
              p->absentMask |= BtMsk[z];
            } else if (r != 1) {
              return r;
            }
          }
          return 1;
        }
        if (tab == 10) {
          static const int kJournal[4] = {32, 10, 4, 1};
          int r = 1;
          for (int part = 0; part < 4; part++)
            for (int i = 0; i < kJournal[part]; i++)
              if ((r = self(10, i, part)) <= 0) return r;
          return r;
        }
        break;
      case 7:  // LZQM
      case 13:  // EPQM
        if (tab >= 2 && tab <= 5 && p->profilePeriod == 900) {
          const int r = self(tab, idx0, 0);
          return r > 0 ? self(tab, idx0 | 0x80, 0) : r;
        }
        if (tab == 6 && idx0 == 0) self(8, 0, -1);
        break;
      case 35:  // GEM
        if (tab == 8) return self(8, 0, 0);
        if (tab == 7 && idx0 == 0) self(8, 0, -1);
        if (tab == 9 || tab == 10) {
          const int r = self(1, 0, 0);
          return r > 0 ? self(1, 1, 0) : r;
        }
        break;
      case 11: {  // EPQS: the request parameter P = idx0 << 8 | idx1
        // A series' first failure (not a table without data, -17 or -18)
        // is kept in `failed`; the result passes through.
        const auto firstFailure = [](int* failed, int r) {
          if (r <= 0 && r != -17 && r != -18 && *failed > 0) *failed = r;
          return r;
        };
        const auto blocks = [&](int period) {
          if (period <= 0) {
            DLLMessage(2, "Период профиля не известен, профиль не читается\n");
            return 1;
          }
          // A block without data (-17, -18) or a failed one does not stop
          // the series, but a failed one is the series' result: the day is
          // not taken as read with a block missing.
          int r = 1, failed = 1;
          uint32_t P = static_cast<uint32_t>(idx0) << 7;
          for (int b = 0; b < (86400 / period) / 48; b++) {
            P = (P & ~0x3Fu) | static_cast<uint32_t>(b);
            r = firstFailure(&failed, self(tab, static_cast<int>(P >> 8), static_cast<int>(P & 0xFF)));
          }
          return failed > 0 ? r : failed;
        };
        if (tab >= 0x10 && tab <= 0x1F) return blocks(p->profilePeriod);
        if (tab >= 0x40 && tab <= 0x4F) return blocks(p->freePeriod);
        if (tab == 0x20) {
          // Every channel is asked; one that failed is the result.
          int r = 1, failed = 1;
          uint32_t P = static_cast<uint32_t>(idx0) << 8;
          for (uint32_t c = 0; c < 7; c++) {
            P = (P & ~7u) | c;
            r = firstFailure(&failed, self(0x20, static_cast<int>(P >> 8), static_cast<int>(P & 0xFF)));
          }
          return failed > 0 ? r : failed;
        }
        if (tab == 0x50) {
          bool byJobs;
          uint32_t top;
          {
            ExtLock g(this, __LINE__);
            p->evFrom = ReadPointer(dev);
            byJobs = p->kernelJobs != 0;
            top = dev->walk.events.top;
          }
          p->evBack = p->evAbove = 0;
          p->evPast = p->evDone = false;
          // The oldest event job the kernel dated; a job of "now" (time 1)
          // dates none, and the walk's read (the jobs of "now" alike) goes
          // on from the newest event kept whatever dated jobs are queued.
          uint32_t oldest = 0;
          if (byJobs && !p->evWalk)
            for (const QueEntry& e : p->jobs.Snapshot(true))
              if (e.id / 100 == 80 && e.time > 1 && (!oldest || e.time < oldest)) oldest = e.time;
          if (oldest) {
            p->evFrom = PcNow();
            if (oldest < p->evFrom) p->evFrom = WalkStart(dev, oldest);
            return EpqsEventSeries(dev, p->evFrom, 0, UINT32_MAX, 11, PcNow());
          }
          // A walk, and the event jobs of "now" alike: back to just after
          // the newest event an earlier session read (within the
          // look-back), else to the read pointer. Not to a
          // pointer that got past it: sessions whose share went to an event
          // read handed on walked their days on without reading the new
          // events, which would be left out for ever. Nothing read is filed
          // again.
          //
          // A mark after the meter's clock (its clock set back since, or the
          // pointer's): the events the meter writes now carry earlier times
          // than the mark and would never be read from it. The read starts
          // at the meter's time back as the walk does (the read pointer,
          // never after the meter's day) and files the events up to the
          // meter's clock, then those written before the clock was set
          // back that are newer than the mark. The newest event read then
          // moves back (EpqsEvents says so).
          const uint32_t meterNow = static_cast<uint32_t>(std::max<int64_t>(int64_t{PcNow()} + p->clockOffset, 1));
          const uint32_t mark = top ? top + 1 : p->evFrom;
          if (mark > meterNow + 1 && meterNow < kEarliestMeterTime) {
            // A clock before 2000 is none such a meter runs on, and no point
            // to read back from: the events wait for a clock to be trusted.
            char b[32];
            FormatTime(b, "%d.%m.%Y %H:%M:%S", meterNow);
            DLLMessage(MSG_WARNING, "Время счётчика %s недостоверно: события не читаются\n", b);
            return SesErr(-18, "Время счётчика недостоверно, события не прочитаны");
          }
          if (mark > meterNow + 1) {
            const uint32_t day = ReducePeriod(meterNow, 1, 0);
            const uint32_t pointer = p->evFrom;
            p->evFrom = std::min(pointer, day);
            p->evBack = p->evFrom;
            p->evAbove = top;
            p->evClock = meterNow;
            p->evPast = p->evDone = false;
            char a[32], b[32], c[32];
            FormatTime(a, "%d.%m.%Y %H:%M:%S", top ? top : pointer);
            FormatTime(b, "%d.%m.%Y %H:%M:%S", meterNow);
            FormatTime(c, "%d.%m.%Y %H:%M", p->evFrom);
            DLLMessage(MSG_WARNING, "%s %s позже времени счётчика %s: события читаются с %s\n",
                       top ? "Последнее прочитанное событие" : "Указатель чтения", a, b, c);
            const int r = EpqsEventSeries(dev, p->evFrom, p->evFrom, UINT32_MAX, 11, PcNow());
            p->evAbove = 0;
            p->evPast = p->evDone = false;
            return r;
          }
          if (top) p->evFrom = std::max(top + 1, LookBackStart(dev));
          return EpqsEventSeries(dev, p->evFrom, p->evFrom, UINT32_MAX, 11, PcNow());
        }
        break;
      }
      default:
        break;
    }
  }

  // One request. An idx1 of -1 that fell through the series is sent as 0.
  const int sent1 = idx1 == -1 ? 0 : idx1;
  const bool withIdx1 = p->type == 11 || p->type == 12 || (p->type == 35 && tab > 1);
  // A table whose index counts days or months back from the meter's clock:
  // once the meter's day (month) turned since the caller counted, the
  // index names the period it meant only one further back. A request on
  // its way as the period turned is answered for a period nobody knows:
  // it is asked once more, now wholly in the new one, and the answer is
  // dated from the clock it was asked on.
  const int period = IndexPeriod(p->type, tab);
  int turned = period ? PeriodsBetween(asked.at(), CurTime(dev), period) : 0;
  unsigned char a[kAnswerMax] = {};
  uint32_t sentAt = 0;  // the meter's time as the request went out
  for (int pass = 0;; ++pass) {
    const int sent0 = ShiftedIndex(tab, idx0, turned);
    if (sent0 < 0) {
      DLLMessage(2, "Таблица 0x%02X: индекс %d после смены периода на часах счётчика не задаётся\n", tab, idx0);
      return SesErr(-18, "Период уже не доступен по индексу");
    }
    sentAt = CurTime(dev);
    const int r = IEC1142Request(dev, tab, sent0, sent1, withIdx1, a);
    if (r != 1) return r;
    const int now = period ? PeriodsBetween(asked.at(), CurTime(dev), period) : turned;
    if (now == turned || pass > 0) break;
    DLLMessage(2, "Таблица 0x%02X: %s на часах счётчика сменился во время запроса, запрос повторяется\n", tab,
               period == 2 ? "месяц" : "день");
    turned = now;
  }
  return IEC1142Answer(dev, tab, ShiftedIndex(tab, idx0, turned), sent1, a, sentAt);
}

int PelvarDriver::IEC1142Request(_devdef* dev, int tab, int idx0, int sent1, bool withIdx1, unsigned char* a) {
  PelvarPlc* p = Plc(dev);
  DLLMessage(kTrace, "ЗАПРОС [tab=0x%02X,idx0=%d,idx1=%d] %s\n", tab, idx0, sent1, IEC1142Types(tab));

  memset(a, 0, kAnswerMax);
  int last = -8, len = 0;
  try {
    for (int attempt = 0; attempt < p->TRYCONN && (last == -8 || last == -7); attempt++) {
      // No try once the step's bound passed; the rest of a cut answer is
      // not taken for this one's length byte.
      if (!DrainCut(dev)) {
        if (attempt == 0) return NoTryLeft(0);
        break;
      }
      unsigned char address[6];
      Int2BCD(p->DEVNUM, address);
      sendLen = 0;
      Send(0);
      Say(reinterpret_cast<const char*>(address), 6);
      Send(0x00);
      Send(0x01);
      Send(static_cast<char>(tab));
      Send(static_cast<char>(idx0));
      if (withIdx1) Send(static_cast<char>(sent1));
      SendBCC();

      const uint32_t wait = static_cast<uint32_t>(dev->RESP);
      int r = WaitByte(wait, a, 1, 0);
      if (r <= 0) {
        last = r;
        char err[kErrText];
        GetLastError(err, sizeof err);
        DLLMessage(2, "%s\n", err);
        continue;
      }
      len = a[0];
      // The rest of the frame: its bytes at the meter's speed on top.
      const uint32_t restMs = Receiving::AnswerLimit(*this, wait, static_cast<size_t>(len - 1));
      const uint32_t restFrom = ts::TickCount();
      if (len > 1 && (r = WaitByte(restMs, a + 1, len - 1, 0)) <= 0) {
        last = r;
        // The frame began: what is left of it may still come.
        CutAnswer(std::max(restMs - std::min(restMs, ts::TicksSince(restFrom)),
                           Receiving::AnswerLimit(*this, 0, static_cast<size_t>(len - 1))));
        continue;
      }
      char text[512 + 4];
      int tl = 0;
      text[0] = 0;
      const std::vector<unsigned char> shown = Shown(a, len);
      for (int i = 0; i < len && tl < 508; i++)
        tl += snprintf(text + tl, sizeof text - static_cast<size_t>(tl), "%02X ", shown[static_cast<size_t>(i)]);
      DLLMessage(MSG_TRACE, "<-- %s", text);
      // A length byte too small for a frame is a corrupt frame like a bad check.
      if (len < kFrameMin || CRC_A001(a, len - 2) != (a[len - 2] | a[len - 1] << 8)) {
        last = -7;
        // A length byte the line changed: the frame's real rest may still
        // come, and is not taken for the next try's answer.
        CutAnswer(Receiving::AnswerLimit(*this, wait, static_cast<size_t>(kAnswerMax - len)));
        continue;
      }
      last = 1;
    }
  } catch (...) {
    tExchangeFault = true;
    throw;
  }
  if (last != 1) return SesErr(last, "Device not answer");
  return 1;
}

int PelvarDriver::IEC1142Answer(_devdef* dev, int tab, int idx0, int sent1, unsigned char* a, uint32_t asked) {
  const int len = a[0];
  const int code = a[8];
  if (code == 0x0A) {
    DLLMessage(2, "Код ответа 0x0A, данные отсутствуют?\n");
    return SesErr(-18, "Код ответа 0x0A, данные отсутствуют?");
  }
  if (code != 0x02) {
    DLLMessage(kTrace, "Answer have error code %02X\n", code);
    return SesErr(-18, "Answer have error code %02X", code);
  }

  const int n = len - kFrameMin;
  int result;
  tExchangeFault = false;
  try {
    result = IEC1142Decode(*this, dev, tab, idx0, sent1, a + 9, n, CurTime(dev), asked);
  } catch (const std::exception&) {
    if (tExchangeFault) throw;
    result = SesErr(0, "IEC1142Data() exception");
  }
  DLLMessage(2, "OK %d bytes\n", n);
  return result;
}
