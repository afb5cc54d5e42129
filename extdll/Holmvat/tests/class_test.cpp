// Class reads and their decoders: lengths and checksums, the reference
// objects, the identification, the meter's clock, power states and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <string>
#include <thread>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "MeterClock.h"
#include "MemoryLine.h"
#include "MeterLine.h"
#include "TzPin.h"

namespace {

using hv::Frame;
using hv::Hex;
using hv::Packet;
using hv::Summed;

using Msgs = std::vector<std::pair<uint32_t, std::string>>;

class HolmvatClass : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=ABB0012345678");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = HolmvatDriver::Plc(dev);
    p->type = ALPHA_TYPE5;
    tst::Drain(d);
  }
  int Decode(uint8_t cls, const std::string& data) {
    return d.DecodeClass(dev, cls, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  static int Count(const Msgs& m, const std::string& part) {
    return static_cast<int>(std::count_if(m.begin(), m.end(), [&](auto& e) { return e.second.find(part) != std::string::npos; }));
  }

  tst::TzPin tz{"UTC"};
  ts::FakeClock clock{1710500000};
  ts::ScopedClock use{&clock};
  HolmvatDriver d;
  _devdef* dev = nullptr;
  HolmvatPlc* p = nullptr;
};

std::string Bytes(size_t n, char fill = '\0') { return std::string(n, fill); }

TEST_F(HolmvatClass, Class0LengthsAndChecksum) {
  EXPECT_EQ(Decode(0, Summed(Bytes(15))), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class0 lenght");
  std::string c0 = Summed(Bytes(40));
  c0[0] = static_cast<char>(c0[0] + 1);  // the sum becomes 0x00
  c0[39] = static_cast<char>(c0[39] - 2);  // and now 0xFE
  EXPECT_EQ(Decode(0, c0), -10);
  EXPECT_EQ(LastError(), "[-10] Class0 checksum error");
  EXPECT_TRUE(tst::KernelLines(d).empty());
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(Decode(0, Summed(Bytes(40))), -10);
  EXPECT_EQ(Decode(0, Summed(Bytes(15))), 1);
}

TEST_F(HolmvatClass, Class0PublishesTheConstants) {
  std::string c0 = Bytes(40);
  c0.replace(0, 3, "\x01\x23\x45");  // UKH 12345 / 1000
  c0[3] = 0x16;  // UPR 16
  c0.replace(4, 5, std::string("\x00\x00\x07\x20\x00", 5));  // UKE 72000 / 10^6
  c0[9] = 15;  // INTNORM, minutes
  c0[10] = 2;
  c0[11] = 0x02;
  c0[12] = 0x03;
  ASSERT_EQ(Decode(0, Summed(c0)), 1);
  EXPECT_DOUBLE_EQ(p->UKH, 12.345);
  EXPECT_EQ(p->UPR, 16);
  EXPECT_DOUBLE_EQ(p->UKE, 0.072);
  EXPECT_EQ(p->DPLOCE, 2);
  EXPECT_EQ(p->DPLOCD, 3);
  const auto lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5],
            "NEWOBJ=605 DEV=ABB0012345678 DEVID=1 NAME=\"Справочник//INTNORM - длина интервала в норм.режиме\" "
            "UNIT=\"s\" CUR=900 TM=1710500000 ATTR=1");
  EXPECT_NE(lines[0].find("NEWOBJ=600 "), std::string::npos);
  EXPECT_NE(lines[0].find("UNIT=\"Wh\" CUR=12.345 "), std::string::npos);
  EXPECT_EQ(lines[3].find("UNIT="), std::string::npos);
}

