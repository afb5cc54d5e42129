// The entry points of a driver plug-in as the kernel binds them by name, and
// the control codes of DvControl. The instance is the pointer DevInit gave.
#pragma once

#include <cstdint>

#include "DevRecords.h"

using DevInit_t = void* (*)(void* kernelModule, void* task);
using DvPortLink_t = int (*)(void* drv, void* portRef);
using DvGetMess_t = int (*)(void* drv, _msgdef* buf, int size);
using DvLink_t = int (*)(void* drv, int devid, const char* devstr);
using DvVarLink_t = int (*)(void* drv, int devid, uint32_t param, uint32_t flags, char type,
                            uint32_t objid);
using DvGetVar_t = int (*)(void* drv, trend* buf, int max);
using DvPutVar_t = int (*)(void* drv, int devid, uint32_t param, int unused, char type,
                           uint32_t value);
// arg: a bit mask, a time or a text pointer, by command.
using DvControl_t = int (*)(void* drv, int dev, int cmd, intptr_t arg);
using DvStartDrv_t = int (*)(void* drv);
using DvStopDrv_t = int (*)(void* drv);

// DvControl devices besides a device id.
constexpr int kCtlAllDevices = -1;
constexpr int kCtlDriver = -2;

// Commands for a device (or all of them).
enum : int {
  CTL_REQ_CLEAR = 0,  // clear request bits
  CTL_REQ_SET = 1,  // set request bits
  CTL_READ_PTR = 2,  // the time from which archives are wanted
  CTL_STATUS = 3,  // the device's status bits
  CTL_STRING = 4,  // a "JOB=", "SYNCH=" or "WRITE=" line for the driver
  CTL_PASSWORD = 7,  // the device's password
};
// Commands for the driver as a whole.
enum : int {
  CTL_FLAGS_SET = 5,
  CTL_PORT_STATE = 6,  // port state, plus 128 when the driver thread finished
  CTL_PROBE = 9,  // answers 1
  CTL_FLAGS_CLEAR = 10,
  // The stop before a session's close: raises the stop flag, waits (a
  // bounded while) for the driver thread to finish, then ends each device
  // session still under way with its 101 and its end code; the argument is
  // the reason's text (NULL: "the server stopped"). Answers 1 when the
  // thread finished, 0 when it still runs. Nothing is destroyed.
  CTL_STOP_SESSIONS = 11,
  // Stops the driver's thread (as DvStopDrv does) and waits for its end for
  // `arg` ms at most; what it made stays to be taken by DvGetVar until
  // DvStopDrv. 1 once the thread has ended; a driver without it answers -1.
  CTL_HALT = 12,
};
