// The post ring of the shared cache: values, requests and command lines for
// the main thread, 0x14000 slots of 20 bytes. Any thread of any process
// posts; only the main thread's consumer takes.
#pragma once

#include <cstdint>

#include "cache/CashQue.h"

// Post kinds (bits 28-31 of a post's oid).
enum : uint32_t {
  kPostCurrent = 0x00000000,  // current value
  kPostArchive = 0x10000000,  // archive value: stored and made current
  kPostCalc = 0x20000000,     // calculation job; time 0 runs the parameter's job list
  kPostRefresh = 0x30000000,  // refresh of [time, lo)
  kPostDelete = 0x40000000,   // deletion of stored values in [time, lo)
  kPostFunc = 0x50000000,     // stored-value function hi over [time, lo)
  kPostString = 0x60000000,   // command line: lo = atom id, hi = wait flag
  kPostInputs = 0x70000000,   // refresh of a calculated parameter's inputs
};

// Attribute bits the consumer reads.
enum : uint32_t {
  kAttrNoTrend = 0x10,   // archive value not written to the stored values
  kAttrDiscard = 0x80,   // archive value discarded altogether
  kAttrRaw = 0x100,      // raw value, to be multiplied by the coefficient
};

constexpr uint32_t kPostHigh = 0xF000;   // producers other than the main thread wait from here
constexpr uint32_t kPostFull = 0x13FFF;  // the main thread's posts are dropped from here

// Places one post; 1 done, 0 when it was dropped (ring full for the main
// thread) or the wait for room ended by a stop (no main thread left, or it
// took nothing for 10 s). A calculation job with a
// time, posted on the main thread while a job sink is installed, goes
// straight into the parameter's job list; from anywhere else it is posted,
// and the consumer adds it to the list when it takes it.
int CurCashPost2(uint32_t oid, uint32_t time, cashval value, uint32_t attr);
int CurCashPost(uint32_t oid, uint32_t time, double value, uint32_t attr);
// Places `n` posts in order as CurCashPost2 does, under one taking of the
// lock while the ring has room; returns how many were placed: the first ones.
// A post that cannot be placed ends the batch; the caller keeps the rest.
int CurCashPostN(const cashpost* posts, int n);
// Posts this process placed into the ring from outside the main thread, in
// all (wraps as a word does): a poll's wait knows whether any of its own wait.
uint32_t CurCashPlacedHere();

// Bounds the waits for room of the calling thread's posts while it lives: a
// post that finds the ring full once tick `deadline` has come is refused at
// once (CurCashPost2 answers 0, CurCashPostN places what finds room), as at
// a stop. Bounds do not nest: the guard restores the one before it.
class PostWaitBound {
 public:
  explicit PostWaitBound(uint32_t deadline);
  ~PostWaitBound();
  PostWaitBound(const PostWaitBound&) = delete;
  PostWaitBound& operator=(const PostWaitBound&) = delete;

 private:
  bool hadBound_;
  uint32_t hadDeadline_;
};

// Takes the oldest post (the consumer); 0 when the ring is empty. While the
// journal is kept, the post keeps its slot until it is committed; a command
// line is voided in its slot as it is taken, so that it never runs twice.
int CurCashPostTake(cashpost* out);

// Puts the post taken last back at the head of the ring, to be taken again
// (its slot stays in the journal): 1 done, 0 when the journal is not kept.
int CurCashPostUntake();

// Kind of a voided slot: taken again, it is passed over.
constexpr uint32_t kPostVoid = 0xF0000000;

// The journal of the ring. The main thread keeps it: a taken post stays in
// the ring, counted against its room, until PostJournalCommit says that the
// save holding it has committed; a restart takes the unsaved posts again.
// Without it (a consumer that stores nothing, tests) a post leaves the ring
// as it is taken.
void PostJournalKeep(bool on);
bool PostJournalKept();
// The taking index now: once what was taken is saved, commit up to it.
uint32_t PostJournalMark();
// The slot of the post taken last.
uint32_t PostJournalTaken();
// The posts before `mark` are stored: their slots are free again.
void PostJournalCommit(uint32_t mark);
// Posts taken and not yet committed.
uint32_t PostJournalUnsaved();
// Makes the unsaved posts pending again, to be taken anew (the main thread
// at its start): how many are pending now.
uint32_t PostJournalReplay();

// The consumer's job list: adds (e, time) with the cache lock held. The main
// thread installs it; nullptr removes it.
using CashJobSink = void (*)(cashcnf* e, uint32_t time);
void SetCashJobSink(CashJobSink sink);

// The consumer's own queue of archive values posted on the main thread while
// it carries out a post (the results of calculations among them): they never
// take room in the ring, which producers may hold full, and the consumer
// files them right after the work that made them. The sink answers false
// for a post it does not take. nullptr removes it.
using CashValueSink = bool (*)(const cashpost& p);
void SetCashValueSink(CashValueSink sink);

// Writes the post being carried out back into its slot as it was filed (a
// raw value scaled, its flag cleared), so that a replay files it the same.
// Only a slot taken and not yet committed is written.
void PostJournalRewrite(uint32_t slot, const cashpost& p);

// True on the main thread of the main process.
bool IsMainThread();
