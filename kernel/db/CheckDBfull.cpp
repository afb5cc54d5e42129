// Schemas of both databases, their check and repair at start-up.
#include "db/CheckDBfull.h"

#include <strings.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "base/ThrLog.h"
#include "db/TsEngine.h"
#include "TsError.h"
#include "db/tesmoradb.h"

// ---- schemas ----

#define K(n) {n, kColId, nullptr, kColKey | kColNotNull}
// Columns made with I, R, B and T carry no flags and so accept NULL; K and TK columns are both key
// and NOT NULL. A list may hold several key entries, which CreateTableSql then joins into one
// composite key.
#define I(n) {n, kColId, nullptr, 0}
#define R(n) {n, kColR8, nullptr, 0}
#define B(n) {n, kColBlob, nullptr, 0}
#define T(n, t) {n, kColLiteral, t, 0}
#define TK(n, t) {n, kColLiteral, t, kColKey | kColNotNull}
// The loops over a column list stop at a null name, not at a count, so a list without this entry
// would be read past its end.
#define END {nullptr, 0, nullptr, 0}

namespace {

const _coldef TblTB_Connections[] = {K("ConnId"), I("IsBranch"), I("Parent"), T("DLL", "varchar(255)"),
                                     T("IniStr", "varchar(255)"), T("Name", "varchar(128)"), I("ModId"),
                                     I("TmCreate"), I("TmModif"), END};

const _coldef TblTB_Objects[] = {
    K("ObjId"),    I("Type"),      I("Parent"),      I("DevId"),      T("Name", "varchar(255)"),
    I("MemInd"),   T("ShortName", "varchar(64)"),    I("TarifId"),    I("Period"),
    I("Calc"),     I("CalcId"),    R("Koeff"),       I("DimId"),      T("Formula", "varchar(255)"),
    I("Accu"),     I("EnableReact"), R("Min1"),      R("Min2"),       R("Max1"),
    R("Max2"),     I("ReactAlrm"), I("ReactWarn"),   I("ReactNorm"),  I("Time1"),
    I("Time2"),    I("HashId"),    I("DisableTrend"), T("obis", "varchar(32)"), I("CountLim"),
    I("DcPoint"),  I("EnCarry"),   I("TmCreate"),    I("TmModif"),    I("HiCount"),
    I("FillF"),    R("FillVal"),   END};

const _coldef TblTB_Devices[] = {
    K("DevId"),   I("IsBranch"), I("Parent"),   I("DevNum"),   I("Type"),
    I("SubType"), T("SerialNumb", "varchar(64)"), T("Name", "varchar(128)"), I("ConnId"),
    T("ConnStr", "varchar(255)"), I("ConnId2"), T("ConnStr2", "varchar(255)"), I("IsActive"),
    I("Flags"),   I("FirstDay"), I("ModId"),    I("LQlim0"),   I("ReactOFF"),
    I("ReactON"), I("EnableAuto"), I("TmFrom"), I("TmCreate"), I("TmModif"),
    B("Notes"),   END};

const _coldef TblTB_Tarif[] = {K("TarifId"),         I("IsBranch"),  I("Parent"),  T("Name", "varchar(128)"),
                               T("Selector", "char(50)"), I("TmCreate"), I("TmModif"), END};

const _coldef TblTB_Dim[] = {K("DimId"), I("IsBranch"), I("Parent"), I("Code"), T("Name", "varchar(32)"),
                             T("LongName", "varchar(128)"), I("TmCreate"), I("TmModif"), END};

const _coldef TblTB_User[] = {K("UserId"),  I("IsBranch"), I("Parent"),   T("Name", "varchar(32)"),
                              T("ShName", "varchar(16)"), T("Passw", "varchar(32)"), I("Rights"),
                              I("RightsCS"), I("Exist"),   I("GroupId"),  I("TmCreate"),
                              I("TmModif"), END};

const _coldef TblTB_Groups[] = {K("GroupId"),     T("Name", "varchar(128)"), T("Description", "varchar(255)"),
                                I("ObjectsACLCS"), I("ReportsACLCS"),        I("Exist"),
                                I("TmCreate"),    I("TmModif"),             END};

// Two K entries give the composite key PRIMARY KEY(GroupId,ObjId), so the same pair can't be
// stored twice and neither column is auto-incremented.
const _coldef TblTB_ObjectsACL[] = {K("GroupId"), K("ObjId"), END};

const _coldef TblTB_ReportsACL[] = {K("GroupId"), K("RepId"), END};

const _coldef TblTB_Reports[] = {K("RepId"),   I("Type"),     I("Parent"), T("Name", "varchar(255)"),
                                 T("FileName", "varchar(64)"), T("Media", "varchar(16)"),
                                 T("EditCmd", "varchar(255)"), T("RunCmd", "varchar(255)"), I("UserId"),
                                 I("TmCreate"), I("TmEdit"),  B("Source"), END};

const _coldef TblTB_Strings[] = {K("Part"), K("TextId"), T("Name", "varchar(128)"), T("Comment", "varchar(255)"),
                                 B("BinData"), END};

const _coldef TblTB_Reactions[] = {K("ReactId"), I("IsBranch"), I("Parent"), T("Name", "varchar(128)"),
                                   I("EvType"),  I("TxtColor"), I("Acust"),  I("RFlags"),
                                   I("AlrId"),   I("TmCreate"), I("TmModif"), END};

const _coldef TblTB_Alarms[] = {K("AlrId"),   I("TmFrom"),  I("TmTo"),    T("WeekDays", "varchar(16)"),
                                I("PostId1"), I("PostId2"), I("PostId3"), END};

const _coldef TblTB_Post[] = {K("PostId"), T("Media", "varchar(16)"), I("ModId"), T("WorkZone", "varchar(16)"),
                              T("Link", "varchar(255)"), I("TryRetry"), I("TryAfter"), END};

const _coldef TblTB_Sheduler[] = {
    K("DispId"),   I("IsBranch"), I("Parent"),   T("ShName", "varchar(255)"), T("Name", "varchar(255)"),
    I("IsActive"), I("StartTime"), I("StartMode"), I("TryRetry"),            I("TryAfter"),
    I("TryEvery"), I("StopTime"), I("ReactId0"), I("ReactId1"),              I("XmlAction"),
    T("XmlOption", "varchar(255)"), T("InputFile", "varchar(255)"), I("TmCreate"), I("TmModif"),
    B("DocInput"), END};

const _coldef TblTB_Modems[] = {
    K("ModId"),  I("IsBranch"), I("Parent"), T("Name", "varchar(128)"), I("Share"),
    T("Frame", "varchar(8)"), T("Flow", "varchar(8)"), T("InitStr", "varchar(255)"), I("Port"),
    I("Speed"),  I("NewSpeed"), T("Mode", "char(1)"), T("UsageType", "char(1)"), T("LogFile", "varchar(255)"),
    I("Lim1"),   I("Lim2"),     I("TmCreate"), I("TmModif"), END};

const _coldef TblTB_Depend[] = {K("ObjId"), K("VarNumb"), I("BaseId"), I("DT"), R("Koef"), END};

// The text key PrpKey makes this key composite, so Id gets no auto-increment here and rows must be
// inserted with their own Id.
const _coldef TblTB_Prop[] = {K("Id"), TK("PrpKey", "varchar(16)"), T("PrpName", "varchar(255)"),
                              T("PrpType", "char(1)"), T("PrpVal", "varchar(255)"), I("TmCreate"),
                              I("TmModif"), END};

const _coldef TblTB_Points[] = {K("PntId"), I("BaseDevId"), I("BranchId"), END};

const _coldef TblTB_Chan[] = {K("ChanId"), I("IsPrimary"), I("ObjId"), I("ParentId"), I("MainSrcId"),
                              I("Period"), I("DecPnt"),    R("Koef"),  T("AltName", "varchar(255)"), END};

const _coldef TblDevLogs[] = {K("DevId"), K("DT"), K("Lev"), K("Code"), T("Text", "varchar(255)"), END};

const _coldef TblLogs[] = {K("DevId"), K("DT"), K("LogType"), I("ExCode"), I("TmDel"), B("LogData"), END};

const _coldef TblCurrent[] = {K("ObjId"), I("DT"),     R("Val"), I("Attr"), I("EvState"),
                              T("EvText", "varchar(255)"), I("EvDT"), END};

const _coldef TblTrend[] = {K("ObjId"), K("DT"), R("Val"), I("Attr"), I("DT2"), END};

const _coldef TblTrend2[] = {K("ObjId"), K("DT"), I("CNT"), I("DT2MIN"), I("DT2MAX"), R("Par"), B("DATABLOCK"), END};

const _coldef TblTrend4[] = {K("ObjId"), K("DT"), I("CNT"), I("DT2MIN"), I("DT2MAX"), B("DATABLOCK"), END};

}  // namespace

