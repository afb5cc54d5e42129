// Group reads of a ZMD meter on a pseudo-terminal: value lists in batches,
// the session start with its register map file (written, loaded, refused,
// replaced by a new parameterization), the readout header, the load-profile
// windows and the event log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LgzFixture.h"
#include "MemInd.h"
#include "tests/FastClock.h"
#include "tests/Published.h"
#include "times.h"

using namespace lgztest;

namespace {

using Names = std::vector<uint16_t>;
using Results = std::vector<std::string>;

class LgzGroup : public LgzTest {
 public:
  // The session-start names with the meter's serial and counter.
  LgzGroup& Identity(const std::string& serial, uint32_t counter) {
    return static_cast<LgzGroup&>(Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
                                       {Ok(Oct(serial)), Ok(I16(0)), Ok(I8(0)), Ok(DateTime(2024, 3, 13, 10, 0, 0)),
                                        Ok(U32(counter)), Ok(U16(900))}));
  }
  // The meter's configuration: object list, the three enrichment passes,
  // the capture lists.
  LgzGroup& Configuration() {
    Read({0xFA08}, {Ok(Array({Object(0x2BC0, 8, 0, 0, 1, 0, 0), Object(0x4000, 1, 0, 0, 96, 240, 13),
                              Object(0x3000, 3, 1, 0, 1, 8, 0), Object(0x3020, 3, 1, 0, 32, 7, 0),
                              Object(0x6270, 7, 1, 0, 99, 1, 0)}))});
    Read({0x3010, 0x3030}, {Ok(ScalerUnit(0, 30)), Ok(ScalerUnit(-1, 35))});
    Read({0x3048, 0x3068}, {Ok(Vis("1.8.0")), Refused(4)});
    Read({0x3068, 0x3088}, {Ok(Struct({U8(1)})), Ok(Struct({U8(0)}))});
    Read({0x6410, 0x6280}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                                      Captured(3, 1, 0, 1, 8, 0)})),
                            Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                                      Captured(3, 1, 0, 1, 8, 0), Captured(3, 1, 0, 32, 7, 0)}))});
    return *this;
  }
  std::string Map(int counter) const {
    char name[64];
    snprintf(name, sizeof name, "/Map_LGZ12345678_%04d", counter);
    return settings() + name;
  }
};

TEST_F(LgzGroup, ValueListsAreReadInBatchesOfFifteen) {
  std::vector<uaview> view = {Entry(0x100, 3, 1, 32, 7, 0), Entry(0x120, 1, 1, 1, 8, 0)};
  Results first, second;
  for (int i = 0; i < 20; ++i) {
    view.push_back(Entry(static_cast<uint16_t>(0x1000 + 0x20 * i), 3, 1, 1, 8, i));
    (i < 15 ? first : second).push_back(Ok(U32(i)));
  }
  Names a, b;
  for (int i = 0; i < 20; ++i) (i < 15 ? a : b).push_back(static_cast<uint16_t>(0x1008 + 0x20 * i));
  Read(a, first).Read(b, second);
  Start();
  p->view = view;
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 1, 0), 1) << Error();
  Collect();
  EXPECT_EQ(std::count(p->dataSet.begin(), p->dataSet.end(), '\n'), 20);
  ASSERT_EQ(With("NEWOBJ=88 ").size(), 1u);
  EXPECT_EQ(With("NEWOBJ=88 ")[0], "NEWOBJ=88 DEV=LGZ12345678 DEVID=1 PERIOD=0 NAME=\"Групповые запросы//ЧТЕНИЕ ТЕКУЩИХ ЗНАЧЕНИЙ\"");
  EXPECT_TRUE(Logged("ЧТЕНИЕ ТЕКУЩИХ ЗНАЧЕНИЙ\n"));
}

