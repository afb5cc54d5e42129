// Report sheets of an Izodr computer (type 30): the identity check and the
// decoder of every sheet kind over any text end with a result, never a
// crash or a read outside the sheet. The first byte picks the kind and the
// settlement hour; the rest is the sheet, one line per line feed, in the
// computer's code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Clock.h"
#include "Pelvar.h"
#include "izodr/Izodr.h"
#include "tests/DeviceFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock(1710417600);
  ts::ScopedClock scoped(&clock);
  PelvarDriver d;
  d.ringWaitMs = 0;
  _devdef* dev = d.AddDevInfo(1, WithPath("SERNUMB=NEWDEV_1").c_str());
  d.AddDevInfoEx(dev);
  PelvarDriver::Plc(dev)->type = 30;
  d.curDev = dev;
  const int kind = data[0] % 10;
  IzodrSheet sheet;
  sheet.hour = (data[0] >> 4) % 24;
  sheet.reportTime = 1710417600;
  std::string line;
  for (size_t i = 1; i < size && sheet.lines.size() < kIzodrSheetLines; ++i) {
    if (data[i] != '\n') {
      line += data[i] ? static_cast<char>(data[i]) : ' ';
      continue;
    }
    std::string text = line;
    Lat2Rus(text.data(), line.c_str());
    text.resize(std::char_traits<char>::length(text.c_str()));
    sheet.lines.push_back(text);
    line.clear();
  }
  sheet.count = static_cast<int>(sheet.lines.size());
  if (sheet.count < 5) return 0;
  sheet.AddBlankLines();
  sheet.fileLines = sheet.count;
  IzodrIdentity id;
  if (kind != 9 && !IzodrIdentify(&sheet, &id)) return 0;
  IzodrDecode(&d, dev, kind, &sheet);
  return 0;
}
