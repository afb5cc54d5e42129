// Gateways over an in-memory line: the exact bytes of every envelope, the
// answers with their faults, echo and line silence, FILE record and replay.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Tavro.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "TsError.h"

namespace {

using Bytes = std::string;

Bytes B(std::initializer_list<int> v) {
  Bytes s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (unsigned char c : b) {
    snprintf(x, sizeof x, "%02X ", c);
    s += x;
  }
  return s;
}

Bytes Crc(const Bytes& five) {
  const long c = crc_octets(five.data(), static_cast<int>(five.size()));
  return B({static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF)});
}

char SumLess1(const Bytes& p) {
  unsigned s = 0;
  for (unsigned char c : p) s += c;
  return static_cast<char>(s - 1);
}

// A CRC-24 envelope: MERK228 (number, channel) and DASKO (sender, address).
Bytes Merk(int number, const Bytes& payload, int channel) {
  const Bytes h = B({number & 0xFF, number >> 8, static_cast<int>(payload.size() & 0xFF),
                     static_cast<int>(payload.size() >> 8), channel});
  return Crc(h) + h + payload + SumLess1(payload);
}
Bytes Dasko(int from, int to, const Bytes& payload) {
  const Bytes h = B({from & 0xFF, from >> 8, to & 0xFF, to >> 8, static_cast<int>(payload.size())});
  return Crc(h) + h + payload + SumLess1(payload);
}

// A driver whose line is in memory: what it writes is kept, every write
// takes the next scripted answer into the input.
class MemDriver : public tst::TestDriver {
 public:
  int Vread(void* buf, int n) override {
    int r = 0;
    while (r < n && !rx.empty()) {
      static_cast<char*>(buf)[r++] = static_cast<char>(rx.front());
      rx.pop_front();
    }
    return r;
  }
  int Vwrite(const void* buf, int n) override {
    if (writeMs) ts::SleepMs(writeMs);
    writes.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (!script.empty()) {
      Feed(script.front());
      script.pop_front();
    }
    return n;
  }
  int Vstat(int what) override {
    if (what == V_STAT_LINKUP) return closed ? 0 : 1;
    if (noise) Feed("\x55");
    return static_cast<int>(rx.size());
  }
  int Vctl(int code, intptr_t) override {
    if (code == V_PURGE_INPUT) rx.clear();
    return 0;
  }
  int Vsetpar(const char* text) override {
    pars.emplace_back(ts::TickCount(), text);
    return 0;
  }
  void Feed(const Bytes& b) { rx.insert(rx.end(), b.begin(), b.end()); }

  std::deque<unsigned char> rx;
  std::vector<Bytes> writes;
  std::deque<Bytes> script;
  std::vector<std::pair<uint32_t, std::string>> pars;
  bool noise = false;  // a byte arrives at every look at the line
  bool closed = false;  // the peer has closed the link
  uint32_t writeMs = 0;  // the time a write takes
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.portState = PORT_CONNECTED;
    d_.parity = 'E';
  }
  _devdef* Dev(const char* devstr, std::initializer_list<const char*> gates = {}) {
    _devdef* dev = d_.AddDevInfo(++ids_, devstr);
    d_.AddDevInfoEx(dev);
    for (const char* g : gates) EXPECT_EQ(d_.GateSyntax(dev, g), 1) << LastError();
    d_.curDev = dev;
    return dev;
  }
  std::string LastError() {
    char text[1024];
    d_.GetLastError(text, sizeof text);
    return text;
  }
  Bytes Read(_devdef* dev, int n, int* result = nullptr, uint32_t wait = 1000) {
    unsigned char buf[600];
    const int r = d_.GateRead(dev, wait, buf, n, 0);
    if (result) *result = r;
    return r > 0 ? Bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(r)) : Bytes();
  }
  int Write(_devdef* dev, const Bytes& b, int mode = 1) {
    return d_.GateWrite(dev, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), mode, 0);
  }
  bool Logged(int type, const std::string& text) {
    for (auto& [t, s] : tst::Drain(d_))
      if (static_cast<int>(t) == type && s == text) return true;
    return false;
  }

  ts::FakeClock clock_;
  ts::ScopedClock scoped_{&clock_};
  MemDriver d_;
  int ids_ = 0;
};

// ---- GATE= values

