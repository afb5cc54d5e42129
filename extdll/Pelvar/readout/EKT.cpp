// EKT meters: requests of named parameters and groups of them, and the
// parser of their answers (lines of a name and its value in brackets).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "../Pelvar.h"
#include "MeterTexts.h"
#include "ScanUtil.h"

const ektmid midEKT[] = {
    {"ET0PE", 10100}, {"ET0PI", 10110}, {"ET0QE", 10200}, {"ET0QI", 10210}, {"VOLTA", 21000},
    {"FREQU", 22000}, {"CURRE", 23000}, {"POWEP", 24100}, {"POWEQ", 25200}, {"POWPP", 26000},
    {"POWPQ", 27000}, {"GRAPE", 40100}, {"GRAPI", 40110}, {"GRAQE", 40200}, {"GRAQI", 40210},
    {nullptr, 0},
};

const char* const EKTz[kEktTariffs] = {"всего",  "тариф1", "тариф2", "тариф3",
                                       "тариф4", "тариф5", "тариф6", "тариф7"};

namespace {

constexpr size_t kText = 31;  // characters of a name and of a value

enum : char { SOH = 1, STX = 2, ETX = 3 };

// The groups: their member parameters, mark object and its name.
struct EktGroup {
  uint32_t id;
  const char* members[8];
  const char* mark;
};
const EktGroup kGroups[] = {
    {10000, {"ET0PE", "ET0PI", "ET0QE", "ET0QI"}, "Групповые запросы//ЧТЕНИЕ энергии нарастающим итогом"},
    {20000,
     {"VOLTA", "CURRE", "FREQU", "POWEP", "POWEQ", "POWPP", "POWPQ"},
     "Групповые запросы//ЧТЕНИЕ параметров сети"},
    {30000, {"ENDPE", "ENDPI", "ENDQE", "ENDQI"}, "Групповые запросы//ЧТЕНИЕ энергии нараст.итогом на конец суток"},
    {40000, {"GRAPE", "GRAPI", "GRAQE", "GRAQI"}, "Групповые запросы//ЧТЕНИЕ профилей нагрузки"},
};

// The values of one name that a parse counts, with the object id of the
// first, its unit and name.
struct EktCounted {
  const char* name;
  uint32_t id;
  const char* unit;
  const char* format;  // "%s" a tariff or direction, "%d" a phase
};
const EktCounted kCounted[] = {
    {"ET0PE", 10100, "kW*h", "Активная энергия нарастающим итогом, потребление, %s"},
    {"ET0PI", 10110, "kW*h", "Активная энергия нарастающим итогом, отпуск, %s"},
    {"ET0QE", 10200, "kVar*h", "Реактивная энергия нарастающим итогом, потребление, %s"},
    {"ET0QI", 10210, "kVar*h", "Реактивная энергия нарастающим итогом, отпуск, %s"},
    {"VOLTA", 21000, "V", "Параметры сети//Напряжение, Фаза%d"},
    {"CURRE", 23000, "A", "Параметры сети//Ток, Фаза%d"},
    {"POWEP", 24100, "kW", "Параметры сети//Cуммарная активная мощность, %s"},
    {"POWEQ", 25200, "kVar", "Параметры сети//Cуммарная реактивная мощность, %s"},
    {"POWPP", 26000, "kW", "Параметры сети//Активная мощность, Фаза%d"},
    {"POWPQ", 27000, "kVar", "Параметры сети//Реактивная мощность, Фаза%d"},
};
constexpr int kCountedNames = sizeof kCounted / sizeof kCounted[0];

}  // namespace

int PelvarDriver::ReadEKT(_devdef* dev, uint32_t id, const char* name, const char* arg) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  if (name) {
    // No request once the step's bound passed (a group's next member, or
    // the profile after the day's energies): its answer would come into the
    // next request's.
    // The rest of an answer cut before it is not taken for this one's.
    if (!DrainCut(dev)) return NoTryLeft(1);
    char text[256];
    snprintf(text, sizeof text, "%s(%s)", name, arg ? arg : "");
    sendLen = 0;
    Send(SOH);
    sendCheck = 0;
    Say("R1");
    Send(STX);
    Say(text);
    SendBCC();
    DLLMessage(MSG_INFO, "Запрос %s\n", text);
    const int r = ReadLong(dev, "\x03");
    if (r < 0) return r;
    // An answer that came in part: its whole lines are filed, and the read
    // is no success.
    if (r == 2) readout::WholeLines(p->dataSet);
    const int parsed = EKT_Data(dev, 0);
    return r == 2 && parsed > 0 ? PartRead() : parsed;
  }
  for (const EktGroup& g : kGroups) {
    if (g.id != id) continue;
    // The group is read when each of its members was: the first member
    // that fails ends it with its result; a member read in part lets the
    // others be read, yet the group is not. Without the group's mark the
    // day stays due.
    bool part = false;
    for (const char* member : g.members) {
      if (!member) continue;
      const int r = ReadEKT(dev, 0, member, arg);
      if (r == kPartRead) {
        part = true;
        continue;
      }
      if (r <= 0) return r;
    }
    if (part) return PartRead();
    const int period = id == 20000 || id == 10000 ? 0 : id == 30000 ? 1 : p->profilePeriod;
    PrintV(dev, id, period, nullptr, 1.0, NowSec(), "%s", g.mark);
    return 1;
  }
  for (const ektmid* row = midEKT; row->id; ++row)
    if (row->id == id) return ReadEKT(dev, 0, row->name, arg);
  DLLMessage(MSG_INFO, "Параметр memind=%d не найден", static_cast<int>(id));
  ExtLock g(this, __LINE__);
  QueDel(dev, id, 0);
  return 1;
}

