// The Elster load-profile and billing-set readers against a scripted
// meter: the day's request of each type, the blocks and the parse of their
// records, the jobs they serve, the billing sets and the budget of
// repetitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ElsterFixture.h"

namespace {

using namespace pm;
using namespace elstertest;

class ElsterProfile : public ProgTest {
 protected:
  // The values of one object in order.
  static std::vector<double> Of(const std::vector<Value>& values, uint32_t mid, std::vector<uint32_t>* times = nullptr) {
    std::vector<double> out;
    for (const Value& v : values)
      if (v.mid == mid) {
        out.push_back(v.value);
        if (times) times->push_back(v.time);
      }
    return out;
  }
  // A profile value of BCD digits d (at most five) times ten to the power e.
  static std::string Pv(uint32_t d, int e) {
    const unsigned char b0 = static_cast<unsigned char>((d / 10000 % 10) << 4 | d / 1000 % 10);
    const unsigned char b1 = static_cast<unsigned char>((d / 100 % 10) << 4 | d / 10 % 10);
    const unsigned char b2 = static_cast<unsigned char>((d % 10) << 4 | (e + 6));
    return std::string{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
  }
  // The W1 request of a profile and the meter's ACK.
  static std::string W1(const std::string& body) {
    return "expect <SOH> \"W1\" <STX> \"" + body + "\" <ETX> bcc\nsend <ACK>\n";
  }
  // The profile in 64-byte blocks (filled with FF) with its block count.
  static std::string Blocks(uint32_t countReg, int countBytes, std::string profile) {
    profile.resize((profile.size() + 63) / 64 * 64, '\xFF');
    const uint32_t n = static_cast<uint32_t>(profile.size() / 64);
    std::string s = Read(countReg, countBytes, Be(n, 2) + std::string(static_cast<size_t>(countBytes - 2), '\0'));
    for (uint32_t i = 0; i < n; i++) s += Read(550001 + i, 0x40, profile.substr(64 * i, 64));
    return s;
  }
};

// An A1140 day: channels 0 and 3 (mask 0x0009), nine quarter-hour records
// of 7 bytes across the blocks, a power-up, then a record of unknown
// length that ends the parse.
TEST_F(ElsterProfile, A1140DayOfTwoChannels) {
  Device("SERNUMB=GEC1", 39);
  std::string profile = "\xE4" + Le(Wall(2024, 3, 13, 0, 0, 0), 4) + std::string("\x00\x09\x07", 3);
  profile += std::string(1, '\0') + Pv(12345, 0) + Pv(1, -3);
  for (uint32_t i = 1; i < 9; i++) profile += std::string(1, '\0') + Pv(10 * i, 0) + Pv(i, 0);
  profile += "\xE5" + Le(Wall(2024, 3, 13, 0, 40, 0), 4);
  profile += "\xE7" + std::string(1, '\0') + Pv(99999, 0) + Pv(99999, 0);
  const std::string start = HexOf(Le(Wall(2024, 3, 13, 0, 0, 0), 4)), end = HexOf(Le(Wall(2024, 3, 13, 23, 59, 59), 4));
  Play(Read(778001, 1, "\x01") + W1("554001(" + start + end + ")") + Blocks(554001, 8, profile));
  const uint32_t T0 = MakeSec(2024, 3, 13, 0, 0, 0);
  d.QueAdd(dev, 550001, T0);
  d.QueAdd(dev, 550000, T0 + 20 * 900);

  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 13, 12, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  std::vector<uint32_t> times;
  EXPECT_EQ(Of(values, 550000, &times), (std::vector<double>{12345, 10, 20, 30, 40, 50, 60, 70, 80}));
  EXPECT_EQ(Of(values, 550003), (std::vector<double>{0.001, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(times.size(), 9u);
  for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(times[i], T0 + 900 * i);
  EXPECT_EQ(Of(values, 503), std::vector<double>{1});
  EXPECT_EQ(values.size(), 19u);
  for (const Value& v : values)
    if (v.mid == 550003) {
      EXPECT_EQ(v.name, "Графики нагрузки//Q2 varh");
      EXPECT_EQ(v.unit, "kVar");
      EXPECT_EQ(v.kind, "ARC");
    }
  EXPECT_EQ(p->profilePeriod, 900);
  const std::string log = Log(m);
  EXPECT_NE(log.find("необходимо прочесть 2 блоков данных\n"), std::string::npos);
  EXPECT_NE(log.find("(DST OFF) Period=900"), std::string::npos);
  EXPECT_NE(log.find("(00) 12345 0.001\n"), std::string::npos);
  EXPECT_NE(log.find("POWER UP "), std::string::npos);
  EXPECT_NE(log.find("0xE7"), std::string::npos);
  // The first record served the job of a channel not in the mask; the
  // later one waits.
  EXPECT_EQ(p->jobs.FindMID(550001, true), -1);
  EXPECT_GE(p->jobs.FindMID(550000, true), 0);
}

// An A1700 profile from two days back: its request counts the days; the
// new-day record's byte 6 carries the daylight-saving bit.
TEST_F(ElsterProfile, A1700DaysAndDaylightSavingBit) {
  Device("SERNUMB=GEC1", 41);
  std::string profile = "\xE4" + Le(Wall(2024, 3, 14, 0, 0, 0), 4) + std::string("\x00\x85\x09", 3);
  profile += std::string(1, '\0') + Pv(12345, 0) + Pv(1, -3);
  Play(Read(778001, 1, std::string(1, '\0')) + W1("551001(03000000)") + Blocks(551001, 4, profile));
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 12, 12, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].mid, 550000u);
  EXPECT_EQ(values[0].name, "Графики нагрузки//Импорт Wh");
  EXPECT_EQ(values[0].unit, "Wh");
  EXPECT_EQ(values[1].mid, 550002u);
  EXPECT_EQ(values[1].value, 0.001);
  EXPECT_EQ(values[1].unit, "varh");
  EXPECT_EQ(values[1].time, MakeSec(2024, 3, 14, 0, 0, 0));
  EXPECT_NE(Log(m).find("(DST ON) Period=1800"), std::string::npos);
  EXPECT_NE(Log(m).find("Данные ГН хранятся относительно 'GMT'\n"), std::string::npos);
}

// An A1700 answer of more blocks than their registers name (999): the
// request is asked again for the newest days that fit, the older days are
// said given up, and what the second answer holds is filed. Before, the
// profile failed -10 in every session and the walk never moved.
TEST_F(ElsterProfile, A1700AnswerBeyondItsBlocksAsksTheNewestDaysThatFit) {
  Device("SERNUMB=GEC1", 41);
  std::string profile = "\xE4" + Le(Wall(2024, 3, 13, 0, 0, 0), 4) + std::string("\x00\x85\x09", 3);
  profile += std::string(1, '\0') + Pv(12345, 0) + Pv(1, -3);
  Play(Read(778001, 1, std::string(1, '\0')) + W1("551001(03000000)") + Read(551001, 4, Be(1200, 2) + Be(0, 2)) +
       W1("551001(02000000)") + Blocks(551001, 4, profile));
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 12, 12, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].time, MakeSec(2024, 3, 13, 0, 0, 0));
  EXPECT_NE(Log(m).find("ГН с 12.03.2024 до 13.03.2024: ответ больше 999 блоков, эти дни не читаются и пропущены"),
            std::string::npos)
      << Log(m);
}

// Older days that hold most of the blocks: the estimate by the blocks a
// day asks too few days, and the days between it and those that did not
// fit are asked again, halving, so that only the days no request can
// reach (those that do not fit with the newer ones) are given up: ten days
// of 1,998 blocks, five of 100, seven of 1,500, six of 900. Before, the
// estimate's five days were read and five days given up.
TEST_F(ElsterProfile, A1700GivesUpOnlyTheDaysNoRequestReaches) {
  Device("SERNUMB=GEC1", 41);
  std::string profile = "\xE4" + Le(Wall(2024, 3, 9, 0, 0, 0), 4) + std::string("\x00\x85\x09", 3);
  profile += std::string(1, '\0') + Pv(12345, 0) + Pv(1, -3);
  const auto count = [](uint32_t n) { return Read(551001, 4, Be(n, 2) + Be(0, 2)); };
  Play(Read(778001, 1, std::string(1, '\0')) + W1("551001(0A000000)") + count(1998) + W1("551001(05000000)") +
       count(100) + W1("551001(07000000)") + count(1500) + W1("551001(06000000)") + Blocks(551001, 4, profile));
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 5, 12, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].time, MakeSec(2024, 3, 9, 0, 0, 0));
  EXPECT_NE(Log(m).find("ГН с 05.03.2024 до 09.03.2024: ответ больше 999 блоков, эти дни не читаются и пропущены"),
            std::string::npos)
      << Log(m);
}

