// Information lines for drivers and the link strings of held ports.
#include "drivers/GetSPS.h"

#include <string>

#include "tests/PortFixture.h"
#include "base/TIMES.h"

namespace {

// Checks the exact text that GetSPS and ATModemStr write. SpsTest seeds a parameter, a device and
// a unit in the cache under its lock before each test, then reads them back through Sps. LinkTest
// adds only ports and goes through Link. Both helpers fill their buffer with '#' first, so a
// missing terminator shows up as stray fill in the result. Expected strings are compared whole, so
// a change in item order, spacing or quoting fails a test.
class SpsTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    CASH_LOCK(lock);
    cashcnf* p = CurCashGet(kKindParam, 11, 1);
    // Clears only the deleted bit and keeps the other flags.
    p->flags &= ~kCashDeleted;
    // The double quotes are deliberate: the line wraps names in double quotes, so inner ones must
    // come out as single quotes, NAME="Flow 'A'".
    LetString(&p->oName, "Flow \"A\"");
    LetString(&p->oSerial, "123");
    p->Period = 2;
    CashSetMemInd(p, 7);
    p->Calc = 1;
    p->DevId = 3;
    p->tCur = 1600000100;
    p->vCur = 1.5;
    cashcnf* d = CurCashGet(kKindDevice, 3, 1);
    d->flags &= ~kCashDeleted;
    LetString(&d->oName, "Meter");
    LetString(&d->dev.oSerial, "123");
    d->dev.Type = 1;
    cashcnf* u = CurCashGet(kKindUnit, 4, 1);
    u->flags &= ~kCashDeleted;
    LetString(&u->oName, "kWh");
    LetString(&u->dim.oLongName, "kilowatt \"hour\"");
    u->dim.Code = 5;
  }

  static std::string Sps(intptr_t id, int kind, int len = 4096) {
    std::string buf(4096, '#');
    // len may be smaller than the real buffer, which lets a test cut the line without risking an
    // overrun. The returned count must equal the length of the text actually stored, without the
    // terminator.
    const int n = GetSPS(id, kind, buf.data(), len);
    const std::string line = buf.c_str();
    EXPECT_EQ(n, static_cast<int>(line.size()));
    return line;
  }
};

