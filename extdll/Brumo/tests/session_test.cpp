// Sign-on and table reads against a scripted meter on a pseudo-terminal
// (packets and CRCs built by the testkit, the ticket enciphered by mbed TLS),
// and the services' answer checks over an in-memory line.
#include <mbedtls/des.h>

#include <memory>

#include "BrumoFixture.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"

namespace brumo_test {
namespace {

// The ticket the scripted meter hands out in its identification answer; the driver has to keep it
// and send it back enciphered to be let in. Tests build the whole dialogue as a script, first
// request to last, and only then start the meter, since the driver begins talking as soon as it
// opens the device. The packet toggle and the order of exchanges run through the whole script, so
// a step added or moved shifts what follows it. The service checks at the end use no script: they
// queue one answer, call the service, and compare the result code, the error text or the bytes
// written.
const Bytes kTicket = B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});

// One DES block in ECB mode. Both arguments are read as exactly 8 bytes with no length check, so a
// shorter ticket or key must be zero-filled by the caller first.
Bytes Enciphered(const Bytes& block, const Bytes& key8) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, reinterpret_cast<const unsigned char*>(key8.data()));
  unsigned char out[8];
  mbedtls_des_crypt_ecb(&ctx, reinterpret_cast<const unsigned char*>(block.data()), out);
  mbedtls_des_free(&ctx);
  return Bytes(reinterpret_cast<char*>(out), 8);
}

Bytes Hx(const Bytes& b) {
  Bytes s = "0x";
  char t[3];
  // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended: 0x88 must
  // print as "88", not as the start of "FFFFFF88". The comma expression prints into t, then yields
  // t to append.
  for (unsigned char c : b) s += (snprintf(t, sizeof t, "%02X", c), t);
  return s;
}

Bytes IdentAnswer(int standard) {
  // After the zero response code and the standard come the feature entries: here the one of type
  // 2, whose last byte before the ticket is its length, 8. The closing zero ends the feature list;
  // an answer without it is refused.
  return B({0, standard, 1, 0, 2, 1, 2, 8}) + kTicket + B({0});
}

// The configuration the sign-on reads, in its order.
std::vector<std::pair<int, Bytes>> SignOnTables() {
  // Formats byte 0x88 makes registers 32-bit integers. Table 21 then announces two summations and
  // one tier, so table 22 carries two source codes, table 23 must be 1 + 2 x 2 x 4 = 17 bytes, and
  // table 27 is empty. The clock in table 55, 22:13:20, is 1700000000 in UTC.
  Bytes t0(20, '\0');
  t0[1] = 2;
  t0[2] = static_cast<char>(0x88);
  return {
      {0, t0},
      {1, "ELST" + Bytes("A3RL    ") + B({1, 2, 3, 4}) + "ABCDEF0000123456"},
      {5, Bytes("Feeder 4            ")},
      {10, B({0x0C, 3, 0, 0, 0, 2, 0, 16})},
      {15, B({1, 2, 3, 4})},
      {55, B({23, 11, 14, 22, 13, 20, 0, 0, 0})},
      {21, B({0, 0, 0, 2, 0, 0, 0, 1, 0, 0})},
      {22, B({0, 2})},
      {27, B({})},
  };
}

class BrumoPty : public ::testing::Test {
 protected:
  // One request and its answer, the packets numbered by `control`.
  void Exchange(Bytes& script, const Bytes& request, const Bytes& answer) {
    // Exchanges must be added in the order the driver sends them: the meter compares the whole
    // packet, toggle bit and CRC included.
    script += "expect " + Hx(tk::C1218Packet(0, control_, 0, request)) + "\n";
    // The acknowledgement and the answer go out as one run of bytes, hence the second "0x" is cut
    // off.
    script += "send 0x06" + Hx(tk::C1218Packet(0, 0, 0, answer)).substr(2) + "\n";
    script += "expect 0x06\n";
    // The toggle bit flips with each new request: 0x00, 0x20, 0x00 and so on. Without the flip the
    // next expected packet would not match.
    control_ ^= 0x20;
  }
  void Play(const Bytes& script) {
    dev = d.AddDevInfo(1, "SERNUMB=ELS0000123456 PASSW=@secret12345 RESP=3000");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    kernel.LinkPty(pty);
    // The script is copied with the overall timeout in front, so exchanges added after Play would
    // not reach the meter.
    meter = std::make_unique<tk::ScriptedMeter>("timeout 30000\n" + script);
    // The meter starts before the port is opened, to be ready for the first request.
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  }
  void TearDown() override {
    if (meter) {
      // Checks the meter's side: a script step the driver did not satisfy fails the test here,
      // with the report, even if the driver's own results looked right. There is no meter if Play
      // stopped early.
      EXPECT_TRUE(meter->Wait()) << meter->report();
    }
    d.ClosePort();
  }

