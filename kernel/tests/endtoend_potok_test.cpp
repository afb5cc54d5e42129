// The whole road for a POTOK-DN gas meter on the Pelvar plug-in: on-demand
// queries (ACTION 5) through `tesmora xml` while the server program runs,
// the meter on a pseudo-terminal answering each gas day by the date it was
// asked for, and the hourly volumes in the block store filed at the hours
// of that gas day. Each test runs with the local clock before the gas day's
// start hour (09:00) and after it, whatever hour the machine shows.
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "OdbcFixture.h"
#include "PlugInFixture.h"
#include "TzPin.h"
#include "base/TIMES.h"
#include "db/quvdb.h"

namespace {

// A gas day as the meter tells it, by the date asked for (day D): hour k
// holds the volume 100 D + k m3, the day D m3, the current volume 1000 m3.
std::string GasDay(const std::string& request) {
  const int day = static_cast<unsigned char>(request[9]);
  std::string a(436, '\0');
  a[0] = a[1] = a[2] = '\xFF';
  a[4] = 0x0A, a[6] = static_cast<char>(0xAA), a[7] = 0x01;
  auto put = [&](size_t at, float v) { memcpy(&a[at], &v, 4); };
  put(27, 1000.0f);
  put(430, static_cast<float>(day));
  for (int k = 0; k < 24; ++k) put(34 + 16 * static_cast<size_t>(k) + 12, static_cast<float>(100 * day + k));
  return a.substr(0, 434) + tk::Le16(tk::CrcModbus(a.substr(3, 431)));
}

class PotokEndToEnd : public PlugInTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Gas',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (42,0,'POTOK0000','Gas meter',1,'PROTMODE=53 SERNUMB=POTOK0000 REVERS=0 METERBAUD=9600 MAXDAYS=3',1,0);
)");
  }
  // ACTION 5 for the meter's parameters ({MemInd, period}) from `from`
  // ("" the default, DAY2) to now.
  Outcome Ask(const std::vector<std::pair<int, int>>& pars, const std::string& from, const std::string& to = "") {
    const std::string request = dir_ + "/query.xml", answer = dir_ + "/answer.xml";
    std::ofstream doc(request);
    doc << "<?xml version=\"1.0\"?><tesmoraxml><query" << (from.empty() ? "" : " from=\"" + from + "\"")
        << (to.empty() ? "" : " to=\"" + to + "\"") << " seslim=\"120\"><select><device serialnumb=\"POTOK0000\">";
    for (const auto& [memind, period] : pars) doc << "<par memind=\"" << memind << "\" period=\"" << period << "\"/>";
    doc << "</device></select></query></tesmoraxml>";
    doc.close();
    return Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
  }
  // The hourly volumes in the block store: {time, value}.
  std::vector<std::pair<uint32_t, double>> Hourly(const Outcome& r) {
    std::vector<std::pair<uint32_t, double>> out;
    const std::string oid = ObjId(42, 100011);
    EXPECT_NE(oid, "") << r.out << LogText();
    if (oid.empty()) return out;
    QuvInstallOdbc();
    tesmora data;
    data.SetThrow(0);
    EXPECT_EQ(data.Open("Tesmora"), 1);
    for (const std::vector<std::string>& point : ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str()).rows) {
      EXPECT_GE(point.size(), 2u);
      if (point.size() < 2 || point[0].size() != 4) continue;
      uint32_t t = 0;
      memcpy(&t, point[0].data(), 4);
      double v = 0;
      if (point[1].size() == 8) {
        memcpy(&v, point[1].data(), 8);
      } else if (point[1].size() == 4) {
        float f = 0;
        memcpy(&f, point[1].data(), 4);
        v = f;
      }
      out.emplace_back(t, v);
    }
    return out;
  }
  // Every hour filed holds the value of its own gas day's hour.
  void EachHourIsItsGasDays(const std::vector<std::pair<uint32_t, double>>& hours, const Outcome& r) {
    for (const auto& [t, v] : hours) {
      const uint32_t start = ReduceSecond(t, 6, 0);
      const time_t s = start;
      struct tm f {};
      localtime_r(&s, &f);
      EXPECT_EQ(v, 100.0 * f.tm_mday + (t - start) / 3600) << "hour " << t << "\n" << r.out;
    }
  }
  // The local hour the test runs at (the parameter).
  tk::TzPin tz{tk::ZoneAtHour(GetParam()).c_str()};
};

// The default `from` (DAY2, midnight) and every hour up to now: the hours
// between midnight and the gas day's start belong to the gas day begun the
// day before, which keeps its own values.
TEST_P(PotokEndToEnd, AQueryFromDay2FilesEachGasDayAtItsOwnHours) {
  FrameAnswerer meter(pty_.master(), "\xFF\xFF\xFF", FrameAnswerer::Fixed{14}, GasDay);
  Start();
  const Outcome r = Ask({{100011, 3600}}, "");
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  const auto hours = Hourly(r);
  EXPECT_GE(hours.size(), 24u) << r.out << LogText();
  EachHourIsItsGasDays(hours, r);
}

