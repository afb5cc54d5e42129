// A session's end message as the tests of a family compare it.
#pragma once

#include <string>

namespace tst {

// The end message without the reason behind its code: "Session sucessful,
// DEV=1" or "Session unsucessful, DEV=1 ERR=-10".
inline std::string EndHead(const std::string& message) {
  const size_t err = message.find(" ERR=");
  if (err == std::string::npos) return message;
  const size_t end = message.find(' ', err + 5);
  return end == std::string::npos ? message : message.substr(0, end);
}

}  // namespace tst
