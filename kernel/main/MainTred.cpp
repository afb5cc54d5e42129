#include "main/MainTred.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/Atoms.h"
#include "cache/CashQue.h"
#include "db/Add2Trend.h"
#include "db/CheckDBfull.h"
#include "Clock.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "GlobalAtom.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "base/MltLang.h"
#include "main/NewObj.h"
#include "NamedLock.h"
#include "cache/Notif.h"
#include "db/ODBC.h"
#include "db/TsEngine.h"
#include "main/OidStr.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "drivers/PendingValues.h"
#include "drivers/RunDLL.h"
#include "Process.h"
#include "WordWait.h"
#include "base/Registry.h"
#include "base/SMsg.h"
#include "main/SMsgProcess.h"
#include "ui/DlgAlarm.h"
#include "ui/KernelWnd.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "base/ThrLog.h"
#include "base/UiHost.h"
#include "cache/hrConfig.h"
#include "calc/vplc.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"

namespace {

constexpr char kAtomName[] = "atomMainThread";
// The request word while the main thread carries out a reload that no one
// asked again meanwhile: other processes' cache locking still waits for it,
// and a request written over it is served after it.
constexpr uint32_t kReloadRunning = 2;
constexpr uint32_t kConsumeSliceMs = 20000;
// The stop files what was posted before it; this cap (logged when reached)
// only guards against a database that takes them slower than it should.
constexpr uint32_t kDrainMs = 600000;
// Driver sessions open when the stop begins hand over what they took from
// their drivers as they see it (their close drains the driver for 5 s at
// most): the stop waits that long for them.
constexpr uint32_t kStopSessionsMs = 7000;
// The longest a session's close takes: its drain, the driver's values taken,
// the driver halted and what it made then taken, each kCloseDrainMs at most.
constexpr uint32_t kQueryEndMs = 4 * kCloseDrainMs + 1000;
constexpr uint32_t kNoPending = 0xFFFFFFFF;  // PendingSince: no session open
constexpr int kPauseSteps = 300;
constexpr int kPauseAckSteps = 1200;
constexpr uint32_t kStepMs = 100;
constexpr uint32_t kTurnMs = 10;
// Posts taken between two saves at most: taken posts keep their slots until
// saved, so the consumer saves before they could fill the ring.
constexpr int kSaveEvery = 0x4000;

MainThreadHooks gHooks;
thread_local uint32_t tlsMT = 0;  // the main thread's id on the main thread, else 0
std::atomic<int> gRunning{0};
// A stop asked in this process and not yet served by a main thread of it:
// a main thread that has not started yet ends at once instead of waiting
// for the shutdown flag to clear.
std::atomic<bool> gStopAsked{false};
// Tests of a back-end alone count as the stop's process while the flag is set.
std::atomic<bool> gStopHereForTests{false};
// The databases the stop writes nothing more to (a lock or a statement's
// limit ended its writing), each with the reason.
std::mutex gEndedMutex;
std::map<std::string, std::string> gEnded;  // by upper-cased name
uint32_t gQueryRunning = 0;  // the continuous-poll thread runs; it clears the word itself

// Rates of the last seconds and totals (main thread).
float TrafficCurrent = 0, TrafficTrend = 0, TrafficCalcs = 0;
uint32_t TrafficTrendTotal = 0;

std::atomic_ref<uint32_t> A(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }
bool Shutdown() { return A(TsShared().bShutdown).load() != 0; }
uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

void Screen(const char* text) {
  char line[256];
  std::snprintf(line, sizeof line, "VMSG=\"%s\" TID=%u", text, ts::CurrentThreadId());
  Send2SMsg(line);
}
void ScreenOff() {
  char line[64];
  std::snprintf(line, sizeof line, "VMSG=NULL TID=%u", ts::CurrentThreadId());
  Send2SMsg(line);
}

// ---- seams of the log ----

void SyncCache() { CASH_LOCK(lock); }

bool ParamDevice(uint32_t oid, uint32_t* devId) {
  CASH_LOCK(lock);
  cashcnf* e = CurCashGet(kKindParam, oid & kIdMask, 0);
  if (!e) return false;
  *devId = e->DevId;
  return true;
}

void SendToMain(const char* line) { PostCommandLine(0, line); }

int ReadReactions(tbr* out, int max) {
  tesmora db;  // throws on failure
  db.Open("TesmoraCNF");
  db.Execute("SELECT ReactId,Name,EvType,TxtColor,Acust,RFlags,AlrId FROM TB_Reactions WHERE ReactId>0");
  int n = 0;
  while (n < max && db.Fetch() == 0) {
    tbr r{};
    r.ReactId = static_cast<uint32_t>(db.GetInt(1));
    std::snprintf(r.Name, sizeof r.Name, "%s", db.GetString(2));
    r.EvType = db.GetInt(3);
    r.TxtColor = db.GetInt(4);
    r.Acust = db.GetInt(5);
    r.RFlags = static_cast<uint32_t>(db.GetInt(6));
    r.AlrId = db.GetInt(7);
    out[n++] = r;
  }
  return n;
}

// ---- the main thread's sessions ----

struct Sessions {
  std::unique_ptr<tesmora> data = std::make_unique<tesmora>();
  std::unique_ptr<tesmora> cnf = std::make_unique<tesmora>();
  bool saveFailed = false;  // the block store's last save failed (logged once per failing period)
  bool openFailed = false;  // the data database could not be opened for a save
  uint32_t openTick = 0;    // when

