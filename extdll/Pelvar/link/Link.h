// The Pelvar link layer: check sums of the meter protocols, the log
// renderings of HDLC control bytes and frames, and the session abort a lost
// link raises. The send buffer itself is PelvarDriver's (Say, SendBCC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "TsError.h"
#include "devface.h"

// Raised when a frame is to be transmitted on a port that is not connected;
// the poll loop ends the session with -9 and this text.
class LinkLost : public TsError {
 public:
  LinkLost();
};

// CRC-16/ARC: reflected 0xA001, start 0, no final exclusive-or.
uint16_t CRC_A001(const unsigned char* data, int n);
// CRC-16/MODBUS: reflected 0xA001, start 0xFFFF.
uint16_t CheckCRC(const unsigned char* data, int n);
// The 256 steps of CRC-16/XMODEM (0x1021, most significant bit first).
extern const uint16_t Crc16Table[256];
// One table-driven step of CRC-16/XMODEM.
uint16_t UpdateCrc(unsigned char byte, uint16_t crc);
// The HDLC FCS-16 is the framework's crc16 (devface.h).

// The most a multi-block answer (a device's data set) may hold.
constexpr size_t kDataSetCap = 16u << 20;
// The longest answer a meter may give to one request of a kind, in data
// bytes and in blocks (each acknowledged, each with the meter's turnaround):
// the answer's one deadline is reckoned from it at the line's speed, and an
// answer that goes past either count is refused. A long profile is read as
// many such answers.
struct AnswerSize {
  size_t bytes;
  int blocks;
};
// A register readout: up to 1,600 data sets of at most 70 characters
// (address, value, unit, brackets, CR LF), all the registers with their
// stored billing sets.
constexpr AnswerSize kReadoutAnswer{128u << 10, 64};
// A day of load profile: 1,440 one-minute records of a status and eight
// channels, at most 180 characters each.
constexpr AnswerSize kProfileDayAnswer{256u << 10, 128};
// The longest answer to a profile request from `from` to `to` (seconds):
// a day's for each day the range spans, at least one.
AnswerSize ProfileAnswer(uint32_t from, uint32_t to);
// The longest turnaround of a meter between an acknowledgement and its next
// block (IEC 62056-21 response time).
constexpr uint32_t kTurnaroundMs = 1500;
// The deadline of an answer of `size` after waits of `waitMs`, at the line's
// speed.
uint32_t AnswerDeadline(driver& d, uint32_t waitMs, const AnswerSize& size);

// An answer frame of the gas computers' binary protocols (FLOWTEK, the OE
// bus) into frame (256 bytes hold any): the bytes before its first 0x55
// are dropped, the length byte at lengthAt tells its end. Reads of readMs
// (pauseMs before each) for at most 100 s. The frame's length; -8 when it
// does not come whole in time, -4 for a length byte below minLength, or a
// failed read's result.
struct Frame55 {
  int lengthAt;
  int minLength;
  uint32_t readMs;
  uint32_t pauseMs;
};
class PelvarDriver;
int WaitFrame55(PelvarDriver& d, _devdef* dev, const Frame55& shape, unsigned char* frame);
// The most WaitFrame55 waits for a frame of that shape.
uint32_t Frame55Ms(const Frame55& shape);

// A millisecond tick for waits and the last-write time, of the injectable
// clock (a test's clock runs the waits).
uint32_t LinkMs();

// The position after the leading decimal digits of text.
char* Pass(char* text);

// Log text of an HDLC control byte; returns out (room for 64 bytes).
char* PrintCmd(unsigned char control, char* out);
// A zero-terminated frame for the log: bit 7 cleared, control bytes by
// name; out always terminated within room. The characters written.
int PrepareString(const char* in, char* out, int room);
