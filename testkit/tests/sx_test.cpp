// lrzsz's sx as the far end of a pseudo-terminal: the driver's line keeps
// its settings while sx runs, and what sx sent reaches the driver even
// though sx flushes its line as it ends.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Peers.h"
#include "Sx.h"
#include "TestKit.h"

namespace {

TEST(Sx, LeavesTheDriversLineAloneAndItsLastBytesOutliveItsEnd) {
  TK_NEED_SX()
  tk::TempDir dir;
  const std::string file = dir.file("empty.bin");
  std::ofstream(file, std::ios::binary).flush();
  tk::Pty pty;
  // The driver's side.
  const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  {
    tk::Sx sx(pty.master(), file);
    ASSERT_TRUE(sx.started());
    ASSERT_EQ(write(fd, "C", 1), 1);
    // An empty file is sent as EOT alone; its ACK goes out before the EOT
    // is read, as a receiver's ACKs sent ahead do, and sx ends.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no EOT from sx";
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_iflag, t.c_iflag);
    EXPECT_EQ(now.c_oflag, t.c_oflag);
    EXPECT_EQ(now.c_lflag, t.c_lflag);
    EXPECT_EQ(now.c_cflag, t.c_cflag);
    ASSERT_EQ(write(fd, "\x06", 1), 1);
    EXPECT_EQ(sx.Wait(), 0);
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1) << "sx's EOT was flushed away";
  char b = 0;
  EXPECT_EQ(read(fd, &b, 1), 1);
  EXPECT_EQ(b, '\x04');
  close(fd);
}

}  // namespace