TEST_F(HolmvatClass, Class2ByGroup1) {
  std::string c2 = Bytes(64);
  c2.replace(0, 5, std::string("\x00\x12\x34\x56\x78", 5));
  c2.replace(5, 14, "ACCOUNT-000001");
  c2[53] = static_cast<char>(0x80);
  c2[54] = 0x40;
  EXPECT_EQ(Decode(2, Summed(c2)), 1);
  EXPECT_STREQ(p->serial, "ABB0012345678");
  EXPECT_STREQ(p->ACCTID, "ACCOUNT-000001");
  EXPECT_EQ(p->blkcf[0], 0x80);
  EXPECT_EQ(p->blkcf[2], 0);
  EXPECT_EQ(Count(tst::Drain(d), "BlkCf[0..3] = 80 40 00 00"), 1);
  // Four TOU blocks need the whole identification.
  p->GROUP1 = 4;
  EXPECT_EQ(Decode(2, Summed(c2)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class2 lenght");
  c2.resize(104);
  c2[84] = 3;
  EXPECT_EQ(Decode(2, Summed(c2)), 1);
  EXPECT_EQ(p->blkcf[2], 3);
  // Without the four blocks the bytes read must be there.
  p->GROUP1 = 0;
  EXPECT_EQ(Decode(2, Summed(Bytes(54))), -10);
}

TEST_F(HolmvatClass, Class2RefusesAnotherMeter) {
  std::string c2 = Bytes(52);
  c2.replace(0, 5, std::string("\x00\x00\x00\x00\x09", 5));
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(Decode(2, Summed(c2)), -2);
  EXPECT_STREQ(p->serial, "");
  const auto lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NEWDEV=ABB0000000009 TYPE=ABBEA NAME=\"ABB0000000009\"");
}

TEST_F(HolmvatClass, Class8HoldsItsBytes) {
  EXPECT_EQ(Decode(8, Bytes(7)), -10);
  std::string c8 = Bytes(8);
  c8[4] = 4;
  EXPECT_EQ(Decode(8, c8), 1);
  EXPECT_EQ(p->GROUP1, 4);
}

std::string Class9(const std::string& meterTime, const std::string& pstart = std::string(6, '\0'),
                   const std::string& pend = std::string(6, '\0')) {
  std::string c9 = Bytes(48);
  c9.replace(12, 6, pstart);
  c9.replace(18, 6, pend);
  c9.replace(27, 6, meterTime);
  c9.replace(38, 3, "\x24\x03\x01");  // DATREP
  return c9;
}

TEST_F(HolmvatClass, Class9ClockAndPowerStates) {
  EXPECT_EQ(Decode(9, Bytes(47)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class09 lenght");
  // The meter is 30 s ahead; no power outage recorded.
  ASSERT_EQ(Decode(9, Class9(std::string("\x24\x03\x15\x10\x53\x50", 6))), 1);
  EXPECT_EQ(p->clockOffset, 30);
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_EQ(p->DATREP, 1709251200u);
  auto lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("NEWOBJ=500 ", 0), 0u) << lines[0];
  // An outage from 09:00 to 09:05.
  p->clockKnown = 0;
  ASSERT_EQ(Decode(9, Class9(std::string("\x24\x03\x15\x10\x53\x50", 6), std::string("\x24\x03\x15\x09\x00\x00", 6),
                             std::string("\x24\x03\x15\x09\x05\x00", 6))),
            1);
  lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 3u);
  const uint32_t id = CalcMemInd(9, 1, 0);
  EXPECT_EQ(lines[1], "NEWOBJ=" + std::to_string(id) +
                          " DEV=ABB0012345678 DEVID=1 NAME=\"Разное//Питание устройства\" PERIOD=0 ARC=0 "
                          "TM=1710493200 ATTR=1");
  EXPECT_NE(lines[2].find(" ARC=1 TM=1710493500 "), std::string::npos);
}

TEST_F(HolmvatClass, Class9WithoutAValidTime) {
  // Month 13 and 31 February: no clock difference, no power state.
  ASSERT_EQ(Decode(9, Class9(std::string("\x24\x13\x15\x10\x53\x50", 6), std::string("\x24\x02\x31\x09\x00\x00", 6))),
            1);
  EXPECT_EQ(p->clockKnown, 0u);
  EXPECT_TRUE(tst::KernelLines(d).empty());
}

TEST_F(HolmvatClass, Class10AndClass14) {
  EXPECT_EQ(Decode(10, Bytes(23)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class10 length");
  EXPECT_EQ(Decode(10, Bytes(24)), 1);
  std::string c14 = Bytes(36);
  c14[18] = 15;  // LPLEN
  c14[27] = 2;   // LPSCALE
  c14[19] = 1;
  c14[22] = 1;
  c14[0] = static_cast<char>(128);
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(Decode(14, Summed(Bytes(42))), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class14 lenght");
  ASSERT_EQ(Decode(14, Summed(c14)), 1);
  EXPECT_EQ(p->LPLEN, 15);
  EXPECT_EQ(p->NChan, 2);
  EXPECT_EQ(p->blkcf[0], 128);
  const auto m = tst::Drain(d);
  EXPECT_EQ(Count(m, "tblkcf[0]=80 block 1 (kWh delivered)"), 1);
  EXPECT_EQ(Count(m, "NEWOBJ=607 "), 1);
  EXPECT_EQ(Count(m, "CUR=900 "), 1);
}

TEST_F(HolmvatClass, Type5EventLog) {
  // Three records of seven bytes and one byte left over.
  std::string log;
  log += '\x00' + std::string("\x24\x03\x14\x08\x00\x00", 6);
  log += '\x01' + std::string("\x24\x03\x14\x08\x10\x00", 6);
  log += '\x09' + std::string("\x24\x03\x14\x09\x00\x00", 6);
  log += '\xAA';
  ASSERT_EQ(Decode(16, log), 1);
  const auto m = tst::Drain(d);
  EXPECT_EQ(Count(m, "3 записей в EVENT LOG:"), 1);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=9 TM=1710406800 TEXT=\"Событие №9\""), 1);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=0 TM=1710403200 TEXT=\"Исчезновение питания\""), 1);
  EXPECT_EQ(Count(m, "NAME=\"Разное//Питание устройства\""), 2);
  EXPECT_EQ(Count(m, " ARC=1 TM=1710403800 "), 1);
  EXPECT_EQ(Count(m, "NAME=\"Графики нагрузки//Чтение ЖС\" PERIOD=0 ARC=1 TM=1710500000"), 1);
}

