// libTavro: the communications library drivers open their links through.
// A link is named by a link string ("ASYNC/COM:3,SPEED=9600,FRAME=8N1",
// "TCP:5000/SOCKET:host", "ATMODEM:'123'/ASYNC/COM:1,SPEED=9600" ...);
// it connects on a thread of the library, which also delivers its events.
#pragma once

#include <cstdint>

#define TAVRO_API extern "C" __attribute__((visibility("default")))

// Events (masks of Vsetevent).
enum : int {
  V_EV_CONNECT = 1,
  V_EV_CANREAD = 2,
  V_EV_CANWRITE = 4,
  V_EV_DISCONNECT = 8,
  V_EV_ERROR = 16,
  V_EV_NONSTD = 32,
  V_EV_PROTOCOL = 64,
};

// Control codes of Vctl.
enum : int {
  V_DISCONNECT = 8,  // start a disconnect
  V_WRITE_TIMEOUT = 0x202011,  // ms a write may wait for the line
  V_DRAIN_TIMEOUT = 0x202012,  // ms a disconnect waits for output to leave
  V_ESCAPE_GUARD = 0x202013,  // ms of silence around a modem's escape "+++"
  V_CONNECTED = 0x202014,  // the caller has seen the connection
  V_PURGE_INPUT = 0x202015,
  V_PURGE_OUTPUT = 0x202016,
  V_ABORT = 0x202019,  // abort a connect in progress
};

// Status codes of Vstat.
enum : int {
  V_STAT_INPUT = 0x202001,  // bytes waiting to be read
  V_STAT_LINKUP = 0x202006,  // 1 connected, 0 not
};

// Error codes.
enum : int {
  V_ERR_HANDLE = -10001,  // no such link
  V_ERR_LINKSTR = -10010,  // malformed or unsupported link string
  V_ERR_UNAVAILABLE = -10011,  // link kind not available on this system
  V_ERR_OPEN = -10012,  // the device or socket could not be opened
  V_ERR_CONNECT = -10013,  // the connection failed
  V_ERR_TIMEOUT = -10014,  // the connection was not made in time
  V_ERR_MODEM = -10015,  // the modem refused a command
  V_ERR_IO = -10016,  // not connected, or a read or write failed
  V_ERR_PARAM = -10021,  // unknown or unsuitable parameter
  V_ERR_ABORTED = -10022,  // the connect was aborted
  V_ERR_TOO_MANY = -10023,  // no free link slot
  V_ERR_CONTROL = -10099,  // unknown control or status code
};

using V_CALLBACK = void (*)(int handle, void* context);

// A handle >= 0, or an error code.
TAVRO_API int Vopen(const char* link);
TAVRO_API int Vclose(int handle);
// Bytes read (0 when none waits), or an error code once the link is down.
TAVRO_API int Vread(int handle, void* buf, int n);
TAVRO_API int Vwrite(int handle, const void* buf, int n);
// The value text of a parameter ("SPEED", "FRAME", "COM.DTR" ...) into out
// (at most 64 bytes with the NUL); its length, or an error code.
TAVRO_API int Vgetpar(int handle, const char* name, char* out);
// Parameters as "NAME=value" items separated by blanks or commas: 0 or an
// error code.
TAVRO_API int Vsetpar(int handle, const char* text);
TAVRO_API int Vctl(int handle, int code, intptr_t arg);
TAVRO_API int Vstat(int handle, int what);
// The callback for every event whose bit is in mask (null: none).
TAVRO_API int Vsetevent(int handle, int mask, V_CALLBACK callback, void* context);
// The text of the link's last error into out (at most 256 bytes with the
// NUL); its code (0 none). A bad handle gives V_ERR_HANDLE and its text.
TAVRO_API int Verror(int handle, char* out);
// A line into the link's trace file, when it has one: 0, or an error code.
TAVRO_API int Vtrace(int handle, const char* text);
