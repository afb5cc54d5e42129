// C12.18 packets over an in-memory line: the request's bytes, the control
// toggle, the identity, acknowledgements, retries and joined answers.
#include <deque>
#include <functional>

#include "BrumoFixture.h"

namespace brumo_test {
namespace {

const Bytes kIdent = "\x20";

TEST(BrumoCrc, AgreesWithTheStandardsDefinition) {
  const Bytes ident = B({0xEE, 0, 0, 0, 0, 1, 0x20});
  EXPECT_EQ(tk::CrcC1218(ident), 0x1013);
  for (const Bytes& s : {ident, Bytes("123456789"), B({0xEE, 5, 0xA0, 2, 0, 0})}) {
    const uint16_t c = crc16(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    EXPECT_EQ(c, static_cast<uint16_t>((tk::CrcC1218(s) << 8) | (tk::CrcC1218(s) >> 8))) << Hex(s);
    EXPECT_EQ(tk::CrcC1218(s), tk::CrcX25(s)) << Hex(s);
  }
}

TEST_F(BrumoMem, IdentificationPacketAndControlToggle) {
  d.replies = {kAck + Answer(B({0})), "", kAck + Answer(B({0})), ""};
  p->control = 0x20;  // as a session opening leaves it
  EXPECT_EQ(Send(kIdent), 1);
  ASSERT_EQ(d.writes.size(), 2u);
  EXPECT_EQ(d.writes[0], B({0xEE, 0, 0, 0, 0, 1, 0x20, 0x13, 0x10}));
  EXPECT_EQ(d.writes[1], kAck);

  // The next request toggles bit 0x20 only; its retry keeps it.
  EXPECT_EQ(Send(kIdent), 1);
  const Bytes second = tk::C1218Packet(0, 0x20, 0, kIdent);
  EXPECT_EQ(d.writes[2], second);
  d.replies = {"", kAck + Answer(B({0})), ""};
  EXPECT_EQ(Send(kIdent), 1);
  EXPECT_EQ(d.writes[4], tk::C1218Packet(0, 0x00, 0, kIdent));
  EXPECT_EQ(d.writes[5], d.writes[4]);
}

TEST_F(BrumoMem, MeterIdentityIsTakenOverWithOneWarning) {
  ASSERT_EQ(p->DEVNUM, 0u);
  p->control = 0x20;
  p->identityKnown = 0;
  d.replies = {kAck + Answer(B({0}), 0, 0, 5), "", kAck + Answer(B({0}), 0, 0, 5), ""};
  EXPECT_EQ(Send(kIdent), 1);
  EXPECT_EQ(Send(kIdent), 1);
  EXPECT_EQ(d.writes[2][1], 5);
  EXPECT_EQ(p->DEVNUM, 5u);
  EXPECT_EQ(Count(Messages(), "ВНИМАНИЕ! используйте ключ DEVNUM=5"), 1);
}

TEST_F(BrumoMem, MultiPacketAnswerIsJoinedOnce) {
  // Packets 2, 1, 0; packet 1 comes twice (its ACK was lost).
  d.replies = {kAck + Answer("AB", 0x80, 2), Answer("CD", 0x80, 1), Answer("CD", 0x80, 1), Answer("EF", 0x80, 0), ""};
  const int n = Send(kIdent);
  ASSERT_EQ(n, 6) << LastError();
  EXPECT_EQ(Answered(n), "ABCDEF");
  ASSERT_EQ(d.writes.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(d.writes[i], kAck);
}

TEST_F(BrumoMem, FailuresAndTheirCodes) {
  Bytes badCrc = Answer(B({0}));
  badCrc.back() = static_cast<char>(badCrc.back() ^ 1);
  const Bytes cut = Answer(B({0, 1, 2, 3})).substr(0, 8);
  struct Case {
    const char* what;
    std::deque<Bytes> replies;
    int code;
    const char* text;
    size_t requests;  // packets sent
  } cases[] = {
      {"bad CRC, never acknowledged", {kAck + badCrc, kAck + badCrc, kAck + badCrc}, -7, "Ошибка передачи", 3},
      {"no ACK", {"\x15", "\x15", "\x15"}, -16, "Не получена ACK-квитанция", 3},
      {"cut packet", {kAck + cut, kAck + cut, kAck + cut}, -8, "Сообщение принято не полностью", 3},
      {"silence", {"", "", ""}, -8, "Нет ответа", 3},
      {"out of order", {kAck + Answer("A", 0x80, 2), Answer("B", 0x80, 0), kAck + Answer("A", 0x80, 2),
                        Answer("B", 0x80, 0), kAck + Answer("A", 0x80, 2), Answer("B", 0x80, 0)},
       -10, "Нарушен порядок пакетов ответа", 3},
      {"packet over its buffer", {kAck + B({0xEE, 0, 0, 0, 0x40, 0x00}), kAck + B({0xEE, 0, 0, 0, 0x40, 0x00}),
                                  kAck + B({0xEE, 0, 0, 0, 0x40, 0x00})},
       -10, "Длина ответа превышает ожидаемое", 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.writes.clear();
    d.rx.clear();
    d.replies = c.replies;
    EXPECT_EQ(Send(kIdent), c.code);
    EXPECT_NE(LastError().find(c.text), std::string::npos) << LastError();
    size_t requests = 0;
    for (const Bytes& w : d.writes) requests += w.size() > 1;
    EXPECT_EQ(requests, c.requests);
    // Nothing broken is acknowledged.
    if (c.code != -10) {
      for (const Bytes& w : d.writes) EXPECT_NE(w, kAck);
    }
  }
}

TEST_F(BrumoMem, RetryAfterABadPacketSucceeds) {
  // A corrupt packet's identity is not taken over either.
  Bytes bad = Answer(B({0, 7}), 0, 0, 9);
  bad[7] = 9;
  d.replies = {kAck + bad, kAck + Answer(B({0, 7})), ""};
  const int n = Send(kIdent);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(Answered(n), B({0, 7}));
  EXPECT_EQ(d.writes[0], d.writes[1]);
  EXPECT_EQ(p->DEVNUM, 0u);
  EXPECT_EQ(Count(Messages(), "ВНИМАНИЕ!"), 0);
}

TEST_F(BrumoMem, JoinedAnswerOverItsBufferFails) {
  const Bytes big(16000, 'x');
  std::deque<Bytes> r = {kAck + Answer(big, 0x80, 2), Answer(big, 0x80, 1), Answer(big, 0x80, 0)};
  d.replies = r;
  for (int i = 0; i < 2; ++i) d.replies.insert(d.replies.end(), r.begin(), r.end());
  EXPECT_EQ(Send(kIdent), -10);
  EXPECT_NE(LastError().find("Длина ответа"), std::string::npos);
}

// A meter that repeats the same packet after every acknowledgement ends
// at the answer's deadline with the error of a bad answer, long before its
// repetitions run out.
TEST_F(BrumoMem, RepeatedPacketsEndAtTheAnswersDeadline) {
  dev->METERBAUD = 9600;  // the meter's speed, as its device key states it
  d.replies = {kAck + Answer("AB", 0x80, 2)};
  for (int i = 0; i < 10000; ++i) d.replies.push_back(Answer("CD", 0x80, 1));
  EXPECT_EQ(Send(kIdent), -10);
  EXPECT_NE(LastError().find("Длина ответа"), std::string::npos) << LastError();
  EXPECT_LT(d.writes.size(), 9000u);
  EXPECT_EQ(Count(Messages(), "Ответ не закончился"), 1);
}

// A meter whose bytes come at the times it sends them (in the order it
// sends them); the driver reads what has come.
class TimedBrumo : public MemBrumo {
 public:
  int Vwrite(const void* buf, int n) override {
    writes.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (meter) meter(writes.back());
    return n;
  }
  int Vstat(int what) override {
    if (what == V_STAT_INPUT) Release();
    return MemBrumo::Vstat(what);
  }
  int Vread(void* buf, int n) override {
    Release();
    return MemBrumo::Vread(buf, n);
  }
  // The meter of `devstr` on a connected line, the current device.
  void Connect(const char* devstr) {
    portState = PORT_CONNECTED;
    _devdef* md = AddDevInfo(1, devstr);
    ASSERT_EQ(AddDevInfoEx(md), 1);
    curDev = md;
  }
  std::function<void(const Bytes& written)> meter;
  std::deque<std::pair<uint64_t, Bytes>> due;

 private:
  void Release() {
    const uint64_t now = ts::GetClock().MonotonicMs();
    for (; !due.empty() && due.front().first <= now; due.pop_front()) {
      rx.insert(rx.end(), due.front().second.begin(), due.front().second.end());
      given += due.front().second.size();
    }
  }
  uint64_t given = 0;
};

// Each packet of an answer is read within what is left of the answer's
// deadline: a meter that acknowledges the request 6.9 s late and sends a
// packet 6.9 s after each acknowledgement (within RESP each), the one after
// the deadline with a wrong CRC, ends the request at that deadline with the
// error of an answer that did not end, asked once; the three requests that
// such answers ended badly would take stay within docs/drivers.md's bound for
// the request (4.6 min at 9600 Bd) all the same.
TEST_F(BrumoMem, APacketUnderWayEndsAtTheAnswersDeadline) {
  TimedBrumo m;
  ASSERT_NO_FATAL_FAILURE(m.Connect("SERNUMB=ELS0000123456 METERBAUD=9600"));  // RESP 7000
  // Four time-outs, the longest answer and a packet at 9600 Bd.
  const uint64_t deadline = Receiving::AnswerLimit(m, 4 * 7000, PacketJoin::kAnswerMax + PacketJoin::kPacketMax);
  constexpr uint64_t kLate = 6900;
  int requests = 0, seq = 250;
  uint64_t acked = 0;
  m.meter = [&](const Bytes& written) {
    const uint64_t now = ts::GetClock().MonotonicMs();
    if (written != kAck) {
      ++requests;
      seq = 250;
      acked = now + kLate;
      m.due.emplace_back(acked, kAck + Answer("AB", 0x80, seq));
      return;
    }
    Bytes next = Answer("CD", 0x80, --seq);
    if (now + kLate > acked + deadline) next.back() = static_cast<char>(next.back() ^ 1);
    m.due.emplace_back(now + kLate, next);
  };
  // The fixture's clock: time passes by the driver's waits only, never in
  // real time, so a busy machine cannot move it.
  const uint64_t t0 = clock.MonotonicMs();
  answer.assign(PacketJoin::kAnswerMax, 0);
  EXPECT_EQ(m.SendPacket(reinterpret_cast<const unsigned char*>(kIdent.data()), 1, answer.data()), -10);
  const uint64_t took = clock.MonotonicMs() - t0;
  EXPECT_LE(took, 276000u);
  EXPECT_LE(took, 50 + kLate + deadline + 100);  // the line cleared before the request
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(Count(tst::Drain(m), "Ответ не закончился"), 1);
}

// A packet that stops past its window and whose rest comes later: the rest
// is thrown away before the request is asked again, not taken for that
// request's acknowledgement, so the second request is answered.
TEST_F(BrumoMem, TheRestOfACutPacketIsThrownAwayBeforeTheNextTry) {
  TimedBrumo m;
  ASSERT_NO_FATAL_FAILURE(m.Connect("SERNUMB=ELS0000123456 METERBAUD=9600"));  // RESP 7000
  const Bytes packet = Answer(B({0, 7}));
  int requests = 0;
  m.meter = [&](const Bytes& written) {
    if (written == kAck) return;
    const uint64_t now = ts::GetClock().MonotonicMs();
    if (++requests == 1) {
      // The packet's head, then its rest long after the packet's window.
      m.due.emplace_back(now, kAck + packet.substr(0, 5));
      m.due.emplace_back(now + 30000, packet.substr(5));
      return;
    }
    m.due.emplace_back(now, kAck + packet);
  };
  answer.assign(PacketJoin::kAnswerMax, 0);
  const int n = m.SendPacket(reinterpret_cast<const unsigned char*>(kIdent.data()), 1, answer.data());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(Answered(2), B({0, 7}));
}

// A packet of the largest size (16 KiB) from a meter at 300 Bd takes 10
// minutes on the line, far past RESP: it is read whole, each of its bytes
// coming at its time on the line.
TEST_F(BrumoMem, TheLargestPacketAtTheSlowestSpeedIsRead) {
  TimedBrumo m;
  ASSERT_NO_FATAL_FAILURE(m.Connect("SERNUMB=ELS0000123456 METERBAUD=300"));  // RESP 7000
  Bytes data;
  for (int i = 0; i < PacketJoin::kPacketMax - PacketJoin::kHeader - 2; ++i) data += static_cast<char>(i * 7);
  const Bytes packet = Answer(data);
  ASSERT_EQ(packet.size(), static_cast<size_t>(PacketJoin::kPacketMax));
  int requests = 0;
  m.meter = [&](const Bytes& written) {
    if (written == kAck) return;
    ++requests;
    const uint64_t now = ts::GetClock().MonotonicMs();
    m.due.emplace_back(now, kAck);
    // Eleven bits a byte.
    for (size_t i = 0; i < packet.size(); ++i) m.due.emplace_back(now + (i + 1) * 11000 / 300, packet.substr(i, 1));
  };
  const uint64_t t0 = clock.MonotonicMs();
  answer.assign(PacketJoin::kAnswerMax, 0);
  const int n = m.SendPacket(reinterpret_cast<const unsigned char*>(kIdent.data()), 1, answer.data());
  ASSERT_EQ(n, static_cast<int>(data.size())) << Count(tst::Drain(m), "");
  EXPECT_EQ(Answered(n), data);
  EXPECT_EQ(requests, 1);
  EXPECT_GE(clock.MonotonicMs() - t0, packet.size() * 11000 / 300);
}

TEST(PacketJoin, CountDownRules) {
  unsigned char out[8];
  PacketJoin j(out, sizeof out);
  auto pk = [](int ctrl, int seq, const Bytes& data) {
    return tk::C1218Packet(0, static_cast<uint8_t>(ctrl), static_cast<uint8_t>(seq), data);
  };
  auto add = [&](const Bytes& b) {
    return j.Add(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  };
  EXPECT_EQ(add(pk(0x80, 1, "ab")), PacketJoin::kMore);
  EXPECT_EQ(add(pk(0x80, 1, "ab")), PacketJoin::kRepeat);
  EXPECT_EQ(add(pk(0x80, 0, "cd")), PacketJoin::kDone);
  EXPECT_EQ(j.total(), 4);
  j.Reset();
  EXPECT_EQ(add(pk(0x80, 3, "ab")), PacketJoin::kMore);
  EXPECT_EQ(add(pk(0x80, 1, "cd")), PacketJoin::kBreak);
  j.Reset();
  EXPECT_EQ(add(pk(0x00, 4, "abcdefgh")), PacketJoin::kDone);  // a single packet
  j.Reset();
  EXPECT_EQ(add(pk(0x00, 0, "abcdefghi")), PacketJoin::kTooLong);
}

TEST(BrumoDes, StandardVectorAndKey) {
  const unsigned char block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  unsigned char out[8];
  const char key[] = "\x13\x34\x57\x79\x9B\xBC\xDF\xF1";
  DES(block, key, out);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 8), B({0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
  // Only the first 8 characters are the key; a shorter one is zero-filled.
  unsigned char a[8], b[8];
  DES(block, "ABCDEFGHIJK", a);
  DES(block, "ABCDEFGH", b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
  DES(block, "ABC", a);
  DES(block, "ABC\0\0\0\0", b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
}

}  // namespace
}  // namespace brumo_test
