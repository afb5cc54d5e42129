// An installation for XML jobs: the consumer tests' databases and cache, the
// server lock held (so no server program is started), a fake clock at
// 2020-09-13 12:26:40 UTC, the block store behind SELECT=, and the job's
// callback texts recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "WordWait.h"
#include "ConsumerFixture.h"
#include "base/Settings.h"
#include "cache/CurCashProcess.h"
#include "main/OidStr.h"
#include "NamedLock.h"
#include "xml/TesmoraXML.h"
#include "base/ZelXML.h"
#include "db/quvdb.h"

class XmlJobTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    ts::SetClock(&clock_);
    lock_ = ts::NamedLock::TryHold("TesmoraHostMutex0");
    QuvInstallOdbc();
    handlers_ = TesmoraXmlHandlers();
    std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "alpha");
    texts.clear();
    breakOn.clear();
  }
  void TearDown() override {
    TesmoraXmlHandlers() = handlers_;
    SetHostXmlJob(nullptr);
    ts::SetClock(nullptr);
    lock_.reset();
    ConsumerTest::TearDown();
  }

 public:
  // Records every text; answers 555 to the text in breakOn.
  static int Record(const char* text, void*) {
    texts.emplace_back(text);
    return !breakOn.empty() && breakOn == text ? kXmlUserBreak : 0;
  }
  int Job(int action, const char* input, const char* output, const char* keys) {
    return TesmoraXML2(action, input, output, Record, keys, nullptr);
  }
  std::string Last() const { return texts.empty() ? "" : texts.back(); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  static inline std::vector<std::string> texts;
  static inline std::string breakOn;
  ts::FakeClock clock_{1600000000};

 private:
  std::unique_ptr<ts::NamedLock> lock_;
  XmlHandlers handlers_;
};

// XML jobs whose posts a main thread of the test's own carries out.
class XmlMainTest : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    TREND = 2;
    seams_ = GetConsumerSeams();
    ConsumerSeams s;
    s.command = OidStrProcess;
    SetConsumerSeams(s);
  }
  void TearDown() override {
    StopMain();
    SetConsumerSeams(seams_);
    XmlJobTest::TearDown();
  }

  // A main thread on the real clock: it consumes posts, carries out command
  // lines and keeps the stored values saved.
  void StartMain() {
    ts::SetClock(nullptr);
    stop_ = false;
    idle_ = false;
    main_ = std::thread([this] {
      BecomeMain();
      tesmora data, cnf;
      data.SetThrow(0);
      cnf.SetThrow(0);
      data.Open("Tesmora");
      cnf.Open("TesmoraCNF");
      Quv.SetDB(data.Block());
      while (!stop_) {
        // An ask for what waits to be filed (a job's wait for its values)
        // is served once the ring is empty and the store written, as the
        // server's main thread serves it.
        const uint32_t ask = std::atomic_ref<uint32_t>(CashStoreAsk()->asked).load();
        if (CurCashProcess(&data, &cnf)) {
          idle_ = false;
          continue;
        }
        Quv.Save();
        data.FlushTrend();
        std::atomic_ref<uint32_t>(CashStoreAsk()->waiting).store(Quv.Dirty() ? 1 : 0);
        if (!Quv.Dirty() && std::atomic_ref<uint32_t>(CashStoreAsk()->served).exchange(ask) != ask)
          ts::WordWake(&CashStoreAsk()->served);
        idle_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Quv.Save();
      Quv.SetDB(nullptr);
    });
  }
  // Waits until every post was consumed and saved.
  void Drain() {
    idle_ = false;
    ASSERT_TRUE(tk::WaitFor([this] { return CashQue->nPost == 0 && idle_.load(); }, 20000));
  }
  void StopMain() {
    if (!main_.joinable()) return;
    stop_ = true;
    main_.join();
  }

  ConsumerSeams seams_;
  std::thread main_;
  std::atomic<bool> stop_{false}, idle_{false};
};
