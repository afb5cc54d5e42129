/*
 * Checks how trend records get from the add calls into the Trend table. A local block collects
 * records with Add2Trend and writes them as one multi-row INSERT, SingleINSERT writes one row at
 * once, and the ODBC_ calls post to the shared ring or, for a remote block, fill a batch that
 * HostODBC_FlushTrend ships. The tests run on the fixture's database and ring and read results
 * back with Column, StoredValues or TakeAll. Some swap process-wide function pointers, which have
 * to be put back before the next test runs.
 */
#include <cmath>

#include "Clock.h"
#include "tests/ConsumerFixture.h"
#include "calc/vplc.h"

namespace {

using TrendWrite = ConsumerTest;

// Records every statement the engine runs (as the block holds it), with the
// values bound to it.
struct StatementLog {
  // The engine's hooks are plain function pointers with no room for an object, so the log and the
  // saved functions are static.
  static inline std::vector<std::string> seen;
  static inline std::vector<double> bound;
  static inline int (*real)(_qodbc*) = nullptr;
  static inline int (*realBound)(_qodbc*, const double*, int) = nullptr;
  // The text is copied before the real call, so the log holds what was about to run, whatever that
  // call does to the block.
  static int Record(_qodbc* q) {
    seen.push_back(q->sql);
    return real(q);
  }
  // Values of successive statements are appended to one flat list, so a three-row INSERT adds
  // three entries.
  static int RecordBound(_qodbc* q, const double* vals, int n) {
    seen.push_back(q->sql);
    bound.insert(bound.end(), vals, vals + n);
    return realBound(q, vals, n);
  }
  // Use one instance at a time: a nested one would save Record as the real function, and Record
  // would then call itself.
  StatementLog() {
    seen.clear();
    bound.clear();
    real = Engine.ExecuteODBC;
    realBound = Engine.ExecuteBound;
    Engine.ExecuteODBC = Record;
    Engine.ExecuteBound = RecordBound;
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early.
  ~StatementLog() {
    Engine.ExecuteODBC = real;
    Engine.ExecuteBound = realBound;
  }
};

// The stored values of `oid` in time order, as a session reads them.
std::vector<double> StoredValues(uint32_t oid) {
  // Reads Val as a double through a session of its own, so callers can compare exactly, with no
  // text formatting in between. Fetch answers 0 for each row it delivers.
  tesmora db;
  db.Open("Tesmora");
  db.Execute("SELECT Val FROM Trend WHERE ObjId=%u ORDER BY DT", oid);
  std::vector<double> out;
  while (db.Fetch() == 0) out.push_back(db.GetDouble(1));
  return out;
}

// Takes a copy because Sql2Upper works in place; a test can then write its expected statement in
// mixed case.
std::string Upper(std::string s) {
  Sql2Upper(s);
  return s;
}

// The values travel as bound parameters, hence the question marks, while the other columns stand
// in the text. DT2 is the fake clock's 1700000000, and attribute 0x83 appears as 131.
TEST_F(TrendWrite, AFlushOfThreeRecordsIsOneStatementOfThreeRows) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock scoped(&clock);
  _qodbc* q = Open("Tesmora");
  q->enableReplace = 0;  // keeps the statement as written
  ASSERT_EQ(Add2Trend(q, 5, 1000, 1.5, 3), 1);
  ASSERT_EQ(Add2Trend(q, 5, 1060, -2, 3), 1);
  ASSERT_EQ(Add2Trend(q, 6, 1000, 0.25, 0x83), 1);
  EXPECT_EQ(+q->trendCount, 3);
  // Installed once the block is open and filled, so that only the flush's own statements are
  // counted.
  StatementLog log;
  EXPECT_EQ(ODBC_FlushTrend(q), 1);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], Upper("INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES (5,1000,?,3,1700000000),"
                               "(5,1060,?,3,1700000000),(6,1000,?,131,1700000000);"));
  EXPECT_EQ(log.bound, (std::vector<double>{1.5, -2, 0.25}));
  EXPECT_EQ(+q->trendCount, 0);
  EXPECT_STREQ(q->error, "");
  EXPECT_EQ(Column("TESMORA", "SELECT ObjId||' '||DT||' '||Val||' '||Attr FROM Trend ORDER BY ObjId,DT"),
            (std::vector<std::string>{"5 1000 1.5 3", "5 1060 -2 3", "6 1000 0.25 131"}));
  EXPECT_EQ(ODBC_FlushTrend(q), 1);  // nothing pending
  EXPECT_EQ(log.seen.size(), 1u);
}