  Sessions() {
    data->SetThrow(0);
    cnf->SetThrow(0);
  }
  ~Sessions() { Close(true); }
  // The stop writes nothing more to the data database (a lock or a
  // statement's limit ended its writing).
  static bool Ended() { return StopWritingEndedFor("Tesmora"); }
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  // The block store keeps the data block: it lets go of it first. Trend
  // rows waiting in the data block's batch for the database belong to posts
  // the ring's journal still holds (no commit got past them): the minute's
  // close and a pause keep the block, so that the rows are written once the
  // database is back; the last close (`last`) leaves them to the journal,
  // which the next start files.
  void Close(bool last = false) {
    try {
      // A stop whose writing ended writes nothing more on the way out.
      if (Ended()) Quv.LetGo();
      else Quv.SetDB(nullptr);
    } catch (const std::exception& e) {
      DebugMsg("mainThread(): %s", e.what());
    }
    _qodbc* q = data ? data->Block() : nullptr;
    const bool rowsWait = QValid(q) && !q->link && q->trendCount > 0 && TrendWaits(q);
    if (rowsWait && last) q->trendCount = 0;
    if (data && (!rowsWait || last)) data->Close();
    if (cnf) cnf->Close();
  }
  // Binds the block store to the data database again when it holds values
  // to write and was let go of (the minute's close, a pause); a database out
  // of reach is tried again after the pause between tries.
  void Bind() {
    if (!Quv.Dirty()) return;
    if (!data->Block()) {
      if (openFailed && ts::TicksSince(openTick) < DbRetryMs) return;
      openFailed = !data->Open("Tesmora");
      if (openFailed) {
        openTick = ts::TickCount();
        return;
      }
    }
    Quv.SetDB(data->Block());
  }
  // Saves the block store, every block or those due: false when a block
  // could not be written. After a failure every block is tried, so that
  // the recovery is said once all that waited is written.
  bool SaveStore(bool all) {
    if (Ended()) return false;
    all = all || saveFailed;
    int ok = 0;
    std::string why;
    bool unreachable = false;
    try {
      Bind();
      ok = all ? Quv.Save() : Quv.SaveDue();
      if (!ok && data->Block()) {
        why = data->Block()->error;
        unreachable = data->Block()->lost != 0;
      }
    } catch (const QuvUnreachable& e) {
      why = e.what();
      unreachable = true;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!ok && !saveFailed) {
      // Each period of failures is logged, and raised as an alarm unless
      // another program merely holds the database locked (a wait, said as
      // such); the values wait in the store until a save gets through.
      saveFailed = true;
      // A statement the stop's limit ended counts as the lock it waited for.
      const bool locked = !unreachable && (DbLockedElsewhere(why.c_str()) || Ended());
      const uint32_t waiting = A(CashQue->nPost).load() + PostJournalUnsaved();
      char text[600];
      if (unreachable)
        std::snprintf(text, sizeof text, "БД Tesmora недоступна: ожидают записи %u значений (%s)", waiting,
                      why.c_str());
      else if (locked)
        std::snprintf(text, sizeof text, "БД Tesmora занята другой программой: ожидают записи %u значений (%s)",
                      waiting, why.c_str());
      else
        std::snprintf(text, sizeof text, "Ошибка '%s'. Проверьте целостность БД Tesmora", why.c_str());
      // (an outage the consumer already said is not said twice)
      if (!unreachable || CurCashSayAway()) {
        FormatLog(2, unreachable || locked ? "@1%s" : "@2%s", text);
        if (!locked) MsgAlarm(nullptr, 0, 2, static_cast<uint32_t>(ts::Now()), text);
      }
    } else if (ok && saveFailed) {
      saveFailed = false;
      CurCashAwayOver();
      FormatLog(2, "@1БД Tesmora: отложенные значения записаны");
    }
    return ok != 0;
  }
  // Writes the buffered Trend rows and ends the statements: false when rows
  // still wait for the database.
  bool Flush() {
    bool ok = !Ended();
    if (ok && data->Block()) {
      // Rows the database refused leave the batch, said and counted, and
      // their walks read them again: the turn is committed as a good one,
      // so that a table that keeps refusing one device's rows holds no
      // other device's posts in the ring. Rows not written for want of the
      // database stay in the batch for the next flush, and the commit waits
      // for them.
      bool settled = false;
      ok = CurCashFlushTrend(data.get(), &settled) || settled;
      data->Flush();
    }
    if (cnf->Block()) cnf->Flush();
    return ok;
  }
  // Saves what the consumer holds (with `all` every block, else the blocks
  // due); once that is committed, the posts it came from leave the ring's
  // journal, up to the first post of the oldest block still waiting.
  // True when everything due is saved (calculation jobs it made due may
  // still hold it in the journal, to be queued again after a restart).
  bool Commit(bool all = false) {
    const uint32_t mark = CurCashCommitMark();
    // Waiting blocks hold their posts in the ring: they are written before
    // the posts could crowd the producers.
    const bool saved = SaveStore(all || PostJournalUnsaved() > kPostRing / 8);
    if (!Flush() || !saved) return false;
    // A block first changed in turn n holds posts from the mark at the end
    // of turn n - 1 on.
    const uint64_t oldest = Quv.OldestTurn();
    // A turn that took nothing goes on.
    if (marks.empty() || std::prev(marks.end())->second != mark) {
      marks[Quv.Turn()] = mark;
      Quv.NextTurn();
    }
    if (oldest == quvdb::kNoTurn) {
      PostJournalCommit(mark);
      marks.clear();
    } else if (auto it = marks.find(oldest - 1); it != marks.end()) {
      PostJournalCommit(it->second);
      marks.erase(marks.begin(), it);
    }
    return true;
  }
  std::map<uint64_t, uint32_t> marks;  // the journal mark at the end of each turn
};

// Readers of stored values outside the main thread ask for what waits to be
// written (see CurCashSeeStored). The main thread marks its store waiting
// before it takes posts, and once an ask is served (the posts before it
// taken, every waiting block written) wakes the readers.
std::atomic_ref<uint32_t> AskWord(uint32_t cashstoreask::*word) { return A(CashStoreAsk()->*word); }

void MarkWaiting() {
  if (AskWord(&cashstoreask::waiting).load() == 0) AskWord(&cashstoreask::waiting).store(1);
}

// After a save: `ask` is served when `serve` is set.
void Settle(bool serve, uint32_t ask) {
  AskWord(&cashstoreask::waiting).store(Quv.Dirty() || CurCashOwnWaiting() != 0 ? 1 : 0);
  if (!serve) return;
  AskWord(&cashstoreask::served).store(ask);
  ts::WordWake(&CashStoreAsk()->served);
}

// The asks not served yet, in the order they came, each with the number of
// posts taken (counted across turns) once which every post in the ring when
// it was seen is taken: however many posts producers keep in the ring, an
// ask waits only for those before it.
class Asks {
 public:
  // Asks left by readers of an earlier main thread are void.
  void Start() {
    noted_ = AskWord(&cashstoreask::asked).load();
    AskWord(&cashstoreask::served).store(noted_);
    rd_ = A(CashQue->iPostRd).load();
    taken_ = 0;
    open_.clear();
  }
  // Takes in the asks that came since the last look.
  void Note() {
    Count();
    const uint32_t ask = AskWord(&cashstoreask::asked).load();
    if (ask == noted_) return;
    noted_ = ask;
    const int64_t until = taken_ + (A(CashQue->iPostWr).load() + kPostRing - rd_) % kPostRing;
    if (!open_.empty() && open_.back().until == until) open_.back().ask = ask;
    else open_.push_back({ask, until});
  }
  // An ask whose posts are taken: `ask` receives the last such one.
  bool Due(uint32_t* ask) {
    Count();
    due_ = 0;
    while (due_ < open_.size() && open_[due_].until <= taken_) *ask = open_[due_++].ask;
    return due_ != 0;
  }
  // The asks Due found are served.
  void Served() {
    open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(due_));
    due_ = 0;
  }

