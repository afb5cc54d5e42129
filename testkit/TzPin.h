// Pins TZ for the lifetime of the guard and restores the previous value.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tk {

class TzPin {
 public:
  explicit TzPin(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TzPin() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TzPin(const TzPin&) = delete;
  TzPin& operator=(const TzPin&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tk