#undef K
#undef I
#undef R
#undef B
#undef T
#undef TK
#undef END

// RunVerify walks this list in order while TesmoraCNF is open. A new column added to one of these
// lists reaches existing databases at the next check, through ALTER TABLE.
const tblst TblsTESMORACNF[] = {
    {"TB_Connections", TblTB_Connections},
    {"TB_Objects", TblTB_Objects},
    {"TB_Devices", TblTB_Devices},
    {"TB_Tarif", TblTB_Tarif},
    {"TB_Dim", TblTB_Dim},
    {"TB_User", TblTB_User},
    {"TB_Groups", TblTB_Groups},
    {"TB_ObjectsACL", TblTB_ObjectsACL},
    {"TB_ReportsACL", TblTB_ReportsACL},
    {"TB_Reports", TblTB_Reports},
    {"TB_Strings", TblTB_Strings},
    {"TB_Reactions", TblTB_Reactions},
    {"TB_Alarms", TblTB_Alarms},
    {"TB_Post", TblTB_Post},
    {"TB_Sheduler", TblTB_Sheduler},
    {"TB_Modems", TblTB_Modems},
    {"TB_Depend", TblTB_Depend},
    {"TB_Prop", TblTB_Prop},
    {"TB_Points", TblTB_Points},
    {"TB_Chan", TblTB_Chan},
    {nullptr, nullptr},
};

