// The multi-language dictionary: user-interface texts pass through ML(), which
// answers their translation into the configured language. The dictionary is
// shared by all processes in the pool "TesmoraDLL_Dict", filled from the
// translator files of the data path and written back to Settings/Language.xml.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TsExport.h"

constexpr uint32_t kDictSize = 200024;
constexpr uint32_t kDictEntries = 10000;
// A cell's word count is one byte: longer texts are refused.
constexpr size_t kDictMaxText = 255 * 4 - 1;

#pragma pack(push, 1)
struct DictEntry {
  uint32_t hash;
  uint32_t id;     // 0 = none yet
  uint32_t text;   // cell offsets from the start of the pool's user area, 0 = none
  uint32_t appl;
  uint32_t transl;
};
struct DictHeader {
  uint32_t count;
  uint32_t capacity;
  uint32_t textTop;  // offset of the lowest text cell
  uint32_t garbage;  // cells given up
  uint32_t changed;  // Language.xml lags behind
  uint32_t loadPending;
  DictEntry entries[1];
};
#pragma pack(pop)
static_assert(sizeof(DictEntry) == 20);
static_assert(offsetof(DictHeader, entries) == 24);
static_assert(24 + kDictEntries * 20 == kDictSize);

TS_EXPORT char* ML(const char* text);

// Opens the pool (creating it when absent) and takes the language number.
void InitMltLang();
// Writes Language.xml when the dictionary changed; 1 written or nothing to
// write, 0 when the file could not be written.
int SaveMyDict();
void DestrojMltLang();

// ELF hash of the text, its bytes taken as signed.
uint32_t strhash(const char* text);

// Operations on a dictionary held at `base` (a pool's user area of kDictSize
// bytes); the caller holds the pool lock.
void DictInit(uint8_t* base);
DictEntry* FindString(uint8_t* base, const char* text, const char* appl);
DictEntry* FindID(uint8_t* base, uint32_t id);
// Sets the text of a cell slot (an entry field); NULL frees the cell. 1/0.
int AddString(uint8_t* base, uint32_t* slot, const char* text);
// Text of a cell offset, NULL for 0.
const char* DictText(uint8_t* base, uint32_t cell);
// Squeezes the free cells out of the text area; 1.
int ChkStrings(uint8_t* base);

// Forgets this process's pool (at unload).
void MltLangDetach();