TEST_F(LgzGroup, TheFirstSessionReadsTheConfigurationAndTheNextLoadsItsFile) {
  Identity("LGZ12345678", 12).Configuration().Identity("LGZ12345678", 12);
  Start();
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 2, 0), 1) << Error();
  const std::string file = ReadFile(Map(12));
  EXPECT_EQ(file.rfind("; Конфигурация счётчика LGZ12345678\n; Список регистров:\nRGSIZE=5\n", 0), 0u) << file;
  EXPECT_NE(file.find("\nRG=3000 CLASSID=3 SCALER=0 UNIT=30 DISPLAY=\"1.8.0\" SCAL2=1 OBIS=1.0.1.8.0.255 NAME=\""),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\nRG=3020 CLASSID=3 SCALER=-1 UNIT=35 DISPLAY=\"\" SCAL2=0 OBIS=1.0.32.7.0.255 NAME=\""),
            std::string::npos);
  EXPECT_NE(file.find("\n; Historical Values:\nHV=2BC0 OBIS=0.0.1.0.0.255 NAME=\""), std::string::npos);
  EXPECT_NE(file.find("\nLP=3020 OBIS=1.0.32.7.0.255 NAME=\""), std::string::npos);
  const std::vector<uaview> view = p->view;
  const std::vector<int> hv = p->hvList, lp = p->lpList;
  p->view.clear();
  p->hvList.clear();
  p->lpList = {7};
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 2, 0), 1) << Error();
  Collect();
  ASSERT_EQ(p->view.size(), view.size());
  EXPECT_EQ(memcmp(p->view.data(), view.data(), view.size() * sizeof(uaview)), 0);
  EXPECT_EQ(p->hvList, hv);
  EXPECT_EQ(p->lpList, lp);
  EXPECT_EQ(lp, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(Logged("Конфигурация счётчика прочитана из файла"));
  EXPECT_TRUE(Logged("   !!! Чтение конфигурации счётчика !!!"));
}

TEST_F(LgzGroup, AnUnusableFileIsReplacedFromTheMeter) {
  tk::WriteFile(Map(12), "; hand-made\nRGSIZE=2\nRG=3000 CLASSID=3 SCALER=0 DISPLAY=\"1.8.0\" OBIS=1.0.1.8.0.255\n");
  Identity("LGZ12345678", 12).Configuration();
  Start();
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 2, 0), 1) << Error();
  Collect();
  EXPECT_NE(ReadFile(Map(12)).find("RG=3000 CLASSID=3 SCALER=0 UNIT=30"), std::string::npos);
  EXPECT_EQ(p->view.size(), 5u);
}

// A number that does not fit its field (a scaler is one signed byte) is
// refused aloud: nothing is taken from the file, whose view is read again
// from the meter and written anew.
TEST_F(LgzGroup, AMapFileNumberOutOfItsFieldIsRefusedAloud) {
  tk::WriteFile(Map(12), "RGSIZE=1\nRG=3000 CLASSID=3 SCALER=0x7F UNIT=30 OBIS=1.0.1.8.0.255\n");
  Identity("LGZ12345678", 12).Configuration();
  Start();
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 2, 0), 1) << Error();
  Collect();
  EXPECT_TRUE(Logged("Файл " + Map(12) + " не принят: SCALER='0x7F'"));
  EXPECT_TRUE(Logged("   !!! Чтение конфигурации счётчика !!!"));
  EXPECT_NE(ReadFile(Map(12)).find("RG=3000 CLASSID=3 SCALER=0 UNIT=30"), std::string::npos);

  struct Case {
    const char* name;
    const char* line;
    const char* named;
  } cases[] = {
      {"ScalerBeyondAByte", "RG=3000 CLASSID=3 SCALER=300 UNIT=30 OBIS=1.0.1.8.0.255", "SCALER='300'"},
      {"ScalerWithLetters", "RG=3000 CLASSID=3 SCALER=-2x UNIT=30 OBIS=1.0.1.8.0.255", "SCALER='-2x'"},
      {"ClassBeyondItsField", "RG=3000 CLASSID=70000 SCALER=0 UNIT=30 OBIS=1.0.1.8.0.255", "CLASSID='70000'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::WriteFile(Map(12), std::string("RGSIZE=1\n") + c.line + "\n");
    bool oom = false;
    std::string bad;
    EXPECT_FALSE(LoadMapFile(p, Map(12), &oom, &bad));
    EXPECT_EQ(bad, c.named);
    EXPECT_EQ(p->view.size(), 5u);  // nothing taken from the file
  }
}

