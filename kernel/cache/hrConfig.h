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

// The values of CONFIG%NOTIF (continuous polling) and CONFIG that the main
// thread keeps, made with their defaults at its start. A switch holds 0 or 1.
struct ConfigValue {
  bool notif;  // under CONFIG%NOTIF, else under CONFIG
  const char* name;
  uint32_t dflt;
  bool isSwitch;
};
inline constexpr ConfigValue kConfigValues[] = {
    {true, "Active", 0, true}, {true, "Write2DB", 1, true}, {true, "Try", 0, false}, {false, "OfficeMode", 0, false}};

// The value of kConfigValues that registry item `item` is; nullptr for none.
const ConfigValue* ConfigValueOf(uint32_t item);
