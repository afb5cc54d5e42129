// What a session pumps: kernel lines carried out, other messages handed
// over, value records filed through the sorted batch; lines sent to the main
// thread, with and without waiting for its answer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "cache/Atoms.h"
#include "cache/CurCashProcess.h"
#include "cache/PostRing.h"
#include "tests/DriverSessionFixture.h"
#include "tests/FastClock.h"
#include "base/Log.h"
#include "main/MainTred.h"
#include "base/MltLang.h"
#include "base/React.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "drivers/ReadPointers.h"
#include "SettingsStore.h"
#include "TimeAdjust.h"
#include "base/ZelXML.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct Filed {
  uint32_t oid, time;
  double value;
  uint32_t attr;
  bool operator==(const Filed&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Filed& f) {
  return o << "{" << std::hex << f.oid << std::dec << "," << f.time << "," << f.value << "," << std::hex << f.attr
           << std::dec << "}";
}

class DriverMessages : public DriverSessionTest {
 protected:
  void SetUp() override {
    DriverSessionTest::SetUp();
    s_ = Open(20);
    ASSERT_NE(s_, nullptr) << err_;
    TakeAll();
  }
  void TearDown() override {
    if (IsSession(s_)) DLL_Close(s_);
    DriverSessionTest::TearDown();
  }
  int Pump(int* code = nullptr, std::string* text = nullptr) {
    int c = -1;
    char buf[256];
    const int r = DLL_CheckMsg(s_, &c, buf, sizeof buf);
    if (code) *code = c;
    if (text) *text = buf;
    return r;
  }
  static std::vector<Filed> Posts() {
    std::vector<Filed> out;
    for (const cashpost& p : ValuePosts()) out.push_back({p.oid, p.time, p.value.d, p.attr});
    return out;
  }
  _dlldef* s_ = nullptr;
};

TEST_F(DriverMessages, LinesAndRecordsAreFiledSortedWithTheLaterOfTwoAtOneTime) {
  S().message(MSG_KERNEL, "CUR=2.5 OID=42 TM=300");
  S().message(MSG_KERNEL, "ARC=3 OID=40 TM=60 ATTR=5");
  S().message(MSG_ERROR, "meter silent");
  S().message(MSG_INFO, "next one");
  S().value(TREND_CUR, 41, 7, 100);
  S().value(TREND_CUR, 40, 5, 200);
  S().value(TREND_CUR, 40, 6, 100);
  S().value(TREND_CUR_FLOAT, 40, FloatBits(1.5f), 100);  // same id and time: this one wins
  S().value(TREND_ARC, 40, 9, 50);
  int code = -1;
  std::string text;
  // The error message ends the message loop; the values are pumped in the same call.
  EXPECT_EQ(Pump(&code, &text), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "meter silent");
  EXPECT_EQ(S().pending(), 1);
  EXPECT_TRUE(Posts().empty());  // batched
  EXPECT_EQ(Pump(&code, &text), 1);
  EXPECT_EQ(text, "next one");
  EXPECT_EQ(Pump(&code, &text), 0);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(text, "");
  EXPECT_EQ(DLL_Close(s_), 1);
  const std::vector<Filed> want = {
      {40, 100, 1.5, 0x101},          {40, 200, 5, 0x101},           {41, 100, 7, 0x101},
      {42, 300, 2.5, 0x101},          {0x10000028, 50, 9, 0x101},    {0x10000028, 60, 3, 0x105},
  };
  EXPECT_EQ(Posts(), want);
}

TEST_F(DriverMessages, BatchIsFiledWhenFullOrFiveSecondsOld) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  for (uint32_t i = 0; i < 1000; ++i) S().value(TREND_CUR, 40, i, 1000 + i);
  EXPECT_EQ(Pump(), 0);
  std::vector<Filed> posts = Posts();
  ASSERT_EQ(posts.size(), 999u);
  EXPECT_EQ(posts.front(), (Filed{40, 1000, 0, 0x101}));
  EXPECT_EQ(posts.back(), (Filed{40, 1998, 998, 0x101}));
  clock.Advance(4999);
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(Posts().empty());
  clock.Advance(1);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(Posts(), (std::vector<Filed>{{40, 1999, 999, 0x101}}));
}

// A device's session ends (done or failed) only once its values are handed
// over: the batch is filed before the caller sees the end, whatever its age.
TEST_F(DriverMessages, TheEndOfASessionFilesTheBatchBeforeTheCallerSeesIt) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  for (const int end : {MSG_SESSION_OK, MSG_SESSION_FAIL}) {
    S().value(TREND_CUR, 40, 5, 100);
    EXPECT_EQ(Pump(), 0);
    S().message(MSG_INFO, "reading");
    S().value(TREND_CUR, 41, 6, 100);
    int code = -1;
    EXPECT_EQ(Pump(&code), 1);
    EXPECT_EQ(code, MSG_INFO);
    EXPECT_TRUE(Posts().empty()) << end;  // still batched
    S().value(TREND_CUR, 42, 7, 100);
    S().message(end, "Session");
    EXPECT_EQ(Pump(&code), 1);
    EXPECT_EQ(code, end);
    EXPECT_EQ(Posts(), (std::vector<Filed>{{40, 100, 5, 0x101}, {41, 100, 6, 0x101}, {42, 100, 7, 0x101}})) << end;
  }
}

TEST_F(DriverMessages, ValueConversionArchiveBitAndTheCallback) {
  std::vector<Filed> seen;
  DllResultHook hook{[](void* ctx, uint32_t id, uint32_t t, double v, uint32_t a) {
                       static_cast<std::vector<Filed>*>(ctx)->push_back({id, t, v, a});
                     },
                     &seen};
  ASSERT_EQ(DLL_Control(s_, -3, 0, &hook), 1);
  S().value(TREND_CUR, 40, 16777217, 10);  // a counter above 2^24 keeps every digit
  S().value(TREND_CUR, 41, 0xFFFFFFFFu, 10);
  S().value(TREND_CUR_FLOAT, 42, FloatBits(-0.25f), 10);
  S().value(TREND_CUR_FLOAT, 43, FloatBits(0.10125f), 10);  // the number the float reads, not its widened double
  S().value(TREND_ARC, 40, 8, 20);
  EXPECT_EQ(Pump(), 0);
  // The callback sees each value at once, before the batch is filed.
  const std::vector<Filed> first = {{40, 10, 16777217, 1},
                                    {41, 10, 4294967295.0, 1},
                                    {42, 10, -0.25, 1},
                                    {43, 10, 0.10125, 1},
                                    {0x10000028, 20, 8, 1}};
  EXPECT_EQ(seen, first);
  EXPECT_TRUE(Posts().empty());
  // With flag bit 0 cleared archive values lose their kind bit.
  ASSERT_EQ(DLL_Control(s_, -5, 0, nullptr), 1);
  S().value(TREND_ARC, 40, 9, 30);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(seen.back(), (Filed{40, 30, 9, 1}));
  EXPECT_EQ(DLL_Close(s_), 1);
  const std::vector<Filed> want = {{40, 10, 16777217, 0x101},
                                   {40, 30, 9, 0x101},
                                   {41, 10, 4294967295.0, 0x101},
                                   {42, 10, -0.25, 0x101},
                                   {43, 10, 0.10125, 0x101},
                                   {0x10000028, 20, 8, 0x101}};
  EXPECT_EQ(Posts(), want);
}

// At a stop the pump breaks off, but what the session took from its driver
// is posted: the batch waiting, the records of that call, and at the close
// everything the driver still hands over.
TEST_F(DriverMessages, ShutdownPostsWhatWasTakenAndBreaksOff) {
  ts::FakeClock clock;  // its tick is even: the close's drain time starts with bit 0 set
  ts::ScopedClock guard(&clock);
  S().value(TREND_CUR, 40, 1, 10);
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(Posts().empty());  // waiting in the batch
  for (uint32_t i = 0; i < 250; ++i) S().value(TREND_CUR, 41, i, 100 + i);
  TsShared().bShutdown = 1;
  EXPECT_EQ(Pump(), -1);
  EXPECT_TRUE(Has(Trace(), "Exception in DLL_CheckMsg(): break by 'bShutdown==TRUE'")) << Trace();
  std::vector<Filed> posts = Posts();
  ASSERT_EQ(posts.size(), 101u);  // the batch and one take of 100
  EXPECT_EQ(posts.front(), (Filed{40, 10, 1, 0x101}));
  EXPECT_EQ(posts.back(), (Filed{41, 199, 99, 0x101}));
  EXPECT_EQ(S().pending(), 150);
  EXPECT_EQ(DLL_Close(s_), 1);
  TsShared().bShutdown = 0;
  posts = Posts();
  ASSERT_EQ(posts.size(), 150u);
  EXPECT_EQ(posts.front(), (Filed{41, 200, 100, 0x101}));
  EXPECT_EQ(posts.back(), (Filed{41, 349, 249, 0x101}));
}

TEST_F(DriverMessages, KernelLinesAreCarriedOutAndOthersHandedOver) {
  struct Case {
    const char* line;
    int result;  // 1: handed to the caller with code 6
  };
  const Case cases[] = {
      {"CUR=1 OID=40", 0},                         // no TM: logged and dropped
      {"ARC=1 TM=5", 0},                           // no OID
      {"LOG=driver says hello", 0},
      {"ALARM=0 LEV=1 TXT=\"no object\"", 0},
      {"ALARM=40 LEV=2 TXT=\"too high\"", 0},
      {"PORT=3 EV=\"12:00:00 opened\"", 0},
      {"PORT=77 EV=\"nobody\"", 0},                // unknown port: ignored
      {"PORTCONNECTED=1", 1},
      {"Log=lower case is not a keyword", 1},
  };
  for (const Case& c : cases) {
    S().message(MSG_KERNEL, c.line);
    int code = -1;
    std::string text;
    EXPECT_EQ(Pump(&code, &text), c.result) << c.line;
    if (c.result == 1) {
      EXPECT_EQ(code, 6) << c.line;
      EXPECT_EQ(text, c.line);
    }
  }
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "Uncomplete 'CUR=1 OID=40'")) << trace;
  EXPECT_TRUE(Has(trace, "Uncomplete 'ARC=1 TM=5'")) << trace;
  EXPECT_TRUE(Has(LogText(), "driver says hello")) << LogText();
  EXPECT_TRUE(Has(LogText(), "no object")) << LogText();
  CASH_LOCK(lock);
  cashcnf* e = CurCashGet(kKindParam, 40, 0);
  EXPECT_EQ(e->EvState, 2u);
  EXPECT_EQ(Text(e->oEvText), "too high");
  EXPECT_EQ(Text(CurCashGet(kKindPort, 3, 0)->mod.oEvent), "12:00:00 opened");
  EXPECT_TRUE(Posts().empty());
}

// A value line the kernel cannot file (no object, no time, a line that does
// not read whole) loses the value the driver handed over: it is said in
// the log (the first of a minute, the others counted) and counted with the
// values the configuration lacks, which fails the poll that read it.
TEST_F(DriverMessages, AValueLineWithoutObjectOrTimeIsSaidAndCounted) {
  const char* lines[] = {
      "CUR=1 OID=40",             // no TM
      "ARC=1 TM=5",               // no OID
      "ARC=2 OID=40 TM=\"5 ATTR=1",  // a quote left open
      "NEWOBJ=1004 DEV=\"SN-9 ARC=2 TM=5",  // a new parameter's value, a quote left open
  };
  uint32_t before[3] = {};
  DLL_RefusedCounts(before);
  for (const char* line : lines) {
    uint32_t was[3] = {};
    DLL_RefusedCounts(was);
    S().message(MSG_KERNEL, line);
    EXPECT_EQ(Pump(), 0) << line;
    uint32_t now[3] = {};
    DLL_RefusedCounts(now);
    EXPECT_EQ(now[2] - was[2], 1u) << line;
    EXPECT_EQ(now[0], was[0]) << line;
    EXPECT_EQ(now[1], was[1]) << line;
  }
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(Has(LogText(), "строка драйвера 'CUR=1 OID=40' не называет время (TM): её значение не сохранено"))
      << LogText();
  // A line that names both is filed and counts nothing.
  uint32_t filed[3] = {};
  DLL_RefusedCounts(filed);
  S().message(MSG_KERNEL, "CUR=3 OID=40 TM=7");
  EXPECT_EQ(Pump(), 0);
  uint32_t after[3] = {};
  DLL_RefusedCounts(after);
  EXPECT_EQ(after[2], filed[2]);
  EXPECT_EQ(filed[2] - before[2], 4u);
}

