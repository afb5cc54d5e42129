// Value lines and merged answers from outside: reading ends in a value or an
// error text, never a crash.
#include <cstdint>
#include <string>

#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the period: none, half an hour, a day or a month.
  static const uint32_t kPeriods[] = {0, 1800, 1, 2};
  const uint32_t period = kPeriods[data[0] & 3];
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    ReadValueLine(line.c_str(), 1435795200, period, [](uint32_t, const char*, size_t) {});
  } catch (const TsError&) {
  }
  // The same text as the line of a par merged into an answer.
  try {
    zelxml out;
    zelxml in;
    xmlNodePtr dev = in.CreateChildByKey(in.Root(), "device", "serialnumb", "S");
    xmlNodePtr par = in.CreateChildByKey(dev, "par", "memind", "1");
    in.SetPropA(par, "period", period);
    in.SetContent(in.NodeCreate(par, "v"), line.c_str());
    _XmlMerge(&out, out.Root(), in.Root(), nullptr, nullptr);
  } catch (const TsError&) {
  }
  return 0;
}
