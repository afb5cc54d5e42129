// The Dasko driver: its configuration and kernel texts, and whole scans of a
// scripted concentrator on a pseudo-terminal, the gateway's envelope built
// from its public definition (CRC-24 of OpenPGP, payload sum less one).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Dasko.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"

namespace {

using Msgs = std::vector<std::pair<uint32_t, std::string>>;

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}
std::string Le32(uint32_t v) { return B({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }
std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }
// The computer's request to a concentrator, and the concentrator's answer.
std::string Ask(uint16_t addr, const std::string& payload) {
  return "expect " + Hex(tk::DaskoFrame(0xFFFF, addr, payload)) + "\n";
}
std::string Answer(uint16_t addr, const std::string& payload) {
  return "send " + Hex(tk::DaskoFrame(addr, 0xFFFF, payload)) + "\n";
}
// A clock answer: second, minute, hour, -, day - 1, month - 1, two-digit year.
std::string ClockAnswer(time_t t) {
  struct tm f {};
  gmtime_r(&t, &f);
  return B({0x81, f.tm_sec, f.tm_min, f.tm_hour, 0, f.tm_mday - 1, f.tm_mon, f.tm_year % 100});
}
// What a scan asks and is answered before its pages: clock (the answer's
// script step), configuration, segments.
std::string Head(uint16_t addr, const std::string& clockStep) {
  return Ask(addr, B({0x81})) + clockStep + Ask(addr, B({0x80})) + Answer(addr, B({0x45, 0})) + Ask(addr, B({0x99})) +
         Answer(addr, B({0x99, 3}));
}
std::string Head(uint16_t addr, time_t clock) { return Head(addr, Answer(addr, ClockAnswer(clock))); }
// One page of addresses (none: the end of the list).
std::string Page(uint16_t addr, int page, const std::vector<uint32_t>& meters) {
  std::string a = B({0x90, 0});
  for (uint32_t m : meters) a += Le32(m);
  return Ask(addr, B({0x90, page})) + Answer(addr, a);
}
// Each script starts so: an expect waits for the driver as long as a busy
// machine may keep it from its turn.
const std::string kPatient = "timeout 30000\n";
std::string MeterAsk(uint16_t addr, uint32_t meter) { return Ask(addr, B({0x97}) + Le32(meter)); }
std::string MeterAnswer(uint16_t addr, uint32_t meter, int version = 0x21, int hw = 5) {
  return Answer(addr, B({0x97}) + Le32(meter) + B({version, hw, 0}));
}

bool Has(const Msgs& msgs, const std::string& part) {
  return std::any_of(msgs.begin(), msgs.end(), [&](const auto& m) { return m.second.find(part) != std::string::npos; });
}
int Count(const Msgs& msgs, const std::string& part) {
  return static_cast<int>(
      std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.second.find(part) != std::string::npos; }));
}
std::string Dump(const Msgs& msgs) {
  std::string s;
  for (const auto& [t, text] : msgs) s += std::to_string(t) + " " + text + "\n";
  return s;
}

TEST(DaskoConfig, KeysPasswordAndKernelTexts) {
  tst::SessionKernel kernel;
  DaskoDriver d;
  _devdef* dev = d.AddDevInfo(5, "DEVNUM=513 PASSW=12a45 TRYCONN=0 SERNUMB=X FLAGS=6 FLAGS0=2 COLOR=red");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  DaskoPlc* p = DaskoDriver::Plc(dev);
  EXPECT_EQ(p->DEVNUM, 513u);
  EXPECT_EQ(p->TRYCONN, 1);
  EXPECT_STREQ(p->SERNUMB, "X");
  EXPECT_EQ(p->FLAGS, 4u);
  const Msgs msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, "Pelvar.AddDevInfoEx(5,DEVNUM=513 PASSW=*** ")) << Dump(msgs);
  EXPECT_FALSE(Has(msgs, "12a45"));
  // The third and the sixth character are no digits.
  EXPECT_EQ(Count(msgs, "Недопустимый пароль (нужно шесть цифр)"), 2) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "НЕИЗВЕСТНЫЙ КЛЮЧ  'COLOR = red'"));

  char job[] = "JOB=1700000000,4001", again[] = "JOB=1700000000,4001", now[] = "JOB=0,4002", synch[] = "SYNCH=1",
       write[] = "WRITE=1.5,4001";
  EXPECT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(d.DevString(dev, again), 1);
  EXPECT_EQ(d.DevString(dev, now), 1);
  EXPECT_EQ(p->jobMode, 1);
  ASSERT_EQ(p->jobs.size(), 1u);
  // No clock is set here: SYNCH= is not confirmed.
  EXPECT_EQ(d.DevString(dev, synch), 0);
  EXPECT_EQ(d.DevString(dev, write), 0);
  EXPECT_EQ(d.QueAdd(dev, 500, 7), 1);
  EXPECT_EQ(d.QueDel(dev, 4001, 1700000000), 1);
  EXPECT_EQ(p->jobs[0].time, 0u);
  EXPECT_EQ(p->jobs[1].id, 500u);
  d.QueDestroy(dev);
  EXPECT_TRUE(p->jobs.empty());
}

