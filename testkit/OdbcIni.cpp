/*
 * Writes a throw-away ODBC set-up into a temporary folder and points the driver manager at it
 * through environment variables. The first Get makes the folder, sets the variables and calls
 * Reset, so it must come before the process's first ODBC call. SetDrivers rewrites the driver
 * file, AddSource appends to the source file, and both finish with Changed so that the installer
 * library drops what it remembers. The lists live in the files alone: the object keeps just the
 * folder's name, and Sources reads the file back.
 */
#include "OdbcIni.h"

#include <strings.h>

#include <odbcinst.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tk {

// The first readable match in the order of the list wins; Reset leaves out a driver whose path
// comes back empty.
std::string OdbcIni::DriverLibrary(const char* file) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                          "/usr/lib64", "/usr/local/lib"}) {
    const std::string path = std::string(dir) + "/" + file;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

OdbcIni& OdbcIni::Get() {
  static OdbcIni ini;
  return ini;
}

OdbcIni::OdbcIni() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tsodbc_XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The last argument 1 overwrites a value inherited from the caller's shell, which would
  // otherwise lead to the real configuration.
  setenv("ODBCSYSINI", dir_.c_str(), 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", (dir_ + "/odbc.user.ini").c_str(), 1);
  Reset();
}

OdbcIni::~OdbcIni() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void OdbcIni::Reset() {
  Attrs drivers;
  const std::string pg = DriverLibrary("psqlodbca.so");
  const std::string pgw = DriverLibrary("psqlodbcw.so");
  const std::string lite = DriverLibrary("libsqlite3odbc.so");
  const std::string maria = DriverLibrary("libmaodbc.so");
  if (!pg.empty()) drivers.emplace_back(kPgDriver, pg);
  if (!pgw.empty()) drivers.emplace_back(kPgUnicodeDriver, pgw);
  if (!lite.empty()) {
    drivers.emplace_back(kSqliteDriver, lite);
    // The same library is listed under two descriptions, so one installed file yields two drivers.
    drivers.emplace_back(kSqliteFirebirdDriver, lite);
  }
  if (!maria.empty()) drivers.emplace_back(kMariaDriver, maria);
  // An unnamed stream truncates the file and closes it at once: sources of an earlier test are
  // gone before the new driver list is announced.
  std::ofstream(sourcesFile(), std::ios::trunc);
  std::ofstream(dir_ + "/odbc.user.ini", std::ios::trunc);
  SetDrivers(drivers);
}

namespace {
bool IsPgDriver(const std::string& name) { return name == OdbcIni::kPgDriver || name == OdbcIni::kPgUnicodeDriver; }
}  // namespace

void OdbcIni::SetDrivers(const Attrs& drivers) {
  {
    std::ofstream out(driversFile(), std::ios::trunc);
    out << "[ODBC]\n" << kMarker << "=1\n";
    // The driver manager's trace of every call, for a failure to look into.
    if (const char* trace = std::getenv("TESMORA_ODBC_TRACE"); trace && *trace)
      out << "Trace=Yes\nTraceFile=" << trace << "." << getpid() << "\n";
    out << "\n";
    for (const auto& [name, lib] : drivers) out << "[" << name << "]\nDriver=" << lib << "\nUsageCount=1\n\n";
  }
  // The inner block has closed the stream by now, so the whole text is in the file before the
  // installer library touches it.
  Changed();
}

void OdbcIni::AddSource(const std::string& name, const std::string& driver, const Attrs& attrs) {
  {
    std::ofstream out(sourcesFile(), std::ios::app);
    out << "[" << name << "]\nDriver=" << driver << "\n";
    for (const auto& [key, value] : attrs) out << key << "=" << value << "\n";
    // No trace file of the driver's for each process that connects.
    if (IsPgDriver(driver)) {
      // Keys are compared without regard to case: a caller's "commlog" suppresses the default
      // CommLog=0 and leaves one entry for the setting.
      auto given = [&attrs](const char* key) {
        for (const auto& a : attrs)
          if (strcasecmp(a.first.c_str(), key) == 0) return true;
        return false;
      };
      if (!given("CommLog")) out << "CommLog=0\n";
      if (!given("Debug")) out << "Debug=0\n";
    }
    out << "\n";
  }
  Changed();
}

// The installer keeps what it read of the files until it writes one itself.
void OdbcIni::Changed() { SQLWritePrivateProfileString("ODBC", kMarker, "1", "odbcinst.ini"); }

std::string OdbcIni::Sources() const {
  std::ifstream in(sourcesFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tk
