// What drivers learn of the configuration through the kernel: information
// lines about parameters, devices, ports, units and the kernel (GetSPS), and
// the link string of a held port for the communications library
// (ATModemStr).
#pragma once

#include <cstdint>
#include <string>

#include "TsExport.h"

struct atmodem;
struct cashcnf;

// The kernel build drivers check.
constexpr int kKernelBuild = 9200;

// The information line of object id of a kind (-1 parameter, -2 device, -4
// port by the port reference drivers are given (an `atmodem` record) or by
// its id, -14 port by its id, -6 unit, -10 kernel) cut to len - 1 characters
// and terminated; its length. 0 with an empty buffer for an unknown object or
// kind; len 0 leaves buf alone.
TS_EXPORT int GetSPS(intptr_t id, int kind, char* buf, int len);
// The link string of port heldid, which the caller holds, cut to outlen - 1
// characters and terminated. With a prefix the letter of `requested` applies
// (NULL: none), else that of the held port; a NULL phone counts as empty.
TS_EXPORT void ATModemStr(char* out, const char* prefix, const char* phone, atmodem* requested, int heldid,
                          int outlen);

// The port line of a port entry (cache lock held).
std::string GenINI_MODEM(const cashcnf* port);