TEST_F(SpsTest, LinesOfEveryKind) {
  PortSpec twoCom{5, 'M', "Modem"};
  twoCom.com = 3;
  twoCom.init = "AT&F \"x\"";
  twoCom.dialMode = 'P';
  twoCom.share = 1;
  AddPort(twoCom);
  AddPort({6, 'N', "Line"});
  {
    CASH_LOCK(lock);
    atmodem& m = CurCashGet(kKindPort, 5, 0)->mod;
    // The first entry comes from twoCom.com, the second is set by hand, and nCom must cover both
    // for the line to end in COM=3 COM=4.
    m.Com[1] = 4;
    m.nCom = 2;
    m.AvgOpening = 4;
    m.MaxOpening = 9;
  }
  const std::string port5 =
      "MODEM=5 PORT=3 MODE=P USE=M SPEED=9600 NEWSPEED=19200 FRAME=8N1 FLOW=NONE INIT=\"AT&F 'x'\" SHARE=1 "
      "AVGOPEN=4 MAXOPEN=9 COM=3 COM=4";
  struct Case {
    int id, kind;
    std::string line;
  };
  // The kind decides where the id is looked up: 11 is a parameter, so asking for it as a device
  // (-2) gives an empty line. The sign counts too, as 3 with kind 2 yields nothing.
  const Case cases[] = {
      {11, -1,
       "PERIOD=2 MEMIND=7 SERIAL=123 CALC=1 DEVID=3 LASTT=1600000100 LASTV=1.500000 ID=11 NAME=\"Flow 'A'\""},
      {3, -2, "TYPE=1 SERIAL=123 TYPEN=\"ABB Alpha\" TYPESN=\"ABB\" ID=3 NAME=\"Meter\""},
      {5, -14, port5},
      {5, -4, port5},
      {6, -14,
       "MODEM=6 PORT=1 MODE=T USE=N SPEED=9600 NEWSPEED=19200 FRAME=8N1 FLOW=NONE INIT=\"\" SHARE=0 AVGOPEN=0 "
       "MAXOPEN=0"},
      {4, -6, "CODE=5 LNAME=\"kilowatt 'hour'\" ID=4 NAME=\"kWh\""},
      {0, -10, "CALCDAYH=9 CALCMOND=1 BUILD=9200"},
      // Nothing to tell.
      {0, -1, ""},
      {99, -1, ""},
      {11, -2, ""},
      {3, -14, ""},
      {3, -3, ""},
      {3, -5, ""},
      {3, -7, ""},
      {3, -11, ""},
      {3, 0, ""},
      {3, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sps(c.id, c.kind), c.line) << c.id << " " << c.kind;
  // A driver asks by the port reference it was linked with.
  atmodem ref{};
  // Only ModId is filled, so values such as PORT=3 must come from the cached port and not from
  // ref. Kind -4 therefore takes either a plain number, as in the table, or the address of a
  // record.
  ref.ModId = 5;
  std::string buf(4096, '#');
  GetSPS(reinterpret_cast<intptr_t>(&ref), -4, buf.data(), 4096);
  EXPECT_EQ(std::string(buf.c_str()), port5);
}

TEST_F(SpsTest, ADeviceTypeOutsideTheBuiltInTableGetsNoTypeItem) {
  {
    CASH_LOCK(lock);
    // The number itself is still printed as TYPE=999; only the two name items, TYPEN and TYPESN,
    // drop out.
    CurCashGet(kKindDevice, 3, 0)->dev.Type = 999;
  }
  EXPECT_EQ(Sps(3, -2), "TYPE=999 SERIAL=123 ID=3 NAME=\"Meter\"");
}

TEST_F(SpsTest, TheLineIsCutToTheBufferAndAlwaysEnded) {
  // The length includes the terminator: 9 leaves room for 8 characters, and 1 for an empty string.
  EXPECT_EQ(Sps(0, -10, 9), "CALCDAYH");
  EXPECT_EQ(Sps(0, -10, 1), "");
  char buf[8] = "keep";
  // With length 0 not even a terminator is written, so the old content survives.
  EXPECT_EQ(GetSPS(0, -10, buf, 0), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(GetSPS(0, -10, nullptr, 10), 0);
}

class LinkTest : public PortTest {
 protected:
  // requested is the port the caller asked for and held the one it was given; they differ when a
  // pool lends a member. A requested id of 0 passes a null pointer.
  static std::string Link(const char* prefix, const char* phone, uint32_t requested, int held, int len = 512) {
    std::string out(512, '#');
    ATModemStr(out.data(), prefix, phone, requested ? Port(requested) : nullptr, held, len);
    return out.c_str();
  }
};

TEST_F(LinkTest, LinkStringsOfEveryUsageLetter) {
  // com and init change meaning with the usage letter: for 'L', com 4001 ends up as the TCP port
  // and init as the socket address, while for 'T' init is the device name.
  auto port = [](uint32_t id, char usage, uint32_t com, const char* init, const char* log, char dial = 'T') {
    PortSpec s{id, usage, "Port"};
    s.com = com;
    s.init = init;
    s.logFile = log;
    s.dialMode = dial;
    AddPort(s);
  };
  port(21, 'N', 3, "", "");
  port(22, 'N', 3, "", "/tmp/n.log");
  port(23, 'T', 0, "Modem X", "");
  port(24, 'M', 3, "ATZ", "");
  port(25, 'M', 3, "", "", 'P');
  port(26, 'M', 3, "ATZ", "m.log");
  port(27, 'G', 5, "AT+CPIN=1", "");
  port(28, 'G', 5, "AT+CPIN=1", "g.log");
  port(29, 'L', 4001, "10.0.0.5", "");
  port(30, 'R', 4002, "office", "r.log");
  port(31, 'U', 4003, "10.0.0.6", "");
  port(32, 'X', 1, "", "");
  port(33, 'L', 4004, "10.0.0.7", "l.log");
  // The pool gets no member list here; the cases name the lent member through held.
  AddPort({40, 'P', "Pool"});

  struct Case {
    const char* prefix;
    const char* phone;
    uint32_t requested;
    int held;
    std::string link;
  };
  // Phone "*" and a number take different forms: for 'M' the time-out is 120000 against 90000, and
  // only the number brings a DIALMODE. In the last case each quote in the phone becomes byte 0x94,
  // so it cannot close the field and add its own INIT. That literal is split before ATH because
  // 'A' would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {nullptr, nullptr, 21, 21, "ASYNC/COM:3,SPEED=9600,FRAME=8N1,FLOW=NONE"},
      {nullptr, nullptr, 22, 22, "TRACE:'/tmp/n.log'/ASYNC/COM:3,SPEED=9600,FRAME=8N1,FLOW=NONE"},
      {nullptr, "5551234", 23, 23, "TAPI:5551234,DIRECTADDRESS=ON,DEVICENAME='Modem X'"},
      {nullptr, "*", 24, 24, "ATMODEM:*,OTIMEOUT=120000,INIT='ATZ'/ASYNC/COM:3,SPEED=9600,FLOW=NONE,FRAME=8N1"},
      {nullptr, "123", 25, 25,
       "ATMODEM:'123',OTIMEOUT=90000,DIALMODE=PULSE,LINE=NONE,Dialprefix=''/ASYNC/COM:3,SPEED=9600,FLOW=NONE,"
       "FRAME=8N1"},
      {nullptr, "123", 26, 26,
       "ATMODEM:'123',OTIMEOUT=90000,DIALMODE=TONE,LINE=NONE,Dialprefix='',INIT='ATZ'/TRACE:'m.log'/ASYNC/"
       "COM:3,SPEED=9600,FLOW=NONE,FRAME=8N1"},
      {nullptr, "*", 27, 27, "GSM:*, OTIMEOUT=300000, INIT='AT+CPIN=1'/ASYNC/COM:5,SPEED=9600,FLOW=NONE"},
      {nullptr, "+7900", 28, 28,
       "GSM:'+7900',SMSMODE=PDU7,INIT='AT+CPIN=1'/TRACE:'g.log'/ASYNC/COM:5,SPEED=9600,FLOW=NONE"},
      {nullptr, "77", 29, 29, "ATMODEM:'77',LINE=NONE,Dialprefix=''/TCP:4001,otimeout=60000/SOCKET:10.0.0.5"},
      {nullptr, nullptr, 29, 29, "TCP:4001,otimeout=60000/SOCKET:10.0.0.5"},
      {nullptr, "", 33, 33, "TRACE:'l.log'/TCP:4004,otimeout=60000/SOCKET:10.0.0.7"},
      {nullptr, nullptr, 30, 30, "TRACE:'r.log'/TCP:4002/RAS:office"},
      {nullptr, nullptr, 31, 31, "UDP:4003/SOCKET:10.0.0.6"},
      {nullptr, nullptr, 32, 32, "<Unsupported modem type 'X'>"},
      {"PFX/", nullptr, 32, 32, "<Unsupported modem type 'X'>"},
      {"PFX/", nullptr, 21, 21, "PFX/ASYNC/COM:3,SPEED=9600,FRAME=8N1,FLOW=NONE"},
      // A member lent by a pool: its own letter, unless a prefix asks for the pool's.
      {nullptr, nullptr, 40, 21, "ASYNC/COM:3,SPEED=9600,FRAME=8N1,FLOW=NONE"},
      {"PFX/", nullptr, 40, 21, "<Unsupported modem type 'N'>"},
      {nullptr, nullptr, 40, 99, "<MdmPool 40 - unknown ModId 99 for allocated modem"},
      {nullptr, nullptr, 0, 0, "<MdmPool 0 - unknown ModId 0 for allocated modem"},
      // Quoted fields cannot be left by what they carry.
      {nullptr, "1',INIT='ATH", 26, 26,
       "ATMODEM:'1\x94,INIT=\x94" "ATH',OTIMEOUT=90000,DIALMODE=TONE,LINE=NONE,Dialprefix='',INIT='ATZ'/TRACE:'m.log'/"
       "ASYNC/COM:3,SPEED=9600,FLOW=NONE,FRAME=8N1"},
  };
  // Null strings are shown as "-", since streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(Link(c.prefix, c.phone, c.requested, c.held), c.link)
        << (c.prefix ? c.prefix : "-") << " " << (c.phone ? c.phone : "-") << " " << c.held;
}

TEST_F(LinkTest, TheLinkStringIsCutToTheBuffer) {
  AddPort({21, 'N'});
  EXPECT_EQ(Link(nullptr, nullptr, 21, 21, 6), "ASYNC");
  char keep[4] = "abc";
  // A length of 0 leaves the buffer alone, even with no requested port.
  ATModemStr(keep, nullptr, nullptr, nullptr, 21, 0);
  EXPECT_STREQ(keep, "abc");
}

}  // namespace
