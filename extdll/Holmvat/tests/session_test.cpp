// Whole sessions of the poll thread against a scripted meter: sign-on, the
// configuration classes, kernel jobs under the line-quality filter, the
// measurements, the clock setting, failures and the stop of the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <vector>
#include <string>
#include <thread>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "Jobs.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "TzPin.h"
#include "WalkAside.h"

namespace {

using hv::Frame;
using hv::Hex;
using hv::Packet;
using hv::Summed;

std::string Bcd1(int v) { return std::string(1, static_cast<char>((v / 10) << 4 | v % 10)); }

std::string Send(const std::string& data, uint8_t command = 0x05) { return hv::Answer(data, command); }

std::string ExpectClass(int cls) {
  return "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00", 6) + static_cast<char>(cls))) + "\n";
}

// Class 9 with the meter's clock `ahead` seconds off the computer's.
std::string Class9(int ahead) {
  const time_t t = time(nullptr) + ahead;
  struct tm f {};
  localtime_r(&t, &f);
  std::string c9(48, '\0');
  c9.replace(27, 6, Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + Bcd1(f.tm_hour) + Bcd1(f.tm_min) +
                        Bcd1(f.tm_sec));
  return Packet(c9, true);
}

class HolmvatSession : public hv::HolmvatTest {
 protected:
  // "Who are you?" and the password, then the classes 0, 14, 9, 10, 2, 15,
  // 8 and 33 of a type-5 meter with GROUP1 `group1` and a load profile of
  // `channels` channels (flags 1, 2 ...) at `lplen` minutes.
  std::string SignOn(int group1, int lplen = 15, int channels = 1) {
    const std::string who = std::string("\x02\x11\x22\x33\x44\x55\x66\x77\x88", 9) + "\x01\x02\x03\x04";
    std::string s = "expect " + Hex(Frame(std::string("\x18\x06\x00\x01\x01", 5))) + "\n";
    s += "send " + Hex(who + tk::Be16(tk::CrcXmodem(who))) + "\n";
    s += "expect 0x0218010004 ?? ?? ?? ?? ?? ??\n";
    s += "send " + Hex(Frame(std::string("\x18\x00\x00", 3))) + "\n";
    std::string c0(40, '\0');
    c0.replace(4, 5, std::string("\x00\x00\x10\x00\x00", 5));  // UKE 0.1
    c0[11] = 0x02;
    c0[12] = 0x03;
    s += ExpectClass(0) + Send(Summed(c0));
    std::string c14(42, '\0');
    c14[3] = 1;
    c14[4] = static_cast<char>(lplen);
    c14[8] = static_cast<char>(channels);
    for (int c = 0; c < channels; ++c) c14[9 + static_cast<size_t>(c)] = static_cast<char>(c + 1);
    s += ExpectClass(14) + Send(Summed(c14));
    s += ExpectClass(9) + "reply clock\n";
    s += ExpectClass(10) + Send(std::string(24, '\0'));
    std::string c2(64, '\0');
    c2.replace(0, 5, std::string("\x00\x12\x34\x56\x78", 5));
    c2.replace(5, 14, "ACCOUNT-000001");
    c2[53] = static_cast<char>(128);
    c2[54] = 64;
    s += ExpectClass(2) + Send(Summed(c2));
    s += ExpectClass(15) + Send(Summed(std::string(15, '\0')));
    std::string c8(8, '\0');
    c8[4] = static_cast<char>(group1);
    s += ExpectClass(8) + Send(c8);
    s += ExpectClass(33) + Send(std::string(64, '\0'));
    return s;
  }
  static std::string End() { return "expect " + Hex(Frame("\x80")) + "\n"; }
  // A class-11 answer of a type-5 meter.
  static std::string Tou(int group1) { return Send(std::string(group1 & 4 ? 366 : 196, '\0')); }

  // Links the device and plays the script, the meter's clock `ahead`.
  void Play(const char* devstr, const std::string& script, int ahead = 0,
            const std::function<void(tk::ScriptedMeter&)>& replies = nullptr) {
    Link(devstr);
    meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + script);
    meter->On("clock", [ahead](const std::string&) { return Class9(ahead); });
    if (replies) replies(*meter);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  int Job(uint32_t time, uint32_t id) {
    std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
    return d.DevString(dev, text.data());
  }
  static int Count(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part) {
    int n = 0;
    for (auto& e : m) n += e.second.find(part) != std::string::npos;
    return n;
  }

  tk::TzPin tz{"UTC"};
};

