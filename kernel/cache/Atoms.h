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

// A line posted to the main thread with a wait keeps its atom until the main
// thread has taken the post: a poster that stops waiting does not free it
// (its id could then be handed to a newer line that the old post would name)
// but leaves this text in it, and the main thread frees the atom when it
// takes the post or answers it. No line begins with this character.
inline constexpr char kAtomGivenUp[] = "\x01GIVEN UP";

enum class AtomGiveUp {
  kAbsent,    // the atom is free
  kAnswered,  // the answer had come: copied into buf, the atom freed
  kLeft,      // marked given up: the main thread frees it
};
// The poster's end of a wait: takes the answer (AtomAnswer) when it is there,
// else leaves the atom to the main thread marked given up.
AtomGiveUp MyGiveUpAtom(uint16_t atom, char* buf, int len);
// The main thread's answer to a line posted with a wait: written into the
// atom, or the atom freed when its poster gave up waiting. 1 when the answer
// was written, 0 when the atom was freed or is free, -1 when the text could
// not be stored.
int MyAnswerAtom(uint16_t atom, const char* text);
// At the main thread's start, before it takes a post: frees the atoms marked
// given up that no pending command line names any more (their post was
// taken by a main thread that ended before it answered). The count freed.
uint32_t FreeGivenUpAtoms();
// Whether an atom's text (as MyGetAtomName copied it) is a given-up mark.
bool AtomGivenUp(const char* text);
// The main thread's answer to a waiting line: a text that begins with
// "EXIT=", its number in *exit (when given). The line itself, still in the
// atom until the answer replaces it, may hold that word only further on (a
// name in its values), which is no answer.
inline constexpr char kAtomAnswer[] = "EXIT=";
bool AtomAnswer(const char* text, int* exit);
