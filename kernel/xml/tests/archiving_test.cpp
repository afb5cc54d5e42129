// ACTION 11: old stored values into monthly archive files and back; the
// files' way through "Deleted".
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TestKit.h"
#include "cache/Atoms.h"
#include "cache/CurCashProcess.h"
#include "main/OidStr.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "cache/GetOIdInfo.h"
#include "db/Add2Trend.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

// 2015-01-01 12:00:00 UTC, and the base time 2015-07-15 12:00:00 UTC.
constexpr uint32_t kJan1 = 1420113600;
constexpr uint32_t kBase = 1436961600;
constexpr uint32_t kDay = 86400;
// 2015-04-01 00:00 in Berlin.
constexpr uint32_t kApr1 = 1427839200;

class Archive : public XmlMainTest {
 protected:
  void SetUp() override {
    XmlMainTest::SetUp();
    std::memcpy(arcPath_, ArcPath, sizeof arcPath_);
    std::snprintf(ArcPath, sizeof ArcPath, "%s/DataArc", dir_.c_str());
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,IsActive,Flags) VALUES
 (1,0,'A"<&''1','Meter one',7,0,1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (100,0,0,'Meter one','A"<&''1',0,0,0,1,0,0), (5,1,1,'Voltage','',1004,0,100,1,93,1825);
)");
    Load();
  }
  void TearDown() override {
    XmlMainTest::TearDown();
    std::memcpy(ArcPath, arcPath_, sizeof arcPath_);
  }
  void Load() {
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  }
  void Retain(uint32_t time1, uint32_t time2) {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 5, 0);
    ASSERT_NE(e, nullptr);
    e->Time1 = time1;
    e->Time2 = time2;
  }
  // One value a day at noon UTC from 1 January up to 14 July.
  std::vector<uint32_t> StoreDays(uint32_t oid = 5) {
    std::vector<uint32_t> times;
    for (uint32_t t = kJan1; t <= kBase - kDay; t += kDay) times.push_back(t);
    StoreAt(oid, times);
    return times;
  }
  // Stores values at the times: the day's number + 0.5, or `value`.
  void StoreAt(uint32_t oid, const std::vector<uint32_t>& times, double value = std::nan("")) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    for (uint32_t t : times)
      EXPECT_EQ(store.Add(oid, t, std::isnan(value) ? (t - kJan1) / kDay + 0.5 : value, 3, t), 0);
    EXPECT_EQ(store.Save(), 1);
  }
  // The stored value of oid at time t (NaN when there is none).
  double ValueAt(uint32_t oid, uint32_t t) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    store.GetTrend(oid, t, t + 1, 0, 0, 0);
    return store.Records().size() == 1 ? store.Records()[0].value : std::nan("");
  }
  std::vector<uint32_t> Stored(uint32_t oid = 5) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    store.GetTrend(oid, 0, 0, 0, 0, 0);
    std::vector<uint32_t> out;
    for (const QuvRec& r : store.Records()) out.push_back(r.time);
    return out;
  }
  int Run(uint32_t base = kBase) {
    texts.clear();
    const int r = Job(11, nullptr, nullptr, ("BASETM=" + std::to_string(base)).c_str());
    Drain();
    return r;
  }
  std::string Arc(const char* name) const { return std::string(ArcPath) + "/" + name; }
  std::string Del(const char* name) const { return std::string(ArcPath) + "/Deleted/" + name; }
  static void Age(const std::string& path, uint32_t seconds) {
    const struct timespec t[2] = {{static_cast<time_t>(ts::Now() - seconds), 0},
                                  {static_cast<time_t>(ts::Now() - seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  void MakeDeleted() {
    std::string path = std::string(ArcPath) + "/Deleted";
    ASSERT_EQ(CreatePath(path.data()), 0);
  }

  char arcPath_[sizeof ArcPath];
};

TEST_F(Archive, OldMonthsGoToFilesAndComeBackWhenTheRetentionGrows) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  ASSERT_EQ(all.size(), 195u);
  MakeDeleted();
  Write(Arc("ARC09999_2015_01.XML"), "not ours");
  ASSERT_EQ(Run(), 1) << Last();

  for (const char* month : {"01", "02", "03"})
    EXPECT_TRUE(Exists(Arc((std::string("ARC00005_2015_") + month + ".XML").c_str()))) << month;
  EXPECT_FALSE(Exists(Arc("ARC00005_2015_04.XML")));
  EXPECT_FALSE(Exists(Arc("ARC00005_2014_12.XML")));
  EXPECT_EQ(Stored(), std::vector<uint32_t>(all.begin() + 90, all.end()));
  EXPECT_EQ(Stored().front(), kApr1 + 14 * 3600);
  // Newest month first.
  std::vector<std::string> months;
  for (const std::string& t : texts)
    if (t.rfind("ObjId=5: Данные [", 0) == 0) months.push_back(t.substr(std::strlen("ObjId=5: Данные [")));
  EXPECT_EQ(months, (std::vector<std::string>{"01/03/2015;31/03/2015]", "01/02/2015;28/02/2015]",
                                              "01/01/2015;31/01/2015]"}));
  const std::string march = Read(Arc("ARC00005_2015_03.XML"));
  EXPECT_NE(march.find("serialnumb=\"A&quot;&lt;&amp;'1\""), std::string::npos) << march;
  EXPECT_NE(march.find("objid=\"5\""), std::string::npos) << march;

  // Nothing more to do with the same settings.
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(Stored().size(), 105u);

  // A longer first period brings the months back; the files go.
  Retain(200, 1825);
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(Stored(), all);
  for (const char* month : {"01", "02", "03"})
    EXPECT_FALSE(Exists(Arc((std::string("ARC00005_2015_") + month + ".XML").c_str()))) << month;
  EXPECT_EQ(Read(Arc("ARC09999_2015_01.XML")), "not ours");
}

TEST_F(Archive, AFolderWithPercentSignsIsTakenAsItStands) {
  tk::TzPin pin("Europe/Berlin");
  std::snprintf(ArcPath, sizeof ArcPath, "%s/Arc%%Y_%%m 100%%", dir_.c_str());
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(std::string(ArcPath), dir_ + "/Arc%Y_%m 100%");
  for (const char* month : {"01", "02", "03"})
    EXPECT_TRUE(Exists(Arc((std::string("ARC00005_2015_") + month + ".XML").c_str()))) << month;
  EXPECT_EQ(Stored(), std::vector<uint32_t>(all.begin() + 90, all.end()));
  // And the months come back from there.
  Retain(200, 1825);
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(Stored(), all);
  EXPECT_FALSE(Exists(Arc("ARC00005_2015_01.XML")));
}

TEST_F(Archive, FilesPassThroughDeletedAndGoThreeDaysAfterTheMove) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  Retain(10, 100);  // first period from July, second from April
  const char empty[] = "<?xml version=\"1.0\"?><tesmoraxml><data><select/></data></tesmoraxml>";
  MakeDeleted();
  Write(Arc("ARC00005_2015_02.XML"), empty);      // past the second period
  Write(Arc("ARC00005_2015_05.XML"), empty);      // between the periods
  Write(Del("ARC00005_2015_04.XML"), empty);      // inside the second period again
  Write(Del("ARC00005_2014_12.XML"), empty);      // four days in Deleted
  Write(Del("ARC00005_2014_11.XML"), empty);      // two days in Deleted
  Write(Del("ARC09999_2014_01.XML"), empty);      // not a parameter
  Write(Del("ARC00005_2014_1.XML"), empty);       // not an archive name
  Age(Del("ARC00005_2014_12.XML"), 4 * kDay);
  Age(Del("ARC00005_2014_11.XML"), 2 * kDay);
  Age(Del("ARC09999_2014_01.XML"), 40 * kDay);
  Age(Arc("ARC00005_2015_02.XML"), 40 * kDay);
  ASSERT_EQ(Run(), 1) << Last();

  EXPECT_TRUE(Exists(Del("ARC00005_2015_02.XML")));
  EXPECT_FALSE(Exists(Arc("ARC00005_2015_02.XML")));
  EXPECT_TRUE(Exists(Arc("ARC00005_2015_05.XML")));
  EXPECT_TRUE(Exists(Arc("ARC00005_2015_04.XML")));
  EXPECT_FALSE(Exists(Del("ARC00005_2015_04.XML")));
  EXPECT_FALSE(Exists(Del("ARC00005_2014_12.XML")));
  EXPECT_TRUE(Exists(Del("ARC00005_2014_11.XML")));
  EXPECT_TRUE(Exists(Del("ARC09999_2014_01.XML")));
  EXPECT_TRUE(Exists(Del("ARC00005_2014_1.XML")));
  // The moved file counts from its move, not from its old time.
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(Exists(Del("ARC00005_2015_02.XML")));
}

// Archive files are closed to other accounts as the data path's files are
// (0660 less the umask): a month written, a month written again, and files
// moved into "Deleted" and back, also those an older version left open.
TEST_F(Archive, ArchiveFilesAreClosedToOtherAccounts) {
  tk::TzPin pin("Europe/Berlin");
  const mode_t mask = umask(022);
  StartMain();
  StoreDays();
  MakeDeleted();
  const char empty[] = "<?xml version=\"1.0\"?><tesmoraxml><data><select/></data></tesmoraxml>";
  Write(Del("ARC00005_2015_02.XML"), empty);  // comes back, then is written again with February
  Write(Del("ARC00005_2014_06.XML"), empty);  // comes back and stays
  Write(Arc("ARC00005_2009_01.XML"), empty);  // past the second period: into "Deleted"
  for (const std::string& f : {Del("ARC00005_2015_02.XML"), Del("ARC00005_2014_06.XML"), Arc("ARC00005_2009_01.XML")})
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  ASSERT_EQ(Run(), 1) << Last();
  auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  for (const std::string& f : {Arc("ARC00005_2015_01.XML"), Arc("ARC00005_2015_03.XML"), Arc("ARC00005_2015_02.XML"),
                               Arc("ARC00005_2014_06.XML"), Del("ARC00005_2009_01.XML")})
    EXPECT_EQ(mode(f), 0640u) << f;
  EXPECT_NE(Read(Arc("ARC00005_2015_02.XML")).find("objid=\"5\""), std::string::npos);
  // A late value: March is written again.
  StoreAt(5, {kJan1 + 70 * kDay + 3600});
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(mode(Arc("ARC00005_2015_03.XML")), 0640u);
  umask(mask);
}

TEST_F(Archive, AMonthArchivedAgainAfterALateValueKeepsBothInItsFile) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  ASSERT_EQ(Run(), 1) << Last();
  ASSERT_EQ(Stored().size(), 105u);
  // A late value of March, imported after the month was archived, and one
  // of February that the file already holds (the same value again).
  const uint32_t late = kJan1 + 70 * kDay + 3600;
  StoreAt(5, {late, kJan1 + 40 * kDay});
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(Stored().size(), 105u);
  EXPECT_FALSE(Exists(Arc("ARC00005_2015_03.XML.new")));
  const std::string march = Read(Arc("ARC00005_2015_03.XML"));
  EXPECT_NE(march.find("objid=\"5\""), std::string::npos) << march;

  // The restore brings back the values of the first archiving and the late one.
  Retain(200, 1825);
  ASSERT_EQ(Run(), 1) << Last();
  std::vector<uint32_t> want = all;
  want.push_back(late);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Stored(), want);
}

