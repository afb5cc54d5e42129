// Opening a meter session: the line speed, the PIK16 line switch and the
// four sign-on modes (FLAG sequence, IEC 62056-21 identification with the
// switch to the binary protocol, "Who are you?" with an encrypted password).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "Holmvat.h"
#include "Tavro.h"

// Signs on to a meter and reports 1 once its password is accepted. OpenDev readies the port first,
// then repeats GateOpenDev followed by SignOn until one attempt succeeds, a final refusal comes or
// TRYCONN attempts are used up. The low byte of PROTMODE picks the handshake. Modes 0 and 1 meet
// in TakeControl, which sends the password bytes as stored, while modes 2 and 3 pass them through
// AlphaPassword with a key taken from the meter's answer. Both ways end in SendPassword and
// PasswordAnswer. Along the way the handshakes leave the meter type in p->type and, where a speed
// is agreed, meterBaud.
void AlphaPassword(const unsigned char password[4], const unsigned char key[4], unsigned char out[4]) {
  uint32_t P = 0, K = 0;
  for (int i = 0; i < 4; ++i) {
    P = P << 8 | password[i];
    K = K << 8 | key[i];
  }
  K += 0xAB41u;
  // The round count is the byte sum of the altered key modulo 16, plus one, so it stays within 1
  // to 16. Key 00 00 00 01 becomes 0xAB42, whose bytes sum to 237; 237 % 16 is 13, giving 14
  // rounds.
  const int n = static_cast<int>(((K >> 24) + ((K >> 16) & 0xFF) + ((K >> 8) & 0xFF) + (K & 0xFF)) % 16) + 1;
  uint32_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t out1 = K >> 31;
    // The bit shifted out comes back one round late, since carry still holds the previous round's
    // bit here. A plain 32-bit rotate would give a different result.
    K = (K << 1) + carry;
    carry = out1;
    P ^= K;
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(P >> (24 - 8 * i));
}

namespace {

// The first four characters of the device's password, zero-padded.
void PasswordBytes(const _devdef* dev, unsigned char out[4]) {
  memset(out, 0, 4);
  // The bounded length lets PASSW fill all four places without a terminator.
  const size_t n = strnlen(dev->PASSW, 4);
  memcpy(out, dev->PASSW, n);
}

}  // namespace

// Returns 1 when the whole list was carried out, 0 when it does not parse, and -13 at the first
// command that fails, with the rest not sent. OpenDev hands on anything but 1 without trying to
// sign on.
int HolmvatDriver::RunPik16List(const char* list) {
  // The whole list is read before its first command goes out.
  std::vector<SwitchItem> items;
  const char* bad = nullptr;
  if (SwitchList(list, false, &items, &bad) != kSwitchOk) {
    DLLMessage(MSG_WARNING, "Error in PIK16=..%s, Must be @cmd!n,p1,p2\n", bad);
    return 0;
  }
  for (const SwitchItem& item : items) {
    DLLMessage(MSG_INFO, "PIK16 command %02d %c %02d %02d\n", item.n, item.letter, item.p1, item.p2);
    if (PIK16Command(item.letter, item.n, item.p1, item.p2) != 1) return -13;
    Sleep2(500);
  }
  return 1;
}

int HolmvatDriver::OpenDev(_devdef* dev, char mode) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return SesErr(-9, "Нет устройства");
  DLLMessage(MSG_INFO, "OpenDev(%s,%d)\n", p->SERNUMB, mode);
  sendLen = 0;

  int speed = 300;
  const intptr_t port = reinterpret_cast<intptr_t>(portRef);
  char use = 0;
  // If the key cannot be read, portKind keeps its earlier value, and use stays 0, so the speed
  // setup below is skipped and 300 is assumed.
  if (GetSPSkey(port, "MODEM.USE", 'C', &use) == 0) portKind = use;
  if (use == 'N') {
    int32_t configured = speed;
    if (GetSPSkey(port, "MODEM.SPEED", 'I', &configured) == 0) speed = configured;
    char current[64] = {};
    if (Vgetpar("SPEED", current) >= 0 && atoi(current) != speed) {
      char par[32];
      snprintf(par, sizeof par, "SPEED=%d", speed);
      Vsetpar(par);
      DLLMessage(MSG_INFO, "Vsetpar('%s')\n", par);
      Sleep2(100);
    }
  }
  // A speed that is not in the table leaves index 0.
  int curIndex = 0;
  for (int i = 0; i < 6; ++i)
    if (kBaudTable[i] == speed) curIndex = i;

  parity = 'E';
  curDev = dev;
  meterBaud = 0;

  if (p->pik16) {
    const int r = RunPik16List(p->PIK16START);
    if (r != 1) return r;
    Vctl(V_PURGE_INPUT, 0);
  } else {
    Vsetpar("COM.DTR=ON");
    Vsetpar("COM.RTS=ON");
    Sleep2(100);
  }

  const int signOn = p->PROTMODE & 0xFF;
  if (signOn == 0) dev->WSILENT = 0;
  int last = 0;
  // A failed GateOpenDev uses up an attempt too. With TRYCONN at zero or below nothing is tried
  // and 0 is returned.
  for (int attempt = 0; attempt < p->TRYCONN; ++attempt) {
    last = GateOpenDev(dev, 0);
    if (last <= 0) continue;
    last = SignOn(dev, p, signOn, attempt, curIndex);
    // A foreign maker or a refused password ends the opening at once.
    if (last == 1 || (signOn <= 3 && (last == -14 || last == -15))) return last;
  }
  SesErr(last, "OpenDev() error");
  return last;
}

