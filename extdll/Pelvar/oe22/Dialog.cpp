// The OE-22 terminal dialog: one command per call after the prompt '>',
// its data received as an XMODEM-CRC file and handed to the decoder of the
// operation; writes of the gas parameters; the archive windows.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "Clock.h"
#include "OE22.h"
#include "Tavro.h"

namespace {

constexpr int kCapacity = 128000;  // 1,000 blocks

// Reads the device's bytes until the text came: true, or false when ms
// passed or a read failed. Nothing the caller needs follows the text, so it
// reads in chunks (an echoed password comes whole to the masking trace).
bool WaitText(driver& d, _devdef* dev, uint32_t ms, const char* text) {
  const size_t len = strlen(text);
  const uint32_t t0 = ts::TickCount();
  size_t match = 0;
  for (uint32_t spent; (spent = ts::TicksSince(t0)) < ms;) {
    unsigned char in[64];
    const int r = d.GateRead(dev, ms - spent, in, sizeof in, 0);
    if (r <= 0) return false;
    for (int i = 0; i < r; ++i) {
      const unsigned char b = in[i];
      match = b == static_cast<unsigned char>(text[match]) ? match + 1 : b == static_cast<unsigned char>(text[0]);
      if (match == len) return true;
    }
  }
  return false;
}

struct Window {
  int period;  // seconds, or a period code
  int longest;  // periods in one request
  int lookback;  // oldest job accepted, periods back
};

const Window* WindowOf(int kind) {
  static const Window kMinute{60, 60, 1020}, kHour{3600, 24, 1512}, kDay{1, 31, 63};
  return kind == 3 ? &kMinute : kind == 4 ? &kHour : kind == 5 ? &kDay : nullptr;
}

}  // namespace

int PelvarDriver::PrepareOE(_devdef* dev, int kind, uint32_t* from) {
  PelvarPlc* p = Plc(dev);
  const Window* w = WindowOf(kind);
  const ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  const Second2Ind_t ind = Kernel().Second2Ind.load();
  *from = 0;
  if (!p || !w || !reduce || !ind) return 0;
  int32_t offset;
  bool byJobs;
  {
    ExtLock g(this, __LINE__);
    offset = p->clockOffset;
    byJobs = p->kernelJobs != 0;
  }
  const uint32_t now = NowSec() + static_cast<uint32_t>(offset ? offset : -600);
  const uint32_t c = reduce(now, w->period, 0);
  if (!byJobs) {
    if (kind == 4) {
      *from = reduce(c, 6, 0);
      return ind(c, 3600) - ind(*from, 3600) + 1;
    }
    *from = reduce(c, w->period, -10);
    return 10;
  }
  const uint32_t oldest = reduce(c, w->period, -w->lookback);
  QuePack(dev);
  bool kept = false, ofNow = false;
  int first = 0, last = 0;
  uint32_t dayEnd = 0;
  for (const QueEntry& e : p->jobs.Snapshot(true)) {
    if (static_cast<int>(e.id / 1000) != kind) continue;
    // A current-value job (time 1) is served once no dated job is left.
    if (e.time <= 1) {
      ofNow = true;
      continue;
    }
    if (e.time <= oldest || e.time >= c) {
      QueDel(dev, e.id, e.time);  // too old, or its period has not ended
      continue;
    }
    const int i = ind(e.time, w->period);
    if (!kept) {
      kept = true;
      *from = e.time;
      first = last = i;
      if (kind == 4) dayEnd = reduce(e.time, 6, 1);
    } else if (i - first < w->longest && (kind != 4 || e.time < dayEnd) && i > last) {
      last = i;
    }
  }
  // A current-value job asks the period running on the device's clock, as
  // the other families' jobs of "now" do: it is no job of 1970.
  if (!kept && ofNow) {
    *from = c;
    return 1;
  }
  return kept ? last - first + 1 : 0;
}

uint64_t PelvarDriver::OE22TransferMs(uint32_t resp) {
  return static_cast<uint64_t>(kCapacity / 128) * XModemBlockMs(resp);
}

