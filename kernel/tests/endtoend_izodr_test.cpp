// The whole road for an Izodr flow computer (type 30): the server program
// runs, an on-demand query asks for hourly values, the Pelvar plug-in whose
// port is a pseudo-terminal sets the computer's settlement hour and sheet
// date byte by byte against its echo, reads the hourly sheet, and the
// hourly values end in the block store and the sheet in the Logs table.
#include <ctime>
#include <string>

#include "PlugInFixture.h"
#include "ScriptedMeter.h"
#include "TzPin.h"

namespace {

// A computer that echoes every command byte and answers a sheet request
// with a sheet: the hourly sheet of the date last set, rows for every hour
// of that day and the next; any other sheet holds only its header.
class Computer {
 public:
  std::string Byte(const std::string& got) {
    const char c = got.empty() ? 0 : got[0];
    std::string out(1, c);
    command_ += c;
    if (c == 0x10 && command_.size() >= 4) {
      const int form = command_[1] * 10 + command_[2];
      if (form == 34) date_ = command_.substr(3, 8);
      else if (form != 33 && form != 27 && form != 28 && form != 38 && form != 39 && form != 41)
        out += Sheet(form);
      command_.clear();
    }
    return out;
  }

 private:
  std::string Sheet(int form) {
    std::string s = "oe-22dm.01            1234\r\nzawod\r\nkotelxnaq\r\n\r\n  wedomostx\r\n\r\n\r\n\r\n\r\n\r\n"
                    "!wremq ! t ! p ! dp ! v ! pauza !\r\n--------\r\n";
    if (form == 56 && date_.size() == 8) {
      struct tm f {};
      f.tm_mday = date_[0] * 10 + date_[1];
      f.tm_mon = date_[3] * 10 + date_[4] - 1;
      f.tm_year = 100 + date_[6] * 10 + date_[7];
      const time_t day = timegm(&f);
      for (int k = 1; k <= 48; ++k) {
        const time_t end = day + k * 3600;
        struct tm e {};
        gmtime_r(&end, &e);
        char row[96];
        snprintf(row, sizeof row, "%02d:00 %02d:%02d:%02d -1.5 0.5 2 %d 0\r\n", e.tm_hour, e.tm_mday, e.tm_mon + 1,
                 e.tm_year % 100, k);
        s += row;
      }
    }
    return s + "--------\r\n\x07";
  }

  std::string command_;
  std::string date_;
};

class IzodrEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Computers',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'OEiz_1234','Computer',1,'',1,0);
)");
    SpoolReports(31, "PROTMODE=30 SERNUMB=OEiz_1234 REVERS=0 RESP=2000");
  }
};

TEST_F(IzodrEndToEnd, HourlyValuesAndTheirSheetReachTheDatabases) {
  tk::TzPin tz("UTC");
  Computer computer;
  std::string script = "timeout 30000\n";
  for (int i = 0; i < 400; ++i) script += "expect ??\nreply byte\n";
  tk::ScriptedMeter meter(script);
  meter.On("byte", [&](const std::string& got) { return computer.Byte(got); });
  meter.Start(pty_.master());
  Start();
  const time_t hour = time(nullptr) / 3600 * 3600;
  std::string doc;
  const Outcome r = Query("OEiz_1234", 4005, 3600, hour - 3 * 3600, hour - 3600, &doc);
  Stop();
  meter.Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();

  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=4005 AND DevId=31");
  ASSERT_EQ(objects.size(), 1u) << r.out << doc << LogText();
  const auto stored = Data(("SELECT DT FROM Trend2 WHERE ObjId=" + objects[0]).c_str());
  EXPECT_FALSE(stored.empty()) << r.out << doc << LogText();
  EXPECT_EQ(Data("SELECT DevId,LogType FROM Logs"), std::vector<std::string>{"31|4"}) << r.out << LogText();
}

}  // namespace
