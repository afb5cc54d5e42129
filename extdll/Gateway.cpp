// The gateway layer of a device's reads and writes: the port level (line
// silence before a request, echo removal, answer times and the exchange
// trace), the GATE= records stacked on it and the chain between them.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "Gateway_impl.h"
#include "Tavro.h"
#include "TsError.h"
#include "devface.h"
#include "devface_impl.h"

namespace gw {

gate* At(_devdef* dev, int k) {
  if (!dev || k < 0 || k >= dev->ngates || k >= 3 || dev->gates[k].type == GATE_NONE) return nullptr;
  return &dev->gates[k];
}

int ReadExact(driver& d, _devdef* dev, int k, unsigned char* buf, int n, uint32_t timeoutMs, int* got) {
  PieceWait piece(d, timeoutMs, static_cast<size_t>(std::max(n, 0)), false);
  return ReadPiece(d, dev, k, buf, n, piece, got);
}

int ReadPiece(driver& d, _devdef* dev, int k, unsigned char* buf, int n, PieceWait& piece, int* got, int after) {
  int have = 0;
  if (got) *got = 0;
  // The piece's time (or the step's bound) ran out after it began: its rest
  // may still come.
  const auto cut = [&](int r) {
    if (r == -8 && (piece.Begun() || have > 0)) d.GateCutRest(dev, k, n - have + std::max(after, 0));
    return r;
  };
  // The first read always looks, however little time is left.
  for (bool looked = false; have < n; looked = true) {
    const uint32_t left = piece.Left();
    if (left == 0 && looked) return cut(d.SesErr(-8, "Нет ответа"));
    const int r = d.GateRead(dev, left, buf + have, n - have, k);
    if (r < 0) return cut(r);
    if (r == 0) {
      if (piece.TimedOut()) return cut(d.SesErr(-8, "Нет ответа"));
      d.Sleep2(10);
      continue;
    }
    piece.Began();
    have += r;
    if (got) *got = have;
  }
  return n;
}

int TakeBuffered(gate& g, unsigned char* buf, int n) {
  if (g.rxCount <= 0 || n <= 0) return 0;
  const int take = std::min(n, static_cast<int>(g.rxCount));
  memcpy(buf, g.rx, static_cast<size_t>(take));
  memmove(g.rx, g.rx + take, static_cast<size_t>(g.rxCount - take));
  g.rxCount -= take;
  return take;
}

void Keep(gate& g, const unsigned char* p, int n) {
  n = std::clamp(n, 0, kRxSize);
  memcpy(g.rx, p, static_cast<size_t>(n));
  g.rxCount = n;
}

std::vector<unsigned char> Masked(const unsigned char* p, int n, const char* secret, int secretLen, bool toEnd) {
  std::vector<unsigned char> v(p, p + std::max(n, 0));
  const size_t len = !secret ? 0 : secretLen > 0 ? static_cast<size_t>(secretLen) : strlen(secret);
  if (!len) return v;
  for (size_t i = 0; i + len <= v.size(); ++i) {
    if (memcmp(v.data() + i, secret, len) != 0) continue;
    if (toEnd) {
      std::fill(v.begin() + static_cast<long>(i), v.end(), '*');
      break;
    }
    std::fill_n(v.begin() + static_cast<long>(i), len, '*');
  }
  return v;
}

void PutCrc24(unsigned char* out, const unsigned char* p, int n) {
  const unsigned long crc = static_cast<unsigned long>(crc_octets(reinterpret_cast<const char*>(p), n));
  out[0] = static_cast<unsigned char>(crc);
  out[1] = static_cast<unsigned char>(crc >> 8);
  out[2] = static_cast<unsigned char>(crc >> 16);
}

bool CrcMatches(const unsigned char* crc, const unsigned char* p, int n) {
  unsigned char c[3];
  PutCrc24(c, p, n);
  return memcmp(c, crc, 3) == 0;
}

unsigned char SumLess1(const unsigned char* p, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return static_cast<unsigned char>(s - 1);
}

}  // namespace gw

using namespace gw;

TraceSecret::TraceSecret(driver* d, const unsigned char* bytes, int n, bool toEnd) : d_(d) {
  n = std::clamp(n, 0, static_cast<int>(sizeof d_->gateSecret));
  memcpy(d_->gateSecret, bytes, static_cast<size_t>(n));
  d_->gateSecretLen = n;
  d_->gateSecretToEnd = toEnd && n > 0;
}

