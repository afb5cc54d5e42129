// The people counter on a scripted line: one command frame, one answer,
// also when the answer comes in pieces; and the whole session it opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EndHead.h"
#include "tests/DeviceRig.h"
#include "tests/FastClock.h"

namespace {

using pelvartest::Pub;

// The statistics command: XOR of positions 1..9 is D5.
const char* const kStatistics = "expect 0xC7D40100000000000000D593\n";

// A send step of the bytes (hexadecimal) with ~ms between them.
std::string Paced(const std::string& hex, int ms) {
  // The first byte goes out at once, each later one behind its own pause: Paced("C7A0", 1) gives
  // "send 0xC7 ~1 0xA0\n". Two digits make a byte, so an odd last digit would be dropped.
  std::string s = "send";
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += (i ? " ~" + std::to_string(ms) + " 0x" : " 0x") + hex.substr(i, 2);
  return s + "\n";
}

// A device set up for PROTMODE 49 whose waits run on the rig's own clock. The clock is declared
// before the guard that holds its address, so it is built first and destroyed last; keep the two
// members in this order.
struct CounterRig : pelvartest::DeviceRig {
  // speed: how much faster than the real one the clock runs, so that the
  // counter's 3 s for its answer pass quicker where a case waits them out.
  explicit CounterRig(int speed = 1) : DeviceRig("PROTMODE=49 REVERS=0", 49), clock(speed) {}
  FastClock clock;
  ts::ScopedClock scoped{&clock};
  // The expected command comes first in the script and the steps of the case follow it. 0xD4 is
  // the second byte of that command and does not fit a signed char, hence the cast.
  int Ask(const std::string& answer) {
    return Play(kStatistics + answer,
                [](PelvarDriver& d, _devdef* dev) { return d.ReadRSysNet(dev, static_cast<char>(0xD4)); });
  }
};

TEST(PeopleCounter, AnHourRecordGivesPeopleInAndOut) {
  CounterRig rig;
  // The record byte by byte: flag C7, code 9B, then hour 0E = 14, day 5, month 3, year 0F = 15,
  // minute 0, counter 02, 002A = 42 people in and 0011 = 17 out.
  ASSERT_EQ(rig.Ask("send 0xC79B0E05030F0002002A0011\n"), 1) << rig.LastError();
  std::vector<Pub> pubs;
  const std::vector<std::string> traces = rig.Traces(&pubs);
  // This must stop the test when it fails, as the lines below index both entries.
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].mid, 155020u);
  EXPECT_EQ(pubs[0].value, 42);
  EXPECT_EQ(pelvartest::Field(pubs[0].line, "NAME"), "Кол-во людей ВХОД");
  EXPECT_EQ(pubs[1].mid, 155021u);
  EXPECT_EQ(pubs[1].value, 17);
  EXPECT_FALSE(pubs[0].archive);
  const std::vector<std::string> want = {"Получение данных о статистике\n", "2015/03/05 14:00  ID=2:\n",
                                         "Счётчик 02 Кол-во людей ВХОД:  42\n", "Счётчик 02 Кол-во людей ВЫХОД: 17\n"};
  EXPECT_EQ(traces, want);
}

TEST(PeopleCounter, OtherAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    int result;
    const char* text;  // a trace line or the error
  } cases[] = {
      {"no data", "send 0xC7A00E05030F1E0003\n", 1,
       "2015/03/05 14:30  Данные отсутствуют. Подключенные счётчики 0003\n"},
      {"unknown code", "send 0xC7110000\n", 1, nullptr},
      {"no opening flag", "send 0xC69B0E05030F0002002A0011\n", -10, "Отсутствует открывающий флаг"},
      {"hour record cut short", "send 0xC79B0E05030F00\n", -4, "0x9B"},
      {"silence", "pause 3300\n", -8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut record (-4) and the silence (-8) end only when the wait for more bytes runs out, so
    // these two run on a clock five times faster.
    CounterRig rig(c.result == -4 || c.result == -8 ? 5 : 1);
    EXPECT_EQ(rig.Ask(c.answer), c.result);
    std::vector<Pub> pubs;
    const std::vector<std::string> traces = rig.Traces(&pubs);
    EXPECT_TRUE(pubs.empty());
    // A positive result must end on exactly this trace line, while an error only has to contain
    // the text. Cases without a text check just the result and that nothing was published.
    if (c.result > 0 && c.text) {
      EXPECT_EQ(traces.back(), c.text);
    } else if (c.result < 0 && c.text) {
      EXPECT_NE(rig.LastError().find(c.text), std::string::npos) << rig.LastError();
    }
  }
}

