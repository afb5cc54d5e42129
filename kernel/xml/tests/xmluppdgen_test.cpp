// ACTION 12: a day of an upload group to a UPPD server on loopback; the
// messages checked byte for byte against the standard-data layout built here.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestKit.h"
#include "TzPin.h"
#include "cache/GetOIdInfo.h"
#include "links/uppd.h"
#include "tests/LoopbackFixture.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

using Bytes = std::string;

// Local midnights in Berlin: an ordinary day, the day of 23 and of 25 hours.
constexpr uint32_t kMar10 = 1425942000;
constexpr uint32_t kMar29 = 1427583600;
constexpr uint32_t kOct25 = 1445724000;

// Most significant byte first: 0x104 becomes 00 00 01 04. The braces list single characters, so
// zero bytes stay in the string, where a C string would end at the first.
Bytes Be32(uint32_t v) {
  return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The eight bytes of the double, high word first; memcpy reads its bits without breaking the
// aliasing rules.
Bytes BeDbl(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return Be32(static_cast<uint32_t>(bits >> 32)) + Be32(static_cast<uint32_t>(bits));
}
Bytes Pad(Bytes b) {
  while (b.size() % 4) b += '\0';
  return b;
}
Bytes Ids(const std::vector<uint32_t>& ids) {
  Bytes b;
  for (uint32_t id : ids) b += Be32(id);
  return b;
}
Bytes Message(uint32_t group, uint32_t obj, const Bytes& part) {
  return Be32(0x104) + Be32(0) + Be32(10000000) + Be32(1) + Be32(group) + Be32(obj) + Be32(1) + part;
}
// A load-profile part: per channel its slot values and statuses.
Bytes LoadProfile(uint32_t t0, uint32_t fract, const std::vector<uint32_t>& ids,
                  const std::vector<std::vector<std::pair<double, uint8_t>>>& slots, uint32_t count = 0) {
  // With channels the slot count is that of the first, so the lists in slots must have equal
  // lengths. The argument count matters for a message without channels, which still states how
  // many slots the day has.
  if (!slots.empty()) count = static_cast<uint32_t>(slots[0].size());
  Bytes b = Be32(9) + Be32(static_cast<uint32_t>(ids.size())) + Be32(count) + Be32(t0) + Be32(fract) + Ids(ids);
  for (const auto& ch : slots)
    for (const auto& s : ch) b += BeDbl(s.first);
  // The values of all channels come first, then one status byte per value in the same order,
  // padded once at the end and not per channel.
  Bytes st;
  for (const auto& ch : slots)
    for (const auto& s : ch) st += static_cast<char>(s.second);
  return b + Pad(st);
}
// Energy (type 7) and metered values (type 5): one zone.
Bytes Sums(uint32_t type, uint32_t t0, const std::vector<uint32_t>& ids,
           const std::vector<std::pair<double, uint8_t>>& sums) {
  Bytes b = Be32(type) + Be32(static_cast<uint32_t>(ids.size())) + Be32(1) + Be32(t0);
  if (type == 7) b += Be32(8);
  // One zero byte follows the ids and is padded to a whole word. Type 7 with one id: 5 words + 1
  // id = 24 bytes, 25 with the zero, 28 padded.
  b = Pad(b + Ids(ids) + Bytes(1, '\0'));
  Bytes st;
  for (const auto& s : sums) b += BeDbl(s.first), st += static_cast<char>(s.second);
  return b + Pad(st);
}

// The server's part on loopback, served by a thread of its own.
class Server : public uppd {
 public:
  // Port 0 lets the system choose a free one, which LocalPort then tells. The thread starts in the
  // body, when mu_, got_ and stop_ are constructed, and drives Process until stop_ is set.
  Server(const char* user, const char* password) {
    Start("*", 0, user, password);
    thread_ = std::thread([this] {
      while (!stop_) {
        Process();
        usleep(500);
      }
    });
  }
  // The thread uses the members, so it is joined before they are destroyed; destroying a joinable
  // std::thread would also end the program.
  ~Server() override {
    stop_ = true;
    thread_.join();
  }
  void print(const char*, ...) override {}
  int ParserStdData(stddata* sd) override {
    std::lock_guard<std::mutex> l(mu_);
    got_.push_back(*sd);
    return 0;
  }
  // Returns a copy, so the test can look through it without the lock while the server's thread may
  // go on adding.
  std::vector<stddata> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<stddata> got_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Upload : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    settings_ = Path("upload.xml");
    ts::SetClock(nullptr);  // the server answers in real time
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,IsActive,Flags) VALUES
 (1,0,'S1','Meter one',7,0,1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (100,0,0,'Meter one','S1',0,0,0,1,0,0),
 (10,1,1,'Energy hourly','E1',1,3600,100,1,0,0),
 (11,1,1,'Energy half-hourly','H1',2,1800,100,1,0,0),
 (12,1,1,'Counter','C1',3,0,100,1,0,0);
)");
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  }
  void Store(uint32_t oid, const std::vector<std::pair<uint32_t, double>>& values, uint32_t attr = 1) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    for (const auto& [t, v] : values) ASSERT_EQ(store.Add(oid, t, v, attr, t), 0);
    ASSERT_EQ(store.Save(), 1);
  }
  void Settings(const std::string& uppds, const std::string& points) {
    Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><uppds " + uppds + ">" +
                         points + "</uppds></profile></tesmoraxml>");
  }
  // A fresh server's part (it serves one link) and the uppds attributes that lead to it.
  std::string Server(const char* more = "", const char* password = "s3cret") {
    // The old server is stopped and joined before the new one starts, so a test has one at a time.
    // password goes into the settings alone; the server expects its own fixed one, which makes a
    // wrong login possible.
    server_.reset();
    server_ = std::make_unique<::Server>("meter", "s3cret");
    return "srv=\"127.0.0.1\" prt=\"" + std::to_string(server_->LocalPort()) + "\" usr=\"meter\" psw=\"" +
           password + "\" " + more;
  }
  static std::string Silent(int port) { return "srv=\"127.0.0.1\" prt=\"" + std::to_string(port) + "\""; }
  int Run(const std::string& keys) {
    texts.clear();
    return Job(12, settings_.c_str(), Path("out.txt").c_str(), keys.c_str());
  }
  // The message bytes from the dump texts.
  Bytes Sent() const {
    // Reads the hexadecimal dump among the job's texts: after the heading come lines with a space
    // and two digits per byte. A new heading starts over, so the last dump counts, and a line
    // without the leading space ends it. The result is empty when nothing was dumped, which tests
    // take as nothing sent.
    Bytes b;
    bool in = false;
    for (const std::string& t : texts) {
      if (t == "GEN_DTYPE_STDDATA dump:") {
        in = true;
        b.clear();
        continue;
      }
      if (!in || t.empty() || t[0] != ' ') {
        in = false;
        continue;
      }
      for (size_t i = 0; i + 2 < t.size(); i += 3) b += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
    }
    return b;
  }
  bool Said(const std::string& text) const {
    for (const std::string& t : texts)
      if (t == text) return true;
    return false;
  }

  tk::TzPin pin_{"Europe/Berlin"};
  std::string settings_;  // in the test's folder, named in SetUp
  std::unique_ptr<::Server> server_;
};

