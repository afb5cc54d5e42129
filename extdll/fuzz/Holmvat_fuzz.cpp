// ABB Alpha answers from outside: data answers of several packets, short
// frames, the "Who are you?" answer, every class decoder, the load-profile
// readers and the measurement end with data or a code, never a crash or an
// overrun. The first byte picks the meter type and the class, the rest is
// the line.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Clock.h"
#include "Holmvat.h"
#include "Tavro.h"
#include "tests/MemoryLine.h"

namespace {

// The line holds the fuzzer's bytes; writes go nowhere.
class LineDriver : public MemoryLine<HolmvatDriver> {
 public:
  int Vgetpar(const char*, char*) override { return -1; }
};

const uint8_t kClasses[] = {0, 2, 8, 9, 10, 11, 12, 13, 14, 15, 16, 33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  d.ringWaitMs = 0;  // nobody reads the messages
  d.portState = PORT_CONNECTED;
  _devdef* dev = d.AddDevInfo(1, WithPath("REVERS=0 RESP=200 TRYCONN=1 SERNUMB=NEWDEV_1").c_str());
  d.AddDevInfoEx(dev);
  d.curDev = dev;
  HolmvatPlc* p = HolmvatDriver::Plc(dev);
  p->type = (data[0] & 0x80) ? ALPHA_TYPE123 : ALPHA_TYPE5;
  p->GROUP1 = (data[0] & 0x40) ? 4 : 0;
  const uint8_t cls = kClasses[(data[0] & 0x3F) % sizeof kClasses];

  // The class decoder straight on the bytes.
  d.DecodeClass(dev, cls, data + 1, static_cast<int>(size - 1));

  // The same bytes as the line: a class read, short frames, a sign-on answer.
  d.rx.assign(data + 1, data + size);
  d.ReadClass(dev, 0, 0, cls);
  unsigned char frame[kFrameMax];
  for (int i = 0; i < 4 && !d.rx.empty(); ++i) d.WaitFrame(frame, (i & 1) ? 0x18 : 0xFF, (i & 1) ? 3 : 1);
  int status = 0;
  while (!d.rx.empty()) {
    const std::vector<unsigned char> a = d.ReceiveBlock(&status, (data[0] & 0x20) ? 64 : 0);
    if (status <= 0 && d.rx.empty()) break;
  }
  char text[130];
  d.rx.assign(data + 1, data + size);
  d.ReadText('/', text, '\n', 128);

  // The same bytes as a load profile of one to four channels and as a
  // measurement.
  p->LPLEN = (data[0] & 1) ? 30 : 15;
  p->NChan = 1 + (data[0] >> 1 & 3);
  p->LPSCALE = 1;
  p->UKE = 1;
  for (int i = 0; i < 8; ++i) p->IOFLG[i] = static_cast<uint8_t>(i + 1);
  d.rx.assign(data + 1, data + size);
  if (p->type == ALPHA_TYPE123)
    d.ReadLPBlocks(dev, 0);
  else
    d.ReadLP(dev, 0);
  d.rx.assign(data + 1, data + size);
  d.ReadMeasurement(dev, 9, 2);
  return 0;
}
