// The whole road for a line of three meters on the Pelvar plug-in where
// nothing answers: `tesmora poll` of the connection ends promptly, and every
// device of it is read and ends its session with its own failure.
#include <ctime>
#include <string>

#include "Checks.h"
#include "PlugInFixture.h"
#include "tests/CliRun.h"

namespace {

class PelvarThreeMeters : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'LGZ00000031','Meter 31',1,'SERNUMB=LGZ00000031 RESP=300 TOUTCNT=1 REVERS=0',1,0),
 (32,0,'LGZ00000032','Meter 32',1,'SERNUMB=LGZ00000032 RESP=300 TOUTCNT=1 REVERS=0',1,0),
 (33,0,'LGZ00000033','Meter 33',1,'SERNUMB=LGZ00000033 RESP=300 TOUTCNT=1 REVERS=0',1,0);
)");
  }
  // The lines of the command's output that hold the text.
  static std::vector<std::string> Lines(const std::string& out, const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.find(text) != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
};

// Nothing answers on the line: the first meter polled fails, the failure
// withdraws the line's other requests ("not polled, device N failed"), and
// the poll asks those devices again: each is read in turn and ends with its
// own failure, not with another meter's; the poll counts three ends, not
// its cap.
TEST_F(PelvarThreeMeters, AFailedFirstMeterWithdrawsTheLineAndThePollAsksAgain) {
  Start();
  const time_t begun = time(nullptr);
  const Outcome r = Tesmora("poll 1");
  const time_t took = time(nullptr) - begun;
  Stop();
  for (int dev : {31, 32, 33}) {
    // The family's own text first ("Session unsucessful, ERR=<code>"), then the device.
    const std::vector<std::string> own = Lines(r.out, "101 Session unsucessful, ERR=");
    std::vector<std::string> mine;
    for (const std::string& l : own)
      if (l.find(" DEV=" + std::to_string(dev) + " ") != std::string::npos) mine.push_back(l);
    ASSERT_FALSE(mine.empty()) << dev << "\n" << r.out;
    // Its last end is its own read's failure.
    EXPECT_EQ(mine.back().find(" not polled, device "), std::string::npos) << dev << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("3 of 3 devices failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("gave up waiting"), std::string::npos) << r.out;
  EXPECT_NE(r.code, 0);
  // Well within the wait's cap of 480 s: each meter's silence once.
  EXPECT_LT(took, 100) << r.out;
}

}  // namespace
