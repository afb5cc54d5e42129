// Session step 2: the meter's clock is corrected by the shared rule, with
// each family's set-time command and the report lines for the kernel.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "Clock.h"
#include "ClockRule.h"
#include "Steps.h"

namespace {

enum : char { SOH = 1, STX = 2, ACK = 6 };

bool Iec62056(uint32_t type) { return type == 4 || type == 9 || type == 42 || type == 52 || type == 120; }

}  // namespace

// Gathers the stored offset and the limits into ClockInput, lets TimeCorrectionRule decide, and
// calls SetClock only on a Correct verdict. With AUTOSYNCH nonzero, types other than 4 and 42
// return 1 at the end, so a correction that was refused or failed does not pass for the result of
// the step.
int PelvarDriver::ClockStep(_devdef* dev, int r, bool* end) {
  PelvarPlc* p = Plc(dev);
  *end = false;
  if (!p) return r;
  if (Iec62056(p->type) && p->optionSelect[2] != '1') {
    r = OpenDev(dev, 'A');
    // The result of this read is dropped. Whether there is an offset to work with is taken from
    // clockKnown below, and r is overwritten by the rule's code.
    if (r > 0 && !p->clockKnown) ReadData(dev, 0xC003, -1, 2);
  }
  SesErr(1, "Выполнено");
  ClockInput in;
  {
    // The flag, the offset and AUTOSYNCH are copied under one lock so that they belong together,
    // and the lock is gone before SetClock talks to the meter.
    ExtLock g(this, __LINE__);
    p->synch = 0;
    in.known = p->clockKnown != 0;
    in.d = p->clockOffset;
    in.AUTOSYNCH = p->AUTOSYNCH;
  }
  in.MINDELTA = dev->MINDELTA;
  in.MAXCORR = dev->MAXCORR;
  in.MAXDELTA = dev->MAXDELTA;
  in.now = NowSec();
  const ClockDecision c = TimeCorrectionRule(in);
  r = SesErr(c.code, "%s", c.text);
  if (c.verdict == ClockVerdict::Correct) {
    r = SetClock(dev, c.corr, c.T);
    Quoted serial(p->SERNUMB);
    if (r <= 0) {
      DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"%s: Корректировка времени не выполнена, ошибка (%d)\"", serial.c_str(),
                 r);
    } else {
      {
        // Only an accepted correction changes the stored offset; after a failure it keeps its old
        // value.
        ExtLock g(this, __LINE__);
        p->clockOffset = OffsetAfter(in, c);
      }
      DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"%s: Выполнена Корректировка времени (%d секунд)\"", serial.c_str(),
                 -c.corr);
      DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 TM=%u CODE=1000000 TEXT=\"Tesmora: Корректировка времени %d с\"",
                 static_cast<unsigned>(dev->id), NowSec(), -c.corr);
      SesErr(1, "OK");
    }
  }
  char text[kErrText];
  GetLastError(text, sizeof text);
  DLLMessage(MSG_INFO, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: %s", text);

  // A synchronisation session does nothing else.
  if (in.AUTOSYNCH == 0) {
    *end = true;
    return r;
  }
  // With the flag down the next pass through this step takes the offset as unknown until something
  // sets it again. Type 10 keeps the flag.
  if (p->type != 10) {
    ExtLock g(this, __LINE__);
    p->clockKnown = 0;
  }
  switch (p->type) {
    case 4: {
      ExtLock g(this, __LINE__);
      dev->req &= static_cast<uint16_t>(~(REQ_CUR | REQ_ARC));
      *end = true;
      return r;
    }
    case 42:
      // Leaves no open session behind, since the current values of type 42 begin with an OpenDev
      // of their own.
      CloseDev(dev);
      return r;
    default:
      return 1;
  }
}

namespace steps {

// Judges the answer by its first byte alone. A silent line gives the code of WaitAnsw, another
// first byte gives -16, and an ACK gives the positive length.
int AckCheck(PelvarDriver* d, _devdef* dev, const char* silent, const char* notAck) {
  char answer[256];
  const int w = d->WaitAnsw(static_cast<uint32_t>(dev->RESP), answer, sizeof answer);
  if (w <= 0) return d->SesErr(w, "%s", silent);
  if (answer[0] != ACK) return d->SesErr(-16, "%s", notAck);
  return w;
}

}  // namespace steps

namespace {

using steps::AckCheck;

constexpr char kSilent[] = "Not answer to synchronization request";
constexpr char kNotAck[] = "Not ACK to synchronization request";

// "%y%m%d%H%M%S..." of the IEC 62056-21 clock registers; a Sunday written 7.
void ClockText(char* out, size_t size, const char* format, uint32_t T, size_t weekday) {
  FormatTime(out, size, format, T);
  if (strlen(out) > weekday && out[weekday] == '0') out[weekday] = '7';
}

}  // namespace