TraceSecret::~TraceSecret() {
  memset(d_->gateSecret, 0, sizeof d_->gateSecret);
  d_->gateSecretLen = 0;
  d_->gateSecretToEnd = false;
}

std::vector<unsigned char> driver::Shown(const unsigned char* p, int n) const {
  return Masked(p, n, gateSecret, gateSecretLen, gateSecretToEnd);
}

void driver::TraceBytes(const char* dir, const unsigned char* p, int n) {
  const std::vector<unsigned char> shown = Shown(p, n);
  char line[1040];
  int len = snprintf(line, sizeof line, "%s", dir);
  for (int i = 0; i < n; ++i) {
    if (len > 1020 - 4) {
      len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "...");
      break;
    }
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X ", shown[static_cast<size_t>(i)]);
  }
  DLLMessage(MSG_TRACE, "%s", line);
}

// ---- GATE= values

namespace {

// The fields of "a,b,c" (empty fields kept).
std::vector<std::string> Fields(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  out.push_back(cur);
  return out;
}

// A whole decimal number of the field (blanks around allowed).
bool Number(const std::string& s, long lo, long hi, int32_t* out) {
  const char* p = s.c_str();
  char* end;
  errno = 0;
  const long v = strtol(p, &end, 10);
  while (*end == ' ') ++end;
  if (end == p || *end || errno || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool Keyword(const char* text, const char* word, const char** rest) {
  const size_t n = strlen(word);
  for (size_t i = 0; i < n; ++i)
    if (!text[i] || toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  *rest = text + n;
  return true;
}

bool FitsText(const std::string& s) { return !s.empty() && s.size() < 64; }

}  // namespace

int driver::GateSyntax(_devdef* dev, const char* text) {
  if (!dev || !text) return SesErr(-22, "Неподдерживаемый тип шлюза %s", text ? text : "");
  gate g;
  extdll_impl::Copy(g.text, sizeof g.text, text);
  const char* rest = nullptr;
  if (Keyword(text, "MERK228:", &rest)) {
    const auto f = Fields(rest);
    int32_t rate = 0;
    if (f.size() < 2 || !Number(f[0], 0, 255, &g.p1) || !Number(f[1], 0, INT32_MAX, &rate))
      return SesErr(-22, "Ошибка, д.б. GATE=MERK228:ch,rate");
    g.type = GATE_MERK228;
    g.p2[0] = static_cast<unsigned char>((rate & 15) + 16);
    g.p2[1] = 0x22;
    g.p2[2] = 4;
  } else if (Keyword(text, "KYL:", &rest)) {
    const auto f = Fields(rest);
    int32_t r1 = 0, r2 = 0, parity = 0;
    if (f.size() < 4 || !Number(f[0], 0, 255, &g.p1) || !Number(f[1], 0, 255, &r1) ||
        !Number(f[2], 0, 255, &r2) || !Number(f[3], 0, 31, &parity))
      return SesErr(-22, "Ошибка, д.б. GATE=KYL:ch,r1,r2,parity");
    g.type = GATE_KYL;
    memcpy(g.p2, &r1, sizeof r1);
    memcpy(g.p3, &r2, sizeof r2);
    g.p4 = parity;
  } else if (Keyword(text, "RDM:", &rest)) {
    // The header's first byte holds the route length less 2 in three bits.
    const auto f = Fields(rest);
    if (f.size() < 2 || f.size() > 9) return SesErr(-22, "Ошибка, д.б. GATE=RDM:r1,r2[,...r9]");
    for (size_t i = 0; i < f.size(); ++i) {
      int32_t b;
      if (!Number(f[i], 0, 255, &b)) return SesErr(-22, "Ошибка, д.б. GATE=RDM:r1,r2[,...r9]");
      g.p2[i] = static_cast<unsigned char>(b);
    }
    g.type = GATE_RDM;
    g.p1 = static_cast<int32_t>(f.size());
  } else if (Keyword(text, "DASKO:", &rest)) {
    if (!Number(rest, 0, 0xFFFF, &g.p1)) return SesErr(-22, "Ошибка, д.б. GATE=DASKO:addr");
    g.type = GATE_DASKO;
  } else if (Keyword(text, "METCOM:", &rest)) {
    const auto f = Fields(rest);
    int32_t nchan = 0, period = 0, sz = 0;
    if (f.size() < 4 || !Number(f[0], 0, 99999, &g.p1) || !Number(f[1], 0, INT32_MAX, &nchan) ||
        !Number(f[2], 0, INT32_MAX / 60, &period) || !Number(f[3], 0, INT32_MAX, &sz))
      return SesErr(-22, "Ошибка, д.б. GATE=METCOM:devnum,nchan,period,sz");
    g.type = GATE_METCOM;
    memcpy(g.p2, &nchan, sizeof nchan);
    period *= 60;
    memcpy(g.p3, &period, sizeof period);
    g.p4 = sz;
  } else if (Keyword(text, "CDMA:", &rest)) {
    g.type = GATE_CDMA;
    extdll_impl::Copy(reinterpret_cast<char*>(g.p2), sizeof g.p2, rest);
  } else if (Keyword(text, "IPT:", &rest)) {
    const auto f = Fields(rest);
    if (f.size() < 3 || !FitsText(f[0]) || f[1].size() >= 64 || !FitsText(f[2]))
      return SesErr(-22, "Ошибка, д.б. GATE=IPT:usr,passw,number");
    g.type = GATE_IPT;
    extdll_impl::Copy(g.p3, sizeof g.p3, f[0].c_str());
    extdll_impl::Copy(g.iptPassword, sizeof g.iptPassword, f[1].c_str());
    extdll_impl::Copy(g.iptNumber, sizeof g.iptNumber, f[2].c_str());
    // The value as given keeps no password.
    extdll_impl::Copy(g.text, sizeof g.text, extdll_impl::MaskSecrets(("GATE=" + std::string(text)).c_str()).c_str() + 5);
  } else if (Keyword(text, "FILE:", &rest)) {
    const auto f = Fields(rest);
    int32_t mode = 0;
    if (f.size() < 2 || f[0].empty() || f[1].empty() || (f.size() > 2 && !Number(f[2], INT32_MIN, INT32_MAX, &mode)))
      return SesErr(-22, "Ошибка, д.б. GATE=FILE:input,output[,mode]");
    g.type = GATE_FILE;
    g.p1 = 0;
    memcpy(g.p3, &mode, sizeof mode);
    const int r = FileOpen(*this, dev, g, f[0].c_str(), f[1].c_str(), mode);
    if (r != 1) return r;
  } else {
    return SesErr(-22, "Неподдерживаемый тип шлюза %s", text);
  }
  // The new record in front; a fourth falls off (its files are closed).
  dev->gates[2] = std::move(dev->gates[1]);
  dev->gates[1] = std::move(dev->gates[0]);
  dev->gates[0] = std::move(g);
  dev->ngates = std::min(dev->ngates + 1, 3);
  return 1;
}

gate* driver::GateFind(_devdef* dev, int type) {
  if (!dev) return nullptr;
  for (int k = 0; k < std::min(dev->ngates, 3); ++k)
    if (dev->gates[k].type == type) return &dev->gates[k];
  return nullptr;
}

// ---- starting and closing

int driver::GateOpenPort(_devdef* dev, int k) {
  gate* g = At(dev, k);
  if (!g) return 1;
  const int behind = GateOpenPort(dev, k + 1);
  if (behind != 1) return behind;
  switch (g->type) {
    case GATE_MERK228: return Merk228OpenPort(*this, dev, *g, k);
    case GATE_CDMA: g->p1 = 0; return 1;
    case GATE_IPT: return IptOpenPort(*this, dev, *g, k);
    case GATE_DASKO:
    case GATE_RDM:
    case GATE_FILE:
    case GATE_KYL:
    case GATE_METCOM: return 1;
    default: return SesErr(-23, "GateOpenDev() : неподдерживаемый тип шлюза %d", g->type);
  }
}

namespace {

// Starts record k of a device and then the ones in front of it.
int OpenDevChain(driver& d, _devdef* dev, int k) {
  gate* g = At(dev, k);
  if (!g) return 1;
  const int behind = OpenDevChain(d, dev, k + 1);
  if (behind != 1) return behind;
  switch (g->type) {
    case GATE_MERK228: return Merk228OpenDev(d, dev, *g, k);
    case GATE_CDMA: return CdmaOpenDev(d, dev, *g, k);
    case GATE_IPT: return IptOpenDev(d, dev, *g, k);
    case GATE_DASKO: return DaskoOpenDev(d, dev, *g, k);
    case GATE_KYL: return KylOpenDev(d, dev, *g, k);
    case GATE_METCOM: return MetcomOpenDev(d, dev, *g, k);
    case GATE_RDM:
    case GATE_FILE: return 1;
    default: return d.SesErr(-23, "GateOpenDev() : неподдерживаемый тип шлюза %d", g->type);
  }
}

}  // namespace

int driver::GateOpenDev(_devdef* dev, int k) {
  if (!dev) return SesErr(-9, "Нет устройства");
  // What is still to come of an envelope cut short in the last device's
  // session goes before the line is cleared and this one started.
  if (!GateDrainRest(dev) || (lineCut_.pending && !DrainLineCut(dev)))
    return SesErr(-12, "Запрос не отправлен: граница шага пройдена");
  Vctl(V_PURGE_INPUT, 0);
  if (dev->WSILENT > 0) {
    const uint32_t silence = static_cast<uint32_t>(dev->WSILENT);
    const uint32_t t0 = ts::TickCount();
    uint32_t quietSince = t0;
    for (;;) {
      if (stop || portState != PORT_CONNECTED) return SesErr(-5, "break");
      const uint32_t now = ts::TickCount();
      if (Vstat(V_STAT_INPUT) > 0) {
        Vctl(V_PURGE_INPUT, 0);
        quietSince = now;
      } else if (ts::TicksSince(quietSince, now) >= silence) {
        DLLMessage(MSG_INFO, "WAITSILENT %d ms\n", static_cast<int>(ts::TicksSince(t0, now)));
        break;
      }
      if (ts::TicksSince(t0, now) >= static_cast<uint32_t>(silence) * 20) {
        DLLMessage(MSG_INFO, "Из линии идет мусор!");
        return SesErr(-8, "Не выполняется условие WAITSILENT");
      }
      Sleep2(10);
    }
  }
  const int r = OpenDevChain(*this, dev, k);
  if (r != 1) return r;
  ResetStatistic();
  return 1;
}

int driver::GateClose(_devdef* dev, int k) {
  if (k < 0) k = 0;
  int last = k;
  while (At(dev, last)) ++last;
  for (int i = last - 1; i >= k; --i) {
    gate& g = dev->gates[i];
    if (g.type == GATE_FILE) {
      g.in.reset();
      g.out.reset();
    }
  }
  return 1;
}

void driver::GateCutRest(_devdef* dev, int level, int bytes) {
  if (bytes <= 0) {
    gateRest_.pending = false;
    return;
  }
  const uint32_t resp = static_cast<uint32_t>(dev ? std::max(dev->RESP, 1) : 1);
  gateRest_.pending = true;
  gateRest_.level = std::max(level, 0);
  gateRest_.bytes = bytes;
  gateRest_.at = ts::TickCount();
  gateRest_.ms = Receiving::AnswerLimit(*this, resp, static_cast<size_t>(bytes));
}

bool driver::GateDrainRest(_devdef* dev) {
  if (!gateRest_.pending || !dev) return true;
  // No read of the line once the step's bound passed: the rest waits for
  // the next step's request.
  if (LineLeft() == 0) return false;
  GateRest& rest = gateRest_;
  rest.pending = false;  // the reads below see no rest to drain
  const uint32_t gap = static_cast<uint32_t>(std::max(dev->RESP, 1));
  int dropped = 0;
  unsigned char junk[256];
  while (dropped < rest.bytes) {
    // Once the rest's time passed (perhaps before this request came at
    // all), what came of it and waits is taken without a wait.
    const uint32_t spent = ts::TicksSince(rest.at);
    const uint32_t wait = spent >= rest.ms ? 0 : std::min(gap, rest.ms - spent);
    int r;
    try {
      r = GateRead(dev, wait, junk, std::min<int>(sizeof junk, rest.bytes - dropped), rest.level);
    } catch (const TsError&) {
      // A stop ends the session here, as in any read: no request goes out.
      if (stop) throw;
      break;  // a closed link: the request fails on its own
    }
    if (r <= 0) {
      // The bound passed during the drain while the rest may still come.
      if (LineLeft() == 0 && ts::TicksSince(rest.at) < rest.ms) {
        rest.pending = true;
        rest.bytes -= dropped;
      }
      break;
    }
    dropped += r;
  }
  if (dropped) DLLMessage(MSG_INFO, "Выброшено %d байт из вх.буфера\n", dropped);
  return !rest.pending;
}

void driver::CutAnswer(uint32_t restMs) {
  lineCut_.pending = true;
  lineCut_.at = ts::TickCount();
  lineCut_.ms = restMs;
}

bool driver::DrainLineCut(_devdef* dev) {
  // A step whose bound passed reads nothing more: the rest is left for the
  // next request, which a later step (with a bound of its own) may send.
  if (LineLeft() == 0) return false;
  if (!lineCut_.pending || !dev) return true;
  const LineCut cut = lineCut_;
  lineCut_.pending = false;
  // Until the rest's time passed, or the meter stayed silent for its answer
  // time (RESP): it has stopped sending.
  const uint32_t gap = static_cast<uint32_t>(std::max(dev->RESP, 1));
  int dropped = 0;
  unsigned char junk[256];
  bool quiet = false;  // the meter stayed silent (or the bound ended the drain)
  for (uint32_t spent = ts::TicksSince(cut.at); spent < cut.ms; spent = ts::TicksSince(cut.at)) {
    const int r = GateRead(dev, std::min(gap, cut.ms - spent), junk, sizeof junk, 0);
    if (r <= 0) {
      // The bound passed during the drain: what is still to come waits for
      // the next request's drain.
      if (LineLeft() == 0 && ts::TicksSince(cut.at) < cut.ms) lineCut_ = cut;
      quiet = true;
      break;
    }
    dropped += r;
  }
  // The rest's time ran out (perhaps before this request came at all): what
  // came in it and waits in the buffer is the rest too, thrown away without
  // a wait; a meter that keeps sending is left to the answer's own checks.
  for (int pass = 0; !quiet && pass < 16 && LineLeft() > 0; ++pass) {
    const int r = GateRead(dev, 0, junk, sizeof junk, 0);
    if (r <= 0) break;
    dropped += r;
  }
  if (dropped) DLLMessage(MSG_INFO, "Выброшено %d байт из вх.буфера\n", dropped);
  return LineLeft() > 0;
}

void driver::SettleLine(_devdef* dev) {
  if (!dev || (!gateRest_.pending && !lineCut_.pending)) return;
  // A stop ends what is under way from the stopping thread too: the line is
  // left alone, and a rest whose time has not passed is left to the next
  // holder's settle (the port goes back with the note, Sclose).
  const auto restToCome = [&] {
    return (gateRest_.pending && ts::TicksSince(gateRest_.at) < gateRest_.ms) ||
           (lineCut_.pending && ts::TicksSince(lineCut_.at) < lineCut_.ms);
  };
  if (stop.load() != 0) {
    if (restToCome()) answerOnItsWay = true;
    return;
  }
  if (portState == PORT_CONNECTED) {
    char err[kErrText];
    GetLastError(err, sizeof err);
    // The step that cut the answer is over: its bound holds no longer.
    const LineBound* bound = lineBound_;
    lineBound_ = nullptr;
    try {
      GateDrainRest(dev);
      DrainLineCut(dev);
    } catch (const std::exception&) {
      // A stop or a closed link ends the drain; the session ends as it was
      // (a stop leaves what is still to come to the next holder's settle).
      if (stop.load() != 0) answerOnItsWay = true;
    }
    lineBound_ = bound;
    ExtLock g(this, __LINE__);
    extdll_impl::Copy(lastErr_, sizeof lastErr_, err);
  }
  gateRest_.pending = false;
  lineCut_.pending = false;
}

void driver::GateClear(_devdef* dev, uint32_t ms) {
  if (dev)
    for (gate& g : dev->gates) g.rxCount = 0;
  const uint32_t t0 = ts::TickCount();
  int dropped = 0;
  for (;;) {
    unsigned char junk[256];
    const int waiting = Vstat(V_STAT_INPUT);
    if (waiting > 0) {
      const int r = Vread(junk, std::min<int>(waiting, sizeof junk));
      if (r > 0) dropped += r;
    }
    if (ts::TicksSince(t0) >= ms) break;
    Sleep2(10);
  }
  if (dropped) DLLMessage(MSG_INFO, "Выброшено %d байт из вх.буфера\n", dropped);
}

// ---- writes and reads

int driver::GateWrite(_devdef* dev, const unsigned char* buf, int n, int mode, int k) {
  // A stop sends nothing, whatever quiet the line needs before a request.
  if (stop) return SesErr(-5, "break");
  // The rest of an envelope cut short never meets the next request.
  if (!GateDrainRest(dev)) return SesErr(-12, "Запрос не отправлен: граница шага пройдена");
  if (gate* g = At(dev, k)) {
    switch (g->type) {
      case GATE_MERK228: return Merk228Write(*this, dev, *g, buf, n, mode, k);
      case GATE_DASKO: return DaskoWrite(*this, dev, *g, buf, n, k);
      case GATE_RDM: return RdmWrite(*this, dev, *g, buf, n, mode, k);
      case GATE_IPT: return IptWrite(*this, dev, *g, buf, n, mode, k);
      case GATE_METCOM: return MetcomWrite(*this, dev, *g, buf, n, k);
      case GATE_FILE: return FileWrite(*this, dev, *g, buf, n, mode, k);
      case GATE_CDMA:
      case GATE_KYL: return GateWrite(dev, buf, n, mode, k + 1);
      default: return SesErr(-23, "GateWrite() : неподдерживаемый тип шлюза %d", g->type);
    }
  }
  // The line must be quiet for REVERS ms first; what arrives is thrown away.
  const int revers = dev ? dev->REVERS : 0;
  constexpr const char* kPast = "Запрос не отправлен: граница шага пройдена";
  if (!MaySend(static_cast<uint32_t>(std::max(revers, 0)))) return SesErr(-12, "%s", kPast);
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
      } else if (ts::TicksSince(quietSince, now) >= static_cast<uint32_t>(revers)) {
        break;
      }
      if (ts::TicksSince(t0, now) >= static_cast<uint32_t>(revers) * 20) {
        DLLMessage(MSG_INFO, "Из линии идет мусор!");
        break;
      }
      Sleep2(10);
    }
    if (dropped) {
      DLLMessage(MSG_INFO, "Выброшено %d байт мусора!", dropped);
      DebugMsg("Выброшено %d байт мусора!", dropped);
    }
    // Noise may have held the request past the bound, or a stop came.
    if (stop) return SesErr(-5, "break");
    if (!MaySend()) return SesErr(-12, "%s", kPast);
  }
  // What a receive still running took before this request is traced first.
  if (receiving_) receiving_->Flush();
  const int r = Vwrite(buf, n);
  if (r < 0) return SesErr(-9, "Vwrite() : ошибка %d", r);
  if (r > 0) answerOwed = true;
  lastReqLen = n;
  echoLeft_ = n;
  bytesWritten += static_cast<uint32_t>(n);
  reqStamp = ts::TickCount();
  TraceBytes("--> ", buf, n);
  return r;
}

