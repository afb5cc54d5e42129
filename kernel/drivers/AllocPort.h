// The port broker: lends the ports and modems of the shared cache (kind 3,
// `atmodem`) to one owner at a time across every process of the machine,
// rotates pools of ports, takes ports back from dead owners and asks
// overdue owners to let go.
//
// An owner is identified by its pointer inside its own process and by a
// 32-bit id of that process's own in the port record. A disconnect callback
// stays in its owner's process: the record holds a key into that process's
// table, and another process asks for it through the owner's "AppData_%d"
// record; the owner's server thread checks the request against the holding's
// owner id before it calls back.
#pragma once

#include <cstdint>

#include "TsExport.h"

struct atmodem;
struct cashcnf;

// Has the form of a thread start routine.
typedef uint32_t (*PortDisconnect)(void* arg);

// Lends the port (or a member of the pool) to owner: its port id >= 1, -1
// port unknown, -2 time-out, -3 broken off by a thread message 0x8002/0x8003.
TS_EXPORT int AllocPort2(void* owner, atmodem* port, uint32_t timeout_ms, PortDisconnect disconnect, void* arg);
TS_EXPORT int AllocPort(void* owner, atmodem* port, uint32_t timeout_ms);
// Gives a held port back: 1, or -1 when this process and owner hold no port
// of that id.
TS_EXPORT int DeallocPort(void* owner, int id);
// Marks the port active now: 1, or 0 when this process and owner don't hold it.
TS_EXPORT int ActivityPort(void* owner, int id);
// 1 once after the port was taken back from a holder that died holding it,
// 2 once after a holder gave it back while an answer it asked for was still
// on its way (PortLeftUnsettled), else 0: the answer may still arrive. The
// note is cleared by this read.
TS_EXPORT int PortTakenFromDead(int id);
// Notes with a port this process holds that an answer its holder asked for
// may still arrive (a session stopped while it came): the next opener
// settles the line first. 1, or 0 when this process holds no such port.
TS_EXPORT int PortLeftUnsettled(int id);
// The port record of a port id, NULL when there is none.
TS_EXPORT atmodem* SeekModem(int id);

// Applies the liveness and limit rules to a held port (cache lock held):
// frees it when its owner is dead, asks the owner once per holding to let go
// when it is overdue (or, with force, when the port may be shared). The
// callbacks and requests to other processes it decides on wait for the
// calling thread's next RunPortRequests(), which runs them: call it once the
// cache lock is released, never under it.
void Try2FreePort(cashcnf* record, int force);
void RunPortRequests();
// The main thread's periodic check (every 60 s): Try2FreePort(record, 0) for
// every held port. Call it (like AllocPort2) without the cache lock: the
// callbacks it decides on run before it returns.
void CheckPorts();