 private:
  // Posts taken since the last look (one put back counts back).
  void Count() {
    const uint32_t rd = A(CashQue->iPostRd).load();
    int64_t d = (rd + kPostRing - rd_) % kPostRing;
    if (d > kPostRing / 2) d -= kPostRing;
    taken_ += d;
    rd_ = rd;
  }
  struct Open {
    uint32_t ask;
    int64_t until;
  };
  std::deque<Open> open_;
  size_t due_ = 0;
  uint32_t noted_ = 0, rd_ = 0;
  int64_t taken_ = 0;
};

// The posts in the ring when the stop began: how many of them are not taken
// yet (a post put back counts back).
class StopBound {
 public:
  StopBound()
      : rd_(A(CashQue->iPostRd).load()),
        left_(static_cast<int64_t>((A(CashQue->iPostWr).load() + kPostRing - rd_) % kPostRing)) {}
  // The posts before write index `upTo` (one the ring's writing passed
  // lately) not taken yet.
  explicit StopBound(uint32_t upTo) : rd_(A(CashQue->iPostRd).load()) {
    const uint32_t wr = A(CashQue->iPostWr).load();
    const int64_t unread = (wr + kPostRing - rd_) % kPostRing;
    const int64_t after = (wr + kPostRing - upTo % kPostRing) % kPostRing;
    left_ = unread > after ? unread - after : 0;
  }
  static uint32_t WriteIndex() { return A(CashQue->iPostWr).load(); }
  uint32_t Left() {
    const uint32_t rd = A(CashQue->iPostRd).load();
    int64_t d = (rd + kPostRing - rd_) % kPostRing;
    if (d > kPostRing / 2) d -= kPostRing;
    rd_ = rd;
    left_ -= d;
    return left_ > 0 ? static_cast<uint32_t>(left_) : 0;
  }

 private:
  uint32_t rd_;
  int64_t left_;
};

// Serves the asks whose posts are taken, once every waiting block is
// written; an ask is left open while the database refuses the write.
void ServeAsks(Sessions& s, Asks& asks) {
  uint32_t ask = 0;
  const bool due = asks.Due(&ask);
  const bool saved = s.Commit(due);
  if (due && saved) asks.Served();
  Settle(due && saved, ask);
}

void Depends(tesmora* cnf) {
  Screen("Проверка зависимостей..");
  ts::SleepMs(kTurnMs);
  if (gHooks.restoreDepends) gHooks.restoreDepends(cnf);
  cnf->Close();
  if (gHooks.fillDepend) gHooks.fillDepend(1);
}

void FullReload(Sessions& s) {
  Screen("Загрузка конфигурации..");
  ts::SleepMs(kTurnMs);
  ReactInitList(1);
  for (uint32_t kind : {kKindDevice, kKindParam, kKindConn, kKindPort, kKindReport, kKindJob, kKindUnit})
    GetOIdInfo(s.cnf.get(), kind);
  Depends(s.cnf.get());
  Screen("Загрузка Tesmora.Current..");
  tesmora& data = *s.data;
  data.Open("Tesmora");
  if (data.Execute("SELECT ObjId,DT,Val,EvState,EvText,EvDT,Attr,CASE WHEN Val IS NULL THEN 1 ELSE 0 END "
                   "FROM Current WHERE ObjId>0")) {
    while (data.Fetch() == 0) {
      const uint32_t id = static_cast<uint32_t>(data.GetInt(1)) & kIdMask;
      const uint32_t dt = static_cast<uint32_t>(data.GetInt(2));
      double val = data.GetDouble(3);
      if (data.GetInt(8)) SetNI(&val);  // stored without a value
      const uint32_t state = static_cast<uint32_t>(data.GetInt(4));
      const uint32_t evdt = static_cast<uint32_t>(data.GetInt(6));
      const uint32_t attr = static_cast<uint32_t>(data.GetInt(7));
      cashcnf* e = CurCashGet(kKindParam, id, 0);
      if (!e) continue;
      {
        CASH_LOCK(lock);
        e->EvState = state;
      }
      char text[kMaxCashString + 1];
      ObtainCur(e, dt, val, nullptr, nullptr, attr, text, sizeof text);
      uint32_t now;
      {
        CASH_LOCK(lock);
        now = e->EvState;
      }
      MsgAlarm(nullptr, id, static_cast<int>(now), evdt, now != 0 ? text : nullptr);
      CASH_LOCK(lock);
      // Nothing to write back, unless the cache kept a newer value than the
      // table (one taken before the last process holding it ended).
      if (e->EvState == state && e->tCur <= dt) e->flags2 &= ~kF2Changed;
    }
  }
  {
    // Values that changed before a crash are written with the next turn.
    CASH_LOCK(lock);
    CashForEach(kKindParam, [](cashcnf* e) {
      if (e->flags2 & kF2Changed) AddNewCur(e);
    });
  }
  ReactAddList("TXT=\"ACTION2HOST=0\"");
  ScreenOff();
}