// Records before the first new-day record are passed over; a record cut
// by the end of the data shows its missing values as "----".
TEST_F(ElsterProfile, RecordsBeforeTheFirstDayAndACutRecord) {
  Device("SERNUMB=GEC1", 41);
  std::string profile = "\xE3" + Pv(5, 0) + Pv(5, 0);
  profile += "\xE4" + Le(Wall(2024, 3, 14, 0, 0, 0), 4) + std::string("\x00\x03\x0A", 3);
  profile += "\xE3" + Pv(6, 0) + Pv(6, 0);  // E3 is a status byte of its own
  profile += std::string(1, '\x01') + Pv(7, 0);
  Play(Read(778001, 1, std::string(1, '\0')) + W1("551001(01000000)") + Read(551001, 4, Be(1, 2) + Be(0, 2)) +
       Read(550001, 0x40, profile));
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 14, 0, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].mid, 550001u);
  EXPECT_EQ(values[1].value, 6);
  EXPECT_EQ(values[1].time, MakeSec(2024, 3, 14, 0, 0, 0));
  EXPECT_EQ(values[2].value, 7);
  EXPECT_EQ(values[2].time, MakeSec(2024, 3, 14, 1, 0, 0));
  EXPECT_NE(Log(m).find("(7 байт)"), std::string::npos) << Log(m);
  EXPECT_NE(Log(m).find("(01) 7 ----\n"), std::string::npos);
}

