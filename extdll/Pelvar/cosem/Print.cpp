// The publishers of COSEM registers: one register with its scaler and
// unit, an array of them, and an alarm register bit by bit.
#include <algorithm>
#include <cstdio>
#include <string>

#include "../Pelvar.h"
#include "../dlms/Dlms.h"
#include "../readout/Obis.h"
#include "Cosem.h"

namespace {

// The sum is unsigned: an offset of -5 wraps around and still takes five seconds off.
uint32_t DeviceNow(const PelvarPlc* p) { return NowSec() + static_cast<uint32_t>(p->clockOffset); }

std::string GroupPrefix(const char* group) { return group && *group ? std::string(group) + "//" : std::string(); }

bool IsNumber(uint8_t tag) {
  switch (tag) {
    case COS_INT32: case COS_UINT32: case COS_INT8: case COS_INT16: case COS_UINT8: case COS_UINT16:
    case COS_INT64:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Expects name, value and scaler with unit, optionally followed by two more elements of which the
// last is the reading's time. The register is published through PrintLG with overrides; a shape
// that does not fit returns -10 with a hint number telling which test failed.
int PelvarDriver::PrintTag(_devdef* dev, const _COS_DATA* node, const char* group, uint32_t time,
                           const unsigned char* hint) {
  PelvarPlc* p = Plc(dev);
  if (!p || !node) return SesErr(-10);
  const auto refuse = [&](int n) {
    return SesErr(-10, "PrintTag(): must be STRUCT(BYTES[6],value,scaler_unit) hint %d", n);
  };
  if (time == 0) time = ReadingTime(DeviceNow(p));
  if ((node->tag != COS_ARRAY && node->tag != COS_STRUCTURE) || node->items.empty()) return refuse(1);
  const std::vector<_COS_DATA>& e = node->items;
  // A time inside the register wins over the caller's; a null fifth element keeps the caller's.
  // The fourth element is not looked at.
  if (e.size() == 5 && e[4].tag != COS_NULL) {
    if (e[4].tag != COS_OCTETS) return refuse(2);
    if (e[4].bytes.size() != sizeof(utc)) return refuse(3);
    time = CosemTime2Mrk(reinterpret_cast<const utc*>(e[4].bytes.data()));
  }
  std::string name = GroupPrefix(group);
  char text[512];
  // A null name means there is no register. With a hint, that object is published with attribute
  // 0x11 and a zero value; without one it is skipped, which counts as success.
  if (e[0].tag == COS_NULL) {
    if (!hint) return 1;
    name += LN2Name(hint, text);
    {
      ExtLock g(this, __LINE__);
      p->ovAttr = 0x11;
    }
    PrintV(dev, Cosem2Memind(hint), 0, nullptr, 0.0, time, "%s", name.c_str());
    return 1;
  }
  if (e[0].tag != COS_OCTETS) return refuse(4);
  if (e[0].bytes.size() != 6) return refuse(5);
  if (e.size() < 2 || !IsNumber(e[1].tag)) return refuse(6);
  if (e.size() < 3 || e[2].tag != COS_STRUCTURE) return refuse(7);
  if (e[2].items.size() != 2) return refuse(8);
  const auto* ln = reinterpret_cast<const unsigned char*>(e[0].bytes.data());
  name += LN2Name(ln, text);
  const double value = GetVal(&e[1], &e[2]);
  {
    ExtLock g(this, __LINE__);
    // The overrides replace the id and name PrintLG would derive from code 0. The pointer into
    // name must stay valid through that call, and a null unit text leaves the catalogue row's unit
    // in place.
    p->ovMemInd = Cosem2Memind(ln);
    p->ovName = name.c_str();
    p->ovUnit = UnitText(e[2].items[1].value & 0xFF);
  }
  PrintLG(dev, 0, 0, 0, value, time);
  return 1;
}

int PelvarDriver::PrintCOSEM(_devdef* dev, const _COS_DATA* node, const char* group, uint32_t time) {
  // Sets the error text first, so the bare -10 returns below carry it.
  SesErr(-10, "PrintCOSEM(): m.b. ARRAY[1].STRUCT[*]");
  if (!node || node->tag != COS_ARRAY || node->items.size() != 1) return -10;
  const _COS_DATA& set = node->items[0];
  if (set.tag == COS_NULL) return SesErr(1, "PrintCOSEM(): ARRAY[1].NULL - пустой массив");
  if (set.tag != COS_STRUCTURE) return -10;
  for (const _COS_DATA& reg : set.items) {
    const int r = PrintTag(dev, &reg, group, time, nullptr);
    // The first register refused ends the list; those before it are already published.
    if (r < 1) return r;
  }
  return 1;
}

int PelvarDriver::PrintAlarm(_devdef* dev, const _COS_DATA* node, const char* group) {
  SesErr(-10, "PrintAlarm(): m.b. STRUCTURE{BYTES;BITSTR;NULL}");
  PelvarPlc* p = Plc(dev);
  if (!p || !node || node->tag != COS_STRUCTURE || node->items.size() != 3) return -10;
  const _COS_DATA& lnNode = node->items[0];
  const _COS_DATA& bits = node->items[1];
  if (lnNode.tag != COS_OCTETS || lnNode.bytes.size() != 6 || bits.tag != COS_BITSTRING) return -10;
  const uint32_t time = ReadingTime(DeviceNow(p));
  unsigned char ln[6];
  lnNode.bytes.copy(reinterpret_cast<char*>(ln), 6);
  const std::string prefix = GroupPrefix(group);
  // Limited by the stated bit count and by the bytes present: 41 bits in five bytes are read as
  // 40.
  const uint32_t nbits = std::min<uint32_t>(bits.value, static_cast<uint32_t>(bits.bytes.size()) * 8);
  for (uint32_t i = 0; i < nbits; ++i) {
    // The second register continues the numbering after the first six alarms, so its bit 0 is
    // alarm 7.
    const int alarm = static_cast<int>(i) + 1 + (ln[4] == 2 ? 6 : 0);
    if (alarm > kSl7000Alarms) break;
    // The alarm number goes into the name's second byte, which gives each alarm its own object id.
    ln[1] = static_cast<unsigned char>(alarm);
    // Bits run from the most significant down: bit 9 is in byte 1, shifted by 6.
    const bool set = (static_cast<unsigned char>(bits.bytes[i / 8]) >> (7 - i % 8)) & 1;
    const char* text = SL7000alarms[alarm - 1];
    const uint32_t memind = Cosem2Memind(ln);
    bool known;
    int oid = 0;
    {
      ExtLock g(this, __LINE__);
      const vardef* v = LookVar(dev, memind, '?');
      known = v != nullptr;
      if (v) oid = static_cast<int>(v->objid);
    }
    // An ALARM line needs the object's kernel id, so an alarm not yet known is only published
    // below, which declares it.
    if (known) {
      if (set)
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1 TXT=\"%s: %s\"", oid, Quoted(p->serial).c_str(), text);
      else
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1", oid);
    }
    PrintV(dev, memind, 0, nullptr, set ? 1.0 : 0.0, time, "%s%s", prefix.c_str(), text);
  }
  return 1;
}
