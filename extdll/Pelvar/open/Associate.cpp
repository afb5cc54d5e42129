// The DLMS association over HDLC: SNRM answered by UA, AARQ answered by
// AARE, and for most meters a closing RR; the ZigBee collector's node scan
// (nik/) in its place for PROTMODE 13.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Pelvar.h"

namespace {

// Opens a DLMS session in up to three attempts, each running from the link set-up to the AARE.
// Frames grow in sendBuf with sendLen as the write position, SendBCC sends them, and WaitHDLC
// leaves the answer's data in info and its control byte in lastRxControl. Silence, a malformed UA
// or a bare RR in place of the AARE starts a new attempt; other wrong answers end the call at
// once. The last failure is kept in text and code until the loop gives up.
const unsigned char kContextLN[] = {0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x01};
const unsigned char kContextSN[] = {0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x02};
const unsigned char kAcse[] = {0x8A, 0x02, 0x07, 0x80};
const unsigned char kMechanism[] = {0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01};
const unsigned char kInitiate[] = {0x01, 0x00, 0x00, 0x00, 0x06};

// These types get an SNRM without a parameter group and their own conformance bits in the AARQ,
// and their acceptance can be read from the BE element.
bool Nik(uint32_t type) { return type == 38 || type == 50 || type == 51 || type == 55; }

}  // namespace

