// Memory of the machine.
#pragma once

#include <cstdint>

namespace ts {

// Physical memory available to new work, in bytes (MemAvailable; free pages
// when the kernel does not report it).
uint64_t AvailablePhysicalMemory();

}  // namespace ts