// The batch size seen here is 50: after 49 records the table is still empty, and the 50th writes
// all of them within its own Add2Trend call.
TEST_F(TrendWrite, TheFiftiethRecordSendsTheBatchAndTheNextStartsANewOne) {
  _qodbc* q = Open("Tesmora");
  for (uint32_t i = 0; i < 49; ++i) ASSERT_EQ(Add2Trend(q, 7, 1000 + i, i, 3), 1);
  EXPECT_EQ(Column("TESMORA", "SELECT COUNT(*) FROM Trend")[0], "0");
  EXPECT_EQ(Add2Trend(q, 7, 2000, 1, 3), 1);
  EXPECT_EQ(+q->trendCount, 0);
  EXPECT_EQ(Column("TESMORA", "SELECT COUNT(*) FROM Trend")[0], "50");
  EXPECT_EQ(Add2Trend(q, 7, 3000, 1, 3), 1);
  EXPECT_EQ(+q->trendCount, 1);

  // A batch the database refuses: the 50th answers 0 and the buffer is empty.
  Exec(q, "DROP TABLE Trend");
  // Starts at 1 because the record at 3000 is still pending: 1 + 48 makes 49, so the record at
  // 5000 is the 50th and triggers the failing send.
  for (uint32_t i = 1; i < 49; ++i) ASSERT_EQ(Add2Trend(q, 7, 4000 + i, i, 3), 1);
  EXPECT_EQ(Add2Trend(q, 7, 5000, 1, 3), 0);
  EXPECT_EQ(+q->trendCount, 0);
}

// Both the marker set by SetNI and an ordinary NaN count as no value. Each is logged once, hence
// two messages.
TEST_F(TrendWrite, ANoValueIsStoredAsNullAndTheOtherRowsStay) {
  _qodbc* q = Open("Tesmora");
  double ni;
  SetNI(&ni);
  Add2Trend(q, 8, 1000, 4, 3);
  Add2Trend(q, 8, 1060, ni, 3);
  Add2Trend(q, 8, 1120, std::nan(""), 3);
  Add2Trend(q, 8, 1180, 5, 3);
  EXPECT_EQ(ODBC_FlushTrend(q), 1);
  // IFNULL is needed because joining text with NULL gives NULL, which would lose the time of the
  // row as well.
  EXPECT_EQ(Column("TESMORA", "SELECT DT||' '||IFNULL(Val,'NULL') FROM Trend ORDER BY DT"),
            (std::vector<std::string>{"1000 4", "1060 NULL", "1120 NULL", "1180 5"}));
  EXPECT_EQ(Count(LogText(), "has no value"), 2u) << LogText();
}

