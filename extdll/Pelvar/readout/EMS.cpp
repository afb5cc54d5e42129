// EMH EMS and GEM meters: their readout of OBIS-style lines (serial,
// registers, stored billing values, maximum demand, load profile, events
// and status bits).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../Codecs.h"
#include "../Pelvar.h"
#include "MeterTexts.h"
#include "ScanUtil.h"
#include "times.h"

namespace {

constexpr size_t kAddress = 15;  // characters of an address
constexpr size_t kValue = 511;  // of a value and of a second part
constexpr int kLine = 1023;  // of a traced line

const char* const kStatusNames[8] = {
    "Состояние реле",
    "Действие летнего-зимнего времени",
    "Действующий тариф",
    "Действующий сезон",
    "Неисправность батареи",
    "Ошибка предыдущего чтения",
    "Неправильное направление тока",
    "Есть приращение энергии",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "yy-mm-dd,hh:mm:ss" (six fields) or "yy-mm-dd,hh:mm" (five) with a
// nonzero month (and day): the time, else 0.
uint32_t StampText(std::string_view text, bool seconds) {
  int f[6] = {};
  const int want = seconds ? 6 : 5;
  if (readout::ScanText(text, "%02d-%02d-%02d,%02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) < want)
    return 0;
  if (f[1] == 0 || (!seconds && f[2] == 0)) return 0;
  return MakeSec(f[0], f[1], f[2], f[3], f[4], seconds ? f[5] : 0);
}

// Twelve digits YYMMDDhhmmss with a nonzero month: the time, else 0.
uint32_t Stamp12(std::string_view text) {
  int f[6];
  if (readout::ScanText(text, "%02d%02d%02d%02d%02d%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) return 0;
  return f[1] ? MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]) : 0;
}

// The register index of a first character a and tariff t: the tariffs
// 1..9 at 10 (a - 1) + t - 1, the total ('0') where the catalogue has it.
bool RegisterIndex(char a, char t, uint32_t* index) {
  if (a < '1' || a > '9' || !IsDigit(t)) return false;
  *index = static_cast<uint32_t>(10 * (a - '1') + (t == '0' ? 4 : t - '1'));
  return true;
}

}  // namespace

int PelvarDriver::EMH_EMS_Data(_devdef* dev, char) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t now = NowSec();
  const uint32_t readoutTime = p->readoutTime ? p->readoutTime : now;
  // Stored months and profile days count back from the meter's clock as the
  // readout began, once its lines came: a meter already in another day or
  // month than the computer names its days and months by its own.
  uint32_t meterAt = readoutTime;
  int date[3] = {}, clock[3] = {};
  bool dateKnown = false, clockKnown = false;
  int profileAge = -1;  // the day of the last profile line
  int64_t profileCount = 0;  // values published for that day

  readout::DataLines lines(p->dataSet);
  while (const int got = lines.Next()) {
    if (got < 0) return lines.Missing(this);
    const std::string_view line = lines.line;
    const size_t open = lines.open, close = lines.close;
    const int shown = static_cast<int>(std::min<size_t>(line.size(), kLine));
    DLLMessage(MSG_TRACE, "<== %.*s", shown, line.data());

    // Address, storage number, value and second part.
    std::string_view address = line.substr(0, open);
    bool stored = false;
    int64_t storage = 0;
    if (const size_t star = address.find('*'); star != std::string_view::npos) {
      stored = true;
      for (size_t i = star + 1; i < address.size() && IsDigit(address[i]) && storage < 1000000; ++i)
        storage = storage * 10 + (address[i] - '0');
      address = address.substr(0, star);
    }
    const std::string_view valueText = lines.value;
    std::string_view second;
    if (const size_t o2 = line.find('(', close); o2 != std::string_view::npos) {
      const size_t c2 = line.find(')', o2);
      second = line.substr(o2 + 1, (c2 == std::string_view::npos ? line.size() : c2) - o2 - 1);
    }
    if (address.size() > kAddress || valueText.size() > kValue || second.size() > kValue) {
      DLLMessage(MSG_INFO, "Не обработатна строка '%.*s'", shown, line.data());
      continue;
    }
    const std::string a(address);
    const std::string value(valueText);
    const double number = readout::Decimal(value);

    if (a == "0.0.0") {
      {
        ExtLock g(this, __LINE__);
        snprintf(p->serial, sizeof p->serial, "%s%06d", p->type == 35 ? "GEM" : "EMS", readout::Int(value));
      }
      if (const int r = CheckDevice(dev, nullptr); r <= 0) return r;
    } else if (a == "F.F") {
      PrintV(dev, 601, 0, nullptr, number, readoutTime, "Разное//Код ошибки");
    } else if (a == "C.5") {
      for (size_t k = 0; k < 8 && k < value.size(); ++k) {
        double bit;
        if (IsDigit(value[k]))
          bit = value[k] - '0';
        else
          NoInfoSet(&bit);
        PrintV(dev, 602 + static_cast<uint32_t>(k), 0, nullptr, bit, readoutTime, "Состояние счетчика//%s",
               kStatusNames[k]);
      }
    } else if (a == "C.2.1") {
      if (const uint32_t t = StampText(value, true)) PrintLG(dev, 9, 12, 0, 1.0, t);
    } else if (a == "C.7.0") {
      PrintLG(dev, 9, 4, 0, readout::Int(value), readoutTime);
    } else if (a == "C.7.1" || a == "C.7.2") {
      if (const uint32_t t = StampText(value, true)) PrintLG(dev, 9, 0, 0, a == "C.7.2" ? 1.0 : 0.0, t);
    } else if (a == "0.0.1" || a == "0.0.2") {
      DLLMessage(MSG_KERNEL, "KEY=%s SN=%s ID=%d VAL=\"%s\" TYPE=S", a == "0.0.1" ? "VERS" : "PLACE",
                 LineWord(p->SERNUMB).c_str(), dev->id, Quoted(value.c_str()).c_str());
    } else if (a == "0.8.5") {
      // The profile period in minutes; one that does not fit leaves it unknown.
      const int32_t minutes = readout::Int(value);
      ExtLock g(this, __LINE__);
      p->profilePeriod = static_cast<uint16_t>(minutes > 0 && minutes <= 65535 / 60 ? 60 * minutes : 0);
    } else if (a == "0.4.0") {
      ExtLock g(this, __LINE__);
      p->pulseConst = static_cast<uint32_t>(readout::Int(value));
    } else if (a.rfind("0.9.", 0) == 0) {
      // The meter clock, advanced by the time the readout took.
      int f[3];
      if (a.size() > 4 && a[4] == '1' && readout::ScanText(value, "%02d:%02d:%02d", &f[0], &f[1], &f[2]) == 3) {
        std::copy(f, f + 3, clock);
        clockKnown = true;
      } else if (a.size() > 4 && a[4] == '2' && readout::ScanText(value, "%02d-%02d-%02d", &f[0], &f[1], &f[2]) == 3) {
        std::copy(f, f + 3, date);
        dateKnown = true;
      } else {
        continue;
      }
      if (dateKnown && clockKnown)
        if (const uint32_t meter = MakeSec(date[0], date[1], date[2], clock[0], clock[1], clock[2])) {
          CheckStdParameter(dev, meter + (now - readoutTime), 500);
          meterAt = meter;
        }
    } else if (uint32_t index; a.size() == 5 && a.compare(1, 3, ".8.") == 0 && RegisterIndex(a[0], a[4], &index)) {
      if (!stored)
        PrintLG(dev, 8, index, 0, number, readoutTime);
      else
        PrintLG(dev, 7, index, static_cast<uint32_t>(storage + 1), number,
                readout::Reduce(meterAt, 2, -static_cast<int>(storage)));
    } else if (a.size() == 5 && a.compare(1, 3, ".6.") == 0 && RegisterIndex(a[0], a[4], &index)) {
      // Maximum demand at its time.
      if (const uint32_t t = StampText(second, false)) PrintLG(dev, 0xE, index, 0, number, t);
    } else if (a.size() == 5 && a.compare(1, 4, ".4.0") == 0 && a[0] >= '1' && a[0] <= '4') {
      // Load profile of channel P+, P-, Q+ or Q-: one day's values from
      // their count so far; without a storage number or a period, none.
      const uint32_t period = p->profilePeriod;
      if (!stored || period == 0) continue;
      const int age = static_cast<int>(storage);
      if (age != profileAge) {
        profileAge = age;
        profileCount = 0;
      }
      const int64_t start = readout::Reduce(meterAt, 1, -age) + profileCount * period;
      const size_t groups = value.size() / 4;
      const double scale = static_cast<double>(p->pulseConst) * (3600.0 / period) / 10000.0;
      for (size_t i = 0; i < groups; ++i) {
        const int64_t t = start + static_cast<int64_t>(i) * period;
        if (t > UINT32_MAX) break;
        {
          ExtLock g(this, __LINE__);
          p->ovPeriod = static_cast<int32_t>(period);
        }
        PrintLG(dev, static_cast<uint32_t>(a[0] - '/'), 0, 1,
                static_cast<double>(Hex2Int64(value.c_str() + 4 * i, 4)) * scale, static_cast<uint32_t>(t));
      }
      profileCount += static_cast<int64_t>(groups);
    } else if (a[0] == 'M') {
      // On at the first time, off at the second.
      if (const uint32_t t = Stamp12(value)) PrintLG(dev, 9, 0, 0, 1.0, t);
      if (value.size() > 12)
        if (const uint32_t t = Stamp12(std::string_view(value).substr(12))) PrintLG(dev, 9, 0, 0, 0.0, t);
    } else {
      DLLMessage(MSG_INFO, "Не обработатна строка '%.*s'", shown, line.data());
    }
  }
  return 1;
}