// A day without values: 0 with status 201 in n slots. Tests then overwrite the slots for which
// they stored something.
std::vector<std::pair<double, uint8_t>> Slots(int n, uint8_t status = 201) {
  return std::vector<std::pair<double, uint8_t>>(static_cast<size_t>(n), {0.0, status});
}

TEST_F(Upload, HourlyProfilesOfOrdinaryShortAndLongDays) {
  Store(10, {{kMar10, 1.5}, {kMar10 + 3600, 2}, {kMar29, 1}, {kMar29 + 7200, 3}});
  Store(10, {{kOct25 + 2 * 3600, 5}, {kOct25 + 3 * 3600, 6}}, 3);
  Store(12, {{kMar10 + 600, 4}});
  // Point 7 doubles what object 10 stored, 1.5 and 2. Point 8 reads a counter, whose value of
  // 00:10 falls into slot 0. Point 9 has no dbid and is left out of the message.
  Settings(Server("obj=\"42\""),
           "<uppd group=\"100\"><point id=\"7\" dbid=\"10\" koeff=\"2\"/><point id=\"8\" dbid=\"12\"/>"
           "<point id=\"9\"/></uppd>");

  ASSERT_EQ(Run("GROUPID=100 DATE=20150310T12"), 1) << Last();
  auto p7 = Slots(24), p8 = Slots(24);
  p7[0] = {3, 108}, p7[1] = {4, 108}, p8[0] = {4, 108};
  EXPECT_EQ(Sent(), Message(100, 42, LoadProfile(kMar10, 7, {7, 8}, {p7, p8})));
  EXPECT_TRUE(Said("Prepare data for obj=42 group_id=100"));
  EXPECT_TRUE(Said("id=7: 3*108:4*108:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:"
                   "0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201:0*201"));
  // The server parses on its own thread, so the message may arrive after the job has returned.
  ASSERT_TRUE(tk::WaitFor([&] { return server_->Got().size() == 1; }, 5000));
  const stddata sd = server_->Got()[0];
  EXPECT_TRUE(sd.error.empty()) << sd.error;
  ASSERT_EQ(sd.parts.size(), 1u);
  EXPECT_EQ(sd.parts[0].ids, (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(sd.parts[0].values[1], 4);
  // Index 2 is the third slot of id 7, the first without a value. The channels follow one another:
  // were they interleaved, this would be the 01:00 value with 108.
  EXPECT_EQ(sd.parts[0].qualities[2], 201);

  // 23 hours: 24 local slots, the skipped one without a value; or 23 in UTC.
  Settings(Server(), "<uppd group=\"100\"><point id=\"7\" dbid=\"10\"/></uppd>");
  ASSERT_EQ(Run("GROUPID=100 DATE=20150329T12"), 1) << Last();
  auto s24 = Slots(24);
  // kMar29 + 7200 is 03:00 local time and so goes to slot 3; slot 2, the skipped hour, keeps
  // 0*201. In the UTC slots below, the same value is at index 2.
  s24[0] = {1, 108}, s24[3] = {3, 108};
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(kMar29, 7, {7}, {s24})));
  Settings(Server("flags=\"8\""), "<uppd group=\"100\"><point id=\"7\" dbid=\"10\"/></uppd>");
  ASSERT_EQ(Run("GROUPID=100 DATE=20150329T12"), 1) << Last();
  auto s23 = Slots(23);
  s23[0] = {1, 108}, s23[2] = {3, 108};
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(kMar29, 7, {7}, {s23})));

  // 25 hours in UTC; status bits 3 give 108 + 6.
  Settings(Server(), "<uppd group=\"100\"><point id=\"7\" dbid=\"10\"/></uppd>");
  ASSERT_EQ(Run("GROUPID=100 DATE=20151025T12"), 1) << Last();
  auto s25 = Slots(25);
  s25[2] = {5, 114}, s25[3] = {6, 114};
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(kOct25, 7, {7}, {s25})));
}

