// The BRUMO driver's entry points, device configuration and publishing.
#include "Brumo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Clock.h"

// Applies a device's key=value text to its settings and passes the values read from it on to the
// kernel. AddDevInfoEx creates the BrumoPlc on first use and fills it from the keys. PrintLG then
// files a reading in an object already linked to the device, or sends a NEWOBJ line asking for
// one. The ov fields of BrumoPlc carry the name, unit, period and similar details into PrintLG,
// which uses them for one call and resets them.
const DriverIdent kDriverIdent = {"BRUMO", {1, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new BrumoDriver(); }

namespace {

constexpr uint32_t kAttrOk = 1;
constexpr uint32_t kAttrNoInfo = 0x10;

}  // namespace

BrumoPlc::BrumoPlc(extdll* owner) : jobs(owner) {
  DEVNUM = 0;
  // -1 marks that no period was given; PrintLG reads it as 0 and puts -1 back after use.
  ovPeriod = -1;
  Copy(SERNUMB, sizeof SERNUMB, "???");
}

int BrumoDriver::CheckVarInfo(int, uint32_t, uint32_t, char) { return 1; }

int BrumoDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  BrumoPlc* p = Plc(dev);
  // A repeated call for the same device keeps its BrumoPlc, so settings whose keys are absent from
  // the new string stay as they were.
  if (!p) {
    p = new (std::nothrow) BrumoPlc(this);
    if (!p) return 0;
    dev->plc = p;
  }
  const char* text = dev->devstr ? dev->devstr : "";
  DLLMessage(MSG_LOG, "Brumo.AddDevInfoEx(%d,%s)\n", dev->id, MaskDevString(text).c_str());

  // Syntax takes a writable buffer, so it gets a copy and the device string stays whole for the
  // warning.
  std::vector<char> copy(text, text + strlen(text) + 1);
  // Sized from the text: an empty string has 1 byte and gets 2 entries. The loops below stop at
  // the first null key, so the array needs room for an end entry.
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  if (Syntax(copy.data(), pairs.data(), static_cast<int>(pairs.size())) < 0)
    DLLMessage(MSG_WARNING, "Ошибка в строке устройства %d: %s", dev->id, MaskDevString(text).c_str());
  // A number the string gives is taken; a text it refuses leaves the key's
  // default in force, not an earlier string's value. The option bits of a
  // string that gives them start from none.
  static const BrumoPlc kDefaults(nullptr);
  // Done in a pass of its own because the main loop adds bits with OR: two FLAGS keys giving 1 and
  // 4 leave 5 on top of the default. Resetting inside that loop would lose the first.
  for (const KeyPar* kp = pairs.data(); kp->key; ++kp)
    if (!strcmp(kp->key, "FLAGS")) p->FLAGS = kDefaults.FLAGS;
  for (const KeyPar* kp = pairs.data(); kp->key; ++kp) {
    const char* key = kp->key;
    const char* value = kp->value;
    auto is = [key](const char* name) { return strcmp(key, name) == 0; };
    // The field is a pointer to member, so one lambda serves numeric settings of different types.
    // It returns whether the text was taken.
    auto number = [&](auto field, int64_t lo, int64_t hi, const KeyForm& form) {
      p->*field = kDefaults.*field;
      return TakeKey(key, value, lo, hi, form, &(p->*field));
    };
    if (is("SERNUMB")) {
      Copy(p->SERNUMB, sizeof p->SERNUMB, value);
    } else if (is("ECHO")) {
      number(&BrumoPlc::ECHO, INT32_MIN, INT32_MAX, kKeyWhole);
    } else if (is("DEVNUM")) {
      number(&BrumoPlc::DEVNUM, INT32_MIN, INT32_MAX, kKeyWhole);
    } else if (is("FLAGS")) {
      uint32_t bits = p->FLAGS;
      if (TakeKey(key, value, 0, UINT32_MAX, kKeyBits, &bits)) p->FLAGS |= bits;
    } else if (is("PHB")) {
      Copy(phone, sizeof phone, value);
    } else if (is("GATE")) {
      if (GateSyntax(dev, value) < 0) {
        char err[kErrText];
        GetLastError(err, sizeof err);
        const std::string gate = MaskDevString((std::string("GATE=") + value).c_str());
        DLLMessage(MSG_WARNING, "Ошибка в %s - %s", gate.c_str(), err);
      }
    } else if (is("AUTOSYNCH")) {
      if (number(&BrumoPlc::AUTOSYNCH, INT32_MIN, INT32_MAX, kKeyWhole) && p->AUTOSYNCH > 0) p->synch = 1;
    } else if (is("TRYCONN")) {
      // The range admits 0, but a taken value is raised to at least 1.
      if (number(&BrumoPlc::TRYCONN, 0, kMostTries, kKeyWhole)) p->TRYCONN = std::max(p->TRYCONN, 1);
    } else if (is("PASSW") || is("NAME") || is("WSILENT") || is("REVERS") || is("RESP") || is("MAXDAYS") || is("METERBAUD")) {
      // the framework's device parser took them
    } else {
      UnknownKey(key, value);
    }
  }
  return 1;
}

