// Landis+Gyr registers and the profile and logbook requests of the meters
// whose profiles come back as readout data, and the ZMR's own formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MeterClock.h"
#include "PollSession.h"
#include "ProgFixture.h"
#include "tests/SlowLine.h"
#include "progmode/ProgMode.h"
#include "times.h"

namespace {

using namespace pm;

class LandisGyr : public ProgTest {
 protected:
  // A meter whose serial and clock are known, as after the session start.
  void Known(const std::string& devstr, uint32_t type) {
    Device(devstr, type);
    Copy(p->serial, sizeof p->serial, "LGZ12345678");
    p->clockKnown = 1;
  }
  const uint32_t d11 = MakeSec(2024, 3, 11, 0, 0, 0);
  const uint32_t d14 = MakeSec(2024, 3, 14, 0, 0, 0);
};

TEST_F(LandisGyr, ZmbSerialFromMemory) {
  Device("SERNUMB=LGZ123_____", 4);
  std::string memory(64, '\0');
  memory.replace(0x35, 4, "\x12\x3F\xFF\xFF", 4);
  Play(Req("R1", "B600(0040)") + Ans("B600(" + HexOf(memory) + ")") + Req("R1", "B600(0040)") +
       Ans("B600(0X)") + Req("R1", "B620(0010)") + Ans("B620(" + HexOf(std::string(16, 'A')) + ")") +
       Req("R1", "B630(0010)") + Ans("B630(0011)"));
  ASSERT_EQ(d.ReadData(dev, 0xB600, 0x40, 1), 1) << LastError();
  EXPECT_STREQ(p->serial, "LGZ123_____");
  EXPECT_EQ(d.ReadData(dev, 0xB600, 0x40, 1), -10);
  EXPECT_EQ(LastError(), "[-10] Не hex-цифры!");
  p->serial[0] = 0;
  // Memory that ends before 0xB63E holds no serial.
  EXPECT_EQ(d.ReadData(dev, 0xB620, 0x10, 1), 1);
  EXPECT_STREQ(p->serial, "");
  // An answer shorter than asked for cannot give one.
  EXPECT_EQ(d.ReadData(dev, 0xB630, 0x10, 1), -19);
  EXPECT_STREQ(p->serial, "");
  Finish();
}

TEST_F(LandisGyr, ZmdSerialAndClock) {
  Device("SERNUMB=LGZ00000001", 9);
  Play(Req("R2", "D110()") + Ans("D110(0012345678)") + Req("R2", "C003()") + Ans("C003(240314100005)") +
       Req("R2", "C003()") + Ans("C003(2403141000)"));
  EXPECT_EQ(d.ReadData(dev, 0xD110, -1, 2), -2);
  const auto lines = OfType(Messages(), MSG_KERNEL);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NEWDEV=LGZ12345678 TYPE=ZMD NAME=\"Счетчик LGZ12345678\"");
  ASSERT_EQ(d.ReadData(dev, 0xC003, -1, 2), 1) << LastError();
  EXPECT_NEAR(p->clockOffset, 3605, 3);
  EXPECT_EQ(d.ReadData(dev, 0xC003, -1, 2), -10);
  Finish();
}

TEST_F(LandisGyr, ZmdProfileOneRequestPerDay) {
  const std::string answer = Ans("P.01(0240311101500)(00)(15)(1)(1.5)(kW)\\r\\n(0.5)\\r\\n");
  for (uint32_t flags : {3u, 7u}) {
    SCOPED_TRACE(flags);
    Rig r;
    r.Device("SERNUMB=LGZ12345678 FLAGS=" + std::to_string(flags), 9);
    Copy(r.p->serial, sizeof r.p->serial, "LGZ12345678");
    r.p->clockKnown = 1;
    const bool later = flags & 4;
    r.Play(Req("R5", "P.01(02403111007;024031" + std::string(later ? "3" : "2") + "0000)") + answer +
           Req("R5", "P.01(02403120000;024031" + std::string(later ? "4" : "3") + "0000)") + answer +
           Req("R5", "P.01(02403130000;024031" + std::string(later ? "5" : "4") + "0000)") + answer +
           "silence 300\n");
    EXPECT_EQ(r.d.ReadLP_LG(r.dev, d11 + 10 * 3600 + 7 * 60, d14, 1), 1) << r.LastError();
    const std::string log = Rig::Log(r.Messages());
    EXPECT_NE(log.find("Запрос ГН1 с 2024-03-11 10:07"), std::string::npos);
    EXPECT_NE(log.find("Запрос ГН1 с 2024-03-13 00:00"), std::string::npos);
    r.Finish();
  }
}