const tblst TblsTESMORA[] = {
    {"DevLogs", TblDevLogs}, {"Logs", TblLogs},     {"Current", TblCurrent},
    {"Trend", TblTrend},     {"Trend2", TblTrend2}, {"Trend4", TblTrend4},
    {nullptr, nullptr},
};

// ---- checks ----

namespace {

// Kind codes of the engines that get an auto-increment key.
constexpr int kKindSqlite = 0xB00;
constexpr int kKindMySql = 0x400;

// The table's existing columns.
std::vector<TsColInfo> Describe(_qodbc* q, const char* table) {
  // The buffer is allocated at full capacity because the engine fills a plain array, then it is
  // cut to the rows delivered. The clamp matters when the engine reports more than 500: resize
  // would otherwise append blank entries.
  std::vector<TsColInfo> def(kMaxDBDef);
  // An engine without GetTableInfo is handled like a failed description and raises the block's
  // error text. Returning an empty list instead would make CheckTable take the table for a missing
  // one and try to create it.
  const int n = Engine.GetTableInfo ? Engine.GetTableInfo(q, table, def.data(), kMaxDBDef) : -1;
  if (n < 0) throw TsError(q->error);
  def.resize(n > kMaxDBDef ? kMaxDBDef : n);
  return def;
}

// tableSeen is only ever set to true, never cleared, so the caller starts it at false and can pass
// the same flag through several calls. The scan goes on after a match, which is harmless because
// both results only turn from false to true.
bool HasColumn(const std::vector<TsColInfo>& def, const char* table, const char* column, bool* tableSeen) {
  bool found = false;
  for (const TsColInfo& d : def) {
    if (strcasecmp(d.table, table) != 0) continue;
    if (tableSeen) *tableSeen = true;
    if (strcasecmp(d.column, column) == 0) found = true;
  }
  return found;
}

}  // namespace

