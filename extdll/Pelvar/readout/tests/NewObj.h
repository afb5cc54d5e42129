// The values a Pelvar device published as NEWOBJ lines, read back for
// tests: object, name, unit, period, current or archive value and time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tst {

struct NewObj {
  uint32_t mid = 0;
  std::string name, unit;
  int period = -1;
  bool archive = false;
  bool hasValue = false;  // no-value markers carry none
  double value = NAN;
  uint32_t time = 0;
};

inline std::vector<NewObj> NewObjs(const std::vector<std::string>& lines) {
  std::vector<NewObj> out;
  for (const std::string& l : lines) {
    if (l.rfind("NEWOBJ=", 0) != 0) continue;
    auto field = [&l](const char* key) -> std::string {
      size_t p = l.find(key);
      if (p == std::string::npos) return "";
      p += std::string(key).size();
      if (l[p] == '"') return l.substr(p + 1, l.find('"', p + 1) - p - 1);
      return l.substr(p, l.find(' ', p) - p);
    };
    NewObj v;
    v.mid = static_cast<uint32_t>(strtoul(l.c_str() + 7, nullptr, 10));
    v.name = field(" NAME=");
    v.unit = field(" UNIT=");
    if (l.find(" PERIOD=") != std::string::npos) v.period = atoi(field(" PERIOD=").c_str());
    const std::string cur = field(" CUR="), arc = field(" ARC=");
    v.archive = !arc.empty();
    v.hasValue = !cur.empty() || !arc.empty();
    if (v.hasValue) v.value = atof((v.archive ? arc : cur).c_str());
    v.time = static_cast<uint32_t>(strtoul(field(" TM=").c_str(), nullptr, 10));
    out.push_back(v);
  }
  return out;
}

}  // namespace tst