TEST_F(HolmvatClass, Type123OutagesAndClockChanges) {
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(Decode(16, Bytes(47)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class16d length");
  std::string c16 = Bytes(48);
  c16.replace(0, 6, std::string("\x24\x03\x14\x08\x00\x00", 6));
  c16.replace(6, 6, std::string("\x24\x03\x14\x08\x10\x00", 6));
  ASSERT_EQ(Decode(16, c16), 1);
  auto m = tst::Drain(d);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=0 TM=1710403200 TEXT=\"Исчезновение питания\""), 1);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=1 TM=1710403800 TEXT=\"Питание восстановлено\""), 1);
  EXPECT_EQ(Count(m, "DEVLOGS="), 2);

  EXPECT_EQ(Decode(15, Bytes(15)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class15d length");
  std::string c15 = Bytes(56);
  c15.replace(44, 6, std::string("\x24\x03\x14\x08\x00\x00", 6));
  c15.replace(50, 6, std::string("\x24\x03\x14\x08\x00\x30", 6));
  ASSERT_EQ(Decode(15, c15), 1);
  m = tst::Drain(d);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=2 TM=1710403200 TEXT=\"Время перед изменением\""), 1);
  EXPECT_EQ(Count(m, "DEVLOGS=1 LEV=1 CODE=3 TM=1710403230 TEXT=\"Установлено новое время\""), 1);
}

TEST_F(HolmvatClass, Type5Class15AndShortClass33) {
  EXPECT_EQ(Decode(15, Summed(Bytes(15))), 1);
  EXPECT_EQ(Decode(15, Bytes(15)), -10);
  EXPECT_EQ(LastError(), "[-10] Class15 checksum error");
  EXPECT_EQ(Decode(33, Bytes(10)), 1);
  EXPECT_EQ(LastError(), "[1] Unsupported Class33 length");
  EXPECT_EQ(Count(tst::Drain(d), "rspeed="), 0);
  EXPECT_EQ(Decode(33, Bytes(64, 'x')), 1);
  EXPECT_EQ(Count(tst::Drain(d), "rspeed=120 devnum=120"), 1);
  // A class without a decoder, and a device before its sign-on.
  EXPECT_EQ(Decode(40, ""), 1);
  p->type = 0;
  EXPECT_EQ(Decode(0, ""), 1);
}

// ---- through the link

class HolmvatClassRead : public hv::HolmvatTest {};