const char* ColType(const _coldef& col) {
  switch (col.type) {
    case kColBlob:
      return BLOBtype;
    case kColR8:
      return R8type;
    case kColId:
      return IDtype;
    default:
      // A missing literal becomes an empty string because the callers append the result to a
      // std::string or print it with %s, and neither accepts null.
      return col.text ? col.text : "";
  }
}

// Keys are counted first because one key and several keys are written differently. For
// TB_ObjectsACL the result is CREATE TABLE TB_ObjectsACL(GroupId t NOT NULL,ObjId t NOT
// NULL,PRIMARY KEY(GroupId,ObjId)), with t standing for IDtype.
std::size_t CreateTableSql(const char* table, const _coldef* cols, char* out, std::size_t size) {
  int keys = 0;
  for (const _coldef* c = cols; c->name; ++c) keys += (c->flags & kColKey) != 0;
  std::string sql = std::string("CREATE TABLE ") + table + "(";
  for (const _coldef* c = cols; c->name; ++c) {
    if (c != cols) sql += ',';
    sql += c->name;
    sql += ' ';
    sql += ColType(*c);
    // A sole key is declared on the column itself, since SQLite accepts AUTOINCREMENT only
    // directly after PRIMARY KEY in a column definition. A text key or another engine gets the
    // plain PRIMARY KEY.
    if ((c->flags & kColKey) && keys == 1) {
      sql += " PRIMARY KEY";
      if (c->type == kColId && TypeSQL == kKindSqlite) sql += " AUTOINCREMENT";
      else if (c->type == kColId && TypeSQL == kKindMySql) sql += " AUTO_INCREMENT";
    }
    if (c->flags & kColNotNull) sql += " NOT NULL";
  }
  if (keys > 1) {
    sql += ",PRIMARY KEY(";
    bool first = true;
    for (const _coldef* c = cols; c->name; ++c) {
      if (!(c->flags & kColKey)) continue;
      if (!first) sql += ',';
      sql += c->name;
      first = false;
    }
    sql += ')';
  }
  sql += ')';
  // With a null buffer or size 0 the function just measures the statement.
  if (out && size) std::snprintf(out, size, "%s", sql.c_str());
  // This is the full length even when the copy was cut, as with snprintf, so a result of size or
  // more tells the caller that the text is incomplete.
  return sql.size();
}

// One description decides between three outcomes: nothing missing returns at once, a known table
// gets its missing columns one by one, and an unknown table is created whole. The session must
// already be open on the right database. Existing columns are matched by name alone, so a changed
// type in the schema doesn't alter them.
void CheckTable(tesmora* db, const char* table, const _coldef* cols) {
  ViewMessage2("Check table %s..", table);
  _qodbc* q = db->Block();
  if (!QValid(q)) throw TsError("CheckTable(): DSN not open");
  const std::vector<TsColInfo> def = Describe(q, table);
  bool exists = false;
  std::vector<const _coldef*> missing;
  // exists is filled as a side effect of these lookups. If the description holds no row for the
  // table, it stays false and all columns land in missing, which leads to CREATE TABLE below.
  for (const _coldef* c = cols; c->name; ++c)
    if (!HasColumn(def, table, c->name, &exists)) missing.push_back(c);
  if (missing.empty()) return;
  if (exists) {
    for (const _coldef* c : missing) {
      db->Flush();
      // The added column gets its type but not its key or NOT NULL flags. DEFAULT 0 makes later
      // inserts that leave out an id-type column store 0 rather than NULL; real, blob and literal
      // columns get no default.
      if (!db->Execute("ALTER TABLE %s ADD %s %s%s", table, c->name, ColType(*c),
                       c->type == kColId ? " DEFAULT 0" : ""))
        throw TsError(db->Error());
      db->Flush();
      FormatLog(0, "add %s to table %s", c->name, table);
    }
    return;
  }
  char sql[tesmora::kSqlSize];
  // A length equal to the buffer size is already too long, because the terminating zero needs one
  // byte. Stopping here keeps a cut statement from reaching the database.
  if (CreateTableSql(table, cols, sql, sizeof sql) >= sizeof sql) TsThrow("CheckTable(%s): statement too long", table);
  // The finished statement is passed as an argument, not as the format, so a percent sign in it
  // would not be taken for a conversion.
  if (!db->Execute("%s", sql)) throw TsError(db->Error());
  FormatLog(0, "create table %s", table);
}

