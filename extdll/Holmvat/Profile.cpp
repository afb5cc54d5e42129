// The load profile (class 17): day records of the type-5 meters asked for
// by the number of days, the type-123 stream of interval words with time
// marks asked for by the number of bytes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Holmvat.h"

namespace {

constexpr int kHeader = 5;
constexpr int kProfileClass = 17;
// The class read's byte count and offset: 16 bits each.
constexpr int64_t kMaxCount = 0xFFFF;

// Type 5: bit 15 flags the interval, the rest is the value or a marker.
constexpr uint16_t kNoValue5 = 0x7FFE, kUnknown5 = 0x7FFF;
// Type 123: bit 14 flags the interval; all 14 value bits set mark a time.
constexpr uint16_t kValue123 = 0x3FFF, kOverflow123 = 0x3FE0;

std::string Time(const char* format, uint32_t t) {
  char out[80];
  FormatTime(out, format, t);
  return out;
}

uint16_t Word(const unsigned char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

}  // namespace

const char* ChannelName(int flag) {
  static const char* const kNames[13] = {"Channel disabled", "kW delivered",      "kW received",
                                         "reactive delivered", "reactive received", "qudrant 4",
                                         "qudrant 3",        "qudrant 2",         "qudrant 1",
                                         "TOU block 1",      "TOU block 2",       "TOU block 3",
                                         "TOU block 4"};
  return flag >= 0 && flag <= 12 ? kNames[flag] : "unknown";
}

std::string ChannelUnit(const HolmvatPlc* p, int flag) {
  if (flag == 1 || flag == 2) return "kW";
  if (flag >= 3 && flag <= 8) return "kVA";
  if (flag >= 9 && flag <= 15) return QuantityUnit(p->blkcf[flag - 9]);
  return "";
}

std::vector<int> HolmvatDriver::ActiveChannels(const HolmvatPlc* p) {
  std::vector<int> positions;
  for (int i = 0; i < 8 && static_cast<int>(positions.size()) < p->NChan; ++i)
    if (p->IOFLG[i]) positions.push_back(i);
  return positions;
}

void HolmvatDriver::PublishInterval(_devdef* dev, int channel, int position, uint32_t raw, uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  const int flag = p->IOFLG[position];
  char name[128];
  snprintf(name, sizeof name, "Графики нагрузки//График нагрузки канал %d (%s)", position + 1, ChannelName(flag));
  const double value = raw * (60.0 / p->LPLEN) * p->LPSCALE * p->UKE;
  PrintNamed(dev, 0, channel, 1, value, time, name, ChannelUnit(p, flag), p->LPLEN * 60);
}

int HolmvatDriver::SendClassRead(int length, int offset, uint8_t cls) {
  const uint8_t request[] = {0x05,
                             0x00,
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset),
                             cls};
  return SendCommand(request, sizeof request);
}

