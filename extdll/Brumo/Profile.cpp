// C12.19 load profile (tables 61 to 64) and event log (tables 71, 76): the
// interval values under the profile ids, the events as device-log lines.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Brumo.h"
#include "Clock.h"
#include "WalkAside.h"

namespace {

// Table fields are taken low byte first, so bytes 34 12 give 0x1234. The packet header's length is
// the other way round, high byte first, so this must not be used there.
uint16_t Le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
// Each byte is widened to 32 bits before its shift; a top byte of 0x80 or more would otherwise be
// shifted into the sign of an int.
uint32_t Le32(const unsigned char* b) {
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// These four flag bits each add bytes to a block. Table61 counts them into the sizes and Table64
// steps over them, so the two must treat a bit alike.
constexpr uint16_t kEndReading = 0x10;  // LP_FLAGS: block end readings
constexpr uint16_t kEndPulse = 0x20;
constexpr uint16_t kExtStatus = 0x400;
constexpr uint16_t kSimpleStatus = 0x800;
constexpr uint8_t kEventNumber = 0x01;  // LOG_FLAGS
constexpr uint8_t kIntUint16 = 2, kIntInt16 = 16;  // INT_FMT_CDE
constexpr int kBlockHead = 5;  // BLK_END_TIME: year, month, day, hour, minute

// A block's BLK_END_TIME as seconds (the meter's wall clock read as local
// time), 0 when it names no time.
uint32_t BlockEndTime(const unsigned char* d) {
  const int year = d[0], month = d[1], day = d[2], hour = d[3], minute = d[4];
  // The check is per field, so 31 is accepted for any month. The 0 it returns makes ReadLP count
  // the block as older than any wanted time.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return 0;
  return MakeSec(2000 + year, month, day, hour, minute, 0);
}

struct EvRow {
  int code;
  int level;
  const char* text;
};

// Event texts and levels, ended by the code -1.
const EvRow Ev[] = {
    {0, 2, "No Event"},
    {1, 1, "Исчезновение питания"},
    {2, 1, "Восстановление питания"},
    {3, 2, "Time Changed (old time)"},
    {4, 2, "Time Changed (new time)"},
    {5, 2, "Time Changed (old time)"},
    {6, 2, "Time Changed (new time)"},
    {7, 2, "End Device Accessed for Read"},
    {8, 2, "End Device Accessed for Write"},
    {9, 2, "Procedure Invoked"},
    {10, 2, "Table Written To"},
    {11, 2, "End Device Programmed"},
    {12, 2, "Communication Terminated Normally"},
    {13, 2, "Communication Terminated Abnormally"},
    {14, 2, "Reset List Pointers"},
    {15, 2, "Update List Pointers"},
    {16, 2, "History Log Cleared"},
    {17, 2, "History Log Pointers Updated"},
    {18, 2, "Event Log Cleared"},
    {19, 2, "Event Log Pointers Updated"},
    {20, 2, "Сброс по требованию"},
    {21, 2, "Авточтение"},
    {22, 2, "Daylight Savings Time On"},
    {23, 2, "Daylight Savings Time Off"},
    {24, 2, "Изменение сезона"},
    {25, 2, "Rate Change"},
    {26, 2, "Special Schedule Activation"},
    {27, 2, "Tier Switch Change"},
    {28, 2, "Pending Table Activation"},
    {29, 2, "Pending Table Clear"},
    {2050, 1, "Крышка счётчика снята"},
    {2056, 1, "Пропадание питания фазы 1"},
    {2057, 1, "Восстановление питания фазы 1"},
    {2058, 1, "Пропадание питания фазы 2"},
    {2059, 1, "Восстановление питания фазы 2"},
    {2060, 1, "Пропадание питания фазы 3"},
    {2061, 1, "Восстановление питания фазы 3"},
    {-1, 0, nullptr},
};

}  // namespace

// Scans to the row coded -1, which a code masked to 12 bits can never equal. An unlisted code
// still gets a text with its number, and level 2.
int EventText(int code, char* out) {
  for (const EvRow* r = Ev; r->code != -1; ++r)
    if (r->code == code) {
      snprintf(out, 64, "%s", r->text);
      return r->level;
    }
  snprintf(out, 64, "Событие %d", code);
  return 2;
}

// Must run before Table62 and Table64: the channel count and the block sizes both rest on it.
int BrumoDriver::Table61(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 13) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 13);
  p->lpMemoryLen = Le32(d);
  p->lpFlags = Le16(d + 4);
  p->lpFmats = d[6];
  p->nbrBlks = Le16(d + 7);
  p->nbrBlkInts = Le16(d + 9);
  p->nbrChns = d[11];
  p->maxIntTime = d[12];
  DLLMessage(MSG_INFO, "Набор ГН1: BlksNum=%d BlkIntsNum=%d ChnsNum=%d MaxIntTime=%d\n", p->nbrBlks, p->nbrBlkInts,
             p->nbrChns, p->maxIntTime);
  const uint32_t ch = p->nbrChns, ints = p->nbrBlkInts;
  // Minutes to seconds, at most 255 * 60 = 15300. A zero length stays zero, and Table64 and ReadLP
  // test for it before dividing by it.
  p->intervalLen = uint32_t{p->maxIntTime} * 60;
  // Bytes of end readings per channel: a value in the meter's first number format, so table 0 has
  // to be known by now, plus four bytes when pulses are kept too.
  p->endReadSize = ((p->lpFlags & kEndReading) ? static_cast<uint32_t>(LenType(p, 1)) : 0) +
                   ((p->lpFlags & kEndPulse) ? 4 : 0);
  // The end time, the end readings of the channels, then one validity bit per interval rounded up
  // to bytes: 96 intervals take 12.
  p->blockHeader = 5 + ch * p->endReadSize + ((p->lpFlags & kSimpleStatus) ? (ints + 7) / 8 : 0);
  // The extended status has room for one half-byte more than there are channels: 4 channels need 5
  // half-bytes, so 4 / 2 + 1 = 3 bytes. With 2 bytes per value the entry is 11 bytes, and 96 of
  // them behind a 17-byte header make a block of 1073.
  p->entrySize = ((p->lpFlags & kExtStatus) ? ch / 2 + 1 : 0) + 2 * ch;
  p->blockSize = p->blockHeader + ints * p->entrySize;
  return 1;
}

