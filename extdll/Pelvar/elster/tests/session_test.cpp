// Whole A1140 sessions on a pseudo-terminal: the poll thread signs the
// meter on with the response of the Elster library (a stand-in the tests
// build), reads the start registers, the billing sets, one day of profile
// and the current registers, and ends the session; bad answers end it with
// the read's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ElsterFixture.h"
#include "progmode/tests/PollSession.h"

namespace {

using namespace pm;
using namespace elstertest;

int RgGetStandIn(const char* name, char* buf, uint32_t len) {
  if (strcmp(name, "ElsterEncrypt") != 0) return 0;
  snprintf(buf, len, "%s", ELSTER_STAND_IN);
  return 1;
}

// The driver on the poll thread, with the settings naming the library.
class SessionRig : public Rig {
 public:
  SessionRig() { Kernel().RgGet.store(&RgGetStandIn); }
  ~SessionRig() override { Kernel().RgGet.store(nullptr); }
  // One session asking for current and stored values from today's start:
  // its result line.
  std::string Session(const std::string& script) {
    Device("SERNUMB=GEC12345678 PASSW=PW12", 0);
    StartMeter(script);
    {
      ExtLock g(&d, __LINE__);
      dev->readPtr = MakeSec(2024, 3, 14, 0, 0, 0);
      dev->req = REQ_CUR | REQ_ARC;
    }
    const std::string result = PollSession(d, &messages);
    EXPECT_TRUE(meter->Wait(2000)) << meter->report();
    return result;
  }
  std::vector<Value> Published() { return PublishedValues(messages); }

