// Receiving: terminator texts, single answer blocks, command messages,
// delimited texts, multi-block answers acknowledged block by block, and
// the binary answer frames from 0x55.
#include <algorithm>
#include <cstring>

#include "../Pelvar.h"
#include "Clock.h"
#include "Link.h"

namespace {

enum : unsigned char { SOH = 1, STX = 2, ETX = 3, EOT = 4, ACK = 6, NAK = 0x15, CAN = 0x18 };
constexpr int kMsgWarning = 0x1002;

}  // namespace

void PelvarDriver::LogAnswer(const char* answer) {
  char text[2048];
  PrepareString(answer, text, sizeof text);
  DLLMessage(102, "<<<  %s\n", text);
}

int PelvarDriver::WaitEOD(uint32_t timeoutMs, const char* term, char* out, int size) {
  Receiving rx(*this, timeoutMs);  // one trace line for the bytes read one by one
  const uint32_t start = LinkMs();
  const size_t tlen = strlen(term);
  size_t match = 0;
  int pos = 0;
  if (out && size > 0) out[0] = 0;
  for (uint32_t spent; (spent = ts::TicksSince(start)) < timeoutMs;) {
    unsigned char b;
    const int r = GateRead(curDev, timeoutMs - spent, &b, 1, 0);
    if (r <= 0) {
      if (r == -8) break;
      return r;
    }
    b &= 0x7F;
    if (out && size - pos > 1) {
      out[pos++] = static_cast<char>(b);
      out[pos] = 0;
    }
    match = b == static_cast<unsigned char>(term[match]) ? match + 1 : 0;
    if (match == tlen) return 1;
  }
  return SesErr(-8, "WaitEOD() timeout");
}

int PelvarDriver::WaitAnsw(uint32_t timeoutMs, char* out, int size, uint32_t withinMs) {
  if (size < 2) return SesErr(-10, "Длина ответа превышает ожидаемое");
  out[0] = 0;
  recvCheck = 0;
  const uint32_t start = LinkMs();
  // A silent meter is waited for twice the time given; an answer that began
  // gets its longest bytes (what `out` holds and the check) at the meter's
  // speed on top.
  const uint32_t silent = std::min(2 * timeoutMs, withinMs);
  const uint32_t whole = std::min(Receiving::AnswerLimit(*this, 2 * timeoutMs, static_cast<size_t>(size) + 1), withinMs);
  uint32_t budget = silent;
  Receiving rx(*this, whole);
  // An answer broken off while it came (a parity error, more than `out`
  // holds): its rest may still come, within what its deadline had left.
  const auto broken = [&](int code, const char* text) {
    CutAnswer(whole - std::min(whole, ts::TicksSince(start)));
    return SesErr(code, "%s", text);
  };
  int pos = 0, state = 0;
  uint32_t wait = timeoutMs;
  unsigned char chunk[2048];
  while (ts::TicksSince(start) < budget) {
    const uint32_t left = budget - ts::TicksSince(start);
    const int r = GateRead(curDev, wait < left ? wait : left, chunk, sizeof chunk, 0);
    if (r <= 0) {
      // The step's bound passed: no read waits any more.
      if (r == -8 && LineLeft() == 0) break;
      if (r == -8 && ts::TicksSince(start) < budget) continue;
      if (r == -8) break;
      return r;
    }
    budget = whole;
    wait = std::max<uint32_t>(timeoutMs / 2, 1);
    for (int i = 0; i < r; i++) {
      char c = static_cast<char>(chunk[i]);
      if (state != 2 && !CheckParity(&c)) return broken(-6, "Ошибка чётности");
      const unsigned char b = static_cast<unsigned char>(c);
      if (state == 2) {
        out[pos] = 0;
        if (((b ^ recvCheck) & 0x7F) != 0) return SesErr(-7, "Ошибка контр.суммы");
        LogAnswer(out);
        return 1;
      }
      if (pos >= size - 1) return broken(-10, "Длина ответа превышает ожидаемое");
      out[pos] = c;
      if (state == 0) {
        if (b == STX) {
          pos++;
          state = 1;
          recvCheck = 0;
        } else if (b == NAK || b == ACK) {
          out[++pos] = 0;
          LogAnswer(out);
          return 1;
        } else {
          recvCheck = 0;
        }
      } else if (b >= 0x20 && b <= 0x7F) {
        pos++;
      } else if (b == ETX || b == EOT) {
        pos++;
        state = 2;
      } else {
        pos = 0;
        state = 0;
        recvCheck = 0;
      }
    }
  }
  // An answer that began and did not end: its rest may still come, within
  // what its own deadline had left.
  if (state != 0) CutAnswer(whole - std::min(whole, ts::TicksSince(start)));
  return SesErr(-8, "WaitAnsw() timeout");
}