int BrumoDriver::Table62(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  const int ch = p->nbrChns;
  // Three bytes per channel, one format byte, then all scalars and all divisors at two bytes each.
  // For 4 channels that is 29 bytes, with the format at 12, scalars from 13 and divisors from 21.
  const int expected = 7 * ch + 1;
  if (n < expected) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, expected);
  p->intFmt = d[3 * ch];
  DLLMessage(MSG_INFO, "INT_FMT_CDE=%d\n", p->intFmt);
  // The channel array is fixed, so surplus channels are not kept. Offsets still use the full
  // count, as the meter sends every channel.
  const int kept = std::min(ch, BrumoPlc::kChannels);
  for (int c = 0; c < kept; ++c) {
    LpChannel& x = p->chn[c];
    x.flags = d[3 * c];
    x.source = d[3 * c + 1];
    x.endSource = d[3 * c + 2];
    x.scalar = Le16(d + 3 * ch + 1 + 2 * c);
    x.divisor = Le16(d + 5 * ch + 1 + 2 * c);
    DLLMessage(MSG_INFO, "Канал%d: Source=0x%02X Scalar=%d Divisor=%d\n", c + 1, x.source, x.scalar, x.divisor);
  }
  if (kept < ch) DLLMessage(MSG_WARNING, "Таблица 62: описаны %d из %d каналов\n", kept, ch);
  return 1;
}

