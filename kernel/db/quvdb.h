// The stored-value block store: a parameter's stored values live in Trend2
// as one packed block per 65,536 seconds. `quvdb` keeps one block current,
// edits and writes it, and turns blocks into sorted records for readers with
// the parameter's mirror, roll-over, rounding and gap-fill settings applied.
// `quvdb4` is the same store over Trend4 with wider points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TsError.h"
#include "db/quvblock.h"
#include "db/quvrows.h"

struct _qodbc;
struct selctr;

// One stored value as handed to readers.
struct __attribute__((packed)) QuvRec {
  uint32_t oid;
  uint16_t flags;  // the value's 8 flag bits, or kQuvFilled
  uint32_t time;
  uint32_t writeTime;
  double value;
};
static_assert(sizeof(QuvRec) == 22);
static_assert(offsetof(QuvRec, flags) == 4 && offsetof(QuvRec, time) == 6 && offsetof(QuvRec, writeTime) == 10 &&
              offsetof(QuvRec, value) == 14);

// Flags of a point made up to fill a gap.
constexpr uint16_t kQuvFilled = 0x402;
// Attribute bit of Add: an existing point is kept.
constexpr uint32_t kQuvKeep = 0x200;
// Calc of a parameter that mirrors CalcId scaled by Koeff.
constexpr uint32_t kQuvMirror = 6;
// flags2 bit: fill gaps of Period with FillVal.
constexpr uint32_t kQuvFill = 0x100;

// What the store reads of a parameter's entry in the current-values cache.
struct QuvParam {
  uint32_t flags2;
  uint32_t Period;
  uint32_t Calc;
  uint32_t CalcId;
  double Koeff;
  uint32_t CountMod;  // counter modulus; 0 no roll-over
  double CountHi;     // roll-over offset at the start
  uint32_t DcPoint;   // decimal places + 10; 0 no rounding
  uint32_t EnCarry;   // bit 0 carried rounding, bit 1 round toward zero, bits 2-5 carry period
  double FillVal;
};
// Finds the entry of a parameter: false when it is not configured.
using QuvParamSource = bool (*)(uint32_t oid, QuvParam* out);
// The source in force: the shared cache unless another was set (nullptr
// puts the cache back).
void SetQuvParamSource(QuvParamSource source);
// The parameter's entry in the shared cache; throws TsError when the cache
// cannot be mapped.
bool QuvCacheParam(uint32_t oid, QuvParam* out);
QuvParamSource GetQuvParamSource();

// Callback of ProcTrend: bit 0 deletes the point, bit 1 stores `flags` with
// a new write time, bit 2 stops. It may change the value in place.
using QuvProc = int (*)(void* ctx, uint32_t oid, uint32_t time, double* value, uint32_t* flags);

// Thrown by a store that cannot reach its database (none bound, it cannot be
// opened, or its connection broke): what was asked is not done, and may be
// asked again once the database is back.
class QuvUnreachable : public TsError {
 public:
  using TsError::TsError;
};

// Blocks a store keeps open besides the current one, and the points they may
// take room for; a changed block waits at most kQuvDirtyMs before it is written.
constexpr size_t kQuvOpenBlocks = 16384;
constexpr size_t kQuvOpenPoints = size_t{1} << 21;
constexpr uint32_t kQuvDirtyMs = 1000;
// The main store's SaveDue writes a changed block once the values added
// since its last write are a kQuvWriteShare-th of the points it had then,
// or its first change is kQuvWriteWaitMs old: a block is rewritten whole, so
// a block that grows through its period is written less often as it grows.
constexpr uint32_t kQuvWriteShare = 64;
constexpr uint32_t kQuvWriteWaitMs = 60000;

// What quvdb and quvdb4 share: the current block and its row, and the other
// blocks kept open, so that rounds of one value per parameter read and write
// each block once between saves.
class QuvStore {
 public:
  QuvStore(const QuvStore&) = delete;
  QuvStore& operator=(const QuvStore&) = delete;