TEST_F(HolmvatClassRead, ReadsAndDecodes) {
  std::string c0 = Bytes(40);
  c0[9] = 15;
  const auto Bad = [](std::string packet) {
    packet.back() = static_cast<char>(packet.back() ^ 1);
    return packet;
  };
  const std::string more = "expect " + Hex(Frame("\x81")) + "\n";
  const std::string class10 = "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x0A", 7))) + "\n";
  const std::string whole10 =
      "send " + Hex(Packet(Bytes(16), false)) + "\n" + more + "send " + Hex(Packet(Bytes(8), true)) + "\n";
  Open("SERNUMB=A1 TRYCONN=2 RESP=300",
       "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x00", 7))) + "\nsend " + Hex(Packet(hv::Summed(c0), true)) +
           "\n"
           // A NAK of the class.
           "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x09", 7))) + "\nsend " +
           Hex(Frame(std::string("\x05\x03\x00", 3))) +
           "\n"
           // Silence twice: the last failure comes back.
           "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x10", 7))) + "\n" +
           "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x10", 7))) + "\n" +
           // Class 10 in two packets: a bad first packet, then a bad second
           // one; each time the next try is read whole.
           class10 + "send " + Hex(Bad(Packet(Bytes(16), false))) + "\n" + class10 + whole10 + class10 + "send " +
           Hex(Packet(Bytes(16), false)) + "\n" + more + "send " + Hex(Bad(Packet(Bytes(8), true))) + "\n" +
           class10 + whole10);
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 0), 1);
  EXPECT_EQ(p->INTNORM, 15);
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 9), -18);
  EXPECT_EQ(LastError(), "[-18] NAK(3)");
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 16), -8);
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 10), 1);
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 10), 1);
  const auto m = Messages();
  EXPECT_TRUE(Has(m, " - answ Stat=0x00 Len=40 crc=00FF"));
  EXPECT_TRUE(Has(m, " NAK(3)"));
}

