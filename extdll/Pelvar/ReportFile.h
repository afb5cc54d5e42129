// Report files of the gas correctors and flow computers: written in the
// device's PATH folder, each announced to the kernel with a LOGS line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class driver;

// The name of a report file: "%s%s_%02d_%s.txt" (folder, serial, form, time
// as "%y%m%d_%H%M%S"); of the serial, which comes from the device, only
// [A-Za-z0-9_-] is kept, "_" when nothing is left.
std::string ReportName(const char* folder, const char* serial, int form, uint32_t time);

// One report file named by ReportName. A file of that name is replaced. A
// file that cannot be created or written gets an error line and no LOGS
// line; its text goes nowhere.
class ReportFile {
 public:
  ReportFile(driver& d, uint16_t devid, const char* folder, const char* serial, int form, uint32_t time);
  // A report whose name is known only at its end: written to a temporary
  // file "LOG......" in the folder, which Close(serial, form, time) renames
  // over the report in one step.
  ReportFile(driver& d, uint16_t devid, const char* folder);
  // Closes a file still open, without LOGS line; a temporary file is deleted.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  bool ok() const { return f_ != nullptr; }
  const std::string& name() const { return name_; }
  __attribute__((format(printf, 2, 3))) void Printf(const char* fmt, ...);
  // Closes the file and, when `announce`, tells the kernel: "LOGS=%u
  // LOGTYPE=%d DT=%u LOGDATA=\"%s\"": true when it was written whole.
  bool Close(bool announce = true);
  // The temporary file's end: renamed to the report of serial, form and
  // time and told as Close() does; with form 0 only deleted (false).
  bool Close(const char* serial, int form, uint32_t time);

 private:
  bool Finish();

  driver& d_;
  uint16_t devid_;
  int form_ = 0;
  uint32_t time_ = 0;
  std::string folder_;
  std::string temp_;  // the temporary file while it exists
  std::string name_;
  std::FILE* f_ = nullptr;
};