TEST_F(Upload, HalfHoursWithTheRepeatedHourLastAndDaySums) {
  std::vector<std::pair<uint32_t, double>> half;
  for (int i = 0; i < 50; ++i) half.emplace_back(kOct25 + static_cast<uint32_t>(i) * 1800, i);
  Store(11, half);
  Store(12, {{kMar10, 7.25}, {kMar10 + 60, 9}});
  const std::string defs =
      "<uppd group=\"103\"><point id=\"5\" dbid=\"11\"/></uppd>"
      "<uppd group=\"101\"><point id=\"6\" dbid=\"11\"/></uppd>"
      "<uppd group=\"102\"><point id=\"7\" dbid=\"12\"/></uppd>";
  Settings(Server("flags=\"1\" qcode=\"100\""), defs);
  ASSERT_EQ(Run("GROUPID=103 DATE=20151025T12"), 1) << Last();
  // Half-hours 6 and 7 (02:00 and 02:30 in winter time) move last.
  std::vector<std::pair<double, uint8_t>> s;
  for (int i = 0; i < 50; ++i)
    if (i != 6 && i != 7) s.emplace_back(i, 108);
  s.emplace_back(6, 108);
  s.emplace_back(7, 108);
  EXPECT_EQ(Sent(), Message(103, 123456, LoadProfile(kOct25, 6, {5}, {s})));

  Settings(Server("flags=\"1\" qcode=\"100\""), defs);
  ASSERT_EQ(Run("GROUPID=101 DATE=20151025T12"), 1) << Last();
  // The same object 11 sent as group 101 gives one sum for the day, 0 + 1 + ... + 49 = 1225. Its
  // status is the qcode 100, while the profile above kept 108.
  EXPECT_EQ(Sent(), Message(101, 123456, Sums(7, kOct25, {6}, {{1225, 100}})));
  // The reading stored exactly at the day's start.
  Settings(Server("flags=\"1\" qcode=\"100\""), defs);
  ASSERT_EQ(Run("GROUPID=102 DATE=20150310T12"), 1) << Last();
  EXPECT_EQ(Sent(), Message(102, 123456, Sums(5, kMar10, {7}, {{7.25, 100}})));
}

