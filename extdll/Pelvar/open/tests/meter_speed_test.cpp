// A meter answers at the speed agreed in its option select, whatever the
// port in front of it runs at (a modem, a converter, a network link): an
// answer's deadline holds at the meter's speed, so a long readout that comes
// with every byte on time is read whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MeterClock.h"
#include "MeterLine.h"
#include "OpenFixture.h"
#include "Peers.h"
#include "TestKit.h"

namespace opentest {
namespace {

struct SpeedCase {
  const char* name;
  char baud;  // the identification's baud character
  uint32_t bd;
  size_t bytes;  // of readout data
  bool network;  // else a serial line at 9600 Bd
};

class MeterSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(MeterSpeed, AReadoutComesWholeAtTheMetersSpeed) {
  const SpeedCase& c = GetParam();
  // Lines of 1,000 characters, each logged as one line of the readout.
  const std::string line = "1.8.0(" + std::string(990, '1') + ")\r\n";
  std::string data;
  while (data.size() < c.bytes) data += line;
  data += "!\r\n";
  std::string escaped;
  for (char ch : data) escaped += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
  std::string script = "parity E\nexpect \"/?!\\r\\n\"\nsend \"/EKT";
  script.append(1, c.baud).append("EKT1\\r\\n\"\nexpect <ACK> \"0").append(1, c.baud);
  script.append("0\\r\\n\"\nsend <STX> \"").append(escaped).append("\" <ETX> ");
  script.append(SumCheck(data + "\x03", false)).append("\n");

  tst::SessionKernel kernel;
  tk::ScriptedMeter meter(script);
  std::unique_ptr<tk::Pty> pty;
  std::unique_ptr<tk::TcpPeer> peer;
  if (c.network) {
    peer = std::make_unique<tk::TcpPeer>([&meter](int fd) { meter.Play(fd); });
    kernel.LinkTcp(peer->port());
    kernel.Port("MODEM=3 PORT=4059 MODE=T USE=L SPEED=9600 SHARE=0 AVGOPEN=0 MAXOPEN=0");
  } else {
    // A modem on the serial port: the line stays at 9600 Bd.
    pty = std::make_unique<tk::Pty>();
    kernel.LinkPty(*pty, "SPEED=9600,FRAME=8N1,FLOW=NONE");
    kernel.Port("MODEM=3 PORT=1 MODE=T USE=M SPEED=9600 SHARE=0 AVGOPEN=0 MAXOPEN=0");
  }
  RecordingDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=S1");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  tst::MeterLine meterLine{d};
  meterLine.Follow(&meter);
  // Eleven bits a byte at the meter's speed.
  tk::MeterClock clock{[&meterLine] { return meterLine.Quiet(); }, [&d] { return d.bytesTaken.load(); },
                       11000000ull / c.bd};
  ts::ScopedClock useClock{&clock};
  if (pty) meter.Start(pty->master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  const uint64_t t0 = clock.MonotonicMs();

  EXPECT_EQ(d.OpenDev(dev, '0'), 1) << [&d] {
    char text[driver::kErrText];
    d.GetLastError(text, sizeof text);
    return std::string(text);
  }();
  EXPECT_EQ(d.calls, std::vector<std::string>{"EKT 0"});
  const auto& ds = PelvarDriver::Plc(dev)->dataSet;
  EXPECT_EQ(ds.size(), data.size());
  EXPECT_TRUE(std::string(ds.begin(), ds.end()) == data);
  // The readout took its time on the line.
  EXPECT_GE(clock.MonotonicMs() - t0, data.size() * 11000 / c.bd);
  EXPECT_EQ(d.meterBaud, static_cast<int32_t>(c.bd));
  EXPECT_TRUE(meter.Wait(10000)) << meter.report();
  meterLine.Follow(nullptr);
  d.ClosePort();
}

INSTANTIATE_TEST_SUITE_P(Lines, MeterSpeed,
                         ::testing::Values(SpeedCase{"Meter2400BehindAPortAt9600", '3', 2400, 90u << 10, false},
                                           SpeedCase{"Meter300BehindANetworkLink", '0', 300, 10u << 10, true}),
                         [](const ::testing::TestParamInfo<SpeedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace opentest
