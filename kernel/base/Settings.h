// The kernel's settings: the settings file Tesmora.ini in the data path and
// the installation's key in the settings store (the registry of the system),
// read once when the library loads into a process.
#pragma once

#include <cstdint>
#include <string>

#include "SettingsStore.h"
#include "TsExport.h"

// ---- settings globals (filled by RgInit) ----

// Instance number of the installation; part of every shared object's name.
extern "C" __attribute__((visibility("default"))) int LicenzNumb;
// Host program's folder: the default of the data path. Set by the load steps
// before RgInit.
extern char CurPathVal[260];
// Data path: root of Logs, Settings, Reports, Xml and the server program.
extern char DataPathVal[260];
extern char WebRoot[260];
extern char PattPath[260];
extern char ArcPath[260];

extern int MaxObjects;       // maximum number of objects (OBJ)
extern char SQLtypeVal[16];  // database engine kind (SQLITE, MYSQL, …)
extern int TREND;            // which archive values also go to the Trend table
// CALCDAYH and CALCMOND (the accounting day's hour and month's day) belong to
// the time library (TIMES.h); the settings file sets them.
extern int TZoneBias;        // expected time-zone bias in minutes (UTC = local + bias)
extern char InstallName[80];
extern char EngineOptions[2100];  // key=value pairs the SQLite back-end applies
// Pause in milliseconds between two tries of a database that could not be
// reached or whose connection broke (@DBRETRY; default 10,000).
extern uint32_t DbRetryMs;
// Time limit in milliseconds of each statement of a stop (@STOPLIMIT;
// default 5,000).
extern uint32_t StopLimitMs;
// How long a read of a program that is not the server waits for another
// program's lock on a SQLite file, in milliseconds (@READWAIT; default
// 10,000).
extern uint32_t ReadWaitMs;

extern char ServerVal[64];
extern char RasVal[64];      // dial-up entry name
extern char DBUser[64];
extern char DBPassword[64];  // held in the clear only here
// Administrator password some ODBC kinds name in a new data source (store
// value "DBAdminPassword", sealed like the database password).
extern char DBAdminPassword[64];
// 1: a data source named like a database but bound to another driver may be
// removed and made anew (store value "RepairDSN", DWORD; default 0).
extern int RepairDSN;
extern uint32_t LanguageVal; // user-interface language number
extern char Dependencies[260];

// One server definition: entry 0 the local database, 1..15 remote kernels.
struct _srvdef {
  char name[32];
  char addr[256];     // host of a remote kernel (default its name)
  char sqltype[32];   // local entry only
  char ras[32];       // dial-up entry of a remote kernel
  int flags;
  char link[512];     // link to the remote kernel (default "TCP:5000/SOCKET:%s")
};
constexpr int kMaxSrvDef = 16;
extern _srvdef SrvDef[kMaxSrvDef];
extern int nSrvDef;
// Server definitions: "" (or NULL) the first one, else the last whose name
// or host is `name` (ignoring case); null when none.
_srvdef* GetServer(const char* name);

// Folder searched for Tesmora.ini when the data path has none.
extern const char* SysConfFolder;

// ---- settings store access ----

// A key of the settings store (the registry key handle of the system).
struct RgKey {
  ts::SettingsStore* store;
  std::string path;
};

// The store of this process and the installation's key "…\Tesmora%d".
ts::SettingsStore& RgStore();
RgKey RgSettingsKey();

// Reads Tesmora.ini and the installation's key; 1 ready, 0 the store can't
// be used (the library then refuses to load).
int RgInit();

// Host programs that work only on an installation made by `tesmora setup`
// call this before the library loads (from a pre-initialiser): RgInit then
// fails, making nothing, when the store names no existing data path for
// the instance, instead of making a new installation in the program folder.
TS_EXPORT void RgRequireInstallation(int on);
// 1 when the store names an existing data path for this instance; else 0
// and the reason (one line for the user) in why. Writes nothing.
TS_EXPORT int RgInstallation(char* why, uint32_t len);
// 1 when the reading of the settings file stopped at a line it could not
// read (what follows it was not read: the instance number among it, which
// may point the programs at another installation); the file, the line and
// the reason in why. 0 when it was read whole or is absent.
TS_EXPORT int RgSettingsFileStopped(char* why, uint32_t len);
// True after a failed RgInit that found no installation to log into.
bool RgNoInstallation();

// Reads value `name` of the installation's key into buf (at most len bytes),
// or with len 0xFFFFFFFF writes buf as a string value. The database password
// is never read or written this way. 1/0.
TS_EXPORT int RgGet(const char* name, char* buf, uint32_t len);

// Makes value `name` equal to buf (strings compared ignoring case, DWORDs by
// value, other types written as given). 1 when equal or written.
int RgCheckKey(const RgKey& key, const char* name, uint32_t type, const void* buf, uint32_t len);
// The same; without `force` an existing value of the right type is copied
// into buf instead.
int RgCheckKey2(const RgKey& key, const char* name, uint32_t type, void* buf, uint32_t len, bool force);
// Copies key `src` under srcParent, with its subkeys and values, to `dst`
// under dstParent. Registry error code, 0 = done.
int CopyKey(const RgKey& srcParent, const RgKey& dstParent, const char* src, const char* dst);
// Deletes key `name` under parent with all its subkeys. Registry error code.
int DeleteKey(const RgKey& parent, const char* name);