uint32_t BrumoDriver::PrintLG(_devdef* dev, uint32_t, uint32_t, uint32_t isArchive, Reading value, uint32_t time) {
  BrumoPlc* p = Plc(dev);
  if (!p) return 0;
  // The kernel's thread may link objects (moving the object table) meanwhile.
  ExtLock g(this, __LINE__);
  // The details are copied and the fields reset before any branch, so a name, id or attribute set
  // for this value cannot leak into the next one.
  int32_t period = p->ovPeriod == -1 ? 0 : p->ovPeriod;
  const char* unit = p->ovUnit;
  std::string name = p->ovName ? p->ovName : "";
  const bool hasName = p->ovName != nullptr;
  const uint32_t id = p->ovMemInd;
  uint32_t attr = p->ovAttr ? static_cast<uint32_t>(p->ovAttr) : kAttrOk;
  const bool noNew = p->ovNoNewObj != 0;
  const bool keepJob = p->ovKeepJob != 0;
  p->ovPeriod = -1;
  p->ovUnit = nullptr;
  p->ovName = nullptr;
  p->ovMemInd = 0;
  p->ovAttr = 0;
  p->ovNoNewObj = 0;
  p->ovKeepJob = 0;
  if (keepJob) attr |= ATTR_REPOLL;

  // A current value that has a period is moved to a group of its own with period 0: "Energy//A+"
  // becomes "Текущие значения//A+ (текущ.)". The zero period also makes the QueDel call below use
  // time 1.
  if (!isArchive && period > 0) {
    const size_t group = name.find("//");
    name = "Текущие значения//" + (group == std::string::npos ? name : name.substr(group + 2)) + " (текущ.)";
    period = 0;
  } else if (isArchive && hasName && name.find("//") == std::string::npos) {
    name = "Отчетные параметры//" + name;
  }
  const bool noInfo = NoInfo(&value.value) != 0;
  if (noInfo) attr |= kAttrNoInfo;

  if (vardef* v = LookVar(dev, id, '?')) {
    // Only a non-archive value without a time goes in as fresh, and one without information is not
    // written there. Everything else is filed under its time, with attr telling whether it holds
    // information.
    if (time == 0 && !isArchive) {
      if (!noInfo) FreshVarDbl(v, value);
    } else {
      AddArcFlt(dev, v, value, time, attr);
    }
  } else if (!noNew) {
    // No object with this id is linked to the device, so the kernel is asked to create one, and
    // the same line carries the first value. ovNoNewObj suppresses the request.
    std::string line = "NEWOBJ=" + std::to_string(id) + " DEV=" + LineWord(p->SERNUMB) +
                       " DEVID=" + std::to_string(dev->id);
    if (hasName) line += std::string(" NAME=\"") + Quoted(name.c_str()).c_str() + "\"";
    line += " PERIOD=" + std::to_string(period);
    if (unit && *unit) line += std::string(" UNIT=\"") + Quoted(unit).c_str() + "\"";
    uint32_t at = time;
    const bool arc = isArchive || time != 0;
    if (!arc) at = NowSec();
    // The kernel takes no number for a value without information.
    if (!noInfo) {
      char num[400];
      Dbl2Str(num, value);
      line += std::string(arc ? " ARC=" : " CUR=") + num;
    }
    line += " TM=" + std::to_string(static_cast<int>(at)) + " ATTR=" + std::to_string(attr);
    DLLMessage(MSG_KERNEL, "%s", line.c_str());
  }
  if (id < 500 || id > 504) ++dev->published;
  // A value with a time answers the jobs on its id: a current value those
  // queued for now (time 1), an archive value those of its own time; one
  // of a period not over yet none.
  if (time != 0 && !keepJob) QueDel(dev, id, period == 0 ? 1 : time);
  return id;
}

// Variadic front of PrintVa: it gathers the name arguments in a va_list, which must be ended here
// after the call, and returns the id PrintVa reports.
uint32_t BrumoDriver::PrintV(_devdef* dev, uint32_t id, int period, const char* unit, Reading value,
                             uint32_t time, const char* nameFormat, ...) {
  va_list ap;
  va_start(ap, nameFormat);
  const uint32_t used = PrintVa(dev, id, period, unit, value, time, nameFormat, ap);
  va_end(ap);
  return used;
}
