// The OE-22 terminal dialog: commands by operation, the prompt, writes of
// the gas parameters, the archive windows and the hand-over of the data.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ImageBuilder.h"
#include "OE22Fixture.h"
#include "oe22/OE22.h"

namespace {

using oe22test::Block;
using oe22test::BlockData;
using oe22test::ExpectAcks;

// Runs OE22Data against a peer on a pseudo-terminal and checks the command sent, the return code
// and the last error; PrepareOE is also called directly to check which periods it picks. A
// scripted test makes the device, starts the meter's script, opens the port, runs the operation,
// then waits for the script before closing. The script lists the exchange in order, so it must
// match the dialog step by step. Time runs ten times faster than real, and the window tests set
// the global dayHour themselves because it outlives each test.
uint32_t T(int y, int mo, int d, int h, int mi) { return oe22test::Utc(y, mo, d, h, mi); }

// The prompt served at the first CR, then the command.
std::string Command(const std::string& cmd) { return "expect \"\\r\"\nsend \">\"\nexpect \"" + cmd + "\"\n"; }

// Many tests stop the script right after the command, so this error with result -8 is their
// expected end: the command was accepted as correct, but no transfer was announced.
const char kNoTransfer[] = "[-8] Устройство не перешло в режим передачи";

// op and value go to OE22Data as they stand; result and error are its return value and the text of
// GetLastError afterwards.
struct Case {
  const char* name;
  const char* devstr;
  int op;
  double value;
  std::string script;
  int result;
  std::string error;
};

// A command starts with one hex digit for the address: 11 gives B, while 17, which is 0x11, gives
// 1. A write appends the password directly to the number, so 101.325 with PASSW=77 becomes
// +1.0132E+2 followed by 77. A negative number has one mantissa digit fewer: -3.5 becomes
// -3.500E+0. Rows whose script is only a silence are refused before any command is due.
std::vector<Case> Cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"Address11", "DEVNUM=11", 34, 0, Command("B 34\\r") + "silence 100\n", -8, kNoTransfer},
      {"Address17", "DEVNUM=17", 1, 0, Command("1 01\\r") + "silence 100\n", -8, kNoTransfer},
      {"EventsFromTheImage", "DEVNUM=11", 7, 0, Command("B 34\\r"), -8, kNoTransfer},
      {"GasFromTheImage", "DEVNUM=11", 6, 0, Command("B 34\\r"), -8, kNoTransfer},
      {"EventsAsListing", "DEVNUM=11 FLAGS=8", 7, 0, Command("B 07\\r"), -8, kNoTransfer},
      {"ProgrammingProtocol", "DEVNUM=11", 9, 0, Command("B 09\\r"), -8, kNoTransfer},
      {"WriteConfirmed", "DEVNUM=11 PASSW=77", 31, 101.325, Command("B 31 +1.0132E+277\\r") + "send \"OK!\"\n", 1,
       "[1] Устройство подтвердило команду записи"},
      {"WriteNegative", "DEVNUM=11 PASSW=77", 30, -3.5, Command("B 30 -3.500E+077\\r") + "silence 100\n", -8,
       "[-8] Устройство не подтвердило команду записи"},
      {"WriteSmall", "DEVNUM=11", 32, 0.6812, Command("B 32 +6.8120E-1\\r") + "send \"OK!\"\n", 1,
       "[1] Устройство подтвердило команду записи"},
      {"WriteTooLarge", "DEVNUM=11", 32, 1e12, "silence 300\n", -20,
       "[-20] Неправильное значение парамера 32 '1.000000e+12'"},
      {"WriteNotANumber", "DEVNUM=11", 33, nan, "silence 300\n", -20, "[-20] Непонятное значение парамера 33 'nan'"},
      {"Code2", "DEVNUM=11", 2, 0, "silence 300\n", -14, "[-14] Операция 2 не поддерживается"},
      {"Code10", "DEVNUM=11", 10, 0, "silence 300\n", -14, "[-14] Операция 10 не поддерживается"},
      {"Code29", "DEVNUM=11", 29, 0, "silence 300\n", -14, "[-14] Операция 29 не поддерживается"},
      {"Code36", "DEVNUM=11", 36, 0, "silence 300\n", -14, "[-14] Операция 36 не поддерживается"},
  };
}