void ReloadOne(Sessions& s, uint32_t r) {
  tesmora* cnf = s.cnf.get();
  switch (r & kKindMask) {
    case kKindParam:
      GetOIdInfo(cnf, r);
      Depends(cnf);
      ScreenOff();
      break;
    case kKindReact:
      ReactInitList(1);
      break;
    case kKindJob:
      GetOIdInfo(cnf, r);
      ReactAddList("TXT=\"ACTION2HOST=0\"");
      break;
    default:
      GetOIdInfo(cnf, r);
      break;
  }
}

// Serves the reload request: true when a full reload was done. The request is
// taken before the load starts, so one asked while it runs (the
// configuration written meanwhile) is left for the next turn; a load broken
// off by an exception is asked again.
bool ServeReload(Sessions& s) {
  std::atomic_ref<uint32_t> word = A(CashQue->bRefreshCash);
  uint32_t r = word.load();
  if (r == 0) return false;
  if (r != 1 && static_cast<int32_t>(r) <= 10) {
    word.compare_exchange_strong(r, 0);  // nobody serves it: other processes must not wait for it
    return false;
  }
  if (!word.compare_exchange_strong(r, kReloadRunning)) return false;  // changed meanwhile: next turn
  try {
    if (r == 1) FullReload(s);
    else ReloadOne(s, r);
  } catch (...) {
    uint32_t running = kReloadRunning;
    word.compare_exchange_strong(running, r);
    throw;
  }
  uint32_t running = kReloadRunning;
  word.compare_exchange_strong(running, 0);
  return r == 1;
}

// Writes the changed current values into the Current table. With `all` the
// walk does not stop for a shutdown. Entries that could not be written stay
// changed for the next walk: how many.
int WriteCurrent(tesmora& data, bool all) {
  std::vector<uint32_t> set;
  int total = 0;
  {
    CASH_LOCK(lock);
    if (pNewCur && nNewCur > 0) set.assign(pNewCur, pNewCur + nNewCur);
    total = nNewCur;
    nNewCur = 0;
  }
  std::vector<uint32_t> keep;
  size_t i = 0;
  // The stop's writing to the database ended: nothing is tried.
  if (!Sessions::Ended()) data.Open("Tesmora");
  for (; i < set.size(); ++i) {
    if ((!all && Shutdown()) || Sessions::Ended()) break;
    std::string update, insert;
    double value = 0;
    {
      CASH_LOCK(lock);
      cashcnf* e = CashEntryAt(set[i]);
      if (!e || (e->oid & kKindMask) != kKindParam || (e->oid & kIdMask) == 0 || !(e->flags2 & kF2Changed)) continue;
      // The value goes in bound, exact; a no-value is NULL.
      value = e->vCur;
      const char* ev = StrCash(static_cast<int>(e->oEvText));
      std::string text = ev ? ev : "";
      for (char& c : text)
        if (c == '\'') c = '"';
      const std::string lit = SqlQuote(text.c_str());
      const uint32_t id = e->oid & kIdMask;
      char head[256];
      std::snprintf(head, sizeof head, "UPDATE Current SET Val=?,DT=%d,EvState=%d,EvDT=%d,EvText=",
                    static_cast<int>(e->tCur), static_cast<int>(e->EvState), static_cast<int>(e->EvDT));
      update = head + lit;
      std::snprintf(head, sizeof head, ",Attr=%d WHERE ObjId=%d", static_cast<int>(e->aCur), static_cast<int>(id));
      update += head;
      std::snprintf(head, sizeof head, "INSERT INTO Current(ObjId,Dt,Val,EvState,EvDT,EvText,Attr) VALUES(%d,%d,?,%d,%d,",
                    static_cast<int>(id), static_cast<int>(e->tCur), static_cast<int>(e->EvState),
                    static_cast<int>(e->EvDT));
      insert = head + lit;
      std::snprintf(head, sizeof head, ",%d)", static_cast<int>(e->aCur));
      insert += head;
    }
    bool written = data.ExecuteBound(&value, 1, "%s", update.c_str()) && data.Block() && data.Block()->rowCount >= 1;
    if (!written && data.Block() && !Sessions::Ended()) {
      std::snprintf(data.Block()->error, sizeof data.Block()->error, "NODEBUGMSG");
      written = data.ExecuteBound(&value, 1, "%s", insert.c_str()) != 0;
      if (data.Block() && std::strcmp(data.Block()->error, "NODEBUGMSG") == 0) data.Block()->error[0] = 0;
    }
    CASH_LOCK(lock);
    cashcnf* e = CashEntryAt(set[i]);
    if (!e) continue;
    if (written) e->flags2 &= ~kF2Changed;
    else keep.push_back(set[i]);
  }
  CASH_LOCK(lock);
  for (; i < set.size(); ++i) keep.push_back(set[i]);
  for (uint32_t off : keep)
    if (cashcnf* e = CashEntryAt(off)) AddNewCur(e);
  if (total != 0) DebugMsg("Tesmora.Current записано %d значений", total - static_cast<int>(keep.size()));
  return static_cast<int>(keep.size());
}