  uint8_t control_ = 0x00;
  tst::SessionKernel kernel;
  tk::Pty pty;
  BrumoDriver d;
  _devdef* dev = nullptr;
  // Declared last so that it is destroyed first: its callback uses the pty above.
  std::unique_ptr<tk::ScriptedMeter> meter;
};

TEST_F(BrumoPty, SignsOnAndReadsRegisters) {
  Bytes s;
  Exchange(s, B({0x20}), IdentAnswer(2));
  Exchange(s, B({0x60, 0x08, 0x00, 0xFF}), B({0, 0x08, 0x00, 0xFF}));
  Exchange(s, B({0x50, 0, 0}) + Bytes("Brumo.dll") + B({0}), B({0}));
  // The key is the password "@secret12345" without its marker, cut to 8 characters. The marker
  // gives key id 2, and the 0x09 counts the key id and the 8 enciphered bytes.
  Exchange(s, B({0x53, 0x09, 2}) + Enciphered(kTicket, "secret12"), B({0}));
  for (auto& [table, data] : SignOnTables()) Exchange(s, B({0x30, 0, table}), TableAnswer(data));
  Exchange(s, B({0x30, 0, 23}), TableAnswer(B({0}) + Le(1000000, 4) + Le(2000000, 4) + Le(3000000, 4) +
                                              Le(4000000, 4)));
  Exchange(s, B({0x21}), B({0}));
  Play(s);
  ASSERT_EQ(d.OpenDev(dev), 1);
  auto* p = BrumoDriver::Plc(dev);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(p->ticket), p->ticketLen), kTicket);
  EXPECT_STREQ(p->serial, "ELS0000123456");
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_EQ(d.Read(dev, BrumoDriver::SVC_READ, 23), 1);
  // CloseDev sends the 0x21 that ends the script, so it has to come after the register read.
  d.CloseDev(dev);

  const std::vector<std::string> lines = tst::KernelLines(d);
  auto has = [&](const std::string& start) {
    for (const std::string& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("KEY=PLACE SN=ELS0000123456 ID=1 VAL=\"Feeder 4\" TYPE=S"));
  EXPECT_TRUE(has("NEWOBJ=235000 DEV=ELS0000123456 DEVID=1 NAME=\"Сумм.регистр Активная энергия приём A+, всего\" "
                  "PERIOD=0 ARC=1 TM="));
  // The id is 235000 + source x 10 + tier: source 2, tier 1 gives 235021.
  EXPECT_TRUE(has("NEWOBJ=235021 DEV=ELS0000123456 DEVID=1 NAME=\"Сумм.регистр Активная энергия отдача A-, Тариф1\" "
                  "PERIOD=0 ARC=4 TM="));
}

TEST_F(BrumoPty, AnOpticalPortMeterIsRefusedBeforeNegotiation) {
  Bytes s;
  Exchange(s, B({0x20}), IdentAnswer(0));
  // Nothing may follow the refusal, neither the negotiation nor a 0x21.
  s += "silence 300\n";
  Play(s);
  EXPECT_EQ(d.OpenDev(dev), -14);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_NE(std::string(text).find("Стандарт не поддерживается данной версией драйвера"), std::string::npos) << text;
}

// ---- whole sessions as the poll thread runs them

class BrumoSession : public BrumoPty {
 protected:
  // Leaves control_ where the test's own exchanges go on: 4 requests and 9 tables make 13 flips,
  // so the next packet carries 0x20.
  Bytes SignOn() {
    Bytes s;
    Exchange(s, B({0x20}), IdentAnswer(2));
    Exchange(s, B({0x60, 0x08, 0x00, 0xFF}), B({0, 0x08, 0x00, 0xFF}));
    Exchange(s, B({0x50, 0, 0}) + Bytes("Brumo.dll") + B({0}), B({0}));
    Exchange(s, B({0x53, 0x09, 2}) + Enciphered(kTicket, "secret12"), B({0}));
    for (auto& [table, data] : SignOnTables()) Exchange(s, B({0x30, 0, table}), TableAnswer(data));
    return s;
  }
  int Run(uint16_t req) {
    dev->req = req;
    d.curDev = dev;
    int r = 0;
    // Session's return says whether a session took place at all, and r how it ended; r stays 0
    // when Session does not set it.
    ran = d.Session(dev, &r);
    return r;
  }
  int Count(const std::string& part) {
    int n = 0;
    // Counts messages, not occurrences: a text holding the part twice counts once.
    for (auto& [type, text] : tst::Drain(d)) n += text.find(part) != std::string::npos;
    return n;
  }
  bool ran = false;
};