// ReadLP takes from here the newest block's place in the ring, how many blocks hold data and how
// many intervals the newest has.
int BrumoDriver::Table63(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 13) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 13);
  p->lpSetStatus = d[0];
  p->nbrValidBlocks = Le16(d + 1);
  p->lastBlockElement = Le16(d + 3);
  p->lastBlockSeq = Le32(d + 5);
  p->nbrUnreadBlocks = Le16(d + 9);
  p->nbrValidInt = Le16(d + 11);
  DLLMessage(MSG_INFO,
             "Состояние ГН1: NBR_VALID_BLOCKS=%d LAST_BLOCK_ELEMENT=%d LAST_BLOCK_SEQ_NBR=%d NBR_UNREAD_BLOCKS=%d "
             "NBR_VALID_INT=%d\n",
             p->nbrValidBlocks, p->lastBlockElement, static_cast<int>(p->lastBlockSeq), p->nbrUnreadBlocks,
             p->nbrValidInt);
  return 1;
}

int BrumoDriver::Table64(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (p->blockSize == 0 || p->intervalLen == 0) return SesErr(-14, "Нет описания графика нагрузки");
  // ReadLP raises this flag around a five-byte read; without it such an answer would fail the
  // whole-block size check below.
  if (p->lpHeadOnly) {
    // BLK_END_TIME alone, to find a block by its time.
    if (n != kBlockHead) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, kBlockHead);
    p->headEnd = BlockEndTime(d);
    return 1;
  }
  if (static_cast<uint32_t>(n) != p->blockSize)
    return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, static_cast<int>(p->blockSize));
  // Only 16-bit interval values are decoded; another format would be misread.
  if (p->intFmt != kIntUint16 && p->intFmt != kIntInt16)
    return SesErr(-14, "Неподдерживаемый формат интервалов INT_FMT_CDE=%d", p->intFmt);
  const int ch = p->nbrChns, ints = p->nbrBlkInts;
  const uint32_t len = p->intervalLen;

  const int year = d[0], month = d[1], day = d[2], hour = d[3], minute = d[4];
  const int32_t end = DTDef(day, month, 2000 + year, hour, minute, 0);
  // A block with no usable end time is not an error: nothing is filed and the read goes on.
  // blockEnd keeps the 0 ReadLP gave it, so an older block of this kind does not move the pointer.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || end <= 0) {
    DLLMessage(MSG_INFO, "BLK_END_TIME неверное %02d/%02d/%04d %02d:%02d\n", day, month, 2000 + year, hour, minute);
    return 1;
  }
  // Start of the interval that the end time closes. With 900-second intervals an end of 7200 gives
  // 7199 / 900 * 900 = 6300; the - 1 keeps an end on the boundary from naming the next interval.
  // An end of 7300, inside an interval, gives 7200.
  const int32_t last = ((end - 1) / static_cast<int32_t>(len)) * static_cast<int32_t>(len);
  // The end readings are stepped over, not filed.
  const unsigned char* pos = d + 5 + ch * p->endReadSize;
  const bool simple = p->lpFlags & kSimpleStatus;
  const unsigned char* status = pos;
  if (simple) pos += (ints + 7) / 8;
  // Bits are counted from the lowest of each byte: interval 10 is bit 2 of byte 1. Without the
  // simple status every interval counts as valid.
  auto valid = [&](int k) { return !simple || (status[k / 8] >> (k % 8)) & 1; };
  uint32_t shown = 0xFFFFFFFF;
  if (simple) {
    shown = 0;
    // Only the first 32 intervals' bits fit the logged word; the decoding uses the status bytes
    // themselves.
    const int nb = std::min((ints + 7) / 8, 4);
    for (int i = nb - 1; i >= 0; --i) shown = (shown << 8) | status[i];
  }
  DLLMessage(MSG_INFO, "BLK_END_TIME: %02d/%02d/%04d %02d:%02d  IntStatus=0x%02X\n", day, month, 2000 + year, hour,
             minute, shown);

  // The block's end time belongs to its last valid interval, not to its last slot, so a partly
  // filled block is timed from there backwards.
  int lastValid = -1;
  for (int k = ints - 1; k >= 0; --k)
    if (valid(k)) {
      lastValid = k;
      break;
    }
  if (lastValid < 0) return 1;
  p->blockEnd = 0;
  // The time taken before the status was read, not the present one: an interval that ended during
  // a long read may not be complete in the data.
  const uint32_t began = p->readStart ? p->readStart : NowSec();
  // The offset turns the computer's time into the meter's, by which the intervals are cut.
  const uint32_t meterNow = began + static_cast<uint32_t>(p->clockOffset);
  const uint32_t running = (meterNow / len) * len;
  const bool ext = p->lpFlags & kExtStatus;
  const int extLen = ext ? ch / 2 + 1 : 0;
  const int kept = std::min(ch, BrumoPlc::kChannels);

  int32_t t = last;
  // The time steps back in the loop header, so an interval skipped by any continue below still
  // takes up its length and the older ones keep their times.
  for (int k = lastValid; k >= 0; --k, t -= static_cast<int32_t>(len)) {
    const unsigned char* e = pos + static_cast<size_t>(k) * p->entrySize;
    uint8_t st = 0;
    uint32_t word = 0;
    if (ext) {
      st = e[0];
      // Up to four status bytes, the first one lowest, for the log line alone; the decisions below
      // use the first byte.
      for (int i = std::min(extLen, 4) - 1; i >= 0; --i) word = (word << 8) | e[i];
    }
    int dd, mo, yy, hh, mi;
    DT2DateAndTime(t, &dd, &mo, &yy, &hh, &mi, nullptr, nullptr);
    uint32_t at = MakeSec2(yy, mo, dd, hh, mi, 0, (st & 0x10) ? 1 : 0);
    if (at == 0) continue;
    // Bits 4 to 6 are masked out of the comparison, so 0x82 and 0x92 both move the interval back
    // an hour.
    if ((st & 0x8F) == 0x82) at -= 3600;
    // Set before the filters below, so a block whose intervals were all filed earlier still lets
    // the walk move past it. If this interval's time cannot be formed, blockEnd stays 0.
    if (k == lastValid) p->blockEnd = at + len;
    p->oldest = std::min(p->oldest, at);
    // The interval still running on the meter is incomplete and would be filed with a partial
    // value; those before the floor are not wanted.
    if (at >= running || at < p->lpFloor) continue;
    char line[1024];
    char hm[16];
    FormatTime(hm, "%H:%M  ", at);
    int w = snprintf(line, sizeof line, "%sST=0x%06X  ", hm, word);
    if (!valid(k)) {
      DLLMessage(MSG_INFO, "%s  NODATA\n", line);
      continue;
    }
    const unsigned char* vals = e + extLen;
    for (int c = 0; c < kept; ++c) {
      const LpChannel& x = p->chn[c];
      const uint16_t u = Le16(vals + 2 * c);
      // The same two bytes differ by format: 0xFFFF is -1 when signed and 65535 when unsigned.
      const double raw = p->intFmt == kIntInt16 ? static_cast<double>(static_cast<int16_t>(u)) : u;
      double value;
      // A zero scalar cannot be divided by, so the no-value marker is filed instead. Otherwise the
      // divisor multiplies and the scalar divides: raw 150 with divisor 2 and scalar 10 gives 30.
      if (x.scalar == 0)
        NoInfoSet(&value);
      else
        value = raw * x.divisor / x.scalar;
      // snprintf returns the length it wanted, which can exceed the buffer; the test keeps the
      // remaining size from going below zero and wrapping.
      if (w > 0 && w < static_cast<int>(sizeof line)) w += snprintf(line + w, sizeof line - w, "  %g", value);
      char src[64];
      PrintName(x.source, src);
      {
        ExtLock g(this, __LINE__);
        // Set inside the channel loop, so it is renewed ahead of each channel's value. The lock's
        // block ends before PrintV is called.
        if (st & 0x20) p->ovAttr = 9;
      }
      // The id follows the source code: source 7 is 645007. The interval length in seconds serves
      // as the archive period.
      PrintV(dev, 645000 + x.source, static_cast<int>(len), nullptr, value, at, "Графики нагрузки//ГН %s", src);
      {
        ExtLock g(this, __LINE__);
        p->ovNoNewObj = 1;
      }
      // The same value by channel position: the third channel (c = 2) is 640200. The flag set just
      // before keeps this id from creating a new object.
      PrintV(dev, 640000 + 100 * c, static_cast<int>(len), nullptr, value, at, "Графики нагрузки//ГН Канал%d %s",
             c + 1, src);
    }
    DLLMessage(MSG_INFO, "%s\n", line);
  }
  return 1;
}

