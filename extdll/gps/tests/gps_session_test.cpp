// The gps driver: NMEA fields and fix times, whole sessions on a
// pseudo-terminal with a scripted receiver, and the long waits of a silent
// or unusable receiver on an in-memory line under a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Clock.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "Tavro.h"
#include "TestDriver.h"
#include "gps.h"

namespace {

const std::string kPublic = "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

// An RMC fix of 23 March 2015 at 12:35:ss, valid ('A') or not ('V').
std::string Rmc(int ss, char status = 'A') {
  char body[128];
  snprintf(body, sizeof body, "GPRMC,1235%02d,%c,4807.038,N,01131.000,E,022.4,084.4,230315,003.1,W", ss, status);
  return body;
}
uint32_t RmcTime(int ss) { return 1427114100u + static_cast<uint32_t>(ss); }

// A script line that sends bytes (quoted with C escapes).
std::string Send(const std::string& bytes) {
  std::string q;
  for (char c : bytes) {
    if (c == '\r') q += "\\r";
    else if (c == '\n') q += "\\n";
    else if (c == '"' || c == '\\') q += std::string("\\") + c;
    else q += c;
  }
  return "send \"" + q + "\"\n";
}

bool Has(const std::vector<std::pair<uint32_t, std::string>>& msgs, uint32_t type, const std::string& part) {
  return std::any_of(msgs.begin(), msgs.end(),
                     [&](const auto& m) { return m.first == type && m.second.find(part) != std::string::npos; });
}
int Count(const std::vector<std::pair<uint32_t, std::string>>& msgs, const std::string& part) {
  return static_cast<int>(std::count_if(msgs.begin(), msgs.end(),
                                        [&](const auto& m) { return m.second.find(part) != std::string::npos; }));
}
std::string Dump(const std::vector<std::pair<uint32_t, std::string>>& msgs) {
  std::string s;
  for (const auto& [t, text] : msgs) s += std::to_string(t) + " " + text + "\n";
  return s;
}

TEST(GpsSentence, FieldsAndFixTimes) {
  char f[32];
  EXPECT_EQ(GpsDriver::Field(kPublic.c_str(), 0, f, sizeof f), 1);
  EXPECT_STREQ(f, "GPRMC");
  EXPECT_EQ(GpsDriver::Field(kPublic.c_str(), 9, f, sizeof f), 1);
  EXPECT_STREQ(f, "230394");
  EXPECT_EQ(GpsDriver::Field("GPRMC,1,,3", 2, f, sizeof f), 1);
  EXPECT_STREQ(f, "");
  EXPECT_EQ(GpsDriver::Field("GPRMC,1", 2, f, sizeof f), 0);

  struct Case {
    std::string sentence;
    uint32_t time;
  } cases[] = {
      {kPublic, 764426119u},  // 1994-03-23 12:35:19 UTC: years from 70 on are 19yy
      {Rmc(19), 1427114119u},  // 2015-03-23 12:35:19 UTC: years below 70 are 20yy
      {"GPRMC,123519,A,,,,,,,,", 0},  // no date
      {"GPRMC,12351,A,,,,,,,230394", 0},  // a short time field
      {"GPRMC,123519,A,,,,,,,231394", 0},  // month 13
      {"GPRMC,253519,A,,,,,,,230394", 0},  // hour 25
      {"GPRMC,123519", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GpsDriver::FixTime(c.sentence.c_str()), c.time) << c.sentence;
}

// ---- whole sessions on a pseudo-terminal

// The driver, counting the times it emptied its input.
class PurgeCountingGps : public GpsDriver {
 public:
  int Vctl(int code, intptr_t arg) override {
    const int r = GpsDriver::Vctl(code, arg);
    if (code == V_PURGE_INPUT) ++purges;
    return r;
  }
  std::atomic<int> purges{0};
};

class GpsPty : public ::testing::Test {
 protected:
  void SetUp() override { kernel.LinkPty(pty); }
  void TearDown() override {
    if (thread.joinable()) {
      d.stop = 1;
      thread.join();
    }
  }
  _devdef* Device(const char* devstr) {
    _devdef* dev = d.AddDevInfo(3, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    return dev;
  }
  // Runs the driver thread with a request for current values until its
  // session ended; the messages. The receiver, when given, starts once the
  // session emptied the line (what it sent before would be lost).
  std::vector<std::pair<uint32_t, std::string>> Poll(_devdef* dev, tk::ScriptedMeter* receiver = nullptr) {
    d.openWait = 5;
    dev->req = REQ_CUR;
    thread = std::thread([this] { DLLTask(&d); });
    std::vector<std::pair<uint32_t, std::string>> msgs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (auto& m : tst::Drain(d)) msgs.push_back(m);
      if (receiver && d.purges.load() > 0) {
        receiver->Start(pty.master());
        receiver = nullptr;
      }
      if (Has(msgs, MSG_SESSION_OK, "") || Has(msgs, MSG_SESSION_FAIL, "")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    d.stop = 1;
    thread.join();
    for (auto& m : tst::Drain(d)) msgs.push_back(m);
    EXPECT_EQ(d.stop.load(), 2);
    EXPECT_EQ(d.portState.load(), PORT_CLOSED);
    return msgs;
  }

  tk::Pty pty;
  tst::SessionKernel kernel;
  PurgeCountingGps d;
  std::thread thread;
};

TEST_F(GpsPty, TheSixthValidFixIsTheReferenceTime) {
  _devdef* dev = Device("SERNUMB=GPSDEV PASSW=123456");
  std::string script;
  // A split sentence is joined; other sentences, invalid fixes and a bad
  // checksum do not count; what follows CR LF in the same chunk is the next
  // sentence.
  const std::string split = tk::NmeaSentence(Rmc(1));
  script += "send \"garbage\"\n";
  script += Send(split.substr(0, 20)) + "pause 150\n" + Send(split.substr(20)) + "pause 150\n";
  script += Send(tk::NmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")) + "pause 150\n";
  script += Send(tk::NmeaSentence(Rmc(2, 'V'))) + "pause 150\n";
  std::string corrupt = tk::NmeaSentence(Rmc(3));
  corrupt[10] = '9';
  script += Send(corrupt) + "pause 150\n";
  script += Send(tk::NmeaSentence(Rmc(4)) + tk::NmeaSentence(Rmc(5))) + "pause 150\n";
  for (int ss : {6, 7, 8, 9, 10}) script += Send(tk::NmeaSentence(Rmc(ss))) + "pause 150\n";
  tk::ScriptedMeter meter(script);
  const auto msgs = Poll(dev, &meter);
  EXPECT_TRUE(meter.Wait()) << meter.report();

  EXPECT_TRUE(Has(msgs, MSG_LOG, "Pelvar.AddDevInfoEx(3,SERNUMB=GPSDEV PASSW=***)")) << Dump(msgs);
  // Fixes 1, 4, 5, 6, 7 and 8 count: the sixth is 12:35:08.
  EXPECT_TRUE(Has(msgs, MSG_KERNEL, "CLOCKIS=" + std::to_string(RmcTime(8)))) << Dump(msgs);
  EXPECT_EQ(Count(msgs, "CLOCKIS="), 1);
  EXPECT_EQ(Count(msgs, "GPS-время: "), 6) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_TRACE, Rmc(1))) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_TRACE, Rmc(5))) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_INFO, "Неактуальные данные в '" + Rmc(2, 'V'))) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_INFO, "ERROR -7 : [-7] Ошибка контрольной суммы")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_INFO, "Эталонное время передано в Ядро Тесмора"));
  // Object 500 is not linked: it is announced with the difference.
  bool announced = false;
  for (const auto& [type, text] : msgs) {
    int64_t diff = 0;
    unsigned tm = 0;
    if (type == MSG_KERNEL &&
        sscanf(text.c_str(), "NEWOBJ=500 DEV=GPSDEV DEVID=3 NAME=\"Рассинхронизация\" PERIOD=0 UNIT=s ARC=%ld TM=%u",
               &diff, &tm) == 2) {
      announced = true;
      EXPECT_EQ(tm, RmcTime(8));
      EXPECT_NEAR(static_cast<double>(diff), static_cast<double>(int64_t{RmcTime(8)} - ts::Now()), 5);
    }
  }
  EXPECT_TRUE(announced) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_SESSION_OK, "Session sucessful"));
  EXPECT_EQ(dev->req, 0);
}