// The type text goes unquoted into ALTER TABLE, so the whole string must match a known form. Case
// is ignored but blanks are not trimmed: "VARCHAR(64)" passes, while "varchar(64) x" and
// "numeric(10, 2)" are refused.
bool ColTypeAllowed(const char* type) {
  if (!type || !*type) return false;
  for (const char* word : {IDtype, R8type, BLOBtype})
    if (strcasecmp(type, word) == 0) return true;
  static const char* const kPlain[] = {"integer", "int",  "smallint", "bigint", "real",     "float",
                                       "double",  "double precision", "numeric", "decimal", "text",
                                       "blob",    "image", "date",    "time",   "datetime", "timestamp"};
  for (const char* word : kPlain)
    if (strcasecmp(type, word) == 0) return true;
  // Sized types: char(n), varchar(n), numeric(p[,s]), decimal(p[,s]).
  static const struct {
    const char* word;
    int maxNumbers;
  } kSized[] = {{"char", 1}, {"varchar", 1}, {"numeric", 2}, {"decimal", 2}};
  for (const auto& sized : kSized) {
    const size_t n = std::strlen(sized.word);
    // The bracket must follow the word directly, so "varchar2(10)" doesn't pass as varchar.
    if (strncasecmp(type, sized.word, n) != 0 || type[n] != '(') continue;
    const char* p = type + n + 1;
    // For "decimal(10,2)" the first round reads 10 and steps over the comma, and the second reads
    // 2 and accepts the closing bracket. For "varchar(10,2)" the single round ends at the comma
    // and the type is refused.
    for (int numbers = 1; numbers <= sized.maxNumbers; ++numbers) {
      const char* digits = p;
      while (*p >= '0' && *p <= '9') ++p;
      // A number needs one to five digits, so "char()" and "char(123456)" both fail.
      if (p == digits || p - digits > 5) return false;
      // The bracket must be the last character; with text after it, the comma test below refuses
      // the type.
      if (p[0] == ')' && p[1] == 0) return true;
      if (*p++ != ',') return false;
    }
    return false;
  }
  return false;
}

// Names and type are checked before any SQL is built, because identifiers and types can't be bound
// as parameters and are pasted into the statement.
int ColumnCheck(_qodbc* q, const char* table, const char* column, const char* type) {
  if (!QValid(q)) throw TsError("ColumnCheck(): DSN not open");
  if (!IsSqlIdent(table) || !IsSqlIdent(column))
    TsThrow("ColumnCheck(): bad table or column name '%s'.'%s'", table ? table : "", column ? column : "");
  if (!ColTypeAllowed(type)) TsThrow("ColumnCheck(): column type '%s' not allowed", type ? type : "");
  // No tableSeen flag is passed, so a missing table isn't told apart from a missing column: the
  // ALTER TABLE is still sent and the engine's refusal is thrown.
  if (HasColumn(Describe(q, table), table, column, nullptr)) return 1;
  char sql[512];
  std::snprintf(sql, sizeof sql, "ALTER TABLE %s ADD %s %s", table, column, type);
  const int r = ODBC_Execute(q, sql);
  if (!r) throw TsError(q->error);
  FormatLog(0, "TesmoraCNF: add %s to table %s", column, table);
  return r;
}

