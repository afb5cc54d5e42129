// What the Pelvar fuzz targets share: a driver with one device whose
// messages another thread takes, as the kernel does.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "Pelvar.h"

struct PelvarFuzzMeter {
  explicit PelvarFuzzMeter(const char* devstr) {
    dev = d.AddDevInfo(1, devstr);
    d.AddDevInfoEx(dev);
    drain = std::thread([this] {
      std::vector<unsigned char> buf(kMsgBuffer);
      auto* m = reinterpret_cast<_msgdef*>(buf.data());
      for (;;) {
        if (!d.GetDLLMsg(m, kMsgBuffer)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    drain.detach();
  }
  PelvarDriver d;
  _devdef* dev = nullptr;
  std::thread drain;
};
