// Command lines to the main thread: key=value lines that a thread of any
// process stores as a shared atom and posts (post kind 6) for the main
// thread, which holds the databases open. The first key names the command;
// a poster that waits reads "EXIT=%d" back from the same atom.
#pragma once

#include <cstdint>
#include <string>

#include "CashQue.h"

class tesmora;

// Carries out one command-line post on the main thread's sessions (the
// consumer's handler of post kind 6).
void OidStrProcess(tesmora* data, tesmora* cnf, const cashpost& post);

// Posts a command line without waiting for its answer; `id` is the posting
// session's connection id (0 none). 1 posted, 0 not.
int PostCommandLine(uint32_t id, const char* line);

// The folder whose files LOGS lines may store into the Logs table (and
// delete): "Spool" in the data path.
std::string LogsSpoolFolder();
