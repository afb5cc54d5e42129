// Report files of the gas correctors and flow computers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ReportFile.h"
#include "devface.h"
#include "times.h"

namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The folder is put in front as it stands, so it must end with its separator. Folder "/r/", serial
// "AB 12/3" and form 5 give "/r/AB123_05_" and the time stamp.
std::string ReportName(const char* folder, const char* serial, int form, uint32_t time) {
  std::string name(folder);
  const size_t start = name.size();
  for (const char* c = serial; *c; ++c)
    if (NameChar(*c)) name.push_back(*c);
  if (name.size() == start) name.push_back('_');
  char stamp[64];
  FormatTime(stamp, "%y%m%d_%H%M%S", time);
  char tail[96];
  snprintf(tail, sizeof tail, "_%02d_%s.txt", form, stamp);
  return name.append(tail);
}

ReportFile::ReportFile(driver& d, uint16_t devid, const char* folder, const char* serial, int form, uint32_t time)
    : d_(d), devid_(devid), form_(form), time_(time) {
  name_ = ReportName(folder, serial, form, time);
  f_ = std::fopen(name_.c_str(), "w");
  if (!f_) d_.DLLMessage(MSG_ERROR, "Не удалось создать файл отчета %s: %s", name_.c_str(), strerror(errno));
}

ReportFile::ReportFile(driver& d, uint16_t devid, const char* folder) : d_(d), devid_(devid), folder_(folder) {
  std::string pattern = folder_ + "LOGXXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    // mkstemp creates the file for its owner alone; fchmod opens it to the group as well,
    // independent of the umask.
    fchmod(fd, 0660);
    f_ = fdopen(fd, "w");
    // A descriptor that fdopen did not take over still has to be closed here; after success fclose
    // closes it.
    if (!f_) close(fd);
    // Set even when fdopen failed, so that the block below deletes the file just created.
    temp_ = pattern;
  }
  if (!f_) {
    d_.DLLMessage(MSG_ERROR, "Не удалось создать файл отчета %s: %s", pattern.c_str(), strerror(errno));
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }
}

ReportFile::~ReportFile() {
  if (f_) std::fclose(f_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

void ReportFile::Printf(const char* fmt, ...) {
  if (!f_) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f_, fmt, ap);
  va_end(ap);
}

// Callers must have checked f_. The error flag is read before fclose, which ends the stream, and
// the result of fclose counts too, since buffered text may fail only when it is flushed there.
// Clearing f_ keeps the destructor from closing again.
bool ReportFile::Finish() {
  const bool bad = std::ferror(f_) != 0;
  const bool closed = std::fclose(f_) == 0;
  f_ = nullptr;
  if (bad || !closed) {
    d_.DLLMessage(MSG_ERROR, "Ошибка записи файла отчета %s", (temp_.empty() ? name_ : temp_).c_str());
    return false;
  }
  return true;
}

bool ReportFile::Close(bool announce) {
  // An empty temp_ marks a report opened under its final name; a temporary one is refused here and
  // stays open.
  if (!f_ || !temp_.empty()) return false;
  if (!Finish()) return false;
  if (announce)
    d_.DLLMessage(MSG_KERNEL, "LOGS=%u LOGTYPE=%d DT=%u LOGDATA=\"%s\"", devid_, form_, time_,
                  Quoted(name_.c_str()).c_str());
  return true;
}

bool ReportFile::Close(const char* serial, int form, uint32_t time) {
  if (!f_ || temp_.empty()) return false;
  // Finished even for form 0, so the file is closed before it is deleted.
  const bool written = Finish();
  if (!written || form == 0) {
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  form_ = form;
  time_ = time;
  name_ = ReportName(folder_.c_str(), serial, form, time);
  // The temporary file lies in the report's own folder, hence on the same file system, which
  // rename needs.
  if (rename(temp_.c_str(), name_.c_str()) != 0) {
    d_.DLLMessage(MSG_ERROR, "Не удалось записать файл отчета %s: %s", name_.c_str(), strerror(errno));
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  temp_.clear();
  d_.DLLMessage(MSG_KERNEL, "LOGS=%u LOGTYPE=%d DT=%u LOGDATA=\"%s\"", devid_, form_, time_,
                Quoted(name_.c_str()).c_str());
  return true;
}
