// What the opener's files share.
#pragma once

#include <cstring>

#include "devface.h"

// Shows the bytes [from, to) of the driver's send buffer (a password and
// what is made of it) and the rest of the frame after them, whose check
// would test a guessed password, as '*' in frame traces while it lives.
class SecretShown {
 public:
  SecretShown(driver& d, int from, int to) : d_(d) {
    const int n = to - from;
    if (n <= 0 || n > static_cast<int>(sizeof d.gateSecret)) return;
    memcpy(d_.gateSecret, d.sendBuf + from, static_cast<size_t>(n));
    d_.gateSecretLen = n;
    d_.gateSecretToEnd = true;
  }
  ~SecretShown() {
    memset(d_.gateSecret, 0, sizeof d_.gateSecret);
    d_.gateSecretLen = 0;
    d_.gateSecretToEnd = false;
  }
  SecretShown(const SecretShown&) = delete;
  SecretShown& operator=(const SecretShown&) = delete;

 private:
  driver& d_;
};
