// Report files of the flow computers, in the device's PATH folder.
#include "Izodr.h"

std::unique_ptr<ReportFile> IzodrReport(PelvarDriver* d, _devdef* dev, int kind, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  return std::make_unique<ReportFile>(*d, dev->id, p->PATH, p->serial[0] ? p->serial : p->SERNUMB, kind, time);
}
