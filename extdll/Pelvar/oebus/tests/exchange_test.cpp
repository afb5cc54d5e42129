// One OE bus exchange with a corrector played on a pseudo-terminal: the
// request byte for byte, the answer found behind noise, its check, short
// and malformed answers, the device's error codes, and the identification
// with its programming protocol in the report file.
#include "OEBusFixture.h"
#include "oebus/OEBus.h"

namespace {

using namespace oebt;
using pelvartest::Of;

class OEBusExchange : public OEBusPty {};

// A line of the programming protocol: name, unit and text in their columns.
std::string Row(const std::string& name, const std::string& unit, const std::string& text) {
  return std::string(name.size() < 45 ? 45 - name.size() : 0, ' ') + name + " " +
         std::string(unit.size() < 8 ? 8 - unit.size() : 0, ' ') + unit + "  " + text + "\n";
}

TEST_F(OEBusExchange, RequestsAreByteExact) {
  // Code 1 to device 1: the check is CRC-16/MODBUS of the six bytes.
  EXPECT_EQ(tk::Le16(tk::CrcModbus(B({0xAA, 0xAA, 0x01, 0x00, 0x08, 0x01}))), B({0xC7, 0xF5}));
  const uint32_t from = 1425168000;  // 2015-03-01 00:00 UTC
  Open("expect 0xAAAA01000801C7F5\n" + Send(3, "") + "expect 0xAAAA01001005 0x0040AF79 " + Hex(DevTime(kNow)) +
       " crc-modbus\n" + Send(5, Block(0, {})) + "expect 0xAAAA01000A080007 crc-modbus\n" + Send(8, Block(0, {})) +
       "expect 0xAAAA3412 0x0802 crc-modbus\n" + Send(2, std::string(20, '\0')) + "silence 300\n");
  p->DEVNUM = 1;  // the first request to device 1
  // Code 1 is answered as code 3 here: the answer's code is the request's.
  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), -18);
  p->oePos = from;
  p->oeEnd = kNow;
  EXPECT_EQ(d.OE22Bus(dev, 5, 0.0), 1);
  p->oeMore = 7;
  EXPECT_EQ(d.OE22Bus(dev, 8, 0.0), 1);
  p->DEVNUM = 0x1234;
  EXPECT_EQ(d.OE22Bus(dev, 2, 0.0), 1);
  // No request beyond the codes of the table.
  for (int code : {0, 15, 31}) {
    EXPECT_EQ(d.OE22Bus(dev, code, 1.5), -14) << code;
    EXPECT_NE(LastError().find("OE22Bus()"), std::string::npos);
  }
}

TEST_F(OEBusExchange, AnswersBehindNoiseChecksAndDeviceErrors) {
  const std::string good = Answer(3, "");
  std::string badCheck = good;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
  std::string shortLength = good;
  shortLength[4] = 7;
  Open(ExpectAny(3) + "send 0xFF00AA " + Hex(good.substr(0, 5)) + " ~80 " + Hex(good.substr(5)) + "\n" +
       ExpectAny(3) + "send " + Hex(badCheck) + "\n" +  //
       ExpectAny(1) + Send(0xE5, "") +  //
       ExpectAny(13) + Send(0x42, "") +  //
       ExpectAny(3) + "send " + Hex(shortLength) + "\n" +  //
       ExpectAny(4) + Send(4, std::string(80, '\0')) +  // 8 bytes short
       ExpectAny(1) + Send(1, Ident(1234, "Kotel").substr(0, 100)) + "silence 300\n");
  EXPECT_EQ(d.OE22Bus(dev, 3, 0.0), 1);
  std::vector<std::string> texts = Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), " - ответ 8 байт\n"), texts.end());

  EXPECT_EQ(d.OE22Bus(dev, 3, 0.0), -7);
  texts = Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), " - ОШИБКА -7\n"), texts.end());
  EXPECT_NE(LastError().find("Не принят ответ"), std::string::npos) << LastError();

  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), -18);
  EXPECT_NE(LastError().find("Код ошибки устройства 0xE5 (Неверный пароль)"), std::string::npos) << LastError();
  p->oePos = p->oeEnd = kNow;
  EXPECT_EQ(d.OE22Bus(dev, 13, 0.0), -18);
  EXPECT_NE(LastError().find("Код ошибки устройства 0x42 (Неизвестная ошибка)"), std::string::npos) << LastError();
  EXPECT_EQ(d.OE22Bus(dev, 3, 0.0), -4);
  // Answers too short for what their code reads publish nothing.
  EXPECT_EQ(d.OE22Bus(dev, 4, 0.0), -4);
  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), -4);
  EXPECT_TRUE(Published().empty());
  EXPECT_STREQ(p->serial, "OEVP_001234");  // as configured: the short identification was not taken
  EXPECT_TRUE(Reports().empty());
}

