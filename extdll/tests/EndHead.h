// A session's end message as the tests of a family compare it.
#pragma once

#include <algorithm>
#include <string>

namespace tst {

// The end message without the reason behind its code: "Session sucessful,
// DEV=1", "Session unsucessful, ERR=-10 DEV=1" or "Session unsucessful,
// DEV=1 ERR=-10" (the text up to the later of its DEV= and ERR= items).
inline std::string EndHead(const std::string& message) {
  size_t cut = std::string::npos;
  for (const char* key : {"DEV=", "ERR="}) {
    const size_t at = message.find(key);
    if (at == std::string::npos) continue;
    const size_t end = message.find(' ', at);
    if (end == std::string::npos) return message;
    cut = cut == std::string::npos ? end : std::max(cut, end);
  }
  return cut == std::string::npos ? message : message.substr(0, cut);
}

}  // namespace tst
