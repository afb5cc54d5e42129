// The DLMS association over HDLC against scripted meters, byte for byte:
// SNRM and UA, AARQ by meter type, the AARE's verdict, the closing RR, and
// the ZigBee collector's node scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AssociationFrames.h"
#include "OpenFixture.h"

namespace opentest {
namespace {

std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A meter at TERM 17, DEVNUM 1: four address bytes, or two for types 10
// and 125.
struct Meter {
  bool shortAddress = false;
  std::string client = "\x03";
  std::string server() const {
    return shortAddress ? tk::HdlcAddress((17u << 7) | 1, 2) : tk::HdlcAddress((17u << 14) | 1, 4);
  }
  // What the driver must send, and what the meter answers.
  std::string Out(uint8_t control, const std::string& info = "") const {
    return "expect " + Hex(tk::HdlcFrame(server(), client, control, info)) + "\n";
  }
  std::string In(uint8_t control, const std::string& info = "") const {
    return "send " + Hex(tk::HdlcFrame(client, server(), control, info)) + "\n";
  }
};

using namespace assocframes;

class Association : public OpenTest {};

TEST_F(Association, Sl7000WithoutPassword) {
  ASSERT_EQ(kAarq3.size(), 44u);
  Meter m;
  Start("SERNUMB=S1 PROTMODE=10",
        m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + kAarq3) +
            m.In(0x30, Aare(kAccepted)) + m.Out(0x31) + m.In(0x31));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 3u);
  EXPECT_TRUE(Logged("KEY=DEVNUM ID=1 VAL=1 TYPE=S"));
  EXPECT_FALSE(Logged("Пароль не подтвержден"));
}

TEST_F(Association, AareWithoutVerdictWarnsAndGoesOn) {
  // PROTMODE 50: no closing RR.
  Meter m;
  Start("SERNUMB=S1 PROTMODE=50",
        m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + kAarq3) + m.In(0x30, Aare("")) +
            "silence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_TRUE(Logged("Пароль не подтвержден, возможны проблемы с чтением данных!"));
}

TEST_F(Association, FlagsChangeOnlyTheSnrm) {
  // FLAGS 0x40000 and 0x20000; the meter answers with DM.
  Meter m;
  Start("SERNUMB=S1 PROTMODE=10 FLAGS=393216", m.Out(0x93, Snrm(0x40, 0x01)) + m.In(0x1F));
  EXPECT_EQ(d.OpenDev(dev, '1'), -15);
  EXPECT_EQ(LastError(), "[-15] Bad answ 0x1F. Комбинация TERM=17 CLIENT=3 неправильна?");
}

TEST_F(Association, MalformedUaThreeTimes) {
  Meter m;
  const struct {
    std::string ua;
    const char* text;
  } cases[] = {
      {"", "[-10] UA frame: bad format identifier"},
      {B({0x81, 0x81, 0x00}), "[-10] UA frame: bad group identifier\n"},
      {B({0x81, 0x80, 0x05, 0x05, 0x01}), "[-10] Несоответствие размера группы"},
  };
  std::string script;
  for (const auto& c : cases)
    for (int i = 0; i < 3; i++) script += m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, c.ua);
  Start("SERNUMB=S1 PROTMODE=10", script);
  for (const auto& c : cases) {
    EXPECT_EQ(d.OpenDev(dev, '1'), -10);
    EXPECT_EQ(LastError(), c.text);
  }
}

TEST_F(Association, ShortNamesWithThePublicClient) {
  // CLIENT 33 leaves out authentication whatever PASSW holds.
  Meter m;
  m.shortAddress = true;
  m.client = "\x21";
  const std::string body = B({0x80, 0x02, 0x07, 0x80, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01,
                              0x02, 0xBE, 0x0F, 0x04, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x04, 0x00, 0x1C,
                              0x1B, 0x20, 0x00, 0x00});
  const std::string aarq = B({0x60, static_cast<int>(body.size())}) + body;
  const std::string aare = kLlcIn + B({0x61, 0x0C, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x02,
                                       0xA3, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x00});
  Start("SERNUMB=S1 PROTMODE=11 TERM=17 PASSW=SECRET",
        m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + aarq) + m.In(0x30, aare) +
            m.Out(0x31) + m.In(0x31));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 10u);
}

TEST_F(Association, ShortNamesWithPassword) {
  Meter m;
  m.shortAddress = true;
  const std::string body = B({0x80, 0x02, 0x07, 0x80, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01,
                              0x02, 0x8A, 0x02, 0x07, 0x80, 0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01,
                              0xAC, 0x08, 0x80, 0x06}) +
                           "SECRET" +
                           B({0xBE, 0x0F, 0x04, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x04, 0x00, 0x1C, 0x1B,
                              0x20, 0x00, 0x00});
  const std::string aarq = B({0x60, static_cast<int>(body.size())}) + body;
  Start("SERNUMB=S1 PROTMODE=11 TERM=17 CLIENT=3 PASSW=SECRET",
        m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + aarq) + m.In(0x30, Aare(kAccepted)) +
            m.Out(0x31) + m.In(0x31));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  Messages();
  for (auto& [type, text] : seen) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The password and the rest of the frame: the frame check would test a guess.
  std::string masked;
  for (size_t i = 0; i < 6 + 17 + 3; ++i) masked += "2A ";
  EXPECT_TRUE(Logged(masked));
}

