// A Pelvar driver whose readers are stand-ins: every call is recorded as a
// line ("ReadData 0xd000 -1 0") and answered from a script keyed by that
// line (a queue of results, the last one repeated), 1 when unscripted.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Pelvar.h"

class ReaderStandIn : public PelvarDriver {
 public:
  // Results for a call line, given in turn; the last stays.
  void Answer(const std::string& call, std::deque<int> results) { script_[call] = std::move(results); }
  void Reset() {
    script_.clear();
    calls.clear();
    ektDays.clear();
  }
  std::vector<std::string> calls;
  // Runs inside each call before its result (a reader that holds the line
  // moves the clock).
  std::function<void(const std::string& call)> onCall;

  int OpenDev(_devdef*, char c) override { return Call("OpenDev " + std::string(1, c)); }
  int CloseDev(_devdef*) override { return Call("CloseDev"); }
  int ReadData(_devdef*, uint32_t code, int index, int mode) override {
    return Call(Fmt("ReadData %#x %d %d", code, index, mode));
  }
  int IEC1142Data(_devdef*, int tab, int a, int b) override {
    return Call(Fmt("IEC1142Data %#x %d %d", tab, a, b));
  }
  int ReadDlms(_devdef*, const unsigned char* o, int cls, int attr) override {
    return Call("ReadDlms " + Obis(o) + Fmt(" %d %d", cls, attr));
  }
  int ReadDlms(_devdef*, int a, int b, int c, int d, int e, int f, int cls, int attr) override {
    return Call(Fmt("ReadDlms %d-%d:%d.%d.%d*%d %d %d", a, b, c, d, e, f, cls, attr));
  }
  int ReadNIK(_devdef*, const unsigned char* o, int cls, int attr) override {
    return Call("ReadNIK " + Obis(o) + Fmt(" %d %d", cls, attr));
  }
  int DlmsGroupLGZ(_devdef*, int kind, uint32_t t) override { return Call(Fmt("DlmsGroupLGZ %d %u", kind, t)); }
  int ReadLP_Elvin(_devdef*, uint32_t t) override { return Call(Fmt("ReadLP_Elvin %u", t)); }
  int ReadLP_ElvinNew(_devdef*, uint32_t t) override { return Call(Fmt("ReadLP_ElvinNew %u", t)); }
  int ReadLP_ElvinPar(_devdef*, uint32_t t) override { return Call(Fmt("ReadLP_ElvinPar %u", t)); }
  int ReadLP_ElvinParDay(_devdef*, uint32_t t) override { return Call(Fmt("ReadLP_ElvinParDay %u", t)); }
  int GetMultimeter(_devdef*) override { return Call("GetMultimeter"); }
  int ReadLP_LG(_devdef*, uint32_t a, uint32_t b, int c) override { return Call(Fmt("ReadLP_LG %u %u %d", a, b, c)); }
  int ReadLP_SL7000(_devdef*, uint32_t t, int c) override { return Call(Fmt("ReadLP_SL7000 %u %d", t, c)); }
  int ReadHist_SL7000(_devdef*, uint32_t t) override { return Call(Fmt("ReadHist_SL7000 %u", t)); }
  int ReadLogBook_SL7000(_devdef*) override { return Call("ReadLogBook_SL7000"); }
  int QueryGrpSL7000(_devdef*) override { return Call("QueryGrpSL7000"); }
  int ReadLP_A1140(_devdef*, uint32_t t) override { return Call(Fmt("ReadLP_A1140 %u", t)); }
  int ReadHist_A1140(_devdef*) override { return Call("ReadHist_A1140"); }
  int ReadLoad(_devdef*, uint32_t t, bool oneDay) override {
    return Call(Fmt(oneDay ? "ReadLoad %u day" : "ReadLoad %u", t));
  }
  int OE22Data(_devdef*, int k, double v) override { return Call(Fmt("OE22Data %d %g", k, v)); }
  int OE22Bus(_devdef*, int k, double v) override { return Call(Fmt("OE22Bus %d %g", k, v)); }
  int OE22BusLP(_devdef*, int k) override { return Call(Fmt("OE22BusLP %d", k)); }
  int FlowData(_devdef*, int k, double v) override { return Call(Fmt("FlowData %d %g", k, v)); }
  int FlowDataLP(_devdef*, int k) override { return Call(Fmt("FlowDataLP %d", k)); }
  int IzodrData(_devdef*, int form, double v, int kind) override {
    return Call(Fmt("IzodrData %#x %g %d", form, v, kind));
  }
  int IzodrDataFFFF(_devdef*, int form) override { return Call(Fmt("IzodrDataFFFF %#x", form)); }
  int ReadMETCOM(_devdef*, const char* c, uint32_t a, uint32_t b) override {
    return Call(Fmt("ReadMETCOM %s %u %u", c, a, b));
  }
  int ReadEKT(_devdef* dev, uint32_t id, const char* key, const char* date) override {
    ektDays.push_back(Plc(dev)->ektDay);
    return Call(Fmt("ReadEKT %u %s %s", id, key ? key : "-", date ? date : "-"));
  }
  std::vector<uint32_t> ektDays;  // the EKT day each ReadEKT saw
  int FindViewByMemInd(_devdef*, uint32_t) override { return viewClass; }
  int viewClass = 0;
  int ReadPotokDN(_devdef*, int k, int i, uint32_t t) override { return Call(Fmt("ReadPotokDN %d %d %u", k, i, t)); }

  __attribute__((format(printf, 1, 2))) static std::string Fmt(const char* f, ...) {
    char b[160];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
  }

 private:
  static std::string Obis(const unsigned char* o) {
    return Fmt("%d-%d:%d.%d.%d*%d", o[0], o[1], o[2], o[3], o[4], o[5]);
  }
  // A call asks the meter (its request goes on the line) unless it ends
  // with the bound's -12: the bound stopped it before it asked.
  int Call(const std::string& line) {
    calls.push_back(line);
    if (onCall) onCall(line);
    auto it = script_.find(line);
    int r = 1;
    if (it != script_.end() && !it->second.empty()) {
      r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (r != -12) bytesWritten += static_cast<uint32_t>(line.size());
    if (r <= 0) SesErr(r, "stand-in %d", r);
    return r;
  }
  std::map<std::string, std::deque<int>> script_;
};

// The meters a step's bound is tried against: one that always fails, one
// whose answer never ends, and a slow one that answers; each answer takes
// 1/`share` of the row.
struct BoundMeter {
  const char* name;
  int result;
  uint64_t share;
  bool unended;
};
inline constexpr BoundMeter kBoundMeters[] = {
    {"always failing", -8, 3, false}, {"never ending", -8, 1, true}, {"slow", 1, 3, false}};
