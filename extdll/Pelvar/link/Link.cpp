// Sending: the send buffer with the line's parity and the running check of
// the device's type, the trailers, the HDLC framing; the check sums.
#include "Link.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../Pelvar.h"
#include "Clock.h"

// Collects an outgoing frame in sendBuf and puts it on the line. Say and SAY pass each byte
// through Send, which adds parity and updates sendCheck as the device's type asks. SendBCC then
// appends that type's trailer, or has Hdlc wrap the bytes, and the Say without arguments writes
// the buffer and keeps a copy for SayRetry. The contents must therefore be complete before
// SendBCC, and a frame that does not fit is dropped with -10.
LinkLost::LinkLost() : TsError("Связь утеряна") {}

namespace {

uint16_t Reflected(const unsigned char* data, int n, uint16_t crc) {
  for (int i = 0; i < n; i++) {
    crc ^= data[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Row i is the check sum of the single byte i. For i = 1 the value 0x0100 reaches 0x8000 after
// seven shifts, and the eighth pushes the top bit out and leaves 0x1021. The casts drop what goes
// beyond 16 bits.
constexpr std::array<uint16_t, 256> XmodemTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; b++) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kXmodem = XmodemTable();

// The types here must agree with the SendBCC case that asks this: Send leaves out parity and the
// running check just where that case appends a CRC over the raw bytes.
bool IecMode(const PelvarPlc* p) {
  switch (p->type) {
    case 7: case 8: case 11: case 12: case 13: case 35:
      return p->PROTMODE == 20 || p->PROTMODE == 21;
    default:
      return false;
  }
}

}  // namespace

const uint16_t Crc16Table[256] = {
#define R(i) kXmodem[i], kXmodem[i + 1], kXmodem[i + 2], kXmodem[i + 3], kXmodem[i + 4], kXmodem[i + 5], kXmodem[i + 6], kXmodem[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)
#undef R
};

uint32_t LinkMs() { return ts::TickCount(); }

// With start 0, zero bytes at the front leave the sum at 0 and go unnoticed; the start 0xFFFF of
// CheckCRC makes them count.
uint16_t CRC_A001(const unsigned char* data, int n) { return Reflected(data, n, 0); }
uint16_t CheckCRC(const unsigned char* data, int n) { return Reflected(data, n, 0xFFFF); }

uint16_t UpdateCrc(unsigned char byte, uint16_t crc) {
  return static_cast<uint16_t>(Crc16Table[((crc >> 8) ^ byte) & 0xFF] ^ (crc << 8));
}

char* PrintCmd(unsigned char c, char* out) {
  static const char* const kFrameS[4] = {"RR", "RNR", "REJ", "SREJ"};
  char* o = out;
  *o++ = (c & 0x10) ? '.' : ' ';
  // The lowest bits tell the kind of frame: 0 is information, 01 supervisory, 11 unnumbered. 0x31
  // prints as .RR[R1], with the dot for bit 4 and the top three bits as receive number.
  if (!(c & 1)) {
    sprintf(o, "I[R%d,S%d]", c >> 5, (c >> 1) & 7);
  } else if ((c & 3) == 1) {
    sprintf(o, "%s[R%d]", kFrameS[(c >> 2) & 3], c >> 5);
  } else {
    const char* t;
    switch (c) {
      case 0x3F: t = "SABM - установить режим ABM"; break;
      case 0x93: t = "SNRM - установить режим NRM"; break;
      case 0x1F: case 0x0F: t = "DM - режим разъединения"; break;
      case 0x53: t = "DISC - разъединение"; break;
      case 0x17: t = "SIM - установить режим инициации"; break;
      case 0x33: t = "UP - запрос передачи"; break;
      case 0x9F: t = "RSET - возврат в исх.сост."; break;
      case 0x07: t = "RIM - запрос инициации"; break;
      case 0x73: case 0x63: t = "UA - ненумерованное подтверждение"; break;
      case 0x43: t = "RD - запрос разъединения"; break;
      case 0x97: case 0x87: t = "FRMR - некорректный кадр"; break;
      case 0xA7: case 0xB7: t = "XID - идентификация станции"; break;
      case 0xE3: case 0xF3: t = "TEST - проверка"; break;
      case 0x03: case 0x13: t = "UI - ненумерованная информация"; break;
      default: t = "??? - неправильная команда"; break;
    }
    strcpy(o, t);
  }
  return out;
}

int PrepareString(const char* in, char* out, int room) {
  if (room <= 0) return 0;
  int n = 0;
  for (; *in; in++) {
    const char c = static_cast<char>(*in & 0x7F);
    const char* name = nullptr;
    switch (c) {
      case 1: name = "<SOH>"; break;
      case 2: name = "<STX>"; break;
      case 3: name = "<ETX>"; break;
      case 4: name = "<EOT>"; break;
      case 5: name = "<ENQ>"; break;
      case 6: name = "<ACK>"; break;
      case 10: name = "<LF>"; break;
      case 13: name = "<CR>"; break;
      case 0x15: name = "<NAK>"; break;
      case 0x18: name = "<CAN>"; break;
      case 0x1B: name = "<ESC>"; break;
      case 0x20: name = "<BLANK>"; break;
      // The loop stops at a real zero, so this case is met by a byte 0x80, which becomes 0 once
      // bit 7 is cleared.
      case 0: name = "<NUL>"; break;
      default: break;
    }
    const int len = name ? static_cast<int>(strlen(name)) : 1;
    // A name goes in whole or the text ends before it, with one byte kept for the terminator:
    // <STX> needs a room of 6.
    if (n + len >= room) break;
    if (name)
      memcpy(out + n, name, static_cast<size_t>(len));
    else
      out[n] = c;
    n += len;
  }
  out[n] = 0;
  return n;
}

// ---- the send buffer

PelvarDriver::CheckKind PelvarDriver::SendCheckKind() const {
  const PelvarPlc* p = Plc(curDev);
  if (!p) return CheckKind::Sum;
  switch (p->type) {
    case 2: case 4: case 6: case 9: case 20: case 39: case 41: case 42: case 52: case 100: case 120:
      return CheckKind::Xor;
    case 5:
      return CheckKind::Crc;
    case 3: case 10: case 26: case 27: case 28: case 30: case 31: case 38: case 50: case 51: case 55: case 125:
      return CheckKind::None;
    default:
      return IecMode(p) ? CheckKind::None : CheckKind::Sum;
  }
}

int PelvarDriver::Send(char byte) {
  if (sendLen >= static_cast<int>(sizeof sendBuf)) return -10;
  const CheckKind kind = SendCheckKind();
  if (kind == CheckKind::None) {
    sendBuf[sendLen++] = static_cast<unsigned char>(byte);
    return 1;
  }
  const char b = SetParity(&byte, parity);
  sendBuf[sendLen++] = static_cast<unsigned char>(b);
  // A byte with bit 7 set is sign-extended, 0x83 to 0xFF83. The upper byte does not reach the
  // line, since SendBCC takes only the low byte or seven bits of a sum or exclusive-or.
  const uint16_t ext = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(b)));
  switch (kind) {
    case CheckKind::Xor: sendCheck ^= ext; break;
    case CheckKind::Crc: CalcCRC(&sendCheck, static_cast<unsigned char>(b)); break;
    default: sendCheck = static_cast<uint16_t>(sendCheck + ext); break;
  }
  return 1;
}