TEST(PeopleCounter, AnAnswerInPiecesIsReadWhole) {
  struct Case {
    const char* name;
    std::string answer;
    int result;
    size_t pubs;
    const char* text;  // the last trace line or the error
  } cases[] = {
      {"hour record in two pieces 40 ms apart", "send 0xC79B0E05 ~40 0x030F0002002A0011\n", 1, 2,
       "Счётчик 02 Кол-во людей ВЫХОД: 17\n"},
      {"hour record a byte a millisecond", Paced("C79B0E05030F0002002A0011", 1), 1, 2,
       "Счётчик 02 Кол-во людей ВЫХОД: 17\n"},
      {"no data a byte a millisecond", Paced("C7A00E05030F1E0003", 1), 1, 0,
       "2015/03/05 14:30  Данные отсутствуют. Подключенные счётчики 0003\n"},
      {"the flag alone, then the rest", "send 0xC7 ~40 0x9B0E05030F0002002A0011\n", 1, 2,
       "Счётчик 02 Кол-во людей ВЫХОД: 17\n"},
      {"hour record that stops", "send 0xC79B0E05 ~40 0x030F00\n", -4, 0, "0x9B короче 12 байт (7)"},
      {"no flag in the first piece", "send 0xC6 ~40 0x9B0E05030F0002002A0011\n", -10, 0,
       "Отсутствует открывающий флаг"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the record that stops after 7 of its 12 bytes waits for a rest that never comes.
    CounterRig rig(c.result == -4 ? 5 : 1);
    EXPECT_EQ(rig.Ask(c.answer), c.result) << rig.LastError();
    std::vector<Pub> pubs;
    const std::vector<std::string> traces = rig.Traces(&pubs);
    EXPECT_EQ(pubs.size(), c.pubs);
    if (c.result > 0) {
      EXPECT_EQ(traces.back(), c.text);
    } else {
      EXPECT_NE(rig.LastError().find(c.text), std::string::npos) << rig.LastError();
    }
    // The size is tested again because the EXPECT above does not stop the case, and indexing a
    // shorter list would be undefined.
    if (c.pubs == 2 && pubs.size() == 2) {
      EXPECT_EQ(pubs[0].mid, 155020u);
      EXPECT_EQ(pubs[0].value, 42);
      EXPECT_EQ(pubs[1].mid, 155021u);
      EXPECT_EQ(pubs[1].value, 17);
    }
  }
}

// The split answer again, but now the driver's own task sends the command and publishes the
// values, where the other cases call ReadRSysNet directly.
TEST(PeopleCounter, ASessionFilesAnHourRecordThatCameInPieces) {
  tst::SessionKernel kernel;
  tk::Pty pty;
  kernel.LinkPty(pty);
  std::string script = kStatistics;
  script += "send 0xC79B0E05 ~40 0x030F0002002A0011\n";
  tk::ScriptedMeter meter(script);
  // The script has to be running before the session opens the line, or the command would find
  // nobody to answer it.
  meter.Start(pty.master());
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=COUNTER1 PROTMODE=49 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  dev->req = REQ_CUR;
  std::vector<std::pair<uint32_t, std::string>> messages;
  const std::string result = tst::EndHead(tst::RunSession(d, DLLTask, &messages));
  EXPECT_TRUE(meter.Wait(2000)) << meter.report();
  EXPECT_EQ(result, "Session sucessful, DEV=1");
  std::vector<std::string> lines;
  for (auto& [type, text] : messages)
    if (type == MSG_KERNEL) lines.push_back(text);
  std::vector<Pub> pubs;
  // The session may publish other values as well; the counter's are told apart by their numbers,
  // 155020 and 155021.
  for (const Pub& v : pelvartest::Parse(lines))
    if (v.mid >= 155000) pubs.push_back(v);
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].mid, 155020u);
  EXPECT_EQ(pubs[0].value, 42);
  EXPECT_EQ(pubs[1].mid, 155021u);
  EXPECT_EQ(pubs[1].value, 17);
}

}  // namespace