// A day without blocks parses nothing of what the data set held before (an
// A1700 keeps its billing sets there); a new-day record with a period code
// beyond the table ends the parse.
TEST_F(ElsterProfile, NoBlocksAndUnknownPeriod) {
  Device("SERNUMB=GEC1", 41);
  std::string profile = "\xE4" + Le(Wall(2024, 3, 14, 0, 0, 0), 4) + std::string("\x00\x01\x07", 3);
  profile += std::string(1, '\0') + Pv(5, 0);
  std::string unknown = profile;
  unknown[7] = 0x0B;
  Play(Read(778001, 1, "\x01") + W1("551001(01000000)") + Read(551001, 4, std::string(4, '\0')) +
       Read(778001, 1, "\x01") + W1("551001(01000000)") + Blocks(551001, 4, unknown));
  p->dataSet.assign(profile.begin(), profile.end());
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 14, 0, 0, 0)), 1) << LastError();
  EXPECT_TRUE(p->dataSet.empty());
  EXPECT_EQ(d.ReadLP_A1140(dev, MakeSec(2024, 3, 14, 0, 0, 0)), 1) << LastError();
  Finish();
  const auto m = Messages();
  EXPECT_TRUE(Values(OfType(m, MSG_KERNEL)).empty());
  EXPECT_NE(Log(m).find("(0B)"), std::string::npos) << Log(m);
}

