// Pins TZ for the lifetime of the guard and restores the previous value.
#pragma once

#include <cstdio>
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

// A fixed zone (no summer time) that puts the local clock at `hour`:20
// now: a test of a day that does not start at midnight (the gas day) runs
// on either side of its start hour, whatever hour the machine's clock shows,
// with 40 minutes before the local hour changes.
inline std::string ZoneAtHour(int hour) {
  const long now = static_cast<long>(std::time(nullptr) % 86400);
  long ahead = ((hour * 3600L + 20 * 60L - now) % 86400 + 86400) % 86400;  // local minus UTC
  if (ahead > 43200) ahead -= 86400;
  const long west = ahead < 0 ? -ahead : ahead;  // the offset's size; POSIX counts west of UTC
  char zone[32];
  std::snprintf(zone, sizeof zone, "TST%s%02ld:%02ld:%02ld", ahead > 0 ? "-" : "", west / 3600, west % 3600 / 60,
                west % 60);
  return zone;
}

}  // namespace tk
