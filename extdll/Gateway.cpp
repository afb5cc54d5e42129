// The port level of a device's reads and writes: line silence before a
// request, echo removal, answer times and the exchange trace. Gateway
// records (GATE=) stack their envelopes on this level.
#include <algorithm>
#include <cstdio>

#include "Clock.h"
#include "Tavro.h"
#include "TsError.h"
#include "devface.h"

namespace {

// The gateway record at level k, or nullptr at the port level.
const gate* GateAt(const _devdef* dev, int k) {
  if (!dev || k < 0 || k >= dev->ngates || k >= 3 || dev->gates[k].type == 0) return nullptr;
  return &dev->gates[k];
}

}  // namespace

void driver::TraceBytes(const char* dir, const unsigned char* p, int n) {
  char line[1040];
  int len = snprintf(line, sizeof line, "%s", dir);
  for (int i = 0; i < n; ++i) {
    if (len > 1020 - 4) {
      len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "...");
      break;
    }
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X ", p[i]);
  }
  DLLMessage(MSG_TRACE, "%s", line);
}

int driver::GateOpenPort(_devdef* dev, int k) {
  if (const gate* g = GateAt(dev, k))
    return SesErr(-23, "GateOpenDev() : неподдерживаемый тип шлюза %d", g->type);
  return 1;
}

int driver::GateClose(_devdef*, int) { return 1; }

int driver::GateWrite(_devdef* dev, const unsigned char* buf, int n, int, int k) {
  if (const gate* g = GateAt(dev, k))
    return SesErr(-23, "GateWrite() : неподдерживаемый тип шлюза %d", g->type);
  // The line must be quiet for REVERS ms first; what arrives is thrown away.
  const int revers = dev ? dev->REVERS : 0;
  if (revers > 0) {
    const uint32_t t0 = ts::TickCount();
    uint32_t quietSince = t0;
    int dropped = 0;
    for (;;) {
      if (stop || portState != PORT_CONNECTED) return SesErr(-5, "break");
      const int waiting = Vstat(V_STAT_INPUT);
      const uint32_t now = ts::TickCount();
      if (waiting > 0) {
        dropped += waiting;
        Vctl(V_PURGE_INPUT, 0);
        quietSince = now;
      } else if (now - quietSince >= static_cast<uint32_t>(revers)) {
        break;
      }
      if (now - t0 >= static_cast<uint32_t>(revers) * 20) {
        DLLMessage(MSG_INFO, "Из линии идет мусор!");
        break;
      }
      Sleep2(10);
    }
    if (dropped) {
      DLLMessage(MSG_INFO, "Выброшено %d байт мусора!", dropped);
      DebugMsg("Выброшено %d байт мусора!", dropped);
    }
  }
  const int r = Vwrite(buf, n);
  if (r < 0) return SesErr(-9, "Vwrite() : ошибка %d", r);
  lastReqLen = n;
  echoLeft_ = n;
  bytesWritten += static_cast<uint32_t>(n);
  reqStamp = ts::TickCount();
  TraceBytes("--> ", buf, n);
  return r;
}

int driver::GateRead(_devdef* dev, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (const gate* g = GateAt(dev, k))
    return SesErr(-23, "GateRead() : неподдерживаемый тип шлюза %d", g->type);
  const bool echo = dev && dev->plc && dev->plc->ECHO;
  const uint32_t t0 = ts::TickCount();
  for (;;) {
    if (stop) throw TsError("Shutdown signal in GateRead()");
    if (Vstat(V_STAT_LINKUP) == 0) throw TsError("GateRead(): порт закрыт");
    const int waiting = Vstat(V_STAT_INPUT);
    if (waiting > 0 && n > 0) {
      int r = Vread(buf, std::min(waiting, n));
      if (r < 0) return SesErr(r, "Ошибка чтения %d из канала связи", r);
      if (echo && echoLeft_ > 0 && r > 0) {
        const int drop = std::min(echoLeft_, r);
        echoLeft_ -= drop;
        std::copy(buf + drop, buf + r, buf);
        r -= drop;
      }
      if (r > 0) {
        ansStamp = ts::TickCount();
        Statistic();
        TraceBytes("<-- ", buf, r);
        return r;
      }
    }
    if (ts::TickCount() - t0 >= timeoutMs) return SesErr(-8, "Нет ответа");
    Sleep2(10);
  }
}
