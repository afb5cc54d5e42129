// Configuration sessions on a fresh installation for the tests of device and
// parameter creation and of the command lines: the cache loaded from
// TesmoraCNF, a data and a configuration session with throwing switched off.
#pragma once

#include <string>
#include <vector>

#include "cache/Atoms.h"
#include "ConsumerFixture.h"
#include "cache/GetOIdInfo.h"
#include "main/OidStr.h"
#include "cache/PostRing.h"

class CommandTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Connections(ConnId,Name,DLL) VALUES (7,'Line seven','Pelvar.dll'),(8,'Line eight','Pelvar.dll');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,IsActive,Flags) VALUES
 (4,0,'SN4','Meter four',8,1,0),(5,0,'555','Meter five',0,1,0),(6,0,'LOCKED','Locked',0,1,1);
INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES (100,0,0,'Folder 555','555');
)");
    data_.SetThrow(0);
    cnf_.SetThrow(0);
    ASSERT_EQ(data_.Open("Tesmora"), 1);
    Load();
  }
  void TearDown() override {
    data_.Close();
    cnf_.Close();
    ConsumerTest::TearDown();
  }

  void Load() {
    for (uint32_t kind : {kKindDevice, kKindParam, kKindConn}) ASSERT_EQ(GetOIdInfo(&cnf_, kind), 1);
  }
  // Rows of a query on the configuration database, each as "a|b|c".
  std::vector<std::string> Rows(const char* db, const char* sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(DbFile(db).c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10000);  // the kernel may be writing
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::string row;
          for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
          }
          out.push_back(row);
        }
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
  }
  std::vector<std::string> Cnf(const char* sql) { return Rows("TESMORACNF", sql); }
  std::vector<std::string> Data(const char* sql) { return Rows("TESMORA", sql); }

  // Carries out one command line as the main thread does; the answer written
  // into the atom ("" when the poster does not wait).
  std::string Send(const char* line, uint32_t conn = 0, bool wait = true) {
    const uint16_t atom = MyAddAtom(line);
    EXPECT_NE(atom, 0);
    cashpost p{};
    p.oid = kPostString | conn;
    p.value.lo = atom;
    p.value.hi = wait ? 1 : 0;
    OidStrProcess(&data_, &cnf_, p);
    char buf[64] = "";
    MyGetAtomName(atom, buf, sizeof buf);
    MyDeleteAtom(atom);
    return buf;
  }

  tesmora data_;
  tesmora cnf_;
};
