// What the kernel tells about itself: the enumeration exports TesmoraEnum and
// TesmoraEnum2 (server definitions, kernel information, queued reaction
// lines, changed values of a notification channel, dependencies, kernel
// processes, sources of a calculated value), the self-test, the link quality
// of devices with a backup connection, the built-in text and unit tables and
// the continuous poll's progress callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/Notif.h"
#include "TsExport.h"

struct cashcnf;
struct notif;
class tesmora;

// Callback of TesmoraEnum2: returning 0 stops the list. `arg` is the list's
// argument as given.
typedef int (*TsEnum2Cb)(char* line, uintptr_t arg, void* user);
// Callback of TesmoraEnum.
typedef int (*TsEnumCb)(char* line, uintptr_t arg);
// Callback of SelfTest: code 0 a report line, 1 a warning or alarm line.
typedef int (*TsSelfTestCb)(int code, char* line);

// The range record of list 11, whose address is the list's argument.
struct TsEnumRange {
  uint32_t oid;
  uint32_t from;
  uint32_t to;
  uint32_t spare;
};

// Lists 0..12 (5, 7 and 12 are empty). 0 for a NULL callback, a list above
// 12, or a list 11 parameter that is not in the cache; otherwise 1, also when
// the callback stopped the list. List 6 takes a channel number (0..3) or a
// channel's address in this process's view of the cache.
TS_EXPORT int TesmoraEnum2(TsEnum2Cb callback, int list, uintptr_t arg, void* user);
TS_EXPORT int TesmoraEnum(TsEnumCb callback, int list, uintptr_t arg);
// Health report; the number of alarm lines.
TS_EXPORT int SelfTest(int unused, TsSelfTestCb callback);

// List 10: one line per kernel process of the machine.
void TesmoraEnumProcess(TsEnum2Cb callback, uintptr_t arg, void* user);

// "%d/%H:%M:%S" in local time, in the next of four rotating buffers of the
// calling thread.
const char* Tm2Str(uint32_t time);

// One row of the shared dependency table "TesmoraDLL_Depends".
#pragma pack(push, 4)
struct DependRow {
  uint32_t BaseId;  // 0: being removed
  uint32_t ObjId;
  uint32_t VarNumb;
  uint32_t from;
  uint32_t to;
  uint32_t childPeriod;
  uint32_t basePeriod;
  double Koef;
};
#pragma pack(pop)
static_assert(sizeof(DependRow) == 36);

// Copies the rows of the dependency table under its lock; false when there is
// no table. The default reads the pool when it exists.
bool CopyDepends(std::vector<DependRow>* rows);

// What the lists use of modules that plug in beside them (tests put their
// own in). A missing entry makes its list empty.
struct KernelInfoSeams {
  // The next changed entry of a notification channel.
  cashcnf* (*notifChk)(notif* channel) = NotifChk;
  // Checks a calculated parameter's settings: 1 with "OK" in err, else 0
  // with the reason (err holds at least 256 bytes).
  int (*calcTest)(cashcnf* par, char* err) = nullptr;
  // Replaces the default copy of the dependency table.
  bool (*copyDepends)(std::vector<DependRow>* rows) = nullptr;
};
void SetKernelInfoSeams(const KernelInfoSeams& seams);
const KernelInfoSeams& GetKernelInfoSeams();

// Link quality of a device with `delta` +1 after a successful session, -1
// after a failed one, 0 at load; switches to the backup connection and back.
void LineQuality(cashcnf* device, int delta, uint32_t connId);

// Built-in texts, mirrored into TB_Strings.
struct tbstrings {
  int32_t Part;  // 0 ends the table
  int32_t TextId;
  const char* Name;
  const char* SName;
  const char* Comment;
};
extern const tbstrings TBStrings[];
// The first record of `part` whose short name equals sname ignoring case.
const tbstrings* SeekStringsBySName(int part, const char* sname);

// Built-in units of measure.
struct dimens {
  int32_t Code;  // 0 ends the table
  const char* LongName;
  const char* Name1;
  const char* Name2;
  const char* Name3;
};
extern const dimens Dimens[];
// The unit whose name equals unitName upper-cased with '.' read as '*'.
const dimens* FindDimens(const char* unitName);

// Brings TB_Strings, the built-in reactions of TB_Reactions and the codes of
// TB_Dim in line with the built-in tables (configuration database). 1.
int TBStringsUpdate(tesmora* db);

// Progress callback of the continuous poll's job: 555 (stop) once more than
// 300 s passed since startTime, else 0; a text is kept as NOTIF%LastEvent.
int EventProc2(const char* text, uint32_t startTime);