TEST_F(Association, NikAccessModeAndLengths) {
  // '@' gives access mode 2; the AC length stays n + 2. No SNRM
  // information, no closing RR.
  Meter m;
  Start("SERNUMB=S1 PROTMODE=12 TERM=17 CLIENT=3 PASSW=@1234",
        m.Out(0x93) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + kNikAarq1234) + m.In(0x30, kNikAare) + "silence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 38u);
  EXPECT_FALSE(Logged("Пароль не подтвержден"));
}

TEST_F(Association, AareFaults) {
  Meter m;
  const struct {
    std::string aare;
    int code;
    const char* text;
  } cases[] = {
      {"", -10, "[-10] Неправильный ответ"},
      {B({0xE6, 0xE6, 0x00, 0x61}), -10, "[-10] Отсутствует LLC-заголовок"},
      {kLlcIn + B({0x62, 0x00}), -18, "[-18] Код ошибки LLC 0x62"},
      // Element lengths beyond the frame: the walk stops at its end.
      {kLlcIn + B({0x61, 0x7F, 0xA1, 0x7F, 0x06}), 1, ""},
  };
  std::string script;
  for (const auto& c : cases) {
    script += m.Out(0x93, Snrm(0x80, 0x04)) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + kAarq3) + m.In(0x30, c.aare);
    if (c.code == 1) script += m.Out(0x31) + m.In(0x31);
  }
  Start("SERNUMB=S1 PROTMODE=10", script);
  for (const auto& c : cases) {
    EXPECT_EQ(d.OpenDev(dev, '1'), c.code);
    if (c.code < 1) {
      EXPECT_EQ(LastError(), c.text);
    }
  }
}

TEST_F(Association, IskraOverModeE) {
  // "\2" and FLAGS bit 0x10 clear: HDLC at once, type 125 with two-byte
  // addresses and no SNRM information.
  Meter m;
  m.shortAddress = true;
  Start("SERNUMB=S1 TERM=17 CLIENT=3",
        "parity E\nexpect \"/?!\\r\\n\"\nsend \"/ISK5\\\\2MT382\\r\\n\"\n" + Option("252") +
            "parity N\nsend 0x010203040506\n" + m.Out(0x93) + m.In(0x73, kUa) + m.Out(0x10, kLlcOut + kAarq125) +
            m.In(0x30, kAare125) + m.Out(0x31) + m.In(0x31));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 125u);
  EXPECT_STREQ(p->model, "MT382");
  EXPECT_TRUE(Logged("This meter supports the DLMS/COSEM protocol"));
  EXPECT_FALSE(Logged("Пароль не подтвержден"));
}

// The meter's answer to entering mode E may take its answer time (RESP),
// as every other answer: 4,000 ms of 7,000 (on the fixture's clock, ten
// times the real one).
TEST_F(Association, ModeEAnswerWaitsTheAnswerTime) {
  Meter m;
  m.shortAddress = true;
  Start("SERNUMB=S1 TERM=17 CLIENT=3 RESP=7000",
        "parity E\nexpect \"/?!\\r\\n\"\nsend \"/ISK5\\\\2MT382\\r\\n\"\n" + Option("252") +
            "parity N\npause 400\nsend 0x010203040506\n" + m.Out(0x93) + m.In(0x73, kUa) +
            m.Out(0x10, kLlcOut + kAarq125) + m.In(0x30, kAare125) + m.Out(0x31) + m.In(0x31));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 125u);
}

TEST_F(Association, ZigBeeNodesUntilOneHasNoData) {
  Start("SERNUMB=S1 PROTMODE=13", "silence 200\n");
  d.AddVarInfo(1, 1004, 0, 'F', 77);
  d.AddVarInfo(1, 1008, 0, 'F', 78);
  d.AddVarInfo(1, 502, 0, 'F', 79);
  d.nik = [&](_devdef* dv, int f) {
    if (f >= 200 && f < 204) {
      if (f == 201) dv->vars[0].refreshed = 1;
      return 1;
    }
    return f < 200 ? 1 : -17;
  };
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 50u);
  EXPECT_EQ(d.calls, (std::vector<std::string>{"ReadNIK 0", "ReadNIK 2", "ReadNIK 3", "ReadNIK 200", "ReadNIK 201",
                                               "ReadNIK 202", "ReadNIK 203", "ReadNIK 204"}));
  // The object no node refreshed gets its zero; the standard object none.
  std::string lines;
  for (auto& [type, text] : Messages())
    if (type == MSG_KERNEL) lines += text + "\n";
  EXPECT_NE(lines.find(" OID=78 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" OID=77 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" OID=79 "), std::string::npos) << lines;
}

TEST_F(Association, ZigBeeLinkFailureStops) {
  Start("SERNUMB=S1 PROTMODE=13", "silence 200\n");
  d.nik = [](_devdef*, int f) { return f == 201 ? -8 : 1; };
  EXPECT_EQ(d.OpenDev(dev, '1'), -8);
  EXPECT_EQ(d.calls.back(), "ReadNIK 201");
}

}  // namespace
}  // namespace opentest