// A value filed after its month went into a file, at a time the file also
// holds, is the newer one: it wins over the file's value when the month is
// archived again and when the file is restored.
class ArchiveLate : public Archive {
 protected:
  void LateValueWins(bool archiveAgain) {
    tk::TzPin pin("Europe/Berlin");
    constexpr uint32_t kAgain = kJan1 + 70 * kDay;  // in March, archived as 70.5
    StartMain();
    const std::vector<uint32_t> all = StoreDays();
    ASSERT_EQ(Run(), 1) << Last();
    ASSERT_TRUE(std::isnan(ValueAt(5, kAgain)));
    StoreAt(5, {kAgain}, 123.25);
    if (archiveAgain) {
      ASSERT_EQ(Run(), 1) << Last();
      ASSERT_TRUE(std::isnan(ValueAt(5, kAgain)));
      ASSERT_TRUE(Exists(Arc("ARC00005_2015_03.XML")));
    }
    Retain(200, 1825);
    ASSERT_EQ(Run(), 1) << Last();
    EXPECT_EQ(Stored(), all);
    EXPECT_EQ(ValueAt(5, kAgain), 123.25);
    EXPECT_EQ(ValueAt(5, kAgain - kDay), 69.5);
    EXPECT_EQ(ValueAt(5, kAgain + kDay), 71.5);
    EXPECT_FALSE(Exists(Arc("ARC00005_2015_03.XML")));
  }
};

