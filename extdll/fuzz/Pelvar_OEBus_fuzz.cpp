// OE bus answers from outside: one exchange on a line that holds the
// fuzzer's bytes, the answer processing on a frame with a valid check, and
// the archive reader on a line that runs dry, each end with data or a code,
// never a crash, an overrun or an endless reading. The first byte picks
// the mode (bits 6-7) and the function code or job kind (bits 0-3).
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "link/Link.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

// The report folder, emptied after every input.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = base + "/oebus_fuzzXXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made ? made : base) + "/";
  }();
  return folder;
}
void Empty(const std::string& folder) {
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink((folder + e->d_name).c_str());
    closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock(1425990600);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  d.portState = PORT_CONNECTED;
  d.ringWaitMs = 0;  // nobody reads the messages
  const std::string devstr = "SERNUMB=NEWDEV_1 REVERS=0 PATH=" + Folder();
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>(devstr.c_str()));
  d.AddDevInfoEx(dev);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 28;
  d.curDev = dev;
  const int code = 1 + (data[0] & 15) % 14;
  switch (data[0] >> 6) {
    case 0:
      d.rx.assign(data + 1, data + size);
      p->oePos = 1425168000;
      p->oeEnd = 1425990600;
      p->oeMore = data[0] & 0x30;
      d.OE22Bus(dev, code, 0.0);
      break;
    case 1: {
      // 0x55, three bytes, length, code, the input, the check.
      if (size - 1 > 247) return 0;
      std::vector<unsigned char> f = {0x55, 1, 0, 0, static_cast<unsigned char>(size + 7),
                                      static_cast<unsigned char>(code)};
      f.insert(f.end(), data + 1, data + size);
      const uint16_t crc = CheckCRC(f.data(), static_cast<int>(f.size()));
      f.push_back(static_cast<unsigned char>(crc));
      f.push_back(static_cast<unsigned char>(crc >> 8));
      d.OEBusAnswer(dev, code, f.data(), static_cast<int>(f.size()));
      break;
    }
    default:
      dev->readPtr = 1425990600 - 86400 * (data[0] & 3);
      d.QueAdd(dev, 4001, 1425990600 - 3600 * (data[0] & 7));
      d.rx.assign(data + 1, data + size);
      d.OE22BusLP(dev, 3 + (data[0] & 7));
      break;
  }
  Empty(Folder());
  return 0;
}
