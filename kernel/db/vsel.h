// Object-id selection sets: a bitmap of parameter ids below 0x100000 that a
// caller hands to the stored-value store in place of a single id.
#pragma once

#include <cstddef>
#include <cstdint>

// Highest id a set can hold.
constexpr uint32_t kVselMaxId = 0xFFFFF;

// Storage of one set. The bit of id i lives in bits[i / 8] under the mask
// 0x80 >> (i % 8).
struct __attribute__((packed)) selctr {
  uint32_t top;  // highest id set
  uint8_t bits[(kVselMaxId + 1) / 8 + 1];
};
static_assert(sizeof(selctr) == 0x20005);
static_assert(offsetof(selctr, bits) == 4);

class vsel {
 public:
  // An empty set of its own.
  vsel();
  // Wraps the caller's storage: nothing copied, nothing freed.
  explicit vsel(selctr* s);
  ~vsel();
  vsel(const vsel&) = delete;
  vsel& operator=(const vsel&) = delete;

  // Non-zero when `i` is in the set.
  int Test(uint32_t i) const;
  // Adds `i`; above kVselMaxId throws TsError "vsel.Set() error".
  void Set(uint32_t i);
  // The first id above `i` in the set, or 0 when there is none.
  uint32_t Next(uint32_t i) const;

  selctr* Storage() const { return s_; }

 private:
  bool owned_;
  selctr* s_;
};