TEST_F(LgzGroup, ANewParameterizationWritesANewFileBesideTheOld) {
  tk::WriteFile(Map(12), "RGSIZE=1\nRG=3000 CLASSID=3 SCALER=0 UNIT=30 OBIS=1.0.1.8.0.255\n");
  Identity("LGZ12345678", 13).Configuration();
  Start();
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 2, 0), 1) << Error();
  Collect();
  EXPECT_TRUE(Exists(Map(12)));
  EXPECT_TRUE(Exists(Map(13)));
  EXPECT_EQ(p->paramCounter, 13u);
  EXPECT_EQ(p->view.size(), 5u);
}

TEST_F(LgzGroup, EmptyCapturePositionsKeepTheirColumnsInTheFile) {
  Start();
  p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x3000, 3, 1, 1, 8, 0, -2, 30, 1, "1.8.0")};
  p->hvList = {0, -1, 1};
  p->lpList = {0, 1};
  ASSERT_TRUE(SaveMapFile(p, Map(3)));
  p->view.clear();
  p->hvList.clear();
  p->lpList.clear();
  bool oom = true;
  std::string bad = "x";
  ASSERT_TRUE(LoadMapFile(p, Map(3), &oom, &bad));
  EXPECT_EQ(bad, "");
  EXPECT_FALSE(oom);
  ASSERT_EQ(p->view.size(), 2u);
  EXPECT_EQ(p->view[1].scaler, -2);
  EXPECT_STREQ(p->view[1].display, "1.8.0");
  EXPECT_EQ(p->hvList, (std::vector<int>{0, -1, 1}));
  EXPECT_EQ(p->lpList, (std::vector<int>{0, 1}));
  // A file announcing more entries than a view may hold is unusable.
  tk::WriteFile(Map(4), "RGSIZE=4097\n");
  EXPECT_FALSE(LoadMapFile(p, Map(4), &oom, &bad));
  EXPECT_EQ(p->view.size(), 2u);
  Collect();
}

TEST_F(LgzGroup, MapFileNamesStayInTheSettingsFolder) {
  EXPECT_EQ(MapFilePath("../../x", 12), settings() + "/Map_.__.__x_0012");
  EXPECT_EQ(MapFilePath("a/b\\c d..e", 7), settings() + "/Map_a_b_c_d._e_0007");
  DataPath().clear();
  EXPECT_EQ(MapFilePath("LGZ1", 1), "");
}

TEST_F(LgzGroup, TheReadoutHeaderCarriesTheSerialAndDeviceNow) {
  Start();
  const uint32_t now = NowSec();
  snprintf(p->serial, sizeof p->serial, "LGZ12345678");
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 6, 0), 1) << Error();
  char date[16];
  FormatTime(date, "%d.%m.%Y", now);
  const std::string ds = DataSet();
  EXPECT_EQ(ds.rfind("0.0.0(12345678)\n0.9.1(", 0), 0u) << ds;
  EXPECT_NE(ds.find(std::string("\n0.9.2(") + date + ")\n"), std::string::npos) << ds;
  snprintf(p->serial, sizeof p->serial, "AB");
  d.DlmsGroupLGZ(dev, 6, 0);
  EXPECT_EQ(DataSet().rfind("0.0.0()\n", 0), 0u);
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 9, 0), 1);
  Collect();
}

// Load-profile windows while the computer's clock stands at `now` (the
// meter's `offset` seconds from it), after `setup` (kernel jobs).
class LgzWindows : public LgzGroup {
 public:
  void Windows(const char* devstr, uint32_t from, uint32_t now, const std::vector<std::pair<uint32_t, uint32_t>>& w,
               int32_t offset = 0, const std::function<void()>& setup = nullptr) {
    for (const auto& [a, b] : w) Read({0x6278}, {Ok(Array({}))}, Range(a, b));
    FastClock fast(1, now);
    ts::SetClock(&fast);
    Start(devstr);
    p->clockOffset = offset;
    if (setup) setup();
    const int r = d.DlmsGroupLGZ(dev, 4, from);
    ts::SetClock(nullptr);
    EXPECT_EQ(r, 1) << Error();
    Collect();
  }
};

