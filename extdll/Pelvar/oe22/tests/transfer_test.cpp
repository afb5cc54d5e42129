// Images that come through the whole dialog (command, XMODEM-CRC blocks from
// a scripted corrector, decoding): the hourly means of a repeated hour on
// both measuring lines, and events numbered as the read marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "ListingBuilder.h"
#include "OE22Fixture.h"
#include "oe22/OE22.h"
#include "tests/Published.h"

namespace {

using oe22test::Block;
using oe22test::ExpectAcks;
using oe22test::HourlyBuilder;
using oe22test::ListingBuilder;
using pelvartest::Pub;

uint32_t T(int y, int mo, int d, int h, int mi) { return oe22test::Utc(y, mo, d, h, mi); }

// The prompt served, the command, the announcement of the transfer and the
// receiver's start; then the blocks of the image and the end of the transfer.
std::string Transfer(const std::string& cmd, const std::string& image) {
  std::string s = "expect \"\\r\"\nsend \">\"\nexpect \"" + cmd + "\"\nsend \"XMODEM CRC\\r\\n>\"\nexpect \"C\"\n" +
                  ExpectAcks(20);
  for (size_t at = 0, n = 1; at < image.size(); at += 128, ++n) s += Block(static_cast<int>(n), image.substr(at, 128));
  return s + "send <EOT>\nexpect <NAK>\nexpect <ACK>\nsend \"OK!\\r\\n>\"\n";
}

class OE22Transfer : public OE22Test {
 protected:
  void Connect(const char* serial, const std::string& keys = "") {
    const std::string devstr = std::string("SERNUMB=") + serial + " DEVNUM=11 PATH=" + dir.path() + "/" + keys;
    Link(devstr.c_str());
    d.decode = true;
  }
  std::vector<Pub> Published(std::vector<std::string>* other) {
    std::vector<std::string> lines;
    for (auto& [type, text] : Messages())
      if (type == MSG_KERNEL) lines.push_back(text);
    return pelvartest::Parse(lines, other);
  }
  tk::TempDir dir;
};

// Two records of one hour: the temperatures, pressures and differential
// pressures of both lines are their means, the flows their sums.
TEST_F(OE22Transfer, AnHourRepeatedInTheDmImageAveragesBothLines) {
  Connect("OE22_005678");
  p->DEVTYPE = 1;
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  const uint32_t h9 = T(2015, 6, 29, 9, 0), h10 = h9 + 3600;
  HourlyBuilder b;
  auto& first = b.Record(h9, "5678");
  HourlyBuilder::Dm(first, 1, 1, 0.25, 10, 3);
  HourlyBuilder::Dm(first, 2, 2, 0.5, -4, 1);
  auto& again = b.Record(h9, "5678");
  HourlyBuilder::Dm(again, 1, 3, 0.75, 20, 5);
  HourlyBuilder::Dm(again, 2, 4, 1, 6, 7);
  auto& next = b.Record(h10, "5678");
  HourlyBuilder::Dm(next, 1, 1, 0.5, 12, 2);
  HourlyBuilder::Dm(next, 2, 2, 0.5, 14, 2);
  Play(Transfer("B 35 29 06 15 09\\r", b.Blocks()));
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 4, 0), 1) << LastError();
  EXPECT_EQ(d.calls, (std::vector<std::string>{"Hourly 2"}));

  struct Want {
    uint32_t mid;
    double at9, at10;
  } want[] = {{4001, 15, 12}, {4002, 0.5, 0.5}, {4005, 8, 2}, {4007, 2, 1},
              {4011, 1, 14},  {4012, 0.75, 0.5}, {4015, 8, 2}, {4017, 3, 2}};
  const std::vector<Pub> pubs = Published(nullptr);
  for (const Want& w : want) {
    std::vector<std::pair<uint32_t, double>> got;
    for (const Pub& v : pubs)
      if (v.mid == w.mid && v.archive) got.emplace_back(v.time, v.value);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, double>>{{h9, w.at9}, {h10, w.at10}})) << w.mid;
  }
  Finish();
}