// ---- scans on a pseudo-terminal

class DaskoScan : public ::testing::Test {
 protected:
  void SetUp() override { kernel.LinkPty(pty); }
  void TearDown() override {
    if (thread.joinable()) {
      d.stop = 1;
      thread.join();
    }
  }
  _devdef* Device(const std::string& devstr) {
    _devdef* dev = d.AddDevInfo(5, ("REVERS=0 RESP=1000 " + devstr).c_str());
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    return dev;
  }
  // The thread with a request for current values until `sessions` turns
  // ended; the messages.
  Msgs Poll(_devdef* dev, int sessions) {
    d.openWait = 5;
    dev->req = REQ_CUR;
    thread = std::thread([this] { DLLTask(&d); });
    Msgs msgs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           Count(msgs, "Session sucessful") + Count(msgs, "Session unsucessful") < sessions) {
      for (auto& m : tst::Drain(d)) msgs.push_back(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    d.stop = 1;
    thread.join();
    for (auto& m : tst::Drain(d)) msgs.push_back(m);
    EXPECT_EQ(d.stop.load(), 2);
    return msgs;
  }
  // One scan after the gateway was set and the port opened.
  int ScanOnce(_devdef* dev) {
    d.Begin();
    const int opened = tst::SessionKernel::Open(d, dev);
    EXPECT_EQ(opened, 1);
    const int r = d.Scan(dev);
    d.ClosePort();
    return r;
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tk::TzPin tz{"UTC"};
  tk::Pty pty;
  tst::SessionKernel kernel;
  DaskoDriver d;
  std::thread thread;
};

TEST_F(DaskoScan, AnUnknownAddressIsAskedOnceAndEachMeterGetsItsRequestAndAnswer) {
  _devdef* dev = Device("DEVNUM=16383 SERNUMB=DASKOPLCII_0201");
  // The concentrator's clock runs 100 s behind, read when asked: however
  // long the scans take.
  const std::string clock = "reply clock\n";
  std::string script;
  script += Ask(0x3FFF, B({0x86})) + Answer(0x3FFF, B({0x86, 0x01, 0x02}));
  script += Head(0x201, clock);
  script += Page(0x201, 0, {0x12345678, 0x0A0B0C0D}) + Page(0x201, 1, {});
  // Unmarked, the driver waits for each answer before the next request.
  script += MeterAsk(0x201, 0x12345678) + "silence 150\n" + MeterAnswer(0x201, 0x12345678, 0x21, 5);
  // A five-byte answer is a modem; an answer about another meter is not this one.
  script += MeterAsk(0x201, 0x0A0B0C0D) + Answer(0x201, B({0x97}) + Le32(0x99887766));
  // The second scan uses the address learned.
  script += Head(0x201, clock) + Page(0x201, 0, {0x12345678}) + Page(0x201, 1, {});
  script += MeterAsk(0x201, 0x12345678) + MeterAnswer(0x201, 0x11111111);
  tk::ScriptedMeter meter(kPatient + script);
  meter.On("clock", [](const std::string&) { return tk::DaskoFrame(0x201, 0xFFFF, ClockAnswer(time(nullptr) - 100)); });
  meter.Start(pty.master());
  const Msgs msgs = Poll(dev, 2);
  EXPECT_TRUE(meter.Wait()) << meter.report();

  EXPECT_TRUE(Has(msgs, "DEVNUM=513 (0201)")) << Dump(msgs);
  EXPECT_EQ(DaskoDriver::Plc(dev)->DEVNUM, 513u);
  EXPECT_EQ(Count(msgs, "=== Сканирование концентратора 0201 ==="), 2);
  EXPECT_TRUE(Has(msgs, "ScanEnable           = 1"));
  EXPECT_TRUE(Has(msgs, "OptEnable            = 0"));
  EXPECT_TRUE(Has(msgs, "CheckEnable          = 1"));
  EXPECT_TRUE(Has(msgs, "CaptureEnable        = 1"));
  EXPECT_TRUE(Has(msgs, "DayLightSavingEnable = 0"));
  EXPECT_TRUE(Has(msgs, "PLC-II: Количество сегментов SNUM=3"));
  EXPECT_TRUE(Has(msgs, "--- Страница 0 : 2 устройств"));
  EXPECT_TRUE(Has(msgs, "--- Страница 1 : 0 устройств"));
  EXPECT_TRUE(Has(msgs, "Доступно устройство a0b0c0d"));
  EXPECT_TRUE(Has(msgs, "Счётчик 12345678 : VER=2.1 HP=5")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "plcid=99887766 - модем?"));
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 1 счётчиков"));
  EXPECT_TRUE(Has(msgs, "Счётчик 12345678 : ответ пришёл от 11111111")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 0 счётчиков"));
  // The clock difference of each scan, published as a new object.
  int published = 0;
  for (const auto& [type, text] : msgs) {
    int diff = 0;
    if (type == MSG_KERNEL &&
        sscanf(text.c_str(),
               "NEWOBJ=500 DEV=DASKOPLCII_0201 DEVID=5 NAME=\"Разное//Рассинхронизация, ВремяУстройства - ВремяПК, "
               "секунды\" UNIT=\"s\" CUR=%d",
               &diff) == 1) {
      ++published;
      EXPECT_NEAR(diff, -100, 3);
    }
  }
  EXPECT_EQ(published, 2) << Dump(msgs);
  EXPECT_EQ(Count(msgs, "Session sucessful"), 2);
  // The request bits are the kernel's to clear.
  EXPECT_EQ(dev->req, REQ_CUR);
}

TEST_F(DaskoScan, MarkedForQueuedRequestsUpToTenRequestsGoBeforeTheirAnswers) {
  _devdef* dev = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201");
  dev->queuedRequests = 1;
  std::vector<uint32_t> meters;
  for (uint32_t i = 0; i < 12; ++i) meters.push_back(0x1000 + i);
  std::string script = Head(0x201, time(nullptr)) + Page(0x201, 0, meters) + Page(0x201, 1, {});
  for (int i = 0; i < 10; ++i) script += MeterAsk(0x201, meters[i]);
  for (int i = 0; i < 10; ++i) script += MeterAnswer(0x201, meters[i]);
  for (int i = 10; i < 12; ++i) script += MeterAsk(0x201, meters[i]);
  for (int i = 10; i < 12; ++i) script += MeterAnswer(0x201, meters[i]);
  tk::ScriptedMeter meter(kPatient + script);
  meter.Start(pty.master());
  EXPECT_EQ(ScanOnce(dev), 1) << LastError();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  const Msgs msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 12 счётчиков")) << Dump(msgs);
  EXPECT_EQ(DaskoDriver::Plc(dev)->meters.size(), 12u);
  EXPECT_TRUE(DaskoDriver::Plc(dev)->pending.empty());
}

TEST_F(DaskoScan, ASilentMeterIsTriedTRYCONNTimesAndTheScanGoesOn) {
  _devdef* dev = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201 TRYCONN=2 RESP=300");
  std::string script = Head(0x201, time(nullptr)) + Page(0x201, 0, {0x42}) + Page(0x201, 1, {}) + MeterAsk(0x201, 0x42);
  script += "silence 700\n";
  tk::ScriptedMeter meter(kPatient + script);
  meter.Start(pty.master());
  EXPECT_EQ(ScanOnce(dev), 1) << LastError();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  const Msgs msgs = tst::Drain(d);
  EXPECT_EQ(Count(msgs, "error -8"), 2) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "[-8] Device not answer")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 0 счётчиков"));
}

TEST_F(DaskoScan, AStopRequestDuringAScanEndsTheSessionAndTheThread) {
  _devdef* dev = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201 RESP=20000");
  tk::ScriptedMeter meter(kPatient + Ask(0x201, B({0x81})) + "silence 300\n");
  meter.Start(pty.master());
  d.openWait = 5;
  dev->req = REQ_CUR;
  thread = std::thread([this] { DLLTask(&d); });
  EXPECT_TRUE(meter.Wait()) << meter.report();
  d.stop = 1;
  thread.join();
  EXPECT_EQ(d.stop.load(), 2);
  const Msgs msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, "[-9] Shutdown signal in GateRead()")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "Session unsucessful"));
  EXPECT_TRUE(Has(msgs, "Shutdown, initiate to ClosePort()"));
}

