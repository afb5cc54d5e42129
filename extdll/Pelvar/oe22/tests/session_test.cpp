// OE-22 correctors over the pty with lrzsz's sx as the corrector's sender:
// an hourly transfer that breaks off, and a whole poll-thread session
// (identification image, then the hourly image of the kernel's jobs).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ImageBuilder.h"
#include "ListingBuilder.h"
#include "OE22Fixture.h"
#include "oe22/OE22.h"

namespace {

using oe22test::HourlyBuilder;
using oe22test::Utc;

// `n` hourly records of an ЛА corrector "1234" from hour h0 (UTC).
std::string HourlyImage(uint32_t h0, int n) {
  HourlyBuilder b;
  for (int i = 0; i < n; ++i)
    HourlyBuilder::La(b.Record(h0 + 3600u * static_cast<uint32_t>(i)), 0.25, 10, 60, 0.0025, 250, 25,
                      5000 + 250 * static_cast<uint32_t>(i));
  return b.Blocks();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int Rows(const std::string& report) {
  int rows = 0;
  for (size_t at = 0; (at = report.find("\n0", at)) != std::string::npos; ++at) ++rows;
  return rows;
}

class OE22Session : public OE22Test {};

// The sender breaks off after 30 of 40 blocks: the 60 records that came
// still make the report ОГ-04.
TEST_F(OE22Session, AnHourlyTransferBrokenAfterThirtyBlocks) {
  OE22_NEED_SX()
  tk::TempDir dir;
  const uint32_t h0 = Utc(2015, 6, 27, 9, 0);
  WriteFile(dir.file("hours.bin"), HourlyImage(h0, 80));
  Link(("SERNUMB=OE22_001234 DEVNUM=11 PATH=" + dir.path() + "/").c_str());
  d.decode = true;
  p->DEVTYPE = 2;
  p->oeConstant = 2.5;
  dev->RESP = 1000;
  oe22test::dayHour = 9;
  fast.SetWall(Utc(2015, 6, 30, 8, 20));
  ASSERT_EQ(Open(), 1);
  std::string command;
  std::thread peer([&] {
    pty.ReadUntil("\r", 5000);
    pty.Write(">");
    command = pty.ReadUntil("\r", 5000);
    oe22test::CutSx sx(pty.master(), dir.file("hours.bin"), 30 * 133);
    ASSERT_TRUE(sx.started());
    pty.Write("XMODEM CRC\r\n>");
    EXPECT_TRUE(sx.WaitCut(20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the receiver's three time-outs
  });
  EXPECT_EQ(d.OE22Data(dev, 4, 0), 1) << LastError();
  peer.join();
  EXPECT_EQ(d.calls, std::vector<std::string>{"Hourly 30"});
  EXPECT_EQ(command, "B 35 29 06 15 09\r");
  const std::string report = tk::ReadFile(dir.file("OE22_001234_04_150627_090000.txt"));
  EXPECT_EQ(Rows(report), 60);
  EXPECT_NE(report.find("(з 09:00 27-06-15  по 20:00 29-06-15 )"), std::string::npos) << report;
  bool logs = false;
  for (auto& [type, text] : Messages()) logs |= text.rfind("LOGS=1 LOGTYPE=4 DT=" + std::to_string(h0), 0) == 0;
  EXPECT_TRUE(logs);
  d.ClosePort();
}

}  // namespace
