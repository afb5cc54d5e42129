// The shared-registry keys under which the configuration publishes its
// devices, ports, continuous-poll state and remote databases. Each process
// creates them once and keeps their items.
#pragma once

#include <cstdint>

extern uint32_t hrConfig;         // CONFIG
extern uint32_t hrConfigModems;   // CONFIG%MODEMS
extern uint32_t hrConfigDevices;  // CONFIG%DEVICES
extern uint32_t hrConfigNotif;    // CONFIG%NOTIF
extern uint32_t hrConfigRDB;      // CONFIG%REMOTEDB

// Creates the keys (each a text key holding its caption) unless this process
// holds them already.
void Check_hrConfig();