TEST_F(ArchiveLate, ArchivedAgainThenRestored) { LateValueWins(true); }

TEST_F(ArchiveLate, Restored) { LateValueWins(false); }

TEST_F(Archive, AMonthArchivedAndRestoredKeepsEveryDigit) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  const uint32_t a = kJan1 + 70 * kDay, b = kJan1 + 71 * kDay;  // in March
  StoreAt(5, {a}, 0.12345678);
  StoreAt(5, {b}, 1234.000000123);
  ASSERT_EQ(Run(), 1) << Last();
  ASSERT_TRUE(std::isnan(ValueAt(5, a)));
  const std::string march = Read(Arc("ARC00005_2015_03.XML"));
  EXPECT_NE(march.find(":0.12345678,86400:1234.000000123,"), std::string::npos) << march;
  Retain(200, 1825);
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(Stored(), all);
  EXPECT_EQ(ValueAt(5, a), 0.12345678);
  EXPECT_EQ(ValueAt(5, b), 1234.000000123);
}

// The object's meter was replaced after its month went into a file: the file
// names the old serial, and its values would come back under another device.
// A job that leaves a month for another meter after it moved other months
// says what it moved, as a job that changed, then failed.
TEST_F(Archive, AJobThatLeftAMonthSaysWhatItMovedBefore) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  StoreDays();
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(TesmoraXmlChangedThenFailed(), 0);
  ASSERT_FALSE(Read(Arc("ARC00005_2015_03.XML")).empty());
  // The meter is replaced; a late value comes for a month of the old one,
  // and a second parameter has months to archive.
  Sql(DbFile("TESMORACNF"), R"(
UPDATE TB_Devices SET SerialNumb='B-2' WHERE DevId=1;
UPDATE TB_Objects SET ShortName='B-2' WHERE ObjId=100;
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (6,1,1,'Current','',1005,0,100,1,93,1825);
)");
  Load();
  StoreAt(5, {kJan1 + 70 * kDay + 3600}, 7.25);
  StoreDays(6);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(TesmoraXmlChangedThenFailed(), 1);
  EXPECT_NE(Last().find("TesmoraXML(): ACTION=11 changed, then failed (result=-1); what it changed stays changed: "),
            std::string::npos)
      << Last();
  EXPECT_NE(Last().find("ARC00006_2015_01.XML written, its values out of the database"), std::string::npos) << Last();
  EXPECT_FALSE(Read(Arc("ARC00006_2015_01.XML")).empty());
}