int HolmvatDriver::SignOn(_devdef* dev, HolmvatPlc* p, int mode, int attempt, int curIndex) {
  switch (mode) {
    case 0: return SignOnFlag(dev, p, attempt);
    case 1: return SignOnIec(dev, p, curIndex);
    case 2:
    case 3: return SignOnWho(dev, p, mode);
    default: return -14;
  }
}

int HolmvatDriver::SignOnFlag(_devdef*, HolmvatPlc* p, int attempt) {
  if (attempt == 0) Vsetpar("SPEED=1200");
  Vctl(V_PURGE_INPUT, 0);
  Vctl(V_PURGE_OUTPUT, 0);
  unsigned char buf[kFrameMax];
  DLLMessage(MSG_INFO, "Wait 'ARE YOU OK' ..");
  int r = WaitFrame(buf, 0x83, 1);
  if (r != 1) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    return r;
  }
  DLLMessage(MSG_INFO, "OK\n");
  p->type = ALPHA_TYPE123;
  Sleep2(300);
  // Each reply in this exchange starts with the code of the frame just awaited: 0x83, then 0x93,
  // then 0x90. The order is fixed, and a wait that fails ends this attempt.
  const uint8_t ok[] = {0x83, 0x00, 0x00};
  SendCommand(ok, sizeof ok);
  r = WaitFrame(buf, 0x93, 1);
  if (r != 1) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    return r;
  }
  DLLMessage(MSG_INFO, "'SELECT 9600 BAUD' received\n");
  const uint8_t sel9600[] = {0x93, 0x07, 0x00};
  SendCommand(sel9600, sizeof sel9600);
  r = WaitFrame(buf, 0x90, 1);
  if (r != 1) return r;
  DLLMessage(MSG_INFO, "'SELECT 1200 BAUD' received\n");
  const uint8_t sel1200[] = {0x90, 0x00, 0x00};
  SendCommand(sel1200, sizeof sel1200);
  meterBaud = 1200;
  return TakeControl(p);
}

int HolmvatDriver::SignOnIec(_devdef*, HolmvatPlc* p, int curIndex) {
  p->type = ALPHA_TYPE5;
  DLLMessage(MSG_INFO, "*** Ident string query for [%s] ..\n", p->SERNUMB);
  char request[64];
  snprintf(request, sizeof request, "/?%s!\r\n", p->DEVADDR);
  sendLen = 0;
  PutText(request, 1);
  Flush();
  char ident[129];
  const int r = ReadText('/', ident, '\n', 128);
  if (r != 1) return r;
  if (char* cr = strchr(ident, '\r')) *cr = 0;
  DLLMessage(MSG_INFO, "Ident string: %s\n", ident);

  // A baud character or NEWRATE outside the table leaves the speed.
  int index = p->NEWRATE;
  // NEWRATE overrides the meter's offer unless it is -1. Otherwise the character after the three
  // maker letters counts: "/ABB5" gives index 5.
  if (index == -1) index = strlen(ident) > 4 ? ident[4] - '0' : -1;
  // The meter answers at the agreed speed from now on.
  if (index < 0 || index > 5)
    index = curIndex;
  else
    meterBaud = kBaudTable[index];

  char id[4] = {};
  // Letters are folded to upper case, so "abb" passes as well. The loop stops at the terminator,
  // and a short ident simply fails the comparison.
  for (int i = 0; i < 3 && ident[1 + i]; ++i) id[i] = static_cast<char>(toupper(static_cast<unsigned char>(ident[1 + i])));
  if (strcmp(id, "ABB") != 0) {
    DLLMessage(MSG_INFO, "The id '%s' is received (It was expected 'ABB')\n", id);
    return SesErr(-14, "The id '%s' is received (It was expected 'ABB')\n", id);
  }

  char option[16];
  // The digit is the table index, so index 5 sends "056" after the 0x06 byte.
  snprintf(option, sizeof option, "0%c6\r\n", '0' + index);
  sendLen = 0;
  PutByte(0x06);
  PutText(option, 1);
  Flush();
  if (!p->pik16 && index != curIndex) {
    const uint32_t t0 = ts::TickCount();
    // The option must leave at the old speed before the port changes. It is six bytes of ten bits,
    // 60 bits in all, hence 60000 / baud milliseconds plus 50 spare: 250 ms at 300 baud.
    Sleep2(static_cast<uint32_t>(60000 / kBaudTable[curIndex] + 50));
    char par[32];
    snprintf(par, sizeof par, "SPEED=%d", kBaudTable[index]);
    Vsetpar(par);
    DLLMessage(MSG_INFO, "Vsetpar('%s'[%d]) after %dms\n", par, index, static_cast<int>(ts::TicksSince(t0)));
  }
  return TakeControl(p);
}