TEST_F(DriverMessages, ModemLinesKeepThePortStateAndOpeningTimes) {
  atmodem* m;
  {
    CASH_LOCK(lock);
    m = &CurCashGet(kKindPort, 3, 0)->mod;
    m->AvgOpening = 20;
    m->MaxOpening = 15;
    m->Fault = 1;
  }
  auto reg = [&](const char* path) {
    char buf[64] = "";
    int type = 0;
    uint32_t word = 0;
    if (!MyRegGetVal(m->hReg, path, buf, sizeof buf, &type)) return std::string("<none>");
    if (type == kRegText) return std::string(buf);
    std::memcpy(&word, buf, 4);
    return std::to_string(word);
  };
  S().message(MSG_KERNEL, "MODEM=3 KEY=TMOPEN TXT=\"10\"");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(m->AvgOpening, 12);  // 0.2 x 20 + 0.8 x 10
  EXPECT_EQ(m->MaxOpening, 15);
  EXPECT_EQ(m->Fault, 0u);       // an open that worked ends the port alarm
  EXPECT_EQ(reg("DRV%TMOPEN"), "10");
  EXPECT_EQ(reg("AvgOpening"), "12");
  S().message(MSG_KERNEL, "MODEM=3 KEY=TMOPEN TXT=\"40\"");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(m->MaxOpening, 40);
  EXPECT_EQ(m->AvgOpening, 34);
  EXPECT_EQ(reg("MaxOpening"), "40");

  S().message(MSG_KERNEL, "MODEM=3 KEY=ERR TXT=\"no carrier\"");
  S().message(MSG_KERNEL, "MODEM=3 KEY=ERR TXT=\"no carrier\"");
  S().message(MSG_KERNEL, "MODEM=3 KEY=LINK TXT=\"up\"");
  S().message(MSG_KERNEL, "MODEM=3 TXT=\"no key\"");
  S().message(MSG_KERNEL, "MODEM=77 KEY=LINK TXT=\"unknown port\"");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(m->Fault, 1u);
  EXPECT_EQ(reg("DRV%LINK"), "up");
  EXPECT_EQ(reg("DRV%ERR"), "no carrier");
  // The alarm is raised once, while the fault flag was clear.
  EXPECT_EQ(Count(LogText(), "Port three: возможны проблемы с работоспособностью модема"), 1u) << LogText();
}

// Where a device's walk got to is kept for its next session, in the
// settings store, with the device's serial number; a pointer only moves on.
// Only a device the session serves (by its main or second connection) moves
// its pointer: a line naming another connection's device or no device at all
// is not trusted.
TEST_F(DriverMessages, ReadPointerLinesAreKeptForTheSessionsDevicesOnly) {
  S().message(MSG_KERNEL, "READPTR=30 TM=1600000000");
  S().message(MSG_KERNEL, "READPTR=30 TM=1599990000");
  S().message(MSG_KERNEL, "READPTR=31 TM=1600003600");
  S().message(MSG_KERNEL, "READPTR=32 TM=1600000000");
  S().message(MSG_KERNEL, "READPTR=99 TM=1600000000");
  S().message(MSG_KERNEL, "READPTR=13");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, "SN\"30"), 1600000000u);
  EXPECT_EQ(KeptReadPointer(31, "SN31"), 1600003600u);
  EXPECT_EQ(KeptReadPointer(32, "SN32"), 0u);
  EXPECT_EQ(KeptReadPointer(99, ""), 0u);
  EXPECT_EQ(KeptReadPointer(13, ""), 0u);
  ts::RegValue v;
  EXPECT_EQ(RgStore().GetValue(RgSettingsKey().path + "\\ReadPointers", "30", &v), ts::kRegOk);
  EXPECT_NE(RgStore().GetValue(RgSettingsKey().path + "\\ReadPointers", "32", &v), ts::kRegOk);
  EXPECT_TRUE(Has(Trace(), "Указатель чтения для устройства не из сессии не принят 'READPTR=32")) << Trace();
  // A line that does not read keeps nothing, and the log says so.
  S().message(MSG_KERNEL, "READPTR=30 TM=1700000000 ASIDE=12x:1");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, "SN\"30"), 1600000000u);
  EXPECT_TRUE(Has(LogText(), "строка указателя чтения 'READPTR=30 TM=1700000000 ASIDE=12x:1' не читается: состояние "
                             "обхода не сохранено"))
      << LogText();
}

// A walk that started behind the kept pointer (the meter's clock set back)
// reports an earlier pointer with the one it was handed ("BACK="): kept, and
// said once in the log naming the device and both times; then it moves on
// as usual. Without BACK, or from a session handed a pointer that is no
// longer the one kept (another session moved it meanwhile), an earlier
// pointer is refused.
TEST_F(DriverMessages, AnEarlierPointerIsKeptOnlyFromAWalkThatStartedBehindIt) {
  const std::string serial = "SN\"30";
  S().message(MSG_KERNEL, "READPTR=30 TM=1600000000");
  S().message(MSG_KERNEL, "READPTR=30 TM=1599000000");
  S().message(MSG_KERNEL, "READPTR=30 TM=1599000000 BACK=1599990000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1600000000u);
  EXPECT_FALSE(Has(LogText(), "перенесён назад")) << LogText();

  S().message(MSG_KERNEL, "READPTR=30 TM=1599000000 BACK=1600000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1599000000u);
  S().message(MSG_KERNEL, "READPTR=30 TM=1599086400 BACK=1600000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1599086400u);
  // A second session handed the pointer of before comes late: refused.
  S().message(MSG_KERNEL, "READPTR=30 TM=1599043200 BACK=1600000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1599086400u);
  const std::string log = LogText();
  const std::string said = "Указатель чтения перенесён назад: устройство 30, 13.09.2020 12:26:40 -> 01.09.2020 22:40:00";
  EXPECT_TRUE(Has(log, said)) << log;
  size_t n = 0;
  for (size_t at = log.find("перенесён назад"); at != std::string::npos; at = log.find("перенесён назад", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << log;
}

// An archive's walk that started behind its kept position (the meter's
// clock set back) reports an earlier position with the one it was handed
// ("POSBACK="): kept, and said once in the log naming the device, the
// archive and both times; then it moves on as usual. Without POSBACK, or
// from a session handed a position that is no longer the one kept (another
// session of the device moved it meanwhile), an earlier position is
// refused. The other archives stay as they are, and what the next session
// is handed says no POSBACK.
TEST_F(DriverMessages, AnEarlierArchivePositionIsKeptOnlyFromAWalkThatStartedBehindIt) {
  const std::string serial = "SN\"30";
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1600000000/4:1600000000");
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599000000");
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599000000 POSBACK=3:1599990000");
  S().message(MSG_KERNEL, "READPTR=30 TM=1599000000 POS=4:1599000000 POSBACK=4:1599990000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).pos, (std::vector<WalkPos>{{3, 1600000000}, {4, 1600000000}}));
  EXPECT_FALSE(Has(LogText(), "перенесена назад")) << LogText();

  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599000000 POSBACK=3:1600000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).pos, (std::vector<WalkPos>{{3, 1599000000}, {4, 1600000000}}));
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599086400 POSBACK=3:1600000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(WalkPosOf(KeptWalk(30, serial).pos, 3), 1599086400u);
  // A second session handed the position of before comes late: refused.
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599043200 POSBACK=3:1600000000");
  // Another archive moved back by the same session's report with the pointer.
  S().message(MSG_KERNEL, "READPTR=30 TM=1599000000 POS=3:1599090000/4:1599043200 POSBACK=3:1600000000/4:1600000000");
  EXPECT_EQ(Pump(), 0);
  const WalkState kept = KeptWalk(30, serial);
  EXPECT_EQ(kept.pos, (std::vector<WalkPos>{{3, 1599090000}, {4, 1599043200}}));
  EXPECT_TRUE(kept.posBack.empty());
  EXPECT_EQ(kept.ptr, 1599000000u);  // the pointer as ever
  ts::RegValue v;
  ASSERT_EQ(RgStore().GetValue(RgSettingsKey().path + "\\ReadPointers", "30.walk", &v), ts::kRegOk);
  EXPECT_EQ(v.data.find("POSBACK"), std::string::npos) << v.data;

  const std::string log = LogText();
  for (const char* said :
       {"Позиция архива перенесена назад: устройство 30, архив 3, 13.09.2020 12:26:40 -> 01.09.2020 22:40:00",
        "Позиция архива перенесена назад: устройство 30, архив 4, 13.09.2020 12:26:40 -> 02.09.2020 10:40:00"})
    EXPECT_TRUE(Has(log, said)) << log;
  size_t n = 0;
  for (size_t at = log.find("перенесена назад"); at != std::string::npos; at = log.find("перенесена назад", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << log;
}

// A device made again under the same id with another meter does not take
// the old meter's pointer.
TEST_F(DriverMessages, AKeptReadPointerBelongsToItsMeter) {
  ASSERT_EQ(KeepReadPointer(30, "OLD-METER", 1600086400), 1);
  EXPECT_EQ(KeptReadPointer(30, "SN\"30"), 0u);
  EXPECT_EQ(KeptReadPointer(30, "OLD-METER"), 1600086400u);
  // The new meter's first pointer replaces the old meter's, however late
  // that was.
  ASSERT_EQ(KeepReadPointer(30, "SN\"30", 1600000000), 1);
  EXPECT_EQ(KeptReadPointer(30, "SN\"30"), 1600000000u);
  EXPECT_EQ(KeptReadPointer(30, "OLD-METER"), 0u);
}

// A pointer line is kept only once the values the driver handed out before
// it are in the ring: a session killed while they wait in its batch leaves
// the pointer where it was, so that the next session reads them again. The
// days set aside and the reach it reports go with the pointer.
// A pointer line as long as a message may be (40 days set aside at their
// most tries, 99 archives' positions) is kept whole; one longer than any
// message carries nothing, rather than a number cut short.
TEST_F(DriverMessages, ALongPointerLineIsKeptWholeAndALongerOneNotAtAll) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const std::string serial = "SN\"30";
  std::string line = "READPTR=30 TM=1600000000 ASIDE=";
  for (uint32_t i = 0; i < kWalkAsideMost; ++i) line += (i ? "/" : "") + std::to_string(1590000000 + i * 86400) + ":99";
  line += " POS=";
  for (uint32_t a = 1; a <= kWalkArchiveLast; ++a) line += (a > 1 ? "/" : "") + std::to_string(a) + ":16" + std::to_string(a % 10);
  ASSERT_GT(line.size(), 1024u);
  ASSERT_LE(line.size(), static_cast<size_t>(kMsgMaxText));
  S().message(MSG_KERNEL, line.c_str());
  clock.Advance(kBatchAgeMs);
  EXPECT_EQ(Pump(), 0);
  const WalkState kept = KeptWalk(30, serial);
  ASSERT_EQ(kept.aside.size(), kWalkAsideMost);
  EXPECT_EQ(kept.aside.back().tries, 99u);
  ASSERT_EQ(kept.pos.size(), kWalkArchiveLast);
  EXPECT_EQ(kept.pos.back().t, 169u);

  std::string longer = "READPTR=30 TM=1700000000 REACH=1" + std::string(kMsgMaxText, '0');
  S().message(MSG_KERNEL, longer.c_str());
  clock.Advance(kBatchAgeMs);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).ptr, 1600000000u);
  EXPECT_EQ(KeptWalk(30, serial).reach, 0u);
}

TEST_F(DriverMessages, AReadPointerIsKeptOnlyOnceTheValuesBeforeItAreInTheRing) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const std::string serial = "SN\"30";
  S().value(TREND_ARC, 40, 9, 1599996400);
  S().message(MSG_KERNEL, "ARC=3 OID=40 TM=1599998200 ATTR=1");
  S().message(MSG_KERNEL, "READPTR=30 TM=1600000000 ASIDE=1599913600:1 REACH=1599000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(Posts().empty());  // the day's values wait in the batch
  EXPECT_EQ(KeptReadPointer(30, serial), 0u);
  EXPECT_FALSE(KeptWalk(30, serial).hasAside);
  clock.Advance(kBatchAgeMs);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(Posts().size(), 2u);
  const WalkState kept = KeptWalk(30, serial);
  EXPECT_EQ(kept.ptr, 1600000000u);
  EXPECT_TRUE(kept.hasAside);
  EXPECT_EQ(kept.aside, (std::vector<WalkDay>{{1599913600, 1}}));
  EXPECT_EQ(kept.reach, 1599000000u);

  // A line that says nothing of the days set aside keeps them; one that
  // says none clears them; the reach only moves on.
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 REACH=1598000000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{1599913600, 1}}));
  EXPECT_EQ(KeptWalk(30, serial).reach, 1599000000u);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 ASIDE=0");
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(KeptWalk(30, serial).aside.empty());
  EXPECT_TRUE(KeptWalk(30, serial).hasAside);

  // An event read to go on is kept as the latest line says it, kept by a
  // line that says nothing of it, and cleared by "EVENTS=0".
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 EVENTS=1599000000:1599900000:35:1600050000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).events, (WalkEvents{1599000000, 1599900000, 35, 1600050000}));
  EXPECT_TRUE(KeptWalk(30, serial).hasEvents);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 REACH=1599500000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).events, (WalkEvents{1599000000, 1599900000, 35, 1600050000}));
  EXPECT_EQ(KeptWalk(30, serial).reach, 1599500000u);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 EVENTS=1599000000:1599800000:71:1600060000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).events, (WalkEvents{1599000000, 1599800000, 71, 1600060000}));
  // A session handed no newest event (one reading the stored periods again)
  // whose read was cut before it read a newer one: the newest stays.
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 EVENTS=1599000000:1599700000:83:0");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).events, (WalkEvents{1599000000, 1599700000, 83, 1600060000}));
  // "EVENTS=0": the read went on to its end; the newest event read stays.
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 EVENTS=0");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).events, (WalkEvents{0, 0, 0, 1600060000}));

  // Values then a pointer, the session closed: the close hands them over
  // and keeps the pointer.
  S().value(TREND_ARC, 40, 10, 1600100000);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600172800");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1600086400u);
  EXPECT_EQ(DLL_Close(s_), 1);
  EXPECT_EQ(KeptReadPointer(30, serial), 1600172800u);

  // Lines that do not read are not kept.
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  for (const char* bad : {"READPTR=30 TM=x", "READPTR=30 TM=1700000000 ASIDE=5:1/4:1",
                          "READPTR=30 TM=1700000000 ASIDE=5:100", "READPTR=30 TM=1700000000 REACH=-1",
                          "READPTR=30 TM=1700000000 EVENTS=5:4:1:1"})
    S().message(MSG_KERNEL, bad);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1600172800u);
}

