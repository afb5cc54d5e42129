// The read pointers the kernel keeps for its devices: where a device's walk
// over its stored data got to. A driver instance lives for one session; the
// driver reports each move of its pointer ("READPTR=<device> TM=<time>"),
// the kernel keeps it in the settings store and hands it to the next
// session of the device, whichever process opens it.
#pragma once

#include <cstdint>

// The pointer kept for the device; 0 when none.
uint32_t KeptReadPointer(uint32_t devId);
// Keeps `t` for the device when it lies after the one kept (a pointer only
// moves on). 1 kept or already there, 0 when the store could not be written.
int KeepReadPointer(uint32_t devId, uint32_t t);