int HolmvatDriver::ReadLP(_devdef* dev, uint32_t from) {
  HolmvatPlc* p = Plc(dev);
  curDev = dev;
  DLLMessage(MSG_INFO, "\rRead class 17.. ");
  if (p->NChan <= 0) {
    DLLMessage(MSG_INFO, "NChan=0 .. LP absent?\r");
    return 1;
  }
  if (p->LPLEN <= 0) {
    DLLMessage(MSG_INFO, "LPLEN=0 .. LP absent?\r");
    return 1;
  }
  const std::vector<int> active = ActiveChannels(p);
  const int nchan = std::min(p->NChan, 8);
  const int perDay = 1440 / p->LPLEN;
  const int D = 6 + 2 * perDay * nchan;
  // The answer holds a day record for each day asked; one day more (the
  // meter's date may be ahead of the computer's) and never less than a
  // class read may hold. A look-back that would not fit is cut to the
  // latest days that do.
  const int64_t fits = std::min<int64_t>(
      static_cast<int64_t>((kMaxProfileAnswer - kHeader) / static_cast<size_t>(D)) - 1, kMaxCount);
  Second2Ind_t ind = Kernel().Second2Ind.load();
  const uint32_t now = NowSec();
  int64_t days = std::max<int64_t>(int64_t{ind(now, 1)} - ind(from, 1) + 1, 1);
  // The start of the oldest day asked when the look-back was cut; 0 when not.
  uint32_t reached = 0;
  if (days > fits) {
    DLLMessage(MSG_WARNING, "Read class 17: %d дней не помещаются в ответ, запрошено %d\n", static_cast<int>(days),
               static_cast<int>(fits));
    days = fits;
    const int64_t noon = int64_t{Reduce(now, 1, 0)} - (days - 1) * 86400 + 43200;
    reached = Reduce(static_cast<uint32_t>(std::max<int64_t>(noon, 0)), 1, 0);
  }
  DLLMessage(MSG_INFO, "for last %d days\r", static_cast<int>(days));
  if (ProfileOutOfReach(dev, from)) return 1;
  if (const int r = Unended(p, kProfileClass)) return r;
  const size_t records = static_cast<size_t>(days + 1) * static_cast<size_t>(D);
  const size_t most = std::max(static_cast<size_t>(kMaxAnswer), kHeader + records);
  SendClassRead(static_cast<int>(days), 0, kProfileClass);
  int status = 0;
  AnswerEnd end = AnswerEnd::Failed;
  std::vector<unsigned char> a = ReceiveBlock(&status, 0, &end, UINT32_MAX, most);
  if (end == AnswerEnd::Unended) p->unended.set(kProfileClass);
  if (status <= 0) return SesErr(status, "bad answer");
  if (a[2] != 0) {
    DLLMessage(MSG_INFO, " NAK(%d)\n", a[2]);
    return SesErr(-18, "NAK(%d)", a[2]);
  }
  const unsigned char* data = a.data() + kHeader;
  const int L = status - kHeader;
  for (int at = 0; at + D <= L; at += D) {
    const unsigned char* rec = data + at;
    const int dst = rec[3] & 1;
    const unsigned char start[6] = {rec[0], rec[1], rec[2], static_cast<unsigned char>(dst), 0, 0};
    const uint32_t day = BcdTime(start);
    DLLMessage(MSG_INFO, " == LP for %s == (DST=%d)\n", Time("%x", day).c_str(), dst);
    if (ByteSum(rec, D) != 0xFF) return SesErr(-7, "DAYREC checksum error");
    // A record without a valid date has no times for its intervals.
    if (day == 0) continue;
    for (int i = 0; i < perDay; ++i) {
      const uint32_t t = day + static_cast<uint32_t>(i * p->LPLEN * 60);
      std::string line = Time("%x %X", t);
      for (int c = 0; c < nchan; ++c) {
        const uint16_t w = Word(rec + 6 + 2 * (i * nchan + c));
        const uint16_t v = w & 0x7FFF;
        line += (w & 0x8000) ? "  [*]" : "  [ ]";
        if (v == kNoValue5) {
          line += "XXXXX";
        } else if (v == kUnknown5) {
          line += "?????";
        } else {
          char num[16];
          snprintf(num, sizeof num, "%05d", v);
          line += num;
          if (c < static_cast<int>(active.size())) PublishInterval(dev, c + 1, active[c], v, t);
        }
      }
      DLLMessage(MSG_INFO, "%s\n", line.c_str());
    }
  }
  ProfileServed(dev, from, reached);
  return 1;
}

void HolmvatDriver::ProfileServed(_devdef* dev, uint32_t from, uint32_t reached, uint32_t filedTo) {
  const uint32_t key = CalcMemInd(0, 1, 1);
  const uint32_t to = filedTo ? filedTo : UINT32_MAX;
  if (reached <= from) {
    QueDelClass(dev, key, 0, to);
    return;
  }
  DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано, задания остаются\n", Time("%x %X", from).c_str(),
             Time("%x %X", reached).c_str());
  QueDelClass(dev, key, reached, to);
  HolmvatPlc* p = Plc(dev);
  p->profileReach = std::max(p->profileReach, reached);
}