// A line for the main thread (an event of the meter's log, a report file,
// a device key) that the ring does not take (full, no server taking it) is
// lost: the log says so, and the session keeps no walk state after it, so
// that the next session reads those events again. The lines before it keep
// theirs; a later session keeps its own again.
TEST_F(DriverMessages, ALineTheRingRefusedIsSaidAndKeepsNoWalkPastIt) {
  const std::string serial = "SN\"30";
  for (const char* line : {"DEVLOGS=30 LEV=1 CODE=7 TM=1599990000 TEXT=\"Вскрытие\"",
                           "LOGS=30 LOGTYPE=2 DT=1599990000 LOGDATA=\"report.txt\"",
                           "KEY=SERIAL ID=30 VAL=X TYPE=S"}) {
    SCOPED_TRACE(line);
    s_ = IsSession(s_) ? s_ : Open(20);
    ASSERT_NE(s_, nullptr);
    const uint32_t kept = std::max<uint32_t>(KeptReadPointer(30, serial), 1600000000);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 86400)).c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(KeptReadPointer(30, serial), kept + 86400);
    {
      // The ring full, and no server to make room: the post is refused at once.
      while (std::atomic_ref<uint32_t>(CashQue->nPost).load() < kPostHigh) ASSERT_EQ(CurCashPost(40, 1, 0.0, 0), 1);
      PostWaitBound bound(ts::TickCount());
      S().message(MSG_KERNEL, line);
      S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 2 * 86400) + " EVENTS=0:0:0:1600050000").c_str());
      EXPECT_EQ(Pump(), 0);
    }
    TakeAll();
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 3 * 86400)).c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(KeptReadPointer(30, serial), kept + 86400);
    EXPECT_EQ(KeptWalk(30, serial).events.top, 0u);
    // (said once a minute, the others counted)
    EXPECT_TRUE(Has(LogText(), "строка драйвера 'DEVLOGS=30 LEV=1 CODE=7 TM=1599990000")) << LogText();
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
  }
  // A later session keeps its walk again.
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  S().message(MSG_KERNEL, "READPTR=30 TM=1700000000 EVENTS=0:0:0:1600050000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptReadPointer(30, serial), 1700000000u);
  EXPECT_EQ(KeptWalk(30, serial).events.top, 1600050000u);
}

// Every line the kernel hands the main thread that did not get carried out
// (the ring full with no server taking it, or a line that does not read
// whole) is said in the log; one that carries what the walk relies on (an
// event of the meter's log, a report file, a device key) keeps no walk past
// it, the others (a new device, a device's definition, a new parameter
// without a value) leave the walk to be kept as usual.
TEST_F(DriverMessages, EveryLineTheServerDidNotCarryOutIsSaid) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const std::string serial = "SN\"30";
  const struct {
    const char* line;
    bool ringFull;  // else the line does not read whole
    const char* said;
    bool keepsWalk;
  } cases[] = {
      {"NEWDEV=4711 NAME=\"Found\" TYPE=X", true, "'NEWDEV=4711 NAME=\"Found\" TYPE=X' не выполнена сервером: устройство не создано", true},
      {"DEFDEV=30 SN=SN30 NEWSN=SN30B", true, "'DEFDEV=30 SN=SN30 NEWSN=SN30B' не выполнена сервером: описание устройства не записано", true},
      {"NEWOBJ=77 DEV=SN31 NAME=\"Offered\"", true, "'NEWOBJ=77 DEV=SN31 NAME=\"Offered\"' не выполнена сервером: параметр не создан", true},
      {"NEWDEV=\"4712 NAME=Found", false, "'NEWDEV=\"4712 NAME=Found' не читается целиком: она не выполнена", true},
      {"ALARM=30 LEV=2 TXT=\"open", false, "'ALARM=30 LEV=2 TXT=\"open' не читается целиком: она не выполнена", true},
      {"DEVLOGS=30 LEV=1 CODE=7 TM=1599990000 TEXT=\"Вскр", false,
       "'DEVLOGS=30 LEV=1 CODE=7 TM=1599990000 TEXT=\"Вскр' не читается целиком: она не выполнена, обход", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    s_ = IsSession(s_) ? s_ : Open(20);
    ASSERT_NE(s_, nullptr);
    const uint32_t kept = std::max<uint32_t>(KeptReadPointer(30, serial), 1600000000);
    {
      std::optional<PostWaitBound> bound;
      if (c.ringFull) {
        // The ring full, and no server to make room: the post is refused at once.
        while (std::atomic_ref<uint32_t>(CashQue->nPost).load() < kPostHigh) ASSERT_EQ(CurCashPost(40, 1, 0.0, 0), 1);
        bound.emplace(ts::TickCount());
      }
      S().message(MSG_KERNEL, c.line);
      EXPECT_EQ(Pump(), 0);
    }
    TakeAll();
    EXPECT_TRUE(Has(LogText(), std::string("DLL_CheckMsg(): строка драйвера ") + c.said)) << LogText();
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 86400)).c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(KeptReadPointer(30, serial), c.keepsWalk ? kept + 86400 : kept);
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
    clock.Advance(61000);  // (each said on its own: once a minute)
  }
}

// A walk that began behind the pointer it was handed (the meter's clock
// behind it: "BACK=<handed>") and before the pointer kept when it was
// handed its own began behind that one too: whichever pointer it was
// handed (a `from` of its own, before or after the kept pointer), it moves
// the kept pointer back to where it got to, while that is still the one
// kept, and on from there. A walk that began after the kept pointer (a
// `from` after it) moves nothing back, nor on. The same for each archive's
// position ("POSBACK="), and an archive whose walk began after its kept
// position (a `from` after both) leaves it where it was.
TEST_F(DriverMessages, AWalkBegunBeforeAKeptPointerAfterTheMetersClockMovesItBack) {
  const std::string serial = "SN\"30";
  constexpr uint32_t T = 1600000000, D = 86400;
  const auto Forget = [] {
    const std::string key = RgSettingsKey().path + "\\ReadPointers";
    ASSERT_EQ(RgStore().Update([&](ts::RegNode& root, bool& changed) {
      if (ts::RegNode* n = root.Find(key)) changed = n->Unset("30") | n->Unset("30.walk");
      return ts::kRegOk;
    }),
              ts::kRegOk);
  };
  const auto Day = [&](uint32_t d) { return std::to_string(T + d * D); };
  const struct {
    const char* name;
    bool again;  // a read again of what is stored (`fsmart` 0)
    uint32_t keptPtr;
    std::vector<WalkPos> keptPos;
    uint32_t handed;
    const char* walk;  // the "WALK=" line handed after the pointer
    uint32_t movedMeanwhile;  // another session of the device keeps this pointer first (0: none)
    std::vector<std::string> reports;
    uint32_t wantPtr;
    std::vector<WalkPos> wantPos;
  } cases[] = {
      {"a read again from before the kept pointer", true, T + 3 * D, {}, T + 2 * D, "WALK=30 ASIDE=0", 0,
       {"TM=" + Day(0) + " BACK=" + Day(2), "TM=" + Day(1) + " BACK=" + Day(2)}, T + D, {}},
      {"a walk from a `from` after the kept pointer, begun before it", false, T + 3 * D, {}, T + 5 * D,
       "WALK=30 ASIDE=0", 0, {"TM=" + Day(0) + " BACK=" + Day(5), "TM=" + Day(4) + " BACK=" + Day(5)}, T + 4 * D, {}},
      {"a walk from a `from` after the kept pointer, begun after it", false, T + 3 * D, {}, T + 5 * D,
       "WALK=30 ASIDE=0", 0, {"TM=" + Day(4) + " BACK=" + Day(5), "TM=" + Day(6) + " BACK=" + Day(5)}, T + 3 * D, {}},
      {"another session moved the kept pointer meanwhile", true, T + 3 * D, {}, T + 2 * D, "WALK=30 ASIDE=0",
       T + 4 * D, {"TM=" + Day(0) + " BACK=" + Day(2)}, T + 4 * D, {}},
      {"a read again moves an archive's position back", true, T + D, {{3, T + 3 * D}}, T + 2 * D, "WALK=30 ASIDE=0", 0,
       {"POS=3:" + Day(0) + " POSBACK=3:" + Day(2), "POS=3:" + Day(1) + " POSBACK=3:" + Day(2)}, T + D,
       {{3, T + D}}},
      {"an archive begun after its position (a `from` after it)", false, T + 3 * D, {{3, T + D}, {4, T + 6 * D}},
       T + 5 * D, nullptr, 0, {"TM=" + Day(7) + " POS=3:" + Day(7) + "/4:" + Day(7)}, T + 3 * D,
       {{3, T + D}, {4, T + 7 * D}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (IsSession(s_)) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    Forget();
    WalkState start;
    start.ptr = c.keptPtr;
    start.pos = c.keptPos;
    ASSERT_EQ(KeepWalk(30, serial, start), 1);
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit | (c.again ? uint32_t{kDllKeepNoPointer} : 0u)), nullptr), 1);
    ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{c.handed})), 1);
    if (c.walk) {
      std::string walk = c.walk;
      ASSERT_EQ(DLL_Control(s_, 30, CTL_STRING, walk.data()), 1);
    }
    if (c.movedMeanwhile) {
      WalkState other;
      other.ptr = c.movedMeanwhile;
      ASSERT_EQ(KeepWalk(30, serial, other), 1);
    }
    for (const std::string& r : c.reports) {
      S().message(MSG_KERNEL, ("READPTR=30 " + r).c_str());
      EXPECT_EQ(Pump(), 0);
    }
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
    const WalkState kept = KeptWalk(30, serial);
    EXPECT_EQ(kept.ptr, c.wantPtr);
    EXPECT_EQ(kept.pos, c.wantPos);
  }
  EXPECT_TRUE(Has(LogText(), "Указатель чтения перенесён назад: устройство 30")) << LogText();
  EXPECT_TRUE(Has(LogText(), "Позиция архива перенесена назад: устройство 30, архив 3")) << LogText();
}

// Lost lines of different kinds are each said within the same minute: a
// new device's line said first hides neither a lost event line (whose loss
// keeps no walk) nor a lost value; those of one kind are counted.
TEST_F(DriverMessages, LostLinesOfEachKindAreSaidWithinTheSameMinute) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  {
    // The ring full, and no server to make room: the post is refused at once.
    while (std::atomic_ref<uint32_t>(CashQue->nPost).load() < kPostHigh) ASSERT_EQ(CurCashPost(40, 1, 0.0, 0), 1);
    PostWaitBound bound(ts::TickCount());
    for (const char* line : {"NEWDEV=4711 NAME=\"Found\" TYPE=X", "DEFDEV=30 SN=SN30 NEWSN=SN30B",
                             "DEVLOGS=30 LEV=1 CODE=7 TM=1599990000 TEXT=\"Вскрытие крышки\""})
      S().message(MSG_KERNEL, line);
    S().message(MSG_KERNEL, "ARC=2 OID=40 TM=\"5");
    S().message(MSG_KERNEL, "CUR=2 OID=40");
    EXPECT_EQ(Pump(), 0);
  }
  TakeAll();
  for (const char* said : {"'NEWDEV=4711 NAME=\"Found\" TYPE=X' не выполнена сервером: устройство не создано",
                           "'DEFDEV=30 SN=SN30 NEWSN=SN30B' не выполнена сервером: описание устройства не записано",
                           "'DEVLOGS=30 LEV=1 CODE=7 TM=1599990000 TEXT=\"Вскрытие крышки\"' не передана серверу: она "
                           "не сохранена, обход устройства в этой сессии не запоминается",
                           "'ARC=2 OID=40 TM=\"5' не читается целиком: её значение не сохранено",
                           "'CUR=2 OID=40' не называет время (TM): её значение не сохранено"})
    EXPECT_TRUE(Has(LogText(), std::string("DLL_CheckMsg(): строка драйвера ") + said)) << said << "\n" << LogText();
}

