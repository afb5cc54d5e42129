// A scripted meter: the far end of a driver's link (a pseudo-terminal's
// master side or an accepted loopback TCP connection) that follows a script
// of readable lines, one step each:
//
//   expect BYTES      read until BYTES came (?? matches any byte)
//   send BYTES        write BYTES; ~N inside pauses N ms (a split answer)
//   reply NAME        the bytes the last expect matched go to the test's
//                     function NAME; what it returns is sent
//   pause N           wait N ms
//   silence N         N ms in which the driver must send nothing
//   timeout N         how long later expects wait, and later writes for the
//                     driver to take bytes (default 5000 ms)
//   parity E|O|N      from now on bytes carry even, odd or no parity in
//                     bit 7 (checked and stripped on receipt)
//   hangup            end the link (the last step)
//   speed N           the line runs at N Bd now (a pseudo-terminal)
//   baud N            the driver switches the line to N Bd: waits until it
//                     flushed the line's input since the last expect began
//                     (a meter speaks at the new speed only then), and the
//                     line must then run at N Bd (a pseudo-terminal)
//   send-hdlc DEST SRC CONTROL [INFO...]    an HDLC frame (Checks.h);
//   expect-hdlc DEST SRC CONTROL [INFO...]  DEST and SRC are address bytes
//
// BYTES are tokens: "text" with C escapes (\r \n \t \\ \" \xHH \NNN),
// control names such as <STX> <ETX> <ACK>, hexadecimal 0x7EA0..., and
// check tokens computed by the meter: bcc (IEC 62056-21: exclusive-or from
// after the line's first SOH or STX), crc-x25, crc-arc, crc-modbus (two
// bytes, least significant first, from the line's start), crc-xmodem (the
// same range, most significant first), bcc-sum and bcc-sum20 (the summing
// block check of some IEC 62056-21 meters, Checks.h). A '|' token
// moves the start of the checked range to that point. '#' starts a comment.
//
// The first mismatch stops the script; report() names the line, the offset
// and the expected and received bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tk {

class ScriptedMeter {
 public:
  using Reply = std::function<std::string(const std::string& received)>;

  // Parses the script; a line it cannot read throws std::invalid_argument
  // naming the line.
  explicit ScriptedMeter(const std::string& script);
  ~ScriptedMeter();  // stops a script still running
  ScriptedMeter(const ScriptedMeter&) = delete;
  ScriptedMeter& operator=(const ScriptedMeter&) = delete;

  // The function of a reply step.
  void On(const std::string& name, Reply fn);

  // Plays the script on fd on the calling thread (a TcpPeer's serve
  // function); hangup ends the link (default: shutdown of a socket).
  bool Play(int fd, std::function<void()> hangup = nullptr);
  // Plays on a thread of its own.
  void Start(int fd, std::function<void()> hangup = nullptr);
  // Waits until the script ended: true when it ran to its end. After
  // timeoutMs the script is stopped and its end awaited.
  bool Wait(int timeoutMs = 30000);
  // Ends a running script (its result is a failure unless it had ended);
  // one not yet started ends at once and never plays.
  void Stop();

  bool ok() const;
  bool finished() const;
  // True while nothing moves on the link until the driver acts or time
  // passes: the meter waits for bytes in an expect (a silence or a pause is
  // not quiet: its end comes in real time) or its script has ended, it has
  // read every byte the driver gave the link, and the driver has taken every
  // byte the meter wrote. `taken` and `given` read the driver's own counts
  // of bytes taken from and given to the link (on the driver's side of any
  // reader thread or kernel queue); they are read while the meter stands
  // still, `taken` first. No byte on its way is ever missed: a count is
  // raised before the bytes are written, and a byte is taken only when the
  // other side's code has it.
  bool Quiet(const std::function<uint64_t()>& taken, const std::function<uint64_t()>& given) const;
  // Bytes the script took from the link (read and handled), and bytes the
  // meter wrote to it (counted before the write). Once the script ended and
  // the driver is done, the driver gave nothing beyond the script exactly
  // when its count of bytes given is BytesRead().
  uint64_t BytesRead() const { return read_.load(); }
  uint64_t BytesWritten() const { return written_.load(); }
  // Empty when the script ran to its end, else what went wrong.
  std::string report() const;
  // Every byte received (parity stripped).
  std::string received() const;

  // Bytes as "02 31 ..", for reports.
  static std::string HexOf(const std::string& bytes);
  // ---- script tokens of binary data (OE-22 tests)
  // Bytes as one hexadecimal token "0x0231.." of a script line; empty for none.
  static std::string HexToken(const std::string& bytes);

  struct Element;
  struct Step;

 private:
  bool Run(int fd, const std::function<void()>& hangup);
  bool Fail(const std::string& text);
  // Next byte from the link within the deadline (steady microseconds): 1, 0
  // time-out, -1 closed or stopped. While it waits the meter stands still
  // unless `still` is false.
  int Next(int fd, int64_t deadline, unsigned char* byte, bool still = true);
  // One read from the link into pending_ within the deadline: 1, 0
  // time-out, -1 closed or stopped. A pseudo-terminal in packet mode gives
  // its status bytes apart: a flush of the line's input is counted.
  int ReadMore(int fd, int64_t deadline, bool still);
  // The line's speed is `baud`; else false with the report.
  bool Speed(int fd, const Step& s);
  bool Expect(int fd, const Step& s, std::string* matched);
  bool Send(int fd, const Step& s, const std::string& extra);
  // Writes every byte: "" once written, else why not (the link ended, a
  // stop, or the driver took nothing for as long as an expect waits).
  std::string Write(int fd, const std::string& bytes);

  std::vector<Step> steps_;
  std::map<std::string, Reply> replies_;
  char parity_ = 'N';
  int timeoutMs_ = 5000;
  std::string pending_;  // received, not yet matched
  bool packets_ = false;  // a pseudo-terminal in packet mode (for baud steps)
  uint64_t flushes_ = 0;  // of the line's input, by the driver
  uint64_t flushesAtExpect_ = 0;  // when the last expect began
  std::string parityError_;
  int stopPipe_[2] = {-1, -1};
  // Odd while the meter stands still: it waits in an expect, or its script
  // ended; every change of state moves it on.
  std::atomic<uint64_t> still_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};

  mutable std::mutex m_;
  std::condition_variable done_;
  bool started_ = false;
  bool finished_ = false;
  bool ok_ = false;
  std::string report_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tk