TEST_F(Gateway, SyntaxOfEveryKind) {
  struct Case {
    const char* value;
    int result;
    int type;
    const char* error;
  } cases[] = {
      {"MERK228:2,5", 1, 1, ""},
      {"merk228:2", -22, 0, "[-22] Ошибка, д.б. GATE=MERK228:ch,rate"},
      {"KYL:1,2,3,1", 1, 7, ""},
      {"KYL:1,2,3", -22, 0, "[-22] Ошибка, д.б. GATE=KYL:ch,r1,r2,parity"},
      {"RDM:1,2,3", 1, 5, ""},
      {"RDM:7", -22, 0, "[-22] Ошибка, д.б. GATE=RDM:r1,r2[,...r9]"},
      {"RDM:1,2,3,4,5,6,7,8,9,10", -22, 0, "[-22] Ошибка, д.б. GATE=RDM:r1,r2[,...r9]"},
      {"DASKO:513", 1, 4, ""},
      {"METCOM:12,4,30,8", 1, 8, ""},
      {"METCOM:12,4,30", -22, 0, "[-22] Ошибка, д.б. GATE=METCOM:devnum,nchan,period,sz"},
      {"CDMA:hello", 1, 2, ""},
      {"IPT:usr,secret,4711", 1, 3, ""},
      {"IPT:usr,secret", -22, 0, "[-22] Ошибка, д.б. GATE=IPT:usr,passw,number"},
      {"FILE:in.bin", -22, 0, "[-22] Ошибка, д.б. GATE=FILE:input,output[,mode]"},
      {"MODEM:1", -22, 0, "[-22] Неподдерживаемый тип шлюза MODEM:1"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("NAME=x");
    EXPECT_EQ(d_.GateSyntax(dev, c.value), c.result) << c.value;
    EXPECT_EQ(dev->ngates, c.result == 1 ? 1 : 0) << c.value;
    EXPECT_EQ(dev->gates[0].type, c.type) << c.value;
    if (c.result != 1) {
      EXPECT_EQ(LastError(), c.error);
    }
  }
  _devdef* dev = Dev("NAME=x", {"METCOM:12,4,30,8"});
  gate* m = d_.GateFind(dev, 8);
  ASSERT_NE(m, nullptr);
  int32_t nchan, period;
  memcpy(&nchan, m->p2, 4);
  memcpy(&period, m->p3, 4);
  EXPECT_EQ(m->p1, 12);
  EXPECT_EQ(nchan, 4);
  EXPECT_EQ(period, 1800);
  EXPECT_EQ(m->p4, 8);
  EXPECT_EQ(d_.GateFind(dev, 1), nullptr);
  // The password is kept for the login only, never in the value's text.
  dev = Dev("NAME=x", {"IPT:usr,secret,4711"});
  EXPECT_STREQ(dev->gates[0].iptPassword, "secret");
  EXPECT_EQ(std::string(dev->gates[0].text).find("secret"), std::string::npos);
}

TEST_F(Gateway, AnAnswerSentJustBeforeThePeerClosedIsReadWhole) {
  _devdef* dev = Dev("SERNUMB=1");
  const Bytes answer = B({0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
  d_.Feed(answer);
  d_.closed = true;
  Bytes got = Read(dev, 1);
  got += Read(dev, 100);
  EXPECT_EQ(Hex(got), Hex(answer));
  // Only then the close ends the reading.
  EXPECT_THROW(Read(dev, 1), std::exception);
}

TEST_F(Gateway, AFourthRecordDropsTheOldest) {
  _devdef* dev = Dev("NAME=x", {"DASKO:1", "CDMA:a", "KYL:1,2,3,0", "RDM:4,5"});
  EXPECT_EQ(dev->ngates, 3);
  EXPECT_EQ(dev->gates[0].type, 5);
  EXPECT_EQ(dev->gates[1].type, 7);
  EXPECT_EQ(dev->gates[2].type, 2);
}

// ---- the port level

TEST_F(Gateway, EchoIsDroppedOnlyWhenSwitchedOn) {
  for (int echo : {0, 1}) {
    _devdef* dev = Dev("REVERS=0");
    dev->plc->ECHO = static_cast<uint32_t>(echo);
    d_.script = {B({1, 2, 3, 0x41, 0x42})};  // the line echoes the request
    ASSERT_EQ(Write(dev, B({1, 2, 3})), 3);
    EXPECT_EQ(Read(dev, 16), echo ? B({0x41, 0x42}) : B({1, 2, 3, 0x41, 0x42})) << echo;
  }
}

TEST_F(Gateway, ReversPurgesTheLineBeforeARequest) {
  _devdef* dev = Dev("REVERS=50");
  d_.Feed(B({9, 9, 9}));
  ASSERT_EQ(Write(dev, B({1})), 1);
  EXPECT_TRUE(Logged(MSG_INFO, "Выброшено 3 байт мусора!"));

  d_.noise = true;  // a line that never falls silent
  const uint32_t t0 = ts::TickCount();
  ASSERT_EQ(Write(dev, B({2})), 1);
  EXPECT_GE(ts::TickCount() - t0, 1000u);
  const auto msgs = tst::Drain(d_);
  bool garbage = false;
  for (auto& [t, s] : msgs) garbage = garbage || (t == MSG_INFO && s == "Из линии идет мусор!");
  EXPECT_TRUE(garbage);
  EXPECT_EQ(d_.writes.back(), B({2}));

  d_.noise = false;
  d_.portState = PORT_CLOSED;
  d_.Feed(B({1}));
  EXPECT_EQ(Write(dev, B({3})), -5);
  EXPECT_EQ(LastError(), "[-5] break");
}

// A request at the port level (Holmvat, Dasko, KASKAD, FLOWTEK and every
// family that sends through the gateway layer) starts only while the step's
// bound leaves the quiet the line needs before it (REVERS), and goes out
// only if the bound is still open once the line was quiet: no byte reaches
// the line after the bound, whatever the wait for quiet took; the request
// fails -12 unsent. A quiet line within the bound sends it.
TEST_F(Gateway, NoRequestByteReachesTheLineAfterTheStepsBound) {
  struct Case {
    const char* name;
    const char* devstr;
    const char* gate;  // nullptr: none
    bool noise;        // the line never falls silent
    uint32_t boundMs;
    bool sent;
  } const cases[] = {
      {"REVERS longer than the bound leaves", "REVERS=500 METERBAUD=300", nullptr, false, 300, false},
      {"noise holds the quiet past the bound", "REVERS=50 METERBAUD=300", nullptr, true, 300, false},
      {"a DASKO envelope, REVERS longer than the bound leaves", "REVERS=500 METERBAUD=300", "DASKO:513", false,
       300, false},
      {"the bound passed, REVERS 0", "REVERS=0 METERBAUD=300", nullptr, false, 0, false},
      {"a quiet line within the bound", "REVERS=50 METERBAUD=300", nullptr, false, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _devdef* dev = c.gate ? Dev(c.devstr, {c.gate}) : Dev(c.devstr);
    d_.writes.clear();
    d_.noise = c.noise;
    const uint64_t t0 = clock_.MonotonicMs();
    int w;
    {
      LineBound bound(d_, c.boundMs);
      w = Write(dev, B({1, 2, 3}));
    }
    d_.noise = false;
    d_.rx.clear();
    if (c.sent) {
      EXPECT_GT(w, 0) << LastError();
      ASSERT_EQ(d_.writes.size(), 1u);
      EXPECT_LE(clock_.MonotonicMs() - t0, c.boundMs);  // the write came last
    } else {
      EXPECT_EQ(w, -12);
      // (a gateway says its own text around the code)
      if (!c.gate) {
        EXPECT_EQ(LastError(), "[-12] Запрос не отправлен: граница шага пройдена");
      }
      EXPECT_TRUE(d_.writes.empty());
    }
  }
  // What ends the meter's session goes out after the bound, with the
  // steps' bounds lifted for it.
  _devdef* dev = Dev("REVERS=50 METERBAUD=300");
  d_.writes.clear();
  LineBound bound(d_, 0);
  {
    BoundsLifted lifted(d_);
    EXPECT_EQ(Write(dev, B({0x80})), 1) << LastError();
  }
  EXPECT_EQ(d_.writes.size(), 1u);
  EXPECT_EQ(d_.LineLeft(), 0u);  // the bound holds again
}

TEST_F(Gateway, LineSilenceBeforeADevice) {
  _devdef* dev = Dev("WSILENT=100");
  d_.Feed(B({1, 2}));
  EXPECT_EQ(d_.GateOpenDev(dev, 0), 1);
  EXPECT_TRUE(Logged(MSG_INFO, "WAITSILENT 100 ms\n"));
  EXPECT_EQ(d_.shortest, 0xFFFFFFFFu);

  d_.noise = true;
  EXPECT_EQ(d_.GateOpenDev(dev, 0), -8);
  EXPECT_EQ(LastError(), "[-8] Не выполняется условие WAITSILENT");
  EXPECT_TRUE(Logged(MSG_INFO, "Из линии идет мусор!"));
}

TEST_F(Gateway, ClearDiscardsInputAndBuffers) {
  _devdef* dev = Dev("REVERS=0", {"MERK228:1,1"});
  dev->gates[0].rxCount = 5;
  d_.Feed(B({1, 2, 3}));
  d_.GateClear(dev, 50);
  EXPECT_EQ(dev->gates[0].rxCount, 0);
  EXPECT_TRUE(d_.rx.empty());
  EXPECT_TRUE(Logged(MSG_INFO, "Выброшено 3 байт из вх.буфера\n"));
}

TEST_F(Gateway, NoDataIsMinus8) {
  _devdef* dev = Dev("REVERS=0");
  int r = 0;
  Read(dev, 4, &r, 100);
  EXPECT_EQ(r, -8);
  EXPECT_EQ(LastError(), "[-8] Нет ответа");
}

// ---- MERK228

TEST_F(Gateway, Merk228RequestBytes) {
  _devdef* dev = Dev("REVERS=0", {"MERK228:2,5"});
  ASSERT_EQ(Write(dev, B({1, 2})), 11);
  ASSERT_EQ(Write(dev, B({0x80}), 0), 10);
  EXPECT_EQ(Hex(d_.writes[0]), Hex(Merk(0, B({1, 2}), 2)));
  EXPECT_EQ(d_.writes[0].substr(3), B({0, 0, 2, 0, 2, 1, 2, 2}));
  EXPECT_EQ(Hex(d_.writes[1]), Hex(Merk(1, B({0x80}), 0)));  // commands go to channel 0
}

TEST_F(Gateway, Merk228Answers) {
  struct Case {
    const char* name;
    Bytes line;
    int expected;  // packet number the reader waits for
    int result;
    Bytes data;
    const char* error;
  } cases[] = {
      {"plain", Merk(0, "abc", 2), 0, 3, "abc", ""},
      {"garbage before", B({0x77}) + Merk(0, "abc", 2), 0, 3, "abc", ""},
      {"other number", Merk(4, "abc", 2), 3, -19, "", "[-19] Не совпадает номер конверта GSM-шлюза"},
      {"empty", Merk(0, "", 2), 0, -17, "", "[-17] GSM-шлюз: отсутствуют PAYLOAD-данные от оконечного устройства"},
      {"bad sum", Merk(0, "abc", 2).substr(0, 11) + "\x01", 0, -19, "", "[-19] GSM-шлюз: контр.сумма PAYLOAD-данных"},
      {"short header", Merk(0, "abc", 2).substr(0, 5), 0, -8, "", "[-8] Заголовок Мерк228 принят не полностью"},
      {"nothing", "", 0, -8, "", "[-8] Истекло время ожидания"},
      {"payload cut", Merk(0, "abc", 2).substr(0, 10), 0, -8, "", "[-8] Истекло время ожидания"},
      {"longer than the buffer", Merk(0, Bytes(600, 'x'), 2), 0, -19, "", "[-19] GSM-шлюз: длина PAYLOAD 600 больше 512"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0", {"MERK228:2,5"});
    dev->gates[0].expected = static_cast<uint16_t>(c.expected);
    d_.rx.clear();
    d_.Feed(c.line);
    int r = 0;
    EXPECT_EQ(Read(dev, 64, &r), c.data) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    if (r < 0) {
      EXPECT_EQ(LastError(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(Logged(MSG_INFO, "Несовпадение №пакета - пришёл №4, ожидался №3\n"));
}

// The gateway numbers its packets itself. A number out of step (a packet
// the line lost whole, or a stray byte before silence taken for a packet
// cut in its header, whose number was spent) fails the exchange that meets
// it, and the reader takes up the gateway's count from there: the next
// exchanges are answered, not every later one refused.
TEST_F(Gateway, Merk228NumberingRecoversAfterALostPacketOrNoise) {
  struct Case {
    const char* name;
    Bytes first;  // what comes for the first request
    int next;     // the number the gateway gives its next packet
  } cases[] = {
      {"a packet lost whole", "", 1},
      {"a stray byte before silence", B({0x55}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _devdef* dev = Dev("REVERS=0 RESP=1000", {"MERK228:2,5"});
    d_.rx.clear();
    d_.script = {c.first};
    ASSERT_GT(Write(dev, "req"), 0) << LastError();
    int r = 0;
    Read(dev, 64, &r);
    EXPECT_EQ(r, -8) << LastError();
    // The packet out of step fails its exchange.
    d_.script = {Merk(c.next, "abc", 2)};
    ASSERT_GT(Write(dev, "req"), 0) << LastError();
    Read(dev, 64, &r);
    EXPECT_EQ(r, -19) << LastError();
    // The next ones are read.
    for (int i = 1; i <= 2; ++i) {
      d_.script = {Merk(c.next + i, "def", 2)};
      ASSERT_GT(Write(dev, "req"), 0) << LastError();
      EXPECT_EQ(Read(dev, 64, &r), "def") << r << " " << LastError();
    }
  }
}

TEST_F(Gateway, Merk228HandsOutBufferedBytesFirst) {
  _devdef* dev = Dev("REVERS=0", {"MERK228:2,5"});
  d_.Feed(Merk(0, "abcdef", 2) + Merk(1, "gh", 2));
  unsigned char buf[8];
  EXPECT_EQ(d_.WaitByte(1000, buf, 4, 0), 4);
  EXPECT_EQ(Read(dev, 8), "ef");
  EXPECT_EQ(Read(dev, 8), "gh");
  EXPECT_EQ(dev->gates[0].expected, 2);
}

TEST_F(Gateway, Merk228StartsAfterConnectAndPerDevice) {
  _devdef* other = Dev("REVERS=70");
  _devdef* dev = Dev("REVERS=70", {"MERK228:2,5"});
  d_.script = {Merk(0, B({1, 0, 0, 0}), 0), Merk(1, B({0x80, 7, 20, 3}), 0)};
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1) << LastError();
  ASSERT_EQ(d_.writes.size(), 2u);
  EXPECT_EQ(Hex(d_.writes[0]), Hex(Merk(0, B({1, 0x15, 0x22, 4}), 0)));
  EXPECT_EQ(Hex(d_.writes[1]), Hex(Merk(1, B({0x80}), 0)));
  EXPECT_EQ(d_.signalLevel, -73);
  EXPECT_TRUE(Logged(MSG_INFO, "Soft v.7 RSSI=-73 BER=3\n"));
  EXPECT_EQ(other->REVERS, 0);
  EXPECT_EQ(dev->gateMode, 1);

  // Per device the counters start over.
  d_.script = {Merk(0, B({1, 0, 0, 0}), 0)};
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  EXPECT_EQ(Hex(d_.writes[2]), Hex(Merk(0, B({1, 0x15, 0x22, 4}), 0)));

  // A signal value out of range, and FLAGS 0x8000 keeping REVERS.
  _devdef* kept = Dev("REVERS=70 FLAGS=0x8000", {"MERK228:2,5"});
  d_.script = {Merk(0, B({1, 0, 0, 0}), 0), Merk(1, B({0x80, 7, 99, 3}), 0)};
  ASSERT_EQ(d_.GateOpenPort(kept, 0), 1) << LastError();
  EXPECT_EQ(d_.signalLevel, -113);
  EXPECT_EQ(kept->REVERS, 70);
}

// ---- RDM

TEST_F(Gateway, RdmRequestBytes) {
  struct Case {
    const char* gate;
    Bytes payload;
    Bytes frame;
  } cases[] = {
      {"RDM:1,2", B({0x10, 0x20}), B({0x00, 1, 2, 2, 0xFB, 0x10, 0x20, 0xD0})},
      {"RDM:1,2,3", B({0x05}), B({0x01, 1, 2, 3, 1, 0xF8, 0x05, 0xFB})},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0", {c.gate});
    Write(dev, c.payload);
    EXPECT_EQ(Hex(d_.writes.back()), Hex(c.frame)) << c.gate;
  }
  // A payload above 255 bytes keeps its high bits in byte 0.
  _devdef* dev = Dev("REVERS=0", {"RDM:1,2"});
  Write(dev, Bytes(300, 1));
  EXPECT_EQ(static_cast<unsigned char>(d_.writes.back()[0]), 0x08);
  EXPECT_EQ(static_cast<unsigned char>(d_.writes.back()[3]), 300 - 256);
}

TEST_F(Gateway, RdmAnswers) {
  const Bytes good = B({0x00, 1, 2, 2, 0xFB, 0x10, 0x20, 0xD0});
  Bytes badHead = good;
  badHead[4] = 0;
  Bytes badData = good;
  badData[7] = 0;
  Bytes longer = B({0x38, 1, 2, 0xFF});  // 7 x 256 + 255 bytes announced
  longer += static_cast<char>(-(0x38 + 1 + 2 + 0xFF));
  longer += Bytes(8, 0);
  struct Case {
    const char* name;
    Bytes line;
    int result;
    Bytes data;
    const char* error;
  } cases[] = {
      {"plain", good, 2, B({0x10, 0x20}), ""},
      {"header sum", badHead, -7, "", "[-7] RDM-шлюз: Контр.сумма заголовка"},
      {"data sum", badData, -7, "", "[-7] RDM-шлюз: Контр.сумма инф.части"},
      {"too long", longer, -4, "", "[-4] RDM-шлюз: длина 2047 больше 512"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0", {"RDM:1,2"});
    d_.rx.clear();
    d_.Feed(c.line);
    int r = 0;
    EXPECT_EQ(Read(dev, 64, &r), c.data) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    if (r < 0) {
      EXPECT_EQ(LastError(), c.error) << c.name;
    }
  }
}

TEST_F(Gateway, StackedEnvelopesNestFromTheMeterOut) {
  _devdef* dev = Dev("REVERS=0", {"MERK228:2,5", "RDM:1,2"});  // RDM nearest the meter
  const Bytes rdm = B({0x00, 1, 2, 2, 0xFB, 0x10, 0x20, 0xD0});
  ASSERT_GT(Write(dev, B({0x10, 0x20})), 0);
  EXPECT_EQ(Hex(d_.writes.back()), Hex(Merk(0, rdm, 2)));
  d_.Feed(Merk(0, rdm, 2));
  EXPECT_EQ(Hex(Read(dev, 64)), Hex(B({0x10, 0x20})));
}

// ---- KYL and CDMA

TEST_F(Gateway, KylWritesItsThreeRegisters) {
  _devdef* dev = Dev("REVERS=0", {"KYL:5,2,3,1"});
  d_.script = {Bytes(6, 0), Bytes(6, 0), Bytes(6, 0)};
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  ASSERT_EQ(d_.writes.size(), 3u);
  EXPECT_EQ(Hex(d_.writes[0]), Hex(B({0x55, 0xAA, 3, 7, 5, 0, 15})));
  EXPECT_EQ(Hex(d_.writes[1]), Hex(B({0x55, 0xAA, 3, 3, 2, 0, 8})));
  EXPECT_EQ(Hex(d_.writes[2]), Hex(B({0x55, 0xAA, 3, 0x0F, 11, 0, 29})));
  // Data passes unchanged; a missing answer fails the start.
  EXPECT_EQ(Write(dev, "xy"), 2);
  EXPECT_EQ(d_.writes.back(), "xy");
  EXPECT_EQ(d_.GateOpenDev(dev, 0), -8);
}

TEST_F(Gateway, CdmaHandshakeOncePerConnection) {
  _devdef* dev = Dev("REVERS=0", {"CDMA:T1"});
  d_.script = {"CONNECT\r\n"};
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1);
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1);
  ASSERT_EQ(d_.writes.size(), 1u);
  EXPECT_EQ(d_.writes[0], "ACKT1\n");
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1);  // a new connection asks again
  d_.script = {"BUSY"};
  EXPECT_EQ(d_.GateOpenDev(dev, 0), -23);
  EXPECT_EQ(LastError(), "[-23] Ошибка шлюза BUSY");
}

// ---- IPT

Bytes Ipt(int command, int seq, const Bytes& body) {
  const int total = static_cast<int>(body.size()) + 8;
  return B({command & 0xFF, command >> 8, seq, 0, total & 0xFF, total >> 8, 0, 0}) + body;
}

TEST_F(Gateway, IptLoginConnectionAndData) {
  _devdef* dev = Dev("REVERS=0", {"IPT:usr,pw,4711"});
  d_.script = {Ipt(0x4001, 0, B({1})), B({0x1B}) + Ipt(0x1003, 1, B({1}))};
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1) << LastError();
  EXPECT_EQ(Hex(d_.writes[0]), Hex(Ipt(0xC001, 0, Bytes("usr\0pw\0", 7))));
  EXPECT_EQ(dev->gates[0].p1, 3);
  // The password never shows in the trace.
  for (auto& [t, s] : tst::Drain(d_))
    if (t == MSG_TRACE) {
      EXPECT_EQ(s.find("70 77 00"), std::string::npos) << s;
    }

  // Meter data waits for the connection.
  EXPECT_EQ(Write(dev, "a"), -9);
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  EXPECT_EQ(Hex(d_.writes[1]), Hex(B({0x1B}) + Ipt(0x9003, 1, Bytes("4711\0", 5))));
  EXPECT_EQ(dev->gates[0].p1, 4);
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1);
  EXPECT_EQ(d_.writes.size(), 2u);

  ASSERT_GT(Write(dev, B({1, 0x1B, 2})), 0);
  EXPECT_EQ(Hex(d_.writes.back()), Hex(B({1, 0x1B, 0x1B, 2})));
  // ESC drops out, the next byte counts as it is, also across reads.
  d_.Feed(B({5, 0x1B, 0x1B, 6, 0x1B}));
  EXPECT_EQ(Hex(Read(dev, 64)), Hex(B({5, 0x1B, 6})));
  d_.Feed(B({0x1B, 7}));
  EXPECT_EQ(Hex(Read(dev, 64)), Hex(B({0x1B, 7})));
}

TEST_F(Gateway, IptRefusals) {
  struct Case {
    const char* name;
    Bytes answer;
    int result;
    const char* error;
  } cases[] = {
      {"wrong command", Ipt(0x4002, 0, B({1})), -10, "[-10] Ожидалась команда IptPublicLoginResponse"},
      {"refused", Ipt(0x4001, 0, B({3})), -15, "[-15] IPT-сервер отверг команду PublicLogin(usr), ошибка 3"},
      {"huge length", B({0x01, 0x40, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}), -10, "[-10] IPT-сервер: длина сообщения 2147483647"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0", {"IPT:usr,pw,4711"});
    d_.script = {c.answer};
    EXPECT_EQ(d_.GateOpenPort(dev, 0), c.result) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
  _devdef* dev = Dev("REVERS=0", {"IPT:usr,pw,4711"});
  d_.script = {Ipt(0x4001, 0, B({1})), Ipt(0x1003, 1, B({2}))};
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1);
  EXPECT_EQ(d_.GateOpenDev(dev, 0), -15);
  EXPECT_EQ(LastError(), "[-15] IPT-сервер:ConnectionOpen(4711), ошибка 2");
}

// ---- DASKO

TEST_F(Gateway, DaskoExchanges) {
  _devdef* dev = Dev("REVERS=0 RESP=500", {"DASKO:513"});
  dev->plc->DEVNUM = 12345678;
  const Bytes addr = B({0x78, 0x56, 0x34, 0x12});
  d_.script = {Dasko(513, 0xFFFF, B({0x97}) + addr + B({0x21, 5, 0}))};
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  EXPECT_EQ(Hex(d_.writes[0]), Hex(Dasko(0xFFFF, 513, B({0x97}) + addr)));
  EXPECT_TRUE(Logged(MSG_INFO, "Счётчик 12345678 : VER=2.1 HP=5\n"));

  // A write: configuration 00, the data, configuration 08.
  d_.script = {Dasko(513, 0xFFFF, B({0, 0})), Dasko(513, 0xFFFF, Bytes(6, 0)), Dasko(513, 0xFFFF, B({0, 8}))};
  ASSERT_EQ(Write(dev, "hi"), 2) << LastError();
  ASSERT_EQ(d_.writes.size(), 4u);
  EXPECT_EQ(Hex(d_.writes[1]), Hex(Dasko(0xFFFF, 513, B({0, 0}))));
  EXPECT_EQ(Hex(d_.writes[2]), Hex(Dasko(0xFFFF, 513, B({0x1B}) + addr + B({0, 0x40}) + "hi")));
  EXPECT_EQ(Hex(d_.writes[3]), Hex(Dasko(0xFFFF, 513, B({0, 8}))));

  // A read asks until an answer longer than 12 bytes comes.
  d_.script = {Dasko(513, 0xFFFF, Bytes(12, 0)), Dasko(513, 0xFFFF, Bytes(13, 0) + "ok")};
  EXPECT_EQ(Read(dev, 64), "ok");
  EXPECT_EQ(Hex(d_.writes[4]), Hex(Dasko(0xFFFF, 513, B({0x9C}) + addr + B({0}))));

  d_.script.assign(1000, Dasko(513, 0xFFFF, Bytes(12, 0)));
  d_.writeMs = 20;
  const uint32_t t0 = ts::TickCount();
  int r = 0;
  Read(dev, 64, &r, 500);
  EXPECT_EQ(r, -8);
  EXPECT_EQ(LastError(), "[-8] Нет ответа");
  EXPECT_GE(ts::TickCount() - t0, 500u);
  EXPECT_LT(d_.script.size(), 990u);
}

TEST_F(Gateway, DaskoAnswerFaults) {
  Bytes badCrc = Dasko(513, 0xFFFF, "x");
  badCrc[0] ^= 1;
  Bytes badSum = Dasko(513, 0xFFFF, "x");
  badSum.back() ^= 1;
  // A frame that began may take its longest bytes (264) at the meter's
  // speed beyond RESP.
  d_.meterBaud = 9600;
  const uint32_t frameMs = Receiving::AnswerLimit(d_, 300, 264);
  const std::string partial = "[-8] За время " + std::to_string(frameMs) + " mc принято 10 байт";
  struct Case {
    const char* name;
    Bytes answer;
    int result;
    std::string error;
  } cases[] = {
      {"header crc", badCrc, -7, "[-7] Ошибка контр.суммы заголовка"},
      {"payload sum", badSum, -7, "[-7] Ошибка контр.суммы PAYLOAD"},
      {"other sender", Dasko(514, 0xFFFF, "x"), -10, "[-10] Пришёл ответ от концентратора 514 (0x0202)"},
      {"partial", Dasko(513, 0xFFFF, "xyz").substr(0, 10), -8, partial},
      {"one byte", Dasko(513, 0xFFFF, "x"), -10, "[-10] Устройство недоступно"},
      {"other length", Dasko(513, 0xFFFF, "xy"), -10, "[-10] Отсутствует информация об устройстве"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0 RESP=300", {"DASKO:513"});
    d_.rx.clear();
    d_.script = {c.answer};
    EXPECT_EQ(d_.GateOpenDev(dev, 0), c.result) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
  // Receiving only hands out at most the caller's count.
  _devdef* dev = Dev("REVERS=0 RESP=300", {"DASKO:513"});
  d_.Feed(Dasko(513, 0xFFFF, "abcdef"));
  unsigned char buf[4] = {};
  EXPECT_EQ(d_.WR225(dev, buf, 3, 0, 1), 3);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(buf), 4), Bytes("abc\0", 4));
}

// ---- METCOM

Bytes MetcomHead(char first, int dev, char s, char r, int len) {
  char t[32];
  snprintf(t, sizeof t, "%c%05d%c%c%03d", first, dev % 100000, s, r, len % 1000);
  Bytes h = B({1}) + Bytes(t, 11);
  char x = 0;
  for (size_t i = 1; i < h.size(); ++i) x ^= h[i];
  return h + x;
}
Bytes MetcomBlock(char first, int dev, char s, char r, const Bytes& payload) {
  char x = 3;
  for (char c : payload) x ^= c;
  return MetcomHead(first, dev, s, r, static_cast<int>(payload.size()) + 3) + "\x02" + payload + "\x03" + x;
}

TEST_F(Gateway, MetcomBlocksAndRts) {
  _devdef* dev = Dev("REVERS=0 RESP=1000", {"METCOM:42,4,30,8"});
  d_.script = {MetcomHead('1', 42, '0', '0', 0) + "\x03"};
  ASSERT_EQ(d_.GateOpenDev(dev, 0), 1) << LastError();
  EXPECT_EQ(d_.parity, 'N');
  EXPECT_EQ(Hex(d_.writes[0]), Hex(MetcomHead('1', 42, '0', '?', 0) + "\x03"));

  d_.pars.clear();
  const Bytes payload = "0123456789";
  ASSERT_GT(Write(dev, payload), 0);
  EXPECT_EQ(Hex(d_.writes[1]), Hex(MetcomBlock('1', 42, '1', '0', payload)));
  ASSERT_EQ(d_.writes[1].size(), 26u);
  ASSERT_EQ(d_.pars.size(), 2u);
  EXPECT_EQ(d_.pars[0].second, "COM.RTS=ON");
  EXPECT_EQ(d_.pars[1].second, "COM.RTS=OFF");
  EXPECT_GE(d_.pars[1].first - d_.pars[0].first, 300u + 26 * 10000 / 1200 + 100);
  EXPECT_TRUE(Logged(MSG_TRACE, ">S1R0 '0123456789'\n"));

  // Two blocks: the first is acknowledged, after the last comes 0.
  d_.Feed(MetcomBlock('1', 42, '3', '1', "AB"));
  d_.script = {MetcomBlock('0', 42, '4', '1', "CD")};
  EXPECT_EQ(Read(dev, 64), "AB");
  EXPECT_EQ(Hex(d_.writes.back()), Hex(MetcomHead('1', 42, '1', '3', 0) + "\x03"));
  EXPECT_EQ(Read(dev, 64), "CD");
  int r = -1;
  Read(dev, 64, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(d_.writes.size(), 3u);  // no acknowledgement of the last block
  EXPECT_EQ(dev->gates[0].R, 4);
  // S counts 1..9 and starts over.
  dev->gates[0].S = 9;
  Write(dev, "x");
  EXPECT_EQ(d_.writes.back()[7], '1');
}

TEST_F(Gateway, MetcomTraceMasksWhatTheSignOnMasks) {
  _devdef* dev = Dev("REVERS=0", {"METCOM:42,4,30,8"});
  const Bytes secret = "SECRET77";
  const Bytes frame = B({1}) + "P1" + B({2}) + "(" + secret + ")" + B({3, 0x5A});
  {
    // As the sign-on masks it: the password and the rest of its frame.
    TraceSecret hide(&d_, reinterpret_cast<const unsigned char*>(secret.data()), 8, true);
    ASSERT_GT(Write(dev, frame), 0);
  }
  EXPECT_EQ(Hex(d_.writes[0]), Hex(MetcomBlock('1', 42, '1', '0', frame)));
  bool traced = false;
  for (auto& [type, text] : tst::Drain(d_)) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(Hex(secret)), std::string::npos) << text;
    traced |= type == MSG_TRACE && text == ">S1R0 '" + B({1}) + "P1" + B({2}) + "(" + Bytes(11, '*') + "'\n";
  }
  EXPECT_TRUE(traced);
}

TEST_F(Gateway, MetcomAnswerFaults) {
  Bytes badHead = MetcomBlock('1', 42, '3', '1', "AB");
  badHead[0] = 2;
  Bytes badCs = MetcomBlock('1', 42, '3', '1', "AB");
  badCs[12] ^= 1;
  Bytes badData = MetcomBlock('1', 42, '3', '1', "AB");
  badData.back() ^= 1;
  struct Case {
    const char* name;
    Bytes line;
    int result;
    const char* error;
  } cases[] = {
      {"start byte", badHead, -10, "[-10] Ошибка в заголовоке METCOM"},
      {"header check", badCs, -7, "[-7] Нарушена cs заголовка METCOM"},
      {"data check", badData, -7, "[-7] Ошибка cs блока данных"},
      {"too long", MetcomHead('1', 42, '3', '1', 999), -10, "[-10] Ошибка в заголовоке METCOM: длина 999"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Dev("REVERS=0", {"METCOM:42,4,30,8"});
    d_.rx.clear();
    d_.Feed(c.line);
    int r = 0;
    Read(dev, 64, &r);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
}

// An envelope cut short (its time ran out after it began) leaves its rest
// on the line, and so does a METCOM block an acknowledgement asked for when
// the reader ends the answer before it: that rest is thrown away before the
// next request goes out, whose answer is then read whole.
TEST_F(Gateway, TheRestOfACutEnvelopeIsThrownAwayBeforeTheNextRequest) {
  const Bytes merk = Merk(0, "abcdef", 2);
  const Bytes rdm = B({0x00, 1, 2, 2, 0xFB, 0x10, 0x20, 0xD0});
  const Bytes rdmNext = B({0x00, 1, 2, 2, 0xFB, 0x31, 0x32, 0x9D});
  const Bytes metcom = MetcomBlock('1', 42, '3', '1', "AB");
  struct Case {
    const char* name;
    const char* gate;
    Bytes first;  // what came before the cut
    Bytes rest;  // what comes after it
    Bytes next;  // the answer to the next request
    Bytes data;  // its payload
    bool asked = false;  // the first is a whole block that asks for the rest
  } cases[] = {
      // The packet's number was spent: the next packet bears the next one.
      {"MERK228 packet cut in its header", "MERK228:2,5", merk.substr(0, 5), merk.substr(5), Merk(1, "xyz", 2), "xyz"},
      {"RDM frame cut in its header", "RDM:1,2", rdm.substr(0, 3), rdm.substr(3), rdmNext, "12"},
      {"RDM frame cut in its data", "RDM:1,2", rdm.substr(0, 7), rdm.substr(7), rdmNext, "12"},
      {"METCOM block cut in its data", "METCOM:42,4,30,8", metcom.substr(0, 15), metcom.substr(15),
       MetcomBlock('0', 42, '5', '1', "CD"), "CD"},
      {"METCOM block asked for and not read", "METCOM:42,4,30,8", metcom, MetcomBlock('0', 42, '4', '1', "XY"),
       MetcomBlock('0', 42, '5', '1', "CD"), "CD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _devdef* dev = Dev("REVERS=0 RESP=1000", {c.gate});
    d_.rx.clear();
    d_.script.clear();
    d_.Feed(c.first);
    int r = 0;
    if (c.asked) {
      // The acknowledgement brings the last block; the reader stops there.
      d_.script = {c.rest};
      EXPECT_EQ(Read(dev, 64, &r), "AB");
      EXPECT_EQ(d_.rx.size(), c.rest.size());
    } else {
      Read(dev, 64, &r);
      EXPECT_EQ(r, -8) << LastError();
      d_.Feed(c.rest);  // the rest comes after the cut
    }
    d_.script = {c.next};
    ASSERT_GT(Write(dev, "req"), 0) << LastError();
    EXPECT_EQ(Read(dev, 64, &r), c.data) << r << " " << LastError();
    EXPECT_TRUE(Logged(MSG_INFO, "Выброшено " + std::to_string(c.rest.size()) + " байт из вх.буфера\n"));
  }
}

// A stop while the rest of a cut envelope is being thrown away sends no
// request: the drain ends with the stop, as every read does, and nothing
// goes out on the line, by a request or by the next device's start.
TEST_F(Gateway, AStopDuringTheDrainSendsNoRequest) {
  const Bytes merk = Merk(0, "abcdef", 2);
  const Bytes metcom = MetcomBlock('1', 42, '3', '1', "AB");
  struct Case {
    const char* name;
    const char* gate;
    Bytes first;  // what came before the cut
    bool openDev;  // the next device's start, else a request
  } cases[] = {
      {"MERK228 packet, request", "MERK228:2,5", merk.substr(0, 5), false},
      {"METCOM block, request", "METCOM:42,4,30,8", metcom.substr(0, 15), false},
      {"MERK228 packet, next device", "MERK228:2,5", merk.substr(0, 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _devdef* dev = Dev("REVERS=0 RESP=1000", {c.gate});
    d_.stop = false;
    d_.rx.clear();
    d_.script.clear();
    d_.Feed(c.first);
    int r = 0;
    Read(dev, 64, &r);
    ASSERT_EQ(r, -8) << LastError();
    d_.stop = true;
    const size_t writes = d_.writes.size();
    try {
      const int w = c.openDev ? d_.GateOpenDev(Dev("REVERS=0 RESP=1000", {c.gate}), 0) : Write(dev, "req");
      EXPECT_LE(w, 0);
    } catch (const TsError&) {
      // The stop ends the session as a stop in any read does.
    }
    EXPECT_EQ(d_.writes.size(), writes);
    d_.stop = false;
  }
}

// A line driver instances take turns on, as sessions in production do (one
// instance each), with the meter at its far end: bytes the meter still
// sends come at their time on the test's clock, and the answer to a request
// follows whatever the meter is still sending.
struct MeterEnd {
  explicit MeterEnd(ts::FakeClock& c) : clock(c) {}
  // Bytes that reach the line at their time.
  void Later(uint32_t afterMs, const Bytes& b) { later.emplace_back(clock.MonotonicMs() + afterMs, b); }
  void Arrive() {
    // A meter that streams on: one byte per look, at 2400 Bd.
    if (streams) {
      clock.Advance(5);
      rx.push_back(0x55);
    }
    while (!later.empty() && clock.MonotonicMs() >= later.front().first) {
      rx.insert(rx.end(), later.front().second.begin(), later.front().second.end());
      later.pop_front();
    }
  }
  ts::FakeClock& clock;
  std::deque<unsigned char> rx;
  std::deque<std::pair<uint64_t, Bytes>> later;
  std::deque<Bytes> script;  // the answers to the next requests
  std::vector<Bytes> writes;
  bool streams = false;
};

class MeterEndDriver : public tst::TestDriver {
 public:
  explicit MeterEndDriver(MeterEnd& m) : m_(m) {
    portState = PORT_CONNECTED;
    parity = 'E';
  }
  int Vread(void* buf, int n) override {
    m_.Arrive();
    int r = 0;
    while (r < n && !m_.rx.empty()) {
      static_cast<unsigned char*>(buf)[r++] = m_.rx.front();
      m_.rx.pop_front();
    }
    return r;
  }
  int Vwrite(const void* buf, int n) override {
    m_.writes.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (!m_.script.empty()) {
      if (m_.later.empty())
        m_.rx.insert(m_.rx.end(), m_.script.front().begin(), m_.script.front().end());
      else
        m_.later.emplace_back(m_.later.back().first, m_.script.front());
      m_.script.pop_front();
    }
    return n;
  }
  int Vstat(int what) override {
    if (what == V_STAT_LINKUP) return 1;
    m_.Arrive();
    return static_cast<int>(m_.rx.size());
  }
  int Vctl(int code, intptr_t) override {
    if (code == V_PURGE_INPUT) m_.rx.clear();  // what is on its way still comes
    return 0;
  }
  int Vsetpar(const char*) override { return 0; }

 private:
  MeterEnd& m_;
};

class GatewaySessions : public Gateway {
 protected:
  _devdef* DevOn(MeterEndDriver& d, const char* gate) {
    _devdef* dev = d.AddDevInfo(1, "REVERS=0 RESP=1000");
    d.AddDevInfoEx(dev);
    if (gate) {
      EXPECT_EQ(d.GateSyntax(dev, gate), 1);
    }
    d.curDev = dev;
    return dev;
  }
  static Bytes ReadOn(MeterEndDriver& d, _devdef* dev, int n, int* result) {
    unsigned char buf[600];
    *result = d.GateRead(dev, 1000, buf, n, 0);
    return *result > 0 ? Bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(*result)) : Bytes();
  }
  static int WriteOn(MeterEndDriver& d, _devdef* dev, const Bytes& b) {
    return d.GateWrite(dev, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), 1, 0);
  }
  static bool LoggedOn(MeterEndDriver& d, const std::string& text) {
    for (auto& [t, s] : tst::Drain(d))
      if (static_cast<int>(t) == MSG_INFO && s == text) return true;
    return false;
  }
};

// The last exchange of a session is cut (a gateway's envelope, or a plain
// answer the step's bound cut); the session ends and the next one runs in a
// new driver instance on the same line. The rest comes after the cut: the
// first session's end throws it away before the port goes on, so the next
// session's first answer is the meter's own, whole.
TEST_F(GatewaySessions, TheRestOfACutAnswerNeverReachesTheNextSessionsInstance) {
  const Bytes merk = Merk(0, "abcdef", 2);
  const Bytes rdm = B({0x00, 1, 2, 2, 0xFB, 0x10, 0x20, 0xD0});
  const Bytes rdmNext = B({0x00, 1, 2, 2, 0xFB, 0x31, 0x32, 0x9D});
  const Bytes metcom = MetcomBlock('1', 42, '3', '1', "AB");
  struct Case {
    const char* name;
    const char* gate;  // nullptr: a plain line
    Bytes first;  // what came before the cut
    Bytes rest;  // what comes after it
    Bytes next;  // the answer to the next session's first request
    Bytes data;  // what the next session reads of it
    Bytes open;  // the answer to the next session's start, if it asks
  } cases[] = {
      // The next session's start configures the gateway first (packet 0).
      {"MERK228 packet cut in its header", "MERK228:2,5", merk.substr(0, 5), merk.substr(5), Merk(1, "xyz", 2),
       "xyz", Merk(0, B({0x01, 0x02, 0x05, 0x00}), 0)},
      {"RDM frame cut in its data", "RDM:1,2", rdm.substr(0, 7), rdm.substr(7), rdmNext, "12", {}},
      {"METCOM block cut in its data", "METCOM:42,4,30,8", metcom.substr(0, 15), metcom.substr(15),
       MetcomBlock('0', 42, '5', '1', "CD"), "CD", MetcomHead('1', 42, '0', '0', 0) + "\x03"},
      {"plain answer cut by the step's bound", nullptr, "/ABC", "DEF\r\n", "/XYZ5\r\n", "/XYZ5\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterEnd meter(clock_);
    {
      MeterEndDriver first(meter);
      _devdef* dev = DevOn(first, c.gate);
      ASSERT_TRUE(first.SessionBegin(dev));
      meter.rx.assign(c.first.begin(), c.first.end());
      int r = 0;
      if (c.gate) {
        ReadOn(first, dev, 64, &r);
      } else {
        LineBound bound(first, 300);
        unsigned char buf[16];
        r = first.WaitByte(1000, buf, static_cast<int>(c.first.size() + c.rest.size()), 0);
      }
      ASSERT_EQ(r, -8);
      meter.Later(400, c.rest);  // the rest comes after the cut
      first.SessionEnd(dev, r);
      EXPECT_TRUE(meter.later.empty());
      EXPECT_TRUE(LoggedOn(first, "Выброшено " + std::to_string(c.rest.size()) + " байт из вх.буфера\n"));
      // The session's end says why the session failed, not what the drain met.
      char err[1024];
      first.GetLastError(err, sizeof err);
      EXPECT_EQ(std::string(err).rfind("[-8] ", 0), 0u) << err;
    }
    MeterEndDriver next(meter);
    _devdef* dev = DevOn(next, c.gate);
    ASSERT_TRUE(next.SessionBegin(dev));
    if (!c.open.empty()) meter.script = {c.open};
    ASSERT_EQ(next.GateOpenDev(dev, 0), 1);
    EXPECT_TRUE(meter.rx.empty());
    meter.script = {c.next};
    ASSERT_GT(WriteOn(next, dev, "req"), 0);
    int r = 0;
    Bytes got;
    while (got.size() < c.data.size()) {
      const Bytes part = ReadOn(next, dev, static_cast<int>(c.data.size() - got.size()), &r);
      if (r <= 0) break;
      got += part;
    }
    EXPECT_EQ(got, c.data) << Hex(got);
  }
}

// The session's end waits for a cut answer's rest no longer than its time:
// a meter that streams on does not hold the port, and a stop ends the wait
// (the port then goes back with the note that the rest may still come).
TEST_F(GatewaySessions, TheSessionsEndWaitsForTheRestWithinItsTime) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "streaming");
    MeterEnd meter(clock_);
    MeterEndDriver d(meter);
    _devdef* dev = DevOn(d, nullptr);
    ASSERT_TRUE(d.SessionBegin(dev));
    meter.rx.assign({'/', 'A'});
    int r = 0;
    {
      LineBound bound(d, 300);
      unsigned char buf[16];
      r = d.WaitByte(1000, buf, 10, 0);
    }
    ASSERT_EQ(r, -8);
    meter.streams = true;
    d.stop = stopped;
    const uint64_t t0 = clock_.MonotonicMs();
    d.SessionEnd(dev, r);
    const uint64_t spent = clock_.MonotonicMs() - t0;
    // What was left of the answer's deadline (1000 - 300), RESP, and RESP
    // more for what already waits.
    EXPECT_LE(spent, stopped ? 0u : 700u + 1000u + 1000u + 10u);
    if (!stopped) {
      EXPECT_GE(spent, 700u);
    }
    // A stopped end leaves the rest to the next holder's settle: the port
    // goes back with the note.
    EXPECT_EQ(d.answerOnItsWay.load(), stopped);
    d.stop = false;
  }
}

// ---- FILE

class GatewayFile : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    g_dir = dir_.path();
    KernelExports k{};
    k.RgGet = [](const char* name, char* buf, uint32_t len) -> int {
      if (strcmp(name, "DataPath") != 0) return 0;
      snprintf(buf, len, "%s", g_dir.c_str());
      return 1;
    };
    SetKernelServices(k);
  }
  void TearDown() override { SetKernelServices(KernelExports{}); }
  std::string File(const std::string& name) {
    std::ifstream f(dir_.path() + "/gatefiles/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static inline std::string g_dir;
  tk::TempDir dir_;
};

TEST_F(GatewayFile, RecordThenReplayGivesTheSameExchange) {
  const char* devstr = "REVERS=0 PASSW=topsecret";
  std::vector<Bytes> recorded;
  {
    _devdef* dev = Dev(devstr);
    snprintf(dev->linkText, sizeof dev->linkText, "\n %s", devstr);
    ASSERT_EQ(d_.GateSyntax(dev, "FILE:rx.bin,tx.bin,1"), 1);
    d_.script = {B({0x10, 0x1B, 0x11}), ""};
    ASSERT_GT(Write(dev, "req1"), 0);
    recorded.push_back(Read(dev, 64));
    ASSERT_GT(Write(dev, "req2"), 0);
    int r = 0;
    Read(dev, 64, &r, 100);
    EXPECT_EQ(r, -8);
    d_.GateClose(dev, 0);
  }
  EXPECT_EQ(Hex(recorded[0]), Hex(B({0x10, 0x1B, 0x11})));
  EXPECT_EQ(Hex(File("rx.bin")), Hex(B({0x10, 0x1B, 0x1B, 0x11, 0x1B, 0x00, 0xF8, 0xFF, 0xFF, 0xFF})));
  const std::string tx = File("tx.bin");
  EXPECT_EQ(tx, "TESTDRV v.1.2.3.4  'Jan 01 2024'  \n REVERS=0 PASSW=***req1req2");

  // Replay: nothing goes to the line, the reads come from the file.
  const size_t lineWrites = d_.writes.size();
  _devdef* dev = Dev(devstr);
  snprintf(dev->linkText, sizeof dev->linkText, "\n %s", devstr);
  ASSERT_EQ(d_.GateSyntax(dev, "FILE:rx.bin,tx2.bin,0"), 1);
  ASSERT_GT(Write(dev, "req1"), 0);
  EXPECT_EQ(Hex(Read(dev, 64)), Hex(recorded[0]));
  ASSERT_GT(Write(dev, "req2"), 0);
  int r = 0;
  Read(dev, 64, &r);
  EXPECT_EQ(r, -8);
  Read(dev, 64, &r);
  EXPECT_EQ(r, -8);  // end of the file
  d_.GateClose(dev, 0);
  EXPECT_EQ(d_.writes.size(), lineWrites);
  EXPECT_EQ(File("tx2.bin"), tx);
}

TEST_F(GatewayFile, RecordingBehindAnIptGatewayHidesThePassword) {
  _devdef* dev = Dev("REVERS=0");
  ASSERT_EQ(d_.GateSyntax(dev, "FILE:in.bin,out.bin,1"), 1);
  ASSERT_EQ(d_.GateSyntax(dev, "IPT:usr,pw,4711"), 1);
  d_.script = {Ipt(0x4001, 0, B({1}))};
  ASSERT_EQ(d_.GateOpenPort(dev, 0), 1) << LastError();
  EXPECT_EQ(Hex(d_.writes[0]), Hex(Ipt(0xC001, 0, Bytes("usr\0pw\0", 7))));  // the server gets it
  d_.GateClose(dev, 0);
  const std::string out = File("out.bin");
  EXPECT_NE(out.find(Bytes("usr\0**\0", 7)), std::string::npos);
  EXPECT_EQ(out.find(Bytes("pw\0", 3)), std::string::npos);
  EXPECT_EQ(Hex(File("in.bin")), Hex(Ipt(0x4001, 0, B({1}))));
}

TEST_F(GatewayFile, FilesStayInTheirFolder) {
  _devdef* dev = Dev("REVERS=0");
  for (const char* value : {"FILE:../x,out", "FILE:in,/tmp/out", "FILE:a/../../b,out,1"})
    EXPECT_EQ(d_.GateSyntax(dev, value), -22) << value;
  EXPECT_EQ(dev->ngates, 0);
  EXPECT_EQ(d_.GateSyntax(dev, "FILE:missing.bin,out.bin,0"), -22);
  EXPECT_EQ(LastError(), "[-22] Ошибка 2 открытия файла missing.bin");
  // An empty recording gives -8 at once.
  ASSERT_EQ(d_.GateSyntax(dev, "FILE:empty.bin,e.out,1"), 1);
  d_.GateClose(dev, 0);
  _devdef* replay = Dev("REVERS=0", {"FILE:empty.bin,e2.out,0"});
  int r = 0;
  Read(replay, 8, &r);
  EXPECT_EQ(r, -8);
}

}  // namespace
