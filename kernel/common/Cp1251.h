// CP1251 texts: case mapping and conversion to and from UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Upper- and lower-case of one CP1251 character (Latin and Cyrillic letters,
// the other characters unchanged); no locale is consulted.
unsigned char Cp1251Upper(unsigned char c);
unsigned char Cp1251Lower(unsigned char c);

// Upper- or lower-cases a NUL-terminated text in place; returns it (NULL as is).
char* Cp1251StrUpper(char* text);
char* Cp1251StrLower(char* text);

// Compares two texts ignoring CP1251 case: below 0, 0 or above 0.
int Cp1251StrICmp(const char* a, const char* b);

// CP1251 -> UTF-8. Every byte converts (0x98, which has no letter, becomes
// U+0098 so that it survives the round trip).
std::string Cp1251ToUtf8(std::string_view text);
// UTF-8 -> CP1251. A character CP1251 lacks and a malformed sequence each
// become '?'.
std::string Utf8ToCp1251(std::string_view text);
