// Publishing a parsed readout: the meter clock, the serial number, the
// load-profile entries and every record at its time.
#include <cstring>
#include <map>
#include <string>

#include "Clock.h"
#include "Obis.h"
#include "Readout.h"
#include "ScanUtil.h"

namespace {

enum : uint32_t { FLAG_DAILY = 0x200, FLAG_CALENDAR = 0x800 };

// The time of a billing record from its place in the calendar: day s of
// this or the previous month (daily), the first of month s of this or the
// previous year (monthly), at 00:00.
uint32_t CalendarTime(uint32_t meter, int period, int s) {
  struct tm f {};
  if (!LocalFields(meter, &f)) return 0;
  int year = f.tm_year + 1900, month = f.tm_mon + 1;
  if (period == 1) {
    if (s >= f.tm_mday && --month == 0) {
      month = 12;
      --year;
    }
    return MakeSec(year, month, s, 0, 0, 0);
  }
  return MakeSec(s < month ? year : year - 1, s, 1, 0, 0, 0);
}

// The record's value: a time stamp's seconds, hexadecimal for the
// C.86. registers, else decimal.
double RecordValue(const _abgrec& r) {
  if (uint32_t t = GetDateTime(r.value)) return t;
  if (strstr(r.address, "C.86.")) return readout::Hex(r.value);
  return readout::Decimal(r.value);
}

std::string ClocklessText(int n) {
  return "Нет даты и времени счётчика (0.9.2, 0.9.1): не записано значений: " + std::to_string(n);
}

}  // namespace

int PelvarDriver::LG_Data(_devdef* dev, char mode) {
  PelvarPlc* p = Plc(dev);
  if (!p || p->dataSet.capacity() == 0) {
    DebugMsg("PLC->pDataSet==NULL");
    return SesErr(-4, "PLC->pDataSet==NULL");
  }
  if (p->dataSet.empty()) {
    DebugMsg("PLC->iDataSet==0");
    return SesErr(-4, "PLC->iDataSet==0");
  }
  abgfile abg;
  int r;
  if (mode == 'M')
    r = ScanLP_Metcom(this, dev, &abg);
  else if (mode == '1' && (p->type == 9 || p->type == 10 || p->type == 42))
    r = ScanLP_ZxD(this, dev, &abg);
  else
    r = ScanABG(this, dev, &abg);
  if (r <= 0) {
    FreeAbg(&abg);
    return SesErr(-4, "%s", abg.error);
  }

  // The meter clock.
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  const uint32_t readout = p->readoutTime ? p->readoutTime : now;
  uint32_t meter = 0;
  if (abg.dateKnown && abg.timeKnown) {
    meter = MakeSec(abg.year, abg.month, abg.day, abg.hour, abg.minute, abg.second);
    // The offset is meter minus readout time, published now.
    if (meter && !p->clockKnown) CheckStdParameter(dev, meter + (now - readout), 500);
  } else if (p->clockKnown) {
    meter = readout + static_cast<uint32_t>(p->clockOffset);
  }

  // The serial number.
  if (!p->serial[0]) {
    char serial[12];
    snprintf(serial, sizeof serial, "%s", p->type == 120 ? "ISK00000000" : p->type == 42 ? "EMH00000000" : "LGZ00000000");
    const size_t n = strlen(abg.serialText);
    if (n)
      memcpy(serial + 11 - n, abg.serialText, n);
    else
      DLLMessage(MSG_WARNING, "Отсутствует информация о серийном номере, используется %s", serial);
    snprintf(p->serial, sizeof p->serial, "%s", serial);
  }
  if (const int c = CheckDevice(dev, nullptr); c < 1) {
    FreeAbg(&abg);
    return c;
  }

  // The load profile.
  int filed = 0;
  const uint32_t lp = abg.profilePeriod;
  for (const ProfileEntry& e : abg.entries) {
    if (!e.time) continue;  // before any start time
    const uint32_t t = lp ? e.time / lp * lp : e.time;
    for (size_t k = 0; k < e.values.size(); ++k) {
      const int ch = abg.channels[k];
      PrintV(dev, static_cast<uint32_t>(ch), static_cast<int>(lp), "W", static_cast<uint32_t>(e.values[k]), t,
             "График нагрузки канал %d", ch);
      ++filed;
    }
  }

  // The records. Units by address for records without one; per address
  // the storage bounds; the run of records of one address and storage.
  std::map<std::string, const char*> units;
  for (const _abgrec& rec : abg.records)
    if (rec.unit[0]) units.emplace(rec.address, rec.unit);
  std::map<std::string, std::pair<int, int>> bounds;
  int run = 0, clockless = 0;
  const _abgrec* prev = nullptr;
  for (const _abgrec& rec : abg.records) {
    run = prev && !strcmp(prev->address, rec.address) && prev->storage == rec.storage ? run + 1 : 0;
    prev = &rec;
    const int period = GetPeriod(dev, &rec);
    // Type 120 marks current values with storage 255.
    const bool current = rec.separator == ' ' || (p->type == 120 && rec.storage == 255);
    const int storage = current ? 0 : rec.storage;
    uint32_t time = 0;
    if (rec.timeText[0]) {
      time = GetDateTime(rec.timeText);
    } else if (current) {
      // Read now: at the meter's time, never after the computer's.
      time = meter ? ReadingTime(meter) : 0;
      if (!meter) ++clockless;
    } else if (storage == 0) {
      time = 0;
    } else if (uint32_t saved; FindTmSave(&abg, storage, run, &saved)) {
      time = saved;
    } else if (meter) {
      auto [it, fresh] = bounds.try_emplace(rec.address);
      if (fresh) it->second = {GetMaxNum(&abg, rec.address), GetMinNum(&abg, rec.address)};
      const int max = it->second.first;
      if ((p->FLAGS & FLAG_CALENDAR) && it->second.second != 0 &&
          ((period == 1 && max <= 31) || (period == 2 && max <= 12)))
        time = CalendarTime(meter, period, storage);
      else
        time = readout::Reduce(meter, period, storage - max - 1);
    } else {
      ++clockless;
    }
    if (!time) continue;

    const double value = RecordValue(rec);
    const char* unit = rec.unit;
    if (!unit[0]) {
      auto u = units.find(rec.address);
      if (u != units.end()) unit = u->second;
    }
    char name[256];
    uint32_t mi = 0;
    unsigned char obis[6];
    EDIS2Name(rec.address, name, &mi, obis);
    if (p->type == 42 && (obis[2] == 1 || obis[2] == 3) && obis[3] == 25) {
      char other[256];
      uint32_t otherMi = 0;
      EDIS2Name(obis[2] == 1 ? "2.25" : "4.25", other, &otherMi, nullptr);
      PrintV(dev, otherMi, 0, unit, value <= 0 ? -value : 0.0, time, "%s", other);
    }
    {
      ExtLock g(this, __LINE__);
      p->ovName = name;
      p->ovUnit = unit;
      p->ovMemInd = mi;
      p->ovPeriod = p->type == 42 ? 0 : period;
    }
    PrintLG(dev, 0, 0, static_cast<uint32_t>(storage), value, time);
    ++filed;
  }
  FreeAbg(&abg);
  if (clockless) {
    // Values that take their time from the meter clock cannot be filed
    // without it; a readout that filed nothing is a failure.
    DLLMessage(MSG_WARNING, "%s", ClocklessText(clockless).c_str());
    if (!filed) return SesErr(-17, "%s", ClocklessText(clockless).c_str());
  }
  return 1;
}
