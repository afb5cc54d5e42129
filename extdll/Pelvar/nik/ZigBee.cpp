// The ZigBee collector (PROTMODE 13): its own objects, then the meters
// behind it node by node through the NIK reader; every parameter of the
// device that no node refreshed gets 0 ("not seen in this scan").
#include <cstdint>
#include <vector>

#include "../Pelvar.h"

int PelvarDriver::ZigBee(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  p->type = 50;
  unsigned char obis[6] = {0, 0, 130, 130, 130, 0};
  for (unsigned char f : {0, 2, 3}) {
    obis[5] = f;
    ReadNIK(dev, obis, 3, 2);
  }
  {
    ExtLock g(this, __LINE__);
    for (int i = 0; i < dev->nvars; i++) dev->vars[i].refreshed = 0;
  }
  for (int f = 200;; f++) {
    if (f == 250) return 1;
    obis[5] = static_cast<unsigned char>(f);
    const int r = ReadNIK(dev, obis, 3, 2);
    if (r == -17) break;
    if (r != 1) return r;
  }
  std::vector<uint32_t> stale;
  {
    ExtLock g(this, __LINE__);
    for (int i = 0; i < dev->nvars; i++)
      if (dev->vars[i].param >= 1000 && !dev->vars[i].refreshed) stale.push_back(dev->vars[i].param);
  }
  const uint32_t t = NowSec();
  DBLock g(__LINE__);
  for (uint32_t memind : stale) PrintV(dev, memind, 0, nullptr, 0, t, nullptr);
  return 1;
}
