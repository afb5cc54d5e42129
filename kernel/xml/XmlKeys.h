// What each XML action reads of the command keys, what a job does with a key
// its action does not read, and the result by which each action succeeds.
#pragma once

#include <functional>
#include <string>

#include "base/Portable.h"
#include "TsExport.h"

// Whether the dispatcher runs `action` (0 to 17, but not 8).
bool XmlActionKnown(int action);
// Whether ACTION `action` reads the command key `key` (compared as the key
// list compares keys: ignoring case). The dispatcher's own keys (ACTION,
// INPUT, OUTPUT, SERVER, CONSOLE, BASETM, FDELETE) are read by every action.
bool XmlActionReads(int action, const char* key);
// Whether a key that `action` does not read refuses the job: so it is for the
// actions that delete or replace stored data or configuration (2, 6, 7, 11,
// 13, 17); the others pass such a key over.
bool XmlActionRefusesUnread(int action);
// The result of `action` that is its success.
int XmlActionSuccess(int action);

// Checks the keys of a job's list before anything is done: a key the action
// does not read refuses the job (TsError naming it) when the action refuses
// such keys; else such keys leave the list and the text naming them is
// returned ("" when every key is read). `typed` gives a key as the caller
// wrote it (the list holds it in upper case).
std::string XmlTakeUnreadKeys(int action, KeyPar* pairs, const std::function<std::string(const char*)>& typed);

// Exported. How ACTION `action` takes the command key `key`: 1 it reads it
// (also for an action that does not exist: the job is refused for that), 0
// it passes it over, -1 it refuses the job for it. For 0 and -1, `why` (of
// `size` bytes, may be NULL) gets the text the job would give.
TS_EXPORT int TesmoraXmlKeyRead(int action, const char* key, char* why, int size);
// Exported. 1 when `result` is the success of ACTION `action`, else 0.
TS_EXPORT int TesmoraXmlSucceeded(int action, int result);