// A delete the data database refuses (a trigger of the Trend table) leaves
// each month in the database beside its file: the job reads that back,
// fails and says so instead of "its values out of the database"; once the
// table takes deletes again, the next run moves the months.
TEST_F(Archive, AMonthTheDatabaseDoesNotDeleteStaysAndTheJobFails) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  // A row of the Trend table in each month, which the trigger keeps.
  const std::string rows = "INSERT INTO Trend(ObjId,DT,Val,Attr) VALUES(5," + std::to_string(kJan1) + ",0.5,3),(5," +
                           std::to_string(kJan1 + 40 * kDay) + ",40.5,3),(5," + std::to_string(kJan1 + 70 * kDay) +
                           ",70.5,3);CREATE TRIGGER refuse BEFORE DELETE ON Trend BEGIN SELECT RAISE(ABORT, 'kept'); END;";
  Sql(DbFile("TESMORA"), rows.c_str());
  EXPECT_EQ(Run(), -1) << Last();
  EXPECT_EQ(Stored(), all);
  EXPECT_TRUE(Exists(Arc("ARC00005_2015_03.XML")));
  EXPECT_NE(Last().find("ARC00005_2015_03.XML written; its values are still in the database"), std::string::npos)
      << Last();
  EXPECT_EQ(Last().find("its values out of the database"), std::string::npos) << Last();
  const std::string log = LogText();
  EXPECT_NE(log.find("АРХИВАТОР: ARC00005_2015_01.XML - удаление значений месяца из основной БД не подтверждено"),
            std::string::npos)
      << log;
  Sql(DbFile("TESMORA"), "DROP TRIGGER refuse;");
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_EQ(Stored(), std::vector<uint32_t>(all.begin() + 90, all.end()));
  for (const char* month : {"01", "02", "03"})
    EXPECT_TRUE(Exists(Arc((std::string("ARC00005_2015_") + month + ".XML").c_str()))) << month;
}