TEST_F(LandisGyr, LogbookIsOneRequestWithoutTimes) {
  Known("SERNUMB=LGZ12345678", 9);
  Play(Req("R5", "P.98(;)") + Ans("P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n") + "silence 300\n");
  EXPECT_EQ(d.ReadLP_LG(dev, d11, d14, 98), 1) << LastError();
  const auto lines = OfType(Messages(), MSG_KERNEL);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("DEVLOGS=1 LEV=1 TM=", 0), 0u) << lines[0];
  Finish();
}

// A logbook answer the step's bound cut while it came: its rest, longer
// than the start of an answer may be, is drained before the next request,
// whose answer then reads whole.
TEST_F(LandisGyr, TheRestOfAnAnswerTheBoundCutIsDrainedBeforeTheNextRequest) {
  Known("SERNUMB=LGZ12345678", 9);
  dev->RESP = 400;
  std::string rest;
  for (int k = 0; k < 8; ++k) rest += "(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n";
  Play(Req("R5", "P.98(;)") + "send <STX> \"P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n\" ~300 \"" + rest +
       "\" <ETX> bcc\n" + Req("R5", "P.98(;)") + Ans("P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n") +
       "silence 300\n");
  {
    LineBound bound(d, 200);
    EXPECT_LE(d.ReadLP_LG(dev, d11, d14, 98), 0);
  }
  EXPECT_EQ(d.ReadLP_LG(dev, d11, d14, 98), 1) << LastError();
  Finish();
}

TEST_F(LandisGyr, RequestTimesByFamily) {
  struct Case {
    uint32_t type;
    const char* devstr;
    std::string request;
  };
  // 2024-03-13 10:07 in Berlin is 09:07 UTC.
  const Case cases[] = {
      {42, "SERNUMB=LGZ12345678", Req("R5", "P.01(22403130907;22403132300)")},
      {9, "SERNUMB=LGZ12345678 FLAGS=131075", Req("R6", "P.01(2403131007;2403140000;2)")},
      {120, "SERNUMB=LGZ12345678", Req("R5", "P.01(02403131007;02403140000)")},
      {4, "SERNUMB=LGZ12345678", Req("R2", "9040(240313240313)")},
      {52, "SERNUMB=LGZ12345678", Req("R2", "9040(18030D18030D)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Rig r;
    r.Device(c.devstr, c.type);
    r.Play(c.request + "send <NAK>\n");
    EXPECT_EQ(r.d.ReadLP_LG(r.dev, d14 - 86400 + 10 * 3600 + 7 * 60, d14, 1), -15);
    r.Finish();
  }
}

TEST_F(LandisGyr, ZmrProfileRecords) {
  Known("SERNUMB=LGZ12345678", 52);
  // Two records: 2024-03-13 10:00 and 10:30 of the meter's clock.
  const uint32_t t1 = MakeSecGMT(2024, 3, 13, 10, 0, 0), t2 = t1 + 1800;
  char recs[80];
  snprintf(recs, sizeof recs, "%08X00%08X%08X%08X%08X00%08X%08X%08X", t1, 1500u, 20u, 3u, t2, 2500u, 0u, 7u);
  Play(Req("R2", "9040(18030D18030D)") + Ans(std::string("9040(") + recs + ")") + Req("R2", "9040(18030D18030D)") +
       Ans("(ER03)") + Req("R2", "9040(18030D18030D)") + Ans("9040(0123)") + Req("R2", "9040(18030D18030D)") +
       Ans("9041()") + "silence 300\n");
  const uint32_t from = d14 - 86400 + 3600;
  ASSERT_EQ(d.ReadLP_LG(dev, from, d14, 1), 1) << LastError();
  const auto values = Values();
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0].mid, 100u);
  EXPECT_EQ(values[0].kind, "ARC");
  EXPECT_EQ(values[0].value, 1.5);
  EXPECT_EQ(values[0].time, MakeSec(2024, 3, 13, 10, 0, 0));
  EXPECT_EQ(values[0].unit, "kВч");
  EXPECT_EQ(values[1].mid, 101u);
  EXPECT_EQ(values[2].mid, 102u);
  EXPECT_EQ(values[2].name, "Графики нагрузки//Реактивная энергия - генерация  (-R)");
  EXPECT_EQ(values[5].value, 0.007);
  EXPECT_EQ(values[5].time, MakeSec(2024, 3, 13, 10, 30, 0));

  EXPECT_EQ(d.ReadLP_LG(dev, from, d14, 1), -18);
  EXPECT_EQ(LastError(), "[-18] Устройство вернуло текст ошибки ER03");
  EXPECT_EQ(d.ReadLP_LG(dev, from, d14, 1), -4);
  EXPECT_EQ(LastError(), "[-4] Неправильная структура ГН");
  EXPECT_EQ(d.ReadLP_LG(dev, from, d14, 1), -4);
  EXPECT_EQ(LastError(), "[-4] Неправильный заголовок ГН");
  EXPECT_TRUE(Values().empty());
  Finish();
}

