// The key=value line parser and the small routines every kernel module uses:
// debug trace, folders, sorted arrays, bit arrays, number texts, rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "KeyText.h"

// ---- key=value lines ----

// Splits `line` in place into pairs (keys upper-cased) with the one reader
// of key=value texts (KeyText.h): a ';' where a key would start, a quote
// never closed, a key without '=' or more pairs than `capacity` (the closing
// {NULL, NULL} included) give -1; else the number of pairs.
int Syntax(char* line, KeyPar* pairs, int capacity);
// The same for "Key: value" header lines.
int SyntaxHttp(char* text, KeyPar* pairs, int capacity);

// ---- trace ----

// Writes a line (at most 1,024 characters, a line feed added) to the
// thread-log ring with code 2.
__attribute__((format(printf, 1, 2))) void DebugMsg(const char* fmt, ...);
// Writes at most 2,047 characters to the thread-log ring with code 2.
__attribute__((format(printf, 1, 2))) void ThreadLog(const char* fmt, ...);

// ---- files and system ----

// Files and folders of the installation (databases, logs, the data path's
// folders) are closed to other accounts: made with these modes, less the
// umask.
constexpr unsigned kDataFileMode = 0660;
constexpr unsigned kDataDirMode = 0770;
// fopen whose new file gets kDataFileMode; NULL with errno on failure.
std::FILE* FopenData(const char* path, const char* mode);
// Makes an absent file empty with kDataFileMode; true when it is there.
bool CreateDataFile(const char* path);

// Creates the folder `path` and every folder above it (kDataDirMode); '\' in
// `path` becomes '/'. 0, or -1 when a folder cannot be made.
int CreatePath(char* path);
// Deletes the files that match the wildcard mask ('*', '?') in the mask's
// folder; returns how many were deleted.
int RemoveByMask(const char* mask);
// The last system error (errno) with its text in buf (at most len - 1 characters).
int GetSysErr(char* buf, int len);
// Broken-down UTC time (per thread), or NULL for times below 1.
struct tm* GMTime(const time_t* t);
// The words joined by blanks, the first in double quotes when it holds a
// blank; a new block to release with Free, or NULL.
char* BuildCommandLine(const char* const* args);

// ---- sorted arrays ----

// Finds `elem` in the sorted array of `count` elements of `size` bytes: a
// pointer to the equal element, or NULL after inserting `elem` at its place
// (the array must have room for one more; the caller counts it).
void* bsearch_and_ins(const void* elem, void* array, int count, size_t size,
                      int (*cmp)(const void* elem, const void* element));
uint32_t* bsearch_and_ins4(const uint32_t* key, uint32_t* array, int count);

// ---- bit arrays (bit 0 = 0x80 of byte 0) ----

inline int BitTst(const void* bits, int n) {
  return static_cast<const uint8_t*>(bits)[n >> 3] & (0x80 >> (n & 7));
}
inline void BitSet(void* bits, int n) { static_cast<uint8_t*>(bits)[n >> 3] |= static_cast<uint8_t>(0x80 >> (n & 7)); }
inline void BitClr(void* bits, int n) { static_cast<uint8_t*>(bits)[n >> 3] &= static_cast<uint8_t>(~(0x80 >> (n & 7))); }
// First set bit in [from, to), or -1.
int BitSearch(const void* bits, int from, int to);
// First set bit below nbits, or -1.
int Bit1st(const void* bits, int nbits);

// ---- texts ----

// Upper-cases a CP1251 text in place; returns it.
char* strupc(char* text);
// Replaces ' and " in place by 0x94 so the text can stand in a quoted value.
char* SafeStr(char* text);

// Number texts. Dbl2Str, Dbl2StrN and Dbl2StrN2 write at most
// kNumText - 1 characters; PrintF writes at most len - 1 (kPrintF always holds
// every double).
constexpr size_t kNumText = 32;
constexpr size_t kPrintF = 330;
char* Dbl2Str(char* buf, double v, char dp);
char* PrintF(char* buf, size_t len, double v);
// digits from 0 to 9 (more count as 9).
char* Dbl2StrN(char* buf, double v, int digits, char dp, int keepzeros);
// v scaled by 10^digits; digits from 0 to 18.
char* Dbl2StrN2(char* buf, int64_t v, int digits, char dp, int keepzeros);

// x rounded to `digits` (-9..9) decimals: mode 0 half away from zero, other
// modes toward zero. Throws TsError "Round(x,n) error" for other digits.
double Round(double x, int digits, int mode);
// 10 to the power -n.
double RoundLim(int n);
