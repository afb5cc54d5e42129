// Object-id selection sets.
#include "db/vsel.h"

#include <cstdlib>

#include "TsError.h"

namespace {
const uint8_t kMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
}

// Zeroed memory is already a valid empty set, with top 0 and no bits.
vsel::vsel() : owned_(true), s_(static_cast<selctr*>(std::calloc(1, sizeof(selctr)))) {
  if (!s_) throw TsError("vsel: no memory");
}

vsel::vsel(selctr* s) : owned_(false), s_(s) {}

vsel::~vsel() {
  if (owned_) std::free(s_);
}

int vsel::Test(uint32_t i) const {
  // A borrowed set may claim a higher top than its bitmap holds.
  if (!s_ || i > s_->top || i > kVselMaxId) return 0;
  return s_->bits[i >> 3] & kMask[i & 7];
}

void vsel::Set(uint32_t i) {
  if (i > kVselMaxId) throw TsError("vsel.Set() error");
  // The top only ever rises; Test and Next ignore bits above it.
  if (i > s_->top) s_->top = i;
  s_->bits[i >> 3] |= kMask[i & 7];
}

// The search starts above i, so id 0 is never returned and 0 can mean that none is left.
uint32_t vsel::Next(uint32_t i) const {
  if (!s_) return 0;
  const uint32_t last = s_->top < kVselMaxId ? s_->top : kVselMaxId;
  // The test id > i ends the loop if i + 1 wraps to 0.
  for (uint32_t id = i + 1; id <= last && id > i; ++id) {
    // Skip empty bytes whole.
    if ((id & 7) == 0 && s_->bits[id >> 3] == 0) {
      // The loop's own step adds the eighth: from 8 to 15, then 16.
      id += 7;
      continue;
    }
    if (s_->bits[id >> 3] & kMask[id & 7]) return id;
  }
  return 0;
}