TEST_F(LgzWindows, ThreeHourWindowsWithTheFlag) {
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  Windows("SERNUMB=LGZ12345678 RESP=1000 FLAGS=131075", at(13, 10, 30), at(13, 17, 0),
          {{at(13, 10, 30), at(13, 13, 0)}, {at(13, 13, 0), at(13, 16, 0)}, {at(13, 16, 0), at(13, 19, 0)}});
  EXPECT_TRUE(Logged("Чтение ГН с 13/03/2024 10:30 по 13/03/2024 13:00"));
  // The walk's pointer moved past the windows that were over, not into the
  // one still running, so that the next session goes on there.
  EXPECT_EQ(dev->readPtr, at(13, 16, 0));
}

TEST_F(LgzWindows, DaysWithoutTheFlag) {
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  Windows("SERNUMB=LGZ12345678 RESP=1000", at(13, 10, 30), at(15, 5, 0),
          {{at(13, 10, 30), at(14, 0, 0)}, {at(14, 0, 0), at(15, 0, 0)}, {at(15, 0, 0), at(16, 0, 0)}});
  EXPECT_EQ(dev->readPtr, at(15, 0, 0));
}

// The windows end at the meter's time, not the computer's, and start no
// later than the meter's today.
class LgzWindowsRig : public LgzWindows {
 public:
  void TestBody() override {}
};

TEST(LgzWindowsTest, TheWindowsAreTheMetersOwn) {
  tk::TzPin tz{"MSK-3"};  // the fixture's zone
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  struct Case {
    const char* name;
    uint32_t from, now;
    int32_t offset;
    std::vector<std::pair<uint32_t, uint32_t>> windows;
  };
  const Case cases[] = {
      {"the computer past midnight, the meter not", at(14, 0, 0), at(15, 0, 2), -300, {{at(14, 0, 0), at(15, 0, 0)}}},
      // The day over on the meter is read whole and passed; the meter's new
      // day is read from there in the next session, as every walk's today.
      {"the meter past midnight, the computer not", at(14, 0, 0), at(14, 23, 57), 300,
       {{at(14, 0, 0), at(15, 0, 0)}}},
      {"a read pointer after the meter's clock", at(14, 10, 0), at(14, 8, 0), 0, {{at(14, 0, 0), at(15, 0, 0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LgzWindowsRig rig;
    rig.Windows("SERNUMB=LGZ12345678 RESP=1000", c.from, c.now, c.windows, c.offset);
  }
}

// A current-value job with three-hour windows reads the meter's today in
// turn, up to its time, and is done by it.
TEST_F(LgzWindows, ACurrentValueJobReadsTodayInThreeHourWindows) {
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  Windows("SERNUMB=LGZ12345678 RESP=1000 FLAGS=131075", 1, at(14, 7, 0),
          {{at(14, 0, 0), at(14, 3, 0)}, {at(14, 3, 0), at(14, 6, 0)}, {at(14, 6, 0), at(14, 9, 0)}}, 0, [this] {
            p->profilePeriod = 900;
            char job[] = "JOB=1,99";
            ASSERT_EQ(d.DevString(dev, job), 1);
          });
  EXPECT_FALSE(Logged("нет заданий на чтение ГН"));
  EXPECT_EQ(d.QueFindTm(dev, 99, true), 0u);
}

TEST_F(LgzWindows, KernelJobsNarrowTheWindows) {
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  // The records stamped 11:00 and 11:15 (the quarter hours ending then).
  Read({0x6278}, {Ok(Array({}))}, Range(at(14, 10, 45) + 1, at(14, 11, 15)));
  FastClock fast(1, at(14, 17, 0));
  ts::SetClock(&fast);
  Start();
  p->profilePeriod = 900;
  char job[64];
  for (uint32_t t : {at(14, 11, 0), at(14, 11, 15)}) {
    snprintf(job, sizeof job, "JOB=%u,99", t);
    ASSERT_EQ(d.DevString(dev, job), 1);
  }
  const int r = d.DlmsGroupLGZ(dev, 4, at(13, 8, 0));
  ts::SetClock(nullptr);
  EXPECT_EQ(r, 1) << Error();
  Collect();
  EXPECT_TRUE(Logged("Для 13/03/2024 нет заданий на чтение ГН"));
  EXPECT_EQ(d.QueFindTm(dev, 99, true), 0u);  // the day's jobs are done
}

// Jobs dated before the meter's clock (the meter a few minutes behind the
// computer at midnight) want the records stamped with their times, which
// were over as the read began: one window asks exactly those (from just
// after the record before the first, up to the last job's own) and serves
// both.
TEST_F(LgzWindows, JobsBeforeTheMetersClockAskTheirOwnRecords) {
  const auto at = [](int d, int h, int m) { return MakeSec(2024, 3, d, h, m, 0); };
  Read({0x6278}, {Ok(Array({}))}, Range(at(13, 23, 15) + 1, at(13, 23, 45)));
  FastClock fast(1, at(14, 0, 2));
  ts::SetClock(&fast);
  Start();
  p->profilePeriod = 900;
  p->clockOffset = -300;  // the meter's 23:57
  char job[64];
  for (uint32_t t : {at(13, 23, 30), at(13, 23, 45)}) {
    snprintf(job, sizeof job, "JOB=%u,99", t);
    ASSERT_EQ(d.DevString(dev, job), 1);
  }
  const int r = d.DlmsGroupLGZ(dev, 4, at(13, 23, 30));
  ts::SetClock(nullptr);
  EXPECT_EQ(r, 1) << Error();
  Collect();
  EXPECT_EQ(d.QueFindTm(dev, 99, true), 0u);
  EXPECT_FALSE(Logged("не закончился на часах счётчика"));
}

TEST_F(LgzGroup, TheWholeEventLogGoesToTheLogbook) {
  Read({0x60F0}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                            Captured(1, 0, 0, 96, 240, 12)}))})
      .Read({0x60E8}, {Ok(Array({Struct({DateTime(2024, 3, 13, 10, 8, 0), U16(0x17), U8(23)})}))});
  Start();
  p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13), Entry(0x4020, 1, 0, 96, 240, 12)};
  snprintf(p->serial, sizeof p->serial, "LGZ12345678");
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 5, 0), 1) << Error();
  Collect();
  EXPECT_TRUE(Logged("Чтение Standart events (все)"));
  const auto logs = With("DEVLOGS=1 ");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(" CODE=23 TEXT=\"Исчезновение напряжения по всем фазам\""), std::string::npos) << logs[0];
}