int PelvarDriver::NoTryLeft(int last) {
  if (last < 0) return last;
  // Nothing was asked: no silence, only the bound.
  return SesErr(-12, "Запрос не отправлен: граница шага пройдена");
}

bool PelvarDriver::NextTry(_devdef* dev, TryBound& tries, int* last) {
  const bool first = tries.Tries() == 0;
  if (LineLeft() == 0 || !tries.Next()) {
    if (LineLeft() == 0) *last = NoTryLeft(first ? 0 : *last);
    return false;
  }
  if (DrainCut(dev)) return true;
  *last = NoTryLeft(first ? 0 : *last);
  return false;
}

int PelvarDriver::WaitCmd(char* out, int size) {
  if (size < 2) return SesErr(-10, "Длина ответа превышает ожидаемое");
  out[0] = 0;
  int pos = 0, state = 0;
  unsigned char chunk[512];
  // Bytes that never start a message end the wait with the time; a message
  // that began may take its longest bytes at the meter's speed more.
  const uint32_t resp = static_cast<uint32_t>(std::max(curDev->RESP, 0));
  const uint32_t whole = Receiving::AnswerLimit(*this, 2 * resp, static_cast<size_t>(size) + 1);
  Receiving rx(*this, whole);
  const uint32_t start = LinkMs();
  for (;;) {
    const uint32_t limit = state == 0 ? 2 * resp : whole, spent = ts::TicksSince(start);
    if (spent >= limit) return SesErr(-8, "WaitCmd() timeout");
    const int r = GateRead(curDev, std::min(resp, limit - spent), chunk, sizeof chunk, 0);
    if (r <= 0) return r;
    for (int i = 0; i < r; i++) {
      char c = static_cast<char>(chunk[i]);
      if (state != 3 && !CheckParity(&c)) return SesErr(-6, "%s", "");
      const unsigned char b = static_cast<unsigned char>(c);
      if (state == 3) {
        out[pos] = 0;
        if (((b ^ recvCheck) & 0x7F) != 0) return -7;
        LogAnswer(out);
        return 1;
      }
      if (state == 0) {
        if (b != SOH) continue;
        recvCheck = 0;
        state = 2;
      } else if (b == ETX) {
        state = 3;
      }
      if (pos >= size - 1) return SesErr(-10, "Длина ответа превышает ожидаемое");
      out[pos++] = c;
    }
  }
}

int PelvarDriver::WaitStr(char startCh, char* out, char endCh, int size) {
  memset(out, 0, static_cast<size_t>(size));
  const uint32_t resp = static_cast<uint32_t>(std::max(curDev->RESP, 0));
  // Silence ends the wait after RESP; a text that began may take its
  // longest bytes at the meter's speed more.
  const uint32_t whole = Receiving::AnswerLimit(*this, resp, static_cast<size_t>(size));
  Receiving rx(*this, whole);  // one trace line
  const uint32_t start = LinkMs();
  int pos = 0;
  bool started = false;
  // Byte by byte: what the meter sends behind endCh (a readout right after
  // its identification) stays for the next reader.
  unsigned char chunk[1];
  for (;;) {
    const uint32_t limit = started ? whole : resp, spent = ts::TicksSince(start);
    if (spent >= limit) return SesErr(-8, "%s", "");
    const int r = GateRead(curDev, std::min(resp, limit - spent), chunk, sizeof chunk, 0);
    if (r <= 0) return r;
    for (int i = 0; i < r; i++) {
      const char raw = static_cast<char>(chunk[i]);
      const char c = static_cast<char>(raw & 0x7F);
      if (pos >= size - 1) return SesErr(-10, "Длина ответа превышает ожидаемое");
      if (!started) {
        if (c != startCh) continue;
        started = true;
      }
      char checked = raw;
      if (!CheckParity(&checked)) return SesErr(-6, "Ошибка контроля четности");
      out[pos] = c;
      if (c == endCh && pos > 0) {
        out[pos + 1] = 0;
        return pos;
      }
      pos++;
    }
  }
}