TEST_F(HolmvatSession, JobsOfClass11) {
  // Job 5800 is done by the first read; 5801 (the archive bit) never is, so
  // each of the three passes reads class 11 for it.
  std::string s = SignOn(0);
  for (int i = 0; i < 4; ++i) s += ExpectClass(11) + Tou(0);
  Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234", s + End());
  const uint32_t t = NowSec() - 3600;
  ASSERT_EQ(Job(t, 5812), 1);
  ASSERT_EQ(Job(t, 5813), 1);
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "---- Try 1. Job list have 2 items"));
  EXPECT_TRUE(Has(m, "---- Try 3. Job list have 1 items"));
  EXPECT_EQ(Count(m, "Query to class 11 (ind=5801)"), 3);
  EXPECT_EQ(Count(m, "Query to class 11 (ind=5800)"), 1);
  EXPECT_TRUE(Has(m, "Session sucessful", MSG_SESSION_OK));
  EXPECT_EQ(p->jobs.Count(), 0u);
  EXPECT_EQ(p->kernelJobs, 0);
  EXPECT_EQ(dev->req, 0);
  EXPECT_STREQ(p->serial, "ABB0012345678");
}

// The session end messages among the messages, one a line.
std::string EndMessages(const std::vector<std::pair<uint32_t, std::string>>& m) {
  std::string out;
  for (auto& [type, text] : m)
    if (type == MSG_SESSION_OK || type == MSG_SESSION_FAIL) out += text + "\n";
  return out;
}

TEST_F(HolmvatSession, PoorLineEndsTheJobs) {
  // Six measurement jobs to a meter that answers none of them.
  std::string s = SignOn(4);
  for (int i = 1; i <= 5; ++i)
    s += "expect " + Hex(Frame(std::string("\x1C\x01\x00\x03", 4) + static_cast<char>(i) + std::string(2, '\0'))) + "\n";
  Play("SERNUMB=ABB0012345678 PROTMODE=3 FLAGS=1024 RESP=200", s + End());
  for (uint32_t i = 1; i <= 6; ++i) ASSERT_EQ(Job(NowSec(), CalcMemInd(100 + i, 0, 0)), 1);
  dev->req = REQ_CUR;
  _devdef* other = d.AddDevInfo(2, "SERNUMB=ABB0000000002");
  ASSERT_EQ(d.AddDevInfoEx(other), 1);
  other->req = REQ_CUR | REQ_ARC;
  EXPECT_EQ(d.Session(dev), -8);
  // 1000 -> 850, 722, 613, 521, 442: the sixth job is not run.
  int32_t q = 1000;
  for (int32_t want : {850, 722, 613, 521, 442}) EXPECT_EQ(q = LineQualityStep(q, -8), want);
  EXPECT_EQ(p->lineQuality, 442);
  const auto m = Messages();
  EXPECT_EQ(Count(m, "Read measurement"), 5);
  EXPECT_TRUE(Has(m, "Bad line quality, break..."));
  // One end message each: the device's own names the job left undone; the
  // other device, whose requests the failure withdraws, says why it was not
  // polled.
  EXPECT_EQ(Count(m, "Session unsucessful, DEV=1 ERR=-8 bad line, "), 1) << EndMessages(m);
  EXPECT_EQ(Count(m, " unexecuted items; [-8] "), 1) << EndMessages(m);
  EXPECT_EQ(Count(m, "Session unsucessful, DEV=2 ERR=-8 not polled, device 1 failed: [-8] "), 1);
  int ends = 0;
  for (auto& [type, text] : m) ends += type == MSG_SESSION_OK || type == MSG_SESSION_FAIL;
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(other->req, 0);
  EXPECT_EQ(p->jobs.Count(), 0u);
}