int PelvarDriver::EKT_Data(_devdef* dev, char) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t now = NowSec();
  // The profile's periods over on the meter's clock: one behind the
  // computer's has not closed the period running on its own clock; one
  // ahead has closed periods still to come on the computer's, and a day over
  // on it is passed by the walk once read, so they are filed now (at the
  // meter's stamps) or never.
  const uint32_t closed = static_cast<uint32_t>(std::max<int64_t>(int64_t{now} + p->clockOffset, 0));
  int counts[kCountedNames] = {};
  int64_t profileValues = 0;  // of the four profile names together

  readout::DataLines lines(p->dataSet);
  while (const int got = lines.Next()) {
    if (got < 0) return lines.Missing(this);
    const std::string_view line = lines.line;
    const size_t open = lines.open;
    if (open > kText || lines.value.size() > kText) {
      DLLMessage(MSG_INFO, "%.*s\n", static_cast<int>(std::min<size_t>(line.size(), 1023)), line.data());
      continue;
    }
    std::string name(line.substr(0, open));
    const std::string value(lines.value);
    DLLMessage(MSG_INFO, "%s(%s)\n", name.c_str(), value.c_str());
    const double number = readout::Decimal(value);
    uint32_t time = now;
    // End-of-day energies count as the totals, at the day being read.
    if (name.rfind("END", 0) == 0 && name.size() >= 3) {
      name[1] = 'T';
      name[2] = '0';
      time = p->ektDay;
    }

    int counted = -1;
    for (int k = 0; k < kCountedNames; ++k)
      if (name == kCounted[k].name) counted = k;
    if (counted >= 0) {
      const EktCounted& c = kCounted[counted];
      const int count = counts[counted];
      const bool energy = c.id < 20000;
      // Past the tariff names an energy line is passed over (the next
      // ids are another name's).
      if (energy && count >= kEktTariffs) continue;
      counts[counted]++;
      const uint32_t id = c.id + static_cast<uint32_t>(count);
      if (energy)
        PrintV(dev, id, 0, c.unit, number, time, c.format, EKTz[count]);
      else if (c.id == 24100 || c.id == 25200)
        PrintV(dev, id, 0, c.unit, number, time, c.format, count == 0 ? "потребление" : "генерация");
      else
        PrintV(dev, id, 0, c.unit, number, time, c.format, count + 1);
    } else if (name == "FREQU") {
      PrintV(dev, 22000, 0, "Hz", number, time, "Параметры сети//Частота сети");
    } else if (name == "SNUMB") {
      {
        ExtLock g(this, __LINE__);
        snprintf(p->serial, sizeof p->serial, "EKT%s", value.c_str());
      }
      if (const int r = CheckDevice(dev, nullptr); r <= 0) return r;
    } else if (name == "TAVER") {
      // The profile period in minutes; 0 (or one that does not fit) keeps
      // the old one.
      const double seconds = number * 60;
      if (seconds >= 1 && seconds <= 65535) {
        ExtLock g(this, __LINE__);
        p->profilePeriod = static_cast<uint16_t>(seconds);
      }
      DLLMessage(MSG_INFO, "Период ГН %d\n", p->profilePeriod);
    } else if (name.size() == 5 && name.rfind("GRA", 0) == 0 && (name[3] == 'P' || name[3] == 'Q') &&
               (name[4] == 'E' || name[4] == 'I')) {
      // Load profile: from the day being read on, up to the current period
      // (on the meter's clock when that is behind).
      const uint32_t period = p->profilePeriod;
      if (period == 0) continue;
      const int64_t t = p->ektDay + profileValues * period;
      if (t >= readout::Reduce(closed, static_cast<int>(period), 0)) continue;
      const bool active = name[3] == 'P';
      const uint32_t id = (active ? 40100 : 40200) + (name[4] == 'I' ? 10 : 0);
      PrintV(dev, id, static_cast<int>(period), active ? "kW" : "kVar", number, static_cast<uint32_t>(t),
             "Графики нагрузки//ГН %s %s", active ? "Актив" : "Реактив", name[4] == 'E' ? "потребление" : "отпуск");
      ++profileValues;
    }
  }
  return 1;
}
