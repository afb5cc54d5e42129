// ACTION 11 with the server program's main thread: archived months leave the
// database, and a restored month is stored before its file goes.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestKit.h"
#include "base/Settings.h"
#include "db/quvdb.h"
#include "tests/ServerFixture.h"
#include "xml/TesmoraXML.h"

namespace {

// 2015-01-01 12:00:00 UTC, and the base time 2015-07-15 12:00:00 UTC.
constexpr uint32_t kJan1 = 1420113600;
constexpr uint32_t kBase = 1436961600;
constexpr uint32_t kDay = 86400;

class ArchiveServer : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    QuvInstallOdbc();
    std::memcpy(arcPath_, ArcPath, sizeof arcPath_);
    std::snprintf(ArcPath, sizeof ArcPath, "%s/DataArc", dir_.c_str());
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (5,1,4,'Voltage','',1004,0,0,1,93,1825);
)");
    quvdb store;
    store.SetDB(data_.Block());
    for (uint32_t t = kJan1; t <= kBase - kDay; t += kDay) ASSERT_EQ(store.Add(5, t, t % 1000, 3, t), 0);
    ASSERT_EQ(store.Save(), 1);
    store.SetDB(nullptr);
    HandOver();
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::memcpy(ArcPath, arcPath_, sizeof arcPath_);
  }
  // Points of the parameter in the block store.
  std::string Points() {
    const std::vector<std::string> n = Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=5");
    return n.empty() ? "-" : n[0];
  }
  static int Quiet(const char* text, void*) {
    texts_.push_back(text);
    return 0;
  }
  static inline std::vector<std::string> texts_;
  int Run() {
    return TesmoraXML2(11, nullptr, nullptr, Quiet, ("BASETM=" + std::to_string(kBase)).c_str(), nullptr);
  }

  char arcPath_[sizeof ArcPath];
};

TEST_F(ArchiveServer, MonthsLeaveAndComeBack) {
  tk::TzPin pin("Europe/Berlin");
  Start();
  EXPECT_EQ(Points(), "195");
  ASSERT_EQ(Run(), 1) << (texts_.empty() ? "" : texts_.back());
  EXPECT_TRUE(tk::WaitFor([this] { return Points() == "105"; }, 20000)) << Points() << LogText();
  const std::string march = dir_ + "/DataArc/ARC00005_2015_03.XML";
  EXPECT_EQ(access(march.c_str(), F_OK), 0);

  {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 5, 0);
    ASSERT_NE(e, nullptr);
    e->Time1 = 200;
  }
  ASSERT_EQ(Run(), 1);
  // The files went only after their values were stored.
  EXPECT_NE(access(march.c_str(), F_OK), 0);
  EXPECT_EQ(Points(), "195") << LogText();
  Stop();
}

}  // namespace