// Thousandths are filed as the meter's digits: 9 as 0.009, never
// 0.009000000000000001.
TEST_F(LandisGyr, ZmrProfileFilesTheMetersDigits) {
  Known("SERNUMB=LGZ12345678", 52);
  const uint32_t t1 = MakeSecGMT(2024, 3, 13, 10, 0, 0);
  char recs[40];
  snprintf(recs, sizeof recs, "%08X00%08X%08X%08X", t1, 1234567u, 9u, 13u);
  Play(Req("R2", "9040(18030D18030D)") + Ans(std::string("9040(") + recs + ")") + "silence 300\n");
  ASSERT_EQ(d.ReadLP_LG(dev, d14 - 86400 + 3600, d14, 1), 1) << LastError();
  std::vector<std::string> texts;
  for (const std::string& l : OfType(Messages(), MSG_KERNEL))
    if (l.rfind("NEWOBJ=", 0) == 0) texts.push_back(Field(l, "ARC"));
  EXPECT_EQ(texts, (std::vector<std::string>{"1234.567", "0.009", "0.013"}));
  Finish();
}

TEST_F(LandisGyr, ZmrJournalBlocksEachAcknowledged) {
  Known("SERNUMB=LGZ12345678", 52);
  Play(Req("R4", "C100()") + Ans("(2403131005000117)", false) + "expect <ACK>\n" + Ans("(2403131010800007)") + Req("R4", "C100()") + Ans("(24031310)") + Req("R4", "C100()") + "silence 800\n");
  ASSERT_EQ(d.ReadLP_LG(dev, d14 - 86400, d14, 98), 1) << LastError();
  const auto lines = OfType(Messages(), MSG_KERNEL);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEVLOGS=1 LEV=2 TM=" + std::to_string(MakeSec(2024, 3, 13, 10, 5, 0)) +
                          " CODE=23 TEXT=\"(st=0x0001) Отключение питания счетчика\"");
  EXPECT_EQ(lines[1], "DEVLOGS=1 LEV=2 TM=" + std::to_string(MakeSec(2024, 3, 13, 10, 10, 0)) +
                          " CODE=7 TEXT=\"(st=0x8000) неизвесно\"");
  EXPECT_EQ(lines[2].rfind("NEWOBJ=90 ", 0), 0u);
  EXPECT_EQ(Field(lines[2], "NAME"), "Графики нагрузки//ЧТЕНИЕ Журнала");
  EXPECT_EQ(d.ReadLP_LG(dev, d14 - 86400, d14, 98), -4);
  EXPECT_EQ(d.ReadLP_LG(dev, d14 - 86400, d14, 98), -8);
  Finish();
}

// A journal block: STX, the event in brackets, EOT (more follow) or ETX,
// and the block check, the exclusive-or of everything after STX.
std::string JournalBlock(const std::string& event, bool last) {
  std::string b = "\x02(" + event + ")" + (last ? "\x03" : "\x04");
  char bcc = 0;
  for (size_t i = 1; i < b.size(); ++i) bcc = static_cast<char>(bcc ^ b[i]);
  return b + bcc;
}