// Each case gets its own device, terminal and meter. The destructor of CaseLine waits for the
// script while the case's trace is still in scope, so a script mismatch is reported under the
// right name.
TEST(OE22DialogTable, Commands) {
  tk::TzPin tz("UTC");
  oe22test::QuickClock fast(10);
  ts::ScopedClock scoped(&fast);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    oe22test::CaseLine line(c.devstr, c.script);
    ASSERT_EQ(line.opened, 1);
    EXPECT_EQ(line.d.OE22Data(line.dev, c.op, c.value), c.result);
    EXPECT_EQ(line.LastError(), c.error);
  }
}

class OE22Dialog : public OE22Test {};

// The password goes to the device only: not in the CMD key, the request
// trace, nor the trace of what the device echoes.
TEST_F(OE22Dialog, AWriteKeepsThePasswordOut) {
  // The meter echoes the whole command, password included, so the trace of received bytes is put
  // to the test as well as the request.
  Link("SERNUMB=S DEVNUM=11 PASSW=s3cr");
  Play(Command("B 31 +1.0132E+2s3cr\\r") + "send \"B 31 +1.0132E+2s3cr\\r\\nOK!\"\n");
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 31, 101.325), 1);
  Finish();
  bool cmd = false, request = false, published = false;
  for (auto& [type, text] : Messages()) {
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    // The same four password characters as a hex dump would show them.
    EXPECT_EQ(text.find("73 33 63 72"), std::string::npos) << text;
    cmd |= text.find("KEY=CMD TXT=\"B 31 +1.0132E+2\"") != std::string::npos;
    request |= text == "ЗАПРОС: B 31 +1.0132E+2";
    // The published value is the caller's 101.325, not the 101.32 that the command text carries.
    // Only the start of the line is compared, since the rest holds a time.
    published |= text.rfind("NEWOBJ=6031 DEV=S DEVID=1 NAME=\"Справочник//Запись Содержание CO2\" PERIOD=0 CUR=101.325", 0) == 0;
  }
  EXPECT_TRUE(cmd);
  EXPECT_TRUE(request);
  EXPECT_TRUE(published);
  // The driver's copy of the password must be emptied once the write is over.
  EXPECT_EQ(d.gateSecret[0], 0);
}

// The prompt that comes after 10 s of CR wake-ups is served.
TEST_F(OE22Dialog, APromptAfterTenSecondsIsServed) {
  Link();
  ASSERT_EQ(Open(), 1);
  std::string seen;
  std::thread peer([&] {
    pty.ReadUntil("\r", 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // 10 s on the test's clock
    pty.Write(">");
    seen = pty.ReadUntil("B 34\r", 5000);
  });
  const uint64_t t0 = fast.MonotonicMs();
  EXPECT_EQ(d.OE22Data(dev, 34, 0), -8);
  // The peer thread writes seen, so it must be joined before seen is read below.
  peer.join();
  EXPECT_EQ(LastError(), kNoTransfer);
  // The 10 s before the prompt don't use up the wait for the transfer: after the command the
  // dialog still waits 7 s or more before it gives up.
  EXPECT_GE(fast.MonotonicMs() - t0, 10000u + 7000u);
  EXPECT_NE(seen.find("\r\r"), std::string::npos);  // woken more than once
  EXPECT_EQ(seen.substr(seen.size() - 5), "B 34\r");
  d.ClosePort();
}

// No script is played, so the prompt never comes. The upper bound leaves 4 s on the test clock,
// which is only 0.4 s of real time, for scheduling delays.
TEST_F(OE22Dialog, FifteenSilentSecondsEndTheCall) {
  Link();
  ASSERT_EQ(Open(), 1);
  const uint64_t t0 = fast.MonotonicMs();
  EXPECT_EQ(d.OE22Data(dev, 34, 0), -8);
  const uint64_t spent = fast.MonotonicMs() - t0;
  EXPECT_EQ(LastError(), "[-8] Отсутствует приглашающий символ '>'");
  EXPECT_GE(spent, 15000u);
  EXPECT_LT(spent, 19000u);
  EXPECT_EQ(pty.Read(5, 1000), "\r\r\r\r\r");  // a wake-up every 3 s
  Finish();
}

// ---- archive windows

class OE22Windows : public OE22Test {
 protected:
  // The base SetUp must run first, because it installs the period function that follows dayHour.
  // No terminal is linked here: PrepareOE works without a port, and tests that talk to the meter
  // link one themselves.
  void SetUp() override {
    OE22Test::SetUp();
    dev = d.AddDevInfo(1, "SERNUMB=S DEVNUM=1");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 31;
  }
  // Setting kernelJobs makes PrepareOE serve the queue instead of its default window. With the
  // flag set and no day jobs the day window is 0, while without it the default is 10 days.
  void Jobs(uint32_t id, std::initializer_list<uint32_t> times) {
    p->kernelJobs = 1;
    for (uint32_t t : times) ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  }
  std::vector<uint32_t> Pending(uint32_t id) {
    std::vector<uint32_t> out;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id == id) out.push_back(e.time);
    return out;
  }
};

