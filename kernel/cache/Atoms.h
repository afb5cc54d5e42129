// Shared atoms: numbered texts (ids 1 .. 8191, at most 1,015 characters) in
// the current-values cache, so that a text can travel as a 16-bit id through
// the post ring and the screen-message ring, and be answered in place.
#pragma once

#include <cstdint>

// Stores the text in a free slot: its id, 0 when the table is full or the
// text can't be stored.
uint16_t MyAddAtom(const char* text);
// Replaces an atom's text: the atom, or 0 when the text can't be stored or
// the id is outside 1 .. 8191. A free slot stays free.
uint16_t MySetAtom(uint16_t atom, const char* text);
// Frees the atom: 0, or the id unchanged when it is outside 1 .. 8191.
uint16_t MyDeleteAtom(uint16_t atom);
// Copies the text into buf (at most len - 1 characters and a NUL): the length
// copied. 0 and buf untouched for an id outside 1 .. 8191 or len below 1;
// buf empty for a free slot.
unsigned MyGetAtomName(uint16_t atom, char* buf, int len);
