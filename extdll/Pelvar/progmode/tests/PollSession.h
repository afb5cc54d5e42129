// A whole session on the poll thread for the tests of meters in
// programming mode: the thread runs until a session's result line came.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EndHead.h"
#include "ProgFixture.h"
#include "times.h"

namespace pm {

using Messages = std::vector<std::pair<uint32_t, std::string>>;

// Runs the driver's poll thread until a session ends (at most 30 s), every
// message appended to `messages`; then stops it. The result line.
inline std::string PollSession(PelvarDriver& d, Messages* messages) {
  return tst::EndHead(tst::RunSession(d, DLLTask, messages));
}

// Runs the stored-values step of the device on a thread of its own (the one
// that drives the link) while this thread takes the messages, every message
// appended to `messages`: the step's result.
inline int StoredStep(PelvarDriver& d, _devdef* dev, Messages* messages) {
  std::atomic<bool> done{false};
  int r = 0;
  std::thread step([&] {
    r = d.StoredValues(dev, 1);
    done.store(true);
  });
  for (bool last = false; !last;) {
    last = done.load();
    for (auto& m : tst::Drain(d)) messages->push_back(std::move(m));
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  step.join();
  return r;
}

// The values published in the messages, the standard objects left out.
inline std::vector<Value> PublishedValues(const Messages& messages) {
  std::vector<Value> out;
  std::vector<std::string> lines;
  for (const auto& [type, text] : messages)
    if (type == MSG_KERNEL) lines.push_back(text);
  for (const Value& v : Rig::Values(lines))
    if (v.mid < 500 || v.mid > 510) out.push_back(v);
  return out;
}

}  // namespace pm
