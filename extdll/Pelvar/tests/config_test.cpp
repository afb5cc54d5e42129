// The device record's configuration keys and the kernel's text commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Pelvar.h"
#include "TestDriver.h"

namespace {

// Feeds device strings and kernel commands to a real driver and checks the settings, queues and
// messages that result. Link registers a device string under an id and hands back its settings
// record; it also replaces the stored messages, which Logged then searches. Tests of kernel
// commands link a device first, then pass text to DevString and look at the same record. Each test
// gets its own driver, so nothing carries over between tests, but ids and settings do persist
// within one.
class PelvarConfig : public ::testing::Test {
 protected:
  // Linking an id that is already known updates its record and returns the same pointer. Draining
  // here leaves in `messages` just what came out up to the end of this link, so look at them
  // before linking again.
  PelvarPlc* Link(int id, const char* text) {
    _devdef* dev = d.AddDevInfo(id, text);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    messages = tst::Drain(d);
    return PelvarDriver::Plc(dev);
  }
  // The whole text must match, including a final newline where the driver writes one; a partial
  // match needs its own loop over `messages`.
  bool Logged(uint32_t type, const std::string& text) {
    for (auto& [t, s] : messages)
      if (t == type && s == text) return true;
    return false;
  }
  PelvarDriver d;
  std::vector<std::pair<uint32_t, std::string>> messages;
};

TEST_F(PelvarConfig, DefaultsOfANewRecord) {
  PelvarPlc* p = Link(1, "");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->DEVNUM, 1u);
  EXPECT_EQ(p->NEWRATE, -1);
  EXPECT_EQ(p->TRYCONN, 3);
  EXPECT_EQ(p->WAITPIK16, 5000);
  EXPECT_STREQ(p->SERNUMB, "???");
  EXPECT_EQ(p->HIST, -1);
  EXPECT_EQ(p->PCOUNT, -1);
  EXPECT_EQ(p->CLIENT, 3);
  EXPECT_EQ(p->TERM, 17);
  EXPECT_EQ(p->FLAGS, 3u);
  EXPECT_EQ(p->ovPeriod, -1);
  EXPECT_EQ(p->jobs.Count(), 0u);
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Without a PATH key the record takes the working directory, with the closing slash added.
  EXPECT_EQ(std::string(p->PATH), std::string(cwd) + "/");
  EXPECT_EQ(p->device, d.FindDev(1));
  EXPECT_EQ(p->drv, &d);
}

