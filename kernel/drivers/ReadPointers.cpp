// The read pointers the kernel keeps for its devices.
#include "drivers/ReadPointers.h"

#include <cstring>
#include <string>

#include "base/Settings.h"
#include "SettingsStore.h"

namespace {

std::string Key() { return RgSettingsKey().path + "\\ReadPointers"; }

// A kept pointer: the time (4 bytes, little-endian) and the serial number.
std::string Pack(uint32_t t, const std::string& serial) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((t >> (8 * i)) & 0xFF);
  return data + serial;
}

// The time kept for the serial number in a value; 0 when it holds none or
// another serial number's.
uint32_t Unpack(const ts::RegValue& v, const std::string& serial) {
  if (v.type != ts::kRegBinary || v.data.size() < 4 || v.data.compare(4, std::string::npos, serial) != 0) return 0;
  uint32_t t = 0;
  for (int i = 0; i < 4; ++i)
    t |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[static_cast<size_t>(i)])) << (8 * i);
  return t;
}

}  // namespace

uint32_t KeptReadPointer(uint32_t devId, const std::string& serial) {
  if (devId == 0) return 0;
  ts::RegValue v;
  if (RgStore().GetValue(Key(), std::to_string(devId), &v) != ts::kRegOk) return 0;
  return Unpack(v, serial);
}

int KeepReadPointer(uint32_t devId, const std::string& serial, uint32_t t) {
  if (devId == 0 || t == 0) return 0;
  const std::string key = Key(), name = std::to_string(devId);
  const int rc = RgStore().Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* node = root.Find(key);
    if (!node) node = &root.Make(key);
    if (const ts::RegValue* v = node->Value(name); v && Unpack(*v, serial) >= t) return ts::kRegOk;
    node->Set(name, ts::kRegBinary, Pack(t, serial));
    changed = true;
    return ts::kRegOk;
  });
  return rc == ts::kRegOk ? 1 : 0;
}
