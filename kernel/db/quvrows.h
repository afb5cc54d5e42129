// The rows of a block table (Trend2, Trend4): one block read by its key, and
// block writes grouped into one transaction. Writes use statements prepared
// once and reused (on SQLite, and on ODBC where the driver prepares them);
// other reads go through the engine table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _qodbc;
struct mem;
struct sqlite3;
struct sqlite3_stmt;

// Runs `sql` (nullptr: steps to the next row of the last one) whose columns
// are DATABLOCK[,Par],DT: 1 a row was read into `block`, 0 there is none. A
// database error throws its text.
int QuvReadRow(_qodbc* q, const char* sql, bool hasPar, mem* block, double* par, uint32_t* dt);

// Who the connection of `q` reaches: the device, inode, birth time and
// path of a SQLite file, else the data source's name; empty when not
// connected.
std::string QuvDatabaseId(_qodbc* q);

// Whether the connection of `q` is inside a read of its own (a transaction,
// or a statement not run to its end on SQLite), which reads the database as
// it began (and which a writer elsewhere waits for in the rollback journal).
bool QuvReading(_qodbc* q);

// A reader's ask for the values the server took (CurCashSeeStored), unless
// the connection of `q` holds a read the server's write would wait for; an
// ask the server did not answer in time, or a read that did not wait, puts
// its text (CurCashAskText) into the block's error text.
void QuvSeeStored(_qodbc* q);

// Block reads through `q` share one read transaction while a batch lives
// (on SQLite; other engines read as before): a job that reads many
// parameters takes the database's locks once per batch, not per parameter.
// Renew lets writers in between batches. A batch begins once the main
// thread has written what waits (CurCashSeeStored).
class QuvReadBatch {
 public:
  explicit QuvReadBatch(_qodbc* q);
  ~QuvReadBatch();
  QuvReadBatch(const QuvReadBatch&) = delete;
  QuvReadBatch& operator=(const QuvReadBatch&) = delete;
  void Renew();

 private:
  void Begin();
  void End();
  _qodbc* q_;
  void* db_ = nullptr;  // the connection the transaction was begun on
  bool own_ = false;
};

class QuvRows {
 public:
  QuvRows(const char* table, bool hasPar);
  ~QuvRows();
  QuvRows(const QuvRows&) = delete;
  QuvRows& operator=(const QuvRows&) = delete;

  // Reads the row of (oid, start): 1 read, 0 there is none. A database error
  // throws TsError.
  int Read(_qodbc* q, uint32_t oid, uint32_t start, std::vector<uint8_t>* block, double* par);
  // Reads the first (ascending) or last row of `oid` whose start lies in
  // [from, to): 1 read (its start in *dt), 0 there is none. A database error
  // throws TsError.
  int ReadEdge(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, bool ascending, std::vector<uint8_t>* block,
               double* par, uint32_t* dt);
  // One row of a range read: its start, block bytes and Par.
  using RowSink = std::function<void(uint32_t dt, const uint8_t* block, size_t len, double par)>;
  // Hands `sink` the rows of `oid` in time order whose start lies in
  // [from, to] (without `lower`: every start up to `to`) and, when not 0,
  // whose last write time is at or after dt2min and whose first is at or
  // before dt2max. A database error throws TsError.
  void ReadRange(_qodbc* q, uint32_t oid, bool lower, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max,
                 const RowSink& sink);
  // Opens a batch of writes: one transaction unless the connection is in
  // one. On SQLite the transaction takes the write lock at once, waiting
  // for another process's lock up to the busy time-out (a transaction that
  // read first would be refused the lock without a wait); false when it
  // could not (the error text is in the block, Locked tells a lock).
  bool Begin(_qodbc* q);
  // Writes one block row (an insert when `exists` is false): 1 done, 0 failed
  // (the error text is in the block). An update that finds no row inserts it.
  int Write(_qodbc* q, uint32_t oid, uint32_t start, uint32_t n, uint32_t lo, uint32_t hi, bool exists,
            const std::vector<uint8_t>& block);
  // Deletes the row of (oid, start): 1 done, 0 failed.
  int Delete(_qodbc* q, uint32_t oid, uint32_t start);
  // Ends the batch: commits when `ok`, else rolls back. 1 committed.
  int End(_qodbc* q, bool ok);
  // Whether the last write, or the commit of End, was refused because
  // another process holds the database locked.
  bool Locked(_qodbc* q);
  // Lets go of the prepared statements; those of an ODBC connection are
  // freed when `q` still holds it open.
  void Reset(const _qodbc* q = nullptr);
  // Every block store's statements on SQLite connection `db` are let go of,
  // so that closing it closes it (run on the thread that uses the block).
  static void LetGo(const void* db);

 private:
  enum { kSelect, kInsert, kUpdate, kDelete, kFirst, kLast, kRange, kStatements };
  // The SQLite connection of the block, or nullptr for other engines.
  sqlite3* Lite(_qodbc* q);
  sqlite3_stmt* Stmt(sqlite3* db, int which);
  // The ODBC connection of the block, or nullptr for other engines.
  void* Odbc(_qodbc* q);
  // A write statement prepared on the ODBC connection; nullptr when refused.
  void* OdbcStmt(_qodbc* q, int which);
  // Writes or deletes a row through the prepared ODBC statement: 1 done, 0
  // failed, -1 not prepared (the caller writes the text way).
  int OdbcRun(_qodbc* q, int which, const std::vector<uint8_t>* block, const int32_t* ints, int n);

  const char* table_;
  bool hasPar_;
  sqlite3* db_ = nullptr;  // the connection the statements belong to
  sqlite3_stmt* st_[kStatements] = {};
  bool ownTxn_ = false;  // the batch opened the transaction
  bool commitBusy_ = false;  // End's commit met another process's lock (rolled back since)
  uint32_t serial_ = 0;  // the connection's number (a new one may get the old address)
  void* odbc_ = nullptr;  // the ODBC connection the statements below belong to
  void* ost_[kStatements] = {};
  bool odbcRefused_[kStatements] = {};  // the driver would not prepare it
  bool odbcTxn_ = false;  // the batch ended auto-commit
};