// At 8:20 the device is taken to be at 8:10. The accounting day then began at 9:00 on the 29th,
// and the hours from 9:00 to 8:00 make 24. The minutes are 8:00 to 8:09, and the days are the 20th
// to the 29th, without the running one. Operation 6 has no window.
TEST_F(OE22Windows, WithoutJobs) {
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  uint32_t from = 0;
  // The accounting day up to the current hour (the device 10 minutes behind).
  EXPECT_EQ(d.PrepareOE(dev, 4, &from), 24);
  EXPECT_EQ(from, T(2015, 6, 29, 9, 0));
  EXPECT_EQ(d.PrepareOE(dev, 3, &from), 10);
  EXPECT_EQ(from, T(2015, 6, 30, 8, 0));
  EXPECT_EQ(d.PrepareOE(dev, 5, &from), 10);
  EXPECT_EQ(from, T(2015, 6, 20, 0, 0));
  EXPECT_EQ(d.PrepareOE(dev, 6, &from), 0);
  // The device's clock an hour ahead: a new accounting day has begun.
  p->clockOffset = 3600;
  // 8:20 plus an hour is past 9:00, so the window shrinks to the single hour that started the new
  // accounting day.
  EXPECT_EQ(d.PrepareOE(dev, 4, &from), 1);
  EXPECT_EQ(from, T(2015, 6, 30, 9, 0));
}

TEST_F(OE22Windows, MinuteJobs) {
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  const uint32_t c = T(2015, 6, 30, 8, 10);  // the device's current minute
  // 1020 minutes are 17 hours, so oldest is 15:10 on the 29th. The window opens one minute later,
  // at 15:11, and its 60 minutes end with 16:10. The job for 16:11 is therefore the first one left
  // for a later request.
  const uint32_t oldest = c - 1020 * 60;
  Jobs(3001, {oldest, oldest + 60, oldest + 60 * 60, oldest + 61 * 60, c});
  uint32_t from = 0;
  EXPECT_EQ(d.PrepareOE(dev, 3, &from), 60);
  EXPECT_EQ(from, oldest + 60);
  // Too old and not yet ended: dropped; outside the window: left queued.
  EXPECT_EQ(Pending(3001), (std::vector<uint32_t>{oldest + 60, oldest + 60 * 60, oldest + 61 * 60}));
}

TEST_F(OE22Windows, HourJobsStayInTheirAccountingDay) {
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  // The hours 7:00 and 8:00 still belong to the accounting day that began on the 28th; 9:00 starts
  // the next one, so the window stops at two hours although the third job is adjacent.
  Jobs(4001, {T(2015, 6, 29, 7, 0), T(2015, 6, 29, 8, 0), T(2015, 6, 29, 9, 0)});
  uint32_t from = 0;
  EXPECT_EQ(d.PrepareOE(dev, 4, &from), 2);
  EXPECT_EQ(from, T(2015, 6, 29, 7, 0));
  EXPECT_EQ(d.PrepareOE(dev, 5, &from), 0);  // no day jobs
}

// A current-value job (time 1) beside dated jobs of its kind: the window
// serves the dated ones first; once none is left, the period running on
// the device's clock, one period long.
TEST_F(OE22Windows, ACurrentValueJobAfterTheDatedOnes) {
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  Jobs(4001, {1, T(2015, 6, 29, 12, 0)});
  uint32_t from = 0;
  EXPECT_EQ(d.PrepareOE(dev, 4, &from), 1);
  EXPECT_EQ(from, T(2015, 6, 29, 12, 0));
  EXPECT_EQ(Pending(4001), (std::vector<uint32_t>{1, T(2015, 6, 29, 12, 0)}));
  // PrepareOE leaves the jobs it picked in the queue, so the test removes the dated one by hand,
  // as if it had been served.
  p->jobs.Del(4001, T(2015, 6, 29, 12, 0));
  EXPECT_EQ(d.PrepareOE(dev, 4, &from), 1);
  EXPECT_EQ(from, T(2015, 6, 30, 8, 0));  // the device 10 minutes behind
  EXPECT_EQ(Pending(4001), std::vector<uint32_t>{1});
}

