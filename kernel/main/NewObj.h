// Creation of devices and parameters that a driver or an import reports and
// the configuration does not hold yet: the TB_Devices and TB_Objects rows,
// the device's folder below a group folder and the parameter's folder below
// the device's folder. Both run on the caller's configuration session.
#pragma once

#include <cstdint>
#include <string>

class tesmora;

// Folder of devices found on a line that no group names.
extern const char kNewDevicesGroup[];

// Makes sure the device with that serial number and its folder (an object of
// type 0 whose short name is the serial) exist below the top-level group
// folder `group` (kNewDevicesGroup when NULL or empty). The device id goes to
// *devId (may be NULL). Returns the folder's object id, 0 on a database error.
uint32_t CheckDevice(tesmora* db, const char* group, const char* serial, const char* name, uint32_t* devId,
                     int type);

// Makes sure the parameter with memory index memInd of the device devText
// ("serial" or "group//serial") exists: an existing one keeps its row (only
// its period follows `period`), a new one gets its device, folders and unit.
// The device id goes to *devId (may be NULL). Returns the parameter's object
// id, 0 when the device forbids new parameters or on a database error.
// Types above 1000 carry the type in their thousands; for type 6 the last
// digit is the counter limit (6003: type 6, CountLim 3).
uint32_t CheckParam(tesmora* db, uint32_t memInd, const char* devName, const char* devText, const char* name,
                    const char* folder, const char* unit, int period, const char* shortName, int type,
                    uint32_t* devId);