TEST_F(GpsPty, AReceiverRefusedByItsSerialSendsNoReferenceTime) {
  _devdef* dev = Device("SERNUMB=OTHER");
  std::string script;
  for (int ss : {1, 2, 3, 4, 5, 6, 7}) script += Send(tk::NmeaSentence(Rmc(ss))) + "pause 100\n";
  tk::ScriptedMeter meter(script);
  const auto msgs = Poll(dev, &meter);
  meter.Stop();
  EXPECT_TRUE(Has(msgs, MSG_KERNEL, "NEWDEV=GPSDEV TYPE=")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_KERNEL, "NAME=\"GPS-приемник\"")) << Dump(msgs);
  EXPECT_EQ(Count(msgs, "CLOCKIS="), 0);
  EXPECT_EQ(Count(msgs, "NEWOBJ="), 0);
  EXPECT_TRUE(Has(msgs, MSG_WARNING, "[-2] Обнаружено новое устройство GPSDEV (ожидалось OTHER)")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_SESSION_FAIL, "Session unsucessful"));
}

TEST_F(GpsPty, APortThatCannotOpenEndsTheSessionWith21) {
  kernel.Link("ASYNC/COM:99,SPEED=9600");
  _devdef* dev = Device("SERNUMB=GPSDEV");
  const auto msgs = Poll(dev);
  EXPECT_TRUE(Has(msgs, MSG_SESSION_FAIL, "Session unsucessful")) << Dump(msgs);
  EXPECT_EQ(dev->req, 0);
}

