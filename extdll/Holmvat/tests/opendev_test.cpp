// Session opening against a scripted meter: the four sign-on modes, the
// option select and baud change, the password and its answers, and the
// PIK16 list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "ClockSet.h"
#include "HolmvatFixture.h"
#include "MemoryLine.h"
#include "TestKit.h"
#include "TsError.h"

namespace {

using hv::Frame;
using hv::Hex;

// The meter's answer to a password: STX, 0x18, status, one byte.
std::string PasswordAnswer(int status) { return Hex(Frame(std::string("\x18", 1) + static_cast<char>(status) + '\0')); }

// Asks the driver itself for SPEED, so a test checks the setting in force and not only a message
// about it. The buffer is zeroed first, so it reads as an empty string if nothing is written to
// it.
std::string LinkSpeed(HolmvatDriver& d) {
  char speed[64] = {};
  d.Vgetpar("SPEED", speed);
  return speed;
}

// A "Who are you?" answer with the key: 13 bytes and their CRC.
std::string WhoAnswer(const std::string& key) {
  // The key must be four bytes to reach the 13, and callers build it with an explicit length
  // because a zero byte would end a plain literal. The CRC covers the leading STX too, so 15 bytes
  // go out.
  const std::string body = std::string("\x02\x11\x22\x33\x44\x55\x66\x77\x88", 9) + key;
  return Hex(body + tk::Be16(tk::CrcXmodem(body)));
}

class HolmvatOpen : public hv::HolmvatTest {
 protected:
  // Narrows the search to MSG_TRACE entries. The masking tests rely on this: they look for
  // password bytes in the line trace, not in other messages.
  bool TraceHas(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part) {
    return Has(m, part, MSG_TRACE);
  }
};

TEST_F(HolmvatOpen, AlphaPasswordFromTheSteps) {
  // The literals are handed over as bare pointers, so the zero bytes in a key such as 80 00 00 00
  // still count. The second row returns in WhoAreYouWithEncryptedPassword, where the same key must
  // give 28 82 CE B5 on the line.
  struct Case {
    const char* password;
    const char* key;
    const char* out;
  } cases[] = {
      {"\0\0\0\0", "\0\0\0\0", "\x19\xB0\xF2\x7E"},
      {"1234", "\x80\0\0\0", "\x28\x82\xCE\xB5"},
  };
  for (const Case& c : cases) {
    unsigned char out[4];
    AlphaPassword(reinterpret_cast<const unsigned char*>(c.password), reinterpret_cast<const unsigned char*>(c.key),
                  out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string(c.out, 4)) << c.password;
  }
}

TEST_F(HolmvatOpen, IecModeSwitchesToTheMetersBaudRate) {
  hv::PortLine() = "MODEM=3 PORT=1 MODE=T USE=N SPEED=300";
  // The ident's 5 is the baud character; the driver echoes it in the middle of "056" and moves
  // from 300 to 9600. The handshake runs with even parity, the framed part with none. The
  // backslash in the ident is escaped twice, once for C++ and once for the script, so the meter
  // sends a single one.
  Open("SERNUMB=A1 PROTMODE=1 PASSW=1234 DEVADDR=42",
       "parity E\n"
       "expect \"/?42!\\r\\n\"\n"
       "send \"/ABB5\\\\2ALPHA\\r\\n\"\n"
       "expect <ACK> \"056\\r\\n\"\n"
       "parity N\n"
       "pause 400\n"
       "send " + Hex(Frame("\x84")) + "\n" +
       "expect " + Hex(Frame(std::string("\x18\x01\x00\x04", 4) + "1234")) + "\n" +
       "send " + PasswordAnswer(0) + "\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 1);
  EXPECT_EQ(p->type, 5u);
  EXPECT_EQ(LinkSpeed(d), "9600");
  EXPECT_EQ(d.meterBaud, 9600);  // answers' bounds hold at the agreed speed
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "Vsetpar('SPEED=300')"));
  EXPECT_TRUE(Has(m, "Ident string: /ABB5\\2ALPHA"));
  EXPECT_TRUE(Has(m, "Vsetpar('SPEED=9600'[5]) after "));
  // The password goes out, but no trace shows it or its CRC.
  EXPECT_FALSE(TraceHas(m, "31 32 33 34"));
  // Six 2A bytes stand for the four password bytes and the two CRC bytes; the frame head before
  // them stays readable.
  EXPECT_TRUE(TraceHas(m, "02 18 01 00 04 2A 2A 2A 2A 2A 2A"));
}