// Needs p->type set beforehand, since it picks the form of each frame. Returns 1 once associated;
// PROTMODE 13 returns whatever ZigBee gives.
int PelvarDriver::Associate(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  const auto put = [this](const unsigned char* b, size_t n) { Say(reinterpret_cast<const char*>(b), static_cast<int>(n)); };
  std::string text = "Нет связи либо неправильное значение DEVNUM";
  int code = 0;
  std::vector<unsigned char> info;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (p->PROTMODE == 13) return ZigBee(dev);
    // No attempt starts once the step's bound passed (a session opened
    // anew within a step): the last attempt's failure, or -12.
    if (LineLeft() == 0) return code < 0 ? SesErr(code, "%s", text.c_str()) : NoTryLeft(0);
    const uint32_t type = p->type;
    DLLMessage(MSG_INFO, "Send NRM\n");
    // SNRM resets the link's numbering at both ends, so both sequence counters restart with every
    // attempt.
    p->VR = p->VS = 0;
    sendLen = 0;
    Send(static_cast<char>(0x93));
    if (!Nik(type) && type != 125) {
      // The group length 0x0C covers four parameters of three bytes each. FLAGS bit 0x40000 halves
      // the receive information field from 128 to 64 bytes, and bit 0x20000 cuts the receive
      // window from 4 frames to 1.
      const unsigned char snrm[] = {0, 0, 0x81, 0x80, 0x0C, 0x05, 0x01, 0x80, 0x06, 0x01,
                                    static_cast<unsigned char>((p->FLAGS & 0x40000) ? 0x40 : 0x80),
                                    0x07, 0x01, 0x01, 0x08, 0x01,
                                    static_cast<unsigned char>((p->FLAGS & 0x20000) ? 0x01 : 0x04)};
      put(snrm, sizeof snrm);
    }
    SendBCC();
    // An answer that did not end within its bound is not asked for again.
    unended = false;
    int r = WaitHDLC(&info, static_cast<uint32_t>(dev->RESP));
    if (r < 0) {
      code = r;
      if (unended) break;
      continue;
    }
    // The address is reported before the answer is checked, so it comes out even when the control
    // byte or the format is then refused.
    if (r > 0) {
      DLLMessage(MSG_INFO, "DEVNUM=%d\n", p->rxServerLower);
      DLLMessage(MSG_KERNEL, "KEY=DEVNUM ID=%d VAL=%d TYPE=S", dev->id, p->rxServerLower);
    }
    if (p->lastRxControl != 0x73)
      return SesErr(-15, "Bad answ 0x%02X. Комбинация TERM=%d CLIENT=%d неправильна?", p->lastRxControl, p->TERM,
                    p->CLIENT);
    // Each length test precedes the byte it guards, so a short answer is not read past its end.
    // The group length must fill the rest: 81 80 14 needs 20 more bytes, r = 23.
    const char* bad = nullptr;
    if (r < 1 || info[0] != 0x81)
      bad = "UA frame: bad format identifier";
    else if (r < 2 || info[1] != 0x80)
      bad = "UA frame: bad group identifier\n";
    else if (r < 3 || info[2] + 3 != r)
      bad = "Несоответствие размера группы";
    if (bad) {
      text = bad;
      code = -10;
      DLLMessage(0x1000 | MSG_WARNING, "%s", bad);
      continue;
    }

    Sleep2(std::min<uint32_t>(1500, LineLeft()));
    if (LineLeft() == 0) return NoTryLeft(0);
    DLLMessage(MSG_INFO, "Send AARQ\n");
    p->VR = p->VS = 0;
    sendLen = 0;
    const unsigned char head[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, 0x60, 0x00};
    put(head, sizeof head);
    // Index of the AARQ tag 0x60. The length byte behind it is still 0 and is filled in once the
    // body is complete.
    const int apdu = sendLen - 2;
    const int n = static_cast<int>(strlen(dev->PASSW));
    // The range of the password's own bytes in sendBuf, for the trace mask; it stays empty when no
    // password is sent.
    int from = 0, to = 0;
    const auto password = [&](int lengthByte, bool mode) {
      const unsigned char ac[] = {0xAC, static_cast<unsigned char>(n + 2), 0x80, static_cast<unsigned char>(lengthByte)};
      put(ac, sizeof ac);
      if (mode) Send(static_cast<char>(dev->passwMode - 1));
      from = sendLen;
      Say(dev->PASSW, n);
      to = sendLen;
    };
    if (type == 10) {
      const unsigned char version[] = {0x80, 0x02, 0x07, 0x80};
      put(version, sizeof version);
      put(kContextSN, sizeof kContextSN);
      // Client 33 of type 10 sends neither mechanism nor password, even if PASSW is filled.
      if (p->CLIENT != 33) {
        put(kAcse, sizeof kAcse);
        put(kMechanism, sizeof kMechanism);
        if (n > 0) password(n, false);
      }
    } else {
      put(kContextLN, sizeof kContextLN);
      put(kAcse, sizeof kAcse);
      put(kMechanism, sizeof kMechanism);
      if (n > 0) {
        if (type == 3 || type == 125)
          password(n, false);
        else
          password(n + 1, true);
      }
    }
    // Both lengths are fixed by what follows: 5 bytes of kInitiate and 9 of tag make 0x0E, and two
    // more make 0x10. Type 10 has a tag of 8 bytes, hence 0x0D and 0x0F. Changing either array
    // means changing these.
    if (type == 10) {
      const unsigned char user[] = {0xBE, 0x0F, 0x04, 0x0D};
      put(user, sizeof user);
    } else {
      const unsigned char user[] = {0xBE, 0x10, 0x04, 0x0E};
      put(user, sizeof user);
    }
    put(kInitiate, sizeof kInitiate);
    if (type == 10) {
      const unsigned char tag[] = {0x5F, 0x04, 0x00, 0x1C, 0x1B, 0x20, 0x00, 0x00};
      put(tag, sizeof tag);
    } else {
      // Bytes 4 to 6 are the proposed conformance bits, bytes 7 and 8 the largest PDU the client
      // takes: 0x0080 for the Nik types, 0xFFFF for type 125.
      unsigned char tag[] = {0x5F, 0x1F, 0x04, 0x00, 0x00, 0x18, 0x1D, 0x00, 0x00};
      if (Nik(type)) {
        tag[5] = 0x08, tag[6] = 0xCB, tag[8] = 0x80;
      } else if (type == 125) {
        tag[5] = 0x7E, tag[6] = 0x1F, tag[7] = 0xFF, tag[8] = 0xFF;
      }
      put(tag, sizeof tag);
    }
    // Counts what follows the length byte. For type 3 with a password of 8 characters sendLen is
    // 62 and apdu 6, which gives 54.
    sendBuf[apdu + 1] = static_cast<unsigned char>(sendLen - apdu - 2);
    {
      // The block ends the masking right after the send, before the answer is awaited.
      TraceSecret secret(this, sendBuf + from, to - from, true);
      SendBCC();
    }

    unended = false;
    r = WaitHDLC(&info, static_cast<uint32_t>(dev->RESP));
    if (r < 0) {
      char t[160];
      snprintf(t, sizeof t, "Нет ответа AARE, возможно комбинация TERM=%d CLIENT=%d неправильна", p->TERM, p->CLIENT);
      text = t;
      code = r;
      DLLMessage(0x1000 | MSG_WARNING, "%s", t);
      if (unended) break;
      continue;
    }
    // An RR with the final bit, whatever its receive number (0x31 & 0x1F = 0x11): the meter
    // acknowledged the frame but sent no AARE. With code back at 0, the time check at the loop's
    // head reports through NoTryLeft.
    if ((p->lastRxControl & 0x1F) == 0x11) {
      code = 0;
      continue;
    }
    if (r == 0) return SesErr(-10, "Неправильный ответ");
    if (r < 3 || info[0] != 0xE6 || info[1] != 0xE7 || info[2] != 0x00) return SesErr(-10, "Отсутствует LLC-заголовок");
    if (r < 4 || info[3] != 0x61) return SesErr(-18, "Код ошибки LLC 0x%02X", r < 4 ? 0 : info[3]);

    // The AARE's elements, inside the frame and the AARE's own length.
    const size_t end = std::min<size_t>(static_cast<size_t>(r), r > 4 ? size_t{5} + info[4] : size_t{4});
    // Past the end this gives -1, which matches none of the tests below, so a truncated element
    // cannot count as acceptance.
    const auto at = [&](size_t i) -> int { return i < end ? info[i] : -1; };
    bool accepted = false;
    // Steps over tag, length and content: an A1 09 element at 5 leads to 16.
    for (size_t t = 5; t + 1 < end; t += 2 + info[t + 1]) {
      const unsigned char tag = info[t];
      if (tag == 0x5F) {
        if (t + 5 < end)
          DLLMessage(MSG_INFO, "Ответный Conformance Block: %02X %02X %02X\n", info[t + 3], info[t + 4], info[t + 5]);
      } else if (tag == 0xA3) {
        // The association result, as in A3 05 A1 03 02 01 00, where offset 6 holds the value and 0
        // means accepted.
        if ((type == 10 || type == 125) && at(t + 6) == 0) accepted = true;
      } else if (tag == 0xAA) {
        if (at(t + 2) == 0x80) accepted = true;
      } else if (tag == 0xBE) {
        // In the usual layout of this element, offsets 11 and 12 are the first two bytes of the
        // negotiated conformance.
        if (Nik(type) && info[t + 1] == 0x10 && at(t + 11) > 0 && at(t + 12) > 0) accepted = true;
      }
    }
    // Only a warning: the session still goes on and can return 1.
    if (!accepted) DLLMessage(MSG_WARNING, "Пароль не подтвержден, возможны проблемы с чтением данных!\n");

    // Any answer that is not an error will do here, but a failure ends the call without another
    // attempt.
    if (type != 38 && type != 51 && !p->protMode5x) {
      if (LineLeft() == 0) return NoTryLeft(0);
      sendLen = 0;
      Send(0x11);
      SendBCC();
      r = WaitHDLC(&info, static_cast<uint32_t>(dev->RESP));
      if (r < 0) return SesErr(r, "device not answer");
    }
    return 1;
  }
  return SesErr(code, "%s", text.c_str());
}