// A stored value the kernel could not file (its line names no object or no
// time, does not read whole, or offers a parameter the server did not make)
// is counted and said, and the session keeps no walk past it: the next
// session reads that day again. A current value lost leaves the walk to be
// kept as usual.
TEST_F(DriverMessages, AStoredValueLostKeepsNoWalkPastIt) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const std::string serial = "SN\"30";
  const struct {
    const char* line;
    bool keepsWalk;
  } cases[] = {
      {"ARC=2 OID=40 TM=\"1600000000", false},
      {"ARC=2 TM=1600000000", false},
      {"ARC=2 OID=40", false},
      {"NEWOBJ=1004 DEV=\"SN-9 ARC=2 TM=1600000000", false},
      {"CUR=2 OID=40 TM=\"1600000000", true},
      {"CUR=2 OID=40", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    s_ = IsSession(s_) ? s_ : Open(20);
    ASSERT_NE(s_, nullptr);
    const uint32_t before = KeptReadPointer(30, serial);
    const uint32_t kept = std::max<uint32_t>(before, 1600000000);
    uint32_t was[3] = {};
    DLL_RefusedCounts(was);
    S().value(TREND_ARC, 40, 10, kept - 3600);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 86400)).c_str());
    S().message(MSG_KERNEL, c.line);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 2 * 86400)).c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
    uint32_t now[3] = {};
    DLL_RefusedCounts(now);
    EXPECT_EQ(now[2] - was[2], 1u);
    // (the states not kept yet when the line came are dropped too)
    EXPECT_EQ(KeptReadPointer(30, serial), c.keepsWalk ? kept + 2 * 86400 : before);
    clock.Advance(61000);
  }
}

// After the meter's clock was set back, events newer than the set-back bear
// times before the newest event kept: a session that saw the meter's clock
// before the newest event it was handed says so ("EVBACK=<handed>") beside
// the newest it read, and the kernel keeps that one while the kept one is
// still the one handed, said in its log. Without EVBACK, for another newest
// event kept meanwhile, or in a read again of what is stored, the newest
// event kept only moves on.
TEST_F(DriverMessages, TheNewestEventKeptMovesBackWhenTheMetersClockLiesBeforeIt) {
  const std::string serial = "SN\"30";
  constexpr uint32_t T = 1600000000, D = 86400;
  const auto Day = [&](uint32_t d) { return std::to_string(T + d * D); };
  const struct {
    const char* name;
    bool again;
    std::string report;
    uint32_t movedMeanwhile;  // another session keeps this newest event first (0: none)
    uint32_t want;
  } cases[] = {
      {"the meter's clock before the newest event handed", false, "EVENTS=0:0:0:" + Day(2) + " EVBACK=" + Day(5), 0,
       T + 2 * D},
      {"no EVBACK", false, "EVENTS=0:0:0:" + Day(2), 0, T + 5 * D},
      {"another session kept a newer one meanwhile", false, "EVENTS=0:0:0:" + Day(2) + " EVBACK=" + Day(5),
       T + 6 * D, T + 6 * D},
      {"an EVBACK naming another than the one kept", false, "EVENTS=0:0:0:" + Day(2) + " EVBACK=" + Day(4), 0,
       T + 5 * D},
      {"a read again of what is stored", true, "EVENTS=0:0:0:" + Day(2) + " EVBACK=" + Day(5), 0, T + 5 * D},
      {"a newer one than the one handed", false, "EVENTS=0:0:0:" + Day(7) + " EVBACK=" + Day(5), 0, T + 7 * D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (IsSession(s_)) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    const std::string key = RgSettingsKey().path + "\\ReadPointers";
    ASSERT_EQ(RgStore().Update([&](ts::RegNode& root, bool& changed) {
      if (ts::RegNode* n = root.Find(key)) changed = n->Unset("30") | n->Unset("30.walk");
      return ts::kRegOk;
    }),
              ts::kRegOk);
    WalkState start;
    start.ptr = T;
    start.hasEvents = true;
    start.events.top = T + 5 * D;
    ASSERT_EQ(KeepWalk(30, serial, start), 1);
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit | (c.again ? uint32_t{kDllKeepNoPointer} : 0u)), nullptr), 1);
    ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{T})), 1);
    std::string walk = "WALK=30 EVENTS=0:0:0:" + Day(5);
    ASSERT_EQ(DLL_Control(s_, 30, CTL_STRING, walk.data()), 1);
    if (c.movedMeanwhile) {
      WalkState other;
      other.hasEvents = true;
      other.events.top = c.movedMeanwhile;
      ASSERT_EQ(KeepWalk(30, serial, other), 1);
    }
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + Day(1) + " " + c.report).c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
    EXPECT_EQ(KeptWalk(30, serial).events.top, c.want);
  }
  EXPECT_TRUE(Has(LogText(), "Последнее прочитанное событие перенесено назад: устройство 30")) << LogText();
  // EVBACK is said only beside the newest event read.
  WalkState w;
  for (const char* bad : {"EVBACK=5", "EVENTS=0 EVBACK=5", "EVENTS=0:0:0:7 EVBACK=0", "EVENTS=0:0:0:7 EVBACK=x"}) {
    std::string text = bad;
    KeyPar pairs[8];
    ASSERT_GE(KeySyntax(text.data(), pairs, 8), 0) << bad;
    EXPECT_FALSE(ReadWalkState(pairs, &w)) << bad;
  }
}

// A session that reads again what is stored from a time of its own (a poll
// with `fsmart` 0) may have begun after the kept pointer and the newest
// event kept: its reports move neither, and keep the rest of its walk.
TEST_F(DriverMessages, AReadAgainMovesNeitherThePointerNorTheNewestEvent) {
  const std::string serial = "SN\"30";
  S().message(MSG_KERNEL, "READPTR=30 TM=1600000000 EVENTS=0:0:0:1599990000");
  EXPECT_EQ(Pump(), 0);
  ASSERT_EQ(KeptReadPointer(30, serial), 1600000000u);
  EXPECT_EQ(DLL_Close(s_), 1);
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit | kDllKeepNoPointer), nullptr), 1);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600172800 ASIDE=1600086400:1 EVENTS=0:0:0:1600170000");
  S().message(MSG_KERNEL, "READPTR=30 TM=1600100000 BACK=1600000000");
  EXPECT_EQ(Pump(), 0);
  const WalkState kept = KeptWalk(30, serial);
  EXPECT_EQ(kept.ptr, 1600000000u);
  EXPECT_EQ(kept.events.top, 1599990000u);
  EXPECT_EQ(kept.aside, (std::vector<WalkDay>{{1600086400, 1}}));
}

// A read again handed a pointer at or before the kept one (the poll thread
// from its default `from` once a walk got past it) walks over the kept
// pointer and moves it on as any walk does; one handed a later pointer, or
// none, leaves it as it was.
TEST_F(DriverMessages, AReadAgainFromBeforeTheKeptPointerMovesIt) {
  const std::string serial = "SN\"30";
  struct Case {
    uint32_t handed;  // 0: none handed
    uint32_t kept;
  } cases[] = {{1599900000, 1600172800}, {1600000000, 1600172800}, {1600050000, 1600000000}, {0, 1600000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    if (s_) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    // (a pointer only moves on: one a case before moved is set back)
    WalkState reset;
    reset.ptr = 1600000000;
    reset.back = std::max<uint32_t>(KeptReadPointer(30, serial), 1);
    ASSERT_EQ(KeepWalk(30, serial, reset, nullptr, nullptr), 1);
    ASSERT_EQ(KeptReadPointer(30, serial), 1600000000u);
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit | kDllKeepNoPointer), nullptr), 1);
    if (c.handed) {
      ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{c.handed})), 1);
    }
    S().message(MSG_KERNEL, "READPTR=30 TM=1600172800");
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(KeptReadPointer(30, serial), c.kept);
  }
}

// The same for each archive's position: a read again handed a pointer
// after where an archive's walk goes on (its position, or the kept pointer
// when that lies later) leaves it where it was; one that began at or
// before it moves it on.
TEST_F(DriverMessages, AReadAgainMovesOnlyThePositionsItsWalkCovered) {
  const std::string serial = "SN\"30";
  WalkState earlier;
  earlier.ptr = 1600000000;
  earlier.pos = {{4, 1600100000}, {6, 1600020000}};
  ASSERT_EQ(KeepWalk(30, serial, earlier, nullptr, nullptr), 1);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit | kDllKeepNoPointer), nullptr), 1);
  ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{1600050000})), 1);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600200000 POS=4:1600200000/5:1600200000/6:1600200000");
  EXPECT_EQ(Pump(), 0);
  const WalkState kept = KeptWalk(30, serial);
  EXPECT_EQ(kept.ptr, 1600000000u);
  EXPECT_EQ(WalkPosOf(kept.pos, 4), 1600200000u);
  EXPECT_EQ(WalkPosOf(kept.pos, 5), 0u);
  EXPECT_EQ(WalkPosOf(kept.pos, 6), 1600020000u);
}

// A session handed a read pointer after the one kept (an ACTION 5 `from`
// after it) walks from there, past days no walk read: its reports leave the
// kept pointer before them (BACK too), and keep the rest of its walk. One
// handed the kept pointer or an earlier one moves it on as usual, also when
// the device was handed a later one first.
TEST_F(DriverMessages, AWalkHandedAPointerAfterTheKeptOneLeavesTheDaysBetween) {
  const std::string serial = "SN\"30";
  constexpr uint32_t kDay = 86400;
  // Days after the pointer kept (0: none handed, -1: one day before).
  const struct {
    std::vector<int> handed;  // in turn
    bool moves;
  } cases[] = {{{1}, false}, {{}, true}, {{0}, true}, {{-1}, true}, {{1, 0}, true}, {{0, 2}, false}};
  uint32_t kept = 1600000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.handed));
    // Each case from a pointer after the last one's.
    kept += 10 * kDay;
    WalkState start;
    start.ptr = kept;
    ASSERT_EQ(KeepWalk(30, serial, start), 1);
    ASSERT_EQ(KeptReadPointer(30, serial), kept);
    if (s_) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
    for (int days : c.handed)
      DLL_Control(s_, 30, CTL_READ_PTR,
                  reinterpret_cast<void*>(static_cast<uintptr_t>(kept + static_cast<uint32_t>(days) * kDay)));
    const uint32_t aside = kept + 2 * kDay;
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(kept + 3 * kDay) + " ASIDE=" + std::to_string(aside) +
                             ":1")
                                .c_str());
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(DLL_Close(s_), 1);
    s_ = nullptr;
    const WalkState now = KeptWalk(30, serial);
    EXPECT_EQ(now.ptr, c.moves ? kept + 3 * kDay : kept);
    EXPECT_NE(std::find(now.aside.begin(), now.aside.end(), WalkDay{aside, 1}), now.aside.end());
  }
}

// The server could not file values of the device once they were in the
// ring (the database refused them): the kept walk goes back to the earliest
// refused time, the pointer, each archive's position and the newest event
// read after it alike, and the log says so. A session handed its walk
// before that (still running) moves nothing past the refused time again;
// one handed the walk after it walks on as usual. A second refusal while
// the first is not yet walked past holds the earlier time.
TEST_F(DriverMessages, ASessionHandedItsWalkBeforeTheDatabaseRefusedValuesMovesNothingPastThem) {
  const std::string serial = "SN\"30";
  constexpr uint32_t kDay = 86400, T = 1600000000;
  WalkState start;
  start.ptr = T;
  start.pos = {{3, T}};
  start.hasEvents = true;
  start.events.top = T;
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  const auto session = [&](uint32_t handed) {
    if (s_) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
    ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{handed})), 1);
  };
  const auto report = [&](uint32_t t) {
    const std::string at = std::to_string(t);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + at + " POS=3:" + at + " EVENTS=0:0:0:" + at).c_str());
    EXPECT_EQ(Pump(), 0);
  };
  const auto kept = [&] {
    const WalkState w = KeptWalk(30, serial);
    return std::vector<uint32_t>{w.ptr, WalkPosOf(w.pos, 3), w.events.top};
  };
  using Times = std::vector<uint32_t>;

  // Nothing refused: a walk moves on.
  session(T);
  report(T + kDay);
  EXPECT_EQ(kept(), (Times{T + kDay, T + kDay, T + kDay}));
  EXPECT_FALSE(Has(LogText(), "открыт заново")) << LogText();

  // Values of the day before the pointer refused, the session still running.
  ASSERT_EQ(ReopenWalk(30, serial, T + kDay / 2), 1);
  EXPECT_EQ(kept(), (Times{T + kDay / 2, T + kDay / 2, T + kDay / 2 - 1}));
  EXPECT_TRUE(Has(LogText(), "Обход устройства 30 открыт заново с 14.09.2020 00:26:40")) << LogText();
  report(T + 3 * kDay);
  EXPECT_EQ(kept(), (Times{T + kDay / 2, T + kDay / 2, T + kDay / 2 - 1}));

  // The next session is handed the refused time and walks past it.
  session(KeptReadPointer(30, serial));
  report(T + 3 * kDay);
  EXPECT_EQ(kept(), (Times{T + 3 * kDay, T + 3 * kDay, T + 3 * kDay}));

  // Two refusals while it runs: the earlier holds until a later session
  // walked past it.
  ASSERT_EQ(ReopenWalk(30, serial, T + 2 * kDay), 1);
  ASSERT_EQ(ReopenWalk(30, serial, T + 5 * kDay / 2), 1);
  EXPECT_EQ(kept(), (Times{T + 2 * kDay, T + 2 * kDay, T + 2 * kDay - 1}));
  report(T + 4 * kDay);
  EXPECT_EQ(kept(), (Times{T + 2 * kDay, T + 2 * kDay, T + 2 * kDay - 1}));
  session(KeptReadPointer(30, serial));
  report(T + 4 * kDay);
  EXPECT_EQ(kept(), (Times{T + 4 * kDay, T + 4 * kDay, T + 4 * kDay}));

  // The mark belongs to its meter: another meter under the id is not held
  // by it, nor re-opened.
  EXPECT_FALSE(KeptWalk(30, "OTHER").hasReopen);
  ASSERT_EQ(ReopenWalk(30, "OTHER", T), 1);
  EXPECT_EQ(kept(), (Times{T + 4 * kDay, T + 4 * kDay, T + 4 * kDay}));
  report(T + 5 * kDay);
  EXPECT_EQ(kept(), (Times{T + 5 * kDay, T + 5 * kDay, T + 5 * kDay}));

  // A session handed no pointer is held from its open the same way.
  EXPECT_EQ(DLL_Close(s_), 1);
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
  ASSERT_EQ(ReopenWalk(30, serial, T + 4 * kDay), 1);
  report(T + 6 * kDay);
  EXPECT_EQ(kept(), (Times{T + 4 * kDay, T + 4 * kDay, T + 4 * kDay - 1}));
}

