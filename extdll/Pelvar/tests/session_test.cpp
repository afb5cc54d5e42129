// The Pelvar driver on a real port: the stand-in kernel lends it a
// pseudo-terminal or a loopback connection on which a scripted meter
// answers.
#include <gtest/gtest.h>

#include <string>

#include "Checks.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"

namespace {

class PelvarSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=S1 REVERS=0 PROTMODE=11");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  }
  void TearDown() override { d.ClosePort(); }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Sends bytes and reads n bytes of the answer.
  std::string Exchange(const std::string& request, int n) {
    // A short write is reported but does not stop the exchange; the read below then shows what
    // came back.
    EXPECT_EQ(d.GateWrite(dev, reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()), 1, 0),
              static_cast<int>(request.size()));
    std::string answer(static_cast<size_t>(n), '\0');
    const int got = d.WaitByte(3000, reinterpret_cast<unsigned char*>(answer.data()), n, 0);
    EXPECT_EQ(got, n) << LastError();
    // A short answer becomes an empty string, so the caller's comparison fails too and does not
    // match a partial block.
    return got == n ? answer : "";
  }

  // Declared before the driver, so it is destroyed after it.
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = nullptr;
};

TEST_F(PelvarSession, ReadoutOnAPseudoTerminal) {
  tk::Pty pty;
  kernel.LinkPty(pty);
  tk::ScriptedMeter meter(R"(
    expect "/?!\r\n"
    send "/ABC5" ~50 "ZXY\r\n"
    expect <ACK> "050\r\n"
    send <STX> "0.0.0(12345)\r\n!\r\n" <ETX> bcc
  )");
  // The script has to be running before the first request, as this thread blocks in Exchange
  // waiting for the answers.
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1) << LastError();
  EXPECT_EQ(Exchange("/?!\r\n", 10), "/ABC5ZXY\r\n");
  const std::string block = "0.0.0(12345)\r\n!\r\n\x03";
  // The two extra bytes are the leading STX and the trailing check character, 18 + 2 = 20. The
  // check covers the block with its ETX but not the STX. The request literal is split so that
  // "050" is not taken into the hex escape.
  EXPECT_EQ(Exchange("\x06" "050\r\n", static_cast<int>(block.size()) + 2),
            "\x02" + block + static_cast<char>(tk::Bcc(block)));
  EXPECT_TRUE(meter.Wait()) << meter.report();
  // The value goes to the kernel as a new object of the device.
  PelvarDriver::Plc(dev)->type = 7;
  d.PrintLG(dev, 8, 4, 0, 12345, 0);
  bool announced = false;
  // rfind with position 0 tests for a prefix; other lines may surround the announcement.
  for (const std::string& line : tst::KernelLines(d)) announced |= line.rfind("NEWOBJ=4216 DEV=S1 DEVID=1 ", 0) == 0;
  EXPECT_TRUE(announced);
}

TEST_F(PelvarSession, HdlcOnALoopbackConnection) {
  tk::ScriptedMeter meter(R"(
    expect-hdlc 0x0223 0x41 0x93
    send-hdlc 0x41 0x0223 0x73 0x818014
    silence 100
  )");
  // The lambda holds the meter by reference, so the meter must be declared before the peer and
  // outlive it.
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  kernel.LinkTcp(peer.port());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1) << LastError();
  EXPECT_EQ(kernel.allocs(), 1);
  // Each address byte carries seven bits, with the lowest bit marking the last byte: upper 1 and
  // lower 17 give 0x02 0x23, and client 32 gives 0x41, as in the script.
  const std::string server = tk::HdlcAddress((1 << 7) | 17, 2), client = tk::HdlcAddress(32, 1);
  const std::string ua = tk::HdlcFrame(client, server, 0x73, "\x81\x80\x14");
  EXPECT_EQ(Exchange(tk::HdlcFrame(server, client, 0x93), static_cast<int>(ua.size())), ua);
  EXPECT_TRUE(meter.Wait()) << meter.report();
}

}  // namespace
