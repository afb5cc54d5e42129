// The read pointers the kernel keeps for its devices: where a device's walk
// over its stored data got to. A driver instance lives for one session; the
// driver reports each move of its pointer ("READPTR=<device> TM=<time>"),
// the kernel keeps it in the settings store and hands it to the next
// session of the device, whichever process opens it.
//
// A pointer is kept with the serial number of the device it belongs to: a
// device deleted and made again under the same id with another meter does
// not inherit the old meter's pointer.
#pragma once

#include <cstdint>
#include <string>

// The pointer kept for the device with that serial number; 0 when none (or
// when the one kept belongs to another meter that had the id).
uint32_t KeptReadPointer(uint32_t devId, const std::string& serial);
// Keeps `t` for the device when it lies after the one kept for the same
// serial number (a pointer only moves on); the check and the write are one
// step under the store's lock, so that processes that keep pointers at once
// never move one back. 1 kept or already there, 0 when the store could not
// be written.
int KeepReadPointer(uint32_t devId, const std::string& serial, uint32_t t);
