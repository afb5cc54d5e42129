// A driver on the link to a scripted meter as a test clock sees it: nothing
// moves until time passes while the driver's port is up (or closed, not on
// its way up or down), the meter waits in an expect (or has ended), and
// each side has taken every byte the other wrote since the meter came. Such
// a test's clock:
//
//   tst::MeterLine line{d};
//   tk::MeterClock clock{[this] { return line.Quiet(); }};
//
// and line.Follow(meter) before the driver talks to the meter.
#pragma once

#include <cstdint>
#include <mutex>

#include "ScriptedMeter.h"
#include "devface.h"

namespace tst {

class MeterLine {
 public:
  explicit MeterLine(driver& d) : d_(d) {}
  // Follows the meter from now on (its script not started, or the driver
  // not yet talking to it); nullptr: never quiet again (a fixture's end,
  // before the meter or the driver goes).
  void Follow(const tk::ScriptedMeter* meter) {
    std::lock_guard<std::mutex> g(m_);
    meter_ = meter;
    taken0_ = d_.bytesTaken;
    given0_ = d_.bytesGiven;
  }
  // Bytes the driver gave the link since the meter came: once the driver is
  // done and the script ended, the meter's BytesRead() unless the driver
  // sent more than the script took.
  uint64_t Given() const {
    std::lock_guard<std::mutex> g(m_);
    return d_.bytesGiven - given0_;
  }
  bool Quiet() const {
    std::lock_guard<std::mutex> g(m_);
    // While the port opens or closes, the driver waits for the link's
    // thread, not for the meter; with the port closed it waits for nothing.
    const uint16_t port = d_.portState;
    if (!meter_ || (port != PORT_CONNECTED && port != PORT_CLOSED)) return false;
    return meter_->Quiet([this] { return d_.bytesTaken - taken0_; }, [this] { return d_.bytesGiven - given0_; });
  }

 private:
  driver& d_;
  mutable std::mutex m_;
  const tk::ScriptedMeter* meter_ = nullptr;
  uint64_t taken0_ = 0, given0_ = 0;
};

}  // namespace tst
