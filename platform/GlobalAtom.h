// Global atoms of one installation (instance): a table of counted names in
// shared memory, numbered from 0xC000 like the system's global atom table.
// Names are compared ignoring ASCII case and hold 1..255 characters.
#pragma once

#include <cstdint>

namespace ts {

// Adds a reference to the atom of that name (making it when new); 0 on failure.
uint16_t GlobalAddAtom(int instance, const char* name);
// The atom of that name; 0 when there is none.
uint16_t GlobalFindAtom(int instance, const char* name);
// Drops one reference (the atom goes with the last); 0 when done, else atom.
uint16_t GlobalDeleteAtom(int instance, uint16_t atom);
// Copies the atom's name into buf (NUL-terminated, cut to size - 1); the
// number of characters copied, 0 when there is no such atom.
uint32_t GlobalGetAtomName(int instance, uint16_t atom, char* buf, int size);

}  // namespace ts
