// Waiting on a 32-bit word that other threads or processes (the word may lie
// in shared memory) change and announce: the Linux futex.
#pragma once

#include <cstdint>

namespace ts {

// Sleeps while *word holds `expected`, at most timeoutMs (kForever: no
// limit); it may also return early, so callers look at the word again.
constexpr uint32_t kForever = UINT32_MAX;
void WordWait(uint32_t* word, uint32_t expected, uint32_t timeoutMs);
// Wakes up to `count` waiters of the word (all by default).
void WordWake(uint32_t* word, int count = INT32_MAX);

}  // namespace ts
