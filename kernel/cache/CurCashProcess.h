// The cache consumer of the main thread: takes one post at a time and
// carries it out. Values become current values (with their alarm state and
// notifications) and stored values; calculation jobs run; refreshes,
// deletions and functions work on a stored interval; command lines go to
// their handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/CashQue.h"

class quvdb;
class tesmora;
struct trendrec;

// Takes one post and carries it out: 0 when the ring was empty, else 1.
// A post that could not be filed because the data database is out of reach
// goes back into the ring (its slot stays in the journal), the wait is
// logged once, and the post is taken again after the pause DbRetryMs;
// meanwhile the result is 0.
int CurCashProcess(tesmora* data, tesmora* cnf);
// Carrying waits for the data database.
bool CurCashStalled();
// Whether "БД Tesmora недоступна" is to be said now: true once an outage
// (the consumer's and the saves' lines are one); CurCashAwayOver ends it.
bool CurCashSayAway();
void CurCashAwayOver();
// Values the main thread computed that wait for the data database; they are
// filed first once the pause has passed.
uint32_t CurCashOwnWaiting();
// What waits to be stored: posts pending, taken and not yet saved, and the
// values the main thread computed that no post kept in the journal makes
// again (each value counted once).
uint32_t CurCashWaiting();

// Stored values that reached the ring and were refused on their way into
// the database (the Trend table refused their rows, a full block refused
// them): the kept walk of each parameter's device is re-opened at the
// earliest refused time (ReopenWalk, drivers/ReadPointers.h), so that a
// later session reads them again. Parameters without a device are passed
// over. `counts` false: refused by a database out of reach (its connection
// lost), which counts no session towards giving the values up.
// False when a walk could not be re-opened (the settings store was not
// written).
bool CurCashReopenRefused(const trendrec* rows, size_t n, bool counts = true);

// Writes the Trend rows the data session's batch holds (FlushTrend): false
// when any was not written. The rows the database refused are said, counted
// and re-open the walks that read them, as rows refused on their way in
// are; rows waiting for the database stay in the batch, and so does a
// remote kernel's batch it did not take (counted whole once it is gone).
// `settled` (may be NULL) receives whether nothing is left for the database
// to take: every row written, or refused, counted and handed back to the
// walk that read it. A turn whose rows are settled may be committed; rows
// that wait for the database hold it.
bool CurCashFlushTrend(tesmora* data, bool* settled = nullptr);

// Makes the value current when it is newer or differs: 1 when the entry
// changed. The event states are 0 normal, 1 below Min1, 2 above Max1, 3 below
// Min2, 4 above Max2; `text` (at most textSize bytes) receives the state's
// line when limits are checked and the state changed or is not normal, else
// it is empty. oldState, newState and text may be NULL.
int ObtainCur(cashcnf* e, uint32_t time, double value, int* oldState, int* newState, uint32_t attr, char* text,
              size_t textSize = 256);

// Shows an alarm line ("[time]  text") and records the event on a
// parameter's entry; an empty or NULL text clears the event.
void MsgAlarm(tesmora* db, uint32_t oid, int type, uint32_t time, const char* text);

// Queues a calculation job of e for the period starting at time: CCAddJob1
// takes the cache lock, CCAddJob is for callers that hold it.
void CCAddJob1(cashcnf* e, uint32_t time);
void CCAddJob(cashcnf* e, uint32_t time);
// Queues many jobs of e in one pass under one hold of the cache lock;
// CCAddJobsHeld is for callers that hold it.
void CCAddJobs(cashcnf* e, std::vector<uint32_t> times);
void CCAddJobsHeld(cashcnf* e, std::vector<uint32_t> times);
int cmpjob(const void* a, const void* b);
// Clears the jobs of e in [from, to) that a calculation served in bulk,
// those of the list being run included.
void CCDoneJobs(cashcnf* e, uint32_t from, uint32_t to);
// The queued job times of e (main thread).
std::vector<uint32_t> CCJobs(const cashcnf* e);
// Forgets every job list (lists of an earlier main process are void);
// returns the number of jobs the entries claimed.
uint32_t CCResetJobs();
// Where the post ring's journal may be committed to once what the consumer
// holds is saved: the taking index, held back to the oldest post whose
// calculation jobs are still queued (a restart takes it again and so queues
// them anew).
uint32_t CurCashCommitMark();
// Posts the marker again for lists whose marker was lost on a full ring;
// returns how many. The consumer runs it once a second while idle.
int CCSweepJobs();
// On the way down (the shutdown flag set) the queued jobs run to the end
// with the drain instead of waiting for the next main thread.
void CCDrainJobs(bool on);
// The drain's end: runs every queued job list now, without its marker (what
// is posted after the stop began stays in the ring). Returns the lists run,
// 0 when none waits, -1 when the data database is out of reach.
int CCRunQueuedJobs(tesmora* data, tesmora* cnf);

// Working state of a stored-value function over [from, to).
struct funcctx {
  uint32_t oid;
  uint32_t from;
  uint32_t to;
  uintptr_t work;  // hour start (FUNC_1ST_HOUR) or the copy being filled (FUNC_V3_V4)
  uint32_t count;  // points affected
};
// Callbacks of quvdb::ProcTrend: bit 0 deletes the point, bit 1 it changed,
// bit 2 stops.
int Func_DEL(void* ctx, uint32_t oid, uint32_t time, double* value, uint32_t* attr);
int Func_1ST_HOUR(void* ctx, uint32_t oid, uint32_t time, double* value, uint32_t* attr);
int Func_V3_V4(void* ctx, uint32_t oid, uint32_t time, double* value, uint32_t* attr);

// Counters of the main thread: jobs queued and done, and the rates of
// current values, stored values and calculation jobs (read and reset once
// a second).
extern std::atomic<uint32_t> CounterCalcs;
extern std::atomic<uint32_t> CalcsTotal;
extern std::atomic<uint32_t> TrafficCurrent0;
extern std::atomic<uint32_t> TrafficTrend0;

// Cause (FormatLogRepeats) of the line that says a connect of the main
// thread waits for another program's lock: once a minute at most.
inline constexpr char kDbBusyCause[] = "Tesmora DB busy";
extern std::atomic<uint32_t> TrafficCalcs0;

// What the consumer calls in modules beside it. A missing entry: the step
// is left out (a command line is answered "EXIT=0").
struct ConsumerSeams {
  // Carries out one screen message; 0 when there was none.
  int (*smsgProcess)() = nullptr;
  // Computes and writes par's value for job time t; may throw.
  int (*calcJob)(tesmora* data, cashcnf* par, uint32_t t) = nullptr;
  // Queue the dependents of a base over [from, to] (widened to the
  // neighbouring stored values, or as given).
  int (*checkDepend3)(void* par, uint32_t from, uint32_t to, quvdb* store) = nullptr;
  int (*checkDepend4)(void* par, uint32_t from, uint32_t to, quvdb* store) = nullptr;
  // The input parameters of a calculated parameter.
  void (*bases)(uint32_t child, std::vector<uint32_t>* out) = nullptr;
  // A command line (post kind 6).
  void (*command)(tesmora* data, tesmora* cnf, const cashpost& post) = nullptr;
  // The alarm window: the data word (oid with the type in bits 24-27) and
  // the line, NULL without a text.
  void (*alarmView)(uint32_t word, const char* line) = nullptr;
};
void SetConsumerSeams(const ConsumerSeams& seams);
const ConsumerSeams& GetConsumerSeams();

// Installs the consumer's job list and its queue of the main thread's own
// archive values behind the post ring; a wait for the database of an earlier
// main thread ends.
void InstallConsumer();
