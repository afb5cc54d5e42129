// The end of a device's session beyond its one message (driver::SessionEnd):
// the result it ends with, and the other devices of a port whose requests a
// failed session withdraws.
#pragma once

#include <cstdint>

#include "devface.h"

namespace session_ends {

// The result the device's session ends with when it ends now with `result`
// (what driver::SessionEnd sends): a stated reason fails a success.
int Result(driver* d, _devdef* dev, int result);

// After the failed session of `failed` that withdraws every request on the
// port: clears every device's request bits and the keep-open flag, and each
// other device that held one of `asked` (a session it waited for) ends its
// own session with 101 and `code`, "not polled, device <id> failed: <the
// driver's last error>".
void WithdrawRequests(driver* d, _devdef* failed, int code, uint16_t asked);

}  // namespace session_ends