// A meter whose class answer never ends: after every packet it asks for
// more, each byte 200 ms on the line (a trickling gateway), so the answer's
// deadline passes. With TRYCONN=5 the class is asked for once
// and the read ends within one answer's deadline, with the error of an
// answer that did not end, nothing kept and one line naming the time the
// answer took; the class is not asked for again in the session.
TEST(HolmvatEndlessClass, ATricklingAnswerIsAskedOnce) {
  tst::SessionKernel kernel;
  tk::Pty pty;
  hv::Recorder d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=A1 TRYCONN=5 RESP=5000 METERBAUD=9600");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  HolmvatDriver::Plc(dev)->type = ALPHA_TYPE5;
  kernel.LinkPty(pty);
  const std::string request = Frame(std::string("\x05\x00\x00\x00\x00\x00\x0B", 7));
  std::string script = hv::kPatient + "expect " + Hex(request) + "\n";
  const std::string packet =
      "send " + Hex(Packet(std::string(16, '\x5A'), false)) + "\nexpect " + Hex(Frame("\x81")) + "\n";
  for (int i = 0; i < 1100; ++i) script += packet;
  tk::ScriptedMeter meter(script);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&] { return line.Quiet(); }, [&] { return d.bytesTaken.load(); }, 200000};
  tk::UseClock use{&clock};
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(&meter);
  // One answer's deadline: two time-outs, a turnaround per packet and the
  // longest answer with its packets' framing and requests, at the speed the
  // framework takes for the line.
  const uint32_t deadline = Receiving::AnswerLimit(d, 2 * 5000 + 1026 * 100, 65536 + 1026 * 11);

  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 11), -10);
  const uint64_t spent = clock.MonotonicMs() - t0;
  // Past the deadline by at most the bytes of the last read: the meter
  // clock charges them when they are taken, all at once.
  EXPECT_LE(spent, deadline + 23 * 200 + 1000u);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_EQ(std::string(text), "[-10] Ответ длиннее 65536 байт");
  EXPECT_TRUE(d.published.empty());
  std::vector<std::string> said;
  for (auto& [type, t] : tst::Drain(d))
    if (t.find("Ответ не закончился") != std::string::npos) said.push_back(t);
  ASSERT_EQ(said.size(), 1u);
  // "... за N мс, ...": the time the answer took.
  const size_t at = said[0].find("за ");
  ASSERT_NE(at, std::string::npos);
  const uint64_t named = std::strtoull(said[0].c_str() + at + 3, nullptr, 10);
  EXPECT_LE(named, spent);
  EXPECT_GE(named + 1000, spent);

  // Asked for again in the session: refused at once, nothing sent.
  const uint64_t given = line.Given();
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 11), -10);
  EXPECT_EQ(line.Given(), given);
  // The meter took one class request.
  for (int i = 0; i < 5000 && meter.BytesRead() < line.Given(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string got = meter.received();
  size_t requests = 0;
  for (size_t k = got.find(request); k != std::string::npos; k = got.find(request, k + 1)) ++requests;
  EXPECT_EQ(requests, 1u) << meter.report();
  line.Follow(nullptr);
  meter.Stop();
  meter.Wait(5000);
  d.ClosePort();
}

// A meter whose class answers break off: each try's answer runs for 60 % of
// an answer's deadline (each byte 200 ms on the line), then a packet with a
// bad check. With TRYCONN=5 the tries share one bound: the second try ends
// at what is left of it, as an answer that did not end, and one line names
// the time the whole request took.
TEST(HolmvatEndlessClass, BrokenAnswersShareOneBound) {
  tst::SessionKernel kernel;
  tk::Pty pty;
  hv::Recorder d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=A1 TRYCONN=5 RESP=5000 METERBAUD=9600");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  HolmvatDriver::Plc(dev)->type = ALPHA_TYPE5;
  kernel.LinkPty(pty);
  d.curDev = dev;  // the bounds below at the device's METERBAUD, as its session reckons them
  // An answer's deadline as above; the request's ten bytes on the line.
  const uint32_t deadline = Receiving::AnswerLimit(d, 2 * 5000 + 1026 * 100, 65536 + 1026 * 11);
  const uint64_t bound = deadline + 5 * Receiving::AnswerLimit(d, 0, 10) + 4 * 5000;
  const std::string request = Frame(std::string("\x05\x00\x00\x00\x00\x00\x0B", 7));
  const std::string packet = Packet(std::string(16, '\x5A'), false);
  std::string bad = Packet(std::string(16, '\x5A'), true);
  bad.back() = static_cast<char>(bad.back() ^ 1);
  const uint64_t perPacket = packet.size() * 200;  // ms
  const uint64_t n = deadline * 6 / 10 / perPacket;
  const std::string more = "expect " + Hex(Frame("\x81")) + "\n";
  std::string script = hv::kPatient;
  for (int attempt = 0; attempt < 2; ++attempt) {
    script += "expect " + Hex(request) + "\n";
    for (uint64_t i = 0; i < (attempt + 1) * n; ++i) script += "send " + Hex(packet) + "\n" + more;
    script += "send " + Hex(bad) + "\n";
  }
  tk::ScriptedMeter meter(script);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&] { return line.Quiet(); }, [&] { return d.bytesTaken.load(); }, 200000};
  tk::UseClock use{&clock};
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(&meter);

  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 11), -10);
  const uint64_t spent = clock.MonotonicMs() - t0;
  EXPECT_LE(spent, bound + perPacket + 1000);
  EXPECT_TRUE(d.published.empty());
  const auto m = tst::Drain(d);
  int unended = 0;
  std::string summary;
  for (auto& [type, t] : m) {
    unended += t.find("Ответ не закончился") != std::string::npos;
    if (t.find("Класс 11 не прочитан: попыток 2, ") != std::string::npos) summary = t;
  }
  EXPECT_EQ(unended, 1);
  ASSERT_FALSE(summary.empty());
  const uint64_t named = std::strtoull(summary.c_str() + summary.rfind(", ") + 2, nullptr, 10);
  EXPECT_LE(named, spent);
  EXPECT_GE(named + 1000, spent);
  for (int i = 0; i < 5000 && meter.BytesRead() < line.Given(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string got = meter.received();
  size_t requests = 0;
  for (size_t k = got.find(request); k != std::string::npos; k = got.find(request, k + 1)) ++requests;
  EXPECT_EQ(requests, 2u) << meter.report();
  line.Follow(nullptr);
  meter.Stop();
  meter.Wait(5000);
  d.ClosePort();
}

// A memory line whose meter sends part of its answer late: each later part
// comes once the clock reached its tick.
class LateLine : public MemoryLine<HolmvatDriver> {
 public:
  int Vread(void* buf, int n) override {
    Arrive();
    return MemoryLine<HolmvatDriver>::Vread(buf, n);
  }
  int Vstat(int what) override {
    Arrive();
    return MemoryLine<HolmvatDriver>::Vstat(what);
  }
  void Later(uint64_t atMs, const std::string& bytes) { later_.emplace_back(atMs, bytes); }

 private:
  void Arrive() {
    const uint64_t now = ts::GetClock().MonotonicMs();
    while (!later_.empty() && later_.front().first <= now) {
      rx.insert(rx.end(), later_.front().second.begin(), later_.front().second.end());
      later_.pop_front();
    }
  }
  std::deque<std::pair<uint64_t, std::string>> later_;
};

// A class answer whose packet breaks off (its rest comes 1.5 s after its
// start, past the packet's own time at 9600 Bd) is cut. Its rest, bytes
// that look like a packet's start, is thrown away before the next try's
// request (answered 300 ms later), so that try reads its own answer: two
// requests, the class read, the bytes thrown away said; no request goes
// before the rest came.
TEST(HolmvatCutAnswer, TheRestOfACutPacketIsThrownAwayBeforeTheNextTry) {
  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{1710500000};
  ts::ScopedClock use{&clock};
  LateLine d;
  _devdef* dev = d.OneDevice("SERNUMB=A1 TRYCONN=3 RESP=1000 REVERS=0 METERBAUD=9600");
  ASSERT_NE(dev, nullptr);
  HolmvatDriver::Plc(dev)->type = ALPHA_TYPE5;
  const std::string request = Frame(std::string("\x05\x00\x00\x00\x00\x00\x08", 7));
  const std::string cut = Packet(std::string(8, '\x02'), true);
  const std::string good = Packet("\x11\x12\x13\x14\x15\x16\x17\x18", true);
  std::vector<uint64_t> asked;
  uint64_t restAt = 0;
  d.answer = [&](const std::string& written) {
    if (written != request) return std::string();
    asked.push_back(clock.MonotonicMs());
    if (asked.size() > 1) {
      d.Later(clock.MonotonicMs() + 300, good);
      return std::string();
    }
    restAt = clock.MonotonicMs() + 1500;
    d.Later(restAt, cut.substr(6));
    return cut.substr(0, 6);
  };
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 8), 1);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1], restAt);
  const auto m = tst::Drain(d);
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](auto& e) {
    return e.second.find("Выброшено " + std::to_string(cut.size() - 6) + " байт") != std::string::npos;
  }));
}

