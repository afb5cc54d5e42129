// The whole road for a FLOWTEK flow computer: the server program runs,
// `tesmora poll` opens a session on the Pelvar plug-in whose port is a
// pseudo-terminal where a computer answers, and its current values (its
// floats as the numbers they read), its daily volume and its interventions
// end in the data database.
#include <cstring>
#include <ctime>
#include <string>

#include "Checks.h"
#include "Peers.h"
#include "PlugInFixture.h"

namespace {

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
std::string F(float v) {
  uint32_t u;
  memcpy(&u, &v, sizeof u);
  return B({static_cast<int>(u >> 24), static_cast<int>(u >> 16 & 0xFF), static_cast<int>(u >> 8 & 0xFF),
            static_cast<int>(u & 0xFF)});
}
std::string Date(time_t t) {
  struct tm f {};
  gmtime_r(&t, &f);
  return B({f.tm_mon + 1, f.tm_mday, f.tm_year % 100, f.tm_hour, f.tm_min, f.tm_sec});
}
void Put(std::string* data, int offset, const std::string& bytes) {
  const size_t at = static_cast<size_t>(offset - 4);
  if (data->size() < at + bytes.size()) data->resize(at + bytes.size(), '\0');
  data->replace(at, bytes.size(), bytes);
}

// A computer at address 1: it answers each request (0xAA, address, length,
// code, data, CRC-16/MODBUS) by its code.
std::string Answer(const std::string& request) {
  const int code = static_cast<unsigned char>(request[3]);
  const time_t now = time(nullptr);
  std::string data;
  switch (code) {
    case 1:
      Put(&data, 4, B({1}));
      Put(&data, 5, "Gas 1");
      Put(&data, 56, Date(now));
      Put(&data, 63, B({5}));
      Put(&data, 102, B({2}));
      break;
    case 2:
      Put(&data, 21, F(0.10125f) + F(0.1f) + F(1.2f));
      Put(&data, 41, F(100.5f));
      break;
    case 0x22: data = B({60}); break;
    case 4:
      Put(&data, 9, F(3.5f) + F(7.25f));
      Put(&data, 29, F(123) + F(45678));
      Put(&data, 133, Date(now));
      break;
    case 0x10: case 0x24: case 0x25: {
      data = code == 0x10 ? B({0, 1, 0}) : B({0, 1});
      data += Date(now) + std::string(3, '\0') + F(10) + F(11) + F(2.5f) + F(6.5f) + std::string(6, '\0');
      break;
    }
    case 0x11:
      data = B({0, 1, 1}) + Date(now - 600) + B({131, 0, 9, 0, 0, 0, 10, 0, 0, 0, 0, 0});
      break;
    default: break;
  }
  std::string f = B({0x55, 1, static_cast<int>(data.size()) + 6, code + 0x80}) + data;
  return f + tk::Le16(tk::CrcModbus(f));
}

class FlowtekEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Flow computers',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'FLT_000001','Flow computer',1,'PROTMODE=26 SERNUMB=FLT_000001 REVERS=0',1,0);
)");
  }
};

TEST_F(FlowtekEndToEnd, APollFilesValuesAndInterventions) {
  tk::TzPin tz("UTC");
  FrameAnswerer computer(pty_.master(), "\xAA", 2, Answer);
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << computer.Bytes(3) << LogText();

  // Instantaneous temperature and the static atmospheric pressure.
  for (int memind : {1001, 6004}) {
    const std::string id = ObjId(31, memind);
    ASSERT_FALSE(id.empty()) << memind << r.out << LogText();
    EXPECT_EQ(Data(("SELECT Val FROM Current WHERE ObjId=" + id).c_str()).size(), 1u) << memind;
  }
  EXPECT_EQ(std::stod(Data(("SELECT Val FROM Current WHERE ObjId=" + ObjId(31, 1001)).c_str())[0]), 7.25);
  // The gas density came as a float: filed as the number it reads, not as
  // the float widened to a double (0.10125000029802322).
  EXPECT_EQ(Data(("SELECT Val FROM Current WHERE ObjId=" + ObjId(31, 6001)).c_str()),
            std::vector<std::string>{"0.10125"});
  // The volume of the accounting day before, as a stored value (in the
  // stored-value blocks).
  const std::string day = ObjId(31, 5004);
  ASSERT_FALSE(day.empty()) << r.out;
  EXPECT_EQ(Data(("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=" + day).c_str()), std::vector<std::string>{"1"})
      << r.out << LogText();
  // The intervention.
  const auto logs = Data("SELECT Code,Text FROM DevLogs WHERE DevId=31");
  ASSERT_EQ(logs.size(), 1u) << r.out << LogText();
  EXPECT_EQ(logs[0].substr(0, 4), "131|") << logs[0];
}

}  // namespace
