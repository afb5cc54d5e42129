// XML jobs that move whole tables: every row of a table read straight from
// the SQLite file, as text that tells NULL, '' and numbers apart, to compare
// a database before and after a round trip.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "db/CheckDBfull.h"
#include "base/mem.h"
#include "tests/TesmoraXmlFixture.h"

class TableRowsTest : public XmlJobTest {
 public:
  using Rows = std::vector<std::string>;
  using Tables = std::map<std::string, Rows>;

  // The rows of a table, each as its values joined by '|', in sorted order.
  Rows TableRows(const char* db, const std::string& table) {
    Rows out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(DbFile(db).c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10000);  // the kernel may be writing
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, ("SELECT * FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::string row;
          for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c) row += '|';
            row += Cell(st, c);
          }
          out.push_back(row);
        }
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    std::sort(out.begin(), out.end());
    return out;
  }
  Tables AllRows(const char* db, const tblst* set) {
    Tables out;
    for (const tblst* t = set; t->name; ++t) out[t->name] = TableRows(db, t->name);
    return out;
  }
  // A BLOB cell in its stored (packed) form, as the kernel stores a file.
  void PutBlob(const char* dsn, const std::string& sql, const std::string& bytes) {
    tesmora db;
    db.Open(dsn);
    mem m;
    MemInit(&m);
    MemAdd(&m, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(db.PutFile(sql.c_str(), &m), 1) << sql;
    MemFree(&m);
  }
  // The answer of a job as CP1251 text.
  std::string Answer(const std::string& path) { return Utf8ToCp1251(Read(path)); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  static std::string Cell(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(st, c));
      case SQLITE_FLOAT: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, c));
        return buf;
      }
      case SQLITE_TEXT:
        return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                 sqlite3_column_bytes(st, c)) + "'";
      default: {
        std::string hex = "x";
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, c));
        for (int i = 0; i < sqlite3_column_bytes(st, c); ++i) {
          char b[4];
          std::snprintf(b, sizeof b, "%02x", p[i]);
          hex += b;
        }
        return hex;
      }
    }
  }
};