// Reads a NOTIF value, creating it with the default; makes it persistent.
uint32_t Persistent(uint32_t parent, const char* name, uint32_t dflt) {
  uint32_t v = dflt;
  int type = -1;
  uint32_t item = MyRegGetVal(parent, name, &v, sizeof v, &type);
  if (!item) {
    v = dflt;
    item = MyRegCrKey(parent, name, kRegInt32, &v);
  }
  MyRegCntrl(item, 1);
  MyRegCntrl(item, 0x2000001);
  return v;
}

void StartQueryThread() {
  if (A(gQueryRunning).load() != 0) return;
  uint32_t active = 0;
  MyRegGetVal(hrConfigNotif, "Active", &active, sizeof active, nullptr);
  if (active == 0) {
    MyRegCntrl(hrConfigNotif, 0x1000019);
    MyRegCrKey(hrConfigNotif, "Info", kRegText, "%s", "Компонента остановлена");
    return;
  }
  if (NotifCheck() != 1 || !gHooks.queryThread) return;
  A(gQueryRunning).store(1);
  auto body = gHooks.queryThread;
  std::thread([body] {
    try {
      body(&gQueryRunning);
    } catch (const std::exception& e) {
      DebugMsg("QueryThread(): %s", e.what());
      A(gQueryRunning).store(0);
    }
    ts::WordWake(&gQueryRunning);
  }).detach();
}

void Rates(uint32_t common, uint32_t ms) {
  const float k = 1000.0f / static_cast<float>(ms ? ms : 1);
  const uint32_t cur = TrafficCurrent0.exchange(0), trend = TrafficTrend0.exchange(0), calcs = TrafficCalcs0.exchange(0);
  TrafficCurrent = 0.9f * TrafficCurrent + 0.1f * static_cast<float>(cur) * k;
  TrafficTrend = 0.9f * TrafficTrend + 0.1f * static_cast<float>(trend) * k;
  TrafficCalcs = 0.9f * TrafficCalcs + 0.1f * static_cast<float>(calcs) * k;
  TrafficTrendTotal += trend;
  MyRegCrKey(common, "CurrRate", kRegFloat, &TrafficCurrent);
  MyRegCrKey(common, "TrndRate", kRegFloat, &TrafficTrend);
  MyRegCrKey(common, "CalcRate", kRegFloat, &TrafficCalcs);
  uint32_t v = CounterCalcs.load();
  MyRegCrKey(common, "CalcQueu", kRegInt32, &v);
  v = CalcsTotal.load();
  MyRegCrKey(common, "CalcTot", kRegInt32, &v);
  MyRegCrKey(common, "TrendTot", kRegInt32, &TrafficTrendTotal);
  v = A(CashQue->nPost).load();
  MyRegCrKey(common, "TrndQueu", kRegInt32, &v);
  TsSharedSection& sh = TsShared();
  int32_t n = std::atomic_ref<int32_t>(sh.CntOpenDB).load();
  MyRegCrKey(common, "OpenedDB", kRegInt, &n);
  n = std::atomic_ref<int32_t>(sh.CntOpenDBmax).load();
  MyRegCrKey(common, "OpenedDBmax", kRegInt, &n);
  v = A(CashQue->nDust).load();
  MyRegCrKey(common, "Dust", kRegInt, &v);
  MyRegCrKey(common, "szCASH", kRegText, "%u/%u", A(CashQue->nCash).load(), A(CashQue->szCash).load());
}

// One turn of the main loop; false when the loop ends.
struct Timers {
  uint32_t t1, t10, t60;
  bool up = false;  // the atom is published
};

// The atom other processes take for "the server is up".
void PublishAtom() {
  if (ts::GlobalAddAtom(LicenzNumb, kAtomName) == 0)
    FormatLog(7, "@2mainThread(): error %d while GlobalAddAtom(%s)", errno, kAtomName);
}

bool Turn(Sessions& s, Asks& asks, Timers& t, uint32_t common) {
  cashque* q = CashQue;
  // Pause: the databases stay closed until resumed (at most 30 s).
  if (A(q->tPause).load() != 0) {
    s.Close();
    A(q->tPause).store(Now() + 1);
    for (int i = 0; A(q->tPause).load() != 0; ++i) {
      if (i >= kPauseSteps) {
        DebugMsg("mainThread(): принудительный выход из режима останова");
        A(q->tPause).store(0);
        break;
      }
      ts::SleepMs(kStepMs);
    }
  }
  if (A(q->nDust).load() > 100) {
    CASH_LOCK(lock);
    if (!CheckStrings()) DebugMsg("CheckStrings(): integrity error");
  }
  // The server counts as up only once its first full load is done.
  if (ServeReload(s) && !t.up) {
    t.up = true;
    PublishAtom();
  }

  // An ask is served as soon as the posts before it are taken.
  asks.Note();
  MarkWaiting();
  const uint32_t c0 = ts::TickCount();
  uint32_t ask;
  for (int n = 0; n < kSaveEvery && !Shutdown() && ts::TicksSince(c0) < kConsumeSliceMs; ++n) {
    if (!CurCashProcess(s.data.get(), s.cnf.get())) break;
    asks.Note();
    if (asks.Due(&ask)) break;
  }
  asks.Note();
  ServeAsks(s, asks);
  AdjustTimeCheckStop(0);

  const uint32_t now = ts::TickCount();
  if (ts::TicksSince(t.t1, now) > 1000) {
    s.data->SetThrow(0);
    StartQueryThread();
    if (uint32_t lost = A(q->nLostPost).exchange(0)) FormatLog(7, "@2MainThread: утеряно %u работ", lost);
    LogRepeatsFlush();  // the counts of repeated lines whose minute is over
    if (Shutdown()) return false;
    if (ts::TicksSince(t.t60, now) > 60000) {
      t.t60 = now;
      MyRegSwap();
      if (gHooks.checkPorts) gHooks.checkPorts();
      WriteCurrent(*s.data, false);
      s.Close();
    }
    if (ts::TicksSince(t.t10, now) > 10000) {
      MyRegSwap();
      t.t10 = now;
    }
    Rates(common, ts::TicksSince(t.t1, now));
    t.t1 = now;
    uint32_t live = Now();
    A(TsShared().StartTime).store(live);
    MyRegCrKey(common, "Live", kRegTime, &live);
  }
  ts::SleepMs(kTurnMs);
  return true;
}