TEST_F(OEBusExchange, TwoIdentificationsLeaveOneProgrammingProtocol) {
  // The object name in CP866: "Котельня".
  const std::string kotel = B({0x8A, 0xAE, 0xE2, 0xA5, 0xAB, 0xEC, 0xAD, 0xEF});
  std::string later = Ident(1234, kotel);
  Put(&later, 86, Sf3(0.01));
  Open(ExpectAny(1) + Send(1, Ident(1234, kotel)) + ExpectAny(1) + Send(1, later) + "silence 300\n");
  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), 1);
  std::vector<std::string> other;
  const auto pubs = Published(&other);
  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), 1);

  EXPECT_STREQ(p->serial, "OEVP_001234");
  EXPECT_STREQ(p->oeObject, "Котельня");
  ASSERT_EQ(Of(pubs, 9000).size(), 1u);
  EXPECT_EQ(Of(pubs, 9000)[0].time, kNow);
  EXPECT_NE(Of(pubs, 9000)[0].line.find("NAME=\"Справочник//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ\""), std::string::npos);
  for (uint32_t mid = 9001; mid <= 9027; ++mid) {
    ASSERT_EQ(Of(pubs, mid).size(), 1u) << mid;
    EXPECT_EQ(Of(pubs, mid)[0].time, kEpoch) << mid;
  }
  EXPECT_EQ(Of(pubs, 9001)[0].value, 1);
  EXPECT_EQ(Of(pubs, 9002)[0].value, 0x0205);
  EXPECT_EQ(Of(pubs, 9003)[0].value, 1234);
  EXPECT_EQ(Of(pubs, 9006)[0].value, 0x1234);
  EXPECT_EQ(Of(pubs, 9008)[0].value, 1);
  EXPECT_NEAR(Of(pubs, 9020)[0].value, 0.1, 1e-7);
  EXPECT_EQ(Of(pubs, 9020)[0].unit, "m3/imp");
  EXPECT_NE(Of(pubs, 9020)[0].line.find("NAME=\"Справочник//Ціна імпульсу\""), std::string::npos);
  const std::string name = "OEVP_001234_09_000101_000000.txt";
  EXPECT_EQ(Reports(), std::vector<std::string>{name});  // no LOG file left
  const std::string text = tk::ReadFile(folder.file(name));
  EXPECT_EQ(text.rfind("  Форма ОГ-09                         Вычислитель ОЕ-VPT   N 001234\n\n"
                       "  предприятие        Котельня\nОтчет составлен         12:30 10-03-15\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n               Протокол програмування обчислювача\n\n"), std::string::npos);
  EXPECT_NE(text.find(Row("Тип вычислителя", "", "OE-VPT")), std::string::npos) << text;
  EXPECT_NE(text.find(Row("Версия ПО вычислителя", "", "2.5")), std::string::npos);
  EXPECT_NE(text.find(Row("Название объекта", "", "Котельня")), std::string::npos);
  EXPECT_NE(text.find(Row("Ціна імпульсу", "m3/imp", "0.010")), std::string::npos) << text;  // the later listing
  EXPECT_EQ(text.find("0.100\n"), std::string::npos);
  std::vector<std::string> lines;
  Texts(&lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "LOGS=1 LOGTYPE=9 DT=946684800 LOGDATA=\"" + folder.file(name) + "\""),
            lines.end());
}

TEST_F(OEBusExchange, AForeignCorrectorLeavesNoReport) {
  Open(ExpectAny(1) + Send(1, Ident(77, "Other")) + "silence 300\n");
  EXPECT_EQ(d.OE22Bus(dev, 1, 0.0), -2);
  std::vector<std::string> other;
  EXPECT_TRUE(Published(&other).empty());
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(other[0].rfind("NEWDEV=OEVP_000077 TYPE=OEVPT NAME=\"Other\"", 0), 0u) << other[0];
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
