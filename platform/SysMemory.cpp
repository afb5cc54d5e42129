// Memory of the machine, from /proc/meminfo.
#include "SysMemory.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ts {

// Without a MemAvailable line, free pages times page size stand in. sysconf gives -1 for what it
// can't tell, so both are checked before the unsigned product; failure ends as 0.
uint64_t AvailablePhysicalMemory() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return uint64_t{kb} * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

}  // namespace ts
