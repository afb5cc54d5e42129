// Aggregation of one parameter's stored values over a time interval: the
// table of aggregate and calculation function names, the arithmetic over a
// run of points in time order, and the reading of those points through a
// database session (DBReadAndAgregate, the export ODBC_Aggregate).
#pragma once

#include <cstdint>

#include "TsExport.h"

class tesmora;
class host;
struct cashcnf;
struct _qodbc;

// Function ids. 0..0x13, 0x20 and 0x21 aggregate stored values; 0x14..0x1F
// are the calculation functions of calculated parameters.
enum : uint32_t {
  kAggMin = 0,
  kAggMax = 1,
  kAggAvg = 2,
  kAggIntg = 3,
  kAggAvgTm = 4,
  kAggFirst = 5,
  kAggLast = 6,
  kAggSum = 7,
  kAggCnt = 8,
  kAggCnt0 = 9,
  kAggCnt1 = 0xA,
  kAggTm0 = 0xB,
  kAggTm1 = 0xC,
  kAggDif = 0xD,
  kAggTmFirst = 0xE,
  kAggTmLast = 0xF,
  kAggPointCnt = 0x10,
  kAggRound = 0x11,
  kAggProj = 0x12,
  kAggSharp = 0x13,
  kFnLpCalc = 0x14,
  kFnLpRest = 0x15,
  kFnLpRest2 = 0x16,
  kFnRepl1 = 0x17,
  kFnMask1 = 0x18,
  kFnMinCnst = 0x19,
  kFnMaxCnst = 0x1A,
  kFnMkState = 0x1B,
  kFnLpSharp = 0x1C,
  kFnLpSharp2 = 0x1D,
  kFnCounter = 0x1E,
  kFnFormula = 0x1F,
  kAggValue = 0x20,
  kAggFirst0 = 0x21,
  kNoFunc = 0xFFFFFFFF,
};

// True for the ids that aggregate stored values.
inline bool IsAggregate(uint32_t id) { return id <= kAggSharp || id == kAggValue || id == kAggFirst0; }

struct aggfunc {
  uint32_t id;
  const char* name;
};
// Names and ids, ended by an entry without a name.
extern const aggfunc AggFunc[];

// Id of the function named `name` (case ignored), or kNoFunc.
uint32_t GetFunkId(const char* name);

// One aggregation run.
struct dbraa {
  uint32_t oid;       // lower 28 bits of the parameter's id
  int32_t count;      // points that contributed
  uint32_t funcId;
  double coef;        // the caller's result on entry (PROJ)
  double acc;
  double prevVal;
  uint32_t prevTime;  // also the time reported with the result
  uint32_t lastTime;  // time of the last point seen
  uint32_t from, to;  // [from, to)
  int32_t error;      // -1: points out of time order
};

// The arithmetic over points, for callers that bring their own: AggStart,
// then AggBefore when the last value before `from` is known (INTG, AVGTM,
// TM0, TM1), then one DBReadAndAgregate_CB per point in time order until it
// answers 4, then AggEnd.
void AggStart(dbraa* ctx, uint32_t oid, uint32_t funcId, uint32_t from, uint32_t to, double coef);
void AggBefore(dbraa* ctx, uint32_t t, double v);
// 0 to go on, 4 to stop reading.
int DBReadAndAgregate_CB(uint32_t time, double value, dbraa* ctx);
// The return of the run (points, 0 none, -1 out of order); the value and its time.
long AggEnd(dbraa* ctx, double* result, uint32_t* time);

// Applies function `funcId` to the stored values of `par` in [from, to),
// read through `db` on the data database. *result is read on entry (the
// PROJ coefficient) and receives the value; `time` (may be null) a time.
// Returns the points that contributed, 0 for none, -1 for points out of
// time order. Database failures are raised by the session.
long DBReadAndAgregate(tesmora* db, cashcnf* par, uint32_t from, uint32_t to, int funcId, double* result,
                       uint32_t* time);

// The remote kernel's aggregation of a block that belongs to it; the remote
// client installs it. The default fails with -1.
extern int (*HostODBC_Aggregate)(host* h, _qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId,
                                 uint32_t* time, double* value);

// -1 for a null block, 0 for an invalid one, -2 for an unknown parameter or
// a database error (written to the debug output), else DBReadAndAgregate's
// return.
TS_EXPORT int ODBC_Aggregate(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId,
                             uint32_t* time, double* value);