TEST_F(PelvarConfig, KeysOfADeviceString) {
  struct Case {
    const char* text;
    std::function<bool(const PelvarPlc&)> holds;
  };
  // Some keys change the defaults of others: PROTMODE=11 moves CLIENT from 3 to 33, but a TERM
  // given in the string wins in either order. Modes 50 and 51 become 10 and 11 with protMode5x set
  // and keep the plain defaults. FLAGS adds bits to the default 3 (3 | 4 = 7) and FLAGS0 removes
  // them (3 & ~1 = 2). CLIENT keeps 8 bits (289 - 256 = 33) and TERM 16. HIST, TRYCONN and
  // WAITPIK16 are pulled to a limit, as 250 becomes 100.
  const Case cases[] = {
      {"PROTMODE=11 TERM=5", [](auto& p) { return p.PROTMODE == 11 && p.TERM == 5 && p.CLIENT == 33; }},
      {"TERM=5 PROTMODE=11", [](auto& p) { return p.TERM == 5 && p.CLIENT == 33; }},
      {"PROTMODE=50", [](auto& p) { return p.PROTMODE == 10 && p.protMode5x && p.CLIENT == 3 && p.TERM == 17; }},
      {"PROTMODE=51", [](auto& p) { return p.PROTMODE == 11 && p.protMode5x && p.CLIENT == 3 && p.TERM == 17; }},
      {"PROTMODE=13", [](auto& p) { return p.PROTMODE == 13 && !p.protMode5x && p.TERM == 8192 && p.CLIENT == 33; }},
      {"PROTMODE=13 CLIENT=289", [](auto& p) { return p.CLIENT == 33; }},  // its low byte
      {"TERM=70000", [](auto& p) { return p.TERM == 70000 - 65536; }},
      {"FLAGS=4", [](auto& p) { return p.FLAGS == 7; }},
      {"FLAGS0=1", [](auto& p) { return p.FLAGS == 2; }},
      {"HIST=250", [](auto& p) { return p.HIST == 100; }},
      {"HIST=-3", [](auto& p) { return p.HIST == -3; }},
      {"TRYCONN=0", [](auto& p) { return p.TRYCONN == 1; }},
      {"WAITPIK16=3", [](auto& p) { return p.WAITPIK16 == 10; }},
      {"AUTOSYNCH=2", [](auto& p) { return p.AUTOSYNCH == 2 && p.synch == 1; }},
      {"AUTOSYNCH=0", [](auto& p) { return p.AUTOSYNCH == 0 && p.synch == 0; }},
      {"PATH=/var/data", [](auto& p) { return std::string(p.PATH) == "/var/data/"; }},
      {"PATH=/var/data/", [](auto& p) { return std::string(p.PATH) == "/var/data/"; }},
      {"PATH=C:\\data\\", [](auto& p) { return std::string(p.PATH) == "C:\\data\\"; }},
      {"MX16START=@1!2", [](auto& p) { return std::string(p.MX16START) == "@1!2" && p.lineSwitch && p.mx16 && !p.pik16; }},
      {"MX16STOP=@3", [](auto& p) { return p.lineSwitch && p.mx16; }},
      {"PIK16START=@4!1", [](auto& p) { return p.lineSwitch && p.pik16 && !p.mx16; }},
      {"SERNUMB=\"12 34\" DEVADDR=77 GROUP=G1", [](auto& p) {
         return std::string(p.SERNUMB) == "12 34" && std::string(p.DEVADDR) == "77" && std::string(p.GROUP) == "G1";
       }},
      {"SERNUMB=0123456789012345678901234567890123456789", [](auto& p) {
         return std::string(p.SERNUMB) == "0123456789012345678901234567890";  // cut to 31
       }},
      {"DEVNUM=-7 NEWRATE=5 ECHO=1 PCOUNT=12 DEVTYPE=3",
       [](auto& p) { return p.DEVNUM == static_cast<uint32_t>(-7) && p.NEWRATE == 5 && p.ECHO == 1 && p.PCOUNT == 12 && p.DEVTYPE == 3; }},
      {"TRYCONN=abc", [](auto& p) { return p.TRYCONN == 3; }},  // no number: the default
      {"FLAGS=0x100", [](auto& p) { return p.FLAGS == 0x103; }},  // as docs/drivers.md writes it
      {"FLAGS=0X4000 FLAGS0=0x1", [](auto& p) { return p.FLAGS == 0x4002; }},
  };
  int id = 1;
  for (const Case& c : cases) {
    // A new id for each case gives it a new record, so a key from one case can't satisfy the next.
    const PelvarPlc* p = Link(id++, c.text);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(c.holds(*p)) << c.text;
  }
}

// A number typed wrong keeps the value in force, said in one line naming
// the key and the text.
TEST_F(PelvarConfig, MistypedNumbersAreRefusedAloud) {
  // Refusal differs from limiting: TRYCONN=0 lies within the accepted 0 to 100 and is raised to 1,
  // but 1000 lies outside and leaves 3 in force. Digits followed by letters are refused as a
  // whole, so 5s is not read as 5.
  struct Case {
    const char* text;
    std::function<bool(const PelvarPlc&)> holds;
    const char* warning;
  } cases[] = {
      {"DEVNUM=O7", [](auto& p) { return p.DEVNUM == 1; },
       "Ключ DEVNUM='O7' не принят (нужно целое число): действует 1\n"},
      {"PROTMODE=5O", [](auto& p) { return p.PROTMODE == 0 && p.TERM == 17 && p.CLIENT == 3; },
       "Ключ PROTMODE='5O' не принят (нужно целое число): действует 0\n"},
      {"TRYCONN=1000", [](auto& p) { return p.TRYCONN == 3; },
       "Ключ TRYCONN='1000' не принят (нужно целое число от 0 до 100): действует 3\n"},
      {"WAITPIK16=5s", [](auto& p) { return p.WAITPIK16 == 5000; },
       "Ключ WAITPIK16='5s' не принят (нужно число миллисекунд от 0 до 60000): действует 5000 мс\n"},
      {"FLAGS=0x4OO", [](auto& p) { return p.FLAGS == 3; },
       "Ключ FLAGS='0x4OO' не принят (нужно число (десятичное или 0x...) от 0 до 4294967295): действует 3\n"},
      {"FLAGS0=-1", [](auto& p) { return p.FLAGS == 3; },
       "Ключ FLAGS0='-1' не принят (нужно число (десятичное или 0x...) от 0 до 4294967295): действует 3\n"},
  };
  int id = 1;
  for (const Case& c : cases) {
    const PelvarPlc* p = Link(id++, c.text);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(c.holds(*p)) << c.text;
    // Exactly one message also proves that the refusal caused no second complaint. The assertion
    // must stop the test here, since the next line reads messages[0].
    ASSERT_EQ(messages.size(), 1u) << c.text;
    EXPECT_TRUE(Logged(MSG_WARNING, c.warning)) << messages[0].second;
  }
}