TEST_F(HolmvatOpen, IecModeWithNewRate) {
  hv::PortLine() = "MODEM=3 PORT=1 MODE=T USE=N SPEED=300";
  // The ident offers 5, yet NEWRATE=2 wins: the answer is "026" and the line goes to 1200. With no
  // PASSW given, the password field is four zero bytes.
  Open("SERNUMB=A1 PROTMODE=1 NEWRATE=2",
       "parity E\nexpect \"/?!\\r\\n\"\nsend \"/ABB5ALPHA\\r\\n\"\nexpect <ACK> \"026\\r\\n\"\nparity N\npause 400\n"
       "send " + Hex(Frame("\x84")) + "\n" + "expect " + Hex(Frame(std::string("\x18\x01\x00\x04\0\0\0\0", 8))) +
       "\n" + "send " + PasswordAnswer(0) + "\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 1);
  EXPECT_EQ(LinkSpeed(d), "1200");
  EXPECT_EQ(d.meterBaud, 1200);
}

TEST_F(HolmvatOpen, BaudCharacterOutsideTheTableKeepsTheSpeed) {
  hv::PortLine() = "MODEM=3 PORT=1 MODE=T USE=N SPEED=300";
  // NEWRATE=-7 ends in "006", so the line stays at 300, and the script has no pause here because
  // no speed change follows.
  Open("SERNUMB=A1 PROTMODE=1 NEWRATE=-7",
       "parity E\nexpect \"/?!\\r\\n\"\nsend \"/ABB5ALPHA\\r\\n\"\nexpect <ACK> \"006\\r\\n\"\nparity N\n"
       "send " + Hex(Frame("\x84")) + "\n" + "expect " + Hex(Frame(std::string("\x18\x01\x00\x04\0\0\0\0", 8))) +
       "\n" + "send " + PasswordAnswer(0) + "\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 1);
  EXPECT_EQ(LinkSpeed(d), "300");
  EXPECT_EQ(d.meterBaud, 0);  // nothing agreed: the protocol's slowest
}

TEST_F(HolmvatOpen, ForeignMakerEndsAtOnce) {
  // The maker's letters are reported in upper case, "abc" as 'ABC'. The silence after the ident
  // stands against a second request, which TRYCONN=3 might otherwise bring.
  Open("SERNUMB=A1 PROTMODE=1 TRYCONN=3", "parity E\nexpect \"/?!\\r\\n\"\nsend \"/abc5ALPHA\\r\\n\"\nsilence 300\n");
  EXPECT_EQ(d.OpenDev(dev, 0), -14);
  EXPECT_EQ(LastError(), "[-14] The id 'ABC' is received (It was expected 'ABB')\n");
}

TEST_F(HolmvatOpen, FlagSequenceTakesControl) {
  // The meter's first frame comes once the driver waits for it (the
  // opening purges the line before).
  Link("SERNUMB=A1 PROTMODE=0 PASSW=@12 WSILENT=500", 0);
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  Messages();
  // OpenDev blocks until the meter speaks, so it needs its own thread while the test watches the
  // messages. If the ASSERT below leaves early, the future's destructor still waits for OpenDev to
  // return, so the captured objects outlive the call.
  auto opened = std::async(std::launch::async, [&] { return d.OpenDev(dev, 0); });
  std::vector<std::pair<uint32_t, std::string>> m;
  ASSERT_TRUE(tk::WaitFor([&] {
    // Entries pile up in m over all polls, since the mask checks at the end search the whole run.
    for (auto& e : Messages()) m.push_back(e);
    return Has(m, "Wait 'ARE YOU OK' ..");
  }));
  // The meter leads here: the driver confirms 83, 93 and 90 in turn, and only 84 brings out the
  // password. PASSW=@12 is sent without its @, as "12" filled up with two zero bytes.
  meter = std::make_unique<tk::ScriptedMeter>(
      hv::kPatient + "send " + Hex(Frame("\x83")) + "\n" +
      "expect " + Hex(Frame(std::string("\x83\x00\x00", 3))) + "\n" +
      "send " + Hex(Frame("\x93")) + "\n" +
      "expect " + Hex(Frame(std::string("\x93\x07\x00", 3))) + "\n" +
      "send " + Hex(Frame("\x90")) + "\n" +
      "expect " + Hex(Frame(std::string("\x90\x00\x00", 3))) + "\n" +
      "send " + Hex(Frame("\x84")) + "\n" +
      "expect " + Hex(Frame(std::string("\x18\x01\x00\x04", 4) + std::string("12\0\0", 4))) + "\n" +
      "send " + PasswordAnswer(0) + "\n");
  meter->Start(pty.master());
  // get() joins the thread, so the fields read below are no longer being written.
  EXPECT_EQ(opened.get(), 1);
  EXPECT_EQ(p->type, 123u);
  EXPECT_EQ(dev->WSILENT, 0);
  EXPECT_EQ(LinkSpeed(d), "1200");
  EXPECT_EQ(d.meterBaud, 1200);
  for (auto& e : Messages()) m.push_back(e);
  EXPECT_FALSE(TraceHas(m, "31 32 00 00"));
  EXPECT_TRUE(TraceHas(m, "02 18 01 00 04 2A 2A 2A 2A 2A 2A"));
}

TEST_F(HolmvatOpen, WhoAreYouWithEncryptedPassword) {
  // Mode 3 signs a type-5 meter on; a bad CRC of the first answer retries.
  const std::string who = Hex(Frame(std::string("\x18\x06\x00\x01\x07", 5)));
  std::string bad = WhoAnswer(std::string("\x80\0\0\0", 4));
  // Changes the last hex digit of the CRC, and the choice between 0 and 1 makes sure that it
  // really differs.
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  // Only the first four characters of PASSW=12345 count: the expected bytes are those of "1234"
  // under this key.
  Open("SERNUMB=A1 PROTMODE=3 DEVNUM=7 PASSW=12345",
       "expect " + who + "\nsend " + bad + "\n" +
       "expect " + who + "\nsend " + WhoAnswer(std::string("\x80\0\0\0", 4)) + "\n" +
       "expect " + Hex(Frame(std::string("\x18\x01\x00\x04\x28\x82\xCE\xB5", 8))) + "\n" +
       "send " + PasswordAnswer(0) + "\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 1);
  EXPECT_EQ(p->type, 5u);
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "crc err"));
  EXPECT_TRUE(Has(m, "PCode=11  Series=22  Xuom1=33  Xuom2=44"));
  EXPECT_FALSE(TraceHas(m, "28 82 CE B5"));
}

TEST_F(HolmvatOpen, RefusedPasswordEndsAtOnce) {
  const std::string who = Hex(Frame(std::string("\x18\x06\x00\x01\x01", 5)));
  Open("SERNUMB=A1 PROTMODE=2 TRYCONN=3",
       "expect " + who + "\nsend " + WhoAnswer(std::string(4, '\0')) + "\n" +
       "expect " + Hex(Frame(std::string("\x18\x01\x00\x04\x19\xB0\xF2\x7E", 8))) + "\n" +
       "send " + PasswordAnswer(6) + "\nsilence 300\n",
       0);
  EXPECT_EQ(d.OpenDev(dev, 0), -15);
  EXPECT_EQ(p->type, 123u);
  EXPECT_EQ(LastError(), "[-15] NAK([06h] Invalid password)");
}

TEST_F(HolmvatOpen, UnknownStatusAndModeFail) {
  const std::string who = Hex(Frame(std::string("\x18\x06\x00\x01\x01", 5)));
  // The wildcards take any four password bytes and their CRC, as this test is about the answer.
  // Status 21h has no text, so the error shows the bare code.
  Open("SERNUMB=A1 PROTMODE=3",
       "expect " + who + "\nsend " + WhoAnswer(std::string(4, '\0')) + "\n" + "expect 0x0218010004 ?? ?? ?? ?? ?? ??\n" +
           "send " + PasswordAnswer(0x21) + "\nsilence 300\n");
  EXPECT_EQ(d.OpenDev(dev, 0), -15);
  EXPECT_EQ(LastError(), "[-15] NAK([21h])");
  p->PROTMODE = 4;
  EXPECT_EQ(d.OpenDev(dev, 0), -14);
  EXPECT_EQ(LastError(), "[-14] OpenDev() error");
}

TEST_F(HolmvatOpen, Pik16ListRunsBeforeTheSignOn) {
  // "@C!03,1" goes out as 03, C, 01 and 00, the absent second parameter being sent as zero. Mode 9
  // then fails with -14, which shows that the list ran first; the malformed list further down
  // returns 0 instead.
  Open("SERNUMB=A1 PROTMODE=9 TRYCONN=1 PIK16START=@C!03,1",
       "expect \"###\" | <STX> \"03C0100\" crc-xmodem\nsend \"OK\"\n");
  EXPECT_EQ(d.OpenDev(dev, 0), -14);
  EXPECT_TRUE(Has(Messages(), "PIK16 command 03 C 01 00"));
  Finish();
  meter.reset();
  Open("SERNUMB=A1 PROTMODE=9 PIK16START=C!03,1", "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 0);
  EXPECT_TRUE(Has(Messages(), "Error in PIK16=..C!03,1, Must be @cmd!n,p1,p2"));
}

// A stop while the meter is waited for after "Who are you?" (it stays
// silent) sends no further request, whatever REVERS (the quiet waited for
// before each request) is.
TEST(HolmvatStop, AStopWhileTheMeterIsAwaitedSendsNoFurtherRequest) {
  for (const char* revers : {"REVERS=0", "REVERS=50"}) {
    SCOPED_TRACE(revers);
    MemoryLine<HolmvatDriver> d;
    _devdef* dev = d.OneDevice((std::string("SERNUMB=A1 PROTMODE=3 TRYCONN=1 ") + revers).c_str());
    ASSERT_NE(dev, nullptr);
    int writes = 0;
    // Called for each write; the empty answer plays the silent meter while the writes are counted.
    d.answer = [&](const std::string&) {
      ++writes;
      return std::string();
    };
    // The clock keeps a pointer to d.stop, so it must not outlive d. The stop has to surface as a
    // TsError, not as a return code.
    tk::StopInAPause clock(&d.stop, 500);
    ts::ScopedClock use(&clock);
    EXPECT_THROW(d.OpenDev(dev, 0), TsError);
    EXPECT_EQ(writes, 1);
    d.stop = 0;
  }
}

// The list is read whole before its first command: bad digits in any item
// send nothing.
struct BadList {
  const char* devstr;
  const char* said;
};

class HolmvatBadList : public HolmvatOpen, public ::testing::WithParamInterface<BadList> {};

TEST_P(HolmvatBadList, SendsNothing) {
  Open(GetParam().devstr, "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, 0), 0);
  EXPECT_TRUE(Has(Messages(), GetParam().said));
  // The script's silence must run out before the received bytes are read, or a late command would
  // go unnoticed.
  EXPECT_TRUE(meter->Wait(10000)) << meter->report();
  EXPECT_EQ(meter->received(), "");
}

// The first item has a letter O in its number. In the second list the first item is sound and only
// the next is bad, so an empty line proves that nothing is sent before the whole list is read; the
// message quotes from the bad item on.
INSTANTIATE_TEST_SUITE_P(
    Pik16, HolmvatBadList,
    ::testing::Values(BadList{"SERNUMB=A1 PROTMODE=9 PIK16START=@C!1O,2", "Error in PIK16=..@C!1O,2, Must be @cmd!n,p1,p2"},
                      BadList{"SERNUMB=A1 PROTMODE=9 PIK16START=@C!03,1@R!4,x",
                              "Error in PIK16=..@R!4,x, Must be @cmd!n,p1,p2"}));

}  // namespace
