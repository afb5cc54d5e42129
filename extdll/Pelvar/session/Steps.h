// Helpers shared by the session steps by device type.
#pragma once

#include <cstdint>

#include "../Pelvar.h"

namespace steps {

// The session is in IEC 62056-21 programming mode.
inline bool ProgMode(const PelvarPlc* p) { return p->optionSelect[2] == '1'; }
// The IEC 1142 and NIK chains go on over an absent or unreadable object.
inline bool Ok(int r) { return r > 0 || r == -17 || r == -18; }
// A six-byte OBIS code.
struct Obis {
  unsigned char b[6];
  Obis(int a, int bb, int c, int d, int e, int f)
      : b{static_cast<unsigned char>(a), static_cast<unsigned char>(bb), static_cast<unsigned char>(c),
          static_cast<unsigned char>(d), static_cast<unsigned char>(e), static_cast<unsigned char>(f)} {}
  const unsigned char* data() const { return b; }
};
uint32_t Now();
// The kernel's period functions (the identity and 0 without a kernel).
uint32_t Reduce(uint32_t t, int period, int shift);
int Index(uint32_t t, int period);
// Marks done every pending job the predicate picks (under the lock); the count.
int DropJobs(PelvarDriver* d, PelvarPlc* p, bool (*pick)(uint32_t id));
// Empties the queue and clears the kernel-jobs flag (under the lock).
void ClearJobs(PelvarDriver* d, PelvarPlc* p);
void SetReq(PelvarDriver* d, _devdef* dev, uint16_t set, uint16_t clear);

}  // namespace steps
