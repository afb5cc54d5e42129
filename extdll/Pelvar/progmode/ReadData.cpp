// One register read in programming mode: the family's command, three
// attempts, the answer checks, and the hand-over to the family's decoder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../link/Link.h"
#include "../readout/Obis.h"
#include "ProgMode.h"
#include "times.h"

namespace {

enum : char { SOH = 1, STX = 2, ACK = 6, NAK = 0x15 };

// The command text of the read; false when the register has no command
// (-20 for EPQS, -14 for a type that is not read this way).
int Command(PelvarDriver& d, const PelvarPlc* p, uint32_t reg, int arg, uint32_t func, char* out, size_t size) {
  // Each command text carries its own STX between the command and its address, so SendCommand only
  // has to add the framing around it. Types 1, 4, 9 and 52 treat arg -1 as "no argument" and send
  // empty parentheses.
  switch (p->type) {
    case 1:
      if (arg == -1)
        snprintf(out, size, "R2%c%04X()", STX, reg);
      else
        snprintf(out, size, "R2%c%04X(%04X)", STX, reg, static_cast<unsigned>(arg));
      return 1;
    case 2:
      snprintf(out, size, "R1%c%04X(0001)", STX, reg);
      return 1;
    case 4: case 9: case 52:
      if (arg == -1)
        snprintf(out, size, "R%u%c%04X()", func, STX, reg);
      else
        snprintf(out, size, "R%u%c%04X(%04X)", func, STX, reg, static_cast<unsigned>(arg));
      return 1;
    // The function and register form one eight-digit address: func 4, reg 0x0303 and arg 1 give
    // R1, STX, "00040303(01)".
    case 6:
      snprintf(out, size, "R1%c%04X%04X(%02X)", STX, func, reg, static_cast<unsigned>(arg));
      return 1;
    case 11: {
      unsigned char obis[6];
      if (!Memind2Cosem(reg, obis)) return d.SesErr(-20, "Неизвестный параметр");
      snprintf(out, size, "R1%c%d.%d.%d(0.0)", STX, obis[2], obis[3], obis[4]);
      return 1;
    }
    case 20:
      snprintf(out, size, "R%c%02X(%02X)", STX, reg, static_cast<unsigned>(arg));
      return 1;
    // Here func is a character code, not a number: '1' gives "R1". The register splits in decimal
    // but its low part goes out in hex, so 128010 with arg 1 becomes "12800A(01)".
    case 39: case 41:
      snprintf(out, size, "R%c%c%03u%03X(%02X)", static_cast<char>(func), STX, reg / 1000, reg % 1000,
               static_cast<unsigned>(arg));
      return 1;
    // The clock register keeps the hex form, which LandisGyr-style 0xC003 needs; others are dotted
    // decimals, so reg 1, arg 8, func 0 give "1.8.0()".
    case 42:
      if (reg == 0xC003)
        snprintf(out, size, "R2%c%04X()", STX, reg);
      else
        snprintf(out, size, "R5%c%u.%d.%u()", STX, reg, arg, func);
      return 1;
    case 120:
      snprintf(out, size, "R1%c%u.%d.%u()", STX, reg, arg, func);
      return 1;
    default:
      return d.SesErr(-14);
  }
}

// KASKAD's clock read: the meter acknowledges the command before the real
// request. 1, or the failure.
int KaskadClockStep(PelvarDriver& d, _devdef* dev, int arg) {
  unsigned char b = 0;
  // The meter's answer time (RESP), as for every other answer.
  const int w = d.WaitByte(static_cast<uint32_t>(std::max(dev->RESP, 1)), &b, 1, 0);
  if (w <= 0) return w;
  // The top bit is masked off, so 0x86 counts as ACK just like 0x06.
  if ((b & 0x7F) != ACK) return d.SesErr(-15, "can't read date/time");
  d.Sleep2(std::min<uint32_t>(1100, d.LineLeft()));
  // The real request only while the step's bound has time left.
  if (d.LineLeft() == 0) return d.NoTryLeft(0);
  char cmd[64];
  snprintf(cmd, sizeof cmd, "R1%c00030300(%02X)", STX, static_cast<unsigned>(arg));
  // Only the request is sent here; its answer is collected by the WaitAnsw that follows in
  // ReadData.
  progmode::SendCommand(d, cmd);
  return 1;
}

}  // namespace