// A poll reads the kept pointer, then hands it to its session; the database
// refuses values of the device in between (the server files other
// programs' values all the while): the session walks from past the refused
// time, so its report moves nothing past it, and the next session reads the
// refused values again. A session handed the refused time itself walks on.
TEST_F(DriverMessages, ARefusalBetweenThePointerReadAndItsHandingHoldsTheSessionBehindIt) {
  const std::string serial = "SN\"30";
  constexpr uint32_t kDay = 86400, T = 1600000000;
  WalkState start;
  start.ptr = T + 2 * kDay;
  start.pos = {{3, T + 2 * kDay}};
  start.hasEvents = true;
  start.events.top = T + 2 * kDay;
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  const auto report = [&](uint32_t t) {
    const std::string at = std::to_string(t);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + at + " POS=3:" + at + " EVENTS=0:0:0:" + at).c_str());
    EXPECT_EQ(Pump(), 0);
  };
  const auto kept = [&] {
    const WalkState w = KeptWalk(30, serial);
    return std::vector<uint32_t>{w.ptr, WalkPosOf(w.pos, 3), w.events.top};
  };
  using Times = std::vector<uint32_t>;
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
  const uint32_t read = KeptReadPointer(30, serial);
  ASSERT_EQ(read, T + 2 * kDay);
  ASSERT_EQ(ReopenWalk(30, serial, T + kDay), 1);
  ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{read})), 1);
  report(T + 4 * kDay);
  EXPECT_EQ(kept(), (Times{T + kDay, T + kDay, T + kDay - 1})) << LogText();

  // Handed the refused time, a session walks on.
  EXPECT_EQ(DLL_Close(s_), 1);
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
  ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{KeptReadPointer(30, serial)})), 1);
  report(T + 4 * kDay);
  EXPECT_EQ(kept(), (Times{T + 4 * kDay, T + 4 * kDay, T + 4 * kDay})) << LogText();
}

// Values refused again each time a walk got past them are given up after
// three sessions, whichever part of the walk holds them (an archive's
// position, with no pointer kept); a refusal in a session already held
// there, or by a database out of reach, counts none, and one at another
// time after the give-up re-opens the walk.
TEST_F(DriverMessages, RefusedValuesOfAnArchiveWalkAreGivenUpAfterThreeSessions) {
  const std::string serial = "SN-31";
  constexpr uint32_t kDay = 86400, T = 1600000000;
  const auto walked = [&](uint32_t t) {
    WalkState w;
    w.pos = {{4, t}};
    ASSERT_EQ(KeepWalk(31, serial, w), 1);
  };
  const auto pos = [&] { return WalkPosOf(KeptWalk(31, serial).pos, 4); };
  walked(T + kDay);
  for (uint32_t n = 1; n < kWalkAsideSessions; ++n) {
    ASSERT_EQ(ReopenWalk(31, serial, T, T + 3600), 1);
    ASSERT_EQ(ReopenWalk(31, serial, T + 1800), 1);    // held there already
    ASSERT_EQ(ReopenWalk(31, serial, T, T, false), 1);  // out of reach
    EXPECT_EQ(pos(), T) << n;
    EXPECT_EQ(KeptWalk(31, serial).reopenTries, n);
    walked(T + kDay);
    ASSERT_EQ(ReopenWalk(31, serial, T, T, false), 1);  // out of reach: re-opened, not counted
    EXPECT_EQ(KeptWalk(31, serial).reopenTries, n);
    walked(T + kDay);
  }
  EXPECT_FALSE(Has(LogText(), "пропущены")) << LogText();
  ASSERT_EQ(ReopenWalk(31, serial, T, T + 3600), 1);
  EXPECT_EQ(pos(), T + kDay);
  ASSERT_EQ(ReopenWalk(31, serial, T + 1800), 1);
  EXPECT_EQ(pos(), T + kDay);
  EXPECT_TRUE(Has(LogText(), "Значения устройства 31 с 13.09.2020 12:26:40 до 13.09.2020 13:26:40 база данных не "
                             "приняла, сеансов: 3"))
      << LogText();
  ASSERT_EQ(ReopenWalk(31, serial, T + kDay / 2), 1);
  EXPECT_EQ(pos(), T + kDay / 2);
  EXPECT_EQ(KeptWalk(31, serial).reopenTries, 1u);
}

// A session handed a re-opened walk reads those values again; when its read
// takes longer than a batch, its first values reach the server, and are
// refused again, before it reports a pointer past them (that report is
// then held behind them). Each such session counts all the same: after
// three sessions the values are given up and the walk goes on past them,
// instead of holding every later session at that time. A second refusal
// within one session counts none.
TEST_F(DriverMessages, ARefusalBeforeTheSessionsReportStillCountsItsSession) {
  const std::string serial = "SN\"30";
  constexpr uint32_t kDay = 86400, T = 1600000000;
  WalkState start;
  start.ptr = T + kDay;
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  for (uint32_t n = 1; n <= kWalkAsideSessions; ++n) {
    SCOPED_TRACE(n);
    if (IsSession(s_)) {
      EXPECT_EQ(DLL_Close(s_), 1);
    }
    s_ = Open(20);
    ASSERT_NE(s_, nullptr);
    // The session's note of the re-opening reaches the server through the
    // ring, as its values do: the server carries it out.
    size_t notes = 0;
    for (const cashpost& p : TakeAll())
      if ((p.oid & kKindMask) == kPostString) {
        OidStrProcess(&data_, &cnf_, p);
        ++notes;
      }
    EXPECT_EQ(notes, n == 1 ? 0u : 1u);
    ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
    ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{KeptReadPointer(30, serial)})), 1);
    // Its values of T refused, then later ones of the same span: before
    // its report.
    ASSERT_EQ(ReopenWalk(30, serial, T), 1);
    ASSERT_EQ(ReopenWalk(30, serial, T, T + 1800), 1);
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(T + 2 * kDay)).c_str());
    EXPECT_EQ(Pump(), 0);
    const WalkState w = KeptWalk(30, serial);
    if (n < kWalkAsideSessions) {
      EXPECT_EQ(w.ptr, T);
      EXPECT_EQ(w.reopenTries, n);
    } else {
      EXPECT_EQ(w.ptr, T + 2 * kDay);
      EXPECT_EQ(w.reopenTries, kWalkAsideSessions);
    }
  }
  EXPECT_TRUE(Has(LogText(), "Значения устройства 30 с 13.09.2020 12:26:40 до 13.09.2020 12:56:40 база данных не "
                             "приняла, сеансов: 3"))
      << LogText();
}

// The caller reads the kept pointer before it hands it; values the database
// refused in between moved the kept walk back. The session handed the
// pointer read before that is held behind the refused time as any session
// handed its walk before it, so that the next session reads them again;
// one handed the pointer kept after it walks on.
TEST_F(DriverMessages, APointerReadBeforeARefusalAndHandedAfterItMovesNothingPastIt) {
  const std::string serial = "SN\"30";
  constexpr uint32_t kDay = 86400, T = 1600000000;
  WalkState start;
  start.ptr = T + kDay;
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  const auto report = [&](uint32_t t) {
    S().message(MSG_KERNEL, ("READPTR=30 TM=" + std::to_string(t)).c_str());
    EXPECT_EQ(Pump(), 0);
  };
  EXPECT_EQ(DLL_Close(s_), 1);
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
  const uint32_t read = KeptReadPointer(30, serial);
  ASSERT_EQ(ReopenWalk(30, serial, T), 1);
  ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{read})), 1);
  report(T + 2 * kDay);
  EXPECT_EQ(KeptWalk(30, serial).ptr, T);

  // The next session, handed the pointer kept now, walks past it.
  EXPECT_EQ(DLL_Close(s_), 1);
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  ASSERT_EQ(DLL_Control(s_, -5, static_cast<int>(kDllKeepArcBit), nullptr), 1);
  ASSERT_EQ(DLL_Control(s_, 30, CTL_READ_PTR, reinterpret_cast<void*>(uintptr_t{KeptReadPointer(30, serial)})), 1);
  report(T + 2 * kDay);
  EXPECT_EQ(KeptWalk(30, serial).ptr, T + 2 * kDay);
}

// Each archive of a device walks on its own: its position ("POS=") is kept
// only once the values before it are in the ring, only moves on, leaves the
// device's pointer and the other archives' positions as they were, and
// belongs to the meter whose serial number it was kept with. A walk kept
// before positions existed still reads.
TEST_F(DriverMessages, ArchivePositionsAreKeptBehindTheirValuesEachOnItsOwn) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const std::string serial = "SN\"30";
  // A walk kept by an earlier version: the days set aside only.
  WalkState old;
  old.hasAside = true;
  old.aside = {{1599913600, 2}};
  ASSERT_EQ(KeepWalk(30, serial, old), 1);
  EXPECT_TRUE(KeptWalk(30, serial).pos.empty());

  S().value(TREND_ARC, 40, 9, 1599996400);
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1600000000/5:1599955200");
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(KeptWalk(30, serial).pos.empty());  // its values wait in the batch
  clock.Advance(kBatchAgeMs);
  EXPECT_EQ(Pump(), 0);
  WalkState kept = KeptWalk(30, serial);
  EXPECT_EQ(kept.pos, (std::vector<WalkPos>{{3, 1600000000}, {5, 1599955200}}));
  EXPECT_EQ(kept.ptr, 0u);  // the device's pointer is not moved
  EXPECT_EQ(kept.aside, old.aside);

  // One archive moves on, one said earlier stays, a new one joins.
  S().message(MSG_KERNEL, "READPTR=30 POS=3:1599990000/4:1600003600/5:1600041600");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).pos,
            (std::vector<WalkPos>{{3, 1600000000}, {4, 1600003600}, {5, 1600041600}}));
  // What the next session is handed reads back as kept.
  std::string handed = "WALK=30" + WriteWalkState(KeptWalk(30, serial));
  KeyPar pairs[8];
  WalkState back;
  ASSERT_GE(KeySyntax(handed.data(), pairs, 8), 1);
  ASSERT_TRUE(ReadWalkState(pairs, &back));
  EXPECT_EQ(back.pos, KeptWalk(30, serial).pos);

  // Values then a position, the session closed: the close keeps it.
  S().value(TREND_ARC, 40, 10, 1600100000);
  S().message(MSG_KERNEL, "READPTR=30 POS=4:1600100000");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(WalkPosOf(KeptWalk(30, serial).pos, 4), 1600003600u);
  EXPECT_EQ(DLL_Close(s_), 1);
  EXPECT_EQ(WalkPosOf(KeptWalk(30, serial).pos, 4), 1600100000u);

  // A line whose positions do not read is not kept; another meter under
  // the same id has none.
  s_ = Open(20);
  ASSERT_NE(s_, nullptr);
  for (const char* bad : {"READPTR=30 POS=4:1700000000/3:1700000000", "READPTR=30 POS=0:1700000000",
                          "READPTR=30 TM=1700000000 POS=4:x"})
    S().message(MSG_KERNEL, bad);
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(WalkPosOf(KeptWalk(30, serial).pos, 4), 1600100000u);
  EXPECT_EQ(KeptReadPointer(30, serial), 0u);
  EXPECT_TRUE(KeptWalk(30, "OTHER-METER").pos.empty());
}

