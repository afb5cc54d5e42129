// Archive files: a header ("ZZ", '1', u32 entry count) and entries, each a
// file's name (folders separated by '\'), time, mode and sizes followed by
// its contents as block records. Up to eight archives are open at a time;
// every function reports through last_error (0 after success).
#pragma once

#include <cstdint>

#include "base/BLOCK.h"
#include "TsExport.h"

// What an operation hands back; each operation says which words it fills.
// name stays valid until the next operation on the archive (ListAllFile
// hands the caller a malloc'd copy to free).
struct ArchiveInfo {
  const char* name;
  uint32_t time;
  uint32_t sizeA;
  uint32_t sizeB;
  uint32_t count;
};

// Modes: 1 create, 2 extract, 3 test, 4 list, 5 add to an existing archive,
// 6 delete entries. Returns the handle 0..7, or -1.
TS_EXPORT int OpenArchive(int mode, const char* path, ArchiveInfo* info);
TS_EXPORT void AddFile(int handle, const char* fileName, uint32_t blockFlags, uint32_t optionMM,
                       uint32_t blockSize, ArchiveInfo* info);
TS_EXPORT void ListNextFile(int handle, ArchiveInfo* info);
// infos holds one pointer per entry (NULL entries are skipped).
TS_EXPORT void ListAllFile(int handle, ArchiveInfo* infos[]);
TS_EXPORT void SetArchivePointer(int handle, const char* name, ArchiveInfo* info);
TS_EXPORT void TestNextFile(int handle, ArchiveInfo* info);
TS_EXPORT void ExtractNextFile(int handle, const char* ignored, uint32_t optionFolders, ArchiveInfo* info);
TS_EXPORT void DeleteNextFile(int handle);
TS_EXPORT void CloseArchive(int handle, ArchiveInfo* info);
TS_EXPORT int Get_last_error();