void RemoveAtom() {
  for (int i = 0; i < 1000; ++i) {
    const uint16_t a = ts::GlobalFindAtom(LicenzNumb, kAtomName);
    if (!a || ts::GlobalDeleteAtom(LicenzNumb, a) != 0) break;
  }
}

int StartFailed(const char* text) {
  ts::GetUiHost().ShowMessage("Проблемы с запуском главного потока Tesmora.DLL", text);
  return 0;
}

int Run(int mode) {
  tlsMT = ts::CurrentThreadId();
  // A flag set elsewhere (an earlier run's stop) holds the start until cleared.
  while (Shutdown()) {
    if (gStopAsked.load()) return 1;
    ts::SleepMs(30);
  }
  if (!CurCashQueInit()) {
    Log0("mainThread(): the shared cache TesmoraDLL_CashQue is not available");
    return StartFailed("mainThread(): the shared cache TesmoraDLL_CashQue is not available");
  }
  // The post ring has one reader, which takes without the cache lock: a
  // second main thread of the installation, here or in another process,
  // does not start.
  std::unique_ptr<ts::NamedLock> only;
  if (mode != -2) {
    only = ts::NamedLock::TryHold("TesmoraMainThread" + std::to_string(LicenzNumb));
    if (!only) {
      const char* text = "mainThread(): another main thread of this installation runs";
      FormatLog(7, "@2%s", text);
      return StartFailed(text);
    }
  }
  for (vmsgslot& v : CashQue->VMsg) {
    A(v.tick).store(0);
    A(v.tid).store(0);
  }
  KernelStatusChanged(0);
  InstallMainThreadSeams();
  uint32_t common = 0;
  if (mode != -2) {
    uint32_t start = Now();
    A(TsShared().StartTime).store(start);
    DebugMsg("Start internal thread");
    InitMltLang();
    MyRegInit();
    common = MyRegCrKey(0, "COMMON", kRegText, "%s", "Общая информация");
    MyRegCrKey(common, "START", kRegTime, &start);
    Check_hrConfig();
    MyRegUpload();
    CheckRemoteDB();
    for (const ConfigValue& v : kConfigValues) Persistent(v.notif ? hrConfigNotif : hrConfig, v.name, v.dflt);
  }
  // The kernel window and the alarm window, on a UI thread of their own.
  const bool windows = mode != -1;
  if (windows) InitDialog(mode == -2 ? 0 : mode);
  if (mode == -2) {
    for (;;) {
      while (SMsgProcess()) {
      }
      ts::SleepMs(50);
    }
  }
  AdjustTimeCheckStop(1);
  char text[1024] = "";
  if (!_VerifyDB(text, sizeof text)) return StartFailed(text);
  FormatLog(7, "Tesmora.mainThread() START: Tesmora.DLL v3.1 build 9200 (%s)", __DATE__);

  RemoveAtom();

  Sessions s;
  TBStringsUpdate(s.cnf.get());
  cashque* q = CashQue;
  A(q->bRefreshCash).store(1);
  A(q->bNoGui).store(mode == -1 ? 1 : 0);
  if (uint32_t lost = CCResetJobs())
    FormatLog(7, "@1Вследствии перезапуска потеряно %u заданий для CalcJob()", lost);
  // Posts taken by an earlier main thread and not stored are taken again;
  // filing them once more changes nothing, and the calculation jobs they
  // made due are queued anew.
  PostJournalReplay();
  PostJournalKeep(true);
  // A line an earlier main thread took and never answered, given up by its
  // sender meanwhile: its atom is no post's any more.
  FreeGivenUpAtoms();
  if (uint32_t left = A(q->nPost).load())
    FormatLog(7, "@1От предыдущего запуска осталось %u несохранённых данных", left);
  Asks asks;
  asks.Start();
  AskWord(&cashstoreask::waiting).store(1);
  A(TsShared().MainPID).store(ts::CurrentProcessId());
  CashMainSet(ts::CurrentProcessId());
  A(q->tidMain).store(ts::CurrentThreadId());

  Timers t{ts::TickCount(), ts::TickCount(), ts::TickCount()};
  while (!Shutdown()) {
    try {
      if (!Turn(s, asks, t, common)) break;
    } catch (const std::exception& e) {
      DebugMsg("mainThread(): %s", e.what());
      ts::SleepMs(kTurnMs);
    }
  }

  // The stop, one sequence: drain what the ring held at its start, then,
  // while driver sessions open at its start hand over, what comes; run the
  // calculations it made due, saving the blocks as we go; keep what changed.
  // Every statement has the stop's limit: one that fails on a lock or on
  // its limit ends the writing, and what is left stays in the ring for the
  // next start. Other later posts stay in the ring as well.
  const uint32_t d0 = ts::TickCount();
  uint32_t saved = d0;
  int taken = 0;
  // Driver sessions open at the stop's start may still hand over; sessions
  // opened later wait for the next start. The second bound is where the
  // ring's writing stood when the last of them closed (or when the stop
  // stopped waiting for them): what others placed after it stays. (Closes
  // counted first: a session that closes meanwhile posted before the bound.)
  PendingClose c0{};
  const bool closesKnown = PendingLastClose(&c0);
  StopBound bound;
  const uint32_t wr0 = StopBound::WriteIndex();
  bool sessions = PendingSince() != kNoPending;
  bool closed = false;     // the second bound is known
  uint32_t secondWr = wr0;  // and is this
  uint32_t looked = d0 - kTurnMs;  // when they were last looked for
  CCDrainJobs(true);
  for (;;) {
    if (sessions && !closed && ts::TicksSince(looked) >= kTurnMs) {
      // Looked for while the first bound drains too: the second is taken
      // at their close, not when the first is drained.
      looked = ts::TickCount();
      PendingClose c{};
      if (PendingSince() == kNoPending) {
        closed = true;
        // A session killed hands nothing over: then the first bound stands.
        if (closesKnown && PendingLastClose(&c) && c.closes != c0.closes) secondWr = c.wr;
      } else if (ts::TicksSince(d0) >= kStopSessionsMs) {
        closed = true;
        secondWr = StopBound::WriteIndex();
      }
    }
    if (Sessions::Ended()) break;  // a lock or a statement's limit ended the writing
    if (ts::TicksSince(d0) >= kDrainMs) {
      FormatLog(7, "@2mainThread(): сохранение прервано через %u с, осталось %u значений", kDrainMs / 1000,
                bound.Left() + CurCashOwnWaiting());
      break;
    }
    try {
      asks.Note();
      MarkWaiting();
      uint32_t ask;
      if (bound.Left() != 0 || CurCashOwnWaiting() != 0) {
        if (CurCashProcess(s.data.get(), s.cnf.get())) {
          ++taken;
          if (asks.Due(&ask)) ServeAsks(s, asks);
        } else if (CurCashStalled()) {
          break;  // the database is out of reach: the values stay in the ring
        } else {
          asks.Note();
          if (asks.Due(&ask)) ServeAsks(s, asks);
          ts::SleepMs(kTurnMs);
        }
      } else if (sessions && !closed) {
        // Sessions still hand over: their posts are taken as they come.
        if (CurCashProcess(s.data.get(), s.cnf.get())) {
          ++taken;
        } else {
          if (CurCashStalled()) break;
          ts::SleepMs(kTurnMs);
        }
      } else if (sessions) {
        // The sessions open at the stop's start have ended: what they handed
        // over at their close is in the ring, up to where the last of them
        // closed. Without such sessions there is no second bound: what
        // others placed after the stop began stays.
        sessions = false;
        bound = StopBound(secondWr);
      } else {
        // Every post before the stop is taken: the jobs they made due run now.
        const int ran = CCRunQueuedJobs(s.data.get(), s.cnf.get());
        if (ran <= 0 && CurCashOwnWaiting() == 0) break;
      }
    } catch (const std::exception& e) {
      DebugMsg("mainThread(): %s", e.what());
    }
    if (ts::TicksSince(saved) >= kConsumeSliceMs || taken >= kSaveEvery) {
      saved = ts::TickCount();
      taken = 0;
      s.Commit();
    }
  }
  CCDrainJobs(false);
  // Every ask is served once what is left is written.
  Settle(s.Commit(true), AskWord(&cashstoreask::asked).load());
  if (uint32_t lost = A(q->nLostPost).exchange(0)) FormatLog(7, "@2MainThread: утеряно %u работ", lost);
  int unwritten = 0;
  {
    CASH_LOCK(lock);
    unwritten = nNewCur;
  }
  try {
    unwritten = WriteCurrent(*s.data, true);
  } catch (const std::exception& e) {
    DebugMsg("mainThread(): %s", e.what());
  }
  s.Flush();
  s.Close(true);
  s.data.reset();
  s.cnf.reset();
  // What could not be saved stays in the ring for the next main thread.
  PostJournalKeep(false);
  // Posts waiting for calculations that did not run count as unsaved: the
  // journal keeps them.
  LogRepeatsFlush(true);
  std::string why;
  if (StopWritingEndedFor("Tesmora", &why))
    FormatLog(7, "@2mainThread(): запись в БД Tesmora прекращена: %s", why.c_str());
  if (unwritten > 0)
    FormatLog(7, "@1Tesmora.mainThread() %s (не сохранено %u значений; таблица Current не записана: %d значений)",
              Shutdown() ? "SHUTDOWN" : "EXIT", CurCashWaiting(), unwritten);
  else
    FormatLog(7, "@1Tesmora.mainThread() %s (не сохранено %u значений)", Shutdown() ? "SHUTDOWN" : "EXIT",
              CurCashWaiting());
  // The poll thread's sessions close behind the stop: the main thread (and
  // with it the program) ends only once that thread ended, a close's bound at
  // most, so that no close is cut off while it still takes what its driver
  // holds. What it hands over now stays in the ring for the next start.
  if (Shutdown()) {
    const uint32_t w0 = ts::TickCount();
    for (uint32_t running; (running = A(gQueryRunning).load()) != 0 && ts::TicksSince(w0) < kQueryEndMs;)
      ts::WordWait(&gQueryRunning, running, std::min<uint32_t>(kQueryEndMs - ts::TicksSince(w0), 100));
    if (A(gQueryRunning).load() != 0)
      DebugMsg("mainThread(): the poll thread did not end within %u ms of the stop", kQueryEndMs);
  }
  RemoveAtom();
  CashMainSet(0);
  A(q->tidMain).store(0);
  A(q->bRefreshCash).store(0);
  {
    CASH_LOCK(lock);
    FreeNewCur();
  }
  return 1;
}