// Two sessions of one device at once: each is handed the days set aside
// as kept when it began, and a state it reports keeps the days the other
// set aside meanwhile, which it never knew of. What it was handed and read
// or gave up is gone; no list grows past the most a walk keeps.
TEST_F(DriverMessages, TwoSessionsOfADeviceAtOnceLoseNoDaySetAside) {
  const std::string serial = "SN\"30";
  const uint32_t d1 = 1599568000, d2 = 1599654400, d3 = 1599740800;
  WalkState start;
  start.hasAside = true;
  start.aside = {{d1, 1}};
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  std::string handed = "WALK=30" + WriteWalkState(KeptWalk(30, serial));
  ASSERT_EQ(DLL_Control(s_, 30, 4, handed.data()), 1);
  // The other session sets d2 aside and keeps its list.
  WalkState other = start;
  other.aside.push_back({d2, 1});
  ASSERT_EQ(KeepWalk(30, serial, other), 1);
  // This one reads d1 and says so, then sets d3 aside.
  S().message(MSG_KERNEL, "READPTR=30 TM=1600000000 ASIDE=0");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d2, 1}}));
  S().message(MSG_KERNEL, ("READPTR=30 TM=1600086400 ASIDE=" + std::to_string(d3) + ":1").c_str());
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d2, 1}, {d3, 1}}));

  // Forty days the session reports beside the other's: the newest forty.
  std::string many = "READPTR=30 TM=1600086400 ASIDE=";
  std::vector<WalkDay> want;
  for (uint32_t i = 0; i < kWalkAsideMost; ++i) {
    const uint32_t day = 1590000000 + 86400 * i;
    many += (i ? "/" : "") + std::to_string(day) + ":1";
    if (i > 0) want.push_back({day, 1});
  }
  want.push_back({d2, 1});
  S().message(MSG_KERNEL, many.c_str());
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, want);
  // The day dropped is said in the log, naming the device.
  EXPECT_TRUE(Has(LogText(), "Отложенных дней устройства 30 больше 40: 1 старейших пропущены, с 1590000000"))
      << LogText();
}

// A kept pointer or walk that does not read (garbled, a form of before the
// serial number, more days than a walk keeps, another type) is dropped,
// and the log names the device and what was kept, once: the next session
// finds nothing to say. One that another meter left under the id is
// replaced by this meter's first report, saying so too.
TEST_F(DriverMessages, AKeptWalkThatDoesNotReadIsSaidInTheLogOnce) {
  const std::string serial = "SN\"30", key = RgSettingsKey().path + "\\ReadPointers";
  std::string many = serial + std::string(1, '\0') + " ASIDE=";
  for (uint32_t i = 0; i <= kWalkAsideMost; ++i) many += (i ? "/" : "") + std::to_string(1590000000 + i * 86400) + ":1";
  struct Case {
    const char* what;
    const char* name;
    uint32_t type;
    std::string data;
    std::string shown;
  };
  const Case cases[] = {
      {"garbled walk", "30.walk", ts::kRegBinary, serial + std::string(1, '\0') + " ASIDE=12x:1",
       "SN\"30\\x00 ASIDE=12x:1"},
      {"walk without its serial number", "30.walk", ts::kRegBinary, " ASIDE=1599913600:1 REACH=1599000000",
       " ASIDE=1599913600:1 REACH=1599000000"},
      {"too many days", "30.walk", ts::kRegBinary, many, ""},
      {"walk of another type", "30.walk", ts::kRegSz, serial + std::string(1, '\0') + " REACH=1599000000", ""},
      {"short pointer", "30", ts::kRegBinary, std::string("\x01\x02", 2), "\\x01\\x02"},
      {"pointer of another type", "30", ts::kRegDword, std::string("\x00\x00\x00\x60", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RgStore().DeleteKey(key);
    ASSERT_EQ(RgStore().CreateKey(key), ts::kRegOk);
    ASSERT_EQ(RgStore().SetValue(key, c.name, c.type, c.data), ts::kRegOk);
    const bool walk = std::string(c.name) == "30.walk";
    const std::string said = std::string(walk ? "Сохранённый обход" : "Сохранённый указатель чтения") +
                             " устройства 30 не читается и отброшен: '" + c.shown;
    const size_t before = Count(LogText(), said);
    const WalkState w = KeptWalk(30, serial);
    EXPECT_EQ(w, WalkState{});
    EXPECT_EQ(Count(LogText(), said), before + 1) << LogText();
    ts::RegValue v;
    EXPECT_NE(RgStore().GetValue(key, c.name, &v), ts::kRegOk);
    EXPECT_EQ(KeptWalk(30, serial), WalkState{});
    EXPECT_EQ(Count(LogText(), said), before + 1);
    // A report kept over one that does not read says it too.
    ASSERT_EQ(RgStore().SetValue(key, c.name, c.type, c.data), ts::kRegOk);
    WalkState report;
    report.ptr = 1600000000;
    report.reach = 1599000000;
    ASSERT_EQ(KeepWalk(30, serial, report), 1);
    EXPECT_EQ(Count(LogText(), said), before + 2) << LogText();
    EXPECT_EQ(KeptWalk(30, serial).reach, 1599000000u);
    EXPECT_EQ(KeptReadPointer(30, serial), 1600000000u);
  }
  // Another meter's walk and pointer, replaced by this meter's report.
  RgStore().DeleteKey(key);
  WalkState old;
  old.ptr = 1600086400;
  old.reach = 1598000000;
  ASSERT_EQ(KeepWalk(30, "OLD-METER", old), 1);
  EXPECT_EQ(KeptWalk(30, serial), WalkState{});
  WalkState report;
  report.ptr = 1600000000;
  report.reach = 1599000000;
  ASSERT_EQ(KeepWalk(30, serial, report), 1);
  EXPECT_TRUE(Has(LogText(), "Сохранённый обход устройства 30 принадлежал другому счётчику и заменён: 'OLD-METER\\x00"))
      << LogText();
  EXPECT_TRUE(Has(LogText(), "Сохранённый указатель чтения устройства 30 принадлежал другому счётчику и заменён: '"))
      << LogText();
  EXPECT_EQ(KeptWalk(30, serial).reach, 1599000000u);
}

// Two sessions of one device at once whose walks set aside the same day of
// different archives (and of the day walk): each entry is its own. One
// session reading its archive 3 window leaves the other's archive 4 window
// and the day walk's day kept; the tries of one archive's day never count
// for another's.
TEST_F(DriverMessages, TwoSessionsOfADeviceAtOnceKeepTheArchivesDaysApart) {
  const std::string serial = "SN\"30";
  const uint32_t d = 1599568000;
  const std::string a = std::to_string(d);
  WalkState start;
  start.hasAside = true;
  start.aside = {{d, 1, 0}, {d, 1, 3}};
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  const std::string handed = "WALK=30" + WriteWalkState(KeptWalk(30, serial));
  EXPECT_EQ(handed, "WALK=30 ASIDE=" + a + ":1/" + a + ":1:3");
  _dlldef* b = Open(20);
  ASSERT_NE(b, nullptr) << err_;
  ASSERT_EQ(DLL_Control(s_, 30, 4, const_cast<char*>(handed.c_str())), 1);
  ASSERT_EQ(DLL_Control(b, 30, 4, const_cast<char*>(handed.c_str())), 1);
  const auto pump = [](_dlldef* s) {
    int code = -1;
    char buf[256];
    return DLL_CheckMsg(s, &code, buf, sizeof buf);
  };
  // The other session sets the same day of archive 4 aside and tries the
  // day walk's day again.
  S().message(MSG_KERNEL, ("READPTR=30 ASIDE=" + a + ":2/" + a + ":1:3/" + a + ":1:4").c_str());
  EXPECT_EQ(pump(b), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d, 2, 0}, {d, 1, 3}, {d, 1, 4}}));
  // This one read archive 3's window and tried it no further: archive 4's
  // window and the day walk's day stay, their tries as the other said.
  S().message(MSG_KERNEL, ("READPTR=30 ASIDE=" + a + ":1").c_str());
  EXPECT_EQ(pump(s_), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d, 2, 0}, {d, 1, 4}}));
  EXPECT_EQ(DLL_Close(b), 1);
}

// A session handed no walk (a `tesmora poll` session) says the days it set
// aside itself: they join the days kept, none of which it knew of, and the
// days kept stay when it says it read its own.
TEST_F(DriverMessages, DaysSetAsideByASessionHandedNoWalkJoinThoseKept) {
  const std::string serial = "SN\"30";
  const uint32_t d1 = 1599568000, d3 = 1599740800;
  WalkState start;
  start.hasAside = true;
  start.aside = {{d1, 2}};
  ASSERT_EQ(KeepWalk(30, serial, start), 1);
  S().message(MSG_KERNEL, ("READPTR=30 TM=1600000000 ASIDE=" + std::to_string(d3) + ":1").c_str());
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d1, 2}, {d3, 1}}));
  EXPECT_EQ(KeptReadPointer(30, serial), 1600000000u);
  S().message(MSG_KERNEL, "READPTR=30 TM=1600086400 ASIDE=0");
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(KeptWalk(30, serial).aside, (std::vector<WalkDay>{{d1, 2}}));
}