// The W1 request refused or unanswered, or a block that fails: the reader
// ends with that code, and nothing of the profile is published.
TEST(ElsterProfileFailures, RequestAndBlocks) {
  const std::string req = Read(778001, 1, "\x01") + "expect <SOH> \"W1\" <STX> \"554001(" +
                          HexOf(Le(Wall(2024, 3, 14, 0, 0, 0), 4) + Le(Wall(2024, 3, 14, 23, 59, 59), 4)) +
                          ")\" <ETX> bcc\n";
  struct Case {
    const char* name;
    std::string script;
    int result;
    const char* error;
  } cases[] = {
      {"NotAck", req + "send <NAK>\n", -16, "[-16] Not ACK to W1 command"},
      {"Silent", req + "silence 400\n", -8, "[-8] Not answer to W1 command"},
      {"BlockRefused", req + "send <ACK>\n" + Read(554001, 8, Be(2, 2) + std::string(6, '\0')) +
                           Read(550001, 0x40, std::string(64, '\0')) + Request(550002, 0x40) + "send <NAK>\n",
       -15, "[-15] NAK recieved"},
      {"TooManyBlocks", req + "send <ACK>\n" + Read(554001, 8, Be(1000, 2) + std::string(6, '\0')), -10, nullptr},
      {"BlockNotHex", req + "send <ACK>\n" + Read(554001, 8, Be(1, 2) + std::string(6, '\0')) + Request(550001, 0x40) +
                          Ans("(E4" + std::string(125, 'Z') + ")"),
       -10, "[-10] Не hex-цифры!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Device("SERNUMB=GEC1", 39);
    rig.Play(c.script);
    EXPECT_EQ(rig.d.ReadLP_A1140(rig.dev, Rig::kAt), c.result);
    if (c.error) {
      EXPECT_EQ(rig.LastError(), c.error);
    }
    rig.Finish();
    EXPECT_TRUE(rig.Values().empty());
  }
}

// An A1140 day read that the step's bound overtakes while the meter keeps
// silent to its first register: the profile's W1 request is not sent after
// the bound (its ACK would come into the next request's answer); the read
// ends -12, asking nothing more, so the day stays due.
TEST(ElsterProfileFailures, NoProfileRequestAfterTheStepsBound) {
  Rig rig;
  rig.Device("SERNUMB=GEC1", 39);
  rig.Play(Request(778001, 1) + "silence 400\n");
  {
    LineBound bound(rig.d, 150);
    EXPECT_EQ(rig.d.ReadLP_A1140(rig.dev, Rig::kAt), -12);
    EXPECT_TRUE(bound.Passed());
  }
  EXPECT_EQ(rig.LastError(), "[-12] Запрос не отправлен: граница шага пройдена");
  rig.Finish();
  EXPECT_EQ(rig.line.Given(), rig.meter->BytesRead());
  EXPECT_TRUE(rig.Values().empty());
}

// An A1700 request the step's bound cuts while the meter keeps silent to a
// block: the days before the last one begun in the blocks that came are
// filed (their records came whole) and named as filed, the day whose
// blocks did not all come is not; with only one day begun, nothing is.
// Days of 30 half-hour records of channel 0, each filling two blocks.
TEST(ElsterProfileFailures, ACutRequestFilesTheDaysThatCameWhole) {
  const auto day = [](int d) {
    std::string s = "\xE4" + Le(Wall(2024, 3, d, 0, 0, 0), 4) + std::string("\x00\x01\x09", 3);
    for (int i = 0; i < 30; i++) s += std::string(1, '\0') + std::string("\x00\x10\x06", 3);
    return s;
  };
  const std::string profile = day(12) + day(13);
  ASSERT_EQ(profile.size(), 256u);
  struct Case {
    const char* name;
    uint32_t answered;  // blocks answered before the silent one
    size_t values;  // the first day's records, filed or not
  } cases[] = {
      {"OneDayBegun", 2, 0},
      {"SecondDayBegun", 3, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Device("SERNUMB=GEC1", 41);
    std::string script = Read(778001, 1, std::string(1, '\0')) +
                         "expect <SOH> \"W1\" <STX> \"551001(03000000)\" <ETX> bcc\nsend <ACK>\n" +
                         Read(551001, 4, Be(4, 2) + Be(0, 2));
    for (uint32_t i = 0; i < c.answered; i++) script += Read(550001 + i, 0x40, profile.substr(64 * i, 64));
    rig.Play(script + Request(550001 + c.answered, 0x40) + "silence 400\n");
    {
      LineBound bound(rig.d, 3000);
      EXPECT_EQ(rig.d.ReadLP_A1140(rig.dev, MakeSec(2024, 3, 12, 0, 0, 0)), -8);
      EXPECT_TRUE(bound.Passed());
    }
    rig.Finish();
    const auto m = rig.Messages();
    const auto values = Rig::Values(Rig::OfType(m, MSG_KERNEL));
    ASSERT_EQ(values.size(), c.values);
    for (size_t i = 0; i < values.size(); i++) {
      EXPECT_EQ(values[i].time, MakeSec(2024, 3, 12, 0, 0, 0) + 1800 * static_cast<uint32_t>(i));
      EXPECT_EQ(values[i].value, 100);
    }
    EXPECT_EQ(rig.p->profileFiledTo, c.values ? MakeSec(2024, 3, 13, 0, 0, 0) : 0u);
    EXPECT_NE(Rig::Log(m).find(c.values ? "записаны сутки до 13.03.2024" : "целых суток нет"), std::string::npos)
        << Rig::Log(m);
  }
}

class ElsterHistory : public ProgTest {};

// Every read of an A1140 history fails: the first read and its ten
// repetitions, then nothing more; the result is published.
TEST_F(ElsterHistory, A1140BudgetSpentReadsNoMore) {
  Device("SERNUMB=GEC1", 39);
  std::string script;
  for (int i = 0; i < 11; i++) script += Request(543008, 9) + "send <NAK>\n";
  Play(script);
  EXPECT_EQ(d.ReadHist_A1140(dev), -15);
  Finish();
  const auto values = Values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].mid, 54300000u);
  EXPECT_EQ(values[0].value, -15);
  EXPECT_EQ(values[0].name, "ЧТЕНИЕ СОХРАНЕННЫХ ЗНАЧЕНИЙ");
}

