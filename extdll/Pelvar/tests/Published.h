// The values a Pelvar driver published, read back from its NEWOBJ= kernel
// lines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SessionHarness.h"
#include "TestDriver.h"

namespace pelvartest {

// One published value: a NEWOBJ= line of the driver.
struct Pub {
  uint32_t mid = 0;
  bool archive = false;
  bool hasValue = false;
  double value = 0;
  uint32_t time = 0;
  int attr = 0;
  int period = -1;
  std::string unit;
  std::string line;
};

inline std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 2;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find(' ', from) - from);
}

// The NEWOBJ= lines among kernel lines; the others go to *other.
inline std::vector<Pub> Parse(const std::vector<std::string>& lines, std::vector<std::string>* other = nullptr) {
  std::vector<Pub> out;
  for (const std::string& line : lines) {
    if (line.rfind("NEWOBJ=", 0) != 0) {
      if (other) other->push_back(line);
      continue;
    }
    Pub p;
    p.line = line;
    p.mid = static_cast<uint32_t>(strtoul(line.c_str() + 7, nullptr, 10));
    std::string v = Field(line, "ARC");
    p.archive = !v.empty();
    if (v.empty()) v = Field(line, "CUR");
    p.hasValue = !v.empty();
    p.value = p.hasValue ? strtod(v.c_str(), nullptr) : 0;
    p.time = static_cast<uint32_t>(strtoul(Field(line, "TM").c_str(), nullptr, 10));
    p.attr = atoi(Field(line, "ATTR").c_str());
    const std::string per = Field(line, "PERIOD");
    if (!per.empty()) p.period = atoi(per.c_str());
    p.unit = Field(line, "UNIT");
    out.push_back(p);
  }
  return out;
}

// What the driver published since the last look (its messages are taken).
inline std::vector<Pub> Published(driver& d, std::vector<std::string>* other = nullptr) {
  return Parse(tst::KernelLines(d), other);
}

// The values published under one object id.
inline std::vector<Pub> Of(const std::vector<Pub>& all, uint32_t mid) {
  std::vector<Pub> out;
  for (const Pub& p : all)
    if (p.mid == mid) out.push_back(p);
  return out;
}

}  // namespace pelvartest