// Sessions of one device at once, each handed the days kept when it began
// (a `tesmora poll` session none): a day one of them read or gave up is
// not taken back by another's later report that still holds it, and a day
// both hold counts every try either says, so a day that keeps failing is
// given up after its tries and never asked for ever.
TEST_F(DriverMessages, ADaySettledByOneSessionIsNotTakenBackByAnother) {
  const std::string serial = "SN\"30";
  const auto pump = [](_dlldef* s) {
    int code = -1;
    char buf[256];
    return DLL_CheckMsg(s, &code, buf, sizeof buf);
  };
  const uint32_t d1 = 1599568000, d2 = 1599654400;
  const std::string a1 = std::to_string(d1), a2 = std::to_string(d2);
  struct Report {
    int session;  // 0 this one, 1 the other, 2 a third
    std::string aside;
  };
  struct Case {
    const char* name;
    std::vector<WalkDay> start;
    std::vector<Report> reports;
    std::vector<WalkDay> want;
    bool otherHanded = true;  // false: the other is a `tesmora poll` session
  } cases[] = {
      {"read by the other, still held by this one", {{d1, 1}}, {{1, "0"}, {0, a1 + ":1/" + a2 + ":1"}}, {{d2, 1}}},
      {"given up by the other, still held by this one", {{d1, 2}}, {{1, "0"}, {0, a1 + ":2/" + a2 + ":1"}}, {{d2, 1}}},
      {"tried by the other, not by this one", {{d1, 1}}, {{1, a1 + ":2"}, {0, a1 + ":1/" + a2 + ":1"}},
       {{d1, 2}, {d2, 1}}},
      {"tried by this one, not by the other", {{d1, 1}}, {{0, a1 + ":2"}, {1, a1 + ":1"}}, {{d1, 2}}},
      {"three at once: one tried, one read, one held", {{d1, 1}},
       {{2, a1 + ":2"}, {1, "0"}, {0, a1 + ":1/" + a2 + ":1"}}, {{d2, 1}}},
      {"this one twice, the other read between", {{d1, 1}},
       {{0, a1 + ":1/" + a2 + ":1"}, {1, "0"}, {0, a1 + ":1/" + a2 + ":2"}}, {{d2, 2}}},
      {"a poll sets aside a day the other tried", {{d1, 2}}, {{1, a1 + ":1"}}, {{d1, 2}}, false},
      {"a poll sets aside a day this one read", {{d2, 1}}, {{0, "0"}, {1, a1 + ":1"}}, {{d1, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgStore().DeleteKey(RgSettingsKey().path + "\\ReadPointers");
    WalkState start;
    start.hasAside = true;
    start.aside = c.start;
    ASSERT_EQ(KeepWalk(30, serial, start), 1);
    const std::string handed = "WALK=30" + WriteWalkState(KeptWalk(30, serial));
    _dlldef* b = Open(20);
    ASSERT_NE(b, nullptr) << err_;
    // A third session only where a case has one.
    const bool three = std::any_of(c.reports.begin(), c.reports.end(), [](const Report& r) { return r.session == 2; });
    _dlldef* third = three ? Open(20) : nullptr;
    ASSERT_TRUE(!three || third) << err_;
    ASSERT_EQ(DLL_Control(s_, 30, 4, const_cast<char*>(handed.c_str())), 1);
    if (three) {
      ASSERT_EQ(DLL_Control(third, 30, 4, const_cast<char*>(handed.c_str())), 1);
    }
    if (c.otherHanded) {
      ASSERT_EQ(DLL_Control(b, 30, 4, const_cast<char*>(handed.c_str())), 1);
    }
    _dlldef* sessions[] = {s_, b, third};
    for (const Report& r : c.reports) {
      S().message(MSG_KERNEL, ("READPTR=30 ASIDE=" + r.aside).c_str());
      EXPECT_EQ(pump(sessions[r.session]), 0);
    }
    EXPECT_EQ(KeptWalk(30, serial).aside, c.want);
    EXPECT_EQ(DLL_Close(b), 1);
    if (third) {
      EXPECT_EQ(DLL_Close(third), 1);
    }
  }
}

// Two sessions of one device at once, each handed the event read kept when
// it began (as an ACTION 5 poll hands it): whatever order their reports come
// in, a read one of them left to go on is never replaced by the other's
// report; where both left one, the kept read covers both, from the smaller
// record index. A session's later report goes against what it said before.
TEST_F(DriverMessages, TwoSessionsOfADeviceAtOnceLoseNoEventRead) {
  const std::string serial = "SN\"30";
  const auto pump = [](_dlldef* s) {
    int code = -1;
    char buf[256];
    return DLL_CheckMsg(s, &code, buf, sizeof buf);
  };
  const uint32_t t0 = 1600050000, t1 = 1600060000, t2 = 1600070000;
  const WalkEvents topOnly{0, 0, 0, t0}, kept{1599000000, 1599900000, 35, t0};
  struct Report {
    int session;  // 0 this one, 1 the other
    const char* events;
  };
  struct Case {
    const char* name;
    WalkEvents start;
    std::vector<Report> reports;
    WalkEvents want;
    bool otherHanded = true;  // false: a `tesmora poll` session, handed no walk
  } cases[] = {
      {"cut, then the other done", topOnly, {{0, "1599000000:1599900000:35:1600060000"}, {1, "0:0:0:1600070000"}},
       {1599000000, 1599900000, 35, t2}},
      {"done, then the other cut", topOnly, {{1, "0:0:0:1600070000"}, {0, "1599000000:1599900000:35:1600060000"}},
       {1599000000, 1599900000, 35, t2}},
      {"done with no newer event, then the other cut", topOnly, {{1, "0"}, {0, "1599000000:1599900000:35:1600060000"}},
       {1599000000, 1599900000, 35, t1}},
      {"cut, then the other cut elsewhere",
       topOnly,
       {{0, "1599000000:1599900000:35:1600060000"}, {1, "1599950000:1600000000:10:1600070000"}},
       {1599000000, 1600000000, 10, t2}},
      {"cut, then the other cut elsewhere, the other way",
       topOnly,
       {{1, "1599950000:1600000000:10:1600070000"}, {0, "1599000000:1599900000:35:1600060000"}},
       {1599000000, 1600000000, 10, t2}},
      {"cut, the other cut, then this one done",
       topOnly,
       {{0, "1599000000:1599900000:35:1600060000"}, {1, "1599950000:1600000000:10:1600070000"}, {0, "0:0:0:1600060000"}},
       {1599000000, 1600000000, 10, t2}},
      {"handed a read: finished, then the other cut it again", kept,
       {{0, "0:0:0:1600060000"}, {1, "1599000000:1599850000:50:1600050000"}}, {1599000000, 1599850000, 50, t1}},
      {"handed a read: the other cut it again, then this one finished", kept,
       {{1, "1599000000:1599850000:50:1600050000"}, {0, "0:0:0:1600060000"}}, {1599000000, 1599850000, 50, t1}},
      {"handed a read: the other finished it and cut newer ones, this one finished it", kept,
       {{1, "1599950000:1600000000:10:1600070000"}, {0, "0:0:0:1600060000"}}, {1599950000, 1600000000, 10, t2}},
      {"handed a read: both finished", kept, {{1, "0:0:0:1600070000"}, {0, "0:0:0:1600060000"}}, {0, 0, 0, t2}},
      {"a session handed no walk done while this one was cut", topOnly,
       {{0, "1599000000:1599900000:35:1600060000"}, {1, "0:0:0:1600070000"}},
       {1599000000, 1599900000, 35, t2},
       false},
      {"a session handed no walk cut while this one was cut elsewhere", kept,
       {{1, "1598900000:1599950000:40:1600070000"}, {0, "1599000000:1599850000:50:1600060000"}},
       {1598900000, 1599950000, 35, t2},
       false},
      {"handed a read: this one alone went on with it twice", kept,
       {{0, "1599000000:1599850000:50:1600050000"}, {0, "1599000000:1599820000:60:1600060000"}},
       {1599000000, 1599820000, 60, t1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgStore().DeleteKey(RgSettingsKey().path + "\\ReadPointers");  // none kept yet the first time
    ASSERT_TRUE(KeptWalk(30, serial).events.empty());
    WalkState start;
    start.hasEvents = true;
    start.events = c.start;
    ASSERT_EQ(KeepWalk(30, serial, start), 1);
    // Each is handed the walk as kept now.
    WalkState rest = KeptWalk(30, serial);
    rest.hasAside = true;
    std::string handed = "WALK=30" + WriteWalkState(rest);
    _dlldef* b = Open(20);
    ASSERT_NE(b, nullptr) << err_;
    ASSERT_EQ(DLL_Control(s_, 30, 4, handed.data()), 1);
    if (c.otherHanded) {
      ASSERT_EQ(DLL_Control(b, 30, 4, handed.data()), 1);
    }
    for (const Report& r : c.reports) {
      S().message(MSG_KERNEL, (std::string("READPTR=30 EVENTS=") + r.events).c_str());
      EXPECT_EQ(pump(r.session ? b : s_), 0);
    }
    EXPECT_EQ(KeptWalk(30, serial).events, c.want) << WriteWalkEvents(KeptWalk(30, serial).events);
    EXPECT_EQ(DLL_Close(b), 1);
  }
}

class RefusingAdjuster : public ts::TimeAdjuster {
 public:
  int Get(uint32_t* adjustment, uint32_t* increment, bool* normal) override {
    *adjustment = *increment = 10000;
    *normal = true;
    return 0;
  }
  int Set(uint32_t, bool) override {
    ++sets;
    return 0;
  }
  int CheckPrivilege() override { return privilege; }
  int SetToItself() override { return 0; }
  int sets = 0, privilege = 0;
};

TEST_F(DriverMessages, ClockReadingsSlewTheClockOnlyWithTheRightToIt) {
  RefusingAdjuster adj;
  uint32_t stop = 0;
  int32_t active = 0, tzone = 0;
  ts::SetTimeAdjuster(&adj);
  SetClockSlewWords({&stop, &active, &tzone});
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  adj.privilege = EPERM;
  S().message(MSG_KERNEL, ("CLOCKIS=" + std::to_string(now + 600)).c_str());
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(adj.sets, 0);
  EXPECT_EQ(active, 0);
  EXPECT_TRUE(Has(Trace(), "AdjustTime(): error " + std::to_string(EPERM))) << Trace();
  adj.privilege = 0;
  S().message(MSG_KERNEL, ("CLOCKIS=" + std::to_string(now + 600)).c_str());
  EXPECT_EQ(Pump(), 0);
  EXPECT_EQ(adj.sets, 1);
  EXPECT_EQ(active, 1);
  ts::SetTimeAdjuster(nullptr);
  SetClockSlewWords({nullptr, nullptr, nullptr});
}

TEST_F(DriverMessages, LinesForTheMainThreadArePostedAndEchoedIntoTheDocument) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  zelxml doc("<?xml version=\"1.0\"?><answer/>");
  DllXmlEcho echo{&doc, nullptr};
  ASSERT_EQ(DLL_Control(s_, -4, 0, &echo), 1);
  // Without waiting: posted with the atom, nothing awaited.
  S().message(MSG_KERNEL, "KEY=SERIAL ID=30 VAL=\"42\" TYPE=S");
  EXPECT_EQ(Pump(), 0);
  std::vector<cashpost> posts = TakeAll();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].oid, kPostString);
  EXPECT_EQ(posts[0].value.hi, 0u);
  char text[128] = "";
  MyGetAtomName(static_cast<uint16_t>(posts[0].value.lo), text, sizeof text);
  EXPECT_STREQ(text, "KEY=SERIAL ID=30 VAL=\"42\" TYPE=S");
  MyDeleteAtom(static_cast<uint16_t>(posts[0].value.lo));
  // Waiting with nobody to answer: 30 s of the clock, then 0; the atom is
  // left to the server, which frees it as it takes the post.
  const uint64_t start = clock.MonotonicMs();
  EXPECT_EQ(Send2MainThread(s_, "NEWDEV=555", 20, 1), 0);
  EXPECT_GE(clock.MonotonicMs() - start, 30000u);
  EXPECT_LT(clock.MonotonicMs() - start, 31000u);
  EXPECT_TRUE(Has(Trace(), "Send2MainThread(): wait timeout"));
  posts = TakeAll();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].oid, kPostString | 20);
  EXPECT_EQ(posts[0].value.hi, 1u);
  MyGetAtomName(static_cast<uint16_t>(posts[0].value.lo), text, sizeof text);
  //MEASURE
  OidStrProcess(&data_, &cnf_, posts[0]);
  EXPECT_EQ(MyGetAtomName(static_cast<uint16_t>(posts[0].value.lo), text, sizeof text), 0u);
  EXPECT_TRUE(Cnf("SELECT DevId FROM TB_Devices WHERE SerialNumb='555' AND ConnId=20").empty());
  // Both lines went into the document below data/select.
  xmlNodePtr select = zelxml::FindChild(zelxml::FindChild(doc.Root(), "data"), "select");
  ASSERT_NE(select, nullptr);
  std::vector<std::string> signals;
  for (xmlNodePtr n = zelxml::Children(select); n; n = zelxml::Next(n)) {
    xmlChar* c = zelxml::GetContent(n);
    signals.push_back(doc.FromUTF8(reinterpret_cast<const char*>(c)));
    xmlFree(c);
  }
  EXPECT_EQ(signals, (std::vector<std::string>{"KEY=SERIAL ID=30 VAL=\"42\" TYPE=S", "NEWDEV=555"}));
}

// A clock on which a stop is raised once `at` ms of it have run: the wait
// meets the stop as an event of its own clock, never after a real sleep.
class StopRaisingClock : public ts::FakeClock {
 public:
  StopRaisingClock(uint64_t at, std::function<void()> raise) : at_(at), raise_(std::move(raise)) {}
  void SleepMs(uint32_t ms) override {
    FakeClock::SleepMs(ms);
    if (!raised_ && MonotonicMs() >= at_) {
      raised_ = true;
      raise_();
    }
  }

 private:
  uint64_t at_;
  std::function<void()> raise_;
  bool raised_ = false;
};

// A server that does not answer a line the session waits on: the server's
// stop, or the host program's (^C, SIGTERM of `tesmora poll`), ends the wait
// once the server's grace (a second) ran, and the line is said not carried
// out.
TEST_F(DriverMessages, AWaitForTheServersAnswerEndsAtAStopWithTheLineNotCarriedOut) {
  static volatile int word = 0;
  struct Case {
    const char* stop;
    bool server;
    const char* line;
    const char* said;
  };
  for (const Case& c :
       {Case{"the host program's", false, "NEWDEV=556",
             "строка драйвера 'NEWDEV=556' не выполнена сервером: устройство не создано"},
        Case{"the server's", true, "DEFDEV=557",
             "строка драйвера 'DEFDEV=557' не выполнена сервером: описание устройства не записано"}}) {
    SCOPED_TRACE(c.stop);
    word = 0;
    DLL_StopWord(&word);
    StopRaisingClock clock(1500, [&] {
      if (c.server)
        std::atomic_ref<uint32_t>(TsShared().bShutdown).store(1);
      else
        word = 15;
    });
    ts::ScopedClock guard(&clock);
    const uint64_t start = clock.MonotonicMs();
    S().message(MSG_KERNEL, c.line);
    EXPECT_EQ(Pump(), 0);
    const uint64_t waited = clock.MonotonicMs() - start;
    std::atomic_ref<uint32_t>(TsShared().bShutdown).store(0);
    DLL_StopWord(nullptr);
    // The server's grace after the stop, not the 30 s of the bound.
    EXPECT_GE(waited, 1500u);
    EXPECT_LT(waited, 2000u);
    EXPECT_TRUE(Has(Trace(), "Send2MainThread(): break by")) << Trace();
    EXPECT_FALSE(Has(Trace(), "Send2MainThread(): wait timeout")) << Trace();
    EXPECT_TRUE(Has(LogText(), c.said)) << LogText();
    // The line was posted and awaited; its atom is freed by the server as
    // it takes the post, and the line is not carried out then.
    const std::vector<cashpost> posts = TakeAll();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value.hi, 1u);
    char text[64] = "";
    MyGetAtomName(static_cast<uint16_t>(posts[0].value.lo), text, sizeof text);
    //MEASURE
    OidStrProcess(&data_, &cnf_, posts[0]);
    EXPECT_EQ(MyGetAtomName(static_cast<uint16_t>(posts[0].value.lo), text, sizeof text), 0u);
    EXPECT_TRUE(Cnf(("SELECT DevId FROM TB_Devices WHERE SerialNumb='" + std::string(c.line + 7) + "'").c_str())
                    .empty());
  }
}

// Atoms in use in the shared table.
size_t AtomsInUse() {
  CASH_LOCK(lock);
  size_t n = 0;
  for (uint32_t i = 1; i < kAtomSlots; ++i) n += CashQue->Atom[i] != 0;
  return n;
}

// The rotation of atom ids comes around to `atom`: the next line gets it
// when it is free.
void NextAtomFrom(uint16_t atom) {
  CASH_LOCK(lock);
  CashQue->iAtomLast = atom - 1u;
}