// Repetitions of single reads come from the shared budget; the history
// ends at a set whose time the meter cannot give.
TEST_F(ElsterHistory, A1140RepeatsAndEndsAtAnUnknownTime) {
  Device("SERNUMB=GEC1", 39);
  std::string tou;
  for (int i = 0; i < 8; i++) tou += Energy(1000u * (i + 1));
  const std::string time1 = Le(0, 4) + "\x01" + Le(Wall(2024, 3, 1, 0, 0, 30), 4);
  const std::string script = Request(543008, 9) + "send <NAK>\n" + Read(543008, 9, time1) + Read(543001, 0x40, tou) +
                             Request(543002, 0x40) + "send <NAK>\n" + Read(543002, 0x40, tou) +
                             Read(543005, 16, std::string(16, '\0')) + Read(543003, 0x40, tou) +
                             Read(543016, 9, Le(0, 4) + "\x01" + Le(0x7FFFFFFF, 4));
  Play(script);
  EXPECT_EQ(d.ReadHist_A1140(dev), 1) << LastError();
  Finish();
  const auto values = Values();
  ASSERT_EQ(values.size(), 8u + 8 + 8 + 1);
  EXPECT_EQ(values[0].time, MakeSec(2024, 3, 1, 0, 0, 0));  // the whole minute
  EXPECT_EQ(values[23].name, "Импорт Wh (TOU8)");
  EXPECT_EQ(values[24].value, 1);
}

// An A1700 set: its record in slot 11, the cumulative registers at its
// billing time; a refused read ends the history with its code.
TEST_F(ElsterHistory, A1700SetFromTheDataSetsSlots) {
  Device("SERNUMB=GEC1", 41);
  std::string record = std::string(24, '\0') + Le(3, 2) + Le(Wall(2024, 2, 1, 0, 0, 0), 4) +
                       Le(Wall(2024, 3, 1, 0, 0, 0), 4) + "\x07" + Le(Wall(2024, 3, 1, 0, 5, 0), 4);
  std::string e;
  for (int i = 0; i < 8; i++) e += Energy(1000u * (i + 1));
  Play(Read(543012, 0x27, record) + Read(543001, 0x40, e) + Read(543002, 0x40, e) + Request(543024, 0x27) +
       "send <NAK>\n");
  EXPECT_EQ(d.ReadHist_A1140(dev), -15);
  Finish();
  const auto m = Messages();
  const auto values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 11u);
  const uint32_t B = MakeSec(2024, 3, 1, 0, 0, 0);
  EXPECT_EQ(values[0].mid, 50700100u);
  EXPECT_EQ(values[0].name, "Кумулятивный регистр Import Wh");
  EXPECT_EQ(values[0].time, B);
  EXPECT_EQ(values[7].mid, 50700156u);
  EXPECT_EQ(values[8].mid, 50700200u);
  EXPECT_EQ(values[9].mid, 50700208u);
  EXPECT_EQ(values[9].value, 2);
  EXPECT_EQ(values[9].name, "Кум.регистр Customer defined 3");
  EXPECT_EQ(values[10].mid, 54300000u);
  EXPECT_NE(Log(m).find("[3]  2024/02/01 00:00   2024/03/01 00:00   2024/03/01 00:05   07\n"), std::string::npos)
      << Log(m);
}

}  // namespace
