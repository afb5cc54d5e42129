// Opening a meter session: the line (speed, parity, line switches,
// gateway), the internal type by PROTMODE, and the start exchanges that
// need no identification (wake-up, Kamstrup, TRITON3000). Every other
// PROTMODE goes on with the IEC 62056-21 sign-on (SignOn.cpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../Pelvar.h"
#include "../link/Link.h"

// Prepares the line for a meter and picks the exchange that starts its session. OpenDev clears the
// session state, OpenLine sets speed, parity and line switches and opens the gateway, and
// StartByMode turns PROTMODE into p->type. Modes with a start of their own finish there, while
// kSignOn hands over to SignOn. When that answers kAgain, the device is closed and, after a pause,
// only the gateway is opened again for the next round.
const int PelvarDriver::IECrates[8] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};


// Bypasses sendBuf and its check bytes, and notes the time just before the byte is written.
void PelvarDriver::WriteRaw(char byte) {
  lastWriteMs_ = LinkMs();
  Vwrite(&byte, 1);
}

int PelvarDriver::OpenLine(_devdef* dev, PelvarPlc* p) {
  // Speed: a direct serial line runs at the port's MODEM.SPEED.
  openSpeed = 300;
  // Stays false unless MODEM.USE is read and is 'N'; the speed then remains 300 whatever
  // MODEM.SPEED holds.
  openDirect = false;
  const intptr_t port = reinterpret_cast<intptr_t>(portRef);
  char use = 0;
  if (GetSPSkey(port, "MODEM.USE", 'C', &use) == 0 && use == 'N') {
    openDirect = true;
    portKind = 'N';
    int32_t speed = 0;
    if (GetSPSkey(port, "MODEM.SPEED", 'I', &speed) == 0 && speed > 0) openSpeed = speed;
    char current[64] = {};
    // The port is touched, and given time to settle, only when its present speed differs.
    if (Vgetpar("SPEED", current) >= 0 && atoi(current) != openSpeed) {
      char par[32];
      snprintf(par, sizeof par, "SPEED=%d", openSpeed);
      Vsetpar(par);
      Sleep2(100);
    }
  }
  // Index into IECrates: 9600 gives 5. A speed outside the table, such as 57600, leaves 0, the
  // same as 300.
  openBaud = 0;
  for (int i = 0; i < 8; i++)
    if (IECrates[i] == openSpeed) openBaud = i;

  parity = p->PROTMODE == 42 ? 'N' : 'E';

  if (p->pik16) {
    // The whole list is read before its first command goes out.
    std::vector<SwitchItem> items;
    const char* bad = nullptr;
    if (SwitchList(p->PIK16START, false, &items, &bad) != kSwitchOk) {
      DLLMessage(MSG_WARNING, "Error in PIK16=..%s, Must be @cmd!n,p1,p2\n", bad);
      return 0;
    }
    Sleep2(static_cast<uint32_t>(p->WAITPIK16));
    // The switch is addressed as type 20 without parity, so the meter's own values are set aside.
    // Both ways out of the loop must call restore, or the meter would be opened with the switch's
    // settings.
    const uint32_t type = p->type;
    const char par = parity;
    p->type = 20;
    parity = 'N';
    const auto restore = [&] {
      p->type = type;
      parity = par;
    };
    for (const SwitchItem& item : items) {
      const char command = item.letter;
      const int n = item.n, p1 = item.p1, p2 = item.p2;
      DLLMessage(MSG_INFO, "PIK16 command %02d %c %02d %02d  ", n, command, p1, p2);
      if (PIK16Command(command, n, p1, p2) == 0) {
        DLLMessage(MSG_INFO, "ERR\n");
        restore();
        return SesErr(-13, "PIK16 command bad answer");
      }
      DLLMessage(MSG_INFO, "OK\n");
      Sleep2(500);
    }
    restore();
  } else if (p->mx16) {
    // An empty start list (a stop list alone) is an error too.
    if (p->MX16START[0] != '@') {
      DLLMessage(MSG_WARNING, "Error in MX16=..%s, Must be @cmd!nx,par\n", p->MX16START);
      return 0;
    }
    // Zero or a negative result stops the opening before the gateway is reached.
    const int r = RunMX16List(dev, p->MX16START);
    if (r <= 0) return r;
  } else if (openDirect) {
    Vsetpar("COM.DTR=ON");
    Vsetpar("COM.RTS=ON");
    Sleep2(500);
  }
  return GateOpenDev(dev, 0);
}

int PelvarDriver::OpenDev(_devdef* dev, char ExchType) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-9, "Нет устройства");
  curDev = dev;
  sendLen = 0;
  ModemKey("DEVICE", "%s", Quoted(p->SERNUMB).c_str());
  DebugMsg("OpenDev(ExchType=%c, SN=%s)", ExchType ? ExchType : ' ', p->SERNUMB);
  DLLMessage(MSG_INFO, "%s\n", MaskDevString(dev->linkText).c_str());

  // Cleared before the line is touched, so a failed opening leaves no type or open flag from an
  // earlier session.
  memset(p->optionSelect, 0, sizeof p->optionSelect);
  p->sessionOpen = 0;
  p->type = 0;
  dev->published = 0;
  meterBaud = 0;

  int r = OpenLine(dev, p);
  if (r <= 0) return r;
  // Kept outside the loop and passed by address, so the count carries over from one sign-on to the
  // next.
  int attempts = 0;
  for (;;) {
    r = StartByMode(dev, p, ExchType);
    if (r != kSignOn) return r;
    r = SignOn(dev, ExchType, &attempts);
    if (r != kAgain) return r;
    CloseDev(dev);
    // No sign-on again once the step's bound passed in the pause.
    Sleep2(std::min<uint32_t>(2000, LineLeft()));
    if (LineLeft() == 0) return SesErr(-8, "Ident string absent");
    // Speed, parity and switch commands from OpenLine are not repeated.
    r = GateOpenDev(dev, 0);
    if (r <= 0) return r;
  }
}