TEST_F(DaskoScan, WrongAnswerLengthsFailTheScanWith23) {
  const time_t now = time(nullptr);
  std::string badHeader = tk::DaskoFrame(0x201, 0xFFFF, B({0x90, 0}));
  badHeader[0] = static_cast<char>(badHeader[0] ^ 1);
  struct Case {
    const char* devnum;
    std::string script;
    std::string text;
  } cases[] = {
      {"16383", Ask(0x3FFF, B({0x86})) + Answer(0x3FFF, B({0x86, 1})), "Ошибка чтения UART-идентификатора"},
      {"513", Ask(0x201, B({0x81})) + Answer(0x201, ClockAnswer(now).substr(0, 7)), "Ошибка чтения часов-календаря"},
      {"513",
       Ask(0x201, B({0x81})) + Answer(0x201, ClockAnswer(now)) + Ask(0x201, B({0x80})) + Answer(0x201, B({1, 2, 3})),
       "Ошибка чтения конфигурации концентратора"},
      {"513",
       Ask(0x201, B({0x81})) + Answer(0x201, ClockAnswer(now)) + Ask(0x201, B({0x80})) + Answer(0x201, B({1, 0})) +
           Ask(0x201, B({0x99})) + Answer(0x201, B({0x99})),
       "Ошибка чтения SNUM"},
      {"513", Head(0x201, now) + Ask(0x201, B({0x90, 0})) + "send " + Hex(badHeader) + "\n",
       "Ошибка чтения списка адресов"},
  };
  for (const Case& c : cases) {
    tk::Pty line;
    kernel.LinkPty(line);
    DaskoDriver drv;
    _devdef* dev = drv.AddDevInfo(5, (std::string("REVERS=0 RESP=500 SERNUMB=DASKOPLCII_0201 DEVNUM=") + c.devnum).c_str());
    ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
    tk::ScriptedMeter meter(kPatient + c.script + "silence 200\n");
    meter.Start(line.master());
    drv.Begin();
    ASSERT_EQ(tst::SessionKernel::Open(drv, dev), 1);
    EXPECT_EQ(drv.Scan(dev), -23) << c.text;
    char err[1024];
    drv.GetLastError(err, sizeof err);
    EXPECT_EQ(std::string(err), "[-23] " + c.text);
    EXPECT_TRUE(meter.Wait()) << c.text << ": " << meter.report();
    drv.ClosePort();
  }
}