uint32_t BrumoDriver::TripMs(_devdef* dev, size_t data) {
  constexpr size_t kClearMs = 50;  // the line cleared before each request (SendPacket)
  constexpr size_t kRequest = PacketJoin::kHeader + 8 + 2;  // a partial read, the longest read request
  const size_t answer = data + 4;  // the response code, the count and the checksum
  // Rounds up over the 2040 data bytes a 2048-byte packet holds: 5000 table bytes make 5004 with
  // the extras, and (5004 + 2039) / 2040 = 3 packets.
  const size_t packets = (answer + kPacketSize - PacketJoin::kHeader - 3) / (kPacketSize - PacketJoin::kHeader - 2);
  // The request and its ACK, the answer, and 9 bytes for each packet: header, CRC and our ACK. The
  // example comes to 16 + 1 + 5004 + 27 = 5048.
  const size_t bytes = kRequest + 1 + answer + packets * (PacketJoin::kHeader + 2 + 1);
  const uint32_t resp = static_cast<uint32_t>(dev && dev->RESP > 0 ? dev->RESP : 0);
  return static_cast<uint32_t>(kClearMs + Receiving::AnswerLimit(*this, resp, bytes));
}

uint32_t BrumoDriver::LpStepMs(_devdef* dev) {
  // One trip carries all the block data and the other 34 count as empty ones. The sum is made in
  // 64 bits and capped, so a slow line cannot wrap it to a short bound.
  const uint64_t ms = uint64_t{kLpStepReads - 1} * TripMs(dev, 0) + TripMs(dev, kLpStepData);
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX / 2));
}