// Values reach the table as they were given: no rounding to a few
// decimals, no clamp of large ones.
TEST_F(TrendWrite, ValuesAreStoredExactly) {
  // Each value shows a different loss: 0.1 + 0.2 differs from 0.3 only in its last bits, 1.23e-7
  // would be 0 at six decimals, and 1e300 is far outside the float range. The comparison has no
  // tolerance.
  const std::vector<double> values = {1.2e16, 1.23e-7, 0.1 + 0.2, -9.87654321012345e-300, 1e300, 123456789.123456789};
  _qodbc* q = Open("Tesmora");
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(Add2Trend(q, 30, 1000 + 60 * i, values[i], 3), 1);
  ASSERT_EQ(ODBC_FlushTrend(q), 1) << q->error;
  EXPECT_EQ(StoredValues(30), values);

  tesmora db;
  db.SetThrow(0);
  ASSERT_EQ(db.Open("Tesmora"), 1);
  // With replace off, a second write to the same object and time has to find the existing row and
  // update it.
  db.Block()->enableReplace = 0;
  EXPECT_EQ(SingleINSERT(&db, 31, 1000, 1.2e16, 3), 1);
  EXPECT_EQ(SingleINSERT(&db, 31, 1060, 1.23e-7, 3), 1);
  EXPECT_EQ(SingleINSERT(&db, 31, 1060, 2.46e-7, 3), 1);  // the update path
  double ni;
  SetNI(&ni);
  // The row at 1000 already holds 1.2e16, so this checks that an update can turn a value into
  // NULL.
  EXPECT_EQ(SingleINSERT(&db, 31, 1000, ni, 3), 1);
  EXPECT_EQ(Column("TESMORA", "SELECT DT||' '||IFNULL(Val,'NULL') FROM Trend WHERE ObjId=31 AND Val IS NULL"),
            (std::vector<std::string>{"1000 NULL"}));
  // Index 1 is the row at 1060; the NULL row at 1000 still takes index 0.
  EXPECT_EQ(StoredValues(31)[1], 2.46e-7);
}

// With a local block or none, a record becomes a post on the ring and the block's own batch stays
// empty. TakeAll returns the posts in the order they were made.
TEST_F(TrendWrite, LocalWritesArePostedToTheMainThread) {
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Add2Trend2(nullptr, 9, 1000, 2.5, 0x41), 1);
  // Null flags give attribute 3, as p[1] shows below; a flag text goes through Flags2Attr.
  ASSERT_EQ(ODBC_Add2Trend(q, 9, 1060, 3.5, nullptr), 1);
  ASSERT_EQ(ODBC_Add2Trend(q, 9, 1120, 4.5, "C"), 1);
  // Kind bits of the caller never change the kind of the post.
  ASSERT_EQ(ODBC_Add2Trend2(q, 0x40000009, 1180, 5.5, 3), 1);
  EXPECT_EQ(+q->trendCount, 0);
  std::vector<cashpost> p = TakeAll();
  ASSERT_EQ(p.size(), 4u);
  // The fourth id went in as 0x40000009 and still has to come out as kPostArchive | 9.
  for (const cashpost& x : p) EXPECT_EQ(+x.oid, kPostArchive | 9);
  EXPECT_EQ(+p[0].time, 1000u);
  EXPECT_EQ(double{p[0].value.d}, 2.5);
  EXPECT_EQ(+p[0].attr, 0x41u);
  EXPECT_EQ(+p[1].attr, 3u);
  EXPECT_EQ(+p[2].attr, Flags2Attr("C"));

  // A zero-filled block was never opened, and both calls answer 0 for it.
  _qodbc bad{};
  EXPECT_EQ(ODBC_Add2Trend2(&bad, 9, 1, 1, 3), 0);
  EXPECT_EQ(ODBC_FlushTrend(&bad), 0);
}

TEST_F(TrendWrite, AFullRingRefusesAndOnlyAGivenBlockGetsTheMessage) {
  _qodbc* q = Open("Tesmora");
  BecomeMain();  // the main thread's posts are dropped rather than waited for
  cashque* c = CashQue;
  // The ring is made to look full through its counters alone; no posts are written.
  c->iPostWr = c->nPost = kPostFull;
  EXPECT_EQ(ODBC_Add2Trend2(nullptr, 9, 1000, 1, 3), 0);
  EXPECT_EQ(ODBC_Add2Trend2(q, 9, 1000, 1, 3), 0);
  EXPECT_STREQ(q->error, "Нет места в буфере записи. Обождите и повторите операцию");
  EXPECT_EQ(ODBC_Delete(9, 1, 2), 0);
  // Both counters go back to empty, so nothing later takes the pretended posts for real ones.
  c->iPostWr = c->nPost = 0;
}