TEST_F(Upload, ForcedValuesRecordsAndSkippingWhatWasSent) {
  // Records are kept 30 days: the day is yesterday.
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_isdst = -1 lets mktime find out whether summer time holds, and a day of 0 rolls back into
  // the month before. mktime also normalizes tm, so adding a day below gives the next midnight.
  tm.tm_mday -= 1, tm.tm_hour = 0, tm.tm_min = 0, tm.tm_sec = 0, tm.tm_isdst = -1;
  const uint32_t t0 = static_cast<uint32_t>(mktime(&tm));
  tm.tm_mday += 1, tm.tm_isdst = -1;
  // Counted from midnight to midnight, so it is 23 or 25 when the clock changed yesterday. The
  // message has 24 slots for 23 hours, as local slots include the skipped one.
  const int hours = static_cast<int>((mktime(&tm) - t0) / 3600);
  const int m = hours == 23 ? 24 : hours;
  char day[16], key[32], old[16];
  const time_t t0t = t0, oldT = now - 40 * 86400;
  strftime(day, sizeof day, "%Y%m%d", localtime(&t0t));
  strftime(old, sizeof old, "%Y%m%d", localtime(&oldT));
  std::snprintf(key, sizeof key, "DATE=%sT12", day);

  // No GROUPID is given, and 100 is taken. force supplies value*status pairs for the first slots,
  // and the rest stay 0*201. The record of 40 days ago must be gone after the run.
  Settings(Server("flags=\"52\""), std::string("<uppd group=\"100\"><point id=\"7\" dbid=\"10\"><m t=\"") + day +
                                      "\" force=\"5*108:6*108\"/><m t=\"" + old +
                                      "\" c=\"1\"/></point><point id=\"8\"/></uppd>");
  ASSERT_EQ(Run(key), 1) << Last();
  auto s = Slots(m);
  s[0] = {5, 108}, s[1] = {6, 108};
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(t0, 7, {7}, {s})));
  std::string doc = Read(settings_);
  EXPECT_EQ(doc.find(old), std::string::npos) << doc;
  EXPECT_NE(doc.find(std::string("<m t=\"") + day + "\" force=\"5*108:6*108\" c=\"1\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("data=\"5*108:6*108:0*201"), std::string::npos);
  EXPECT_NE(doc.find("<point id=\"8\"/>"), std::string::npos);  // no record for a point without dbid

  // Sent already: a message without channels.
  Settings(Server("flags=\"52\""), doc.substr(doc.find("<uppd "), doc.find("</uppds>") - doc.find("<uppd ")));
  // The definitions are those the first run wrote back, where c=1 marks the day as sent. The
  // server is a fresh one, since the old one has served its link.
  ASSERT_EQ(Run(key), 1) << Last();
  EXPECT_TRUE(Said(std::string("7: данные за ") + day + " уже передавались, игнорируем"));
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(t0, 7, {}, {}, static_cast<uint32_t>(m))));

  Settings(Server("flags=\"16\""),
           "<uppd group=\"100\"><point id=\"7\" dbid=\"10\"><m t=\"20150310\" force=\"5*108:*1\"/></point></uppd>");
  // The second pair of force has no number in front of the star.
  EXPECT_EQ(Run("GROUPID=100 DATE=20150310T12"), -1);
  EXPECT_EQ(Last(), "Нарушен синтаксис свойства 'force'");
}

TEST_F(Upload, FailuresEndTheRunWithTheirTexts) {
  std::string points;
  for (int i = 1; i <= 17; ++i) points += "<point id=\"" + std::to_string(i) + "\" dbid=\"10\"/>";
  // A call of Server stops the server before it, and the entries are evaluated in order, so just
  // the last server lives when the loop runs. The cases before it have to fail before a connection
  // is tried; the wrong password stands last because it needs the live one.
  struct Case {
    std::string uppds, points, keys, text;
  } cases[] = {
      {"", "<uppd group=\"100\"/>", "", "Server address (key 'srv') unknown!"},
      {Server(), "<uppd group=\"101\"/>", "", "UPPD definition for GROUPID=100 absent"},
      {Server(), "<uppd group=\"100\">" + points + "</uppd>", "",
       "UPPD definition for GROUPID=100: more than 16 points in one message"},
      {Server("", "wrong"),
       "<uppd group=\"100\"><point id=\"1\" dbid=\"10\"/></uppd>", "", "Connection error"},
  };
  for (const Case& c : cases) {
    Settings(c.uppds, c.points);
    EXPECT_EQ(Run(c.keys + " DATE=20150310T12"), -1) << c.text;
    EXPECT_EQ(Last(), c.text);
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
      EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
    }
    EXPECT_EQ(Read(Path("out.txt")), "");
  }
}