namespace {

// What a profile read cut by its bound ends with; a walk's session ends
// with it too (a job step says how many jobs it left).
int BoundCut(BrumoDriver* d, _devdef* dev, uint32_t blocks, uint32_t from, bool walk) {
  char when[64];
  FormatTime(when, "%d.%m.%Y %H:%M", from);
  char text[160];
  snprintf(text, sizeof text, "bound reached, %u blocks from %s left", blocks, when);
  d->DLLMessage(MSG_INFO, "%s\n", text);
  if (walk) d->EndReason(dev, -12, "%s", text);
  return d->SesErr(-12, "%s", text);
}

}  // namespace

int BrumoDriver::ReadLP(_devdef* dev, uint32_t from, uint32_t boundMs, bool walk) {
  BrumoPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "Нет устройства");
  LineBound bound(*this, boundMs);
  // A read starts only when its whole round trip fits in what is left.
  const auto room = [&](size_t data) { return bound.Left() >= TripMs(dev, data); };
  char text[64];
  FormatTime(text, "%d/%m/%Y %H:%M", from);
  DLLMessage(MSG_INFO, "Чтение ГН с %s\n", text);
  // Every interval before the one running now is in the blocks the status
  // names: the read's start is taken before it.
  p->readStart = NowSec();
  // Table64 lowers this for each interval it can time, filed or not.
  p->oldest = p->readStart;
  // The order matters: 61 gives the channel count that 62 is split by, and 63 comes last so the
  // status is the freshest. A cut in this loop therefore reports the block count of an earlier
  // read.
  for (int table : {61, 62, 63}) {
    if (!room(kRequestMax)) return BoundCut(this, dev, p->nbrValidBlocks, from, walk);
    const int r = Read(dev, SVC_READ, table);
    if (r < 1) return r;
  }
  // A block reaching before the look-back's first day files nothing
  // before it; a walk files nothing before its pointer (filed before).
  p->lpFloor = LookBackStart(dev);
  // The kernel function is optional; without it the look-back's start is used as it is.
  if (ReduceSecond_t reduce = Kernel().ReduceSecond.load()) p->lpFloor = reduce(p->lpFloor, 1, 0);
  // Only a walk raises the floor to its pointer. Another read files its blocks whole, including
  // intervals before `from`, down to the look-back.
  if (walk && from > LookBackStart(dev)) p->lpFloor = std::max(p->lpFloor, from);
  const uint32_t lo = std::max(p->lpFloor, from);
  const uint32_t len = p->intervalLen;
  // Signed 64-bit arithmetic, as the offset is negative for a meter that runs behind.
  const uint32_t meterStart = static_cast<uint32_t>(int64_t{p->readStart} + p->clockOffset);
  const uint32_t running = len ? meterStart / len * len : meterStart;
  // The walk got through: the next session goes on from the interval
  // running when it began.
  const auto reached = [&](uint32_t next) {
    if (!walk) return;
    {
      ExtLock g(this, __LINE__);
      // The pointer only moves forward here, and nothing is reported when it stays. The test and
      // the store share one lock so no other change falls between them.
      if (next <= dev->readPtr) return;
      dev->readPtr = next;
    }
    ReportWalk(dev);
  };
  const uint32_t blocks = p->nbrBlks;
  // Capped at the ring's size, so counting back can neither lap the ring nor make the subtraction
  // in `offset` go below zero.
  const uint32_t valid = std::min<uint32_t>(p->nbrValidBlocks, blocks);
  if (blocks == 0 || p->blockSize == 0 || len == 0 || valid == 0) {
    reached(running);
    return 1;
  }
  // The request carries a 16-bit count and a 24-bit offset; larger numbers would be cut and
  // address another block. The last block of the ring has the largest offset.
  if (p->blockSize > 0xFFFF || uint64_t{blocks - 1} * p->blockSize > 0xFFFFFF)
    return SesErr(-14, "Графика нагрузки вне адресуемой области (%u блоков по %u байт)", blocks,
                  static_cast<unsigned>(p->blockSize));
  // The blocks form a ring; `back` counts from the newest (0).
  const uint32_t newest = p->lastBlockElement % blocks;
  // Adding the ring's size before subtracting keeps the unsigned value from wrapping: of 10 blocks
  // with the newest at 2, three back is (2 + 10 - 3) % 10 = 9.
  const auto offset = [&](uint32_t back) { return static_cast<int>(((newest + blocks - back) % blocks) * p->blockSize); };
  // A block's end time, read alone (its first five bytes): 1 or the read's
  // code; a block whose time is not valid counts as old.
  std::vector<uint32_t> ends(valid, UINT32_MAX);
  const auto endOf = [&](uint32_t back, uint32_t* end) {
    // UINT32_MAX marks an end not read yet, 0 one read but invalid. The search can come back to a
    // block, and each end costs a round trip, so it is kept.
    if (ends[back] == UINT32_MAX) {
      if (!room(kBlockHead)) return BoundCut(this, dev, back + 1, lo, walk);
      p->lpHeadOnly = 1;
      const int r = Read(dev, SVC_PREAD_OFFSET, 64, offset(back), kBlockHead);
      // Lowered before the result is looked at: left up after a failed read, it would make Table64
      // refuse the next whole block.
      p->lpHeadOnly = 0;
      if (r < 1) return r;
      ends[back] = p->headEnd;
    }
    *end = ends[back];
    return 1;
  };
  // A block holds intervals from `lo` on when it ends after it.
  const auto holdsNew = [&](uint32_t end) { return end > lo; };
  // The oldest block ending after `lo`: guessed from the newest block's end,
  // its intervals and the blocks' length, then checked by the end times of
  // the blocks around it (a clock set or a block begun early moves it).
  uint32_t e0 = 0;
  int r = endOf(0, &e0);
  if (r < 1) return r;
  uint32_t first = 0;
  if (holdsNew(e0)) {
    const uint64_t inNewest = uint64_t{std::min<uint32_t>(p->nbrValidInt, p->nbrBlkInts)} * len;
    const uint64_t span = uint64_t{std::max<uint16_t>(p->nbrBlkInts, 1)} * len;
    // Rounded up past the newest block. With blocks of 86400 s, 9000 s in the newest and an end
    // 200000 s after `lo`, (191000 + 86399) / 86400 = 3, the third block back. A wrong guess costs
    // extra end-time reads, not data.
    if (e0 > inNewest + lo) first = static_cast<uint32_t>(std::min<uint64_t>((e0 - inNewest - lo + span - 1) / span, valid - 1));
    uint32_t end = 0;
    if ((r = endOf(first, &end)) < 1) return r;
    if (holdsNew(end)) {
      // The guess is new enough, so go older until a block ends at or before `lo` or none is left.
      while (first + 1 < valid) {
        if ((r = endOf(first + 1, &end)) < 1) return r;
        if (!holdsNew(end)) break;
        ++first;
      }
    } else {
      // The guess is too old, so go newer. This stops at block 0 at the latest, whose end is
      // already known to lie after `lo`.
      while (first > 0) {
        --first;
        if ((r = endOf(first, &end)) < 1) return r;
        if (holdsNew(end)) break;
      }
    }
  } else if (walk) {
    // Nothing written since `lo`.
    reached(running);
    return 1;
  }
  // (A job after the newest interval reads the newest block: its current
  // values.)
  // Oldest first, each block filed whole, the pointer past it.
  for (uint32_t back = first + 1; back-- > 0;) {
    if (!room(p->blockSize)) return BoundCut(this, dev, back + 1, walk ? std::max(dev->readPtr, lo) : lo, walk);
    // Cleared so that a block without a usable time cannot move the pointer by the previous
    // block's end.
    p->blockEnd = 0;
    r = Read(dev, SVC_PREAD_OFFSET, 64, offset(back), static_cast<int>(p->blockSize));
    if (r < 1) return r;
    // With the newest block done, everything before the running interval has been read. An older
    // block vouches only up to its own end, held to the running interval if its time lies beyond
    // that.
    if (back == 0)
      reached(running);
    else if (p->blockEnd)
      reached(std::min(running, p->blockEnd));
  }
  return 1;
}