// The real clock moved on by a jump: a wait's bound passes at once, as an
// event of the test, never after a real wait.
class JumpClock : public ts::Clock {
 public:
  explicit JumpClock(ts::Clock& real) : real_(real) {}
  uint64_t MonotonicMs() override { return real_.MonotonicMs() + extra_.load(); }
  int64_t WallSeconds() override { return real_.WallSeconds(); }
  uint32_t WallMillis() override { return real_.WallMillis(); }
  void SleepMs(uint32_t ms) override { real_.SleepMs(ms); }
  void SleepMsUnless(uint32_t ms, const std::atomic<int>& flag) override { real_.SleepMsUnless(ms, flag); }
  void Jump(uint64_t ms) { extra_ += ms; }

 private:
  ts::Clock& real_;
  std::atomic<uint64_t> extra_{0};
};

// The main thread held as it takes the second "FLUSH=1" of a run (the one
// that confirms a month's delete) until its sender stopped waiting.
JumpClock* gJump = nullptr;
std::atomic<int> gFlushes{0};
void HoldSecondFlush(tesmora* data, tesmora* cnf, const cashpost& post) {
  const uint16_t atom = static_cast<uint16_t>(post.value.lo);
  char text[64] = "";
  MyGetAtomName(atom, text, sizeof text);
  if (std::strcmp(text, "FLUSH=1") == 0 && ++gFlushes == 2) {
    gJump->Jump(31000);  // the sender's 30 s pass while the line waits
    EXPECT_TRUE(tk::WaitFor([&] {
      MyGetAtomName(atom, text, sizeof text);
      return std::strcmp(text, kAtomGivenUp) == 0;
    }));
  }
  OidStrProcess(data, cnf, post);
}

// A "FLUSH=1" whose answer did not come in time: the month's delete counts
// as not confirmed and the job fails saying so, never reports the month
// moved; the line given up is not carried out late and leaves no atom.
TEST_F(Archive, AFlushGivenUpFailsTheJob) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  JumpClock jump(ts::GetClock());
  gJump = &jump;
  gFlushes = 0;
  ts::SetClock(&jump);
  ConsumerSeams held = GetConsumerSeams();
  held.command = HoldSecondFlush;
  SetConsumerSeams(held);
  StoreDays();
  MakeDeleted();
  EXPECT_EQ(Run(), -1) << Last();
  ts::SetClock(nullptr);
  EXPECT_GE(gFlushes.load(), 2);
  EXPECT_NE(Last().find("ARC00005_2015_03.XML written; its values are still in the database"), std::string::npos)
      << Last();
  EXPECT_EQ(Last().find("ARC00005_2015_03.XML written, its values out of the database"), std::string::npos)
      << Last();
  const std::string log = LogText();
  EXPECT_NE(log.find("АРХИВАТОР: ARC00005_2015_03.XML - удаление значений месяца из основной БД не подтверждено"),
            std::string::npos)
      << log;
  // (the screen messages of the job keep theirs until the window takes them)
  for (uint16_t i = 1; i < kAtomSlots; ++i) {
    char text[128] = "";
    MyGetAtomName(i, text, sizeof text);
    EXPECT_NE(std::string(text), "FLUSH=1") << i;
    EXPECT_STRNE(text, kAtomGivenUp) << i;
  }
}

TEST_F(Archive, AMonthFileOfAnotherMeterIsLeftAsItIs) {
  tk::TzPin pin("Europe/Berlin");
  Sql(DbFile("TESMORACNF"), R"(
UPDATE TB_Devices SET SerialNumb='A-1' WHERE DevId=1;
UPDATE TB_Objects SET ShortName='A-1' WHERE ObjId=100;
)");
  Load();
  StartMain();
  StoreDays();
  ASSERT_EQ(Run(), 1) << Last();
  const std::string march = Read(Arc("ARC00005_2015_03.XML"));
  ASSERT_NE(march.find("objid=\"5\""), std::string::npos);
  Sql(DbFile("TESMORACNF"), R"(
UPDATE TB_Devices SET SerialNumb='B-2' WHERE DevId=1;
UPDATE TB_Objects SET ShortName='B-2' WHERE ObjId=100;
)");
  Load();
  const uint32_t late = kJan1 + 70 * kDay + 3600;
  StoreAt(5, {late}, 7.25);
  // The job says that it left the month: -1, and why.
  const std::string why =
      "АРХИВАТОР: ARC00005_2015_03.XML - значения файла (serialnumb='A-1' memind=1004) не относятся к объекту 5; "
      "файл и БД оставлены как есть";
  EXPECT_EQ(Run(), -1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), why), texts.end()) << Last();
  EXPECT_EQ(Read(Arc("ARC00005_2015_03.XML")), march);
  EXPECT_EQ(ValueAt(5, late), 7.25);
  EXPECT_EQ(Stored().size(), 106u);
  // Restoring it would do the same: it stays too.
  Retain(200, 1825);
  EXPECT_EQ(Run(), -1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), why), texts.end()) << Last();
  EXPECT_EQ(Read(Arc("ARC00005_2015_03.XML")), march);
  const std::string log = LogText();
  EXPECT_NE(log.find("ARC00005_2015_03.XML - ошибка генерации -1"), std::string::npos) << log;
  EXPECT_NE(log.find("ARC00005_2015_03.XML - ошибка восстановления -1"), std::string::npos) << log;
  EXPECT_NE(log.find("serialnumb='A-1' memind=1004"), std::string::npos) << log;
  tesmora cnf;
  cnf.Open("TesmoraCNF");
  cnf.Execute("SELECT COUNT(*) FROM TB_Devices");
  ASSERT_EQ(cnf.Fetch(), 0);
  EXPECT_EQ(cnf.GetInt(1), 1);
}