// The numbers of the upload settings are whole (a factor a decimal number,
// the option bits also hexadecimal): "2x" read as 2, or a group "100x" as
// 100, would send something else. One that is not, in any definition of the
// group, refuses the upload before anything is sent or recorded.
TEST_F(Upload, SettingNumbersThatAreNoNumberSendNothing) {
  Store(10, {{kMar10, 1.5}});
  const std::string server = Server();
  const std::string first = "<uppd group=\"100\"><point id=\"7\" dbid=\"10\"/></uppd>";
  // A bad number in a second definition of the group, or in the group number of another, refuses
  // the run though the first definition is valid. A status has one byte in the message, so a qcode
  // of 256 would not fit.
  const struct {
    std::string uppds, points, text;
  } cases[] = {
      {server + " qcode=\"100x\"", first, "uppds.qcode='100x' is no number"},
      {server + " qcode=\"256\"", first, "uppds.qcode='256' is no number"},
      {server + " flags=\"0x8g\"", first, "uppds.flags='0x8g' is no number"},
      {server + " flag=\"1.5\"", first, "uppds.flag='1.5' is no number"},
      {server + " obj=\"42x\"", first, "uppds.obj='42x' is no number"},
      {"srv=\"127.0.0.1\" prt=\"7011x\"", first, "uppds.prt='7011x' is no number"},
      {server, first + "<uppd group=\"100x\"/>", "uppd.group='100x' is no number"},
      {server, "<uppd group=\"abc\"/>" + first, "uppd.group='abc' is no number"},
      {server, first + "<uppd group=\"100\" obj=\"1.5\"/>", "uppd.obj='1.5' is no number"},
      {server, first + "<uppd group=\"100\"><point id=\"7x\" dbid=\"10\"/></uppd>", "point.id='7x' is no number"},
      {server, first + "<uppd group=\"100\"><point id=\"7\" dbid=\"10 \"/></uppd>", "point.dbid='10 ' is no number"},
      {server, first + "<uppd group=\"100\"><point id=\"7\" dbid=\"10\" koeff=\"2x\"/></uppd>",
       "point.koeff='2x' is no number"},
      {server, "<uppd group=\"100\"><point id=\"7\" dbid=\"10\" koeff=\"0x10\"/></uppd>",
       "point.koeff='0x10' is no number"},
  };
  for (const auto& c : cases) {
    Settings(c.uppds, c.points);
    const std::string settings = Read(settings_);
    EXPECT_EQ(Run("GROUPID=100 DATE=20150310T12"), -1) << c.text;
    EXPECT_EQ(Last(), c.text);
    EXPECT_FALSE(Said("Prepare data for obj=123456 group_id=100")) << c.text;
    EXPECT_TRUE(Sent().empty()) << c.text;
    EXPECT_EQ(Read(settings_), settings) << c.text;
    EXPECT_EQ(Read(Path("out.txt")), "");
  }
  EXPECT_TRUE(server_->Got().empty());
  // Whole numbers send: option bits in hexadecimal, a decimal factor.
  Settings(Server("flags=\"0x8\" qcode=\"100\""), "<uppd group=\"100\"><point id=\"7\" dbid=\"10\" koeff=\"0.5\"/></uppd>");
  ASSERT_EQ(Run("GROUPID=100 DATE=20150310T12"), 1) << Last();
  auto s24 = Slots(24);
  // 1.5 * 0.5 = 0.75. flags=0x8 asks for UTC slots, which on an ordinary day are the same 24.
  s24[0] = {0.75, 108};
  EXPECT_EQ(Sent(), Message(100, 123456, LoadProfile(kMar10, 7, {7}, {s24})));
}

TEST_F(Upload, SilentServerEndsTheRun) {
  int port = 0;
  const int listener = lb::Listen(&port);
  ts::FakeClock clock(1600000000);
  ts::SetClock(&clock);
  Settings(Silent(port), "<uppd group=\"100\"><point id=\"1\" dbid=\"10\"/></uppd>");
  EXPECT_EQ(Run("DATE=20150310T12"), -1);
  EXPECT_EQ(Last(), "Connection error");
  // The clock is a local variable whose address was handed over, so it is taken out before it goes
  // out of scope.
  ts::SetClock(nullptr);
  close(listener);
}

}  // namespace