uint32_t AnswerDeadline(driver& d, uint32_t waitMs, const AnswerSize& size) {
  const uint64_t turns = static_cast<uint64_t>(size.blocks) * kTurnaroundMs;
  // Each block's start, end mark and check, and its acknowledgement.
  const size_t framing = static_cast<size_t>(size.blocks) * 5;
  return Receiving::AnswerLimit(d, static_cast<uint32_t>(std::min<uint64_t>(waitMs + turns, UINT32_MAX / 4)),
                                size.bytes + framing);
}

AnswerSize ProfileAnswer(uint32_t from, uint32_t to) {
  // Whole days, at least one; the count stays inside the data set.
  const uint64_t days = to > from ? std::clamp<uint64_t>((to - from + 86399ull) / 86400, 1, 64) : 1;
  return {static_cast<size_t>(days * kProfileDayAnswer.bytes), static_cast<int>(days) * kProfileDayAnswer.blocks};
}

int PelvarDriver::ReadLong(_devdef* dev, const char* text, const AnswerSize& size, uint32_t withinMs) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  std::vector<unsigned char>& ds = p->dataSet;
  const bool repeat = text == nullptr;
  size_t valid = 0, wpos = 0;
  int naks = 0;
  const uint32_t resp = static_cast<uint32_t>(dev->RESP);
  const auto finish = [&](size_t len) {
    ds.resize(len + 1);
    ds[len] = 0;
    ds.resize(len);
  };
  const auto partial = [&]() {
    finish(valid);
    DLLMessage(kMsgWarning, "ПРИНЯТО %d байт (достоверны), ответ не полный\n", static_cast<int>(valid));
    return SesErr(2, "Данные достоверны, но приняты частично");
  };
  finish(0);
  // The whole answer, every block of it, within one deadline and the counts
  // of the longest answer to what was asked: one that does not end is a bad
  // answer, and nothing of it is kept.
  const uint32_t own = AnswerDeadline(*this, 4 * resp, size), begun = LinkMs();
  Receiving rx(*this, std::min({own, withinMs, LineLeft()}));
  // An answer that began and was cut short (the deadline or the step's
  // bound passed, or the meter paused): the rest of its block, and of the
  // blocks an acknowledgement asked for, may still come, within what the
  // answer's own deadline had left.
  bool began = false;
  const auto cut = [&] {
    if (began) CutAnswer(own - std::min(own, ts::TicksSince(begun)));
  };
  const auto stopped = [&] {
    finish(0);
    this->unended = true;
    return rx.NotEnded(-10, "Длина ответа превышает ожидаемое");
  };
  const auto unended = [&] {
    cut();
    return stopped();
  };
  for (int blocks = 0;; blocks++) {
    if (blocks >= size.blocks) return unended();
    // The start of a block.
    for (int others = 0;; others++) {
      unsigned char b;
      if (rx.TimedOut()) return unended();
      const int r = GateRead(dev, std::min(2 * resp, rx.Left()), &b, 1, 0);
      if (r <= 0) {
        if (r == -8 && rx.TimedOut()) return unended();
        cut();
        if (valid > 0) return partial();
        return SesErr(r, "Отсутствует STX");
      }
      b &= 0x7F;
      if (b == STX) break;
      if (b == NAK) return SesErr(-15, "NAK recieved");
      if (others + 1 >= 100) return SesErr(-10, "STX absent");
    }
    began = true;
    recvCheck = 0;
    unsigned char mark = 0;
    bool blockDone = false;
    while (!blockDone) {
      unsigned char chunk[512];
      if (rx.TimedOut()) return unended();
      const int r = GateRead(dev, std::min(resp, rx.Left()), chunk, sizeof chunk, 0);
      if (r <= 0) {
        if (r == -8 && rx.TimedOut()) return unended();
        cut();
        if (valid > 0) return partial();
        DLLMessage(kMsgWarning, "ПРИНЯТО %d байт, ЧАСТЬ ДАННЫХ ОТСУТСТВУЕТ!\n", static_cast<int>(wpos));
        if (wpos > 100) {
          if (p->FLAGS & 0x10000) {
            finish(wpos);
            return SesErr(-25, "неполные данные");
          }
          DLLMessage(2, "*** Для разрешения неполного разбора\n");
          DLLMessage(2, "*** используйте бит %d в ключе FLAGS\n", 65536);
        }
        finish(0);
        return r;
      }
      if (wpos > size.bytes) return unended();
      if (wpos + static_cast<size_t>(r) + 8 >= kDataSetCap) {
        ds.clear();
        ds.shrink_to_fit();
        return SesErr(-11, "realloc() error");
      }
      if (ds.size() < wpos + static_cast<size_t>(r) + 8) ds.resize(std::max(wpos + static_cast<size_t>(r) + 8, ds.size() + 4096));
      for (int i = 0; i < r; i++) {
        char c = static_cast<char>(chunk[i]);
        if (!mark) {
          if (!CheckParity(&c)) {
            mark = CAN;
          } else {
            const unsigned char b = static_cast<unsigned char>(c & 0x7F);
            if (b == EOT || b == ETX) {
              mark = b;
            } else {
              ds[wpos++] = b;
            }
            continue;
          }
        }
        // The block check.
        bool good = false;
        if (mark != CAN) {
          uint16_t check = recvCheck & 0x7F;
          if ((p->type == 7 || p->type == 11 || p->type == 13 || p->type == 36) && check < 0x20) check += 0x20;
          good = (static_cast<unsigned char>(c) & 0x7F) == check;
        }
        if (good) {
          valid = wpos;
          if (mark == ETX) {
            finish(valid);
            return SesErr(1, "Ответ принят");
          }
          // No ACK asks for more once the deadline or the step's bound
          // passed (the block took it): the meter waits, nothing is cut.
          if (rx.TimedOut()) return stopped();
          naks = 0;
          const unsigned char ack = ACK;
          GateWrite(dev, &ack, 1, 1, 0);
        } else {
          const char* why = mark == CAN ? "parity error" : "Bad BCC";
          DLLMessage(kMsgWarning, "%s\n", why);
          if (!repeat || ++naks > p->TRYCONN) {
            finish(valid);
            return SesErr(-7, "%s\n", why);
          }
          wpos = valid;
          if (rx.TimedOut()) return stopped();
          const unsigned char nak = NAK;
          GateWrite(dev, &nak, 1, 1, 0);
        }
        blockDone = true;
        break;
      }
    }
  }
}