// Returns kSignOn when the sign-on must follow, 1 when the session needs no exchange, otherwise
// the result of the exchange it ran. The type is set before each call because the exchanges depend
// on it.
int PelvarDriver::StartByMode(_devdef* dev, PelvarPlc* p, char ExchType) {
  switch (p->PROTMODE) {
    case 10: p->type = 3; return Associate(dev);
    case 11: p->type = 10; return Associate(dev);
    case 12: p->type = 38; return Associate(dev);
    case 13: p->type = 50; return Associate(dev);
    case 14: p->type = 51; return Associate(dev);
    case 20: p->type = 8; return 1;
    case 21: p->type = 11; return 1;
    case 26: p->type = 26; return 1;
    case 27: p->type = 27; return 1;
    case 30: p->type = 30; return 1;
    case 31: p->type = 31; return 1;
    // Same type as 31, but the device first gets "1" and a carriage return, then two seconds.
    case 32:
      p->type = 31;
      WriteRaw('1');
      WriteRaw('\r');
      Sleep2(2000);
      return 1;
    case 33: p->type = 28; return 1;
    // The request '/', '#' and ExchType goes out at 300 baud, the answer is read at 1200. A 7E1
    // character has 10 bits, about 33 ms at 300 baud, so the 250 ms pause lets the last one leave
    // before the speed changes.
    case 40:
      p->type = 36;
      Vctl(0x202015, 0);
      Sleep2(400);
      Vsetpar("SPEED=300");
      Vsetpar("FRAME=7E1");
      Sleep2(100);
      WriteRaw('/');
      Sleep2(100);
      WriteRaw('#');
      Sleep2(100);
      WriteRaw(ExchType);
      Sleep2(250);
      Vsetpar("SPEED=1200");
      return ReadKamstrup(dev, ExchType);
    case 41: p->type = 40; return Triton(dev, p);
    // Signs on like the default case, but with the type already known; Password() then answers
    // type 39 with the P2 command.
    case 42: p->type = 39; return kSignOn;
    case 46: p->type = 53; return ReadApator(dev);
    case 49: p->type = 49; return ReadRSysNet(dev, 0xD4);
    case 53: p->type = 122; return 1;
    case 54: p->type = 54; return 1;
    case 55: p->type = 56; return 1;
    case 99:
      p->type = 20;
      DLLMessage(MSG_INFO, "*** ZavekWEB pulse reader\n");
      return 1;
    // The type is still 0 here, as OpenDev left it.
    default: return kSignOn;
  }
}

// Reads four counters in one exchange. The request is the address, 0x01 and their sum modulo 256:
// DEVNUM 300 gives 44, 1, 45.
int PelvarDriver::Triton(_devdef* dev, PelvarPlc* p) {
  Vsetpar("SPEED=19200");
  Vsetpar("FRAME=8N1");
  Sleep2(1000);
  const unsigned char address = static_cast<unsigned char>(p->DEVNUM & 0xFF);
  WriteRaw(static_cast<char>(address));
  WriteRaw(0x01);
  WriteRaw(static_cast<char>(address + 1));
  Sleep2(300);
  // Address, 0x02, four counters of 4 bytes and a sum byte: 2 + 16 + 1 = 19.
  unsigned char answ[19] = {};
  const int r = WaitByte(2000, answ, 19, 0);
  if (r <= 0) return r;
  if (answ[0] != address) return SesErr(-10, "Ошибка ответа Answ[0]");
  if (answ[1] != 0x02) return SesErr(-10, "Ошибка ответа Answ[1]");
  unsigned char sum = 0;
  // The last byte must equal the sum of the 18 before it, modulo 256.
  for (int i = 0; i < 18; i++) sum = static_cast<unsigned char>(sum + answ[i]);
  if (sum != answ[18]) return SesErr(-10, "Ошибка ответа Answ[18]");
  // The answer's checked fields hold no serial number, so one is made from the full DEVNUM: 7
  // becomes TRITON007. CheckDevice must agree before any value is printed.
  snprintf(p->serial, sizeof p->serial, "TRITON%03u", p->DEVNUM);
  const int c = CheckDevice(dev, nullptr);
  if (c <= 0) return c;
  // Taken once, so all four values carry the same time.
  const uint32_t now = NowSec();
  for (int n = 1; n <= 4; n++) {
    // Counter n starts at 2 + 4(n - 1), so the fourth takes bytes 14 to 17. The lowest byte comes
    // first: 10 27 00 00 in hex is 10000.
    const unsigned char* b = answ + 2 + 4 * (n - 1);
    const uint32_t value = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                           static_cast<uint32_t>(b[3]) << 24;
    DLLMessage(MSG_INFO, "Счетчик №%d  - %u", n, value);
    PrintV(dev, static_cast<uint32_t>(n), 0, nullptr, value, now, "Счетчик №%d", n);
  }
  return 1;
}
