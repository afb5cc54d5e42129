// The ELVIN multimeter: its instantaneous values and its parameter profile
// (the parameters and period the meter's list 0xD220 defines).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Codecs.h"
#include "../PelvarNames.h"
#include "../progmode/ProgMode.h"
#include "../session/Steps.h"
#include "Clock.h"
#include "Elvin.h"
#include "times.h"

using elvin::F32;
using elvin::U16;

namespace {

constexpr char ACK = 6, NAK = 0x15;
constexpr int kDay = 1;
constexpr int kAckRepeats = 10;  // a meter that is never ready cannot hold the session
constexpr uint32_t kParamMemInd = 0x2200000;
constexpr int kParamTries = 4;  // a profile request and three more after failures
constexpr size_t kFrameBytes = 3;  // SOH, ETX and the check around a command
// "R2", STX, "0220(", the date, time and count words of four digits, ")".
constexpr size_t kParamCommand = 19;

bool ParamJob(const QueEntry& e) { return (e.id >> 16) == (kParamMemInd >> 16); }

// The earliest pending job of a parameter-profile object; 0 without kernel
// jobs or without such a job. A current-value job (time 1) or one after the
// meter's clock starts at the meter's today (steps::JobTime).
uint32_t ParamJobsStart(PelvarDriver& d, _devdef* dev, PelvarPlc* p) {
  std::vector<uint32_t> times;
  {
    ExtLock g(&d, __LINE__);
    if (!p->kernelJobs) return 0;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (ParamJob(e)) times.push_back(e.time);
  }
  uint32_t start = 0;
  for (const uint32_t t : times) {
    const uint32_t from = steps::JobTime(&d, dev, t, kDay);
    if (start == 0 || from < start) start = from;
  }
  return start;
}

// The walk reached the open slot: every parameter-profile job is served.
void ParamJobsDone(PelvarDriver& d, PelvarPlc* p) {
  ExtLock g(&d, __LINE__);
  for (const QueEntry& e : p->jobs.Snapshot(true))
    if (ParamJob(e)) p->jobs.Del(e.id, e.time);
}

}  // namespace

int PelvarDriver::GetMultimeter(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  char command[16];
  snprintf(command, sizeof command, "E2%cE108()", 2);
  char block[2048];
  for (int repeats = 0;; ++repeats) {
    // No request once the step's bound passed; a cut answer's rest goes first.
    if (!DrainCut(dev)) return repeats ? SesErr(-8, "Мультиметр: %d раз ACK без данных", repeats) : NoTryLeft(0);
    progmode::SendCommand(*this, command);
    DLLMessage(MSG_INFO, "*** send %s\n", command);
    const int r = WaitAnsw(static_cast<uint32_t>(dev->RESP), block, sizeof block);
    if (r <= 0) {
      DLLMessage(MSG_INFO, "Debug point1 (ok=%d)\n", r);
      return r;
    }
    if (block[0] == NAK) return 1;
    if (block[0] != ACK) break;
    if (repeats == kAckRepeats) return SesErr(-8, "Мультиметр: %d раз ACK без данных", repeats + 1);
    Sleep2(500);
  }

  const char* data = block[0] && block[1] ? block + 2 : nullptr;
  const char* close = data ? strchr(data, ')') : nullptr;
  if (!close) {
    DLLMessage(MSG_INFO, "Debug point2\n");
    return SesErr(-1, "')' absent");
  }
  const int n = static_cast<int>(close - data) / 2;
  if (n == 0) {
    DLLMessage(MSG_INFO, "Debug point3\n");
    return SesErr(-10, "data absent");
  }
  std::vector<unsigned char> b(static_cast<size_t>(n));
  if (!Hex2Bin(b.data(), n, data)) return SesErr(-10, "Не hex-цифры!");
  // Values by answer size: the count, those published in a row from index
  // 0, and the index of the rest.
  int values, first, rest;
  switch (n) {
    case 208: values = 52, first = 52, rest = 52; break;
    case 88: values = 22, first = 22, rest = 22; break;
    case 52: values = 13, first = 12, rest = 51; break;
    case 160: values = 40, first = 36, rest = 48; break;
    default:
      DLLMessage(MSG_INFO, "\nERR: unknown data size %d\n", n);
      return SesErr(-10, "unknown data size %d", n);
  }
  const uint32_t now = NowSec();
  for (int i = 0; i < values; ++i) {
    const uint32_t index = static_cast<uint32_t>(i < first ? i : rest + (i - first));
    PrintLG(dev, 0xE108, index, 0, F32(&b[4 * static_cast<size_t>(i)]), now);
  }
  return 1;
}

