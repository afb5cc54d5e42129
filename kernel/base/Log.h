// The kernel's log: Log0 writes one time-stamped line to the log file, Log
// routes a text through the reaction of its level (file, screen message,
// acknowledge box, device log, queue for the host programs).
#pragma once

#include <cstdint>

#include "TsExport.h"

TS_EXPORT int Log0(const char* text);
TS_EXPORT int Log(int category, const char* text);
__attribute__((format(printf, 2, 3))) int FormatLog(int category, const char* format, ...);

// Lines of one cause, said once a minute: `cause` names the place (and
// what it is about, such as a database), `id` the object, so that each
// object and kind has its own count. The first line of a minute goes
// through FormatLog; the repeats are counted and said as one line, with
// the last text and the count, once the minute is over (at the next repeat
// or the next LogRepeatsFlush). Returns 1 when the line was written now.
__attribute__((format(printf, 4, 5))) int FormatLogRepeats(const char* cause, uint32_t id, int category,
                                                           const char* format, ...);
// Says the counts of the minutes that are over (every count with `all`).
void LogRepeatsFlush(bool all = false);
// How long a cause's lines are gathered (ms).
constexpr uint32_t kLogRepeatsMs = 60000;

// Routing bits of a reaction.
enum : uint32_t {
  kReactPrint = 0x01,   // queue the line for the host programs
  kReactFile = 0x02,    // log-file line
  kReactAck = 0x04,     // acknowledge box (QMSG)
  kReactScreen = 0x08,  // screen message (SMSG)
  kReactDevLog = 0x10,  // device log entry
};

// One reaction; also the record layout inside the shared reaction pool.
#pragma pack(push, 1)
struct tbr {
  uint32_t ReactId;  // 0 ends a table
  char Name[256];
  int32_t EvType;  // 0 working event, 1 warning, 2 alarm, 3 debug
  uint32_t RFlags;
  int32_t AlrId;  // non-zero: queue the message for the host programs
  int32_t TxtColor;
  int32_t Acust;
};
#pragma pack(pop)
static_assert(sizeof(tbr) == 280);

// Built-in reactions 1..4 and the ending record.
extern const tbr TbR[5];

// Id of the user logged in, 0 when none.
extern int CurUserId;

// Makes sure the shared reaction pool exists; reload != 0 reads the reactions
// from the configuration database again. Always 1.
int ReactInitList(int reload);
// Copies the reaction `id` (the built-in working event when there is none).
void GetReact(int id, tbr* out);
// Queues one line (at most 127 characters) for the host programs.
void ReactAddList(const char* text);
// Takes queued lines in order and hands each to `cb` until the queue is empty
// or `cb` returns 0. Each line is handed out once across all processes.
// Returns the number of lines taken.
int ReactDrain(int (*cb)(const char* line, void* user), void* user);

// An acknowledge box, shown on a thread of its own (never waits for the user).
__attribute__((format(printf, 1, 2))) void MessageBox2(const char* format, ...);

// What Log and the reaction list need from the database and the cache, which
// install these when they start. A missing entry means "not available".
struct LogSeams {
  // Takes and releases the cache lock once (brings this process's index up to date).
  void (*syncCache)() = nullptr;
  // The device id of parameter `oid`; false when the cache has no such parameter.
  bool (*paramDevice)(uint32_t oid, uint32_t* devId) = nullptr;
  // Sends a key=value line to the main thread (no wait).
  void (*sendToMain)(const char* line) = nullptr;
  // Reads TB_Reactions into `out` (at most `max` records); the count.
  // Throws when the table cannot be read.
  int (*readReactions)(tbr* out, int max) = nullptr;
};
void SetLogSeams(const LogSeams& seams);
