// Reading, setting and deleting one key of a key=value parameter text, and
// writing a parsed pair list back as text.
#pragma once

#include <cstddef>

#include "base/Portable.h"
#include "TsExport.h"

// Texts longer than this, or with more pairs, are refused.
constexpr size_t kKeyTextMax = 4095;
constexpr int kKeyPairsMax = 100;

// Exported. `out` must hold the value (at most the text's length + 1 bytes).
// 1 when the text parses (out emptied, then the value when the key is there),
// else 0.
TS_EXPORT int StrGetKey(const char* text, const char* key, char* out);
// Exported. Rewrites `text` without the pairs of `key` and appends key=value.
// The buffer must hold the rebuilt text: 1,024 bytes, or the text's length + 1
// when longer, plus the added pair. Unchanged when the text does not parse.
TS_EXPORT void StrSetKey(char* text, const char* key, const char* value);
// Exported. Rewrites `text` without the pairs of `key`: 1, or -1 (text
// unchanged) when it does not parse. The buffer must hold 1,024 bytes, or the
// text's length + 1 when longer.
TS_EXPORT int StrDelKey(char* text, const char* key);

// The same on buffers of known size: a result that would not fit leaves the
// text unchanged and gives the error result (0 for get and set, -1 for delete).
int StrGetKeyN(const char* text, const char* key, char* out, size_t outsize);
int StrSetKeyN(char* text, size_t size, const char* key, const char* value);
int StrDelKeyN(char* text, size_t size, const char* key);

// Writes the pairs as "KEY=value " (value quoted when it needs it) into `out`
// of `limit` bytes; a pair that does not fit in the room left is skipped. A
// pair that cannot be written so that it reads back the same (KeyText.h)
// refuses the whole list: `out` empty, NULL returned.
char* CombinePar(const KeyPar* pairs, char* out, int limit);
// Removes every pair of `key` (ignoring case); returns the number left.
int DelPar(KeyPar* pairs, const char* key);
// The value of `key` with its pairs removed, or NULL (list unchanged).
char* GetParDel(KeyPar* pairs, const char* key);
// 1 when a value must be written in double quotes: it is empty or holds a
// byte below 33 or at or above 128, a double quote, '=', '&', ',' or ';'.
int IsNeedKavi4ki(const char* value);
