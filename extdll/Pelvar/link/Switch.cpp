// Line switches in front of the meters (PIK16 text commands, MX16 escape
// sequences), their command lists, and the end of a meter session.
#include <cstdio>
#include <cstring>
#include <string>

#include "../Pelvar.h"
#include "Clock.h"
#include "Link.h"

namespace {

// Goes out in front of the command bytes of every MX16 command except 0, which sends nothing on
// the line.
const unsigned char kMx16Escape[8] = {0x24, 0x40, 0x40, 0x40, 0x24, 0x24, 0x24, 0x40};
const char AnswC[] = "OK\r\n";
const char AnswR[] = "\r\n\r\n";

}  // namespace

// Steps over leading digits and returns the first other character: "12,5" gives ",5". Text without
// a leading digit comes back unchanged, and the terminating zero ends the loop.
char* Pass(char* text) {
  while (*text >= '0' && *text <= '9') text++;
  return text;
}

// Returns 1 once an answer with the expected ending arrives, and 0 after three failed attempts. A
// command letter other than C, R or W is sent once and returns 0 without waiting for an answer.
int PelvarDriver::PIK16Command(char command, int n, int p1, int p2) {
  for (int attempt = 0; attempt < 3; attempt++) {
    // A stop sends no further command.
    if (stop.load() != 0) throw TsError("Shutdown signal in PIK16Command()");
    Say("####");
    // The check restarts after the #### and before the 2, whereas CloseDev() restarts it after its
    // leading 1.
    sendCheck = 0;
    Send(2);
    // For example n=3, command C, p1=1, p2=12 gives "03C0112". The widths are minimums, so a value
    // above 99 lengthens the text.
    SAY("%02d%c%02d%02d", n, command, p1, p2);
    SendBCC();
    char answer[512];
    int r;
    if (command == 'C') {
      r = WaitEOD(6000, AnswC, answer, sizeof answer);
    } else if (command == 'R' || command == 'W') {
      r = WaitEOD(10000, AnswR, answer, sizeof answer);
      if (r == 1) DLLMessage(2, "%s", answer);
    } else {
      return 0;
    }
    if (r == 1) return 1;
    if (attempt < 2) Sleep2(3000);
  }
  return 0;
}

// Each case sets the log text, the bytes after the escape and the third answer byte to expect.
// Returns 1 when confirmed, 0 on failure and -14 for an unknown command.
int PelvarDriver::MX16Command(_devdef* dev, int command, int address, int p1, int p2) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  char what[96];
  std::string bytes;
  int expect = -1;
  // Constants above 0x7F need this too: where char is signed, a braced list rejects them as
  // narrowing.
  const auto b = [](int v) { return static_cast<char>(v & 0xFF); };
  switch (command) {
    // Here address carries the port speed: 9600 becomes COM.SPEED=9600 below.
    case 0: snprintf(what, sizeof what, "MX16 /s%d", address); break;
    case 1: snprintf(what, sizeof what, "MX16 DISABLESPD /a%d", address); bytes = {b(address), 0x6C, 0x03}; expect = 0x03; break;
    case 2: snprintf(what, sizeof what, "MX16 ENABLESPD /a%d", address); bytes = {b(address), 0x6C, b(0x96)}; expect = 0x96; break;
    case 3: snprintf(what, sizeof what, "MX16 SPEED5 /a%d /f%d", address, p1); bytes = {b(address), 0x6C, b(0x50 + p1)}; expect = (0x50 + p1) & 0xFF; break;
    // p1 fills the high half of the byte and p2 the low: 2 and 5 give 0x25. A p2 above 15 would
    // spill into p1's half.
    case 4: snprintf(what, sizeof what, "MX16 CONNECT /a%d /x%d /n%d", address, p1, p2); bytes = {b(address), b(p1 * 16 + p2)}; expect = 0x02; break;
    // The zero is a real byte: the list keeps it and appending the string goes by length.
    case 5: snprintf(what, sizeof what, "MX16 CLOSE /a%d", address); bytes = {b(address), 0x00}; expect = 0x00; break;
    case 6: snprintf(what, sizeof what, "MX16 SPEED /a%d /x%d /b%d", address, p1, p2); bytes = {b(address), b(p1 * 16 + p2)}; expect = 0x02; break;
    case 7: snprintf(what, sizeof what, "MX16 HARDRESET /a%d", address); bytes = {b(address), 0x60, b(0x88)}; expect = 0x88; break;
    case 8: snprintf(what, sizeof what, "MX16 SOFTRESET /a%d", address); bytes = {b(address), 0x60, b(0x80)}; expect = 0x80; break;
    default:
      snprintf(what, sizeof what, "Unknown MX16 command (%d)", command);
      DLLMessage(1, "%s - error (%d)\n", what, -14);
      return -14;
  }
  // An unknown command has already returned, so both branches below reach the restore at the end.
  const int32_t saved = p->lineSwitch;
  p->lineSwitch = 0;
  int ok = 0;
  if (command == 0) {
    char par[32];
    snprintf(par, sizeof par, "COM.SPEED=%d", address);
    ok = Vsetpar(par) == 0;
    Sleep2(300);
    Vctl(0x202015, 0);
    if (ok)
      DLLMessage(5, "%s - O.K.\n", what);
    else
      DLLMessage(1, "%s - error (%d)\n", what, 0);
  } else {
    std::string out(reinterpret_cast<const char*>(kMx16Escape), sizeof kMx16Escape);
    out += bytes;
    for (char c : out) {
      lastWriteMs_ = LinkMs();
      Vwrite(&c, 1);
    }
    // Byte by byte, so that a short answer shows what came.
    unsigned char answer[3] = {};
    int got = 0;
    const uint32_t t0 = ts::TickCount();
    while (got < 3) {
      const uint32_t elapsed = ts::TicksSince(t0);
      // The three bytes share one 2000 ms budget: after 1500 ms the next wait gets 500, and once
      // it is spent the result is -8 without a call.
      const int r = elapsed < 2000 ? WaitByte(2000 - elapsed, answer + got, 1, 0) : -8;
      if (r != 1) {
        // With no byte received, got takes the error code, which separates silence from a partial
        // answer in the log.
        if (got == 0) got = r;
        break;
      }
      ++got;
    }
    // Command 7 to address 0x12 must answer 40 12 88.
    ok = got == 3 && answer[0] == '@' && answer[1] == (address & 0xFF) && answer[2] == expect;
    if (ok && (command == 7 || command == 8)) Sleep2(3000);
    Vctl(0x202015, 0);
    if (ok) {
      DLLMessage(5, "%s - O.K.\n", what);
    } else if (got <= 0) {
      DLLMessage(1, "%s - error (%d)\n", what, got);
    } else {
      std::string text = std::string(what) + " - answer was ";
      char hex[4];
      // The comma operator fills hex before it is appended; two digits, a space and the terminator
      // just fit.
      for (int i = 0; i < got && i < 3; i++) text += (snprintf(hex, sizeof hex, "%02X ", answer[i]), hex);
      DLLMessage(1, "%s\n", text.c_str());
    }
  }
  p->lineSwitch = saved;
  return ok ? 1 : 0;
}