// A line whose sender stopped waiting while the server was held: its post
// is still in the ring when a newer line would get the same atom id. The
// stale post carries nothing out, and the newer line is carried out once,
// by its own post (its connection, not the stale one's).
TEST_F(DriverMessages, ALineGivenUpIsNeverCarriedOutAsANewerLineOfItsAtom) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const size_t before = AtomsInUse();
  for (const bool newerWaits : {false, true}) {
    SCOPED_TRACE(newerWaits ? "the newer line waits" : "the newer line does not wait");
    const std::string stale = newerWaits ? "NEWDEV=903" : "NEWDEV=901";
    const std::string newer = newerWaits ? "NEWDEV=904" : "NEWDEV=902";
    // The server is held: nothing takes the ring while the sender waits 30 s.
    EXPECT_EQ(Send2MainThread(nullptr, stale.c_str(), 7, 1), 0);
    uint16_t atom = 0;
    {
      CASH_LOCK(lock);
      atom = static_cast<uint16_t>(CashQue->iAtomLast);
    }
    NextAtomFrom(atom);
    std::vector<cashpost> posts;
    if (newerWaits) {
      FastClock real(1);
      ts::ScopedClock realGuard(&real);
      // The newer line's sender waits too, answered by the server released
      // below, which carries out every post it takes.
      std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
          cashpost p{};
          ASSERT_TRUE(tk::WaitFor([&] { return CurCashPostTake(&p) == 1; }));
          posts.push_back(p);
          OidStrProcess(&data_, &cnf_, p);
        }
      });
      EXPECT_EQ(Send2MainThread(nullptr, newer.c_str(), 8, 1), 1);
      server.join();
    } else {
      EXPECT_EQ(Send2MainThread(nullptr, newer.c_str(), 8, 0), 1);
      posts = TakeAll();
      for (const cashpost& p : posts) OidStrProcess(&data_, &cnf_, p);
    }
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].value.lo, posts[1].value.lo) << "the newer line got the atom of a post still in the ring";
    // Each line carried out as often as its sender was told: the given-up
    // one never, the newer one once, on its own connection.
    EXPECT_EQ(Cnf(("SELECT SerialNumb||':'||ConnId FROM TB_Devices WHERE SerialNumb IN ('" + stale.substr(7) +
                   "','" + newer.substr(7) + "')")
                      .c_str()),
              std::vector<std::string>{newer.substr(7) + ":8"});
    EXPECT_FALSE(Has(Trace(), "неизвестная строка 'EXIT'")) << Trace();
    EXPECT_EQ(AtomsInUse(), before);
  }
}

// Many waits given up while the server is held keep their atoms only until
// the server takes their posts: none is carried out, none is left over.
TEST_F(DriverMessages, WaitsGivenUpLeaveNoAtomOnceTheServerTookTheirPosts) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  const size_t before = AtomsInUse();
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(Send2MainThread(nullptr, ("NEWDEV=" + std::to_string(5000 + i)).c_str(), 7, 1), 0);
  // Held by the server until it takes the posts: no id is handed out again.
  EXPECT_EQ(AtomsInUse(), before + kLines);
  const std::vector<cashpost> posts = TakeAll();
  ASSERT_EQ(posts.size(), static_cast<size_t>(kLines));
  for (const cashpost& p : posts) OidStrProcess(&data_, &cnf_, p);
  EXPECT_EQ(AtomsInUse(), before);
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Devices WHERE SerialNumb >= '5000' AND SerialNumb < '5300'"),
            std::vector<std::string>{"0"});
}

// A line the server is carrying out while its sender gives up: it may take
// effect, but its atom is freed by the server's answer, and an answer that
// came just before the give-up is taken as the answer.
TEST_F(DriverMessages, AGiveUpMeetingTheServersAnswerFreesTheAtomOnce) {
  const size_t before = AtomsInUse();
  // The answer came before the sender looked for the last time.
  uint16_t atom = MyAddAtom("NEWDEV=910");
  ASSERT_NE(atom, 0);
  EXPECT_EQ(MyAnswerAtom(atom, "EXIT=1"), 1);
  char text[64] = "";
  EXPECT_EQ(MyGiveUpAtom(atom, text, sizeof text), AtomGiveUp::kAnswered);
  EXPECT_STREQ(text, "EXIT=1");
  EXPECT_EQ(AtomsInUse(), before);
  // The server read the line, the sender gave up, the server answers.
  atom = MyAddAtom("NEWDEV=911");
  EXPECT_EQ(MyGiveUpAtom(atom, text, sizeof text), AtomGiveUp::kLeft);
  EXPECT_EQ(AtomsInUse(), before + 1);
  EXPECT_EQ(MyAnswerAtom(atom, "EXIT=1"), 0);
  EXPECT_EQ(AtomsInUse(), before);
  EXPECT_EQ(MyGiveUpAtom(atom, text, sizeof text), AtomGiveUp::kAbsent);
}

// ---- against a running main thread

class DriverMainThread : public DriverSessionTest {
 protected:
  void SetUp() override {
    DriverSessionTest::SetUp();
    data_.Close();
    cnf_.Close();
    clock_ = std::make_unique<FastClock>(5);
    guard_ = std::make_unique<ts::ScopedClock>(clock_.get());
    S().useClock(clock_.get());
    thread_ = std::thread([] { mainThread(-1); });
    ASSERT_TRUE(tk::WaitFor(
        [] { return CashQue && CashQue->pidMain == ts::CurrentProcessId() && CashQue->bRefreshCash == 0; }, 20000))
        << LogText();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      RefreshCash(1);
      thread_.join();
      RefreshCash(4);
    }
    S().useClock(nullptr);
    guard_.reset();
    SetMainThreadHooks(MainThreadHooks{});
    SetConsumerSeams(ConsumerSeams{});
    SetLogSeams(LogSeams{});
    CCResetJobs();
    ReactDetach();
    MltLangDetach();
    DriverSessionTest::TearDown();
  }
  std::unique_ptr<FastClock> clock_;
  std::unique_ptr<ts::ScopedClock> guard_;
  std::thread thread_;
};

TEST_F(DriverMainThread, SendWaitsForTheAnswerOrNot) {
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=777", 7, 1), 1);
  EXPECT_EQ(Cnf("SELECT ConnId FROM TB_Devices WHERE SerialNumb='777'"), std::vector<std::string>{"7"});
  EXPECT_EQ(Send2MainThread(nullptr, "FLY=1", 0, 1), 0);  // the main thread's own answer: unknown
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=778", 8, 0), 1);
  EXPECT_TRUE(tk::WaitFor([&] { return !Cnf("SELECT ConnId FROM TB_Devices WHERE SerialNumb='778'").empty(); }));
}

// The main thread held on a line (an event of the test) while a session's
// wait for it ends at a stop, and a newer line is given the same atom id if
// it is free: once the main thread goes on, the given-up line is not carried
// out and the newer one is, on its own connection.
std::atomic<bool> gHolding{false}, gRelease{false};
void (*gCommand)(tesmora*, tesmora*, const cashpost&) = nullptr;
void HoldOnMarkedLine(tesmora* data, tesmora* cnf, const cashpost& post) {
  char text[32] = "";
  MyGetAtomName(static_cast<uint16_t>(post.value.lo), text, sizeof text);
  if (std::strcmp(text, "MODEM=hold") == 0) {
    gHolding = true;
    EXPECT_TRUE(tk::WaitFor([] { return gRelease.load(); }));
  }
  gCommand(data, cnf, post);
}

TEST_F(DriverMainThread, ALineGivenUpWhileTheServerIsHeldIsNotCarriedOutWhenItGoesOn) {
  gHolding = gRelease = false;
  ConsumerSeams c = GetConsumerSeams();
  gCommand = c.command;
  ASSERT_NE(gCommand, nullptr);
  c.command = HoldOnMarkedLine;
  SetConsumerSeams(c);
  ASSERT_EQ(PostCommandLine(0, "MODEM=hold"), 1);
  ASSERT_TRUE(tk::WaitFor([] { return gHolding.load(); }));
  static volatile int word = 0;
  word = 1;
  DLL_StopWord(&word);
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=921", 7, 1), 0);
  word = 0;
  DLL_StopWord(nullptr);
  uint16_t atom = 0;
  {
    CASH_LOCK(lock);
    atom = static_cast<uint16_t>(CashQue->iAtomLast);
  }
  NextAtomFrom(atom);
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=922", 8, 0), 1);
  gRelease = true;
  // (the device's row is made before its connection is set)
  EXPECT_TRUE(tk::WaitFor([&] {
    return !Cnf("SELECT DevId FROM TB_Devices WHERE SerialNumb='922' AND ConnId IS NOT NULL").empty();
  })) << LogText();
  // The given-up line's atom, held till then, is freed as its post is taken.
  EXPECT_TRUE(tk::WaitFor([&] {
    char text[32] = "";
    return CashQue->nPost == 0 && MyGetAtomName(atom, text, sizeof text) == 0;
  }));
  EXPECT_EQ(Cnf("SELECT SerialNumb||':'||ConnId FROM TB_Devices WHERE SerialNumb IN ('921','922')"),
            std::vector<std::string>{"922:8"});
}

TEST_F(DriverMainThread, NewObjectIsMadeByTheMainThreadLinkedAndItsValueFiled) {
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr) << err_;
  const uint32_t t = static_cast<uint32_t>(ts::Now());
  S().message(MSG_KERNEL,
              ("NEWOBJ=9 DEV=SN31 NAME=\"Offered\" PERIOD=0 CUR=5.5 TM=" + std::to_string(t)).c_str());
  int code = 0;
  char buf[64];
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
  uint32_t id = 0;
  {
    CASH_LOCK(lock);
    cashcnf* e = FindByMemInd(9, "SN31");
    ASSERT_NE(e, nullptr);
    id = e->oid & kIdMask;
  }
  EXPECT_TRUE(Has(S().Calls(), "DvVarLink 31 9 FFFF ")) << S().Calls();
  EXPECT_TRUE(Has(S().Calls(), " " + std::to_string(id) + "\n")) << S().Calls();
  EXPECT_EQ(DLL_Close(s), 1);
  EXPECT_TRUE(tk::WaitFor([&] {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, id, 0);
    return e && e->tCur == t && e->vCur == 5.5;
  })) << LogText();
}

// A stored value of a new object the configuration does not take is lost
// for good once the walk moves past it: the session keeps no walk past it,
// and the next session reads that day again. A current value lost so leaves
// the walk to be kept.
TEST_F(DriverMainThread, AStoredValueOfANewObjectTheConfigurationRefusesKeepsNoWalkPastIt) {
  Sql(DbFile("TESMORACNF"),
      "CREATE TRIGGER refuse BEFORE INSERT ON TB_Objects BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const uint32_t t = static_cast<uint32_t>(ts::Now());
  for (const char* kind : {"CUR", "ARC"}) {
    SCOPED_TRACE(kind);
    _dlldef* s = Open(20);
    ASSERT_NE(s, nullptr) << err_;
    const uint32_t before = KeptReadPointer(31, "SN31");
    S().message(MSG_KERNEL, ("NEWOBJ=9 DEV=SN31 NAME=\"Offered\" PERIOD=0 " + std::string(kind) +
                             "=5.5 TM=" + std::to_string(t))
                                .c_str());
    S().message(MSG_KERNEL, ("READPTR=31 TM=" + std::to_string(t + (kind[0] == 'C' ? 86400 : 2 * 86400))).c_str());
    int code = 0;
    char buf[64];
    EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
    EXPECT_EQ(DLL_Close(s), 1);
    EXPECT_EQ(KeptReadPointer(31, "SN31"), kind[0] == 'C' ? t + 86400 : before);
  }
  EXPECT_TRUE(Has(LogText(), "NEWOBJ=9 DEV=SN31: параметр не создан, его значение (TM=" + std::to_string(t) +
                                 ") не сохранено, обход устройства в этой сессии не запоминается"))
      << LogText();
}

// A new object the configuration does not take (its row refused): the value
// its line carries is not filed, and that is said and counted with the
// values dropped for parameters the configuration lacks, as a poll tells.
TEST_F(DriverMainThread, AValueOfANewObjectTheConfigurationRefusesIsSaidAndCounted) {
  Sql(DbFile("TESMORACNF"),
      "CREATE TRIGGER refuse BEFORE INSERT ON TB_Objects BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  uint32_t before[3] = {};
  DLL_RefusedCounts(before);
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr) << err_;
  const uint32_t t = static_cast<uint32_t>(ts::Now());
  S().message(MSG_KERNEL,
              ("NEWOBJ=9 DEV=SN31 NAME=\"Offered\" PERIOD=0 CUR=5.5 TM=" + std::to_string(t)).c_str());
  int code = 0;
  char buf[64];
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
  {
    CASH_LOCK(lock);
    EXPECT_EQ(FindByMemInd(9, "SN31"), nullptr);
  }
  uint32_t after[3] = {};
  DLL_RefusedCounts(after);
  EXPECT_EQ(after[2] - before[2], 1u);
  EXPECT_TRUE(Has(LogText(), "NEWOBJ=9 DEV=SN31: параметр не создан, его значение (TM=" + std::to_string(t) +
                                 ") не сохранено"))
      << LogText();
  // A device that forbids new parameters (a clean-up's mark) drops such a
  // value on purpose: neither said nor counted.
  Sql(DbFile("TESMORACNF"), "UPDATE TB_Devices SET Flags=1 WHERE DevId=31;");
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice), 1);
  S().message(MSG_KERNEL,
              ("NEWOBJ=10 DEV=SN31 NAME=\"Offered\" PERIOD=0 CUR=6.5 TM=" + std::to_string(t)).c_str());
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
  uint32_t forbidden[3] = {};
  DLL_RefusedCounts(forbidden);
  EXPECT_EQ(forbidden[2], after[2]);
  EXPECT_FALSE(Has(LogText(), "NEWOBJ=10 DEV=SN31")) << LogText();
  EXPECT_EQ(DLL_Close(s), 1);
}

}  // namespace