// ---- long waits: an in-memory line under a fake clock

class GpsOnLine : public GpsDriver {
 public:
  int Vstat(int what) override {
    if (broken) return -1;
    if (what == V_STAT_INPUT) return chunks.empty() ? 0 : static_cast<int>(chunks.front().size());
    return 1;
  }
  int Vread(void* buf, int n) override {
    if (chunks.empty()) return 0;
    std::string& c = chunks.front();
    const int take = std::min(n, static_cast<int>(c.size()));
    memcpy(buf, c.data(), static_cast<size_t>(take));
    c.erase(0, static_cast<size_t>(take));
    if (c.empty()) chunks.pop_front();
    return take;
  }
  int Vctl(int, intptr_t) override { return 0; }
  std::deque<std::string> chunks;
  bool broken = false;
};

class GpsLongWait : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(4, "SERNUMB=GPSDEV RESP=1000");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    d.curDev = dev;
    d.portState = PORT_CONNECTED;
  }
  void TearDown() override { d.portState = PORT_CLOSED; }

  ts::FakeClock clock;
  ts::ScopedClock guard{&clock};
  GpsOnLine d;
  _devdef* dev = nullptr;
  char buf[GpsDriver::kSentence];
  uint32_t at = 0;
};

TEST_F(GpsLongWait, ReceiversWithoutASixthValidFixFailWith17After120s) {
  struct Case {
    const char* what;
    std::vector<std::string> sentences;
    int fixesLogged, staleLogged;
  } cases[] = {
      {"only V sentences", {Rmc(1, 'V'), Rmc(2, 'V'), Rmc(3, 'V')}, 0, 3},
      {"five fixes, then silence", {Rmc(1), Rmc(2), Rmc(3), Rmc(4), Rmc(5)}, 5, 0},
  };
  for (const Case& c : cases) {
    d.chunks.clear();
    for (const std::string& s : c.sentences) d.chunks.push_back(tk::NmeaSentence(s));
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.Session(dev), -17) << c.what;
    EXPECT_GE(clock.MonotonicMs() - t0, GpsDriver::kWindowMs) << c.what;
    char err[1024];
    d.GetLastError(err, sizeof err);
    EXPECT_EQ(std::string(err), "[-17] За время 120сек не получено сообщение с меткой времени") << c.what;
    const auto msgs = tst::Drain(d);
    EXPECT_EQ(Count(msgs, "GPS-время: "), c.fixesLogged) << c.what;
    EXPECT_EQ(Count(msgs, "Неактуальные данные в "), c.staleLogged) << c.what;
    EXPECT_EQ(Count(msgs, "CLOCKIS="), 0) << c.what;
    // Silence: each sentence's wait ends as a failed read.
    EXPECT_TRUE(Has(msgs, MSG_INFO, "ERROR -8 : [-8] rcv error")) << c.what << "\n" << Dump(msgs);
  }
}