// A meter that goes on past the longest answer at the line's speed, to a
// class read and to the profile reads of both meter types: 64 KiB, or for a
// type-5 profile longer than that the day records asked for and one more
// (64 days of eight channels at 5 minutes: 5 + 65 x 4,614 bytes, within
// docs/drivers.md's 14.7 minutes at 9600 Bd). With TRYCONN=5 the class is asked
// for once, the read ends with the error of an answer that did not end and
// one line saying so; asked for again in the session it is refused at once.
TEST(HolmvatEndlessClass, AnAnswerPastTheLongestIsAskedOnce) {
  struct Read {
    const char* name;
    uint32_t type;
    int channels, lplen;
    int (*run)(HolmvatDriver&, _devdef*);
    int packets;  // of 127 data bytes, until more than the longest is held
  };
  const Read reads[] = {
      {"Class11", ALPHA_TYPE5, 2, 15, [](HolmvatDriver& d, _devdef* dev) { return d.ReadClass(dev, 0, 0, 11); },
       516},
      {"ProfileDays", ALPHA_TYPE5, 2, 15, [](HolmvatDriver& d, _devdef* dev) { return d.ReadLP(dev, NowSec() - 86400); },
       516},
      {"ProfileOf64Days", ALPHA_TYPE5, 8, 5,
       [](HolmvatDriver& d, _devdef* dev) { return d.ReadLP(dev, NowSec() - 63 * 86400); }, 2362},
      {"ProfileStream", ALPHA_TYPE123, 2, 15,
       [](HolmvatDriver& d, _devdef* dev) { return d.ReadLPBlocks(dev, NowSec() - 86400); }, 516},
  };
  tk::TzPin tz{"UTC"};
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    MemoryLine<HolmvatDriver> d;
    _devdef* dev = d.OneDevice("SERNUMB=A1 TRYCONN=5 RESP=1000 REVERS=0");
    ASSERT_NE(dev, nullptr);
    HolmvatPlc* p = HolmvatDriver::Plc(dev);
    p->type = read.type;
    p->NChan = read.channels;
    for (int c = 0; c < read.channels; ++c) p->IOFLG[c] = 1;
    p->LPLEN = read.lplen;
    const std::string packet = Packet(std::string(127, '\x5A'), false);
    int requests = 0, packets = 0;
    uint64_t given = 0;
    std::vector<std::pair<uint32_t, std::string>> messages;
    d.answer = [&](const std::string& written) {
      for (auto& m : tst::Drain(d)) messages.push_back(std::move(m));
      const bool request = written.rfind(std::string("\x02\x05", 2), 0) == 0;
      requests += request;
      if (!request && written != Frame("\x81")) return std::string();
      ++packets;
      given += packet.size();
      return packet;
    };
    // A byte at 9600 Bd with a parity bit: eleven bits.
    tk::MeterClock clock{[&d] { return d.rx.empty(); }, [&] { return given - d.rx.size(); }, 1146};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(read.run(d, dev), -10);
    EXPECT_LE(clock.MonotonicMs() - t0, 14.7 * 60000);
    EXPECT_EQ(read.run(d, dev), -10);
    for (auto& m : tst::Drain(d)) messages.push_back(std::move(m));
    EXPECT_EQ(requests, 1);
    // The header and the packets' data pass the longest: no more is asked for.
    EXPECT_EQ(packets, read.packets);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](auto& m) { return m.second.find("Ответ не закончился") != std::string::npos; }),
              1);
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto& m) {
      return m.second.find("ответ не закончился, повторно не запрашивается") != std::string::npos;
    }));
  }
}