TEST_F(PelvarConfig, ALinkAgainAppliesOnlyItsKeys) {
  PelvarPlc* p = Link(1, "FLAGS=4 SERNUMB=A1 HIST=5 PROTMODE=11");
  // The second string names neither SERNUMB, HIST nor PROTMODE, so those keep their values.
  // FLAGS0=1 works on the default, 3 & ~1 = 2; on the earlier 7 it would have given 6.
  EXPECT_EQ(Link(1, "FLAGS0=1 TRYCONN=7"), p);  // the same record
  EXPECT_EQ(p->FLAGS, 2u);  // the string's bits on the default, none carried over
  EXPECT_STREQ(p->SERNUMB, "A1");
  EXPECT_EQ(p->HIST, 5);
  EXPECT_EQ(p->TRYCONN, 7);
  // TERM was never given: 1 is the default that PROTMODE=11 brought, and it outlasts the second
  // link.
  EXPECT_EQ(p->TERM, 1);
  EXPECT_EQ(p->CLIENT, 33);
}

// A key the second string refuses leaves its default in force, not the
// first string's value; option bits start from the default in each string
// that gives them.
TEST_F(PelvarConfig, ASecondStringWithRefusedKeysGetsTheDefaults) {
  // Every value here differs from its default, so that a value wrongly kept by the second link
  // would show.
  PelvarPlc* p = Link(1, "FLAGS=0x10000 TRYCONN=7 DEVNUM=5 HIST=5 WAITPIK16=100 PROTMODE=12 TERM=9 ECHO=1");
  EXPECT_EQ(p->FLAGS, 0x10003u);
  EXPECT_EQ(p->TERM, 9);
  Link(1, "FLAGS=0x1OOOO TRYCONN=7x DEVNUM=O5 HIST=-x WAITPIK16=1s TERM=x ECHO=-");
  // One message for each of the seven refused keys.
  EXPECT_EQ(messages.size(), 7u);
  EXPECT_EQ(p->FLAGS, 3u);
  EXPECT_EQ(p->TRYCONN, 3);
  EXPECT_EQ(p->DEVNUM, 1u);
  EXPECT_EQ(p->HIST, -1);
  EXPECT_EQ(p->WAITPIK16, 5000);
  EXPECT_EQ(p->TERM, 8192);  // the address of the protocol mode in force
  EXPECT_EQ(p->ECHO, 0u);
  EXPECT_EQ(p->PROTMODE, 12);  // not given again: kept
  // Again counted from the default: 3 | 0x100 = 0x103.
  Link(1, "FLAGS=0x100");
  EXPECT_EQ(p->FLAGS, 0x103u);
}

TEST_F(PelvarConfig, AMistypedPasswordKeyShowsNoValue) {
  d.flags |= DRV_DEBUG;  // the device string's own log lines too
  Link(1, "PASSWD=SECRET77 COLOUR=red");
  // For this key the message gives the name alone, while an ordinary unknown key is shown with its
  // value.
  EXPECT_TRUE(Logged(MSG_WARNING, "НЕИЗВЕСТНЫЙ КЛЮЧ  'PASSWD'"));
  EXPECT_TRUE(Logged(MSG_WARNING, "НЕИЗВЕСТНЫЙ КЛЮЧ  'COLOUR = red'"));
  // Debug output is on, so this search also covers the lines that repeat the device string.
  for (auto& [t, s] : messages) EXPECT_EQ(s.find("SECRET77"), std::string::npos) << s;
}

TEST_F(PelvarConfig, PhbIsTheDriversLink) {
  Link(1, "PHB=12345");
  // The number lands in the driver itself, not in the device's record.
  EXPECT_STREQ(d.phone, "12345");
}