int PelvarDriver::Say(const char* bytes, int n) {
  for (int i = 0; i < n; i++)
    if (Send(bytes[i]) < 0) return -10;
  return 1;
}

int PelvarDriver::Say(const char* text) { return Say(text, static_cast<int>(strlen(text))); }

int PelvarDriver::SAY(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return Say(text);
}

void PelvarDriver::Say() {
  if (sendLen == 0) return;
  if (portState != PORT_CONNECTED) throw LinkLost();
  GateWrite(curDev, sendBuf, sendLen, 1, 0);
  // The copy is the finished frame with its trailer, so SayRetry repeats it byte for byte under
  // the same HDLC number. Going through Hdlc again would count VS once more.
  memcpy(retryBuf_, sendBuf, static_cast<size_t>(sendLen));
  retryLen_ = sendLen;
  sendLen = 0;
}

void PelvarDriver::SayRetry() {
  memcpy(sendBuf, retryBuf_, static_cast<size_t>(retryLen_));
  sendLen = retryLen_;
  Say();
}

void PelvarDriver::SendNow(char byte) {
  const unsigned char b = static_cast<unsigned char>(byte);
  GateWrite(curDev, &b, 1, 1, 0);
  lastWriteMs_ = LinkMs();
}

int PelvarDriver::Hdlc(PelvarPlc* p, bool fourByte) {
  const int n = sendLen;
  const int header = fourByte ? 9 : 7;  // format, length, addresses, client, flag before
  // The length covers all between the flags, so header includes the two final check bytes: 2 + 4 +
  // 1 + 2 = 9. It has one byte, which limits n to 246, or 248 with short addresses.
  if (n < 1 || n + header > 255 || n + header + 4 > static_cast<int>(sizeof sendBuf)) {
    sendLen = 0;
    return -10;
  }
  unsigned char c = sendBuf[0];
  p->lastTxControl = c;
  if (!(c & 1)) {
    if (p->type == 38 || p->type == 51 || p->type == 55) p->VR = p->VS = 0;
    // The caller's control byte gives only the kind and bit 4. With VR 2, VS 3 and 0x10 the result
    // is 0x56.
    c = static_cast<unsigned char>((p->VR << 5) | ((p->VS & 7) << 1) | (c & 0x10));
  } else if ((c & 3) == 1) {
    c = static_cast<unsigned char>((p->VR << 5) ^ (c & 0x1F));
  }
  char text[64];
  DLLMessage(102, "> %s", PrintCmd(c, text));
  if (!(sendBuf[0] & 1) && !p->protMode5x) p->VS = (p->VS + 1) & 7;
  sendBuf[0] = c;

  unsigned char f[sizeof sendBuf];
  int k = 0;
  f[k++] = 0x7E;
  f[k++] = 0xA0;
  f[k++] = static_cast<unsigned char>(n + header);
  if (fourByte) {
    f[k++] = static_cast<unsigned char>((p->TERM >> 7) << 1);
    f[k++] = static_cast<unsigned char>((p->TERM & 0x7F) << 1);
    f[k++] = static_cast<unsigned char>((p->DEVNUM >> 7) << 1);
    // Each address byte carries seven bits, and bit 0 marks the last one: DEVNUM 300 goes out as
    // 0x04 0x59.
    f[k++] = static_cast<unsigned char>(((p->DEVNUM & 0x7F) << 1) | 1);
  } else {
    f[k++] = static_cast<unsigned char>(p->TERM << 1);
    f[k++] = static_cast<unsigned char>((p->DEVNUM << 1) | 1);
  }
  f[k++] = p->CLIENT;
  const int control = k;
  memcpy(f + k, sendBuf, static_cast<size_t>(n));
  k += n;
  // The caller must leave two bytes behind the control byte, which the header check overwrites. It
  // has to be in place before the final check, which covers it too.
  if (n > 1) {
    const uint16_t hcs = crc16(f + 1, control);
    f[control + 1] = static_cast<unsigned char>(hcs >> 8);
    f[control + 2] = static_cast<unsigned char>(hcs);
  }
  const uint16_t fcs = crc16(f + 1, k - 1);
  f[k++] = static_cast<unsigned char>(fcs >> 8);
  f[k++] = static_cast<unsigned char>(fcs);
  f[k++] = 0x7E;
  memcpy(sendBuf, f, static_cast<size_t>(k));
  sendLen = k;
  return 1;
}