// Asking for a single column is enough, since a table that exists has at least one. Unlike
// Describe, a negative answer or an engine without GetTableInfo doesn't throw here but reads as 0.
int TableExist(_qodbc* q, const char* table) {
  if (!QValid(q)) throw TsError("TableExist(): DSN not open");
  if (!IsSqlIdent(table)) TsThrow("TableExist(): bad table name '%s'", table ? table : "");
  char name[64];
  std::snprintf(name, sizeof name, "%s", table);
  strupc(name);
  TsColInfo one[1];
  return Engine.GetTableInfo && Engine.GetTableInfo(q, name, one, 1) > 0 ? 1 : 0;
}

// RunVerify calls this after a failure with the table it was working on. Whatever goes wrong here
// is swallowed, so the repair can't replace the reason already reported.
void RepairTable(tesmora* db, const char* table) {
  if (TypeSQL != kKindMySql) return;
  try {
    ViewMessage2("MySQL : REPAIR TABLE %s", table);
    // The session may arrive with raising switched off, as RunVerify does before its purge. With
    // it on, a failed statement goes straight to the handler below instead of into the fetch loop.
    db->SetThrow(1);
    db->Execute("REPAIR TABLE %s", table);
    while (db->Fetch() == 0) {
      std::string type = db->GetString("Msg_type");
      FormatLog(0, "MySQL : REPAIR TABLE %s %s '%s'", table, type.c_str(), db->GetString("Msg_text"));
    }
  } catch (...) {
    Log(0, "@2RepairTable() error");
  }
}

// ---- start-up check ----

namespace {

// A check goes from kNotDone to kRunning, then to kDone if it passed or back to kNotDone if it
// failed, so a failure can be tried again.
enum { kNotDone = 0, kRunning = 1, kDone = 2 };
std::mutex gVerifyMutex;
std::condition_variable gVerifyDone;
// Read and written only under gVerifyMutex; gVerifyDone is signalled when it leaves kRunning.
int FVerifyDB = kNotDone;

}  // namespace

void ResetVerifyDB() {
  std::lock_guard<std::mutex> lock(gVerifyMutex);
  // A running check is left alone. Clearing kRunning here would let a second thread start its own
  // check alongside the first.
  if (FVerifyDB == kDone) FVerifyDB = kNotDone;
}