// All requests share the record layout of a post: time holds the start, value.lo the end and
// value.hi the argument, which is 0 for a delete. Kind bits in the caller's id are replaced here
// too, so 0x10000012 arrives as 0x12.
TEST_F(TrendWrite, RequestsCarryTheirIntervalAndArgument) {
  ASSERT_EQ(ODBC_Refresh(11, 1000, 2000, 7), 1);
  ASSERT_EQ(ODBC_Delete(0x10000012, 1000, 2000), 1);
  ASSERT_EQ(ODBC_Func(13, 1000, 2000, 2), 1);
  _qodbc* q = Open("Tesmora");
  // This text is not run as SQL: it is turned into the same delete post that ODBC_Delete makes.
  ASSERT_EQ(ODBC_Execute(q, "delete=14 from=3000 to=4000"), 1);
  tesmora s(q);
  s.SetThrow(0);
  EXPECT_EQ(s.ProcDB(15, 5, 6, 3), 1);
  struct Want {
    uint32_t oid, time, lo, hi;
  } want[] = {{kPostRefresh | 11, 1000, 2000, 7},
              {kPostDelete | 0x12, 1000, 2000, 0},
              {kPostFunc | 13, 1000, 2000, 2},
              {kPostDelete | 14, 3000, 4000, 0},
              {kPostFunc | 15, 5, 6, 3}};
  std::vector<cashpost> p = TakeAll();
  ASSERT_EQ(p.size(), std::size(want));
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(+p[i].oid, want[i].oid) << i;
    EXPECT_EQ(+p[i].time, want[i].time) << i;
    EXPECT_EQ(p[i].value.lo, want[i].lo) << i;
    EXPECT_EQ(p[i].value.hi, want[i].hi) << i;
    EXPECT_EQ(+p[i].attr, 0u) << i;
  }
}

TEST_F(TrendWrite, SingleInsertUpdatesAnExistingRowWhereTheEngineCannotReplace) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock scoped(&clock);
  tesmora db;
  db.SetThrow(0);
  ASSERT_EQ(db.Open("Tesmora"), 1);
  EXPECT_EQ(SingleINSERT(&db, 20, 1000, 1.25, 3), 1);
  db.Block()->enableReplace = 0;
  // The clock moves by 60000 ms, so the updated row must carry DT2 1700000060; a row left
  // untouched would still show 1700000000.
  clock.Advance(60000);
  EXPECT_EQ(SingleINSERT(&db, 20, 1000, 2.5, 0x43), 1);
  EXPECT_EQ(Column("TESMORA", "SELECT Val||' '||Attr||' '||DT2 FROM Trend WHERE ObjId=20"),
            (std::vector<std::string>{"2.5 67 1700000060"}));
  // With replace on, the same key must still give a single row, which the one-element result
  // checks.
  db.Block()->enableReplace = 1;
  EXPECT_EQ(SingleINSERT(&db, 20, 1000, 3.5, 3), 1);
  EXPECT_EQ(Column("TESMORA", "SELECT Val FROM Trend WHERE ObjId=20"), (std::vector<std::string>{"3.5"}));
}

// A block of a remote kernel keeps the records and ships them in one message.
TEST_F(TrendWrite, ARemoteBlockShipsItsBatch) {
  // Static because the lambda below has to convert to a plain function pointer and so cannot
  // capture anything.
  static std::vector<trendrec> shipped;
  static int answer = 1;
  shipped.clear();
  auto* saved = HostODBC_FlushTrend;
  HostODBC_FlushTrend = [](_qodbc* q) {
    const trendrec* r = static_cast<const trendrec*>(q->trendBuf);
    // The records are copied out before the count is cleared, since the block reuses its buffer.
    shipped.assign(r, r + q->trendCount);
    if (answer) q->trendCount = 0;
    return answer;
  };
  int dummy = 0;
  auto* q = new _qodbc{};
  q->self = q;
  // A non-null link makes the block remote. It points at a mere int, so the flush that would use
  // it is replaced first.
  q->link = reinterpret_cast<host*>(&dummy);
  EXPECT_EQ(ODBC_Add2Trend2(q, 30, 1000, 1.5, 3), 1);
  EXPECT_EQ(ODBC_Add2Trend2(q, 31, 1000, 2.5, 3), 1);
  EXPECT_TRUE(TakeAll().empty());
  answer = 0;  // no answer: the records stay
  EXPECT_EQ(ODBC_FlushTrend(q), 0);
  EXPECT_EQ(+q->trendCount, 2);
  answer = 1;
  EXPECT_EQ(ODBC_FlushTrend(q), 1);
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_EQ(+shipped[1].oid, 31u);
  EXPECT_EQ(+shipped[1].value, 2.5);
  EXPECT_EQ(+q->trendCount, 0);
  HostODBC_FlushTrend = saved;
  // The block is not closed in this test, so its batch buffer and the block itself are released by
  // hand.
  std::free(q->trendBuf);
  delete q;
}

