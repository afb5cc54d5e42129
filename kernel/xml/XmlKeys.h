// What each XML action reads of the command keys, what a job does with a key
// its action does not read, and the result by which each action succeeds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Portable.h"
#include "TsExport.h"

// Slots of a command string's key list, the closing empty pair included.
constexpr int kXmlKeyListSlots = 200;

// A command string's own copy, parsed (the caller's text is never changed):
// a text that does not parse, or holds more pairs than the list takes,
// throws "Syntax() error".
struct XmlKeyList {
  std::string typed;  // the string as the caller wrote it
  std::vector<char> text;
  KeyPar pairs[kXmlKeyListSlots] = {};

  explicit XmlKeyList(const char* keys);
  // A key of the list as the caller wrote it (the list holds it in upper case).
  std::string Typed(const char* key) const;
  // The keys given more than once (compared ignoring case), each once, as
  // first written.
  std::vector<std::string> Twice() const;
};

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

// Refuses a job (TsError naming the keys) before anything is done when a key
// that needs a value has none. Only a few keys may be empty (a poll's
// EXCLUDE, opt and passwords, a dump's IGNORE); an action that refuses
// unread keys takes no empty key, the others pass an unread one over.
void XmlRefuseEmptyKeys(int action, const KeyPar* pairs, const std::function<std::string(const char*)>& typed);
// Refuses a job (TsError naming them) of an action that refuses unread keys
// when a key stands more than once in its list: the first would win silently.
void XmlRefuseTwiceKeys(int action, const XmlKeyList& list);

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
// Exported. Checks a command string as the job of ACTION `action` checks
// it before anything is done: -1 the job would be refused (a text that does
// not parse, an empty key, a key given twice or an unread key of an action
// that refuses them:
// `why` says so), 0 it runs and passes keys over (`why` names them all in one
// line), 1 it reads every key (also for an action that does not exist: the
// job is refused for that). `why` (of `size` bytes) may be NULL.
TS_EXPORT int TesmoraXmlKeysCheck(int action, const char* keys, char* why, int size);
// Exported. 1 when the dispatcher runs ACTION `action`, else 0: a job of
// another number is refused before anything is done (no server is started).
TS_EXPORT int TesmoraXmlActionKnown(int action);
