/*
 * Makes the shared CONFIG registry keys on demand, keeping their items in process-wide globals,
 * and matches a registry item back to its entry in kConfigValues.
 */
#include "cache/hrConfig.h"

#include <mutex>
#include <string>

#include "base/Registry.h"

uint32_t hrConfig = 0;
uint32_t hrConfigModems = 0;
uint32_t hrConfigDevices = 0;
uint32_t hrConfigNotif = 0;
uint32_t hrConfigRDB = 0;

namespace {
std::mutex gMutex;
}  // namespace

void Check_hrConfig() {
  std::lock_guard<std::mutex> guard(gMutex);
  // Items held from a registry this process no longer maps are made again.
  if (hrConfig && MyRegOpen(0, "CONFIG", 0) == hrConfig) return;
  // The root comes first because the other four take its item as their parent; only CONFIG was
  // compared, yet all five are renewed together.
  hrConfig = MyRegCrKey(0, "CONFIG", 1, "%s", "База Данных конфигурации");
  hrConfigModems = MyRegCrKey(hrConfig, "MODEMS", 1, "%s", "Список модемов");
  hrConfigDevices = MyRegCrKey(hrConfig, "DEVICES", 1, "%s", "Список устройств");
  hrConfigNotif = MyRegCrKey(hrConfig, "NOTIF", 1, "%s", "Непрерывный опрос");
  hrConfigRDB = MyRegCrKey(hrConfig, "REMOTEDB", 1, "%s", "Список внешних БД");
}

const ConfigValue* ConfigValueOf(uint32_t item) {
  if (!item) return nullptr;
  for (const ConfigValue& v : kConfigValues) {
    // Paths are opened anew on each call, so no item is cached: Active gives CONFIG%NOTIF%Active,
    // OfficeMode gives CONFIG%OfficeMode.
    const std::string path = std::string(v.notif ? "CONFIG%NOTIF%" : "CONFIG%") + v.name;
    if (MyRegOpen(0, path.c_str(), 0) == item) return &v;
  }
  return nullptr;
}