namespace {

// Runs the check itself: 1 passed, 0 failed (logged, `msg` filled).
// SQLite's own check of the open database: damaged pages are reported as an
// alarm naming the database instead of reading as missing rows later.
void CheckIntegrity(tesmora& db) {
  if (strcasecmp(SQLtypeVal, "SQLITE") != 0) return;
  // The start goes on: what can still be read stays available.
  const int throws = db.Throws();
  // With raising off, an error arrives as a return code and ends up in the logged text, so neither
  // damage nor a failed query makes RunVerify fail. The previous setting is restored afterwards.
  db.SetThrow(0);
  std::string found;
  // A failed query gives -1, which skips the loop and still reaches the error branch after it.
  int r = db.Execute("SELECT * FROM pragma_quick_check(5)") ? 0 : -1;
  while (r == 0 && (r = db.Fetch()) == 0) {
    const std::string line = db.GetString(1);
    // SQLite answers with the single row "ok" when it finds no problem, so that row must not count
    // as a finding.
    if (line == "ok") continue;
    if (!found.empty()) found += "; ";
    found += line;
  }
  // 100 marks the normal end of the rows. Any other code adds the database's error text after the
  // findings collected so far, separated by "; ".
  if (r != 100) found += found.empty() ? db.Error() : std::string("; ") + db.Error();
  db.SetThrow(throws);
  if (!found.empty())
    FormatLog(0, "@2_VerifyDB() : БД %s повреждена: %.1500s. Восстановите её из резервной копии", db.Dsn(),
              found.c_str());
}

// One session serves both databases in turn, configuration first. current and reason live outside
// the try block, since the repair and the message after it need to know where the work stopped and
// why.
int RunVerify(char* msg, std::size_t msgSize) {
  tesmora db;
  const char* current = "???";  // the table in work, for the repair
  const char* reason = nullptr;
  char text[1400];
  try {
    CheckTZone();
    ViewMessage("Open TesmoraCNF...");
    // Starting empty lets the throw below tell an engine that gave its own text from one that left
    // none or isn't bound.
    char check[1024] = "";
    if (!Engine.CheckDrivers || !Engine.CheckDrivers(SQLtypeVal, check, sizeof check))
      throw TsError(check[0] ? check : "no database engine");
    db.Open("TesmoraCNF");
    for (const tblst* t = TblsTESMORACNF; t->name; ++t) {
      current = t->name;
      CheckTable(&db, t->name, t->cols);
    }
    CheckIntegrity(db);
    ViewMessage("Open Tesmora ...");
    // From here the same session works on the data database, so the TesmoraCNF tables must be
    // finished before this call.
    db.Open("Tesmora");
    for (const tblst* t = TblsTESMORA; t->name; ++t) {
      current = t->name;
      CheckTable(&db, t->name, t->cols);
    }
    CheckIntegrity(db);
    ViewMessage("Чистка БД Tesmora ...");
    // The purge is optional: with raising off, its failure shows a message and the check still
    // passes.
    db.SetThrow(0);
    // TmDel is the time from which a log row may go: at time 1000 a row with 999 is deleted and
    // one with 1000 stays. Rows with a NULL TmDel also stay, since the comparison isn't true for
    // them.
    if (!db.Execute("DELETE FROM Logs WHERE TmDel<%d", static_cast<int>(ts::Now())))
      MessageBox2("ВНИМАНИЕ! При обработке таблицы Logs возникла ошибка '%s'\n"
                  "Остановите опрос устройств и выполните восстановление БД TESMORA\n",
                  db.Error());
    CloseMessage();
  } catch (const TsError& e) {
    // The text is copied out because e.what() is no longer valid once the handler ends, while
    // reason is used after it.
    std::snprintf(text, sizeof text, "%s: '%s'", db.Dsn(), e.what());
    reason = text;
  } catch (...) {
    reason = "unknown exception";
  }
  if (reason) {
    FormatLog(0, "@2_VerifyDB() : %s", reason);
    if (msg && msgSize) std::snprintf(msg, msgSize, "_VerifyDB() : %s", reason);
    // The repair doesn't change the result: this run still returns 0, and a later _VerifyDB call
    // checks the tables afresh.
    RepairTable(&db, current);
  }
  CloseMessage();
  return reason ? 0 : 1;
}

}  // namespace

int _VerifyDB(char* msg, std::size_t msgSize) {
  {
    std::unique_lock<std::mutex> lock(gVerifyMutex);
    // Waiting threads share the outcome of a passed check. After a failed one, the first thread to
    // wake claims kRunning and runs the check itself, while the others wait again.
    gVerifyDone.wait(lock, [] { return FVerifyDB != kRunning; });
    // msg is left untouched on this path, so a caller should read it only after a result of 0.
    if (FVerifyDB == kDone) return 1;
    // The state is claimed before the lock is released at the end of this block. The long check
    // then runs unlocked, so ResetVerifyDB isn't held up by it.
    FVerifyDB = kRunning;
  }
  int result = 0;
  // An exception leaving here would keep the state at kRunning, and threads waiting above would
  // never go on. It is counted as a failed check instead.
  try {
    result = RunVerify(msg, msgSize);
  } catch (...) {
    result = 0;
  }
  {
    std::lock_guard<std::mutex> lock(gVerifyMutex);
    FVerifyDB = result ? kDone : kNotDone;
  }
  // All waiters are woken because after a pass each of them can return at once; waking one would
  // leave the rest asleep.
  gVerifyDone.notify_all();
  return result;
}
