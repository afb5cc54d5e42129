// A private ODBC configuration for the tests of one process: ODBCSYSINI and
// ODBCINI point into a folder of its own, whose odbcinst.ini lists the
// installed drivers and whose odbc.ini holds the system data sources. The
// driver manager reads the folder's name once per process, so every test of
// a process shares the folder; it is removed when the process ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tk {

class OdbcIni {
 public:
  // The PostgreSQL driver (narrow texts) and the SQLite one.
  static constexpr const char* kPgDriver = "PostgreSQL ANSI";
  static constexpr const char* kPgUnicodeDriver = "PostgreSQL Unicode";
  static constexpr const char* kSqliteDriver = "SQLite3";
  // The SQLite driver once more, under a description that the FIREBIRD
  // kind accepts: a real driver for the kind's dialect and data sources.
  static constexpr const char* kSqliteFirebirdDriver = "SQLite3 as FIREBIRD";
  // The MariaDB driver under a description that the MYSQL kind accepts.
  static constexpr const char* kMariaDriver = "MariaDB Connector for MySQL";
  // Entry read back to prove the driver manager uses this folder.
  static constexpr const char* kMarker = "TesmoraTestConfig";

  using Attrs = std::vector<std::pair<std::string, std::string>>;

  // Sets the environment on the first call (before any ODBC call of the
  // process) and writes the standard driver list.
  static OdbcIni& Get();

  const std::string& dir() const { return dir_; }
  std::string sourcesFile() const { return dir_ + "/odbc.ini"; }
  std::string driversFile() const { return dir_ + "/odbcinst.ini"; }

  // The standard drivers (those installed) and no data sources.
  void Reset();
  // Replaces the driver list: description -> library (need not exist).
  void SetDrivers(const Attrs& drivers);
  // Adds a system data source of `driver` with these attributes.
  void AddSource(const std::string& name, const std::string& driver, const Attrs& attrs);
  std::string Sources() const;
  // The library of an installed driver ("" when it is not installed).
  static std::string DriverLibrary(const char* file);

  ~OdbcIni();

 private:
  OdbcIni();
  void Changed();
  std::string dir_;
};

}  // namespace tk
