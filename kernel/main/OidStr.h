// Command lines to the main thread: key=value lines that a thread of any
// process stores as a shared atom and posts (post kind 6) for the main
// thread, which holds the databases open. The first key names the command;
// a poster that waits reads "EXIT=%d" back from the same atom.
#pragma once

#include <cstdint>
#include <string>

#include "cache/CashQue.h"
#include "TsExport.h"

class tesmora;
struct _dlldef;

// Carries out one command-line post on the main thread's sessions (the
// consumer's handler of post kind 6).
void OidStrProcess(tesmora* data, tesmora* cnf, const cashpost& post);

// Checks a line that outside input (an imported document) would hand to the
// main thread: "" when it reads whole, its command is one that a poll's
// answer carries (NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS, KEY), each of its
// keys is one that the drivers write on such a line and stands once, and it
// reads the same whether or not ',' separates pairs; else why not.
std::string EchoedCommandLineFault(const char* line);

// Posts a command line without waiting for its answer; `id` is the posting
// session's connection id (0 none). 1 posted, 0 not.
int PostCommandLine(uint32_t id, const char* line);

// The folder whose files LOGS lines may store into the Logs table (and
// delete): "Spool" in the data path.
std::string LogsSpoolFolder();

// Posts a command line for the main thread (`id` as with PostCommandLine;
// the driver session `s` may be NULL). With `wait` it waits up to 30 s for
// the answer and returns the number of its "EXIT=" (0 when none came or the
// post was refused); without, 1 (0 when refused).
TS_EXPORT int Send2MainThread(_dlldef* s, const char* line, uint32_t id, int wait);

// A text as it may stand between the double quotes of a command-line value:
// a double quote would end the value early and let the rest add keys, so it
// becomes a single quote.
std::string LineQuoted(const char* text);