  // Binds the store to an open query block (nullptr: none).
  void SetDB(_qodbc* q);
  // Lets go of the database without writing what waits (a stop whose
  // writing a lock or a statement's limit ended): the changed blocks stay
  // for the next database bound; their posts stay in the ring's journal.
  void LetGo();
  // Makes the block holding `t` current: 1 when it was read (or was current),
  // 0 when it has no readable row; with `create` an empty block is current then.
  int LoadBlock(uint32_t oid, uint32_t t, int create);
  // Writes every changed block, in one transaction where the engine allows:
  // 1 done (or nothing to do), 0 when the database refused a block (that
  // block stays changed).
  int Save();
  // Writes the changed blocks that are due (see kQuvWriteShare); the others
  // wait. Results as Save.
  int SaveDue();
  // Turns of the caller's work: a block remembers the turn of its first
  // change since its last write. OldestTurn is the oldest such turn of the
  // blocks not yet written, kNoTurn when every block is written.
  static constexpr uint64_t kNoTurn = UINT64_MAX;
  uint64_t Turn() const { return turn_; }
  void NextTurn() { ++turn_; }
  uint64_t OldestTurn();
  // How many blocks may stay open besides the current one (0: none, every
  // move to another block writes the current one).
  void SetOpenLimit(size_t blocks) { openLimit_ = blocks; }
  size_t OpenBlocks() const { return open_.size(); }
  // Room for points the open blocks take (counted by capacity).
  size_t OpenPoints() const { return openPoints_; }

  bool HasCurrent() const { return curOid_ != kNone; }
  uint32_t CurOid() const { return curOid_; }
  uint32_t CurStart() const { return curStart_; }
  // Some block holds values not yet written.
  bool Dirty() const { return dirty_ || openDirty_ != 0; }
  bool Exists() const { return exists_; }
  // The last LoadBlock found a row it could not read (or the read failed).
  bool ReadError() const { return readError_; }
  const std::vector<QuvPoint>& Points() const { return points_; }
  // Values a full block refused (Add answered -1, or a write found the row
  // and the values added to it beyond a block's room), since the store was made.
  uint64_t Refused() const { return refused_; }
  // A block holds 65,535 points at most: its point count is 16 bits wide.
  static constexpr size_t kMaxPoints = 0xFFFF;

 protected:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  QuvStore(const QuvFormat& f, const char* table, bool hasPar);
  ~QuvStore();

  // The bound block; quvdb4 opens its own on "Tesmora".
  _qodbc* Db();
  // Reads the row of (oid, start) as LoadBlock does; `who` names the caller in messages.
  int LoadAt(uint32_t oid, uint32_t start, int create, const char* who);
  // Reads the first (ascending) or last row of `oid` starting in [from, to):
  // its start, or kNone; *readable tells whether `points` hold its points.
  // A database error throws.
  uint32_t ReadOne(uint32_t oid, uint32_t from, uint32_t to, int ascending, std::vector<QuvPoint>* points,
                   double* par, bool* readable, const char* who);
  void Forget();
  // Drops the open blocks of `oid` (all of them for kNone) that are written.
  void Drop(uint32_t oid);
  // Makes a block read by the caller current (the store was saved before).
  void Adopt(uint32_t oid, uint32_t start, double par, std::vector<QuvPoint>&& points);
  // Makes the block of (oid, start) current when the store holds it with
  // values (current or open): true then.
  bool TakeHeld(uint32_t oid, uint32_t start);
  // The points of the block of (oid, start) as this store holds it, written
  // or not (empty: no row once saved), for a reader; nullptr when it is not
  // held. A block held by its added values only is read in first.
  const std::vector<QuvPoint>* Held(uint32_t oid, uint32_t start);
  // Some block of `oid` starting in [from, to) holds values not yet written.
  bool DirtyIn(uint32_t oid, uint32_t from, uint32_t to) const;
  // Writes the changed blocks of `oid` starting in [from, to).
  int SaveIn(uint32_t oid, uint32_t from, uint64_t to);
  // The main store takes a value for a block it does not hold without
  // reading the block: AddHeld puts it among the values added to the block
  // (false: the block is current or held whole, or this is another store).
  bool AddHeld(uint32_t oid, uint32_t start, const QuvPoint& p, bool keep);
  // The current block changed.
  void Changed();
  // Index of the point at `off`, or where it belongs (found false).
  size_t Find(uint32_t off, bool* found) const;
  // Puts a point into the current block at index i.
  void Insert(size_t i, const QuvPoint& p);
  // Blocks known to have no row: ranges of block starts [from, to) per
  // parameter that reads found empty. Kept only by a store that is the one
  // writer of its table on its connection: no row appears there unless this
  // store writes it, and a block it makes is taken out of the ranges first.
  void MarkAbsent(uint32_t oid, uint32_t from, uint64_t to);
  bool KnownAbsent(uint32_t oid, uint32_t from, uint64_t to) const;
  void Present(uint32_t oid, uint32_t start);
  // Traces and logs (as an alarm) a block of `oid` at `start` that cannot be read.
  void Report(QuvRead r, const char* who, uint32_t oid, uint32_t start) const;
  // Counts and logs `n` values a full block of `oid` at `start` refused.
  void Refuse(uint32_t oid, uint32_t start, size_t n);
  // Cuts the points of a block made of `row` and values added to it down to
  // a block's room, refusing added times (not those of `row`).
  void Fit(uint32_t oid, uint32_t start, const std::vector<QuvPoint>& row, std::vector<QuvPoint>* merged);
  uint32_t Start(uint32_t t) const { return t & ~(fmt_.period - 1); }

