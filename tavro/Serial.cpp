/*
 * Opens and sets up serial lines through termios. A port number becomes a device path in
 * DevicePath, Open turns the path into a descriptor, and Configure puts the line into raw mode
 * with its speed, frame and flow control; SetSpeed and SetLine then change an open line. No state
 * is kept between calls: each change starts from the settings read back from the device. Failures
 * are reported as false or -1 with a text, to which the system's reason is added when there is
 * one.
 */
#include "Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "SettingsStore.h"

namespace tavro::serial {
namespace {

// Pairs a speed in bits per second with the termios constant; a speed without a row is refused,
// not rounded.
struct SpeedRow {
  int speed;
  speed_t code;
};
constexpr SpeedRow kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

bool SpeedCode(int speed, speed_t* code) {
  for (const SpeedRow& r : kSpeeds)
    if (r.speed == speed) {
      *code = r.code;
      return true;
    }
  return false;
}

// Always returns false, so callers can return it directly. error must not be null; err is an errno
// value, or 0 for no system reason.
bool Fail(std::string* error, const std::string& what, int err = 0) {
  *error = what;
  if (err) *error += std::string(": ") + strerror(err);
  return false;
}

// The settings a link asks for are those in force.
bool Same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// Sets only what differs from the settings in force.
bool Apply(int fd, int when, const termios& want, const termios& now) {
  return Same(want, now) || tcsetattr(fd, when, &want) == 0;
}

}  // namespace

// The setting wins if it is a string that is not empty once trailing NULs are cut. Otherwise ports
// count from 1 and devices from 0: COM8 becomes /dev/ttyS7. com must be at least 1.
std::string DevicePath(int com) {
  ts::SettingsStore store(ts::SettingsStore::DefaultPath());
  ts::RegValue v;
  const std::string name = "COM" + std::to_string(com);
  if (store.GetValue("SOFTWARE\\Tavro", name, &v) == ts::kRegOk &&
      (v.type == ts::kRegSz || v.type == ts::kRegExpandSz)) {
    std::string path = v.data;
    while (!path.empty() && path.back() == '\0') path.pop_back();
    if (!path.empty()) return path;
  }
  return "/dev/ttyS" + std::to_string(com - 1);
}

// Compares exactly, in upper case. A spelling that switches flow control on must also appear in
// Configure, or it would be accepted and have no effect.
bool KnownFlow(const std::string& f) {
  return f.empty() || f == "NONE" || f == "NO" || f == "0" || f == "RTSCTS" || f == "RTS/CTS" ||
         f == "HARD" || f == "HW" || f == "XONXOFF" || f == "XON/XOFF" || f == "SOFT" || f == "SW";
}

int Open(const std::string& path, std::string* error) {
  // O_NOCTTY keeps the line from becoming the process's controlling terminal, O_NONBLOCK keeps
  // open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs started
  // later. The caller owns the descriptor.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, "cannot open " + path, errno);
    return -1;
  }
  if (!isatty(fd)) {
    close(fd);
    Fail(error, path + " is not a serial line");
    return -1;
  }
  return fd;
}

bool Configure(int fd, int speed, const Frame& frame, const std::string& flow, std::string* error,
               bool* withoutParity) {
  // Cleared first, so a failure never leaves an old answer behind.
  if (withoutParity) *withoutParity = false;
  termios now{};
  if (tcgetattr(fd, &now) != 0) return Fail(error, "tcgetattr", errno);
  termios t = now;
  cfmakeraw(&t);
  // CLOCAL ignores the carrier line, so the port works without one; CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8;
  if (frame.bits == 8 && frame.parity != 'N') {
    t.c_cflag |= PARENB;
    if (frame.parity == 'O') t.c_cflag |= PARODD;
  }
  if (frame.stop == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Flow and speed are both checked before the first Apply, so a refused name or speed leaves the
  // line untouched.
  if (!KnownFlow(flow)) return Fail(error, "unknown flow control " + flow);
  if (flow == "RTSCTS" || flow == "RTS/CTS" || flow == "HARD" || flow == "HW") t.c_cflag |= CRTSCTS;
  if (flow == "XONXOFF" || flow == "XON/XOFF" || flow == "SOFT" || flow == "SW") t.c_iflag |= IXON | IXOFF;
  // With both at zero a read returns at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t code;
  if (!SpeedCode(speed, &code)) return Fail(error, "unsupported speed " + std::to_string(speed));
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  // A line without parity hardware (a pseudo-terminal) refuses the parity
  // bit, or takes the rest without it: its bytes go as they are.
  if (!Apply(fd, TCSANOW, t, now)) {
    if (errno != EINVAL || !(t.c_cflag & PARENB)) return Fail(error, "tcsetattr", errno);
    t.c_cflag &= ~(PARENB | PARODD);
    // If parity was the only difference, the settings now equal those in force and Apply makes no
    // call. That is how a repeated 8E1 on a pseudo-terminal succeeds.
    if (!Apply(fd, TCSANOW, t, now)) return Fail(error, "tcsetattr", errno);
  }
  termios set{};
  if (withoutParity && (t.c_cflag & PARENB) == 0 && frame.bits == 8 && frame.parity != 'N') *withoutParity = true;
  // tcsetattr reports success when it could make any of the changes, so only reading the settings
  // back shows whether the parity bit was taken.
  if (withoutParity && (t.c_cflag & PARENB) && tcgetattr(fd, &set) == 0 && !(set.c_cflag & PARENB))
    *withoutParity = true;
  return true;
}

bool SetSpeed(int fd, int speed, std::string* error) {
  speed_t code;
  if (!SpeedCode(speed, &code)) return Fail(error, "unsupported speed " + std::to_string(speed));
  termios now{};
  if (tcgetattr(fd, &now) != 0) return Fail(error, "tcgetattr", errno);
  termios t = now;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  // TCSADRAIN lets output already written leave at the old speed before the new one applies.
  if (!Apply(fd, TCSADRAIN, t, now)) return Fail(error, "tcsetattr", errno);
  return true;
}

bool SetLine(int fd, int line, bool on, std::string* error) {
  // line is a mask of TIOCM bits; these requests set or clear those bits and leave the other modem
  // lines alone.
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  if (errno == ENOTTY || errno == EINVAL) return true;
  return Fail(error, "modem line", errno);
}

}  // namespace tavro::serial
