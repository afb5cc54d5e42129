// EMH LZQM meters: the readouts of their readout modes (load-profile
// channels, daily and monthly registers, totals, events, instantaneous
// values) and their numeric fields.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../Codecs.h"
#include "../MemInd.h"
#include "../Pelvar.h"
#include "MeterTexts.h"
#include "ScanUtil.h"
#include "times.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A hexadecimal digit's value; -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string_view From(std::string_view text, size_t pos) {
  return pos <= text.size() ? text.substr(pos) : std::string_view();
}

// Six two-digit numbers YYMMDDhhmmss as local time; 0 when they don't read.
uint32_t Stamp12(std::string_view text) {
  int f[6];
  if (readout::ScanText(text, "%2d%2d%2d%2d%2d%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) return 0;
  if (f[1] == 0) return 0;
  return MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]);
}

constexpr int kTodayValues = 128;

}  // namespace

double GetDataLZQM(const char* text, int bytes) {
  double none;
  NoInfoSet(&none);
  if (!text || bytes < 1) return none;
  double mantissa = 0;
  for (int b = bytes - 2; b >= 0; --b) {
    const char hi = text[2 * b], lo = text[2 * b + 1];
    if (!IsDigit(hi) || !IsDigit(lo)) return none;
    mantissa = mantissa * 100 + (hi - '0') * 10 + (lo - '0');
  }
  const int e1 = HexValue(text[2 * (bytes - 1)]);
  const int e0 = e1 < 0 ? -1 : HexValue(text[2 * (bytes - 1) + 1]);
  if (e0 < 0) return none;
  const int exponent = e1 * 16 + e0 - 0x40;
  // Dividing by an exact power of ten keeps 1234.56 what it reads.
  return ScaledTen(mantissa, exponent).value;
}