int HolmvatDriver::TakeControl(HolmvatPlc* p) {
  unsigned char buf[kFrameMax];
  DLLMessage(MSG_INFO, "Wait 'TAKE CONTROL' ..");
  const int r = WaitFrame(buf, 0x84, 1);
  if (r != 1) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    return r;
  }
  DLLMessage(MSG_INFO, "OK\nSend password..");
  unsigned char pw[4];
  PasswordBytes(p->device, pw);
  return SendPassword(pw);
}

int HolmvatDriver::SignOnWho(_devdef* dev, HolmvatPlc* p, int mode) {
  p->type = mode == 2 ? ALPHA_TYPE123 : ALPHA_TYPE5;
  DLLMessage(MSG_INFO, "Send 'Who are you?', DevNum=%d\n", static_cast<int>(p->DEVNUM));
  // Only the low byte of DEVNUM goes out, so 300 is sent as 44.
  const uint8_t who[] = {0x18, 0x06, 0x00, 0x01, static_cast<uint8_t>(p->DEVNUM & 0xFF)};
  bool waiting = false;
  // Up to ten sends, each followed by four looks half a second apart, make about 20 seconds at
  // most. The loops stop as soon as input is waiting.
  for (int send = 0; send < 10 && !waiting; ++send) {
    SendCommand(who, sizeof who);
    for (int look = 0; look < 4 && !waiting; ++look) {
      Sleep2(500);
      waiting = Vstat(V_STAT_INPUT) > 0;
    }
  }
  unsigned char a[15];
  // The answer's 15 bytes at the meter's speed besides RESP.
  const int r = WaitByte(Receiving::AnswerLimit(*this, Resp(), sizeof a), a, 15, 0);
  if (r != 15) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    // An incomplete answer becomes -10; zero and negative results pass through unchanged.
    return r <= 0 ? r : -10;
  }
  unsigned short crc = 0;
  // The CRC covers the first 13 bytes, and the last two carry it high byte first. The key bytes 9
  // to 12 are therefore checked before AlphaPassword uses them.
  for (int i = 0; i < 13; ++i) CalcCRC(&crc, a[i]);
  if (crc != (a[13] << 8 | a[14])) {
    DLLMessage(MSG_INFO, "crc err\n");
    return -7;
  }
  Vctl(V_PURGE_INPUT, 0);
  DLLMessage(MSG_INFO, "PCode=%02X  Series=%02X  Xuom1=%02X  Xuom2=%02X\n", a[1], a[2], a[3], a[4]);
  DLLMessage(MSG_INFO, "SysErr=%02X SysWarn=%02X Events=%02X ModStat=%02X\n", a[5], a[6], a[7], a[8]);
  unsigned char pw[4], enc[4];
  PasswordBytes(dev, pw);
  AlphaPassword(pw, a + 9, enc);
  DLLMessage(MSG_INFO, "Send encripted password\n");
  return SendPassword(enc);
}

int HolmvatDriver::SendPassword(const unsigned char pw[4]) {
  const uint8_t frame[] = {0x18, 0x01, 0x00, 0x04, pw[0], pw[1], pw[2], pw[3]};
  {
    // The four bytes and the CRC that would give them away.
    unsigned char secret[6];
    memcpy(secret, pw, 4);
    unsigned short crc = 0;
    // The CRC is worked out here only for TraceSecret. It starts with 0x02, ahead of the frame's
    // own bytes.
    CalcCRC(&crc, 0x02);
    for (uint8_t b : frame) CalcCRC(&crc, b);
    secret[4] = static_cast<unsigned char>(crc >> 8);
    secret[5] = static_cast<unsigned char>(crc & 0xFF);
    // The guard has to outlive SendCommand; the inner block ends it before the answer is awaited.
    TraceSecret g(this, secret, sizeof secret);
    SendCommand(frame, sizeof frame);
  }
  return PasswordAnswer();
}

int HolmvatDriver::PasswordAnswer() {
  unsigned char buf[kFrameMax];
  const int r = WaitFrame(buf, 0x18, 3);
  if (r != 1) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    return r;
  }
  // A zero third byte means accepted. Any other is reported as -15, the code that stops OpenDev
  // from retrying.
  if (buf[2] != 0) {
    char text[16];
    return SesErr(-15, "NAK(%s)", StatusText(buf[2], text, sizeof text));
  }
  DLLMessage(MSG_INFO, "OK\n");
  return 1;
}