TEST_F(PelvarConfig, UnknownKeysAndBadGatewaysAreLogged) {
  d.flags |= DRV_DEBUG;
  PelvarPlc* p = Link(1, "COLOUR=red GATE=IPT:usr,secret TERM=9 NAME=x RESP=100");
  EXPECT_EQ(p->TERM, 9);  // the rest still applies
  EXPECT_TRUE(Logged(MSG_WARNING, "НЕИЗВЕСТНЫЙ КЛЮЧ  'COLOUR = red'"));
  // The message is found by its beginning, and the flag makes the test fail if none came;
  // otherwise the checks inside the loop would pass without running.
  bool gate = false;
  for (auto& [t, s] : messages) {
    if (s.rfind("Ошибка в GATE=", 0) != 0) continue;
    gate = true;
    EXPECT_EQ(t, MSG_WARNING);
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    // The user name stays readable and the part after the comma is masked.
    EXPECT_NE(s.find("IPT:usr,***"), std::string::npos) << s;
  }
  EXPECT_TRUE(gate);
  // NAME is accepted without being reported as unknown.
  for (auto& [t, s] : messages) EXPECT_EQ(s.find("НЕИЗВЕСТНЫЙ КЛЮЧ  'NAME"), std::string::npos);
  // The settings, in order, at the debug level.
  EXPECT_TRUE(Logged(MSG_DEBUG, "TERM      = 9\n"));
  EXPECT_TRUE(Logged(MSG_DEBUG, "RESP      = 100\n"));
  // The string has no FLAGS key, so the listing shows settings left at their defaults too.
  EXPECT_TRUE(Logged(MSG_DEBUG, "FLAGS     = 3\n"));
}

TEST_F(PelvarConfig, KernelCommands) {
  Link(1, "");
  _devdef* dev = d.FindDev(1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  // DevString takes a writable buffer, hence arrays and string copies instead of literals.
  char job0[] = "JOB=0,4216";
  EXPECT_EQ(d.DevString(dev, job0), 1);
  // A job with time 0 is only noted in kernelJobs; one with a real time is queued under its
  // number.
  EXPECT_EQ(p->kernelJobs, 1);
  EXPECT_EQ(p->jobs.Count(), 0u);
  char job[] = "JOB=1700000000,3817";
  EXPECT_EQ(d.DevString(dev, job), 1);
  ASSERT_EQ(p->jobs.Count(), 1u);
  EXPECT_EQ(p->jobs.FindTm(3817, true), 1700000000u);
  char std500[] = "JOB=1700000000,501";
  EXPECT_EQ(d.DevString(dev, std500), 1);  // taken, not queued
  EXPECT_EQ(p->jobs.Count(), 1u);

  // Set beforehand to show that an explicit SYNCH command switches the automatic setting off.
  p->AUTOSYNCH = 3;
  char synch[] = "SYNCH=2";
  EXPECT_EQ(d.DevString(dev, synch), 1);
  EXPECT_EQ(p->synch, 2);
  EXPECT_EQ(p->AUTOSYNCH, 0);

  // Zero means the text was not taken: a missing second number, an unknown word, a value that is
  // no number, or nothing at all.
  for (const char* other : {"JOB=5", "HELLO", "WRITE=abc,1", "SYNCH=", ""}) {
    std::string t = other;
    EXPECT_EQ(d.DevString(dev, t.data()), 0) << other;
  }
}

TEST_F(PelvarConfig, WriteRequests) {
  Link(1, "");
  _devdef* dev = d.FindDev(1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  char first[] = "WRITE=123456.78,4001";
  EXPECT_EQ(d.DevString(dev, first), 1);
  ASSERT_EQ(p->nwrites, 1u);
  // A float would have rounded this to 123456.78125.
  EXPECT_EQ(p->writes[0].value, 123456.78);  // exact: read as a double
  EXPECT_EQ(p->writes[0].id, 4001u);
  EXPECT_EQ(p->writes[0].active, 1u);
  // Fifteen more requests, ids 5001 to 5015, fill the sixteen places.
  for (int i = 1; i < 16; ++i) {
    std::string w = "WRITE=" + std::to_string(i) + "," + std::to_string(5000 + i);
    EXPECT_EQ(d.DevString(dev, w.data()), 1);
  }
  char full[] = "WRITE=1,9999";
  EXPECT_EQ(d.DevString(dev, full), 0);  // the seventeenth
  EXPECT_EQ(p->nwrites, 16u);
  // Done requests make room; the others keep their order.
  p->writes[0].active = 0;
  // Entries 0 and 5 hold ids 4001 and 5005. The next request drops both and goes last: 16 - 2 + 1
  // = 15. Ids 5001 to 5004 move down one place, those from 5006 on move down two, so 5006 lands at
  // index 4 and 5015 at 13.
  p->writes[5].active = 0;
  EXPECT_EQ(d.DevString(dev, full), 1);
  ASSERT_EQ(p->nwrites, 15u);
  EXPECT_EQ(p->writes[0].id, 5001u);
  EXPECT_EQ(p->writes[4].id, 5006u);
  EXPECT_EQ(p->writes[13].id, 5015u);
  EXPECT_EQ(p->writes[14].id, 9999u);
  EXPECT_EQ(p->writes[14].value, 1.0);
}

}  // namespace