// The cache goes with the process at exit, unless a main thread still uses it.
struct FreeCacheAtExit {
  ~FreeCacheAtExit() {
    if (gRunning.load() == 0) CurCashQueFree();
  }
} gFreeCacheAtExit;

}  // namespace

void SetMainThreadHooks(const MainThreadHooks& hooks) { gHooks = hooks; }
const MainThreadHooks& GetMainThreadHooks() { return gHooks; }

bool StopsHere() { return Shutdown() && (gRunning.load() > 0 || gStopHereForTests.load()); }
bool MainThreadHere() { return gRunning.load() > 0; }
bool OnMainThread() { return tlsMT != 0 || gStopHereForTests.load(); }

uint32_t StopStatementLimitMs() { return StopLimitMs; }

namespace {
std::string DbKey(const char* dsn) {
  std::string k = dsn ? dsn : "";
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return k;
}
}  // namespace

void StopWritingEnded(const char* dsn, const char* why) {
  // The main thread's statements only: a reader of the server meeting a
  // lock ends nothing.
  if (!StopsHere() || (tlsMT == 0 && !gStopHereForTests.load())) return;
  std::lock_guard<std::mutex> lock(gEndedMutex);
  gEnded.emplace(DbKey(dsn), why ? why : "");
}

bool StopWritingEndedFor(const char* dsn, std::string* why) {
  std::lock_guard<std::mutex> lock(gEndedMutex);
  auto it = gEnded.find(DbKey(dsn));
  if (it == gEnded.end()) return false;
  if (why) *why = it->second;
  return true;
}