int PelvarDriver::RunMX16List(_devdef* dev, const char* list) {
  // The whole list is read before its first command goes out.
  std::vector<SwitchItem> items;
  const char* bad = nullptr;
  switch (SwitchList(list, true, &items, &bad)) {
    case kSwitchOk: break;
    case kSwitchBang: DLLMessage(1, "Error in MX16=..%s, Must be @cmd!mx,par\n", bad); return 0;
    default: DLLMessage(1, "Error in MX16=..%s, Must be @cmd!nx,par\n", bad); return 0;
  }
  for (const SwitchItem& item : items) {
    // Comparing with 1 catches both 0 and -14; the first failure ends the list.
    if (MX16Command(dev, item.command, item.n, item.p1, item.p2) != 1) {
      DLLMessage(2, "ERR\n");
      return SesErr(-13, "MX16 command bad answer");
    }
  }
  return 1;
}

int PelvarDriver::CloseDev(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  DLLMessage(2, "*** Close device\n");
  p->optionSelect[2] = 0;
  DLLMessage(4, "CloseDev(SN=%s) cntval=%d\n", p->SERNUMB, dev->published);
  // Everything below writes to the line, so it needs a connected port and no stop.
  if (portState != PORT_CONNECTED || stop != 0) return 0;
  const bool iec1142 = p->PROTMODE == 20 || p->PROTMODE == 21;
  switch (p->type) {
    case 3: case 26: case 28: case 30: case 31: case 36: case 40: case 49: case 122:
      break;
    case 10: case 38: case 50: case 51: case 55: case 125:
      Send(0x53);
      SendBCC();
      break;
    case 7: case 8: case 11: case 12: case 13: case 35: case 42: case 120:
      if (iec1142) break;
      [[fallthrough]];
    default:
      Send(1);
      sendCheck = 0;
      Say("B0");
      SendBCC();
      Sleep2(1000);
      break;
  }
  if (p->mx16) {
    // The stop list's failures are logged only: the session keeps its own
    // error text.
    char kept[kErrText];
    // RunMX16List() can replace the error text through SesErr(), so it is saved first.
    GetLastError(kept, sizeof kept);
    RunMX16List(dev, p->MX16STOP);
    ExtLock g(this, __LINE__);
    Copy(lastErr_, sizeof lastErr_, kept);
  }
  p->sessionOpen = 0;
  Sleep2(500);
  // Also guards the division for the average.
  if (answers > 0)
    DLLMessage(0x1002, "Время ответа, ms: min=%d avg=%d max=%d\n", static_cast<int>(shortest),
               static_cast<int>(answerSum / answers), static_cast<int>(longest));
  return 0;
}
