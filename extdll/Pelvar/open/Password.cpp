// The password sign-on: KASKAD's unasked password, and the answer to a
// meter's password request, plain or made with the meter maker's library.
// Password bytes reach no log or trace.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "../Pelvar.h"
#include "DynLib.h"

namespace {

enum : unsigned char { SOH = 1, STX = 2, ACK = 6, NAK = 0x15 };

// The Elster response to the seed, made by the library the settings value
// ElsterEncrypt names by its absolute path: 1 with out filled, or -14.
int ElsterEncrypt(driver& d, const char* password, const char* seed, char out[64]) {
  char path[1024] = {};
  RgGet_t get = Kernel().RgGet.load();
  if (!get || get("ElsterEncrypt", path, sizeof path) != 1 || path[0] != '/')
    return d.SesErr(-14, "Отсутствует библиотека ElsterEncrypt.dll");
  std::unique_ptr<ts::DynLib> lib = ts::DynLib::Open(path);
  if (!lib) return d.SesErr(-14, "Отсутствует библиотека ElsterEncrypt.dll");
  using Encrypt_t = void (*)(const char*, const char*, char*);
  const auto encrypt = lib->Function<Encrypt_t>("Encrypt");
  if (!encrypt) return d.SesErr(-14, "В ElsterEncrypt.dll отсутствует _Encrypt@12()");
  memset(out, 0, 64);
  encrypt(password, seed, out);
  out[63] = 0;
  return 1;
}

}  // namespace

int PelvarDriver::KaskadPassword(_devdef* dev) {
  Sleep2(400);
  sendLen = 0;
  Send(SOH);
  sendCheck = 0;
  Say("P1");
  Send(STX);
  Send('(');
  const int from = sendLen;
  Say(dev->PASSW);
  const int to = sendLen;
  Send(')');
  TraceSecret secret(this, sendBuf + from, to - from, true);
  DLLMessage(MSG_INFO, "\nSend password '%s'  ", "(***)");
  if (SendBCC() <= 0) return SesErr(-10, "error while say password");
  unsigned char answer[128];
  // The meter's answer time (RESP), as for every other answer.
  const int r = GateRead(dev, static_cast<uint32_t>(dev->RESP), answer, sizeof answer, 0);
  if (r <= 0) return SesErr(r, "error while say password");
  const unsigned char b = answer[0] & 0x7F;
  if (b == NAK) return SesErr(-15, "NACK password");
  if (b != ACK) return SesErr(-16, "NO ACK password");
  DLLMessage(MSG_INFO, "ACK\n");
  Sleep2(400);
  return 1;
}

int PelvarDriver::Password(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  char request[256];
  int r = WaitCmd(request, sizeof request);
  if (r == -8) return 1;
  if (r <= 0) return SesErr(r, "Error while wait password query from device");
  if (!dev->PASSW[0]) return 1;

  // The seed: the data after the opening bracket.
  std::string seed;
  if (const char* open = strchr(request, '('))
    for (const char* c = open + 1; *c && *c != ')' && *c != 3; c++) seed += *c;

  const char* command = "P1";
  std::string data = dev->PASSW;
  switch (p->type) {
    case 2: case 4: case 7: case 13:
      // The maker's transform of these meters is not at hand: a guessed
      // answer would count as a wrong password, and meters lock after a few.
      return SesErr(-14, "Пароль для счетчика типа %d не поддерживается", static_cast<int>(p->type));
    case 39: case 41: {
      char out[64];
      r = ElsterEncrypt(*this, dev->PASSW, seed.c_str(), out);
      if (r <= 0) return r;
      command = "P2";
      data = out;
      memset(out, 0, sizeof out);
      break;
    }
    default:
      break;
  }
  sendLen = 0;
  Send(SOH);
  sendCheck = 0;
  Say(command);
  Send(STX);
  Send('(');
  const int from = sendLen;
  Say(data.c_str());
  const int to = sendLen;
  Send(')');
  std::fill(data.begin(), data.end(), '\0');
  TraceSecret secret(this, sendBuf + from, to - from, true);
  DLLMessage(MSG_INFO, "\nSend password -");
  if (SendBCC() <= 0) return SesErr(-10, "error while say password");
  unsigned char answer[128];
  r = GateRead(dev, static_cast<uint32_t>(dev->RESP), answer, sizeof answer, 0);
  if (r <= 0) return SesErr(r, "error while say password");
  const unsigned char b = answer[0] & 0x7F;
  if (b == NAK) return SesErr(-15, "NACK password");
  if (b != ACK) return SesErr(-16, "NO ACK password");
  DLLMessage(MSG_INFO, "Password ACK\n");
  return 1;
}
