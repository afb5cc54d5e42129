// Checks of a key=value line read by KeyText's reader, against what its
// kind of line holds (implemented beside the reader, KeyText.cpp).
#pragma once

#include <string>
#include <vector>

#include "KeyText.h"

// Checks a parsed line against the keys its kind reads: "" when every key
// after the first (which names the kind) is one of `known` and no key
// stands twice (both compared ignoring case); else the text naming the
// first key at fault: "unknown key 'OBJJ'", "key 'OBJ' given twice".
std::string KeyLineFault(const KeyPar* pairs, const std::vector<const char*>& known);

// Whether `text` reads as the same pairs whether or not ',' separates them:
// its values that hold ',' stand in quotes and its pairs stand apart by
// blanks, so that no reader splits a value or joins two pairs.
bool KeyCommaFree(const char* text);