TEST_F(GpsLongWait, AnOverlongLineIsAFailedSentenceAndALinkedObjectGetsTheDifference) {
  ASSERT_EQ(d.AddVarInfo(4, 500, 0, 'A', 7001), 1);
  d.chunks.push_back("$GPRMC," + std::string(400, '1'));
  d.chunks.push_back(std::string(300, '2') + "\r\n");
  for (int ss = 1; ss <= 6; ++ss) d.chunks.push_back(tk::NmeaSentence(Rmc(ss)));
  clock.SetWall(RmcTime(6) - 30);
  EXPECT_EQ(d.Session(dev), 1);
  const auto msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, MSG_INFO, "ERROR -10 : [-10] Длина ответа превышает ожидаемое")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, MSG_KERNEL, "CLOCKIS=" + std::to_string(RmcTime(6)))) << Dump(msgs);
  EXPECT_EQ(Count(msgs, "NEWOBJ="), 0);
  // The linked object gets the difference as an archive value at the fix's
  // time (the clock moved a little while the sentences were read).
  bool filed = false;
  for (const auto& [type, text] : msgs) {
    int value = 0;
    unsigned tm = 0;
    if (type == MSG_KERNEL && sscanf(text.c_str(), "ARC=%d OID=7001 TM=%u ATTR=1 MID=500", &value, &tm) == 2) {
      filed = true;
      EXPECT_EQ(tm, RmcTime(6));
      EXPECT_NEAR(value, 30, 2);
    }
  }
  EXPECT_TRUE(filed) << Dump(msgs);
}

TEST_F(GpsLongWait, SentencesBackToBackInOneReadAllCount) {
  // Sentences back to back: a read brings the end of one sentence and the
  // start or the whole of the next ones. At 4800 Bd some ten bytes come
  // between two looks at the port.
  struct Case {
    const char* what;
    size_t piece;  // bytes a read; 0: everything in one read
  } cases[] = {{"all in one read", 0}, {"10 bytes a read", 10}, {"50 bytes a read", 50}};
  for (const Case& c : cases) {
    std::string all = "tail of an earlier sentence*00\r\n";
    for (int ss = 1; ss <= 7; ++ss)
      all += tk::NmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + tk::NmeaSentence(Rmc(ss));
    d.chunks.clear();
    const size_t step = c.piece ? c.piece : all.size();
    for (size_t at = 0; at < all.size(); at += step) d.chunks.push_back(all.substr(at, step));
    EXPECT_EQ(d.Session(dev), 1) << c.what;
    const auto msgs = tst::Drain(d);
    EXPECT_TRUE(Has(msgs, MSG_KERNEL, "CLOCKIS=" + std::to_string(RmcTime(6)))) << c.what << "\n" << Dump(msgs);
    EXPECT_EQ(Count(msgs, "GPS-время: "), 6) << c.what;
    EXPECT_EQ(Count(msgs, "GPGSA,A,3"), 6) << c.what;
    EXPECT_EQ(Count(msgs, "ERROR"), 0) << c.what << "\n" << Dump(msgs);
  }
}

TEST_F(GpsLongWait, APortErrorEndsTheSessionAtOnce) {
  d.chunks.push_back(tk::NmeaSentence(Rmc(1)));
  d.chunks.push_back(tk::NmeaSentence(Rmc(2)));
  EXPECT_EQ(d.ReadSentence(dev, buf, &at), static_cast<int>(Rmc(1).size()) + 3);
  d.broken = true;
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.Session(dev), -9);
  EXPECT_LT(clock.MonotonicMs() - t0, 1000u);
  const auto msgs = tst::Drain(d);
  EXPECT_EQ(Count(msgs, "ERROR -9 : [-9] rcv error"), 1) << Dump(msgs);
}