TEST_F(BrumoSession, AJobWithoutTimeSignsOnAndSucceedsWithoutReads) {
  Bytes s = SignOn();
  Exchange(s, B({0x21}), B({0}));
  Play(s);
  // A job of time 0 switches to job mode but queues nothing, so after the sign-on only the
  // termination is left to do.
  char job[] = "JOB=0,230001";
  ASSERT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(Run(REQ_ARC), 1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(Count("Session sucessful"), 1);
  EXPECT_EQ(dev->req, 0);
  EXPECT_EQ(BrumoDriver::Plc(dev)->jobMode, 0);
}

TEST_F(BrumoSession, JobsReadTheirTables) {
  Bytes s = SignOn();
  Exchange(s, B({0x30, 0, 23}), TableAnswer(B({0}) + Le(1000000, 4) + Le(2000000, 4) + Le(3000000, 4) +
                                              Le(4000000, 4)));
  Exchange(s, B({0x30, 0, 71}), TableAnswer(B({0, 30, 8, 0, 0}) + Le(0, 2) + Le(1, 2)));
  // The first byte of table 71 is 0 here, so an entry has no event number and takes 12 bytes: date
  // and time, two 16-bit fields, then the code, 1.
  Exchange(s, B({0x30, 0, 76}), TableAnswer(B({0}) + Le(1, 2) + Le(0, 2) + Le(1, 4) + Le(0, 2) +
                                              B({23, 11, 14, 10, 20, 30, 0, 0, 0, 0, 1, 0})));
  Exchange(s, B({0x21}), B({0}));
  Play(s);
  // The event job is queued first, yet the script wants table 23 before 71 and 76: jobs are served
  // by table, not in the order they came.
  char j1[] = "JOB=1700000000,769999", j2[] = "JOB=1,230001";
  ASSERT_EQ(d.DevString(dev, j1), 1);
  ASSERT_EQ(d.DevString(dev, j2), 1);
  EXPECT_EQ(Run(REQ_CUR), 1);
  EXPECT_EQ(Count("DEVLOGS=1 LEV=1 CODE=1 "), 1);
}

TEST_F(BrumoSession, AFailedReadFailsTheSessionAndStillTerminates) {
  Bytes s = SignOn();
  // With no job queued, REQ_CUR starts with the registers. The refusal ends the reads at once: the
  // script accepts only the termination next.
  Exchange(s, B({0x30, 0, 23}), B({0x03}));
  Exchange(s, B({0x21}), B({0}));
  Play(s);
  EXPECT_EQ(Run(REQ_CUR), -18);
  EXPECT_EQ(Count("ERR=-18"), 1);
}

TEST_F(BrumoSession, PortOnlyRequestHasNoSession) {
  Play("");
  EXPECT_EQ(Run(REQ_LINK), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(d.portState.load(), PORT_CONNECTED);
  EXPECT_EQ(Count("Session"), 0);
  // No session is under way: the stop that follows ends none (no 101 for
  // a device that was only connected).
  d.stop = 1;
  d.EndCutSessions("the server stopped");
  EXPECT_EQ(Count("Session"), 0);
  d.stop = 0;
}

// ---- answer checks over the in-memory line

class BrumoServices : public BrumoMem {
 protected:
  // The service's request goes out; the meter answers `data`.
  int Serve(const Bytes& data, int service, int a = 0, int b = 0, int c = 0, const void* text = nullptr) {
    // The second, empty reply belongs to the driver's acknowledgement. An exchange thus leaves two
    // writes, and requests stand at even indexes.
    d.replies = {kAck + Answer(data), ""};
    return d.Read(dev, service, a, b, c, text);
  }
  // Strips the 6-byte packet header and the 2-byte CRC.
  Bytes Request(size_t i) const { return d.writes[i].substr(6, d.writes[i].size() - 8); }
};

// The codes tell the failures apart: -18 the meter refused, -19 a table of the wrong size, -14
// something unsupported, -10 data that ends too early. In the count case the answer claims 4 data
// bytes, which with the 4 bytes of response code, count and checksum needs 8, but only 6 came.
TEST_F(BrumoServices, AnswerChecks) {
  struct Case {
    const char* what;
    Bytes answer;
    int service, a;
    int code;
    const char* text;
  } cases[] = {
      {"logon refused", B({0x03}), BrumoDriver::SVC_LOGON, 0, -18,
       "Код ответа [03] Insufficient Security Clearance"},
      {"unknown response code", B({0x0B}), BrumoDriver::SVC_NEGOTIATE, 0, -18, "Код ответа [0B] ???"},
      {"table 1 one byte short", TableAnswer(Bytes(31, 'x')), BrumoDriver::SVC_READ, 1, -19,
       "Неправильный размер (31байт) таблицы ожидалось 32байт"},
      {"count beyond the answer", TableAnswer(Bytes(4, 'x')).substr(0, 6), BrumoDriver::SVC_READ, 60, -10,
       "нарушение целостности таблицы: (4+4)!=6"},
      {"table without decoder", TableAnswer(Bytes(7, 'x')), BrumoDriver::SVC_READ, 60, 1, "OK"},
      {"standard above 3", B({0, 4, 1, 0, 0}), BrumoDriver::SVC_IDENT, 0, -14, "Неподдерживаемый стандарт std=4"},
      {"unknown feature", B({0, 2, 1, 0, 3, 0}), BrumoDriver::SVC_IDENT, 0, -14, "Неподдерживаемый тип записи 0x03"},
      {"features without end", B({0, 2, 1, 0, 1, 0, 0}), BrumoDriver::SVC_IDENT, 0, -10,
       "преждевременное окончание набора данных"},
      {"ticket beyond the answer", B({0, 2, 1, 0, 2, 1, 0, 9, 1, 2}), BrumoDriver::SVC_IDENT, 0, -10,
       "преждевременное окончание набора данных"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.writes.clear();
    EXPECT_EQ(Serve(c.answer, c.service, c.a, 0, 0, "user"), c.code);
    EXPECT_NE(LastError().find(c.text), std::string::npos) << LastError();
  }
}

TEST_F(BrumoServices, RequestsAsBuilt) {
  const unsigned char data[3] = {1, 2, 0xFF};
  ASSERT_EQ(Serve(B({0}), BrumoDriver::SVC_WRITE, 7, 3, 0, data), 1);
  // The last byte is the checksum that brings the data's sum to 0 modulo 256: 1 + 2 + 0xFF =
  // 0x102, so 0xFE.
  EXPECT_EQ(Request(0), B({0x40, 0, 7, 0, 3, 1, 2, 0xFF, 0xFE}));
  ASSERT_EQ(Serve(TableAnswer("ab"), BrumoDriver::SVC_PREAD_OFFSET, 99, 0x012345, 2), 1);
  // The offset goes out as three bytes, high byte first, then the count as two.
  EXPECT_EQ(Request(2), B({0x3F, 0, 99, 0x01, 0x23, 0x45, 0, 2}));
  ASSERT_EQ(Serve(B({0}), BrumoDriver::SVC_LOGON, 2, 0, 0, "LongUserName"), 1);
  // The user name field is 10 bytes: a longer name is cut.
  EXPECT_EQ(Request(4), B({0x50, 0, 2}) + "LongUserNa");
  ASSERT_EQ(Serve(B({0}), BrumoDriver::SVC_WAIT, 30), 1);
  EXPECT_EQ(Request(6), B({0x70, 30}));
}

TEST_F(BrumoServices, PasswordMarkersChooseTheKey) {
  struct Case {
    const char* passw;
    int keyId;
    const char* key;
  } cases[] = {{"@abc", 2, "abc"}, {"#abc", 0, "abc"}, {"abc", 1, "abc"}, {"12345678XYZ", 1, "12345678"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passw);
    Device((std::string("SERNUMB=S1 PASSW=") + c.passw).c_str());
    memcpy(p->ticket, "\x01\x02\x03\x04\x05", 5);  // a short ticket is zero-filled
    p->ticketLen = 5;
    d.writes.clear();
    ASSERT_EQ(Serve(B({0}), BrumoDriver::SVC_AUTHENTICATE, dev->passwMode, 0, 0, dev->PASSW), 1);
    Bytes key(c.key);
    // "abc" becomes three characters and five zeros, as the driver must fill it too.
    key.resize(8, '\0');
    const Bytes enciphered = Enciphered(B({1, 2, 3, 4, 5, 0, 0, 0}), key);
    EXPECT_EQ(Request(0), B({0x53, 0x09, c.keyId}) + enciphered);
    // The ticket is in the trace of the identification answer: the enciphered
    // bytes and the CRC that checks a guessed password are masked.
    const Bytes crc = d.writes[0].substr(d.writes[0].size() - 2);
    int masked = 0;
    for (auto& [type, text] : Messages()) {
      EXPECT_EQ(text.find(Hex(enciphered).substr(0, 12)), std::string::npos) << text;
      if (type == MSG_TRACE) {
        // Looks for the tail as well, so that a mask ending too soon is caught: the last two
        // enciphered bytes and the CRC.
        EXPECT_EQ(text.find(Hex(enciphered.substr(6) + crc)), std::string::npos) << text;
        // Ten asterisks stand for the 8 enciphered bytes and the 2 CRC bytes; the service code,
        // length and key id stay readable.
        masked += text.find(Hex(B({0x53, 0x09, c.keyId})) + Hex(Bytes(10, '*'))) != std::string::npos;
      }
    }
    EXPECT_EQ(masked, 1);
  }
}

}  // namespace
}  // namespace brumo_test