int BrumoDriver::WalkLP(_devdef* dev) {
  BrumoPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "Нет устройства");
  const uint32_t kept = ReadPointer(dev);
  // A pointer after the meter's clock (set back since it was kept): the walk
  // starts from the start of the meter's day, and the pointer moves back
  // there.
  const uint32_t meterNow = static_cast<uint32_t>(int64_t{NowSec()} + p->clockOffset);
  const uint32_t from = walk_aside::NotAheadOfMeter(this, kept, meterNow, 1);
  // Needed because ReadLP only moves the pointer forward: left ahead of the meter's clock, it
  // would ignore each block filed until the clock caught up.
  if (from < kept) WalkBehind(dev, from);
  return ReadLP(dev, from, LpStepMs(dev), true);
}

int BrumoDriver::Table71(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 9) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 9);
  p->logFlags = d[0];
  p->nbrStdEvents = d[1];
  p->nbrMfgEvents = d[2];
  p->histDataLen = d[3];
  p->eventDataLen = d[4];
  p->nbrHistEntries = Le16(d + 5);
  p->nbrEventEntries = Le16(d + 7);
  DLLMessage(MSG_INFO, "LogFlags=%02X\n", p->logFlags);
  DLLMessage(MSG_INFO, "StdEventsNum=%d\n", p->nbrStdEvents);
  DLLMessage(MSG_INFO, "MfgEventsNum=%d\n", p->nbrMfgEvents);
  DLLMessage(MSG_INFO, "HistDataLen=%d\n", p->histDataLen);
  DLLMessage(MSG_INFO, "EventDataLen=%d\n", p->eventDataLen);
  DLLMessage(MSG_INFO, "HistEntriesNum=%d\n", p->nbrHistEntries);
  DLLMessage(MSG_INFO, "EventEntriesNum=%d\n", p->nbrEventEntries);
  // Six time bytes, an optional two-byte number, six bytes ending in the event code, then the
  // event's data. Numbered entries with 4 data bytes take 18. The sum is at least 12, so Table76
  // can divide by it.
  p->eventEntry = 6 + ((p->logFlags & kEventNumber) ? 2 : 0) + 6 + p->eventDataLen;
  p->logKnown = 1;
  return 1;
}

