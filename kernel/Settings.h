// The kernel's settings globals, filled when the library loads.
#pragma once

#include "TsExport.h"

// Instance number of the installation; part of every shared object's name.
extern "C" __attribute__((visibility("default"))) int LicenzNumb;
// Data path: root of Logs, Settings, Reports and the server program.
extern char DataPathVal[260];