  const QuvFormat& fmt_;
  uint64_t refused_ = 0;
  const char* table_;
  bool hasPar_;
  bool openOwn_ = false;  // open "Tesmora" when no block is bound
  bool ownDb_ = false;
  _qodbc* q_ = nullptr;
  std::thread::id binder_;  // the thread that bound q_
  void* conn_ = nullptr;  // the connection the open blocks were read through
  std::string dbId_;      // the database they belong to (QuvDatabaseId)
  uint32_t connSerial_ = 0;
  uint32_t curOid_ = kNone;
  uint32_t curStart_ = kNone;
  double curPar_ = 0;
  bool dirty_ = false;
  bool exists_ = false;
  bool loaded_ = false;  // the current block was read or written
  bool readError_ = false;
  bool soleWriter_ = false;  // keeps the record of absent blocks
  // Blocks of kQuvWriteShare points or more written and not read since are
  // let go of, and later values are held apart until the block's next write
  // (the main store).
  bool addOnly_ = false;
  uint32_t curAdds_ = 0;   // values added since the current block's last write
  uint32_t curSince_ = 0;  // tick of its first change since
  uint64_t curTurn_ = 0;   // turn of that change
  bool curRead_ = false;   // a reader used it since
  uint64_t turn_ = 0;
  // What SaveDue may skip: no change since its last pass, and no waiting
  // block due before nextDue_ (a tick); the oldest turn, unless stale.
  bool changed_ = false;
  uint32_t nextDue_ = 0;
  uint64_t oldest_ = kNoTurn;
  bool oldestStale_ = false;
  std::vector<QuvPoint> points_;
  std::vector<uint8_t> work_;  // compressor work memory

  struct Open {
    // The block's points; with `added` only the values added since its
    // last write, a later one at the same offset replacing an earlier one.
    std::vector<QuvPoint> points;
    double par = 0;
    bool dirty = false;
    bool exists = false;
    uint64_t used = 0;
    bool added = false;
    std::vector<QuvPoint> kept;  // added with kQuvKeep: they go where the row has no value
    uint32_t count = 0;          // points of the row at its last write (added)
    uint32_t adds = 0;
    uint32_t since = 0;
    uint64_t turn = 0;
    bool read = false;
  };
  static uint64_t Key(uint32_t oid, uint32_t start) { return uint64_t{oid} << 32 | start; }
  // Moves the current block among the open ones (or writes and forgets it).
  void Park();
  // Makes an open block current: false when it is not open.
  bool Unpark(uint32_t oid, uint32_t start);
  // Writes what is due and lets go of the least used written blocks when
  // the open blocks pass their bounds.
  void Trim();
  // Writes one block's row: 1 done, 0 refused. A row taken for absent that
  // is there after all (a read that failed, a file put back) takes the
  // points in: they join its own (the store's win at the same time) and
  // `points` holds the block as written.
  int Write(_qodbc* q, uint32_t oid, uint32_t start, std::vector<QuvPoint>& points, bool& exists);
  // Reads the row of an open block held by its added values and puts them
  // in: the block is whole then (changed only when a value differs).
  void ReadIn(_qodbc* q, uint32_t oid, uint32_t start, Open& o);
  // The row of an open block held by its added values, with them put in:
  // into `out`; true when that differs from the row. `found` tells whether
  // there is a row, `par` receives its Par.
  bool Merge(_qodbc* q, uint32_t oid, uint32_t start, const Open& o, std::vector<QuvPoint>* out, bool* found,
             double* par);
  // The open block of (oid, start), read in when held by its added values;
  // nullptr when it is not open.
  Open* Whole(uint32_t oid, uint32_t start);
  // Writes the changed blocks `which` picks (oid, start, values added since
  // the last write, points then, tick of the first change).
  template <typename Which>
  int SaveWhere(Which which);
  void Touch(Open& o);
  int WriteRow(_qodbc* q, uint32_t oid, uint32_t start, const std::vector<QuvPoint>& points, bool exists);