TEST_F(OE22Windows, NoWorkSendsNothing) {
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  // Only a day job is queued, so the hour and minute operations find no work. That counts as
  // success, result 1, and not as an error.
  Jobs(5001, {T(2015, 6, 29, 0, 0)});
  kernel.LinkPty(pty);
  Play("silence 300\n");
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 4, 0), 1);
  EXPECT_EQ(LastError(), "[1] Работ для почасовых значений нет");
  p->FLAGS |= 8;
  EXPECT_EQ(d.OE22Data(dev, 3, 0), 1);
  EXPECT_EQ(LastError(), "[1] Работ для поминутных значений нет");
  Finish();
}

// flags replaces the device's whole FLAGS value, and jobs are queued under id before op is run.
struct Archive {
  const char* name;
  uint32_t flags;
  int op;
  uint32_t id;
  std::vector<uint32_t> jobs;
  const char* command;
};

TEST_F(OE22Windows, ArchiveCommands) {
  // Midnight keeps the hours 8:00 to 12:00 in one accounting day; a day starting at 9:00 would cut
  // the first window after one hour.
  oe22test::dayHour = 0;
  const uint32_t h8 = T(2015, 6, 30, 8, 0);
  // The number after the slash is the span from the first job to the last, gaps included: minutes
  // 8:00, 8:01 and 8:04 ask for 05. The hourly image command names only its starting hour and
  // carries no count.
  const std::vector<Archive> cases = {
      {"Hours", 8, 4, 4001, {h8, h8 + 3600, h8 + 7200, h8 + 10800, h8 + 14400}, "1 04 30-06-15 08/05\\r"},
      {"HourImage", 3, 4, 4001, {h8, h8 + 3600}, "1 35 30 06 15 08\\r"},
      {"Minutes", 8, 3, 3002, {h8, h8 + 60, h8 + 240}, "1 03 30-06-15 08:00/05\\r"},
      {"Days", 8, 5, 5001, {T(2015, 6, 25, 0, 0), T(2015, 6, 29, 0, 0)}, "1 05 25-06-15 00/05\\r"},
      // A current-value job (time 1) asks the period running on the
      // device's clock (10 minutes behind: 14:10), not one of 1970.
      {"HoursOfNow", 8, 4, 4001, {1}, "1 04 30-06-15 14/01\\r"},
      {"HourImageOfNow", 3, 4, 4001, {1}, "1 35 30 06 15 14\\r"},
      {"MinutesOfNow", 8, 3, 3001, {1}, "1 03 30-06-15 14:10/01\\r"},
      {"DaysOfNow", 8, 5, 5001, {1}, "1 05 30-06-15 00/01\\r"},
  };
  kernel.LinkPty(pty);
  std::string script;
  for (const Archive& a : cases) script += Command(a.command) + "silence 50\n";
  Play(script);
  ASSERT_EQ(Open(), 1);
  for (const Archive& a : cases) {
    SCOPED_TRACE(a.name);
    // The fast clock moves on during each case's timeout, so the wall time is set back to keep the
    // "now" cases at 14:10 on the device.
    fast.SetWall(T(2015, 6, 30, 14, 20));
    p->FLAGS = a.flags;
    // A failed request leaves its jobs queued, and they would widen the next case's window.
    p->jobs.Destroy();
    for (uint32_t t : a.jobs) ASSERT_EQ(d.QueAdd(dev, a.id, t), 1);
    p->kernelJobs = 1;
    EXPECT_EQ(d.OE22Data(dev, a.op, 0), -8);
    EXPECT_EQ(LastError(), kNoTransfer);
  }
  Finish();
}

// ---- the transfer and the hand-over

std::string Announce(const std::string& cmd) { return Command(cmd) + "send \"XMODEM CRC\\r\\n>\"\nexpect \"C\"\n" + ExpectAcks(20); }

