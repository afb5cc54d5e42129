// Report files of the gas correctors and flow computers.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "OE22.h"
#include "devface.h"
#include "times.h"

namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The folder goes in front unchanged, so it must end with its own separator; form 7 appears as
// "_07_".
ReportFile::ReportFile(driver& d, uint16_t devid, const char* folder, const char* serial, int form, uint32_t time)
    : d_(d), devid_(devid), form_(form), time_(time) {
  std::string safe;
  // A serial "12/3 4" becomes "1234", so it cannot add a path component.
  for (const char* c = serial; *c; ++c)
    if (NameChar(*c)) safe += *c;
  char stamp[64];
  FormatTime(stamp, "%y%m%d_%H%M%S", time);
  char form2[16];
  snprintf(form2, sizeof form2, "%02d", form);
  name_ = std::string(folder) + safe + "_" + form2 + "_" + stamp + ".txt";
  // An existing file of the same name is emptied.
  f_ = std::fopen(name_.c_str(), "w");
  if (!f_) d_.DLLMessage(MSG_ERROR, "Не удалось создать файл отчета %s: %s", name_.c_str(), strerror(errno));
}

// Reached with the file still open, this closes it without announcing it to the kernel.
ReportFile::~ReportFile() {
  if (f_) std::fclose(f_);
}

void ReportFile::Printf(const char* fmt, ...) {
  if (!f_) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f_, fmt, ap);
  va_end(ap);
}

bool ReportFile::Close() {
  if (!f_) return false;
  // Read before fclose, which ends the stream; fclose flushes the buffered rest, so its result
  // counts too.
  const bool bad = std::ferror(f_) != 0;
  const bool closed = std::fclose(f_) == 0;
  // Keeps the destructor from closing twice and turns later Printf calls into no-ops.
  f_ = nullptr;
  if (bad || !closed) {
    d_.DLLMessage(MSG_ERROR, "Ошибка записи файла отчета %s", name_.c_str());
    return false;
  }
  d_.DLLMessage(MSG_KERNEL, "LOGS=%u LOGTYPE=%d DT=%u LOGDATA=\"%s\"", devid_, form_, time_,
                Quoted(name_.c_str()).c_str());
  return true;
}
