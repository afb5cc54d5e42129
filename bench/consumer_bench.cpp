// Archive values the consumer files per second for an hourly base, alone and
// with two calculated children (a formula and a group) whose jobs each value
// makes due; with the ring's journal kept as the main thread keeps it (taken
// posts hold their slots until the save, which then frees them) and without.
// Items are the values filed into the block store, the computed ones included.
#include <benchmark/benchmark.h>

#include <string>

#include "ConsumerFixture.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "cache/PostRing.h"
#include "calc/CalcJob.h"
#include "calc/Depend.h"
#include "Clock.h"
#include "db/quvdb.h"

namespace {

constexpr uint32_t kValues = 200;  // one round: the last 200 hours of the base

class Consumer : public ConsumerTest {
 public:
  Consumer(bool children, bool journal) : children_(children), journal_(journal) {}
  void TestBody() override {}
  bool Start() {
    SetUp();
    std::string sql =
        "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,TmFrom) VALUES (1,0,'SN-1','Meter',0,0);"
        "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,Formula) VALUES "
        "(1,1,1,'Base',1,3600,0,0,1,'')";
    if (children_) {
      sql += ",(2,1,1,'Twice',2,3600,1,0,1,'FORMULA(@) := @1*2'),(3,1,1,'Group',3,3600,3,0,1,'+1');"
             "INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES (2,1,1,0,0),(3,1,1,0,0)";
    }
    sql += ";";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    data_.SetThrow(0);
    cnf_.SetThrow(0);
    if (data_.Open("Tesmora") != 1) return false;
    if (GetOIdInfo(&cnf_, kKindDevice) != 1 || GetOIdInfo(&cnf_, kKindParam) != 1 || FillDepend(1) != 1) return false;
    QuvInstallOdbc();
    InstallCurrentReads();
    InstallConsumer();
    InstallCalc();
    BecomeMain();
    CashQue->bNoGui = 1;
    TREND = 0;
    Quv.SetDB(data_.Block());
    PostJournalKeep(journal_);
    return true;
  }
  void Stop() {
    PostJournalKeep(false);
    CCResetJobs();
    FreeDepends();
    Quv.SetDB(nullptr);
    data_.Close();
    cnf_.Close();
    TearDown();
  }
  // One round of values, consumed with the jobs they make due.
  void Round(uint32_t round) {
    const uint32_t first = (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600;
    for (uint32_t k = 0; k < kValues; ++k) CurCashPost(kPostArchive | 1, first + k * 3600, round + k, 0);
    while (CurCashProcess(&data_, &cnf_)) {
    }
    const uint32_t mark = journal_ ? CurCashCommitMark() : 0;
    const bool saved = Quv.Save() != 0;
    if (data_.FlushTrend() && saved && journal_) PostJournalCommit(mark);
    data_.Flush();
  }

 private:
  bool children_;
  bool journal_;
  tesmora data_;
  tesmora cnf_;
};

void BM_ConsumerArchiveValues(benchmark::State& state) {
  Consumer c(state.range(0) != 0, state.range(1) != 0);
  if (!c.Start()) {
    state.SkipWithError("installation failed");
    c.Stop();
    return;
  }
  uint32_t round = 0;
  const uint32_t filed = TrafficTrend0.load();
  for (auto _ : state) c.Round(++round);
  state.SetItemsProcessed(static_cast<int64_t>(TrafficTrend0.load() - filed));
  state.counters["base"] = benchmark::Counter(static_cast<double>(state.iterations()) * kValues,
                                              benchmark::Counter::kIsRate);
  state.SetLabel(std::string(state.range(0) ? "base with a formula and a group child" : "base alone") +
                 (state.range(1) ? ", journal kept" : ", no journal"));
  c.Stop();
}
BENCHMARK(BM_ConsumerArchiveValues)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2000)  // the same rounds on both sides of a comparison
    ->Unit(benchmark::kMillisecond);

}  // namespace
