// Gateway answers from outside: every envelope's reader ends with bytes or
// a code, never a crash or an overrun. The first byte picks the gateway.
#include <cstddef>
#include <cstdint>

#include "Clock.h"
#include "Tavro.h"
#include "devface.h"
#include "tests/MemoryLine.h"

const DriverIdent kDriverIdent = {"FUZZ", {1, 0, 0, 0}, "-"};
int DLLTask(driver*) { return 0; }

namespace {

struct FuzzPlc : plc {};

// The line holds the fuzzer's bytes; writes go nowhere.
class LineDriver : public MemoryLine<driver> {
 public:
  int CheckVarInfo(int, uint32_t, uint32_t, char) override { return 1; }
  int AddDevInfoEx(_devdef* dev) override {
    if (!dev->plc) dev->plc = new FuzzPlc();
    return 0;
  }
  int DevString(_devdef*, char*) override { return 1; }
  void QueDestroy(_devdef*) override {}
  uint32_t PrintLG(_devdef*, uint32_t, uint32_t, uint32_t, Reading, uint32_t) override { return 1; }
};

const char* const kGates[] = {"MERK228:1,5", "RDM:1,2,3", "DASKO:7", "METCOM:5,1,30,8", "IPT:u,p,1", "KYL:1,2,3,0",
                              "CDMA:x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  d.portState = PORT_CONNECTED;
  _devdef* dev = d.AddDevInfo(1, WithPath("REVERS=0 RESP=200").c_str());
  d.AddDevInfoEx(dev);
  d.curDev = dev;
  d.GateSyntax(dev, kGates[data[0] % (sizeof kGates / sizeof kGates[0])]);
  if (data[0] & 0x80) dev->gates[0].p1 = 4;  // an IPT connection already open
  d.rx.assign(data + 1, data + size);
  unsigned char buf[64];
  for (int i = 0; i < 8 && !d.rx.empty(); ++i) {
    if (d.GateRead(dev, 100, buf, static_cast<int>(sizeof buf), 0) < 0 && d.rx.empty()) break;
  }
  unsigned char answer[256];
  if (dev->gates[0].type == 4) d.WR225(dev, answer, 0, 0, 1);
  return 0;
}