void StopHereForTests(bool on) {
  gStopHereForTests.store(on);
  if (!on) {
    std::lock_guard<std::mutex> lock(gEndedMutex);
    gEnded.clear();
  }
}

void _TrapMT(uint32_t code) {
  if (tlsMT != 0 && CashQue) A(CashQue->TrapMT).store(code);
}

void InstallMainThreadSeams() {
  ConsumerSeams c = GetConsumerSeams();
  c.command = OidStrProcess;
  c.smsgProcess = SMsgProcess;
  SetConsumerSeams(c);
  LogSeams l;
  l.syncCache = SyncCache;
  l.paramDevice = ParamDevice;
  l.sendToMain = SendToMain;
  l.readReactions = ReadReactions;
  SetLogSeams(l);
  InstallConsumer();
}

void CheckRemoteDB() {
  Check_hrConfig();
  MyRegUpload();
  for (int i = 1; i < nSrvDef && i < kMaxSrvDef; ++i) {
    _srvdef& d = SrvDef[i];
    const uint32_t key = MyRegCrKey(hrConfigRDB, d.name, kRegText, "%s", d.link);
    if (!key) continue;
    char link[sizeof d.link];
    uint32_t item = MyRegGetVal(key, "Link", link, sizeof link, nullptr);
    if (item) std::snprintf(d.link, sizeof d.link, "%s", link);
    else item = MyRegCrKey(key, "Link", kRegText, "%s", d.link);
    MyRegCntrl(item, 1);
    MyRegCntrl(item, 0x2000001);
  }
}

TS_EXPORT int mainThread(int mode) {
  if (TsStartError()) return 0;
  gRunning.fetch_add(1);
  int result = 0;
  try {
    result = Run(mode);
  } catch (const std::exception& e) {
    FormatLog(7, "@2mainThread(): %s", e.what());
  }
  // The windows go with the main thread.
  EndDialog();
  gStopAsked.store(false);
  {
    std::lock_guard<std::mutex> lock(gEndedMutex);
    gEnded.clear();
  }
  tlsMT = 0;
  gRunning.fetch_sub(1);
  return result;
}

TS_EXPORT int RefreshCash(uint32_t code) {
  if (TsStartError()) return 0;
  try {
    switch (code) {
      case 1:
        gStopAsked.store(true);
        A(TsShared().bShutdown).store(1);
        AdjustTimeCheckStop(1);
        ViewMessage2("%s shutdown..", InstallName);
        return 1;
      case 4:
        gStopAsked.store(false);
        A(TsShared().bShutdown).store(0);
        return 1;
      case 5:
        RaiseAlarmWindow();
        return 1;
      default:
        break;
    }
    if (!CurCashQueInit()) return 0;
    cashque* q = CashQue;
    if (code == 0) {
      A(q->bRefreshCash).store(1);
      return 1;
    }
    if (code == 2) {
      const uint32_t t = Now();
      A(q->tPause).store(t);
      int i = 0;
      for (; i < kPauseAckSteps && A(q->tPause).load() == t; ++i) ts::SleepMs(kStepMs);
      if (A(q->tPause).load() != t) DebugMsg("mainThread() приостановлен");
      else DebugMsg("Не удалось приостановить mainThread() в теч. %dс", i / 10);
      return 1;
    }
    if (code == 3) {
      A(q->tPause).store(0);
      DebugMsg("mainThread() восстановлен");
      return 1;
    }
    if (static_cast<int32_t>(code) > 10) {
      // A pending request is never dropped: a full one covers the object,
      // and two objects become a full one.
      std::atomic_ref<uint32_t> word = A(q->bRefreshCash);
      uint32_t cur = word.load();
      for (;;) {
        const bool pending = cur == 1 || static_cast<int32_t>(cur) > 10;
        const uint32_t want = !pending ? code : cur == code ? cur : 1;
        if (want == cur || word.compare_exchange_weak(cur, want)) break;
      }
      return 0;
    }
    DebugMsg("RefreshCash(%d): not served", static_cast<int>(code));
    return 0;
  } catch (const std::exception& e) {
    DebugMsg("RefreshCash(%u): %s", code, e.what());
    return 0;
  }
}