// A class-11 job whose answer goes on past the longest answer (64 KiB): the
// session asks for it once, not again in the job list's later passes; the
// next session asks for it again and reads it.
TEST_F(HolmvatSession, AnAnswerThatDidNotEndIsAskedAgainInTheNextSessionOnly) {
  const std::string packet = "send " + Hex(Packet(std::string(127, '\x5A'), false)) + "\n";
  std::string s = SignOn(0) + ExpectClass(11);
  // The header and 516 packets' data pass 64 KiB: no more is asked for.
  for (int i = 0; i < 516; ++i) s += (i ? "expect " + Hex(Frame("\x81")) + "\n" : "") + packet;
  s += End() + SignOn(0) + ExpectClass(11) + Tou(0) + End();
  // Waits pass at once while the meter waits for the driver.
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }};
  tk::UseClock use{&clock};
  Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 TRYCONN=5", s);
  line.Follow(meter.get());
  const uint32_t t = NowSec() - 3600;
  ASSERT_EQ(Job(t, 5812), 1);
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), -10);
  auto m = Messages();
  EXPECT_TRUE(Has(m, "---- Try 3. Job list have 1 items"));
  EXPECT_EQ(Count(m, "Query to class 11 (ind=5800)"), 3);
  EXPECT_EQ(Count(m, "Read class 11 (offs=0, len=0)"), 1);
  EXPECT_EQ(Count(m, "Read class 11: ответ не закончился, повторно не запрашивается"), 2);
  EXPECT_EQ(Count(m, "Ответ не закончился"), 1);
  EXPECT_TRUE(Has(m, "Session unsucessful", MSG_SESSION_FAIL));

  ASSERT_EQ(Job(t, 5812), 1);
  dev->req = REQ_ARC;
  EXPECT_EQ(d.Session(dev), 1);
  m = Messages();
  EXPECT_EQ(Count(m, "Read class 11 (offs=0, len=0)"), 1);
  EXPECT_TRUE(Has(m, "Session sucessful", MSG_SESSION_OK));
  Finish();
  line.Follow(nullptr);
}

// A meter never read whose type-5 load profile holds 40 days of 4 channels
// at 5 minutes: 40 day records of 2,310 bytes, 92,400 bytes in one answer,
// every packet on time at 9600 Bd. The session asks for the 40 days once
// and files every interval of every channel.
TEST_F(HolmvatSession, AFortyDayProfileOfFourChannelsIsReadWhole) {
  constexpr int kDays = 40, kChannels = 4, kPerDay = 288;
  const uint32_t at = 1710406800;  // 2024-03-14 09:00 UTC
  const uint32_t first = at - 9 * 3600 - (kDays - 1) * 86400;  // 2024-02-04 00:00
  const auto word = [](int day, int i, int c) { return static_cast<uint16_t>((day * 1000 + 3 * i + c) % 0x7000); };
  std::string records;
  for (int k = 0; k < kDays; ++k) {
    const time_t t = first + static_cast<uint32_t>(k) * 86400;
    struct tm f {};
    gmtime_r(&t, &f);
    std::string r = Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + std::string(3, '\0');
    for (int i = 0; i < kPerDay; ++i)
      for (int c = 0; c < kChannels; ++c) {
        const uint16_t w = word(k, i, c);
        r += static_cast<char>(w >> 8);
        r += static_cast<char>(w & 0xFF);
      }
    unsigned sum = 0;
    for (unsigned char b : r) sum += b;
    r[4] = static_cast<char>(0xFF - (sum & 0xFF));
    records += r;
  }
  ASSERT_EQ(records.size(), 92400u);
  std::string s = SignOn(0, 5, kChannels) + ExpectClass(12) + Send(std::string(198, '\0')) + ExpectClass(13) +
                  Tou(0) + ExpectClass(16) + Send("");
  s += "expect " + Hex(Frame(std::string("\x05\x00\x00\x28\x00\x00\x11", 7))) + "\n" + Send(records) + End();
  // Each byte the driver takes costs its time at 9600 Bd on the meter clock.
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, at};
  tk::UseClock use{&clock};
  Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 METERBAUD=9600", s, static_cast<int>(at - time(nullptr)));
  line.Follow(meter.get());
  dev->readPtr = first;
  dev->req = REQ_ARC;
  // The session on a thread of its own while this one takes its messages.
  std::vector<std::pair<uint32_t, std::string>> m;
  std::atomic<bool> done{false};
  int r = 0;
  std::thread session([&] {
    r = d.Session(dev);
    done.store(true);
  });
  for (bool last = false; !last;) {
    last = done.load();
    for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.join();
  EXPECT_EQ(r, 1) << LastError();
  EXPECT_TRUE(Has(m, "for last 40 days"));
  for (int c = 1; c <= kChannels; ++c) {
    SCOPED_TRACE(c);
    std::vector<hv::Published> v;
    for (const hv::Published& x : d.Of(0, static_cast<uint32_t>(c)))
      if (x.period == 300) v.push_back(x);
    // The last day is the meter's running one, read at 09:00 and some
    // seconds: its 108 intervals up to 09:00 are written, those after are
    // not and are not filed (no value stamped after the meter's clock).
    ASSERT_EQ(v.size(), static_cast<size_t>((kDays - 1) * kPerDay + 108));
    for (size_t k = 0; k < v.size(); ++k) ASSERT_EQ(v[k].time, first + 300 * k);
    EXPECT_LE(v.back().time + 300, at + 300);
    // raw x (60 / 5) x LPSCALE 1 x UKE 0.1
    EXPECT_DOUBLE_EQ(v[39 * kPerDay + 100].value, word(39, 100, c - 1) * 1.2);
  }
  Finish();
  line.Follow(nullptr);
}

