// How `tesmora poll` waits for its devices' sessions: until each session has
// ended on its own (message 100 done, 101 failed), with a cap derived from
// the devices' time-outs for a driver that never ends one.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "KeyText.h"

namespace poll_wait {

// The port's open wait and the longest window a driver gives a session
// (two minutes each).
constexpr uint32_t kOpenWaitS = 120;
constexpr uint32_t kSessionWindowS = 120;

// The number of KEY= in a device string (its last pair of that key, any
// case, as the driver framework reads it), or `dflt`; a string the reader
// refuses gives `dflt` (the driver refuses it as well).
inline long Key(const std::string& devstr, const char* key, long dflt) {
  std::vector<char> copy(devstr.begin(), devstr.end());
  copy.push_back(0);
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  if (KeySyntax(copy.data(), pairs.data(), static_cast<int>(pairs.size()), kKeyDeviceString) < 0) return dflt;
  long value = dflt;
  for (const KeyPar* p = pairs.data(); p->key; ++p) {
    if (strcasecmp(p->key, key) != 0) continue;
    char* end = nullptr;
    const long v = strtol(p->value, &end, 10);
    if (end != p->value) value = v;
  }
  return value;
}

// Seconds to wait for the sessions of the devices: the open wait, then for
// each device its answer time-out (RESP, ms) times its count of time-outs
// (TOUTCNT), at least a session window.
inline uint32_t CapSeconds(const std::vector<std::string>& devstrs) {
  uint64_t cap = kOpenWaitS;
  for (const std::string& s : devstrs) {
    const long resp = std::clamp(Key(s, "RESP", 7000), 0L, 3600000L);
    const long count = std::clamp(Key(s, "TOUTCNT", 20), 1L, 1000L);
    cap += std::max<uint64_t>(kSessionWindowS, static_cast<uint64_t>(resp) * static_cast<uint64_t>(count) / 1000);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(cap, 7 * 86400));
}

// The device an end message names ("DEV=<id>" at a word start), or -1 when
// it names none (a driver that ends one session for all its devices).
inline long EndDevice(const std::string& text) {
  for (size_t at = text.find("DEV="); at != std::string::npos; at = text.find("DEV=", at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ',' && text[at - 1] != '\t') continue;
    char* end = nullptr;
    const long id = strtol(text.c_str() + at + 4, &end, 10);
    if (end != text.c_str() + at + 4 && id >= 0) return id;
  }
  return -1;
}

struct Outcome {
  int ended = 0;
  int failed = 0;
  bool capReached = false;
  bool broken = false;  // the session's messages could not be read
  int stopped = 0;      // the signal that ended the wait, 0 for none
  std::set<long> endedDevs;  // the devices whose end messages named them
  std::map<long, int> askedAgain;  // devices asked again after a withdrawal, and how often
};

// Whether an end message is that of a device whose request another device's
// failure withdrew ("not polled, device <id> failed"): it was not read.
inline bool Withdrawn(const std::string& text) { return text.find(" not polled, device ") != std::string::npos; }

// Counts one message into `o`: an end (100, 101) of a device not counted
// yet (or one naming none) counts one; with `polled`, one naming another
// device counts nothing.
// With `again` (asks a device once more), a device whose request was
// withdrawn is asked again and not counted, as often as there are devices
// polled (each withdrawal is another device's own failure).
inline void Count(Outcome& o, int code, const std::string& text, const std::set<long>* polled,
                  const std::function<void(long dev)>& again = nullptr) {
  if (code != 100 && code != 101) return;
  const long dev = EndDevice(text);
  if (dev >= 0 && polled && !polled->count(dev)) return;
  if (again && code == 101 && dev >= 0 && Withdrawn(text) && !o.endedDevs.count(dev) &&
      o.askedAgain[dev] < static_cast<int>(polled ? polled->size() : 1)) {
    ++o.askedAgain[dev];
    again(dev);
    return;
  }
  if (dev >= 0 && !o.endedDevs.insert(dev).second) return;
  ++o.ended;
  if (code == 101) ++o.failed;
}

// Takes the session's messages (`next`: 1 a message, 0 none yet, below 0
// the session is gone) and shows them until `devices` devices ended their
// sessions, `capS` seconds passed on the framework's clock, or *stop (a
// signal number) is set. Devices are counted, not messages: an end message
// that names a device already ended (a driver that scans again while the
// request stays) counts no further; one that names none counts as one.
// With `polled` (the ids of the devices polled) an end that names another
// device (one the driver serves beside them, inactive or not asked) counts
// nothing.
inline Outcome Wait(int devices, uint32_t capS, const std::function<int(int* code, std::string* text)>& next,
                    const std::function<void(int code, const std::string& text)>& show,
                    const volatile sig_atomic_t* stop = nullptr, const std::set<long>* polled = nullptr,
                    const std::function<void(long dev)>& again = nullptr) {
  Outcome o;
  const uint64_t capMs = uint64_t{capS} * 1000;
  const uint64_t t0 = ts::GetClock().MonotonicMs();
  while (o.ended < devices) {
    if (stop && *stop) {
      o.stopped = *stop;
      break;
    }
    if (ts::GetClock().MonotonicMs() - t0 >= capMs) {
      o.capReached = true;
      break;
    }
    int code = 0;
    std::string text;
    const int r = next(&code, &text);
    if (r < 0) {
      o.broken = true;
      break;
    }
    if (r == 0) {
      ts::SleepMs(50);
      continue;
    }
    show(code, text);
    Count(o, code, text, polled, again);
  }
  return o;
}

// After a stop, once the driver stopped and ended the device sessions under
// way: takes what the session still holds (those ends among it) until
// nothing is left, the session is gone (-5) or `capMs` passed. A pump broken
// by the server's stop (-1) has handed its values over and goes on.
inline void Finish(Outcome& o, uint32_t capMs, const std::function<int(int* code, std::string* text)>& next,
                   const std::function<void(int code, const std::string& text)>& show,
                   const std::set<long>* polled = nullptr) {
  const uint64_t t0 = ts::GetClock().MonotonicMs();
  int broken = 0;
  while (ts::GetClock().MonotonicMs() - t0 < capMs) {
    int code = 0;
    std::string text;
    const int r = next(&code, &text);
    if (r == 0 || r == -5 || r < -1) break;
    if (r < 0) {
      if (++broken > 1000) break;  // values keep coming: the close drains the rest
      continue;
    }
    show(code, text);
    Count(o, code, text, polled);
  }
}

}  // namespace poll_wait