TEST_F(DaskoScan, AnUnknownConcentratorIsAnnouncedAndANewOneAdopted) {
  struct Case {
    const char* serial;
    int result;
    std::string line;
  } cases[] = {
      {"OTHER", -2, "NEWDEV=DASKOPLCII_0201 TYPE=MERK_PLCII NAME=\"DASKOPLCII_0201\""},
      {"NEWDEV_7", 1, "DEFDEV=5 SN=NEWDEV_7 NEWSN=DASKOPLCII_0201 TYPE=MERK_PLCII"},
  };
  for (const Case& c : cases) {
    tk::Pty line;
    kernel.LinkPty(line);
    DaskoDriver drv;
    _devdef* dev = drv.AddDevInfo(5, (std::string("REVERS=0 RESP=500 DEVNUM=513 SERNUMB=") + c.serial).c_str());
    ASSERT_EQ(drv.AddDevInfoEx(dev), 1);
    std::string script = Ask(0x201, B({0x81})) + Answer(0x201, ClockAnswer(time(nullptr)));
    if (c.result == 1) {
      script += Ask(0x201, B({0x80})) + Answer(0x201, B({0, 0})) + Ask(0x201, B({0x99})) + Answer(0x201, B({0x99, 1})) +
                Page(0x201, 0, {});
    }
    tk::ScriptedMeter meter(kPatient + script);
    meter.Start(line.master());
    drv.Begin();
    ASSERT_EQ(tst::SessionKernel::Open(drv, dev), 1);
    EXPECT_EQ(drv.Scan(dev), c.result) << c.serial;
    EXPECT_TRUE(meter.Wait()) << meter.report();
    drv.ClosePort();
    const std::vector<std::string> lines = tst::KernelLines(drv);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
        << c.serial;
    // Only a concentrator that is known (or adopted) files its clock difference.
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("NEWOBJ=500", 0) == 0; }),
              c.result == 1)
        << c.serial;
  }
}

}  // namespace