// A value of March posted while March is being exported.
class ArchivePosted : public Archive {
 protected:
  static constexpr uint32_t kLate = kJan1 + 70 * kDay + 3600;
  static int PostOnExport(const char* text, void*) {
    if (!posted_ && std::strncmp(text, "Экспортировано", std::strlen("Экспортировано")) == 0) {
      posted_ = true;
      EXPECT_EQ(ODBC_Add2Trend2(nullptr, 5, kLate, 42.25, 3), 1);
    }
    return 0;
  }
  static inline bool posted_ = false;
};

TEST_F(ArchivePosted, AValuePostedDuringTheExportIsKept) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  posted_ = false;
  ASSERT_EQ(TesmoraXML2(11, nullptr, nullptr, PostOnExport, ("BASETM=" + std::to_string(kBase)).c_str(), nullptr), 1);
  Drain();
  ASSERT_TRUE(posted_);
  // In the database or in the file: all comes back.
  Retain(200, 1825);
  ASSERT_EQ(Run(), 1) << Last();
  std::vector<uint32_t> want = all;
  want.push_back(kLate);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Stored(), want);
  EXPECT_EQ(ValueAt(5, kLate), 42.25);
}

TEST_F(Archive, ObjectIdsOfSixDigitsAreArchivedMovedAndRestored) {
  tk::TzPin pin("Europe/Berlin");
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (123456,1,1,'Current','',1005,0,100,1,93,1825);
)");
  Load();
  StartMain();
  const std::vector<uint32_t> all = StoreDays(123456);
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_TRUE(Exists(Arc("ARC123456_2015_03.XML")));
  EXPECT_EQ(Stored(123456).size(), 105u);
  {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 123456, 0);
    ASSERT_NE(e, nullptr);
    e->Time2 = 100;  // the second period from April: the files move to "Deleted"
  }
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_TRUE(Exists(Del("ARC123456_2015_03.XML")));
  EXPECT_FALSE(Exists(Arc("ARC123456_2015_03.XML")));
  {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 123456, 0);
    e->Time1 = 200;
    e->Time2 = 1825;
  }
  // Back from "Deleted", then into the database.
  ASSERT_EQ(Run(), 1) << Last();
  ASSERT_EQ(Run(), 1) << Last();
  EXPECT_FALSE(Exists(Del("ARC123456_2015_03.XML")));
  EXPECT_FALSE(Exists(Arc("ARC123456_2015_03.XML")));
  EXPECT_EQ(Stored(123456), all);
}

TEST_F(Archive, AFailedExportLeavesTheValues) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  const std::vector<uint32_t> all = StoreDays();
  // The archive folder cannot be made: a plain file stands in its way.
  Write(Path("plain"), "x");
  std::snprintf(ArcPath, sizeof ArcPath, "%s/plain/DataArc", dir_.c_str());
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(Stored(), all);
}

TEST_F(Archive, ARestoreThatFailsKeepsItsFile) {
  tk::TzPin pin("Europe/Berlin");
  StartMain();
  MakeDeleted();
  Write(Arc("ARC00005_2015_06.XML"), "<?xml version=\"1.0\"?><tesmoraxml><data/></tesmoraxml>");
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(Exists(Arc("ARC00005_2015_06.XML")));
}

}  // namespace