// A transfer that ends before its first block gives -4, and no decoder is called.
TEST_F(OE22Dialog, NoBlocksIsAFailure) {
  Link();
  Play(Announce("B 01\\r") + "send <EOT>\nexpect <NAK>\nexpect <ACK>\n");
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 1, 0), -4);
  EXPECT_TRUE(d.calls.empty());
  Finish();
}

TEST_F(OE22Dialog, AListingGoesToItsDecoder) {
  Link();
  fast.SetWall(T(2015, 6, 30, 12, 0));
  Play(Announce("B 09\\r") + Block(1, BlockData(1)) + Block(2, BlockData(2)) +
       "send <EOT>\nexpect <NAK>\nexpect <ACK>\nsend \"OK!\\r\\n>\"\n");
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 9, 0), 1);
  ASSERT_EQ(d.calls.size(), 1u);
  // The decoder is replaced by a recorder here, so the block contents don't matter. The twelve
  // characters are the operation and the block count; the request time follows them.
  EXPECT_EQ(d.calls[0].substr(0, 12), "Listing 9 2 ");
  const uint32_t requested = static_cast<uint32_t>(std::stoul(d.calls[0].substr(12)));
  // The request time is read from the running clock, so it can only be checked within a margin.
  EXPECT_NEAR(requested, T(2015, 6, 30, 12, 0), 60);
  bool speed = false;
  for (auto& [type, text] : Messages()) speed |= type == MSG_INFO && text.rfind("=== 2 blocks, ", 0) == 0;
  EXPECT_TRUE(speed);
  Finish();
}

// An hourly image that breaks off after 30 blocks is still decoded.
TEST_F(OE22Dialog, ABrokenHourlyTransferKeepsItsBlocks) {
  Link("SERNUMB=S DEVNUM=11");
  dev->RESP = 1000;
  oe22test::dayHour = 9;
  fast.SetWall(T(2015, 6, 30, 8, 20));
  std::string blocks;
  // The meter sends its blocks without waiting for each answer; the 20 ACKs are collected in one
  // go after block 20. Ten more blocks follow, then silence without an EOT.
  for (int i = 1; i <= 20; ++i) blocks += Block(i, BlockData(i));
  blocks += ExpectAcks(20);
  for (int i = 21; i <= 30; ++i) blocks += Block(i, BlockData(i));
  Play(Announce("B 35 29 06 15 09\\r") + blocks + "silence 200\n");
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(d.OE22Data(dev, 4, 0), 1);
  EXPECT_EQ(d.calls, (std::vector<std::string>{"Hourly 30"}));
  Finish();
}

// The whole dialog with lrzsz's sx sending an ЛА image.
TEST_F(OE22Dialog, IdentificationImageThroughSx) {
  OE22_NEED_SX()
  tk::TempDir dir;
  const std::string file = dir.file("image.bin");
  const oe22test::ImageBuilder image = oe22test::LaImage();
  const auto& img = image.bytes();
  // The temporary stream is closed at the end of this statement, so the file is complete before sx
  // opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<long>(img.size()));
  Link(("SERNUMB=OE22_001234 DEVNUM=11 PATH=" + dir.path() + "/out").c_str());
  CreatePath(p->PATH);
  fast.SetWall(T(2015, 6, 30, 12, 0));
  ASSERT_EQ(Open(), 1);
  std::thread peer([&] {
    pty.ReadUntil("\r", 5000);
    pty.Write(">");
    pty.ReadUntil("B 34\r", 10000);
    // sx is started before the transfer is announced and gets 100 ms to come up. From here until
    // Wait returns it owns the terminal's master side, so the peer must not read from it.
    oe22test::Sx sx(pty.master(), file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Write("XMODEM CRC\r\n>");
    EXPECT_EQ(sx.Wait(), 0);
    pty.Write("OK!\r\n>");
  });
  // The recording driver overrides only the listing and hourly decoders, so operation 34 really
  // decodes the image.
  EXPECT_EQ(d.OE22Data(dev, 34, 0), 1) << LastError();
  peer.join();
  int logs = 0;
  for (auto& [type, text] : Messages()) logs += type == MSG_KERNEL && text.rfind("LOGS=1 LOGTYPE=", 0) == 0;
  EXPECT_EQ(logs, 3);
  EXPECT_EQ(p->DEVTYPE, 2);
  d.ClosePort();
}

}  // namespace
