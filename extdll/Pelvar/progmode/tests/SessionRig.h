// Whole sessions of meters in programming mode on a pseudo-terminal: the
// poll thread runs the start reads, the stored and current values and the
// session end against a scripted meter, the meter signed on as the session
// opener leaves it or by the opener itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PollSession.h"
#include "ProgFixture.h"


namespace pm {

// A meter the opener signed on in programming mode; with type 0 the
// session opener itself signs it on.
class SignedOn : public PelvarDriver {
 public:
  int OpenDev(_devdef* dev, char c) override {
    if (type == 0) return PelvarDriver::OpenDev(dev, c);
    PelvarPlc* p = Plc(dev);
    p->type = type;
    Copy(p->optionSelect, sizeof p->optionSelect, "051\r\n");
    p->sessionOpen = 1;
    return 1;
  }
  uint32_t type = 0;
};

inline const std::string kClose = "expect <SOH> \"B0\" <ETX> bcc\n";

// The driver on the poll thread, its device and the meter.
class SessionRig : public RigOf<SignedOn> {
 public:
  // One session of the device asking for `req` on the meter's script: the
  // session's result line.
  std::string Session(const std::string& devstr, uint32_t type, uint16_t req, uint32_t readPtr,
                      const std::string& script) {
    Device(devstr, type);
    d.type = signedOn ? type : 0;
    StartMeter(script);
    {
      ExtLock g(&d, __LINE__);
      dev->readPtr = readPtr;
      dev->req = req;
      dev->walk = walk;  // what the kernel keeps beside the pointer
    }
    const std::string result = PollSession(d, &messages);
    EXPECT_TRUE(meter->Wait(2000)) << meter->report();
    return result;
  }
  // The values published, the standard objects left out.
  std::vector<Value> Published() { return PublishedValues(messages); }

  std::vector<std::pair<uint32_t, std::string>> messages;
  bool signedOn = true;  // false: the session opener signs the meter on
  WalkState walk;  // handed to the session with the read pointer
};

// The sign-on of a meter in programming mode: its identification line and
// the option select at 9600 Bd; the rest of the session in even parity.
inline std::string SignOn(const std::string& ident) {
  return "parity E\nexpect \"/?!\\r\\n\"\nsend \"" + ident + "\\r\\n\"\nexpect <ACK> \"051\\r\\n\"\n";
}

}  // namespace pm
