// ACTION 5: on-demand poll of devices through driver sessions. The request's
// devices and parameters become per-device job lists; one driver session per
// connection is opened, given the jobs and pumped until the driver reports
// the end of the device's session; the values it returns are filed by the
// session and, as asked, added to the answer and handed to the callback.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "xml/TesmoraXML.h"
#include "TsExport.h"

struct _dlldef;
class zelxml;

// Result callback of a driver session: every value the driver returns, with
// the parameter's object id (archive values may carry 0x10000000).
using DllResult = void (*)(void* context, uint32_t oid, uint32_t time, double value, uint32_t attr);

// The driver sessions the poll drives. Every entry is called on the thread
// that opened the session. Until the driver host installs its own, opening
// fails and every other call answers -5.
struct DevQuerySessions {
  // Opens a session for a connection; NULL with the failure code in *err.
  _dlldef* (*open)(uint32_t connId, int* err, const char* server);
  // Takes one driver message: positive when *code and text were filled.
  int (*checkMsg)(_dlldef* s, int* code, char* text, int len);
  // Steers a device of the session (password 7, options 3, flags 5 of -2,
  // request bits 1, job text 4, read pointer 2, value flags of -5).
  int (*control)(_dlldef* s, int device, int command, void* arg);
  // Text of an open failure code.
  const char* (*getError)(int code);
  // Drains and closes the session: 1, or 0 when it could not hand every
  // value read over to the server.
  int (*close)(_dlldef* s);
  // Values the last close on this thread could not hand over.
  uint32_t (*closeLeft)();
  // The installation's counts of values the way into the database refused,
  // and the wait for what the sessions handed over to be filed, with the
  // refusals since (DLL_RefusedCounts, DLL_AwaitFiled).
  void (*refusedCounts)(uint32_t counts[3]);
  int (*awaitFiled)(const uint32_t before[3], uint32_t since[3]);
  // The result callback and its context (device -3) and the document into
  // which the session echoes forwarded lines (device -4).
  int (*setResult)(_dlldef* s, DllResult cb, void* context);
  int (*setAnswer)(_dlldef* s, zelxml* doc, xmlNodePtr node);
};
// The sessions in force; the default ones are not available, and so is an
// entry left NULL.
void SetDevQuerySessions(const DevQuerySessions& sessions);
const DevQuerySessions& GetDevQuerySessions();
DevQuerySessions DevQueryNoSessions();

// Context of WhenData, one per call.
struct WhenDataContext {
  uint32_t save = 0;  // bit 0 file archives, 1 answer, 2 callback lines
  zelxml* out = nullptr;
  xmlNodePtr select = nullptr;  // the answer's select, made on first use
  uint32_t lastOid = 0;
  xmlNodePtr lastPar = nullptr;
  XmlCallback cb = nullptr;
  void* cbContext = nullptr;
  uint32_t tick = 0;
  // A stop asked for by the callback while the driver was pumped.
  char error[256] = "";
};

// What a job that handed values over learns once the server filed them:
// `await` (DLL_AwaitFiled or the installation's own) waits and gives the
// refusals since the counts `before`; `text`, when the way into the database
// refused values, names their count by cause (the job fails), else, when the
// server did not file them in time, says that they wait ("" when filed).
struct FiledAccount {
  bool filed = true;
  uint64_t refused = 0;
  std::string text;
};
// `whose` names the values in the text that they wait ("опроса", "импорта").
FiledAccount AccountFiled(int (*await)(const uint32_t before[3], uint32_t since[3]), const uint32_t before[3],
                          const char* whose);

// The poll: 1 when every device ended with a result of 1 or more, else -1.
TS_EXPORT int XmlDevQuery(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// The result callback handed to the driver sessions; always 0.
int WhenData(void* context, uint32_t oid, uint32_t time, double value, uint32_t attr);