// ---- the listing's bound, on the meter clock

// Silent meters share the listing's bound: one answer's time each, not
// TRYCONN silent waits each; the meters left unasked fail the scan.
TEST_F(DaskoScan, SilentMetersEndTheListingWithinItsBound) {
  _devdef* dev = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201 TRYCONN=3 RESP=300");
  std::string script = Head(0x201, time(nullptr)) + Page(0x201, 0, {0x41, 0x42, 0x43, 0x44}) + Page(0x201, 1, {});
  script += MeterAsk(0x201, 0x41) + MeterAsk(0x201, 0x42);
  tk::ScriptedMeter meter(kPatient + script);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }};
  ts::ScopedClock scoped(&clock);
  meter.Start(pty.master());
  d.Begin();
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  line.Follow(&meter);
  d.meterBaud = 9600;
  const uint32_t bound = d.ListingMs(dev, 4);
  // 4 meters × (300 ms and 31 bytes at 9600 Bd): the first meter's three
  // tries take 900 ms, the second's are cut at the bound.
  ASSERT_GT(bound, 1000u);
  ASSERT_LT(bound, 1500u);
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.Scan(dev), -8);
  const uint64_t spent = clock.MonotonicMs() - t0;
  d.ClosePort();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  line.Follow(nullptr);
  // The head and the pages are answered at once.
  EXPECT_LE(spent, bound + 300u);
  EXPECT_GE(spent, bound);
  EXPECT_NE(LastError().find("не опрошено 2 счётчиков"), std::string::npos) << LastError();
  const Msgs msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 0 счётчиков")) << Dump(msgs);
}

// The listing's row in docs/drivers.md is each meter's share rounded up, at
// the default RESP and each speed column.
TEST(DaskoRow, TheWaitsTableShowsEachMetersShare) {
  const char* src = getenv("TESMORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/docs/drivers.md");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string all = text.str();
  const std::regex row(R"(\n\| Dasko: [^|]*\| ([0-9.]+) s \| ([0-9.]+) s \| ([0-9.]+) s \| ([0-9.]+) s \|)");
  ASSERT_TRUE(std::regex_search(all, m, row));
  const int speeds[] = {300, 1200, 2400, 9600};
  for (int c = 0; c < 4; ++c) {
    DaskoDriver d;
    _devdef* dev = d.AddDevInfo(5, "DEVNUM=513");  // RESP 7000
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    d.meterBaud = speeds[c];
    const double shown = std::stod(m[c + 1]) * 1000, share = d.MeterMs(dev);
    EXPECT_GE(shown, share) << speeds[c];
    EXPECT_LT(shown - 10, share) << speeds[c];
  }
}

// ---- the gateway's frames at the meter's speed, and each concentrator's end

namespace {

// The bytes as a send step that hands them over in pieces, as a slow line
// delivers them.
std::string SendInPieces(const std::string& bytes, size_t piece) {
  std::string step = "send";
  for (size_t at = 0; at < bytes.size(); at += piece) step += (at ? " ~2 " : " ") + Hex(bytes.substr(at, piece));
  return step + "\n";
}

}  // namespace

