// The configuration loader, which brings cache entries in line with the
// configuration database, and the exported reads of current values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TsExport.h"

struct _qodbc;
struct cashcnf;
class host;
class tesmora;

// One item of ODBC_OrderData; also carried to a remote kernel.
#pragma pack(push, 4)
struct qdata {
  uint32_t oid;    // in
  uint32_t time;   // out: 0 when unknown
  uint32_t hint;   // in and out: the entry's offset in the cache, 0 none
  double value;    // out: 0 when unknown
};
#pragma pack(pop)
static_assert(sizeof(qdata) == 20);
static_assert(offsetof(qdata, time) == 4 && offsetof(qdata, hint) == 8 && offsetof(qdata, value) == 12);

// Loads the object oid, or every object of its kind when its row id is 0,
// through the session `db` (database "TesmoraCNF"). 1 when done; 0 when one
// object was asked for and has no row, or on an error (logged).
int GetOIdInfo(tesmora* db, uint32_t oid);

// Whether a live main thread keeps the cache loaded. Without one, a reader
// of stored values loads the parameters it reads itself.
bool CacheServed();

// The current value of parameter oid (kind bits ignored), rounded to its
// decimal places: 1 found, 0 unknown, -1 invalid block. `hint` may name the
// entry from an earlier call and receives it. The parameter joins the
// kernel's notification channel 0.
TS_EXPORT int ODBC_GetCurrent(_qodbc* q, uint32_t oid, cashcnf** hint, uint32_t* time, double* value);
// ODBC_GetCurrent for *n items: 1, or -1 for an invalid block. `x` travels
// to a remote kernel with the request.
TS_EXPORT int ODBC_OrderData(_qodbc* q, int* n, uint32_t x, qdata* items);

// The remote kernel's forms, installed by the remote client. The hint
// crosses the wire as a cache offset.
extern int (*HostODBC_GetCurrent)(_qodbc* q, uint32_t oid, uint32_t* hint, uint32_t* time, double* value);
extern int (*HostODBC_OrderData)(_qodbc* q, int* n, uint32_t x, qdata* items);

// Link bookkeeping of a loaded device (delta 0), installed by the kernel's
// information module; nothing until then.
extern void (*LineQualityHook)(cashcnf* device, int delta, uint32_t connId);

// Puts the current-value reads behind sessions and the parameters' settings
// behind the block store.
void InstallCurrentReads();