// Picks the command by type: some take the shift corr, others the absolute time T. A positive
// result means that the meter accepted; zero or less is a failure that ClockStep reports to the
// kernel.
int PelvarDriver::SetClock(_devdef* dev, int corr, uint32_t T) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  // No clock write once the step's bound passed; the rest of an answer cut
  // or broken off before it is never taken for its acknowledgement.
  if (!DrainCut(dev)) return NoTryLeft(0);
  // sendCheck is zeroed after SOH has gone out, which keeps that byte out of the block check, as
  // IEC 62056-21 asks. Zeroing it before would spoil the check character.
  const auto sohStart = [this] {
    Send(SOH);
    sendCheck = 0;
  };
  char text[64];
  switch (p->type) {
    case 1: {
      // The shift goes out negated in two's complement, low byte first: corr -5 is sent as 0500,
      // corr 5 becomes FFFB and is sent as FBFF.
      const uint16_t v = static_cast<uint16_t>(-corr);
      sohStart();
      SAY("W2%cD00E(%02X%02X)", STX, v & 0xFF, v >> 8);
      char frame[sizeof sendBuf + 1], shown[128];
      memcpy(frame, sendBuf, static_cast<size_t>(sendLen));
      frame[sendLen] = 0;
      PrepareString(frame, shown, sizeof shown);
      DLLMessage(MSG_TRACE, ">>>  %s\n", shown);
      SendBCC();
      unsigned char b = 0;
      const int w = WaitByte(static_cast<uint32_t>(dev->RESP), &b, 1, 0);
      int r;
      if (w <= 0)
        r = SesErr(w, "%s", kSilent);
      else if ((b & 0x7F) != ACK)
        r = SesErr(-16, "%s", kNotAck);
      else
        r = w;
      {
        ExtLock g(this, __LINE__);
        p->clockKnown = 0;
      }
      ReadData(dev, 0xD000, -1, 0);
      return r;
    }
    case 3: case 38: case 51: case 55:
      return SetTime_SL7000(dev, T);
    case 10:
      return SetTime_LGZ(dev, T);
    case 4: case 9: case 42: case 52: case 120: {
      // The week number counts from 1 on these meters.
      ClockText(text, sizeof text, "%y%m%d%H%M%S%W%w", T, 14);
      // Twelve digits of date and time, two of week, one of weekday. Sunday 17 March 2024, 09:00
      // is 240317090000117 here, and week 11 becomes 12: 240317090000127. The length test keeps
      // the digit sums off a text that came out short.
      if (strlen(text) == 15) {
        const int week = (text[12] - '0') * 10 + (text[13] - '0') + 1;
        text[12] = static_cast<char>('0' + week / 10);
        text[13] = static_cast<char>('0' + week % 10);
      }
      const bool c003 = p->type != 4;
      if (c003) {
        struct tm tm;
        // A failed LocalFields or an unknown daylight state is written as 0.
        strcat(text, LocalFields(T, &tm) && tm.tm_isdst > 0 ? "1" : "0");
      }
      sohStart();
      SAY("W2%c%s(%s)", STX, c003 ? "C003" : "C001", text);
      SendBCC();
      return AckCheck(this, dev, kSilent, kNotAck);
    }
    case 7: case 8: case 11: case 12: case 13:
      if (p->type == 7 && p->PROTMODE != 20) {
        ClockText(text, sizeof text, "%y%m%d%H%M%S0%w", T, 13);
        sohStart();
        SAY("W1%cDT(%s)", STX, text);
        SendBCC();
        return AckCheck(this, dev, kSilent, kNotAck);
      }
      // With AUTOSYNCH nonzero the shift is held to 20 seconds either way, so a corr of 75 goes
      // out as 20; otherwise the whole time is written.
      if (p->AUTOSYNCH != 0) return IEC1142CorrTime(dev, corr < -20 ? -20 : corr > 20 ? 20 : corr);
      return IEC1142SetTime(dev, T);
    case 39: case 41: {
      if (p->AUTOSYNCH == 0)
        return SesErr(-14, "Установка реализована, но не проверена. Свяжитесь с разработчиком");
      // Cleared before the read, so that a flag left by an earlier session is not taken for a
      // correction now running.
      p->a1140Correcting = 0;
      int r = ReadData(dev, 862001, 2, '1');
      if (r > 0 && p->a1140Correcting) return SesErr(-24, "Счётчик уже находится в режиме корректировки");
      // The read above may itself have left a cut answer on the line, so it is drained again
      // before the write.
      if (!DrainCut(dev)) return NoTryLeft(0);
      // Sign and magnitude rather than two's complement: corr -5 gives 0005, corr 5 gives 8005.
      const unsigned v = corr < 0 ? static_cast<unsigned>(-corr) : static_cast<unsigned>(corr) + 0x8000;
      snprintf(text, sizeof text, "W1%c862001(%04X)", STX, v & 0xFFFF);
      DLLMessage(MSG_INFO, "*** send %s - ", text);
      sohStart();
      Say(text);
      SendBCC();
      r = AckCheck(this, dev, "Not answer to W1 command", "Not ACK to W1 command");
      // The read after the ACK decides the result, so the correction counts as failed if this read
      // fails.
      if (r > 0) r = ReadData(dev, 861001, 7, '1');
      return r;
    }
    default:
      return SesErr(-14, "Синхронизация времени не поддерживается драйвером");
  }
}