int BrumoDriver::Table76(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (!p->logKnown) return SesErr(-14, "Нет описания журнала событий");
  // Published before the size is checked, so a short table leaves this mark too.
  PrintV(dev, 769999, 0, nullptr, 1, NowSec(), "%s//ЧТЕНИЕ ЖУРНАЛА СОБЫТИЙ", "Сохраненные значения");
  if (n < 11) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 11);
  const int validEntries = Le16(d + 1);
  // The meter's count is held to the whole entries that arrived: 200 bytes with 18-byte entries
  // give 189 / 18 = 10, even if 40 are announced.
  const int fit = static_cast<int>((n - 11) / p->eventEntry);
  const int count = std::min(validEntries, fit);
  const bool numbered = p->logFlags & kEventNumber;
  const std::string sn = LineWord(p->SERNUMB);
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = d + 11 + static_cast<size_t>(i) * p->eventEntry;
    const bool valid = e[1] >= 1 && e[1] <= 12 && e[2] >= 1 && e[2] <= 31 && e[3] < 24 && e[4] < 60 && e[5] < 60;
    const uint32_t tm = valid ? MakeSec(e[0], e[1], e[2], e[3], e[4], e[5]) : 0;
    // The optional number shifts everything behind the time by two bytes; the code then stands
    // four bytes further on.
    const unsigned char* after = e + 6 + (numbered ? 2 : 0);
    // The upper four bits are not part of the event: bytes 02 28 read as 0x2802 and leave 0x802 =
    // 2050, the meter cover text at level 1.
    const int code = Le16(after + 4) & 0x0FFF;
    char prefix[16] = "";
    if (numbered) snprintf(prefix, sizeof prefix, "%05d  ", Le16(e + 6));
    char name[64];
    const int level = EventText(code, name);
    const std::string text = std::string(prefix) + name;
    if (tm == 0) {
      // An entry without a valid time cannot be filed.
      DLLMessage(MSG_INFO, "Время события неверное  EvCode=%d  %s\n", code, text.c_str());
      continue;
    }
    char when[64];
    FormatTime(when, "%d/%m/%Y %H:%M:%S", tm);
    DLLMessage(MSG_INFO, "%s  EvCode=%d  %s\n", when, code, text.c_str());
    DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=%d CODE=%d TM=%u TEXT=\"%s\"", static_cast<unsigned>(dev->id), level, code,
               tm, Quoted(text.c_str()).c_str());
  }
  return 1;
}