TEST_F(LgzGroup, AnEmptyEventLogIsNoFailure) {
  Read({0x60F0}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0)}))}).Read({0x60E8}, {Ok(Array({}))});
  Start();
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 5, 0), 1) << Error();
  Collect();
}

// The computer's wall clock standing at `at` while its waits run in real
// time: the meter's time in a request is known to the second.
class StillWall : public ts::Clock {
 public:
  explicit StillWall(int64_t at) : at_(at) {}
  uint64_t MonotonicMs() override { return real_.MonotonicMs(); }
  int64_t WallSeconds() override { return at_; }
  uint32_t WallMillis() override { return 0; }
  void SleepMs(uint32_t ms) override { real_.SleepMs(ms); }

 private:
  FastClock real_{1};
  int64_t at_;
};

// The event log and the billing values since a time are asked up to the
// meter's time, not the computer's.
TEST_F(LgzGroup, EventsAndBillingValuesAreAskedUpToTheMetersTime) {
  const uint32_t now = MakeSec(2024, 3, 14, 23, 57, 0), since = MakeSec(2024, 3, 10, 0, 0, 0);
  Read({0x60F0}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0)}))})
      .Read({0x60E8}, {Ok(Array({}))}, Range(since, now + 300))
      .Read({0x6408}, {Ok(Array({}))}, Range(since, now + 300));
  StillWall wall(now);
  ts::SetClock(&wall);
  Start();
  p->clockOffset = 300;  // the meter past midnight
  EXPECT_EQ(d.DlmsGroupLGZ(dev, 5, since), 1) << Error();
  d.DlmsGroupLGZ(dev, 8, since);
  ts::SetClock(nullptr);
  Collect();
}

}  // namespace