bool HolmvatDriver::ProfileOutOfReach(_devdef* dev, uint32_t from) {
  const HolmvatPlc* p = Plc(dev);
  if (p->profileReach == 0 || from >= p->profileReach) return false;
  DLLMessage(MSG_INFO, "Read class 17: с %s не достаётся, повторно не запрашивается\n", Time("%x %X", from).c_str());
  return true;
}

int HolmvatDriver::ReadLPBlocks(_devdef* dev, uint32_t from) {
  HolmvatPlc* p = Plc(dev);
  curDev = dev;
  DLLMessage(MSG_INFO, "\nRead class 17: ");
  if (p->NChan <= 0) {
    DLLMessage(MSG_INFO, "\nNChan=0 .. LP absent?\n");
    return 1;
  }
  if (p->LPLEN <= 0) {
    DLLMessage(MSG_INFO, "\nLPLEN=0 .. LP absent?\n");
    return 1;
  }
  if (ProfileOutOfReach(dev, from)) return 1;
  const std::vector<int> active = ActiveChannels(p);
  const int nchan = std::min(p->NChan, 8);
  const int step = p->LPLEN * 60;
  const int width = 2 * nchan;
  // A time mark: its first word and six BCD bytes, in as many interval
  // slots as they need.
  const int markSlots = (8 + width - 1) / width;
  // Whole intervals up to the meter's now, at least one, and the slots of
  // the newest time mark, which ends the memory: the interval at `from` is
  // the oldest one asked.
  const uint32_t now = MeterNow(p);
  const int64_t slots = std::max<int64_t>((int64_t{now} - from) / step, 1) + markSlots;
  if (const int r = Unended(p, kProfileClass)) return r;

  // The byte count travels in 16 bits, and so does the offset, which counts
  // back from the newest data: a longer look-back is asked for in parts, the
  // newest first, each ending where the one after it begins. What lies past
  // the offset's reach is not asked for.
  const int64_t partMost = kMaxCount / width;  // slots
  std::vector<unsigned char> stream;  // the parts, oldest first
  int64_t asked = 0;
  bool whole = false, refused = false;
  while (!whole && asked * width <= kMaxCount) {
    const int offset = static_cast<int>(asked * width);
    const int length = static_cast<int>(std::min(slots - asked, partMost) * width);
    if (offset > 0) DLLMessage(MSG_INFO, "Read class 17 (offs=%d, len=%d): ", offset, length);
    SendClassRead(length, offset, kProfileClass);
    int status = 0;
    AnswerEnd end = AnswerEnd::Failed;
    std::vector<unsigned char> a = ReceiveBlock(&status, 0, &end);
    if (end == AnswerEnd::Unended) p->unended.set(kProfileClass);
    if (status <= 0) {
      DLLMessage(MSG_INFO, " ERROR %d\n", status);
      return SesErr(status, "нет ответа");
    }
    if (a[2] != 0) {
      DLLMessage(MSG_INFO, " NAK(%d)\n", a[2]);
      // An older part refused: the newer ones are filed, the rest stays due.
      if (offset > 0) {
        refused = true;
        break;
      }
      return SesErr(-15, "NAK(%d)\n", a[2]);
    }
    const unsigned char* data = a.data() + kHeader;
    int L = status - kHeader;
    DLLMessage(MSG_INFO, "Прочитан блок, %d байт\n", L);
    if (offset > 0) {
      // An older part ends where the newer one begins: whole intervals only.
      data += L % width;
      L -= L % width;
    }
    stream.insert(stream.begin(), data, data + L);
    asked += length / width;
    // A shorter answer: the meter holds nothing older.
    whole = asked >= slots || L < length;
  }
  const uint32_t reached = whole ? 0 : static_cast<uint32_t>(std::max<int64_t>(int64_t{now} - asked * step, 0));
  const int L = static_cast<int>(stream.size());

  // The whole stream: each time mark gives the end of the run of intervals
  // before it (a meter writes one where its sequence breaks, and one after
  // its newest interval); intervals after the last mark have no time yet.
  const auto publish = [&](const std::vector<const unsigned char*>& run, uint32_t endsAt) {
    const int K = static_cast<int>(run.size());
    for (int k = 0; k < K; ++k) {
      const uint32_t t = endsAt - static_cast<uint32_t>(int64_t{K - k} * step);
      std::string line = Time("%x %X", t);
      for (int c = 0; c < nchan; ++c) {
        const uint16_t w = Word(run[static_cast<size_t>(k)] + 2 * c);
        const uint16_t v = w & kValue123;
        char item[32];
        snprintf(item, sizeof item, "  [%c]%05d", (w & 0x4000) ? '*' : ' ', v);
        line += item;
        if (v == kOverflow123) {
          line +=
              std::string(p->ACCTID) + " (Channel " + std::to_string(c + 1) + "): overflow for " + Time("%x %X", t);
          continue;
        }
        if (c < static_cast<int>(active.size())) PublishInterval(dev, c + 1, active[c], v, t);
      }
      DLLMessage(MSG_INFO, "%s\n", line.c_str());
    }
  };
  std::vector<const unsigned char*> run;
  uint32_t last = 0;  // the last mark's time
  int undated = 0;  // intervals before a mark without a valid time
  bool cut = false;  // the stream ends inside a mark
  int at = 0;
  while (at + width <= L) {
    const unsigned char* iv = stream.data() + at;
    if ((Word(iv) & kValue123) != kValue123) {
      run.push_back(iv);
      at += width;
      continue;
    }
    // A mark cut short at the stream's end dates nothing.
    if (at + 8 > L) {
      cut = true;
      break;
    }
    at += markSlots * width;
    // Years below 70 are 20yy, as BcdTime reads two-digit years.
    const uint32_t t = BcdTime(iv + 2);
    if (uint64_t{t} <= uint64_t{static_cast<uint32_t>(step)} * run.size()) {
      undated += static_cast<int>(run.size());
      run.clear();
      continue;
    }
    DLLMessage(MSG_INFO, "%s\n", Time("  - метка %x %X", t).c_str());
    publish(run, t);
    run.clear();
    last = std::max(last, t);
  }
  if (undated) DLLMessage(MSG_WARNING, "Read class 17: %d интервалов перед меткой без времени не записаны\n", undated);
  if (last == 0) {
    // Intervals without a time are not filed, and no job is done.
    DLLMessage(MSG_INFO, "No time mark: %d intervals not filed\n", static_cast<int>(run.size()));
    DLLMessage(MSG_WARNING, "Read class 17: с %s не прочитано, задания остаются\n", Time("%x %X", from).c_str());
    return 1;
  }
  DLLMessage(MSG_INFO, "%s\n", Time("Read LP up to %x %X", last - static_cast<uint32_t>(step)).c_str());
  // The intervals after the last mark wait for a later read: the jobs of
  // their day stay due.
  uint32_t filedTo = 0;
  if (!run.empty() || cut) {
    filedTo = Reduce(last, 1, 0);
    DLLMessage(MSG_WARNING, "Read class 17: с %s не прочитано (интервалов после метки: %d), задания остаются\n",
               Time("%x %X", last).c_str(), static_cast<int>(run.size()));
  }
  if (!whole && !refused) {
    // Past the offset's reach: what lies before it can never be asked for.
    const uint32_t key = CalcMemInd(0, 1, 1);
    const int given = QueDelClass(dev, key, 0, std::min(reached, filedTo ? filedTo : UINT32_MAX));
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s вне досягаемости запроса, заданий снято: %d\n",
               Time("%x %X", from).c_str(), Time("%x %X", reached).c_str(), given);
    p->profileReach = std::max(p->profileReach, reached);
    QueDelClass(dev, key, reached, filedTo ? filedTo : UINT32_MAX);
    return 1;
  }
  ProfileServed(dev, from, reached, filedTo);
  return 1;
}
