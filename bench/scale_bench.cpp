// An installation of many devices: the configuration loaded at start-up and
// new devices with their parameters created, per device, at 100 and 1,000
// devices. Both should stay about flat per device as the installation grows.
#include <benchmark/benchmark.h>

#include <string>

#include "CommandFixture.h"
#include "base/Registry.h"
#include "base/Settings.h"

namespace {

constexpr int kParamsPerDevice = 4;

// `devices` devices of four parameters each on one connection, loaded once
// and with their persistent registry values saved, as a server leaves them.
class Installation : public CommandTest {
 public:
  explicit Installation(int devices) : devices_(devices) {}
  void TestBody() override {}
  bool Start() {
    SetUp();
    if (::testing::Test::HasFailure()) return false;
    // OBJ as such an installation sets it in Tesmora.ini.
    Forget();
    MaxObjects = (kParamsPerDevice + 2) * devices_ + 2000;
    RgStore().CreateKey(RgSettingsKey().path + "\\MyReg");
    std::string sql = "BEGIN;";
    for (int i = 0; i < devices_; ++i) {
      const int dev = 1000 + i;
      const std::string sn = "'S" + std::to_string(dev) + "'";
      sql += "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags,LQlim0) VALUES (" +
             std::to_string(dev) + ",0," + sn + ",'Meter',7,'',1,0,50);";
      sql += "INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES (" + std::to_string(100000 + i) +
             ",0,0,'Meter'," + sn + ");";
      for (int k = 0; k < kParamsPerDevice; ++k)
        sql += "INSERT INTO TB_Objects(ObjId,Type,DevId,Parent,Name,MemInd,Period,Koeff) VALUES (" +
               std::to_string(200000 + i * kParamsPerDevice + k) + ",1," + std::to_string(dev) + "," +
               std::to_string(100000 + i) + ",'Energy'," + std::to_string(k + 1) + ",1800,1);";
    }
    sql += "COMMIT;";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    LoadAll();
    MyRegSwap();
    return !::testing::Test::HasFailure();
  }
  void Stop() { TearDown(); }
  // A restart: a fresh cache and registry, the configuration loaded anew.
  void Forget() {
    CurCashQueFree();
    MyRegDetach();
  }
  void LoadAll() {
    for (uint32_t kind : {kKindDevice, kKindParam, kKindConn, kKindPort, kKindReport, kKindJob, kKindUnit})
      GetOIdInfo(&cnf_, kind);
  }
  bool Loaded() { return CashQue->nCash >= static_cast<uint32_t>(devices_ * (kParamsPerDevice + 1)); }
  // A new device with its parameters, as an import creates them.
  bool Create(int n) {
    const std::string dev = "NEW" + std::to_string(n);
    for (int k = 1; k <= kParamsPerDevice; ++k) {
      const std::string line = "NEWOBJ=" + std::to_string(k) + " DEV=\"" + dev + "\" NAME=\"Energy\" PERIOD=1800";
      Send(line.c_str());
    }
    return FindByMemInd(kParamsPerDevice, dev.c_str()) != nullptr;
  }

 private:
  int devices_;
};

void BM_StartUp(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Installation inst(devices);
  if (!inst.Start()) {
    state.SkipWithError("the installation was not made");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    inst.Forget();
    state.ResumeTiming();
    inst.LoadAll();
  }
  if (!inst.Loaded()) state.SkipWithError("the configuration was not loaded whole");
  state.SetItemsProcessed(state.iterations() * devices);
  state.SetLabel("items: devices loaded");
  inst.Stop();
}
BENCHMARK(BM_StartUp)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CreateDevice(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Installation inst(devices);
  if (!inst.Start()) {
    state.SkipWithError("the installation was not made");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    if (!inst.Create(n++)) {
      state.SkipWithError("the parameters were not created");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items: devices of 4 parameters created");
  inst.Stop();
}
BENCHMARK(BM_CreateDevice)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