  std::vector<std::pair<uint32_t, std::string>> messages;
};

class ElsterSession : public ::testing::Test, public SessionRig {};

// The identification, option select and the password exchange: the
// library's response to the seed "SEED" and the password "PW12".
const std::string kSignOn =
    "parity E\nexpect \"/?!\\r\\n\"\nsend \"/GEC5A1140\\r\\n\"\nexpect <ACK> \"056\\r\\n\"\n"
    "send <SOH> \"P0\" <STX> \"(SEED)\" <ETX> bcc\nexpect <SOH> \"P2\" <STX> \"(21WPDEES)\" <ETX> bcc\nsend <ACK>\n";
const std::string kClose = "expect <SOH> \"B0\" <ETX> bcc\n";
// The meter's clock at the pinned time (2024-03-14 09:00:00): BCD second,
// minute, hour, day, month, a byte not used, year.
const std::string kClock("\x00\x00\x09\x14\x03\x04\x24", 7);
const std::string kStart = Read(798001, 16, "12345678" + std::string(8, '\0')) + Read(861001, 7, kClock) +
                           Read(687001, 2, "\x05\x3E");

std::string Energies(uint32_t base) {
  std::string e;
  for (uint32_t i = 0; i < 8; i++) e += Energy(base + 1000 * i);
  return e;
}

TEST_F(ElsterSession, A1140SignedOnWithTheLibrarysResponse) {
  // Billing set 1 at 1 March; set 2 has no time the meter can give.
  const std::string history =
      Read(543008, 9, Le(0, 4) + "\x01" + Le(Wall(2024, 3, 1, 0, 0, 0), 4)) + Read(543001, 0x40, Energies(500000)) +
      Read(543002, 0x40, Energies(0)) + Read(543005, 16, std::string(4, '\0') + std::string(12, '\xFF')) +
      Read(543003, 0x40, Energies(100000)) + Read(543016, 9, Le(0, 4) + "\x01" + Le(0xFFFFFFFF, 4));
  // Today's profile: import only, half-hourly, two records.
  std::string profile = "\xE4" + Le(Wall(2024, 3, 14, 0, 0, 0), 4) + std::string("\x00\x01\x09", 3) +
                        std::string("\x00\x00\x00\x16\x00\x00\x00\x26", 8);
  profile.resize(64, '\xFF');
  const std::string day = Read(778001, 1, "\x01") + "expect <SOH> \"W1\" <STX> \"554001(" +
                          HexOf(Le(Wall(2024, 3, 14, 0, 0, 0), 4) + Le(Wall(2024, 3, 14, 23, 59, 59), 4)) +
                          ")\" <ETX> bcc\nsend <ACK>\n" + Read(554001, 8, Be(1, 2) + std::string(6, '\0')) +
                          Read(550001, 0x40, profile);
  std::string net1(64, '\0'), net2(64, '\0');
  net1[63] = static_cast<char>(0xF4), net1[62] = 0x01;  // 50.0 Hz
  net2[0] = 0x09, net2[1] = 0x01;  // 230.5 V
  const std::string current = Read(507001, 0x40, Energies(600000)) + Read(507002, 0x40, Energies(0)) +
                              Read(508001, 0x40, Energies(200000)) + Read(606001, 0x40, net1) +
                              Read(606002, 0x40, net2);

  EXPECT_EQ(Session(kSignOn + kStart + history + day + current + kClose), "Session sucessful, DEV=1");
  EXPECT_EQ(p->type, 39u);
  EXPECT_STREQ(p->serial, "GEC12345678");
  EXPECT_TRUE(p->clockKnown);
  const auto values = Published();
  std::vector<uint32_t> mids;
  for (const Value& v : values) mids.push_back(v.mid);
  const auto at = [&](uint32_t mid, uint32_t time) -> const Value* {
    for (const Value& v : values)
      if (v.mid == mid && v.time == time) return &v;
    return nullptr;
  };
  const uint32_t B = MakeSec(2024, 3, 1, 0, 0, 0);
  ASSERT_NE(at(50700100, B), nullptr);
  EXPECT_EQ(at(50700100, B)->value, 500);
  ASSERT_NE(at(50800100, B), nullptr);
  EXPECT_EQ(at(50800100, B)->name, "Импорт Wh (TOU1)");
  EXPECT_EQ(at(50800108, B)->value, 101);
  EXPECT_EQ(at(50800132, B), nullptr);  // source FF
  const uint32_t T0 = MakeSec(2024, 3, 14, 0, 0, 0);
  ASSERT_NE(at(550000, T0), nullptr);
  EXPECT_EQ(at(550000, T0)->value, 1);
  EXPECT_EQ(at(550000, T0 + 1800)->value, 2);
  // The current registers at the time of their answers.
  const auto now = [&](uint32_t mid) -> const Value* {
    for (const Value& v : values)
      if (v.mid == mid && v.time >= kAt) return &v;
    return nullptr;
  };
  ASSERT_NE(now(60600162), nullptr);
  EXPECT_EQ(now(60600162)->value, 50);
  EXPECT_EQ(now(60600200)->value, 230.5);
  EXPECT_EQ(now(50700100)->value, 600);
  EXPECT_EQ(now(50800108)->value, 201);
  ASSERT_NE(now(54300000), nullptr);
  EXPECT_EQ(now(54300000)->value, 1);
  // The profile day, the billing result and the current registers.
  EXPECT_EQ(std::count(mids.begin(), mids.end(), 550000u), 2);
  EXPECT_EQ(std::count(mids.begin(), mids.end(), 50700100u), 2);
  EXPECT_EQ(std::count(mids.begin(), mids.end(), 50800100u), 2);
  EXPECT_EQ(std::count(mids.begin(), mids.end(), 50700208u), 2);
  // The password and the response reach no log line.
  for (auto& [type, text] : messages) {
    EXPECT_EQ(text.find("PW12"), std::string::npos) << text;
    EXPECT_EQ(text.find("21WPDEES"), std::string::npos) << text;
  }
}

// A corrupt, a short and a badly checked answer of the start registers end
// the session with the read's code, and nothing is published.
TEST(ElsterSessionFailures, BadAnswersEndTheSession) {
  const std::string serial = Read(798001, 16, "12345678" + std::string(8, '\0'));
  const std::string req = Request(861001, 7);
  const std::string badBcc = req + "send <STX> \"(" + HexOf(kClock) + ")\" <ETX> 0x00\n";
  struct Case {
    const char* name;
    std::string answer;
    const char* result;
  } cases[] = {
      {"Corrupt", req + Ans("(00000914030Z24)"), "Session unsucessful, ERR=-10 DEV=1"},
      {"Short", req + Ans("(" + HexOf(kClock.substr(0, 5)) + ")"), "Session unsucessful, ERR=-10 DEV=1"},
      {"WrongBcc", badBcc + badBcc + badBcc, "Session unsucessful, ERR=-7 DEV=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig s;
    EXPECT_EQ(s.Session(kSignOn + serial + c.answer + kClose), c.result);
    EXPECT_FALSE(s.p->clockKnown);
    EXPECT_TRUE(s.Published().empty());
  }
}

}  // namespace
