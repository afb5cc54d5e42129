// A driver whose line lies in memory, for tests and fuzz targets: reads
// take the queued bytes, the link is always up, and what the driver writes
// goes to `answer` (when set), whose bytes are queued for reading.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "DeviceFolder.h"
#include "Tavro.h"
#include "devface.h"

template <class Base>
class MemoryLine : public Base {
 public:
  int Vread(void* buf, int n) override {
    int r = 0;
    while (r < n && !rx.empty()) {
      static_cast<unsigned char*>(buf)[r++] = rx.front();
      rx.pop_front();
    }
    return r;
  }
  int Vwrite(const void* buf, int n) override {
    if (answer) {
      const std::string s = answer(std::string(static_cast<const char*>(buf), static_cast<size_t>(n)));
      rx.insert(rx.end(), s.begin(), s.end());
    }
    return n;
  }
  int Vstat(int what) override { return what == V_STAT_LINKUP ? 1 : static_cast<int>(rx.size()); }
  int Vctl(int, intptr_t) override { return 0; }
  int Vsetpar(const char*) override { return 0; }

  // The driver's one device, connected and served; no one reads the
  // driver's messages. Its files go to DeviceFolder() unless it names a PATH.
  _devdef* OneDevice(const char* devstr) {
    this->portState = PORT_CONNECTED;
    this->ringWaitMs = 0;
    const std::string withPath = WithPath(devstr);
    _devdef* dev = this->AddDevInfo(1, withPath.c_str());
    this->AddDevInfoEx(dev);
    this->curDev = dev;
    return dev;
  }

  std::deque<unsigned char> rx;
  std::function<std::string(const std::string& written)> answer;
};