// A receiver that trickles one byte of a sentence that never ends every
// 10 s: with RESP at its most (600 s) the session still ends with its
// window, each read waiting no longer than what is left of it.
TEST(GpsWindow, ATricklingReceiverEndsTheSessionWithinItsWindow) {
  class Trickling : public GpsOnLine {
   public:
    int Vstat(int what) override {
      if (what == V_STAT_INPUT && ts::GetClock().MonotonicMs() < next) return 0;
      return GpsOnLine::Vstat(what);
    }
    int Vread(void* buf, int n) override {
      const int r = GpsOnLine::Vread(buf, std::min(n, 1));
      if (r > 0) next = ts::GetClock().MonotonicMs() + 10000;
      return r;
    }
    uint64_t next = 0;
  };
  ts::FakeClock clock;
  ts::ScopedClock guard{&clock};
  Trickling d;
  _devdef* dev = d.AddDevInfo(4, "SERNUMB=GPSDEV RESP=600000");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  ASSERT_EQ(dev->RESP, 600000);
  d.curDev = dev;
  d.portState = PORT_CONNECTED;
  d.chunks.push_back("$GPRMC," + std::string(400, '1'));
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.Session(dev), -17);
  EXPECT_GE(clock.MonotonicMs() - t0, GpsDriver::kWindowMs);
  EXPECT_LE(clock.MonotonicMs() - t0, GpsDriver::kWindowMs + 2 * GpsDriver::kPollMs);
  char err[1024];
  d.GetLastError(err, sizeof err);
  EXPECT_EQ(std::string(err), "[-17] За время 120сек не получено сообщение с меткой времени");
  d.portState = PORT_CLOSED;
}

TEST_F(GpsLongWait, AStopRequestEndsTheSessionWith5) {
  d.stop = 1;
  EXPECT_EQ(d.Session(dev), -5);
  char err[1024];
  d.GetLastError(err, sizeof err);
  EXPECT_EQ(std::string(err), "[-5] Прервано пользователем");
  d.stop = 0;
}

}  // namespace

namespace {

// RESP, the time for one sentence, has one reader: a text it refuses or
// raises gives one line naming the value in force, which the driver waits
// with.
TEST(GpsKeys, RespIsReadOnceAndSaysWhatHolds) {
  struct Case {
    const char* text;
    int32_t resp;
    const char* line;  // "" for none
  } cases[] = {
      {"RESP=abc", 4000, "Ключ RESP='abc' не принят (нужно число миллисекунд от 0 до 600000): действует 4000 мс\n"},
      {"RESP=0", 500, "Ключ RESP='0' меньше наименьшего: действует 500 мс\n"},
      {"RESP=1500", 1500, ""},
  };
  ts::FakeClock clock;
  ts::ScopedClock guard{&clock};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GpsOnLine d;
    _devdef* dev = d.AddDevInfo(1, c.text);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    EXPECT_EQ(dev->RESP, c.resp);
    std::vector<std::string> said;
    for (auto& [type, text] : tst::Drain(d))
      if (text.find("RESP") != std::string::npos && text.find("AddDevInfoEx") == std::string::npos) said.push_back(text);
    if (*c.line)
      EXPECT_EQ(said, std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(said.empty());
    // A silent receiver: the sentence's wait is the value in force.
    d.curDev = dev;
    d.portState = PORT_CONNECTED;
    char buf[GpsDriver::kSentence];
    uint32_t at = 0;
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.ReadSentence(dev, buf, &at), -8);
    EXPECT_GE(clock.MonotonicMs() - t0, static_cast<uint64_t>(c.resp));
    EXPECT_LT(clock.MonotonicMs() - t0, static_cast<uint64_t>(c.resp) + 100);
    d.portState = PORT_CLOSED;
  }
}

}  // namespace