int driver::GateRead(_devdef* dev, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (gate* g = At(dev, k)) {
    switch (g->type) {
      case GATE_MERK228: return Merk228Read(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_DASKO: return DaskoRead(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_RDM: return RdmRead(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_IPT: return IptRead(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_METCOM: return MetcomRead(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_FILE: return FileRead(*this, dev, *g, timeoutMs, buf, n, k);
      case GATE_CDMA:
      case GATE_KYL: return GateRead(dev, timeoutMs, buf, n, k + 1);
      default: return SesErr(-23, "GateRead() : неподдерживаемый тип шлюза %d", g->type);
    }
  }
  const bool echo = dev && dev->plc && dev->plc->ECHO;
  const uint32_t t0 = ts::TickCount();
  // A step's line bound that passed leaves no wait.
  const uint32_t bound = LineLeft();
  if (bound == 0) return SesErr(-8, "Нет ответа");
  timeoutMs = std::min(timeoutMs, bound);
  // Every wait lasts at least a millisecond: a loop of reads never spins
  // without the clock moving.
  timeoutMs = std::max<uint32_t>(timeoutMs, 1);
  for (;;) {
    if (stop) throw TsError("Shutdown signal in GateRead()");
    // What the peer sent before it closed is read first: the close ends the
    // answer only once nothing of it is left.
    const int waiting = Vstat(V_STAT_INPUT);
    if (waiting <= 0 && Vstat(V_STAT_LINKUP) == 0) throw TsError("GateRead(): порт закрыт");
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
        lineBytes_ += static_cast<uint64_t>(r);
        Statistic();
        if (!dev || dev->rxTrace) {
          if (receiving_)
            receiving_->Keep(buf, r);
          else
            TraceBytes("<-- ", buf, r);
        }
        return r;
      }
    }
    if (ts::TicksSince(t0) >= timeoutMs) return SesErr(-8, "Нет ответа");
    Sleep2(10);
  }
}
