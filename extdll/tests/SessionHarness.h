// A stand-in for the kernel around a driver that runs whole sessions in a
// test: the port broker lends one port whose link the test names (a
// pseudo-terminal registered as COM7, or a loopback TCP server where a
// scripted meter answers), the period functions, and the information lines
// GetSPS gives for objects (PERIOD, LASTT ...).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Peers.h"
#include "TestKit.h"
#include "devface.h"

namespace tst {

class SessionKernel {
 public:
  SessionKernel();  // installs itself as the kernel services
  ~SessionKernel();  // removes them
  SessionKernel(const SessionKernel&) = delete;
  SessionKernel& operator=(const SessionKernel&) = delete;

  // The link the broker's ATModemStr answers.
  void Link(const std::string& link);
  // A serial line to the pseudo-terminal (registered as COM7).
  void LinkPty(const tk::Pty& pty, const std::string& params = "SPEED=9600,FRAME=8N1,FLOW=NONE");
  void LinkTcp(int port);
  // The information line of a kernel object (GetSPS kind -1), for example
  // "PERIOD=1 LASTT=1700000000"; an object without one has no line.
  void Object(uint32_t objid, const std::string& line);
  // The port record's line (GetSPS kind -4); by default a direct serial
  // line at 9600 Bd ("USE=N SPEED=9600"), "USE=M" a modem, "USE=L" TCP.
  void Port(const std::string& line);

  // Opens the port of the driver for the device as a session does: 1, or
  // the session error (the text in the driver's last error).
  static int Open(driver& d, _devdef* dev);

  int allocs() const;
  int deallocs() const;

  // The period functions the stand-in binds: local days, months, quarters,
  // years, weeks (Monday) and operational days (from kCalcDayHour), or a
  // length in seconds.
  static uint32_t ReduceSecond(uint32_t t, int period, int shift);
  static constexpr int kCalcDayHour = 10;

 private:
  static SessionKernel* current_;
  static int AllocPort2(void*, void*, uint32_t, PortDisconnect_t, void*);
  static int DeallocPort(void*, int);
  static void ATModemStr(char* out, const char*, const char*, void*, int, int outLen);
  static int GetSPS(intptr_t id, int kind, char* buf, int len);

  mutable std::mutex m_;
  std::string link_;
  std::map<uint32_t, std::string> objects_;
  std::string port_ = "MODEM=3 PORT=1 MODE=T USE=N SPEED=9600 SHARE=0 AVGOPEN=0 MAXOPEN=0";
  int allocs_ = 0, deallocs_ = 0;
  tk::TempDir dir_;
  tk::EnvGuard registry_;
};

}  // namespace tst