// Alarm code 99 and abnormal code 1 are numbered as the read marks 7099 and
// 8001: they reach the device log and the reports, the objects stay marks.
TEST_F(OE22Transfer, EventsNumberedAsTheReadMarksLeaveTheMarksAlone) {
  Connect("OE22_001234");
  const uint32_t now = T(2015, 6, 30, 12, 0);
  fast.SetWall(now);
  oe22test::ImageBuilder img = oe22test::LaImage();
  img.Event(oe22test::kAlarms, 47, 99, true, {0x06, 0x02, 0x10, 0x00}, {0x06, 0x02, 0x11, 0x00});
  img.Event(oe22test::kAbnormal, 2, 1, true, {0x06, 0x29, 0x12, 0x00}, {0x06, 0x29, 0x12, 0x30});
  const std::vector<unsigned char>& bytes = img.bytes();
  Play(Transfer("B 34\\r", std::string(bytes.begin(), bytes.end())));
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 7, 0), 1) << LastError();

  std::vector<std::string> other;
  const std::vector<Pub> pubs = Published(&other);
  for (uint32_t mark : {7099u, 8001u}) {
    std::vector<Pub> of;
    for (const Pub& v : pubs)
      if (v.mid == mark && v.hasValue) of.push_back(v);
    ASSERT_EQ(of.size(), 1u) << mark;
    EXPECT_EQ(pelvartest::Field(of[0].line, "NAME"), mark == 7099 ? "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ"
                                                                   : "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ");
    EXPECT_EQ(of[0].value, 1);
  }
  // The events of those numbers, in the device log.
  const auto logged = [&](const std::string& head, const std::string& text) {
    int n = 0;
    for (const std::string& l : other)
      n += l.rfind(head, 0) == 0 && l.size() > text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  };
  EXPECT_EQ(logged("DEVLOGS=1 LEV=1 CODE=99 TM=", "TEXT=\"НАЧАЛО: Событие\""), 1);
  EXPECT_EQ(logged("DEVLOGS=1 LEV=1 CODE=99 TM=", "TEXT=\"ЗАВЕРШ: Событие\""), 1);
  EXPECT_EQ(logged("DEVLOGS=1 LEV=2 CODE=1 TM=" + std::to_string(T(2015, 6, 29, 12, 0)), "TEXT=\"НАЧАЛО: Сбой работы\""),
            1);
  EXPECT_EQ(logged("DEVLOGS=1 LEV=2 CODE=1 TM=" + std::to_string(T(2015, 6, 29, 12, 30)), "TEXT=\"ЗАВЕРШ: Сбой работы\""),
            1);
  // and in the reports.
  int rows = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    const std::string text = tk::ReadFile(e.path().string());
    if (name.rfind("OE22_001234_07_", 0) == 0) rows += text.find("\n        99             ") != std::string::npos;
    if (name.rfind("OE22_001234_08_", 0) == 0) rows += text.find("\n        01             ") != std::string::npos;
  }
  EXPECT_EQ(rows, 2);
  // The other events keep their objects.
  int ownEvents = 0;
  for (const Pub& v : pubs) ownEvents += v.hasValue && (v.mid == 8041 || v.mid == 7020);
  EXPECT_EQ(ownEvents, 3);
  Finish();
}

}  // namespace

// The printed listings of the same events: alarm 99 and abnormal situation
// 1 reach the device log; the marks get only their read marks, no alarm.
TEST_F(OE22Transfer, ListedEventsNumberedAsTheReadMarksReachTheDeviceLog) {
  Connect("OE22_001234", " FLAGS=8");  // the listings, not the image
  const uint32_t now = T(2015, 6, 30, 12, 0);
  fast.SetWall(now);
  ASSERT_EQ(d.AddVarInfo(1, 7099, 0, 'D', 61), 1);
  ASSERT_EQ(d.AddVarInfo(1, 8001, 0, 'D', 62), 1);
  ListingBuilder alarms("ЛА", 1234);
  alarms.Put(5, 2, "Звiт про аварiйнi ситуацii на").Put(5, 41, "11:00 30-06-15");
  alarms.Put(10, 8, "99").Put(10, 23, "10:00 30-06-15").Put(10, 48, "10:30 30-06-15");
  ListingBuilder abnormal("ЛА", 1234);
  abnormal.Put(5, 2, "Звiт про позаштатнi ситуацii на").Put(5, 41, "11:00 30-06-15");
  abnormal.Put(10, 8, "01").Put(10, 23, "09:00 30-06-15");
  Play(Transfer("B 07\\r", alarms.Blocks()) + Transfer("B 08\\r", abnormal.Blocks()));
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 7, 0), 1) << LastError();
  EXPECT_EQ(d.OE22Data(dev, 8, 0), 1) << LastError();

  std::vector<std::string> other;
  Published(&other);
  std::vector<std::string> logged, alarmLines;
  int marks[2] = {};
  for (const std::string& l : other) {
    if (l.rfind("DEVLOGS=", 0) == 0) logged.push_back(l);
    if (l.rfind("ALARM=", 0) == 0) alarmLines.push_back(l);
    marks[0] += l.rfind("ARC=1 OID=61 ", 0) == 0;
    marks[1] += l.rfind("ARC=1 OID=62 ", 0) == 0;
    EXPECT_EQ(l.find("ARC=0 OID=6"), std::string::npos) << l;
  }
  const auto log = [](int level, int code, uint32_t t, const std::string& text) {
    return "DEVLOGS=1 LEV=" + std::to_string(level) + " CODE=" + std::to_string(code) + " TM=" + std::to_string(t) +
           " TEXT=\"" + text + "\"";
  };
  EXPECT_EQ(logged, (std::vector<std::string>{log(1, 99, T(2015, 6, 30, 10, 0), "НАЧАЛО: Событие"),
                                              log(1, 99, T(2015, 6, 30, 10, 30), "ЗАВЕРШ: Событие"),
                                              log(2, 1, T(2015, 6, 30, 9, 0), "НАЧАЛО: Сбой работы")}));
  EXPECT_TRUE(alarmLines.empty());
  EXPECT_EQ(marks[0], 1);  // the read marks only
  EXPECT_EQ(marks[1], 1);
  Finish();
}
