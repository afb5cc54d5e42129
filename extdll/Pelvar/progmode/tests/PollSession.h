// A whole session on the poll thread for the tests of meters in
// programming mode: the thread runs until a session's result line came.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ProgFixture.h"
#include "times.h"

namespace pm {

using Messages = std::vector<std::pair<uint32_t, std::string>>;

// Runs the driver's poll thread until a session ends (at most 30 s), every
// message appended to `messages`; then stops it. The result line.
inline std::string PollSession(PelvarDriver& d, Messages* messages) { return tst::RunSession(d, DLLTask, messages); }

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
