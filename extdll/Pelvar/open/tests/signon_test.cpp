// The IEC 62056-21 sign-on against scripted meters: identification, the
// internal type and option select by maker and model, the baud switch,
// readouts and their parsers, and the line's start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "MemInd.h"
#include "OpenFixture.h"

namespace opentest {
namespace {

// The doubled backslashes leave \r\n as text in the script for its reader to turn into bytes.
// Scripts that begin with the sign-on put this text first.
const char kRequest[] = "parity E\nexpect \"/?!\\r\\n\"\n";

struct Row {
  const char* name;
  const char* devstr;
  const char* ident;  // script text of the identification line
  uint32_t type;
  const char* option;  // V Z Y sent, or "" for none
  const char* after;  // the meter's script after the option select
  int result;
  std::vector<std::string> calls;  // readers of other families called
};

const std::string kReadout = "send <STX> \"1.8.0(1)\\r\\n!\\r\\n\" <ETX> bcc\n";
// The same readout closed by the arithmetic check.
const std::string kReadoutSum =
    "send <STX> \"1.8.0(1)\\r\\n!\\r\\n\" <ETX> " + SumCheck("1.8.0(1)\r\n!\r\n\x03", true) + "\n";

// The rows keep pointers into kReadout and kReadoutSum, so both strings must be defined above this
// table and stay unchanged. Neighbouring rows differ in one detail: K53 against K52 at the end of
// the same identification moves the type from 9 to 52, and the two ABB rows differ in the four
// bytes sent after the option select, which give -14 or -16. Rows with an empty script after the
// option select expect the open to succeed although the meter sends nothing more.
const Row kRows[] = {
    {"ZmrK53IsZmd", "RESP=2500", "/LGZ5ZMR110CR.K53", 9, "051", "", 1, {}},
    {"ZmrK52StaysZmr", "RESP=2500", "/LGZ5ZMR110CR.K52", 52, "051", "", 1, {}},
    {"LgzDlmsWithHdlcRefused", "RESP=2500 FLAGS=16", "/LGZ5\\\\2ZMD4104", 9, "051", "", 1, {}},
    {"Indigo", "RESP=2500", "/SLB5IND", 2, "051", "", 1, {}},
    {"IskraSerialUnknown", "RESP=2500", "/ISK5MT372", 120, "051", "", 1, {}},
    {"A1140", "RESP=2500", "/GEC5A1140", 39, "056", "", 1, {}},
    {"A1700", "RESP=2500", "/GEC509A1700", 41, "056", "", 1, {}},
    {"Epqs", "RESP=2500", "/EMH5EPQS", 11, "051", "", 1, {}},
    {"Ekt", "RESP=2500", "/EKT5EKT1", 119, "051", "", 1, {}},
    {"LzqmWithoutJobsReadsC", "", "/EMH5LZQM", 7, "15C", kReadoutSum.c_str(), 1, {"LZQM C"}},
    {"KamstrupReadsAtOnce", "", "/KAM5MC601", 36, "", kReadoutSum.c_str(), 1, {"KamstrupData  "}},
    {"GemReadsAtOnce", "", "/EGM5 gem12", 35, "", kReadout.c_str(), 1, {"EMS 1"}},
    {"AbbAsAinAlpha", "", "/ABB5A1R", 5, "056", "parity N\nsend 0x02840000\n", -14, {}},
    {"AbbOtherwise", "", "/ABB5A1R", 5, "056", "parity N\nsend 0x06060606\n", -16, {}},
    {"UnknownMaker", "", "/XYZ5ABC", 0, "", "expect <NAK>\n", -14, {}},
};

// OpenTest already brings in the googletest base class, so the parameter comes through
// WithParamInterface; TestWithParam would add a second base.
class SignOnRow : public OpenTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SignOnRow, TypeOptionAndWhatFollows) {
  const Row& r = GetParam();
  std::string script = std::string(kRequest) + Ident(r.ident);
  // Rows without an option select go straight from the identification to what follows, a readout
  // or the expected NAK.
  if (r.option[0]) script += Option(r.option);
  script += r.after;
  Start(r.devstr, script);
  EXPECT_EQ(d.OpenDev(dev, '1'), r.result) << LastError();
  EXPECT_EQ(p->type, r.type);
  // At most three characters are read, so a full field needs no terminator, and a zeroed one
  // compares equal to the row's empty string.
  EXPECT_EQ(std::string(p->optionSelect, strnlen(p->optionSelect, 3)), r.option);
  EXPECT_EQ(d.calls, r.calls);
  // The flag follows the type and not the result: both ABB rows expect 1 although their opens
  // fail, while types 35 and 36, which read at once, and the unknown type 0 expect 0.
  EXPECT_EQ(p->sessionOpen, r.type != 0 && r.type != 35 && r.type != 36 ? 1 : 0);
}

// The names become part of the test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Meters, SignOnRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

class SignOnTest : public OpenTest {};

// In ELV512345 the 5 after the maker is the baud character; the digits 12345 become 012345, which
// matches SERNUMB. What follows the space is kept as the model, version included.
TEST_F(SignOnTest, ElvinSerialModelAndOptions) {
  // Five digits get a leading 0; an empty password sends nothing to the
  // meter's request.
  Start("SERNUMB=ELV012345",
        std::string(kRequest) + Ident("/ELV512345 MT16U V1.02") + Option("051") +
            "send <SOH> \"P0\" <STX> \"(1234)\" <ETX> " + SumCheck("P0\x02(1234)\x03", false) + "\nsilence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 1u);
  EXPECT_STREQ(p->serial, "ELV012345");
  EXPECT_STREQ(p->model, "MT16U V1.02");
  EXPECT_EQ(p->elvinOptions, 0x10Au);
  EXPECT_TRUE(Logged("KEY=VERS SN=ELV012345 ID=1 VAL=\"MT16U V1.02\" TYPE=S"));
  EXPECT_TRUE(Logged("KEY=TYPE SN=ELV012345 ID=1 VAL=\"ELV\" TYPE=S"));
}

// Here six digits follow the baud character, so 123456 is taken without a leading 0. It differs
// from 000001 in the settings: the open ends with -2 and no option select goes out, which the
// silence in the script checks.
TEST_F(SignOnTest, ElvinOfAnotherSerialIsANewDevice) {
  Start("SERNUMB=ELV000001", std::string(kRequest) + Ident("/ELV5123456 UTX V1.00") + "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -2);
  EXPECT_TRUE(Logged("NEWDEV=ELV123456 "));
}

TEST_F(SignOnTest, ZmbReadoutIsParsedAndPublished) {
  Start("SERNUMB=LGZ12345678",
        std::string(kRequest) + Ident("/LGZ5ZMB120") + Option("050") +
            "send <STX> \"0.0.0(12345678)\\r\\n0.9.1(10:20:30)\\r\\n0.9.2(06-11-01)\\r\\n"
            "1.8.1(012345.678*kWh)\\r\\n!\\r\\n\" <ETX> bcc\n");
  {
    // The request bits are changed under the driver's lock, and the block releases it before
    // OpenDev runs.
    ExtLock g(&d, __LINE__);
    dev->req = REQ_CUR;
  }
  // One job on each side of the limit of 500: 600 is covered by the readout and goes, 40 must
  // still be pending afterwards.
  p->jobs.Add(600, 1);
  p->jobs.Add(40, 1);
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 4u);
  EXPECT_EQ(dev->req & REQ_CUR, 0);
  EXPECT_TRUE(Logged("BCC O.K."));
  EXPECT_TRUE(Logged("1.8.1(012345.678*kWh)"));
  bool value = false;
  // The published number has lost the leading zero and the unit: 012345.678*kWh becomes 12345.678.
  // Just kernel messages count, since the raw line is logged as well.
  for (auto& [type, text] : seen) value |= type == MSG_KERNEL && text.find("CUR=12345.678") != std::string::npos;
  EXPECT_TRUE(value);
  // Jobs of objects 500 and above are done.
  const auto pending = p->jobs.Snapshot(true);
  // This one is an ASSERT because the next line reads the first element, which an empty list does
  // not have.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 40u);
}

// The readout stops after twelve value lines, with no '!' line, ETX or check character.
// FLAGS=65536 (bit 16) lets it be parsed all the same, and the absent BCC message shows that no
// check was passed. RESP=2500 keeps the wait for the missing end short: 0.25 s of real time on the
// fixture's clock.
TEST_F(SignOnTest, CutReadoutParsedWhenFlagsAllowIt) {
  std::string lines;
  for (int i = 0; i < 12; i++) lines += "1.8." + std::to_string(i) + "(1)\\r\\n";
  const std::string script = std::string(kRequest) + Ident("/LGZ5ZMB120") + Option("050") +
                             "send <STX> \"0.0.0(12345678)\\r\\n0.9.1(102030)\\r\\n0.9.2(240314)\\r\\n" + lines + "\"\n";
  Start("SERNUMB=LGZ12345678 RESP=2500 FLAGS=65536", script);
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_FALSE(Logged("BCC O.K."));
}

// The same kind of cut readout without the flag ends as a missing answer, and none of its values
// may reach the kernel.
TEST_F(SignOnTest, CutReadoutRefusedOtherwise) {
  std::string lines;
  for (int i = 0; i < 12; i++) lines += "1.8." + std::to_string(i) + "(1)\\r\\n";
  const std::string script = std::string(kRequest) + Ident("/LGZ5ZMB120") + Option("050") + "send <STX> \"0.0.0(12345678)\\r\\n" + lines + "\"\n";
  Start("SERNUMB=LGZ12345678 RESP=2500", script);
  EXPECT_EQ(d.OpenDev(dev, '1'), -8);
  bool published = false;
  // The comma operator calls Messages() before the loop goes over seen; rfind with position 0
  // matches just at the start of a text.
  for (auto& [type, text] : (Messages(), seen)) published |= text.rfind("NEWOBJ=", 0) == 0;
  EXPECT_FALSE(published);
}

// The one job has a key this meter's readout does not serve, so it is dropped and the open ends
// after the identification. The result is still 1, but the last error carries a text with that
// code, and the silence shows that no option select was sent.
TEST_F(SignOnTest, EmsWithoutReadableJobsEndsDone) {
  Start("SERNUMB=S1", std::string(kRequest) + Ident("/EMH5EMS123") + "silence 300\n");
  char key[] = "3";
  p->kernelJobs = 1;
  p->jobs.Add(CalcMemInd(key, 0, 0), 1);
  EXPECT_EQ(d.OpenDev(dev, '1'), 1);
  EXPECT_EQ(LastError(), "[1] Все работы выполнены");
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

// The job with key 3 is passed over and the one with key 2 decides: it gives the 9 that ends the
// option select and reaches the reader, in place of the '1' passed to OpenDev.
TEST_F(SignOnTest, EmsModeFromItsFirstJob) {
  Start("SERNUMB=S1", std::string(kRequest) + Ident("/EMH5EMS123") + Option("159") + kReadout);
  char skip[] = "3", key[] = "2";
  p->jobs.Add(CalcMemInd(skip, 0, 0), 1);
  p->jobs.Add(CalcMemInd(key, 0, 0), 1);
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(d.calls, std::vector<std::string>{"EMS 9"});
}

// TRYCONN=2 means two requests in all, so the script expects the request twice and answers
// neither.
TEST_F(SignOnTest, NoIdentificationAfterTheAttempts) {
  Start("SERNUMB=S1 RESP=500 TRYCONN=2", std::string(kRequest) + "expect \"/?!\\r\\n\"\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -8);
  EXPECT_EQ(LastError(), "[-8] Ident string absent");
}

// A wait key typed wrong keeps its default: a meter that never answers is
// given up within the default answer time, and the key is named in the log.
struct WaitKeyRow {
  const char* name;
  const char* key;
  const char* warning;
};

// googletest finds this overload by the parameter's type; without it a failure would print the raw
// bytes of the struct.
inline void PrintTo(const WaitKeyRow& r, std::ostream* os) { *os << r.key; }

class SignOnWaitKey : public OpenTest, public ::testing::WithParamInterface<WaitKeyRow> {};

TEST_P(SignOnWaitKey, ASilentMeterIsGivenUpWithinTheDefault) {
  const WaitKeyRow& r = GetParam();
  const std::string devstr = std::string("SERNUMB=S1 TRYCONN=1 ") + r.key;
  // Adding the device reads its string and logs the warning, so the message is checked before any
  // sign-on begins.
  d.AddDevInfo(1, devstr.c_str());
  EXPECT_TRUE(Logged(r.warning)) << r.key;
  Start(devstr, kRequest);
  // The promise is shared with the thread, and its future is taken before the thread starts, so
  // the result can be waited for with a time limit.
  auto result = std::make_shared<std::promise<int>>();
  auto ended = result->get_future();
  const uint32_t t0 = ts::TickCount();
  // OpenDev runs in a thread of its own so that an endless wait fails the test instead of hanging
  // it. An exception must not leave the thread function, as that would end the whole program; -999
  // stands for it and fails the comparison with -8.
  std::thread opener([this, result] {
    try {
      result->set_value(d.OpenDev(dev, '1'));
    } catch (...) {
      result->set_value(-999);  // ended by the stop below
    }
  });
  // Seven seconds of the fast clock are 0.7 s; a wait that ignored the
  // default is ended by a stop.
  if (ended.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << r.key << ": the sign-on still waits";
    d.stop = 1;
  }
  // The stop flag is cleared after the join, because a thread still running could otherwise miss
  // it and wait on.
  opener.join();
  d.stop = 0;
  EXPECT_EQ(ended.get(), -8) << r.key;
  // The bound is the default 7000 ms with 2000 ms to spare. Unsigned subtraction stays right when
  // the counter wraps: from 4294967000 to 200 it gives 496.
  EXPECT_LE(ts::TickCount() - t0, 7000u + 2000u) << r.key;
  EXPECT_EQ(LastError(), "[-8] Ident string absent");
}

// Taken as an unsigned number, -1 would be a wait of 4294967295 ms, about 49 days. The ranges in
// the messages differ in their lower end: REVERS may be 0, RESP must be at least 1.
const WaitKeyRow kWaitKeys[] = {
    {"NegativeResp", "RESP=-1",
     "Ключ RESP='-1' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
    {"LettersAsResp", "RESP=abc",
     "Ключ RESP='abc' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
    {"NegativeRevers", "REVERS=-1",
     "Ключ REVERS='-1' не принят (нужно число миллисекунд от 0 до 60000): действует 50 мс\n"},
};

INSTANTIATE_TEST_SUITE_P(Keys, SignOnWaitKey, ::testing::ValuesIn(kWaitKeys),
                         [](const ::testing::TestParamInfo<WaitKeyRow>& i) { return std::string(i.param.name); });

TEST_F(SignOnTest, BaudSwitchAfterTheOptionSelect) {
  // The meter offers 19200 ('6'); the port at 9600 is not set again at the start.
  Start("SERNUMB=S1 RESP=2500", std::string(kRequest) + Ident("/LGZ6ZMR110") + Option("061") + "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  // The comparison covers the order too: the control lines are raised first, and the new speed is
  // set last.
  EXPECT_EQ(d.settings, (std::vector<std::string>{"COM.DTR=ON", "COM.RTS=ON", "SPEED=19200"}));
  EXPECT_TRUE(Logged("Vsetpar('SPEED=19200') after "));
}

// NEWRATE replaces the baud character the meter offered: it identifies with 6, yet the option
// select carries 9.
TEST_F(SignOnTest, PortSpeedSetWhenItDiffersAndOddBaudsSwitchNothing) {
  // MODEM.SPEED is 9600, the line runs at 4800; NEWRATE 9 has no rate.
  Start("SERNUMB=S1 RESP=2500 NEWRATE=9", std::string(kRequest) + Ident("/LGZ6ZMR110") + Option("091") + "silence 200\n",
        "SPEED=4800,FRAME=8N1,FLOW=NONE");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  // The speed is put right before the control lines are raised, and no second SPEED entry follows
  // the option select.
  EXPECT_EQ(d.settings, (std::vector<std::string>{"SPEED=9600", "COM.DTR=ON", "COM.RTS=ON"}));
}

// The item @5!3 is well formed, as the next test sends it from MX16START; what makes this an error
// is that MX16STOP stands alone. A settings error returns 0, and the script's silence checks that
// nothing goes out.
TEST_F(SignOnTest, Mx16StopWithoutStartIsAConfigurationError) {
  Start("SERNUMB=S1 MX16STOP=@5!3", "silence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 0);
  EXPECT_TRUE(Logged("Error in MX16=.., Must be @cmd!nx,par"));
}

// The command goes out and is answered with 03 01 after the "@", where the command ended in 03 00.
// A bad answer from the line gives a negative code and an error text, unlike a bad list, which
// returns 0.
TEST_F(SignOnTest, Mx16CommandRefused) {
  Start("SERNUMB=S1 MX16START=@5!3", "expect 0x2440404024242440 0x0300\nsend \"@\" 0x0301\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -13);
  EXPECT_EQ(LastError(), "[-13] MX16 command bad answer");
}

TEST_F(SignOnTest, Pik16ListRunsBeforeTheSignOn) {
  // Builds the script line for one expected command: four '#', then the body between STX and ETX,
  // then a check computed over STX, body and ETX.
  const auto frame = [](const std::string& body) {
    char check[8];
    snprintf(check, sizeof check, "0x%02X", tk::Bcc("\x02" + body + "\x03"));
    return "expect \"####\" <STX> \"" + body + "\" <ETX> " + check + "\n";
  };
  // Each item @cmd!n,p1,p2 is sent as n, the command letter and both parameters, the numbers in
  // two digits: @C!1,2,3 gives 01C0203. Parameters left out are sent as 00, so @R!4 gives 04R0000.
  // Both answers, OK and two empty lines, let the list go on, and the identification request
  // follows the last one.
  Start("SERNUMB=S1 RESP=2500 WAITPIK16=100 PIK16START=@C!1,2,3@R!4",
        frame("01C0203") + "send \"OK\\r\\n\"\n" + frame("04R0000") + "send \"\\r\\n\\r\\n\"\n" + kRequest +
            Ident("/LGZ5ZMR110") + Option("051"));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_TRUE(Logged("PIK16 command 01 C 02 03"));
  EXPECT_TRUE(Logged("PIK16 command 04 R 00 00"));
}

TEST_F(SignOnTest, Pik16ItemWithoutBang) {
  Start("SERNUMB=S1 WAITPIK16=10 PIK16START=@C1,2", "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 0);
  EXPECT_TRUE(Logged("Error in PIK16=..@C1,2, Must be @cmd!n,p1,p2"));
}

// A line-switch list is read whole before its first command goes out: bad
// digits anywhere in it send nothing, and the error names the key and the
// item.
struct SwitchRow {
  const char* name;
  const char* devstr;
  const char* said;
};

class SignOnSwitchList : public OpenTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(SignOnSwitchList, BadDigitsSendNothing) {
  Start(GetParam().devstr, "silence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 0);
  EXPECT_TRUE(Logged(GetParam().said));
  // The script has to run to its end before the received bytes are read, or a command sent late
  // would be missed.
  EXPECT_TRUE(meter->Wait(10000)) << meter->report();
  // The log line alone would not prove the rule: in BadSecondItem the first item is valid, and it
  // must not have gone out before the second was found bad.
  EXPECT_EQ(meter->received(), "");
}

// The texts are matched as they are logged. For MX16 a bad digit after the '!' and a bad command
// number before it give different endings, nx and mx.
const SwitchRow kSwitchRows[] = {
    {"LetterAmongTheDigits", "SERNUMB=S1 WAITPIK16=10 PIK16START=@C!1O,2", "Error in PIK16=..@C!1O,2, Must be @cmd!n,p1,p2"},
    {"BadSecondItem", "SERNUMB=S1 WAITPIK16=10 PIK16START=@C!1,0,0@R!x", "Error in PIK16=..@R!x, Must be @cmd!n,p1,p2"},
    {"EmptyNumber", "SERNUMB=S1 WAITPIK16=10 PIK16START=@C!1,,2", "Error in PIK16=..@C!1,,2, Must be @cmd!n,p1,p2"},
    {"Mx16LetterAmongTheDigits", "SERNUMB=S1 MX16START=@4!3,1x", "Error in MX16=..@4!3,1x, Must be @cmd!nx,par"},
    {"Mx16BadCommand", "SERNUMB=S1 MX16START=@4O!3", "Error in MX16=..@4O!3, Must be @cmd!mx,par"},
};

INSTANTIATE_TEST_SUITE_P(Lists, SignOnSwitchList, ::testing::ValuesIn(kSwitchRows),
                         [](const ::testing::TestParamInfo<SwitchRow>& i) { return std::string(i.param.name); });

// ---- start exchanges without sign-on

std::string TritonAnswer(int address, bool goodSum) {
  // The answer has 19 bytes: address, 0x02, four counters of four bytes with the lowest byte
  // first, and the sum. That puts the sum at index 18, the one named in the error text of the sum
  // test.
  std::string a = {static_cast<char>(address), 0x02};
  for (uint32_t v : {1u, 2u, 70000u, 0xFFFFFFFEu})
    for (int k = 0; k < 4; k++) a += static_cast<char>(v >> (8 * k));
  // The sum covers all bytes before it, modulo 256. For address 0x2C they add up to 1198, so the
  // sum byte is 0xAE; the bad answer carries 0xAF.
  unsigned char sum = 0;
  for (unsigned char c : a) sum = static_cast<unsigned char>(sum + c);
  a += static_cast<char>(goodSum ? sum : sum + 1);
  std::string hex = "0x";
  char b[3];
  // The comma expression fills the buffer first and then appends it. The bytes are taken as
  // unsigned char because a negative char would be widened to eight digits and cut to FF.
  for (unsigned char c : a) hex += (snprintf(b, sizeof b, "%02X", c), b);
  return hex;
}

// 300 is 0x12C, so the address byte is 0x2C; the request's last byte is the sum of the two before
// it, 0x2C + 0x01 = 0x2D. The counters 70000 and 0xFFFFFFFE need more than 16 bits and the full
// unsigned range: the last must be published as 4294967294, not as -2.
TEST_F(SignOnTest, TritonCountersAddressedByTheLowByte) {
  Start("SERNUMB=TRITON300 PROTMODE=41 DEVNUM=300", "expect 0x2C012D\nsend " + TritonAnswer(0x2C, true) + "\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 40u);
  EXPECT_STREQ(p->serial, "TRITON300");
  EXPECT_TRUE(Logged("Счетчик №3  - 70000"));
  EXPECT_TRUE(Logged("CUR=4294967294"));
}

// The counters are the same as in the good answer, so the wrong sum alone must keep them from
// being published.
TEST_F(SignOnTest, TritonSumError) {
  Start("SERNUMB=TRITON300 PROTMODE=41 DEVNUM=300", "expect 0x2C012D\nsend " + TritonAnswer(0x2C, false) + "\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -10);
  EXPECT_EQ(LastError(), "[-10] Ошибка ответа Answ[18]");
  EXPECT_FALSE(Logged("NEWOBJ="));
}

TEST_F(SignOnTest, ModesThatOpenWithoutExchange) {
  Start("SERNUMB=S1 PROTMODE=99", "silence 200\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1);
  EXPECT_EQ(p->type, 20u);
  EXPECT_TRUE(Logged("*** ZavekWEB pulse reader"));
  p->PROTMODE = 46;
  EXPECT_EQ(d.OpenDev(dev, '1'), 1);
  p->PROTMODE = 49;
  EXPECT_EQ(d.OpenDev(dev, '1'), 1);
  EXPECT_EQ(p->type, 49u);
  // The list gathers the readers called over all three opens: two entries, because one of the
  // modes opens without calling a reader.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"ReadApator  ", "ReadRSysNet \xD4"}));
}

// The '2' passed to OpenDev appears both in the request /#2 and in the reader's call. The settings
// are compared in order, so the change from 300 to 1200 must come after the frame is set.
TEST_F(SignOnTest, KamstrupStart) {
  Start("SERNUMB=S1 PROTMODE=40", "parity E\nexpect \"/#2\"\n");
  EXPECT_EQ(d.OpenDev(dev, '2'), 1);
  EXPECT_EQ(d.calls, std::vector<std::string>{"ReadKamstrup 2"});
  EXPECT_EQ(d.settings, (std::vector<std::string>{"COM.DTR=ON", "COM.RTS=ON", "SPEED=300", "FRAME=7E1", "SPEED=1200"}));
}

}  // namespace
}  // namespace opentest

namespace {

// A driver that notes the port controls with the bytes written so far.
class PortOrderDriver : public opentest::SettingsDriver {
 public:
  int Vctl(int code, intptr_t arg) override {
    // The count is noted before the call is passed on, so it shows what had been written when the
    // control was asked for.
    events.emplace_back(code, bytesWritten);
    return SettingsDriver::Vctl(code, arg);
  }
  std::vector<std::pair<int, uint32_t>> events;
};

class SignOnPurge : public opentest::OpenTestOf<PortOrderDriver> {};

// Input and output are purged before the identification request, the
// first bytes the opener writes here.
TEST_F(SignOnPurge, BothDirectionsArePurgedBeforeTheRequest) {
  Start("SERNUMB=LGZ12345678 RESP=2500",
        std::string(opentest::kRequest) + opentest::Ident("/LGZ5ZMB120") + opentest::Option("050") +
            "send <STX> \"0.0.0(12345678)\\r\\n0.9.1(10:20:30)\\r\\n0.9.2(06-11-01)\\r\\n!\\r\\n\" <ETX> bcc\n");
  // Controls noted while the fixture was starting are dropped, so that the search below finds
  // those of OpenDev.
  d.events.clear();
  const uint32_t before = d.bytesWritten;
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  // Without any bytes written, equal counts would say nothing about the order.
  EXPECT_GT(d.bytesWritten, before);
  // Gives the byte count at the first use of a control code, or -1 if it was not used. The 64-bit
  // result keeps -1 apart from every 32-bit count.
  const auto at = [&](int code) {
    for (const auto& [c, written] : d.events)
      if (c == code) return static_cast<int64_t>(written);
    return int64_t{-1};
  };
  // A count still equal to the one before OpenDev means that the purge came ahead of the first
  // byte of the request.
  EXPECT_EQ(at(0x202015), before);
  EXPECT_EQ(at(0x202016), before);
}

}  // namespace