// docs/drivers.md's table of waits, its Holmvat rows in minutes at each speed:
// no bound the code sets passes them. A class read's tries share one bound
// (TRYCONN 5, 1 and 100); a type-5 profile of 64 days of eight channels at
// 5 minutes is one request; a type-123 profile two, each once.
TEST(HolmvatWaits, TheReadmesRowsHoldTheCodesBounds) {
  struct Row {
    long baud;
    double class5, class1, class100, type5, type123;
  };
  const Row rows[] = {{300, 49.2, 48.9, 57.7, 3.72 * 60, 97.7},
                      {1200, 14.0, 13.7, 22.1, 61.7, 27.3},
                      {2400, 8.1, 7.8, 16.1, 34.9, 15.5},
                      {9600, 3.7, 3.4, 11.7, 14.7, 6.7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.baud);
    MemoryLine<HolmvatDriver> d;
    const std::string config = "SERNUMB=A1 METERBAUD=" + std::to_string(row.baud);
    ASSERT_NE(d.OneDevice(config.c_str()), nullptr);
    ASSERT_EQ(d.Resp(), 5000u);
    const uint64_t request = Receiving::AnswerLimit(d, 0, 10);
    const auto classRead = [&](int tries) {
      return d.DataAnswerLimit() + static_cast<uint64_t>(tries - 1) * d.Resp() + static_cast<uint64_t>(tries) * request;
    };
    EXPECT_LE(classRead(5), row.class5 * 60000);
    EXPECT_LE(classRead(1), row.class1 * 60000);
    EXPECT_LE(classRead(100), row.class100 * 60000);
    // The days asked and one more, after the answer's header.
    EXPECT_LE(d.DataAnswerLimit(5 + 65 * 4614) + request, row.type5 * 60000);
    EXPECT_LE(2 * (d.DataAnswerLimit() + request), row.type123 * 60000);
  }
}


class HolmvatClassOnTheLine : public hv::HolmvatTest {
 protected:
  tst::TzPin tz{"UTC"};
};

// At 300 Bd the class-9 answer is two seconds on the line: the meter's clock
// it carries is the time it was asked at, so a meter on the computer's time
// shows no difference.
TEST_F(HolmvatClassOnTheLine, TheClockIsComparedWithTheTimeItWasAskedAt) {
  const uint32_t asked = 1710500000;  // 2024-03-15 10:53:20
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 36667, asked};
  tk::UseClock use{&clock};
  Open("SERNUMB=ABB0012345678 RESP=3000",
       "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00\x09", 7))) + "\n" +
           hv::Answer(Class9(std::string("\x24\x03\x15\x10\x53\x20", 6))));
  line.Follow(meter.get());
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 9), 1) << LastError();
  Finish();
  line.Follow(nullptr);
  EXPECT_GE(NowSec(), asked + 2);
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_EQ(p->clockOffset, 0);
}

}  // namespace
