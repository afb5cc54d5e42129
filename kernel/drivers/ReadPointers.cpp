// The read pointers the kernel keeps for its devices.
#include "drivers/ReadPointers.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/Settings.h"
#include "SettingsStore.h"

namespace {

std::string Key() { return RgSettingsKey().path + "\\ReadPointers"; }

uint32_t Kept(const std::string& key, const std::string& name) {
  ts::RegValue v;
  if (RgStore().GetValue(key, name, &v) != ts::kRegOk || v.type != ts::kRegDword || v.data.size() != 4) return 0;
  uint32_t t = 0;
  std::memcpy(&t, v.data.data(), 4);
  return t;
}

std::mutex& Guard() {
  static std::mutex m;
  return m;
}

}  // namespace

uint32_t KeptReadPointer(uint32_t devId) {
  if (devId == 0) return 0;
  return Kept(Key(), std::to_string(devId));
}

int KeepReadPointer(uint32_t devId, uint32_t t) {
  if (devId == 0 || t == 0) return 0;
  std::lock_guard<std::mutex> g(Guard());
  const std::string key = Key(), name = std::to_string(devId);
  if (Kept(key, name) >= t) return 1;
  std::string data(4, '\0');
  std::memcpy(data.data(), &t, 4);
  if (!RgStore().KeyExists(key) && RgStore().CreateKey(key) != ts::kRegOk) return 0;
  return RgStore().SetValue(key, name, ts::kRegDword, data) == ts::kRegOk ? 1 : 0;
}
