// Stored-value writes and the requests only the main thread carries out.
// A local writer posts each value to the main thread through the post ring;
// a block on a remote kernel gathers them in its write buffer and ships them
// in batches. The main thread files values into Trend with the buffered
// multi-row insert or one row at a time.
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>

#include "TsExport.h"

struct _qodbc;
class host;
class tesmora;

// One record of a block's write buffer; also the wire form of a remote flush.
#pragma pack(push, 4)
struct trendrec {
  uint32_t oid;
  uint32_t time;
  double value;
  uint32_t attr;
};
#pragma pack(pop)
static_assert(sizeof(trendrec) == 20);
static_assert(offsetof(trendrec, time) == 4 && offsetof(trendrec, value) == 8 && offsetof(trendrec, attr) == 16);

// Records a block's write buffer holds; the batch is written when it is full.
constexpr int kTrendBatch = 50;

// Queues one stored value: 1 queued, 0 refused (invalid block, ring full).
TS_EXPORT int ODBC_Add2Trend2(_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr);
// The same with the attribute as flag letters (NULL: attribute 3).
TS_EXPORT int ODBC_Add2Trend(_qodbc* q, uint32_t oid, uint32_t time, double value, const char* attrText);
// Writes (or ships) the block's pending records: the statement's result, 1
// when nothing was pending, 0 for an invalid block. A batch the database
// refused while its connection held is written again one row at a time, so
// that a row it refuses (a constraint) takes no other with it: 0 when any
// row was refused (TrendRefused says which).
TS_EXPORT int ODBC_FlushTrend(_qodbc* q);
#ifdef __cplusplus
// The rows the calling thread's last local flush (ODBC_FlushTrend, or
// Add2Trend's) refused: each row the database refused on its own. Empty when
// it refused none or flushed nothing. Rows the database could not be asked
// about (TrendWaits) are not refused: they stay in the block's batch, for
// its next flush once the database is back.
const std::vector<trendrec>& TrendRefused();
// Whether the block's last statement failed for want of the database, not
// for its rows: out of reach, held by another program's lock, or its writing
// ended by the stop. Such rows wait, as a value in the ring does.
bool TrendWaits(const _qodbc* q);
#endif

// Requests to the main thread over [from, to): 1 posted, 0 not.
TS_EXPORT int ODBC_Refresh(uint32_t oid, uint32_t from, uint32_t to, uint32_t arg);
TS_EXPORT int ODBC_Delete(uint32_t oid, uint32_t from, uint32_t to);
TS_EXPORT int ODBC_Func(uint32_t oid, uint32_t from, uint32_t to, uint32_t func);

// Appends one record to the block's write buffer; at the 50th the batch is
// written and its result returned, else 1. 0 when the buffer can't be had,
// or when the batch was not written: then the record is not in the buffer
// (a batch that waits for the database stays there).
int Add2Trend(_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr);
// One row into Trend through a session; an existing row is updated where the
// engine cannot replace.
int SingleINSERT(tesmora* db, uint32_t oid, uint32_t time, double value, uint32_t attr);

// The VALUES text of one Trend row: "(oid,time,?,attr,written)", the value
// bound to the marker (a no-value is NULL, and logged).
void TrendRowText(char* out, size_t size, uint32_t oid, uint32_t time, double value, uint32_t attr,
                  uint32_t written);

// The remote kernel's flush: one message with every pending record; a
// non-zero answer empties the buffer. Installed by the remote client.
extern int (*HostODBC_FlushTrend)(_qodbc* q);

// Puts these writes behind query blocks and sessions (FlushTrend, the
// DELETE= command, the session's Add2Trend and ProcDB).
void InstallTrendWrites();