float DecodeDataLZQM(unsigned long word) {
  const uint32_t bits = static_cast<uint32_t>(((word >> 24) & 0xFFu) << 23 | (word & 0x7FFFFFu));
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

int PelvarDriver::EMH_LZQM_Data(_devdef* dev, char mode) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t now = NowSec();
  // Days, months and today's ended intervals count back from the meter's
  // clock once its line came: a meter already in another day or month than
  // the computer names its days and months by its own.
  uint32_t meterNow = now;
  int keyCount[256] = {};  // lines seen per day key (daily, monthly) or day age (profile)
  double today[kTodayValues];
  int todayCount = 0, todayLines = 0;
  bool todayPublished = false, todayFull = false;
  uint32_t period = 0;  // of the load profile, s; unknown until an older day's line
  const uint32_t code = static_cast<uint32_t>(HexValue(mode) < 0 ? 0 : HexValue(mode));

  // One value of the load profile at its time, its period the object's.
  const auto profileValue = [&](int64_t t, double v) {
    if (t < 0 || t > UINT32_MAX) return;
    const int64_t ago = (static_cast<int64_t>(meterNow) - t) / static_cast<int64_t>(period);
    {
      ExtLock g(this, __LINE__);
      p->ovPeriod = static_cast<int32_t>(period);
    }
    PrintLG(dev, code, 0, static_cast<uint32_t>(ago < 1 ? 1 : ago), v, static_cast<uint32_t>(t));
  };

  readout::DataLines lines(p->dataSet);
  while (const int got = lines.Next()) {
    if (got < 0) return lines.Missing(this);
    const std::string_view line = lines.line, value = lines.value;
    const size_t open = lines.open;
    const int n = lines.number;

    if (n == 1) {
      // "0(serial&...)": the serial right-aligned over the manufacturer ID
      // and six zeros.
      if (line.substr(0, 2) != "0(") continue;
      const size_t amp = line.find('&', 2);
      if (amp == std::string_view::npos) continue;
      const std::string_view text = line.substr(2, amp - 2);
      char serial[sizeof p->serial];
      const int len = snprintf(serial, sizeof serial, "%.3s000000", p->manufacturer);
      if (text.size() > static_cast<size_t>(len))
        return SesErr(-4, "В строке #%d серийный номер длиннее %d символов", n, len);
      memcpy(serial + len - text.size(), text.data(), text.size());
      {
        ExtLock g(this, __LINE__);
        Copy(p->serial, sizeof p->serial, serial);
      }
      if (const int r = CheckDevice(dev, nullptr); r <= 0) return r;
      continue;
    }
    if (n == 2) {
      if (line.substr(0, 2) != "DT") break;
      if (const uint32_t meter = Stamp12(From(line, 3))) {
        CheckStdParameter(dev, meter, 500);
        meterNow = meter;
      } else
        DLLMessage(MSG_WARNING, "Не распознано время счетчика '%.*s'", static_cast<int>(line.size()), line.data());
      continue;
    }

    switch (mode) {
      case '6': case 'D': case '7': case 'E': {
        // Any character, g, d, then four fields: the day key's earlier
        // lines count 16 days (months) each.
        if (open < 3 || !IsDigit(line[1]) || HexValue(line[2]) < 0) break;
        const int g = line[1] - '0', d = HexValue(line[2]);
        const int age = 16 * keyCount[g * 16 + d]++ + d;
        const bool daily = mode == '6' || mode == 'D';
        const int bytes = mode == '6' || mode == '7' ? 5 : 4;
        const uint32_t t = age ? readout::Reduce(meterNow, daily ? 1 : 2, -age) : now;
        for (int i = 0; i < 4 && static_cast<size_t>((i + 1) * 2 * bytes) <= value.size(); ++i)
          PrintLG(dev, code, static_cast<uint32_t>(10 * g + i), static_cast<uint32_t>(age),
                  GetDataLZQM(value.data() + i * 2 * bytes, bytes), t);
        break;
      }
      case '8': {
        if (open < 3 || !IsDigit(line[1])) break;
        const int g = line[1] - '0';
        uint32_t base, archive = 0, t = now;
        switch (line[2]) {
          case '0': base = static_cast<uint32_t>(10 * g); break;
          case '1': base = 40; break;
          case '2':
            base = 50;
            archive = 1;
            t = readout::Reduce(meterNow, 2, -1);
            break;
          default: continue;
        }
        for (int i = 0; i < 4 && static_cast<size_t>((i + 1) * 10) <= value.size(); ++i)
          PrintLG(dev, 8, base + static_cast<uint32_t>(i), archive, GetDataLZQM(value.data() + i * 10, 5), t);
        break;
      }
      case '9': {
        if (line[0] != 'M' || line.size() < 2) break;
        if (line[1] == 'L') {
          // Magnetic field: h.m.s in minutes.
          int h = 0, m = 0, s = 0;
          readout::ScanText(value, "%d.%d.%d", &h, &m, &s);
          PrintLG(dev, 9, 1, 0, 60.0 * h + m + s / 60.0, now);
        } else if (line[1] == 'S') {
          PrintLG(dev, 9, 2, 0, readout::Decimal(value), now);
        } else if (IsDigit(line[1]) || line[1] == 'A') {
          // Off from the first time, on again from the second.
          if (const uint32_t off = Stamp12(value)) PrintLG(dev, 9, 0, 0, 0.0, off);
          if (const uint32_t on = Stamp12(From(value, 12))) PrintLG(dev, 9, 0, 0, 1.0, on);
        }
        break;
      }
      case 'A': {
        const char* kinds = "PQUIF";
        const char* kind = line[0] ? strchr(kinds, line[0]) : nullptr;
        if (!kind) break;
        const int base = static_cast<int>(kind - kinds) * 10;
        const int fields = line[0] == 'F' ? 1 : 3;
        for (int i = 0; i < fields && static_cast<size_t>((i + 1) * 8) <= value.size(); ++i)
          PrintLG(dev, 0xA, static_cast<uint32_t>(base + i), 0, GetDataLZQM(value.data() + i * 8, 4), now);
        break;
      }
      case 'F':
        if (line.substr(0, 2) == "47") {
          const int32_t minutes = readout::Int(value);
          if (minutes > 0 && minutes <= 65535 / 60) {
            ExtLock g(this, __LINE__);
            p->profilePeriod = static_cast<uint16_t>(60 * minutes);
          }
        }
        break;
      case '2': case '3': case '4': case '5': {
        // Any character, the day age NN, then 4-byte fields.
        if (open < 3) break;
        const int age = static_cast<int>(Hex2Int64(line.data() + 1, 2));
        if (value.size() % 8) return SesErr(-4, "В строке #%d некорректная длина данных", n);
        const int count = static_cast<int>(value.size() / 8);
        if (age == 0) {
          ++todayLines;
          for (int j = 0; j < count; ++j) {
            if (todayCount < kTodayValues) {
              today[todayCount++] = GetDataLZQM(value.data() + j * 8, 4);
            } else if (!todayFull) {
              todayFull = true;
              DLLMessage(MSG_WARNING, "Значения ГН текущих суток после %d-го не сохранены", kTodayValues);
            }
          }
          break;
        }
        if (period == 0) {
          const int per = todayLines * count;
          const double minutes = per ? 1440.0 / per : 0.0;
          if (per == 0 || minutes != std::floor(minutes))
            return SesErr(-4, "Невозможно определить период ГН (%f минут)", minutes);
          period = static_cast<uint32_t>(minutes) * 60;
        }
        if (age == 1 && !todayPublished) {
          todayPublished = true;
          const uint32_t day = readout::Reduce(meterNow, 1, 0);
          const uint32_t current = readout::Reduce(meterNow, static_cast<int>(period), 0);
          for (int j = 0; j < todayCount; ++j) {
            const int64_t t = day + int64_t{j} * period;
            if (t >= current) break;
            profileValue(t, today[j]);
          }
        }
        const int k = keyCount[age & 0xFF]++;
        const uint32_t day = readout::Reduce(meterNow, 1, -age);
        for (int j = 0; j < count; ++j)
          profileValue(day + (int64_t{k} * count + j) * period, GetDataLZQM(value.data() + j * 8, 4));
        break;
      }
      default:
        break;
    }
  }

  // The mode's group is read: its jobs are done, unless the readout came
  // in part.
  if (!p->partAnswer)
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (MemInd2Reg(e.id) == code) QueDel(dev, e.id, 0);
  QuePack(dev);
  return 1;
}