PelvarDriver::TryShape PelvarDriver::ElvinParamTries(uint32_t resp) {
  return {kParamTries, AnswerDeadline(*this, 4 * resp, kProfileDayAnswer), 2 * resp,
          Receiving::AnswerLimit(*this, 0, kParamCommand + kFrameBytes)};
}

int PelvarDriver::ReadLP_ElvinPar(_devdef* dev, uint32_t from) {
  PelvarPlc* p = Plc(dev);
  if (!p || p->multiCount == 0) return 1;
  uint32_t start = ParamJobsStart(*this, dev, p);
  if (start == 0) start = steps::Reduce(from, kDay, 0);
  // Its jobs are done only once the walk came through.
  const int r = ParamWalk(dev, p, WalkStart(dev, start));
  if (r > 0) ParamJobsDone(*this, p);
  return r;
}

int PelvarDriver::ReadLP_ElvinParDay(_devdef* dev, uint32_t day) {
  PelvarPlc* p = Plc(dev);
  if (!p || p->multiCount == 0) return 1;
  const uint32_t start = steps::Reduce(day, kDay, 0);
  return ParamWalk(dev, p, start, steps::Reduce(start, kDay, 1));
}

int PelvarDriver::ParamWalk(_devdef* dev, PelvarPlc* p, uint32_t start, uint32_t until) {
  const uint32_t Pp = 60u * p->multimeter[32];
  const uint16_t R = static_cast<uint16_t>(256 / (2 * p->multiCount));

  for (;;) {
    pkdata date;
    uint16_t time;
    Tm2Elvin(start, &date, &time);
    char w[3][5];
    elvin::Wire(date, w[0]);
    elvin::Wire(time, w[1]);
    elvin::Wire(R, w[2]);
    char command[40];
    snprintf(command, sizeof command, "R2%c0220(%s%s%s)", 2, w[0], w[1], w[2]);
    char when[64];
    FormatTime(when, "%d/%m/%y %H:%M", start);
    // Asked again after a failure, but not after an answer that did not
    // end within its bound. The tries share one bound: one answer's
    // deadline, a silent wait for a block's start for each other try, and
    // the requests' time on the line.
    TryBound tries = ElvinParamTries(static_cast<uint32_t>(dev->RESP)).Start();
    int r = 0;
    while (NextTry(dev, tries, &r)) {
      progmode::SendCommand(*this, command);
      DLLMessage(MSG_INFO, "\n*** Чтение профиля Мультиметра c %s\n", when);
      unended = false;
      r = ReadLong(dev, EndOfDataLP_ELV, kProfileDayAnswer, tries.Left());
      if (r > 0 || unended) break;
    }
    if (r <= 0) return r;
    std::vector<unsigned char> b;
    const int n = elvin::AnswerBytes(*this, p, 10, &b);
    if (n <= 0) return n;
    const int N = U16(&b[4]), K = U16(&b[6]);
    // The list holds 16 codes; the records must lie inside the answer.
    if (K > 16) return SesErr(-10, "Профиль Мультиметра: %d параметров в записи", K);
    if (n < 10 + 2 * N * K) return SesErr(-10, "'ProfPar' data size is %d, m.b. %d\n", n, 10 + 2 * N * K);

    const uint32_t T0 = steps::Reduce(TmElvin(date, U16(&b[0])), static_cast<int>(Pp), 0);
    uint32_t S = steps::Reduce(NowSec() + static_cast<uint32_t>(p->clockOffset), p->profilePeriod, 0);
    if (until != 0 && until < S) S = until;
    const unsigned char* v = &b[10];
    for (int r = 0; r < N; ++r) {
      const uint32_t T = T0 + static_cast<uint32_t>(r) * Pp;
      if (T >= S) return 1;
      if (T > start) start = T;
      char line[512];
      FormatTime(line, "%d/%m/%y %H:%M  ", T);
      std::string text = line;
      for (int j = 0; j < K; ++j, v += 2) {
        const uint16_t code = U16(&p->multimeter[2 * j]);
        const tCodePrm* row = FindCodePrm(code);
        const double value = ElvRc0220(U16(v)) * row->scale;
        PrintV(dev, kParamMemInd + code, static_cast<int>(Pp), row->unit, value, T, "Профиль параметров//Параметр %s",
               row->name);
        snprintf(line, sizeof line, "  %g", value);
        text += line;
      }
      DLLMessage(MSG_INFO, "%s\n", text.c_str());
    }
    start += Pp;
    if (start >= S) return 1;
  }
}