int PelvarDriver::OE22Data(_devdef* dev, int k, double value) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  parity = 'N';
  if (!(p->FLAGS & 0x08)) {
    if (k == 4) k = 35;
    if (k >= 6 && k <= 8) k = 34;
  }
  const char addr = "0123456789ABCDEF"[p->DEVNUM % 16];
  char cmd[160];
  uint32_t requested = NowSec();
  std::string password;
  switch (k) {
    case 1: case 6: case 7: case 8: case 9: case 34:
      snprintf(cmd, sizeof cmd, "%c %02d\r", addr, k);
      break;
    case 3: case 4: case 5: case 35: {
      const int kind = k == 35 ? 4 : k;
      uint32_t t;
      const int n = PrepareOE(dev, kind, &t);
      if (n <= 0) {
        return SesErr(1, "%s", kind == 3   ? "Работ для поминутных значений нет"
                               : kind == 4 ? "Работ для почасовых значений нет"
                                           : "Работ для посуточных значений нет");
      }
      requested = t;
      char when[64];
      if (k == 35) {
        FormatTime(when, "%d %m %y %H", t);
        snprintf(cmd, sizeof cmd, "%c 35 %s\r", addr, when);
      } else {
        FormatTime(when, k == 3 ? "%d-%m-%y %H:%M" : "%d-%m-%y %H", t);
        snprintf(cmd, sizeof cmd, "%c %02d %s/%02d\r", addr, k, when, n);
      }
      break;
    }
    case 30: case 31: case 32: case 33: {
      if (value == 0) value = 0.0;  // no "-0"
      char e[64];
      snprintf(e, sizeof e, "%e", value);
      const char* x = strchr(e, 'e');
      if (!x) return SesErr(-20, "Непонятное значение парамера %d '%s'", k, e);
      const int exponent = atoi(x + 1);
      if (std::abs(exponent) >= 10) return SesErr(-20, "Неправильное значение парамера %d '%s'", k, e);
      snprintf(cmd, sizeof cmd, "%c %02d %s%.6sE%c%d\r", addr, k, value >= 0 ? "+" : "", e,
               exponent < 0 ? '-' : '+', std::abs(exponent));
      password = dev->PASSW;
      break;
    }
    default:
      return SesErr(-14, "Операция %d не поддерживается", k);
  }
  // The command as shown: without its CR, and without the password.
  std::string shown(cmd, strlen(cmd) - 1);
  ModemKey("CMD", "%s", shown.c_str());
  DLLMessage(MSG_INFO | MSG_VTRACE, "ЗАПРОС: %s", shown.c_str());
  // The password as '*' in what the device echoes, for this call.
  TraceSecret secret(this, reinterpret_cast<const unsigned char*>(password.c_str()), static_cast<int>(password.size()));

  const auto put = [this](char c) {
    reqStamp = ts::TickCount();
    Vwrite(&c, 1);
  };
  // The prompt: CR, then up to 3 s for '>', for at most 15 s.
  for (const uint32_t t0 = ts::TickCount();;) {
    // A step's line bound that passed leaves no wait.
    if (ts::TicksSince(t0) >= 15000 || LineLeft() == 0) return SesErr(-8, "Отсутствует приглашающий символ '>'");
    Vctl(V_PURGE_INPUT, 0);
    put('\r');
    unsigned char in[128];
    const int r = GateRead(dev, 3000, in, sizeof in, 0);
    if (r > 0 && memchr(in, '>', static_cast<size_t>(r))) break;
    if (r < 0 && r != -8) return SesErr(-8, "Отсутствует приглашающий символ '>'");
  }
  Sleep2(500);
  const std::string bytes = shown + password + "\r";
  for (char c : bytes) put(c);

  if (k >= 30 && k <= 33) {
    PrintV(dev, 6000 + static_cast<uint32_t>(k), 0, nullptr, value, NowSec(), "%s//Запись %s", "Справочник",
           OE22Wr[k - 30]);
    if (WaitText(*this, dev, 3000, "OK!")) return SesErr(1, "Устройство подтвердило команду записи");
    return SesErr(-8, "Устройство не подтвердило команду записи");
  }

  if (!WaitText(*this, dev, 7000, "XMODEM CRC\r\n>")) return SesErr(-8, "Устройство не перешло в режим передачи");
  std::vector<unsigned char> buf(kCapacity);
  const uint32_t t0 = ts::TickCount();
  int blocks = 0;
  const int r = XModemCRC(buf.data(), kCapacity, static_cast<unsigned long>(dev->RESP), &blocks);
  if (r <= 0 && !(k == 35 && blocks > 0)) {
    if (r == 0) return SesErr(-4, "Устройство не передало данных");
    return r;
  }
  WaitText(*this, dev, 6000, "OK!\r\n>");
  const uint32_t ms = ts::TicksSince(t0);
  DLLMessage(MSG_INFO, "=== %d blocks, %dbps\r", blocks,
             static_cast<int>(static_cast<uint64_t>(blocks) * 133 * 1000 / (ms ? ms : 1)));
  if (k == 34) return OE22Image(dev, buf.data(), blocks * 128);
  if (k == 35) return OE22Hourly(dev, buf.data(), blocks);
  return OE22Listing(dev, k, buf.data(), blocks, requested);
}
