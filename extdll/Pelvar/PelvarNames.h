// The Pelvar driver's parameter catalogue: the object name, unit and period
// of a register (group << 16 | index) per internal device type, and the
// table of ELVIN multimeter quantities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pelvarnames {
  uint16_t type;  // internal device type (a DevTypes code)
  uint32_t code;  // register group << 16 | index
  std::string name;  // "group//object"
  const char* unit;  // "" none
  int32_t period;  // 0 current, 1 day, 2 month, else seconds (ReduceSecond codes)
};

constexpr uint32_t kPelvarEndCode = 0xFFFFFFFFu;
constexpr int kPelvarNameRows = 338;
// kPelvarNameRows rows grouped by type, then the end row (type 0, code
// kPelvarEndCode, "Unknown parameter name", no unit, period 0).
const std::vector<pelvarnames>& PelvarNames();
// The first row of (type, code); types 8, 12, 13 and 35 use the rows of
// type 7. The end row when none matches.
const pelvarnames* GetPelvarName(uint16_t type, uint32_t code);

struct tCodePrm {
  const char* name;
  uint16_t code;  // register code
  double scale;
  const char* unit;  // "" none
};
constexpr int kCodePrmRows = 52;
// kCodePrmRows rows, then the end row (code 0, "Unknown", scale 1, no unit).
extern const tCodePrm CodePrm[kCodePrmRows + 1];
// The row of the register code, or the end row.
const tCodePrm* FindCodePrm(uint16_t code);