// A current parameter beside an archive one from four days back, with a
// look-back of three days: no request for 01.01.70, nothing filed before
// the look-back.
TEST_P(PotokEndToEnd, ACurrentParameterAsksTodayAndNothingBeforeTheLookBackIsFiled) {
  FrameAnswerer meter(pty_.master(), "\xFF\xFF\xFF", FrameAnswerer::Fixed{14}, GasDay);
  const time_t now = time(nullptr);
  Start();
  const Outcome r = Ask({{100003, 0}, {100011, 3600}}, Stamp(now - 4 * 86400));
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  const std::string years = meter.Bytes(11);
  EXPECT_FALSE(years.empty());
  EXPECT_EQ(years.find("46 "), std::string::npos) << years;
  const auto hours = Hourly(r);
  EXPECT_FALSE(hours.empty()) << r.out << LogText();
  for (const auto& [t, v] : hours) EXPECT_GE(t, static_cast<uint32_t>(now - 3 * 86400)) << t;
  EachHourIsItsGasDays(hours, r);
  EXPECT_EQ(CurrentOf(42, 100003, r), 1000.0);
}

// A query of a day 40 days ahead: nothing is stored for it yet, so the
// meter is asked only for the gas day running on its clock, never a day
// still to come.
TEST_P(PotokEndToEnd, AQueryFromTheFutureAsksNoDayToCome) {
  FrameAnswerer meter(pty_.master(), "\xFF\xFF\xFF", FrameAnswerer::Fixed{14}, GasDay);
  const time_t now = time(nullptr);
  Start();
  const Outcome r = Ask({{100011, 3600}}, Stamp(now + 40 * 86400), Stamp(now + 41 * 86400));
  Stop();
  // The months the meter was asked for: the running gas day's (today's, or
  // yesterday's before the gas day's start hour).
  std::set<std::string> months;
  for (const time_t t : {now, now - 86400}) {
    struct tm f {};
    localtime_r(&t, &f);
    char m[8];
    snprintf(m, sizeof m, "%02X", f.tm_mon);
    months.insert(m);
  }
  EXPECT_FALSE(meter.Bytes(10).empty()) << r.out << LogText();
  std::istringstream asked(meter.Bytes(10));
  for (std::string m; asked >> m;) EXPECT_TRUE(months.count(m)) << m << "\n" << r.out << LogText();
  EachHourIsItsGasDays(Hourly(r), r);
}

// A meter that does not answer served before the POTOK-DN meter on the same
// line: its failure withdraws the line's requests, yet `tesmora poll` and
// an ACTION 5 of both still read the healthy meter, which ends its session
// once, as a success; the poll counts one of two devices failed.
TEST_P(PotokEndToEnd, AFailingMeterBeforeAHealthyOneLeavesItRead) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (43,0,'LGZ00000043','Silent meter',1,'SERNUMB=LGZ00000043 RESP=300 TOUTCNT=1 REVERS=0',1,0);
)");
  FrameAnswerer meter(pty_.master(), "\xFF\xFF\xFF", FrameAnswerer::Fixed{14}, GasDay);
  Start();
  const Outcome poll = Tesmora("poll 1");
  const std::string request = dir_ + "/both.xml", answer = dir_ + "/both-answer.xml";
  std::ofstream(request) << "<?xml version=\"1.0\"?><tesmoraxml><query seslim=\"120\" fallpar=\"1\"><select>"
                            "<device serialnumb=\"LGZ00000043\"/><device serialnumb=\"POTOK0000\"/>"
                            "</select></query></tesmoraxml>";
  const Outcome xml = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
  Stop();
  const auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(poll.code, 1) << poll.out;
  EXPECT_EQ(count(poll.out, "100 Session sucessful, DEV=42"), 1) << poll.out;
  // A withdrawal said before it ("not polled, device 43 failed") is no end of its own read.
  EXPECT_EQ(poll.out.find("100 Session sucessful, DEV=42") + 23, poll.out.rfind("DEV=42")) << poll.out;
  // The silent meter is served first.
  EXPECT_LT(poll.out.find("DEV=43"), poll.out.find("DEV=42")) << poll.out;
  EXPECT_GE(count(poll.out, "101 Session unsucessful, ERR="), 1) << poll.out;
  EXPECT_EQ(count(poll.out, "1 of 2 devices failed"), 1) << poll.out;
  const std::string doc = tk::ReadFile(answer);
  EXPECT_EQ(count(xml.out + doc, "Session sucessful, DEV=42"), 1) << xml.out << doc;
  EXPECT_GE(count(xml.out + doc, "Session unsucessful, ERR="), 1) << xml.out << doc;
  EXPECT_EQ(CurrentOf(42, 100003, xml), 1000.0);
}

// 03:20, before the gas day's start hour (the gas day running began the
// day before), and 15:20, after it.
INSTANTIATE_TEST_SUITE_P(LocalHour, PotokEndToEnd, ::testing::Values(3, 15),
                         [](const ::testing::TestParamInfo<int>& i) { return "At" + std::to_string(i.param); });

}  // namespace