  QuvRows rows_;
  std::unordered_map<uint32_t, std::map<uint32_t, uint64_t>> absent_;  // oid -> from -> to
  size_t absentRanges_ = 0;
  std::unordered_map<uint64_t, Open> open_;
  size_t openLimit_ = kQuvOpenBlocks;
  bool noSave_ = false;  // LetGo: nothing is written on the way out
  size_t openDirty_ = 0;   // open blocks not yet written
  size_t openPoints_ = 0;  // points of the open blocks
  uint32_t dirtySince_ = 0;
  uint64_t uses_ = 0;
  uint64_t idleMark_ = 0;  // uses_ at the last close: blocks not used since go at the next
};

class quvdb : public QuvStore {
 public:
  quvdb();
  // The main thread's store: the only writer of its blocks on the database
  // it is bound to, so the blocks it holds answer reads without the database.
  struct MainStore {};
  explicit quvdb(MainStore);
  ~quvdb();

  // Reads through query block `q` on this thread go through this store.
  bool Serves(const _qodbc* q) const;

  // The first (ascending) or last block of `oid` whose start lies in
  // [from, to) becomes current: its start, or 0xFFFFFFFF.
  uint32_t LoadOneBlock(uint32_t oid, uint32_t from, uint32_t to, int ascending, double* par);
  // Puts one value into its block. 0, or -1 when the block holds 65,535
  // points and this one is at a time it does not hold yet (counted, logged).
  int Add(uint32_t oid, uint32_t time, double value, uint32_t attr, uint32_t writeTime);
  // Deletes the values with from <= time < to; returns how many.
  int Del(uint32_t oid, uint32_t from, uint32_t to);
  // Records of the values with from <= time < to (to 0: no end) written in
  // [dt2min, dt2max) (dt2max 0: no end), sorted by time or write time.
  // Returns their count; throws TsError on database errors and when the
  // reading limit is passed.
  int GetTrend(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max, int byWriteTime);
  // The same for every parameter of a selection set, in ascending id order.
  int GetTrend(const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max, int byWriteTime);
  // Values before, at and after `t` within `lim` seconds (0: any distance).
  // A pair is looked for when one of its pointers is given; times of pairs
  // not found are 0. Returns 0.
  int GetNearest2(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t* t3,
                  double* v3, uint32_t lim);
  // Runs `cb` over the values with from <= time < to; returns how many it saw.
  int ProcTrend(uint32_t oid, uint32_t from, uint32_t to, QuvProc cb, void* ctx);
  // The records of every point of the current block.
  void Move2MTrend();

  const std::vector<QuvRec>& Records() const { return records_; }
  int64_t ReadLimit() const { return limit_; }
  void SetReadLimit(int64_t points) { limit_ = points; }

 private:
  void ReadObject(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max);
  int Finish(int byWriteTime);

  std::vector<QuvRec> records_;
  int64_t limit_;
  bool heldReads_ = false;
};

class quvdb4 : public QuvStore {
 public:
  quvdb4();
  ~quvdb4();
  // Puts one value into its block (keyed by the low 20 bits of the time). 0,
  // or -1 as quvdb::Add.
  int Add(uint32_t oid, uint32_t time, double value, uint32_t attr, uint32_t writeTime);
};

// Comparisons of records by time and by write time, and of points by offset.
int sortDT(const void* a, const void* b);
int sortDT2(const void* a, const void* b);
int CmpFuncQuvDB(const void* a, const void* b);

// The store of the main thread.
extern quvdb Quv;

// Puts the block store behind the SELECT= and NEAREST= commands of query blocks.
void QuvInstallOdbc();