namespace progmode {

bool RoomToAsk(PelvarDriver& d, _devdef* dev) {
  const uint32_t left = d.LineLeft();
  // The comparison is strict: with REVERS 200, 201 ms left is enough and 200 is not. A negative
  // REVERS counts as 0, so an exhausted bound is still refused.
  if (left > static_cast<uint32_t>(std::max(dev->REVERS, 0))) return true;
  d.Sleep2(left);
  return false;
}

void SendCommand(PelvarDriver& d, const char* cmd) {
  d.Send(SOH);
  // Cleared after SOH has gone out, so the block check starts with the command's first character.
  d.sendCheck = 0;
  d.Say(cmd);
  d.SendBCC();
  char shown[512];
  PrepareString(cmd, shown, sizeof shown);
  d.DLLMessage(MSG_TRACE, ">>>  %s\n", shown);
}

int ClockRule(PelvarDriver& d, _devdef* dev, uint32_t t, bool log) {
  if (log) {
    char text[64];
    FormatTime(text, " Meter time %x %X\n", t);
    d.DLLMessage(MSG_INFO, "%s", text);
  }
  d.CheckStdParameter(dev, t, 500);
  return 1;
}

int IdentRule(PelvarDriver& d, _devdef* dev, const char* name) {
  const int r = d.CheckDevice(dev, name);
  return r <= 0 ? r : 1;
}

void DataText(const Answer& a, char* out, size_t size) {
  // The data points into the answer block and has no terminator of its own, hence the copy by
  // length. The size must be at least 1, or size - 1 would wrap.
  const size_t n = static_cast<size_t>(a.len) < size ? static_cast<size_t>(a.len) : size - 1;
  memcpy(out, a.data, n);
  out[n] = 0;
}

bool Digits(const char* text, int n) {
  // A terminator is no digit, so text shorter than n ends the loop with false before reading past
  // it. With n 0 the result is true.
  for (int i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace progmode

namespace {
constexpr int kTries = 3;
constexpr uint32_t kKaskadPauseMs = 300;
// Sizes both ReadData's block and the time allowed in KaskadReadMs, so the two stay in step.
constexpr size_t kAnswerBytes = 2048;
constexpr size_t kCommandBytes = 128 + 3;  // SOH, the command, ETX and the check
}  // namespace

// The time budget covers all tries, each made of the pause, sending the command and receiving the
// answer; it must follow changes to ReadData's loop.
uint64_t PelvarDriver::KaskadReadMs(uint32_t resp) {
  return kTries * (static_cast<uint64_t>(kKaskadPauseMs) + Receiving::AnswerLimit(*this, 0, kCommandBytes) +
                   Receiving::AnswerLimit(*this, 2 * resp, kAnswerBytes + 1));
}

int PelvarDriver::ReadData(_devdef* dev, uint32_t reg, int arg, int mode) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t func = static_cast<uint32_t>(mode);
  char cmd[128];
  // Built once, ahead of the loop: an unsupported register fails before anything is sent, and all
  // tries repeat the same text.
  if (const int r = Command(*this, p, reg, arg, func, cmd, sizeof cmd); r <= 0) return r;
  char description[128];
  PrintQuery(dev, reg, arg, func, description, sizeof description);

  char block[kAnswerBytes];
  int last = 0;
  for (int attempts = kTries;;) {
    // No try once the step's bound passed (the last try's failure stands);
    // the rest of a cut answer is not taken for this one's.
    if (!DrainCut(dev)) return NoTryLeft(last);
    // KASKAD's pause before the command ends with the bound as well.
    if (p->type == 6) Sleep2(std::min(kKaskadPauseMs, LineLeft()));
    // Checked after the KASKAD pause, because that pause uses up part of the same bound.
    if (!progmode::RoomToAsk(*this, dev)) return NoTryLeft(last);
    if (p->type == 1)
      if (const int r = ElvinModelCheck(dev, reg); r != 0) return r;
    DLLMessage(MSG_INFO, "*** send %s  %s - ", cmd, description);
    progmode::SendCommand(*this, cmd);
    if (p->type == 6 && func == 4)
      if (const int r = KaskadClockStep(*this, dev, arg); r <= 0) return r;
    const int r = WaitAnsw(static_cast<uint32_t>(dev->RESP), block, sizeof block);
    if (r > 0) break;
    last = r;
    // Only -6, -7 and -8 are worth repeating; other failures return at once. The third failure
    // brings attempts to 0 and returns its own code.
    if (--attempts > 0 && (r == -6 || r == -7 || r == -8)) {
      DLLMessage(MSG_INFO, "[%d] Ответ не получен. Ещё раз..\n", r);
      continue;
    }
    return r;
  }

  if (block[0] == NAK) return SesErr(-15, "NAK recieved");
  const char* open = strchr(block, '(');
  if (!open) return SesErr(-10, "'(' absent");
  if (strncmp(open + 1, "ER", 2) == 0) {
    const char* e = open + 1;
    // The unsigned cast keeps bytes from 0x80 up in the message where char is signed; the text
    // ends at the first control character.
    int n = 0;
    while (static_cast<unsigned char>(e[n]) >= 0x20) n++;
    return SesErr(-18, "Device answer %.*s", n, e);
  }
  const char* close = strchr(open + 1, ')');
  if (!close) return SesErr(-10, "')' absent");
  ProgAnswer a{};
  a.dev = dev;
  a.p = p;
  a.reg = reg;
  a.arg = arg;
  a.func = func;
  a.block = block;
  a.data = open + 1;
  a.len = static_cast<int>(close - open - 1);
  // Counts whole hex pairs: "(0012AB34)" has len 8 and n 4. A single character gives n 0 and is
  // therefore reported as absent data too.
  a.n = a.len / 2;
  a.D = (p->FLAGS & 0x100) ? 1000.0 : 100.0;
  if (a.n == 0) return SesErr(-17, "data absent");
  if (p->type == 6) {
    const char* s = a.data;
    while (*s == ' ') s++;
    a.number = atof(s);
  }
  a.now = NowSec();

  int r;
  // A type needs a case both here and in Command; with one only there, the meter would be asked
  // and its answer then refused with -14.
  switch (p->type) {
    case 20: r = progmode::PulseReader(*this, a); break;
    case 39: case 41: r = ElsterRegister(a); break;
    case 11: r = progmode::Epqs(*this, a); break;
    case 6: r = progmode::Kaskad(*this, a); break;
    case 42: r = progmode::Lzqj(*this, a); break;
    case 120: r = progmode::Iskra(*this, a); break;
    case 4: case 9: case 52: r = progmode::LandisGyr(*this, a); break;
    case 1: r = ElvinRegister(a); break;
    case 2: r = progmode::Indigo(*this, a); break;
    default: r = SesErr(-14); break;
  }
  if (r <= 0) return r;
  DLLMessage(MSG_INFO, "\n");
  return 1;
}

int PelvarDriver::ZAVEKWEB_Data(_devdef* dev, int a, int b) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  Say("###");
  // Cleared before STX, unlike in SendCommand, so STX enters the check while the "###" prefix does
  // not. DEVNUM 5, a 1 and b 2 send "05R0102"; the answer is left to the caller.
  sendCheck = 0;
  Send(STX);
  SAY("%02uR%02d%02d", p->DEVNUM, a, b);
  SendBCC();
  return 1;
}
