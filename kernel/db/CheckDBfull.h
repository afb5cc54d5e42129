// The built-in schemas of the configuration database TesmoraCNF and the data
// database Tesmora, and the start-up check that creates missing tables, adds
// missing columns and purges expired log rows.
#pragma once

#include <cstddef>
#include <cstdint>

struct _qodbc;
class tesmora;

// Column type codes; any other column carries a literal SQL type.
enum : int { kColBlob = 0, kColR8 = 1, kColId = 2, kColLiteral = -1 };
// Column flags.
enum : uint8_t { kColKey = 1, kColNotNull = 2 };

struct _coldef {
  const char* name;  // NULL ends a list
  int type;          // kColBlob, kColR8, kColId or kColLiteral
  const char* text;  // the literal type
  uint8_t flags;
};

struct tblst {
  const char* name;  // NULL ends a list
  const _coldef* cols;
};

extern const tblst TblsTESMORACNF[];  // 20 configuration tables
extern const tblst TblsTESMORA[];     // 6 data tables

// Descriptions read per table (more columns are not looked at).
constexpr int kMaxDBDef = 500;

// The type text of a column in the bound engine's dialect.
const char* ColType(const _coldef& col);
// The CREATE TABLE statement of `table` in the bound engine's dialect.
std::size_t CreateTableSql(const char* table, const _coldef* cols, char* out, std::size_t size);

// Creates `table` in the open database of `db` or adds its missing columns;
// throws TsError with the database's text when a statement fails.
void CheckTable(tesmora* db, const char* table, const _coldef* cols);
// 1 when the column exists, else adds it and returns the execution result;
// throws TsError when the statement fails or a name or type is not allowed.
int ColumnCheck(_qodbc* q, const char* table, const char* column, const char* type);
// 1 when the table has at least one column, else 0; throws TsError for a
// name that is not a plain identifier.
int TableExist(_qodbc* q, const char* table);
// REPAIR TABLE on MySQL; logs the result rows; never throws.
void RepairTable(tesmora* db, const char* table);
// 1 when `type` is a column type ColumnCheck may add.
bool ColTypeAllowed(const char* type);

// The start-up check of both databases: 1 passed (now or earlier in this
// process), 0 failed with "_VerifyDB() : reason" written into msg (at most
// msgSize bytes) when msg is given. Threads of one process wait for a
// running check.
int _VerifyDB(char* msg, std::size_t msgSize = 1024);
// Forgets a passed check so that the next call runs it again (tests).
void ResetVerifyDB();