int PelvarDriver::SendBCC() {
  PelvarPlc* p = Plc(curDev);
  if (!p) return 0;
  const auto put = [&](unsigned char b) {
    if (sendLen >= static_cast<int>(sizeof sendBuf)) return false;
    sendBuf[sendLen++] = b;
    return true;
  };
  const auto crcLow = [&](uint16_t crc) { return put(static_cast<unsigned char>(crc)) && put(static_cast<unsigned char>(crc >> 8)); };
  bool ok = true;
  switch (p->type) {
    case 2: case 4: case 9: case 20: case 42: case 52: case 120:
      // The end mark passes through Send first so that the check includes it. The check itself is
      // stored raw, with all eight bits; the next group sends seven bits with parity instead.
      ok = Send(3) > 0 && put(static_cast<unsigned char>(sendCheck));
      break;
    case 1: case 6: case 39: case 41: case 119:
      ok = Send(3) > 0 && Send(static_cast<char>(sendCheck & 0x7F)) > 0;
      break;
    case 7: case 8: case 11: case 12: case 13: case 35:
      if (IecMode(p)) {
        // The first byte is a place kept for the length, which counts the two CRC bytes as well: 6
        // buffered bytes give 8. It must be set before the CRC is taken.
        if (sendLen > 0) sendBuf[0] = static_cast<unsigned char>(sendLen + 2);
        ok = crcLow(CRC_A001(sendBuf, sendLen));
      } else {
        ok = Send(3) > 0 && Send(static_cast<char>(sendCheck & 0x7F)) > 0;
      }
      break;
    case 5:
      ok = put(static_cast<unsigned char>(sendCheck >> 8)) && put(static_cast<unsigned char>(sendCheck));
      break;
    case 26:
      if (sendLen > 2) sendBuf[2] = static_cast<unsigned char>(sendLen + 2);
      ok = crcLow(CheckCRC(sendBuf, sendLen)) && sendLen + 10 <= static_cast<int>(sizeof sendBuf);
      if (ok) {
        // The ten 0xFF bytes go in front once length and CRC are fixed, so neither counts them.
        memmove(sendBuf + 10, sendBuf, static_cast<size_t>(sendLen));
        memset(sendBuf, 0xFF, 10);
        sendLen += 10;
      }
      break;
    case 28:
      ok = crcLow(CheckCRC(sendBuf, sendLen));
      break;
    case 3: case 38: case 50: case 51: case 55:
      // Tested before Hdlc, because Hdlc advances VS: a throw from Say would come after a number
      // was spent on a frame that never left.
      if (portState != PORT_CONNECTED) throw LinkLost();
      ok = Hdlc(p, true) > 0;
      break;
    case 10: case 125:
      if (portState != PORT_CONNECTED) throw LinkLost();
      ok = Hdlc(p, false) > 0;
      break;
    default:
      sendLen = 0;
      return 1;
  }
  if (!ok) {
    sendLen = 0;
    return -10;
  }
  Say();
  return 1;
}