// A ZMR journal that never ends (the meter answers each acknowledgement
// with one more event 300 ms later, and never with ETX) ends at the longest
// journal, 500 events, within the journal's deadline: the error of a bad
// answer, one line naming the time it took, and no event filed. A journal
// that ends files its events. (It took 10,000 blocks, 57 minutes of line,
// and filed each.)
TEST(ZmrJournal, AnEndlessJournalEndsAtTheLongestOne) {
  for (const int events : {0, 3}) {
    SCOPED_TRACE(events);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=LGZ12345678 RESP=1000");
    PelvarDriver::Plc(dev)->type = 52;
    int blocks = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      if (written[0] == '\x01' || written == "\x06") {
        ++blocks;
        d.Queue(JournalBlock("2403131005000117", blocks == events), 300);
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    const uint32_t day = MakeSec(2024, 3, 14, 0, 0, 0);
    const int r = d.ReadLP_LG(dev, day - 86400, day, 98);
    const uint64_t took = clock.MonotonicMs() - t0;
    if (events) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(d.Count("DEVLOGS="), events);
      EXPECT_TRUE(d.Unended().empty());
      continue;
    }
    EXPECT_EQ(r, -10);
    char text[256];
    d.GetLastError(text, sizeof text);
    EXPECT_EQ(std::string(text), "[-10] Длина ответа превышает ожидаемое");
    EXPECT_LE(blocks, 501);
    EXPECT_EQ(d.Count("DEVLOGS="), 0);
    EXPECT_EQ(d.Count("NEWOBJ=90 "), 0);
    // Four time-outs, a pause and a turnaround per block and the longest
    // journal with its framing at 9600 Bd.
    const uint64_t bound = 4 * 1000 + 500 * (20 + 1500) + (500 * 18 + 500 * 5) * 11 * 1000 / 9600 + 1;
    EXPECT_LE(took, bound);
    const std::vector<uint64_t> said = d.Unended();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_LE(said[0], took);
    EXPECT_GE(said[0] + 1000, took);
  }
}

// A ZMD whose profile answer for 13 March comes in part: one good block,
// the header and two intervals, then silence. Walking from the read pointer
// or for a kernel job of that day (at its 00:15 interval), the two
// intervals are filed without their read marks, nothing more is asked for,
// the step does not succeed, and the day stays due: the job pending.
TEST(LandisGyrPart, APartDayIsFiledAndStaysDue) {
  for (const bool job : {false, true}) {
    SCOPED_TRACE(job ? "Job" : "ReadPointer");
    struct R : ::testing::Test, Rig {
      void TestBody() override {}
    } r;
    r.Device("SERNUMB=LGZ12345678", 9);
    Copy(r.p->serial, sizeof r.p->serial, "LGZ12345678");
    r.p->clockKnown = 1;
    const uint32_t d13 = MakeSec(2024, 3, 13, 0, 0, 0);
    if (job) {
      char text[64];
      snprintf(text, sizeof text, "JOB=%u,99", d13 + 900);
      ASSERT_EQ(r.d.DevString(r.dev, text), 1);
    } else {
      r.dev->readPtr = d13;
    }
    r.Play(Req("R5", job ? "P.01(02403130015;02403140000)" : "P.01(02403130000;02403140000)") +
           "send <STX> \"P.01(0240313001500)(00)(15)(1)(1.5)(kW)\\r\\n(0.5)\\r\\n(0.7)\\r\\n\" <EOT> bcc\n"
           "expect <ACK>\n");
    Messages messages;
    EXPECT_EQ(StoredStep(r.d, r.dev, &messages), -25);
    EXPECT_EQ(r.LastError(), "[-25] Данные достоверны, но приняты частично");
    EXPECT_TRUE(r.meter->Wait(5000)) << r.meter->report();
    // The meter took the one request, and nothing came after it.
    EXPECT_EQ(r.line.Given(), r.meter->BytesRead());
    std::vector<std::pair<double, uint32_t>> profile;
    int marks = 0;
    for (const Value& v : PublishedValues(messages)) {
      if (v.mid == 1) profile.emplace_back(v.value, v.time);
      marks += v.mid == 99;
    }
    EXPECT_EQ(profile, (std::vector<std::pair<double, uint32_t>>{{0.5, d13}, {0.7, d13 + 900}}));
    EXPECT_EQ(marks, 0);
    if (job) {
      const auto due = r.p->jobs.Snapshot(true);
      ASSERT_EQ(due.size(), 1u);
      EXPECT_EQ(due[0].id, 99u);
      EXPECT_EQ(due[0].time, d13 + 900);
    }
  }
}

TEST(EvZMR, KnownAndUnknownCodes) {
  EXPECT_STREQ(EvZMRText(23), "Отключение питания счетчика");
  EXPECT_STREQ(EvZMRText(135), "Вскрытие корпуса (начало/конец)");
  EXPECT_STREQ(EvZMRText(7), "неизвесно");
  EXPECT_STREQ(EvZMRText(0), "неизвесно");
}

}  // namespace