// The type-5 request for one day of one channel at 5 minutes, answered with
// the record of the meter's day at `at` (the next day's, empty, when
// `nextDay`): the intervals up to `at` written, the rest still 0.
std::string OneDayAsked(uint32_t at, uint32_t today, bool nextDay) {
  constexpr int kPerDay = 288;
  const int written = nextDay ? 0 : static_cast<int>((at - today) / 300);
  time_t t = at;
  struct tm f {};
  localtime_r(&t, &f);
  std::string r = Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday + (nextDay ? 1 : 0)) + std::string(3, '\0');
  for (int i = 0; i < kPerDay; ++i) {
    const uint16_t w = i < written ? static_cast<uint16_t>(100 + i) : 0;
    r += static_cast<char>(w >> 8);
    r += static_cast<char>(w & 0xFF);
  }
  unsigned sum = 0;
  for (unsigned char b : r) sum += b;
  r[4] = static_cast<char>(0xFF - (sum & 0xFF));
  return "expect " + Hex(Frame(std::string("\x05\x00\x00\x01\x00\x00\x11", 7))) + "\n" + Send(r);
}

// A load-profile job of "now" (time 1) or of a day after the meter's clock
// asks the day running on the meter: one day, no day of 1970 nor one to
// come; its values are filed at their own times, also east of Greenwich,
// where the meter's day starts before UTC's. The job of "now" is done; the
// one of a day to come stays due, and the session ends -12.
struct ProfileJobRow {
  const char* name;
  int64_t time;  // > 0: the job's time; else seconds after the meter's clock
  const char* zone;
  int hoursAhead;  // the zone's hours ahead of UTC
  // The meter's clock at the read (0: 09:00 UTC on 14.03); its answer holds
  // the record of the next day when it turned over the day meanwhile.
  uint32_t meterAt = 0;
  bool nextDay = false;
};

void PrintTo(const ProfileJobRow& row, std::ostream* os) { *os << row.name; }

class HolmvatProfileJob : public HolmvatSession, public ::testing::WithParamInterface<ProfileJobRow> {};