// A listing page of 63 meters is a frame of 263 bytes: at 300 Bd it takes
// 9.6 s, longer than RESP; it begins within RESP and ends within its bytes'
// time, and the listing is read whole.
TEST_F(DaskoScan, AListingPageOf63MetersIsReadAt300Bd) {
  _devdef* dev = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201 RESP=7000");
  std::vector<uint32_t> meters;
  for (uint32_t i = 0; i < 63; ++i) meters.push_back(0x5000 + i);
  std::string page = B({0x90, 0});
  for (uint32_t m : meters) page += Le32(m);
  const std::string frame = tk::DaskoFrame(0x201, 0xFFFF, page);
  ASSERT_EQ(frame.size(), 263u);
  std::string script = Head(0x201, time(nullptr)) + Ask(0x201, B({0x90, 0})) + SendInPieces(frame, 16);
  script += Page(0x201, 1, {});
  for (uint32_t m : meters) script += MeterAsk(0x201, m) + MeterAnswer(0x201, m);
  tk::ScriptedMeter meter(kPatient + script);
  tst::MeterLine line{d};
  // Each byte the driver takes costs its time at 300 Bd (11 bits).
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 36667};
  ts::ScopedClock scoped(&clock);
  meter.Start(pty.master());
  d.Begin();
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  line.Follow(&meter);
  ASSERT_EQ(Receiving::AnswerBaud(d), 300);
  EXPECT_EQ(d.Scan(dev), 1) << LastError();
  d.ClosePort();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  line.Follow(nullptr);
  const Msgs msgs = tst::Drain(d);
  EXPECT_TRUE(Has(msgs, "--- Страница 0 : 63 устройств")) << Dump(msgs);
  EXPECT_TRUE(Has(msgs, "Концентратор 0201 содержит 63 счётчиков")) << Dump(msgs);
}

// Each concentrator's scan ends with its own message and result: the first
// one's failure is not hidden by the second one's success.
TEST_F(DaskoScan, EachConcentratorEndsWithItsOwnResult) {
  _devdef* second = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201");
  _devdef* first = d.AddDevInfo(6, "REVERS=0 RESP=1000 DEVNUM=514 SERNUMB=DASKOPLCII_0202");
  ASSERT_EQ(d.AddDevInfoEx(first), 1);
  // The newest device is scanned first: its clock answer is short.
  std::string script = Ask(0x202, B({0x81})) + Answer(0x202, ClockAnswer(time(nullptr)).substr(0, 7));
  script += Head(0x201, time(nullptr)) + Page(0x201, 0, {});
  tk::ScriptedMeter meter(kPatient + script);
  meter.Start(pty.master());
  const Msgs msgs = Poll(second, 2);
  EXPECT_TRUE(meter.Wait()) << meter.report();
  Msgs ends;
  for (const auto& m : msgs)
    if (m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL) ends.push_back(m);
  ASSERT_GE(ends.size(), 2u) << Dump(msgs);
  EXPECT_EQ(ends[0], std::make_pair(uint32_t{MSG_SESSION_FAIL},
                                    std::string("Session unsucessful, DEV=6 ERR=-23 [-23] Ошибка чтения часов-календаря")))
      << Dump(msgs);
  EXPECT_EQ(ends[1], std::make_pair(uint32_t{MSG_SESSION_OK}, std::string("Session sucessful, DEV=5"))) << Dump(msgs);
}

// A port that does not open ends each concentrator's session with its own
// message, and that message says why, not an empty reason.
TEST_F(DaskoScan, APortThatDoesNotOpenEndsEachConcentratorSayingWhy) {
  kernel.Link("ASYNC/COM:97,SPEED=9600,FRAME=8N1,FLOW=NONE");  // no such line
  _devdef* second = Device("DEVNUM=513 SERNUMB=DASKOPLCII_0201");
  _devdef* first = d.AddDevInfo(6, "REVERS=0 RESP=1000 DEVNUM=514 SERNUMB=DASKOPLCII_0202");
  ASSERT_EQ(d.AddDevInfoEx(first), 1);
  const Msgs msgs = Poll(second, 2);
  Msgs ends;
  for (const auto& m : msgs)
    if (m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL) ends.push_back(m);
  ASSERT_GE(ends.size(), 2u) << Dump(msgs);
  const std::regex said("Session unsucessful, DEV=(5|6) ERR=-21 can't open port; [\\s\\S]+");
  for (const auto& m : ends) {
    EXPECT_EQ(m.first, uint32_t{MSG_SESSION_FAIL}) << m.second;
    EXPECT_TRUE(std::regex_match(m.second, said)) << m.second;
  }
  EXPECT_NE(ends[0].second.substr(0, 26), ends[1].second.substr(0, 26)) << Dump(msgs);
  for (const auto& m : msgs) EXPECT_FALSE(m.first == MSG_WARNING && m.second.empty()) << Dump(msgs);
}
