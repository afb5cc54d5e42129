// A-XDR Data from a meter: decoding ends with a tree or a failure, never a
// crash, an overrun, deep recursion or a huge allocation; the tree then
// prints, scales and encodes. The first byte picks the device type.
#include <cstddef>
#include <cstdint>

#include "Pelvar.h"
#include "dlms/Dlms.h"
#include "tests/DeviceFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kTypes[] = {3, 38, 51, 55};
  // One driver for every run: its ring drops what does not fit.
  static PelvarDriver d;
  static _devdef* dev = [] {
    d.flags |= DRV_DEBUG;
    d.ringWaitMs = 0;
    _devdef* x = d.AddDevInfo(1, WithPath("SERNUMB=S1").c_str());
    d.AddDevInfoEx(x);
    return x;
  }();
  PelvarDriver::Plc(dev)->type = kTypes[data[0] & 3];
  d.sendLen = 0;
  _COS_DATA tree;
  const unsigned char* end = CosData(dev, &tree, data + 1, data + size - 1);
  CDPrint(&d, 0, &tree);
  if (end) {
    GetVal(&tree, nullptr);
    if (tree.tag == COS_STRUCTURE && !tree.items.empty()) GetVal(&tree.items[0], &tree);
    SendCOSEM(&d, &tree);
  }
  CosDataFree(&tree);
  return 0;
}
