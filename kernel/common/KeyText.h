// key=value texts: the one reader and the one writer that the kernel, the
// host programs, forwarding to another kernel, the main thread's command
// lines and the driver framework share. What the writer writes, the reader
// reads back the same; a value the writer cannot write so is refused.
#pragma once

#include <string>

// One pair of a parsed text; both pointers point into the text.
struct KeyPar {
  char* key;
  char* value;
};

// How a text of one kind is read. Both kinds share the rest of the grammar.
struct KeyDialect {
  // ',' separates pairs (job keys, command lines); in device strings it
  // belongs to the value (GATE=IPT:user,password,number).
  bool commaSeparates = true;
  // ';' where a key would start ends the text (Tesmora.ini lines); elsewhere
  // it is a syntax error, never a silent end.
  bool commentAllowed = false;
};

constexpr KeyDialect kKeyLine{true, false};
constexpr KeyDialect kKeyIniLine{true, true};
constexpr KeyDialect kKeyDeviceString{false, false};

// The reader. Splits `text` in place into pairs (keys upper-cased):
// separators are blank, tab and the other bytes below 32, '&' (and ',' where
// the dialect says); a key runs to its '=' and holds none of them, nor a
// double quote or ';'; after the '=' and
// any blanks a value either
//  - starts with a double quote and runs to the quote that closes it: one
//    followed by the end, by no further quote, or by an '=' before the next
//    quote (any other quote belongs to the value), or
//  - runs to the first byte of 32 or below, '&' (or ','); bytes from 128
//    up belong to it;
// "KEY=" followed by blanks and another pair is an empty value.
// `capacity` counts `pairs` with the closing {NULL, NULL}. Returns the number
// of pairs, or -1 when a key has no '=', a quote is never closed, a ';'
// stands where the dialect allows no comment or the pairs do not fit; the
// pairs read before stay in the list, which always ends with a NULL key.
int KeySyntax(char* text, KeyPar* pairs, int capacity, KeyDialect dialect = kKeyLine);

// The value of the first pair whose key equals `key` ignoring case, or NULL.
char* GetPar(const KeyPar* pairs, const char* key);

// Where the quoted value whose text starts at `p` (after its opening quote)
// ends: its closing quote, or NULL when none closes it.
const char* KeyClosingQuote(const char* p);

// Whether `key` can be written: not empty, no byte of 32 or below, no '=',
// '"', '&', ',' or ';'.
bool KeyNameWritable(const char* key);
// Whether `value` reads back whole once written: in double quotes when it
// holds no control byte (below 32 but tab) and no double quote followed by an
// '=' before the next quote (which would close it early); else bare when it
// holds no byte of 32 or below, '&' or ',' and starts with no quote. Every
// value the reader gives is writable.
bool KeyValueWritable(const char* value);
// Whether `value` is written in double quotes: it is empty, or holds a byte
// of 32 or below or from 128 up, a double quote, '=', '&', ',' or ';'
// (unless it can only be written bare, above).
bool KeyValueNeedsQuotes(const char* value);

// The writer. Appends "KEY=value " (the value quoted when it needs it) to
// `out`; false, with `out` unchanged, when the key or the value cannot be
// written so that it reads back the same.
bool KeyAppend(std::string* out, const char* key, const char* value);
// Writes every pair of the list (up to its NULL key) with `KeyAppend`;
// false, with `out` unchanged and *bad (when given) at the pair, when one
// cannot be written.
bool KeyCombine(const KeyPar* pairs, std::string* out, const KeyPar** bad = nullptr);