int PelvarDriver::PartRead() { return SesErr(kPartRead, "Данные достоверны, но приняты частично"); }

namespace {
constexpr uint32_t kFrame55Ms = 100000;  // a whole frame, counted from the first read
}  // namespace

// The last read starts just within the count and takes its own time.
uint32_t Frame55Ms(const Frame55& shape) { return kFrame55Ms + shape.pauseMs + shape.readMs; }

int WaitFrame55(PelvarDriver& d, _devdef* dev, const Frame55& shape, unsigned char* frame) {
  constexpr uint32_t kAnswerMs = kFrame55Ms;
  int held = 0;
  const uint32_t t0 = ts::TickCount();
  // A frame that began and did not end: the rest of its 256 bytes may come.
  const auto cut = [&](int r) {
    if (held > 0) d.CutAnswer(shape.readMs + Receiving::AnswerLimit(d, 0, static_cast<size_t>(std::max(256 - held, 1))));
    return r;
  };
  for (;;) {
    if (shape.pauseMs) d.Sleep2(shape.pauseMs);
    if (ts::TicksSince(t0) > kAnswerMs) return cut(d.SesErr(-8, "Нет полного ответа за %u мс", kAnswerMs));
    unsigned char buf[256];
    const int r = d.GateRead(dev, shape.readMs, buf, sizeof buf, 0);
    if (r <= 0) return cut(r);
    for (int i = 0; i < r; ++i) {
      if (held == 0 && buf[i] != 0x55) continue;
      frame[held++] = buf[i];
      if (held <= shape.lengthAt) continue;
      const int length = frame[shape.lengthAt];
      if (length < shape.minLength) return d.SesErr(-4, "Длина ответа %d меньше %d байт", length, shape.minLength);
      if (held >= length) return held;
    }
  }
}
