// Serial lines through termios: raw bytes, the speed, frame and flow control
// of a link string, and the DTR and RTS lines.
#pragma once

#include <string>

#include "LinkString.h"

namespace tavro::serial {

// The device of port number com: the value "COM<n>" of the settings key
// "SOFTWARE\Tavro", else /dev/ttyS<n-1>.
std::string DevicePath(int com);
// A file descriptor in raw mode (non-blocking), or -1 with the reason.
int Open(const std::string& path, std::string* error);
// Speed, frame and flow control. A 7-bit frame keeps the line at eight bits
// and leaves the parity bit to the caller. Only what differs from the
// settings in force is set; a line that refuses a parity bit (a
// pseudo-terminal) runs without it, and *withoutParity (when given) says so.
bool Configure(int fd, int speed, const Frame& frame, const std::string& flow, std::string* error,
               bool* withoutParity = nullptr);
bool SetSpeed(int fd, int speed, std::string* error);
// Raises or drops a modem line (TIOCM_DTR, TIOCM_RTS). A device without
// modem lines (a pseudo-terminal) has nothing to set: true.
bool SetLine(int fd, int line, bool on, std::string* error);
// Flow control names: "NONE", "RTSCTS", "XONXOFF" and their usual spellings.
bool KnownFlow(const std::string& flow);

}  // namespace tavro::serial
