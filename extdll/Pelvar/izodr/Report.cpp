// Report files of the flow computers: named after the device's serial, the
// sheet's number and a time, in the device's PATH folder.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "Izodr.h"
#include "times.h"

std::string IzodrReportName(const char* folder, const char* serial, int kind, uint32_t time) {
  // The serial comes from the device: only plain name characters reach the
  // file name, so it stays inside the folder.
  std::string part;
  for (const char* c = serial; *c; ++c)
    if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-')
      part.push_back(*c);
  if (part.empty()) part.assign(1, '_');
  char stamp[64];
  FormatTime(stamp, "%y%m%d_%H%M%S", time);
  char tail[96];
  snprintf(tail, sizeof tail, "_%02d_%s.txt", kind, stamp);
  return std::string(folder) + part + tail;
}

IzodrReport::IzodrReport(PelvarDriver* d, _devdef* dev, int kind, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  name_ = IzodrReportName(p->PATH, p->serial[0] ? p->serial : p->SERNUMB, kind, time);
  f_ = std::fopen(name_.c_str(), "w");
  if (!f_) d->DLLMessage(MSG_ERROR, "Ошибка %d создания файла отчета %s: %s", errno, name_.c_str(), strerror(errno));
}

IzodrReport::~IzodrReport() { Close(); }

void IzodrReport::Print(const char* format, ...) {
  if (!f_) return;
  va_list ap;
  va_start(ap, format);
  if (std::vfprintf(f_, format, ap) < 0) failed_ = true;
  va_end(ap);
}

bool IzodrReport::Close() {
  if (!f_) return false;
  const bool ok = std::fclose(f_) == 0 && !failed_;
  f_ = nullptr;
  return ok;
}