TEST_P(HolmvatProfileJob, AsksTheMetersRunningDay) {
  const ProfileJobRow& row = GetParam();
  tk::TzPin zone{row.zone};
  const uint32_t at = row.meterAt ? row.meterAt : 1710406800;  // 2024-03-14 09:00 UTC on the meter's clock
  const uint32_t today = 1710374400 - static_cast<uint32_t>(row.hoursAhead) * 3600;
  const uint32_t jobTime = row.time > 0 ? static_cast<uint32_t>(row.time) : at + static_cast<uint32_t>(-row.time);
  std::string s = SignOn(0, 5, 1) + OneDayAsked(at, today, row.nextDay) + End();
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, at};
  tk::UseClock use{&clock};
  Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 METERBAUD=9600", s, static_cast<int>(at - time(nullptr)));
  line.Follow(meter.get());
  dev->readPtr = today - 10 * 86400;
  ASSERT_EQ(Job(jobTime, CalcMemInd(0, 1, 1)), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  std::atomic<bool> done{false};
  int result = 0;
  std::thread session([&] {
    result = d.Session(dev);
    done.store(true);
  });
  for (bool last = false; !last;) {
    last = done.load();
    for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.join();
  // A job of a day to come stays due: its records are not written yet.
  EXPECT_EQ(result, row.time < 0 ? -12 : 1) << LastError();
  EXPECT_EQ(Count(m, "не закончился на часах счётчика при запросе, задание остаётся"), row.time < 0 ? 1 : 0);
  EXPECT_EQ(Count(m, "1 unexecuted items"), row.time < 0 ? 1 : 0) << EndMessages(m);
  EXPECT_EQ(Count(m, ".1970"), 0);
  EXPECT_TRUE(Has(m, "for last 1 days"));
  std::vector<hv::Published> v;
  for (const hv::Published& x : d.Of(0, 1))
    if (x.period == 300) v.push_back(x);
  // Every interval ended on the meter's clock is filed, none after it (none
  // of the day the meter turned to while it answered).
  EXPECT_EQ(v.size(), static_cast<size_t>(row.nextDay ? 0 : (at - today) / 300));
  for (const hv::Published& x : v) {
    EXPECT_GE(x.time, today);
    EXPECT_LE(x.time + 300, at);
  }
  Finish();
  line.Follow(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Times, HolmvatProfileJob,
                         ::testing::Values(ProfileJobRow{"Now", 1, "UTC", 0},
                                           ProfileJobRow{"ThreeDaysAhead", -3 * 86400, "UTC", 0},
                                           ProfileJobRow{"NowInMoscow", 1, "Europe/Moscow", 3},
                                           // 14.03 23:59:59: the answer holds 15.03's record.
                                           ProfileJobRow{"NowAcrossMidnight", 1, "UTC", 0, 1710460799, true}),
                         [](const ::testing::TestParamInfo<ProfileJobRow>& i) { return std::string(i.param.name); });

// The meter's clock 10 or 40 minutes behind the computer's, three
// load-profile jobs: one of an interval the meter had ended as the read
// began, one of the interval running on the meter's clock and one ended on
// the computer's clock only. The day is asked once; every interval the meter wrote is filed
// once; the first job is done, the other two stay due (said), and the
// session ends -12 naming them.
struct BehindRow {
  const char* name;
  int behind;  // seconds the meter's clock is behind the computer's
};

void PrintTo(const BehindRow& row, std::ostream* os) { *os << row.name; }

class HolmvatJobsAfterTheMetersClock : public HolmvatSession, public ::testing::WithParamInterface<BehindRow> {};

TEST_P(HolmvatJobsAfterTheMetersClock, StayDueUntilTheMeterWritesThem) {
  const int behind = GetParam().behind;
  const uint32_t at = 1710406800;  // 2024-03-14 09:00 UTC on the meter's clock
  const uint32_t today = 1710374400, pcNow = at + static_cast<uint32_t>(behind);
  std::string s = SignOn(0, 5, 1) + OneDayAsked(at, today, false) + End();
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, pcNow};
  tk::UseClock use{&clock};
  Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 METERBAUD=9600", s, static_cast<int>(at - time(nullptr)));
  line.Follow(meter.get());
  dev->readPtr = today - 10 * 86400;
  // Each job names an interval by its start: one ended on the meter's clock,
  // the one running on it, the last ended on the computer's.
  const uint32_t written = at - 600, running = at, last = pcNow - 300;
  for (uint32_t t : {written, running, last}) ASSERT_EQ(Job(t, CalcMemInd(0, 1, 1)), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  std::atomic<bool> done{false};
  int result = 0;
  std::thread session([&] {
    result = d.Session(dev);
    done.store(true);
  });
  for (bool end = false; !end;) {
    end = done.load();
    for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
    if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.join();
  EXPECT_EQ(result, -12) << LastError();
  EXPECT_EQ(Count(m, "for last 1 days"), 1);
  for (uint32_t t : {running, last})
    EXPECT_EQ(Count(m, "Интервал ГН до " + walk_aside::DayText(t) +
                           " не закончился на часах счётчика при запросе, задание остаётся"),
              1);
  EXPECT_EQ(Count(m, "не закончился на часах счётчика"), 2);
  EXPECT_EQ(Count(m, "ERR=-12 2 unexecuted items"), 1) << EndMessages(m);
  std::map<uint32_t, int> filed;
  for (const hv::Published& x : d.Of(0, 1))
    if (x.period == 300) ++filed[x.time];
  EXPECT_EQ(filed.size(), static_cast<size_t>((at - today) / 300));
  for (const auto& [t, n] : filed) {
    EXPECT_EQ(n, 1) << t;
    EXPECT_LE(t + 300, at);
  }
  Finish();
  line.Follow(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Behind, HolmvatJobsAfterTheMetersClock,
                         ::testing::Values(BehindRow{"TenMinutes", 600}, BehindRow{"FortyMinutes", 2400}),
                         [](const ::testing::TestParamInfo<BehindRow>& i) { return std::string(i.param.name); });

class HolmvatMeasurements : public HolmvatSession {
 protected:
  // A current-values session of a meter that answers the 72 per-phase
  // measurements, with the FLAGS key as given: how many were published.
  int Measured(const std::string& flags) {
    std::string s = SignOn(4) + ExpectClass(11) + Tou(4);
    for (int i = 1; i <= 24; ++i)
      for (int phase = 0; phase < 3; ++phase)
        s += "expect " +
             Hex(Frame(std::string("\x1C\x01\x00\x03", 4) + static_cast<char>(i) + static_cast<char>(2 * phase) +
                       '\0')) +
             "\n" + Send(std::string("\x00\x00\x00\x32\x80\x00", 6), 0x1C);
    Play(("SERNUMB=ABB0012345678 PROTMODE=3 " + flags + " REVERS=0").c_str(), s + End());
    dev->req = REQ_CUR;
    EXPECT_EQ(d.Session(dev), 1);
    int measured = 0;
    for (const hv::Published& v : d.published) measured += v.code > 100 && v.code < 200;
    return measured;
  }
};

// The key as docs/drivers.md writes it.
TEST_F(HolmvatMeasurements, TheReadmesFlagsLineTakesEffect) { EXPECT_EQ(Measured("FLAGS=0x400"), 72); }

TEST_F(HolmvatMeasurements, CurrentValuesWithTheMeasurements) {
  EXPECT_EQ(Measured("FLAGS=1024"), 72);
  const auto c = d.Of(169, 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_DOUBLE_EQ(c[0].value, 50.5);
  EXPECT_EQ(c[0].name, "Мгновенные значения//[phase C] [9] kW");
  EXPECT_EQ(p->GROUP1, 4);
}

TEST_F(HolmvatSession, SetsTheClockToTheComputers) {
  std::string got;
  std::string s = SignOn(0) + "expect 0x0218020003 ?? ?? ?? ?? ??\nreply set\n" + End();
  Link("SERNUMB=ABB0012345678 PROTMODE=3");
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + s);
  meter->On("clock", [](const std::string&) { return Class9(3); });
  meter->On("set", [&got](const std::string& f) {
    got = f;
    return Frame(std::string("\x18\x00\x00", 3));
  });
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  char synch[] = "SYNCH=1";
  ASSERT_EQ(d.DevString(dev, synch), 1);
  dev->req = REQ_LINK;
  EXPECT_EQ(d.Session(dev), 1);
  Finish();
  ASSERT_EQ(got.size(), 10u);
  // The computer's time of day, as packed BCD.
  auto bcd = [&](int i) { return (got[static_cast<size_t>(i)] >> 4 & 0x0F) * 10 + (got[static_cast<size_t>(i)] & 0x0F); };
  const time_t now = time(nullptr);
  struct tm f {};
  localtime_r(&now, &f);
  const int sent = bcd(5) * 3600 + bcd(6) * 60 + bcd(7);
  const int pc = f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
  EXPECT_LE(std::abs(pc - sent) % 86399, 2) << sent << " " << pc;
  EXPECT_EQ(p->synch, 0);
  EXPECT_EQ(p->AUTOSYNCH, 0);
  EXPECT_NE(LastError().find(" секунд"), std::string::npos) << LastError();
}

TEST_F(HolmvatSession, ClockRefusals) {
  Link("SERNUMB=A1");
  ts::FakeClock clock{1710547198};  // 2024-03-15 23:59:58 UTC
  ts::ScopedClock use(&clock);
  p->clockKnown = 1;
  p->clockOffset = 3;
  p->synch = 1;
  p->AUTOSYNCH = 0;
  // Setting only the time of day cannot move the meter back a day.
  EXPECT_EQ(d.SyncClock(dev), 1);
  EXPECT_EQ(LastError(), "[1] ОТКАЗ: корректировка даты не поддерживается");
  EXPECT_EQ(d.SyncClock(dev), 0);  // the request was taken
  p->synch = 1;
  p->AUTOSYNCH = 2;
  EXPECT_EQ(d.SyncClock(dev), 1);
  EXPECT_EQ(LastError(), "[1] ОТКАЗ: 3 <> ]5,360]");
  EXPECT_EQ(p->AUTOSYNCH, 2);
}

TEST_F(HolmvatSession, AFailedOpeningRecordsItsResult) {
  Play("SERNUMB=A1 PROTMODE=4 TRYCONN=1", "silence 200\n");
  dev->req = REQ_CUR;
  EXPECT_EQ(d.Session(dev), -14);
  EXPECT_EQ(static_cast<int16_t>(dev->result), -14);
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "[-14] OpenDev() error", MSG_WARNING));
  EXPECT_TRUE(Has(m, "Session unsucessful", MSG_SESSION_FAIL));
}

TEST_F(HolmvatSession, AStopDuringTheSessionIsCaught) {
  std::string s = SignOn(0);
  s = s.substr(0, s.find(ExpectClass(14))) + ExpectClass(14) + "reply stop\n";
  Play("SERNUMB=ABB0012345678 PROTMODE=3", s, 0, [this](tk::ScriptedMeter& m) {
    m.On("stop", [this](const std::string&) {
      d.stop = 1;
      return std::string();
    });
  });
  dev->req = REQ_CUR;
  const int r = d.Session(dev);
  d.stop = 0;
  EXPECT_EQ(r, -9);
  EXPECT_TRUE(Has(Messages(), "Session unsucessful", MSG_SESSION_FAIL));
}

TEST_F(HolmvatSession, StopOnAModemThatStaysConnectedHangsUp) {
  hv::PortLine() = "MODEM=3 PORT=1 MODE=T USE=G SPEED=9600";
  Play("SERNUMB=A1", "expect 0x00\nexpect \"+++\"\nexpect \"ATH\\r\"\n");
  d.holdLine = true;
  {
    ts::FakeClock clock{1710504000};
    ts::ScopedClock use(&clock);
    d.stop = 1;
    DLLTask(&d);
  }
  EXPECT_EQ(d.stop.load(), 2);
  EXPECT_TRUE(meter->Wait()) << meter->report();
  d.holdLine = false;
  d.portState = PORT_CLOSED;
}

}  // namespace

namespace {

// A type-5 meter of one channel at an hour whose value is mday × 100 + hour
// (× 60 / 60 × LPSCALE 1 × UKE 0.1). It answers a class-17 read with the
// records of its newest days, counted from its own clock, as many as asked:
// each day it holds, the running one with the hours over by then (no record
// before its first hour is over). A day it `lacks` has no record; a
// `spoiled` one comes with a wrong sum.
struct Type5Poll {
  uint32_t at;  // the meter clock at the session's start
  bool lacks, spoiled;  // the day of 03.03
  int result;  // the session's
  uint32_t tries;  // the sessions that tried 03.03 as kept after it (0: not set aside)
  int asked;  // days asked for
};

struct Type5Walk {
  const char* name;
  std::vector<Type5Poll> polls;
};

class HolmvatType5Walk : public HolmvatSession, public ::testing::WithParamInterface<Type5Walk> {
 protected:
  static uint32_t Day(int mday) { return 1709251200 + static_cast<uint32_t>(mday - 1) * 86400; }  // 2024-03-dd
  static std::string Record(uint32_t day, uint32_t at, bool spoiled) {
    const time_t t = day;
    struct tm f {};
    gmtime_r(&t, &f);
    std::string r = Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + std::string(3, '\0');
    for (int i = 0; i < 24; ++i) {
      const uint16_t w = day + static_cast<uint32_t>(i + 1) * 3600 <= at ? static_cast<uint16_t>(f.tm_mday * 100 + i)
                                                                        : uint16_t{0x7FFE};
      r += static_cast<char>(w >> 8);
      r += static_cast<char>(w & 0xFF);
    }
    unsigned sum = 0;
    for (unsigned char b : r) sum += b;
    r[4] = static_cast<char>(0xFF - (sum & 0xFF) + (spoiled ? 1 : 0));
    return r;
  }
};

// The pointer kept from 01.03 on. 03.03 is missing from the meter's answer
// (no record, or a spoiled one): it is set aside, the later days are filed,
// the pointer moves to the meter's day and the session ends -12 naming it;
// each later session asks it once more, in the same request, files it once
// the meter has it (no other day filed twice) and gives it up after three
// sessions. Today's running day, whether its record came yet or not, is no
// missing day.
TEST_P(HolmvatType5Walk, AMissingDayIsSetAsideNotHeld) {
  constexpr int kPackets = 6;
  const uint32_t from = Day(1), gap = Day(3);
  hv::KeptWalk kept;
  std::map<uint32_t, int> filed;
  for (const Type5Poll& poll : GetParam().polls) {
    SCOPED_TRACE(poll.at);
    Renew();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(poll.at)};
    tk::UseClock use{&clock};
    std::string s = SignOn(0, 60, 1) + ExpectClass(12) + Send(std::string(198, '\0')) + ExpectClass(13) + Tou(0) +
                    ExpectClass(16) + Send("") + "expect 0x020500 ?? ?? 0x00 0x00 0x11 ?? ??\nreply days\n";
    for (int i = 1; i < kPackets; ++i) s += "expect " + Hex(Frame("\x81")) + "\nreply next\n";
    s += End();
    int asked = 0;
    std::vector<std::string> packets;
    size_t next = 0;
    Play("SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234", s, 0, [&](tk::ScriptedMeter& m) {
      m.On("clock", [&](const std::string&) {
        const time_t t = static_cast<time_t>(clock.WallSeconds());
        struct tm f {};
        gmtime_r(&t, &f);
        std::string c9(48, '\0');
        c9.replace(27, 6, Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + Bcd1(f.tm_hour) +
                              Bcd1(f.tm_min) + Bcd1(f.tm_sec));
        return Packet(c9, true);
      });
      m.On("days", [&](const std::string& req) {
        asked = static_cast<unsigned char>(req[3]) << 8 | static_cast<unsigned char>(req[4]);
        const auto at = static_cast<uint32_t>(clock.WallSeconds());
        std::vector<std::string> records;  // newest first
        for (uint32_t day = at / 86400 * 86400; static_cast<int>(records.size()) < asked; day -= 86400) {
          if (day + 3600 > at || (day == gap && poll.lacks)) continue;
          records.push_back(Record(day, at, day == gap && poll.spoiled));
        }
        std::string data;
        for (size_t k = records.size(); k-- > 0;) data += records[k];
        packets.clear();
        for (int i = 0; i < kPackets; ++i) {
          const size_t a = data.size() * static_cast<size_t>(i) / kPackets,
                       b = data.size() * static_cast<size_t>(i + 1) / kPackets;
          packets.push_back(Packet(data.substr(a, b - a), i + 1 == kPackets));
        }
        next = 1;
        return packets[0];
      });
      m.On("next", [&](const std::string&) { return packets[next++]; });
    });
    line.Follow(meter.get());
    kept.Hand(dev, from);
    dev->req = REQ_ARC;
    std::vector<std::pair<uint32_t, std::string>> m;
    std::atomic<bool> done{false};
    int r = 0;
    std::thread session([&] {
      r = d.Session(dev);
      done.store(true);
    });
    for (bool last = false; !last;) {
      last = done.load();
      for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session.join();
    Finish();
    line.Follow(nullptr);
    kept.Take(m);
    EXPECT_EQ(r, poll.result) << LastError();
    EXPECT_EQ(asked, poll.asked);
    // The pointer reaches the meter's day; only 03.03 is ever set aside.
    EXPECT_EQ(kept.ptr, poll.at / 86400 * 86400);
    if (poll.tries) {
      EXPECT_EQ(kept.aside, (std::vector<WalkDay>{{gap, poll.tries}}));
      EXPECT_TRUE(Has(m, "Session unsucessful", MSG_SESSION_FAIL));
      EXPECT_TRUE(Has(m, "ERR=-12", MSG_SESSION_FAIL));
      EXPECT_TRUE(Has(m, "1 days set aside: 03.03.2024 00:00", MSG_SESSION_FAIL));
    } else {
      EXPECT_TRUE(kept.aside.empty());
      EXPECT_TRUE(Has(m, "Session sucessful", MSG_SESSION_OK));
    }
    for (const hv::Published& v : d.Of(0, 1)) {
      if (v.period != 3600 || v.time < from) continue;
      const time_t t = v.time;
      struct tm f {};
      gmtime_r(&t, &f);
      EXPECT_DOUBLE_EQ(v.value, (f.tm_mday * 100 + f.tm_hour) * 0.1) << v.time;
      ++filed[v.time];
    }
  }
  // Every hour of the days over by the last session filed once (03.03 only
  // when the meter came to have it); today's hours at least once.
  const Type5Poll& last = GetParam().polls.back();
  const bool gapFiled = !last.lacks;
  for (uint32_t t = from; t < last.at / 86400 * 86400 - 86400; t += 3600) {
    const bool inGap = t >= gap && t < gap + 86400;
    if (inGap && !gapFiled) {
      EXPECT_EQ(filed[t], 0) << t;
    } else if (t < Day(6)) {
      EXPECT_EQ(filed[t], 1) << t;
    } else {
      EXPECT_GE(filed[t], 1) << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Days, HolmvatType5Walk,
    ::testing::Values(
        // 07.03 00:20: the meter has no record of its day yet.
        Type5Walk{"LackedThenHeld",
                  {{1709719500, true, false, -12, 1, 6}, {1709770800 + 1200, false, false, 1, 0, 5}}},
        Type5Walk{"SpoiledThenWhole",
                  {{1709719500, false, true, -12, 1, 6}, {1709805900, false, false, 1, 0, 5}}},
        Type5Walk{"LackedForGood",
                  {{1709719500, true, false, -12, 1, 6},
                   {1709805900, true, false, -12, 2, 5},
                   {1709892300, true, false, 1, 0, 6},
                   {1709978700, true, false, 1, 0, 2}}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