// A full batch the remote kernel did not take stays whole: the row that
// filled it and those after it are refused (never answered 1 and dropped)
// until it is shipped; rows a close cannot ship fail the close, counted.
TEST_F(TrendWrite, ARemoteBatchNotTakenStaysWholeAndItsCloseFailsCounted) {
  static std::vector<trendrec> shipped;
  static int answer = 0;
  shipped.clear();
  // Statics keep their values when the test is repeated in one process, so the answer is set again
  // here.
  answer = 0;
  auto* saved = HostODBC_FlushTrend;
  HostODBC_FlushTrend = [](_qodbc* q) {
    // A refusal leaves trendCount alone, which is what keeps the records in the block.
    if (!answer) return SetError(q, 0, "FLUSHTREND: Host not answer");
    const trendrec* r = static_cast<const trendrec*>(q->trendBuf);
    shipped.insert(shipped.end(), r, r + q->trendCount);
    q->trendCount = 0;
    return 1;
  };
  int dummy = 0;
  auto* q = new _qodbc{};
  q->self = q;
  q->link = reinterpret_cast<host*>(&dummy);
  // Fills all but the last place; the ids run from 100 so that their order can be checked after
  // shipping.
  for (int i = 0; i + 1 < kTrendBatch; ++i) EXPECT_EQ(ODBC_Add2Trend2(q, 100 + i, 1000, 1.5, 3), 1) << i;
  // The row that fills the batch, and one more: refused, the batch kept.
  EXPECT_EQ(ODBC_Add2Trend2(q, 900, 1000, 9.5, 3), 0);
  EXPECT_EQ(ODBC_Add2Trend2(q, 901, 1000, 9.5, 3), 0);
  // The refused rows left no trace: the count is still one short of full, so the next row again
  // tries to ship.
  EXPECT_EQ(+q->trendCount, kTrendBatch - 1);
  answer = 1;
  // Once the host answers, this row completes the batch and goes out last, behind the kept rows.
  // Rows 900 and 901 are not in it, because their callers were told 0.
  EXPECT_EQ(ODBC_Add2Trend2(q, 902, 1000, 9.5, 3), 1);
  ASSERT_EQ(shipped.size(), static_cast<size_t>(kTrendBatch));
  for (int i = 0; i + 1 < kTrendBatch; ++i) EXPECT_EQ(+shipped[static_cast<size_t>(i)].oid, 100u + i) << i;
  EXPECT_EQ(+shipped.back().oid, 902u);
  EXPECT_EQ(+q->trendCount, 0);
  // Two rows the close cannot ship: it fails and says how many.
  EXPECT_EQ(ODBC_Add2Trend2(q, 903, 1000, 1.0, 3), 1);
  EXPECT_EQ(ODBC_Add2Trend2(q, 904, 1000, 2.0, 3), 1);
  answer = 0;
  EXPECT_EQ(ODBC_Close(q), 0);
  EXPECT_NE(LogText().find("ODBC_Close(): таблица Trend не приняла 2 значений"), std::string::npos) << LogText();
  HostODBC_FlushTrend = saved;
}

}  // namespace
