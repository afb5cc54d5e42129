// The load profile read from a scripted meter: type-5 day records asked
// for by days, type-123 interval streams with time marks asked for by
// bytes, the value formula, markers and the profile jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "WalkAside.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "TzPin.h"

namespace {

using hv::Frame;
using hv::Hex;
using hv::Answer;
using hv::Packet;

std::string W(uint16_t w) { return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)}; }

uint32_t Utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<uint32_t>(timegm(&t));
}

std::string ClassRead(int length) {
  return "expect " + Hex(Frame(std::string("\x05\x00", 2) + W(static_cast<uint16_t>(length)) + std::string(2, '\0') + "\x11")) +
         "\n";
}

// A type-5 day record of 96 quarter hours and two channels: the words
// given for the first intervals, zeros after, the sum made 0xFF in byte 4.
std::string DayRecord(int yy, int mm, int dd, bool dst, const std::vector<uint16_t>& words) {
  auto bcd = [](int v) { return static_cast<char>((v / 10) << 4 | v % 10); };
  std::string r{bcd(yy), bcd(mm), bcd(dd), static_cast<char>(dst ? 1 : 0), 0, 0};
  for (int i = 0; i < 96 * 2; ++i) r += W(i < static_cast<int>(words.size()) ? words[static_cast<size_t>(i)] : 0);
  unsigned sum = 0;
  for (unsigned char c : r) sum += c;
  r[4] = static_cast<char>(0xFF - (sum & 0xFF));
  return r;
}

// A class-17 read of `length` bytes at `offset`.
std::string ClassReadAt(int length, int offset) {
  return "expect " + Hex(Frame(std::string("\x05\x00", 2) + W(static_cast<uint16_t>(length)) +
                               W(static_cast<uint16_t>(offset)) + "\x11")) +
         "\n";
}

char Bcd(int v) { return static_cast<char>((v / 10) << 4 | v % 10); }

// The word of channel c (0..7) in interval k of an eight-channel memory.
uint16_t Word8(int k, int c) { return static_cast<uint16_t>((k * 8 + c) % 8000); }

// The slot of an eight-channel time mark at `mark`, padded to 16 bytes.
std::string MarkSlot8(uint32_t mark) {
  const time_t t = mark;
  struct tm f {};
  gmtime_r(&t, &f);
  std::string slot = W(0x3FFF) + Bcd(f.tm_year % 100) + Bcd(f.tm_mon + 1) + Bcd(f.tm_mday) + Bcd(f.tm_hour) +
                     Bcd(f.tm_min) + Bcd(f.tm_sec);
  return slot + std::string(16 - slot.size(), '\0');
}

// A type-123 meter's load-profile memory of eight channels, oldest first:
// `count` intervals, the last of them ending at `mark`, then the time mark
// that says so.
std::string Memory8(int count, uint32_t mark) {
  std::string m;
  m.reserve(static_cast<size_t>(count + 1) * 16);
  for (int k = 0; k < count; ++k)
    for (int c = 0; c < 8; ++c) m += W(Word8(k, c));
  return m + MarkSlot8(mark);
}

// What the meter answers to a class-17 read: the offset counts back from its
// newest byte, and the answer holds the `length` bytes that end there, as
// far back as the memory goes.
std::string Part(const std::string& memory, int length, int offset) {
  const size_t end = memory.size() > static_cast<size_t>(offset) ? memory.size() - static_cast<size_t>(offset) : 0;
  const size_t begin = end > static_cast<size_t>(length) ? end - static_cast<size_t>(length) : 0;
  return memory.substr(begin, end - begin);
}

class HolmvatProfile : public hv::HolmvatTest {
 protected:
  void Configure(uint32_t type, int lplen, int scale, double uke) {
    p->type = type;
    p->LPLEN = lplen;
    p->LPSCALE = scale;
    p->UKE = uke;
    p->NChan = 2;
    p->IOFLG[0] = 1;
    p->IOFLG[2] = type == ALPHA_TYPE5 ? 4 : 2;
  }
  // Eight channels at 5 minutes, each value the raw word times 12.
  void Configure8(uint32_t type) {
    Configure(type, 5, 1, 1);
    p->NChan = 8;
    for (int c = 0; c < 8; ++c) p->IOFLG[c] = 1;
  }
  // Runs the read on a thread of its own while this one takes its messages.
  int Drained(const std::function<int()>& read, std::vector<std::pair<uint32_t, std::string>>* m) {
    std::atomic<bool> done{false};
    int r = 0;
    std::thread reader([&] {
      r = read();
      done.store(true);
    });
    for (bool last = false; !last;) {
      last = done.load();
      for (auto& x : Messages()) m->push_back(std::move(x));
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    return r;
  }
  // Twenty days back from a meter that holds `days` of eight channels and
  // answers the older part when asked, or refuses it: the intervals filed
  // and whether the oldest day's job stays due.
  void OlderPart(int days, bool refuses, size_t filed, bool oldDue) {
    const uint32_t day0 = Utc(2024, 2, 24);
    const uint32_t from = day0 - 300;
    const uint32_t mark = from + 20 * 86400;
    const std::string memory = Memory8(days * 288, mark);
    std::string script = ClassReadAt(65520, 0) + Answer(Part(memory, 65520, 0));
    if (refuses) script += ClassReadAt(27008, 65392) + "send " + Hex(Frame(std::string("\x05\x03\x00", 3))) + "\n";
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(mark) + 150};
    tk::UseClock use{&clock};
    Open("SERNUMB=A1 RESP=1000", script);
    line.Follow(meter.get());
    Configure8(ALPHA_TYPE123);
    ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), day0), 1);
    std::vector<std::pair<uint32_t, std::string>> m;
    EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, from); }, &m), 1) << LastError();
    EXPECT_EQ(d.Of(0, 1).size(), filed);
    EXPECT_EQ(Pending().size(), oldDue ? 1u : 0u);
    EXPECT_EQ(Count(m, "не прочитано"), oldDue ? 1 : 0);
    Finish();
    line.Follow(nullptr);
  }
  void InnerMark(bool newestMark);
  // The times of the pending jobs.
  std::vector<uint32_t> Pending() {
    std::vector<uint32_t> out;
    for (const QueEntry& e : p->jobs.Snapshot(true)) out.push_back(e.time);
    std::sort(out.begin(), out.end());
    return out;
  }
  static int Count(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part) {
    int n = 0;
    for (auto& [t, s] : m) n += s.find(part) != std::string::npos;
    return n;
  }
  tk::TzPin tz{"UTC"};
};

TEST_F(HolmvatProfile, Type5DayRecords) {
  const std::string day1 = DayRecord(24, 3, 10, false, {0x8123, 0x7FFE, 0x0005, 0x7FFF});
  const std::string day2 = DayRecord(24, 3, 11, true, {0x0001});
  ASSERT_EQ(day1.size(), 390u);
  Open("SERNUMB=A1 RESP=1000", ClassRead(1) + Answer(day1 + day2));
  Configure(ALPHA_TYPE5, 15, 2, 0.5);
  // A job of the profile is done by the read.
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), Utc(2024, 3, 10)), 1);
  ASSERT_EQ(d.ReadLP(dev, NowSec()), 1);

  const auto ch1 = d.Of(0, 1);
  ASSERT_EQ(ch1.size(), 96u * 2);
  EXPECT_EQ(ch1[0].time, Utc(2024, 3, 10));
  EXPECT_DOUBLE_EQ(ch1[0].value, 291 * (60.0 / 15) * 2 * 0.5);
  EXPECT_EQ(ch1[0].name, "Графики нагрузки//График нагрузки канал 1 (kW delivered)");
  EXPECT_EQ(ch1[0].unit, "kW");
  EXPECT_EQ(ch1[0].period, 900);
  EXPECT_EQ(ch1[0].archive, 1u);
  EXPECT_EQ(ch1[1].time, Utc(2024, 3, 10, 0, 15));
  EXPECT_DOUBLE_EQ(ch1[1].value, 5 * 4.0);
  // The daylight-saving bit starts the day at 01:00.
  EXPECT_EQ(ch1[96].time, Utc(2024, 3, 11, 1));
  EXPECT_DOUBLE_EQ(ch1[96].value, 4.0);
  // Channel 2 sits at flag position 3; its markers publish nothing.
  const auto ch2 = d.Of(0, 2);
  ASSERT_EQ(ch2.size(), 96u * 2 - 2);
  EXPECT_EQ(ch2[0].time, Utc(2024, 3, 10, 0, 30));
  EXPECT_EQ(ch2[0].name, "Графики нагрузки//График нагрузки канал 3 (reactive received)");
  EXPECT_EQ(ch2[0].unit, "kVA");
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "for last 1 days"));
  EXPECT_TRUE(Has(m, "  [*]00291  [ ]XXXXX"));
  EXPECT_TRUE(Has(m, "  [ ]00005  [ ]?????"));
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

TEST_F(HolmvatProfile, Type5ChecksumAndNak) {
  std::string bad = DayRecord(24, 3, 11, false, {0x0002});
  bad[4] = static_cast<char>(bad[4] + 1);
  Open("SERNUMB=A1 RESP=1000", ClassRead(3) + Answer(DayRecord(24, 3, 10, false, {0x0001}) + bad) + ClassRead(1) +
                                   "send " + Hex(Frame(std::string("\x05\x03\x00", 3))) + "\n");
  Configure(ALPHA_TYPE5, 15, 1, 1);
  // Two days back asks for three.
  EXPECT_EQ(d.ReadLP(dev, NowSec() - 2 * 86400), -7);
  EXPECT_EQ(LastError(), "[-7] DAYREC checksum error");
  // The records before the bad one are filed.
  EXPECT_EQ(d.Of(0, 1).size(), 96u);
  d.published.clear();
  EXPECT_EQ(d.ReadLP(dev, NowSec()), -18);
  EXPECT_EQ(LastError(), "[-18] NAK(3)");
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatProfile, NoChannelsOrNoIntervalLengthReadNothing) {
  Open("SERNUMB=A1", "silence 300\n");
  Configure(ALPHA_TYPE5, 15, 1, 1);
  p->NChan = 0;
  EXPECT_EQ(d.ReadLP(dev, NowSec()), 1);
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec()), 1);
  p->NChan = 2;
  p->LPLEN = 0;
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec()), 1);
  p->type = ALPHA_TYPE5;
  EXPECT_EQ(d.ReadLP(dev, NowSec()), 1);
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatProfile, Type123StreamEndsAtItsTimeMark) {
  const std::string mark = W(0x3FFF) + std::string("\x24\x03\x15\x10\x00\x00", 6);
  const std::string stream = W(0x4005) + W(0x0006) + W(0x0007) + W(0x3FE0) + mark + W(0x0009) + W(0x0009);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(Utc(2024, 3, 15, 10, 5))};
  tk::UseClock use{&clock};
  // Three whole intervals up to now, the newest mark's two slots, and a
  // margin of four intervals and two marks: 52 bytes. The meter holds less.
  Open("SERNUMB=A1 RESP=1000", ClassRead(52) + Answer(stream) + ClassRead(44) + Answer(W(1) + W(2)) + ClassRead(44) +
                                   "send " + Hex(Frame(std::string("\x05\x06\x00", 3))) + "\n");
  line.Follow(meter.get());
  Configure(ALPHA_TYPE123, 30, 1, 1);
  memcpy(p->ACCTID, "ACC-7", 6);
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), Utc(2024, 3, 15, 9)), 1);
  ASSERT_EQ(d.ReadLPBlocks(dev, NowSec() - 3 * 1800 - 10), 1);
  const auto ch1 = d.Of(0, 1);
  ASSERT_EQ(ch1.size(), 2u);
  EXPECT_EQ(ch1[0].time, Utc(2024, 3, 15, 9, 0));
  EXPECT_DOUBLE_EQ(ch1[0].value, 5 * 2.0);
  EXPECT_EQ(ch1[1].time, Utc(2024, 3, 15, 9, 30));
  EXPECT_DOUBLE_EQ(ch1[1].value, 7 * 2.0);
  EXPECT_EQ(ch1[1].period, 1800);
  // The overflow of channel 2 is traced, not filed.
  const auto ch2 = d.Of(0, 2);
  ASSERT_EQ(ch2.size(), 1u);
  EXPECT_EQ(ch2[0].name, "Графики нагрузки//График нагрузки канал 3 (kW received)");
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "  [*]00005  [ ]00006"));
  EXPECT_TRUE(Has(m, "ACC-7 (Channel 2): overflow for "));
  // The interval after the mark has no time yet: its day stays due.
  EXPECT_TRUE(Has(m, "(интервалов после метки: 1), задания остаются"));
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{Utc(2024, 3, 15, 9)}));

  // In this session that day is not asked for again.
  const uint64_t given = line.Given();
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec() - 1800), 1);
  EXPECT_EQ(line.Given(), given);

  // Later sessions. A stream without a mark has no times: nothing is filed,
  // nothing done.
  p->profileWait = 0;
  d.published.clear();
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec() - 1800), 1);
  EXPECT_TRUE(d.published.empty());
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{Utc(2024, 3, 15, 9)}));
  p->profileWait = 0;
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec() - 1800), -15);
  EXPECT_EQ(LastError(), "[-15] NAK(6)\n");
  Finish();
  line.Follow(nullptr);
}

// Twenty days of eight channels at 5 minutes since the read pointer: 5,760
// intervals and the mark's slot, 92,176 bytes, past the 16-bit byte count.
// The look-back is asked for in two parts, the newest first and then the
// older one ending eight slots inside the first (the overlap that aligns
// them); every interval is filed,
// the oldest day whole from the interval at `from` on, and the jobs are
// done.
TEST_F(HolmvatProfile, Type123LookBackPastTheByteCountIsReadInParts) {
  const uint32_t day0 = Utc(2024, 2, 24);
  const uint32_t from = day0;
  const uint32_t mark = from + 20 * 86400;
  const int count = 30 * 288;
  const std::string memory = Memory8(count, mark);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(mark) + 150};
  tk::UseClock use{&clock};
  Open("SERNUMB=A1 RESP=1000", ClassReadAt(65520, 0) + Answer(Part(memory, 65520, 0)) + ClassReadAt(27008, 65392) +
                                   Answer(Part(memory, 27008, 65392)));
  line.Follow(meter.get());
  Configure8(ALPHA_TYPE123);
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), day0), 1);
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), day0 + 10 * 86400), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, from); }, &m), 1) << LastError();

  // The newest 5,761 slots: 5,760 intervals and the mark.
  const int first = count - 5760;
  for (uint32_t c = 1; c <= 8; ++c) {
    const auto ch = d.Of(0, c);
    ASSERT_EQ(ch.size(), 5760u) << c;
    EXPECT_EQ(ch.front().time, day0);
    EXPECT_DOUBLE_EQ(ch.front().value, Word8(first, static_cast<int>(c - 1)) * 12.0);
    EXPECT_EQ(ch.back().time, mark - 300);
    EXPECT_DOUBLE_EQ(ch.back().value, Word8(count - 1, static_cast<int>(c - 1)) * 12.0);
    // The oldest day, every interval of it.
    EXPECT_EQ(std::count_if(ch.begin(), ch.end(), [&](auto& v) { return v.time < day0 + 86400; }), 288);
  }
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Count(m, "не прочитано"), 0);
  Finish();
  line.Follow(nullptr);
}

// Thirty days back (8,640 intervals): the offset, 16 bits too, reaches the
// second part and no further. The newest 8,182 slots are filed; what lies
// before them can never be asked for, so the log names that span once and
// its days' jobs are given up with the others done: a later session has
// nothing of it to read again. Asked again in the session, that look-back
// sends nothing.
TEST_F(HolmvatProfile, Type123LookBackPastTheOffsetGivesUpItsOldDaysOnce) {
  const uint32_t day0 = Utc(2024, 2, 14);
  const uint32_t from = day0 - 300;
  const uint32_t mark = from + 30 * 86400;
  const uint32_t now = mark + 150;
  const int count = 40 * 288;
  const std::string memory = Memory8(count, mark);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(now)};
  tk::UseClock use{&clock};
  Open("SERNUMB=A1 RESP=1000", ClassReadAt(65520, 0) + Answer(Part(memory, 65520, 0)) + ClassReadAt(65520, 65392) +
                                   Answer(Part(memory, 65520, 65392)));
  line.Follow(meter.get());
  Configure8(ALPHA_TYPE123);
  const uint32_t reached = mark - 8181 * 300;
  const uint32_t partDay = reached / 86400 * 86400;
  for (uint32_t t : {day0, partDay, partDay + 86400, day0 + 25 * 86400})
    ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, from); }, &m), 1) << LastError();
  const auto ch1 = d.Of(0, 1);
  ASSERT_EQ(ch1.size(), 8181u);
  EXPECT_EQ(ch1.front().time, reached);
  EXPECT_DOUBLE_EQ(ch1.front().value, Word8(count - 8181, 0) * 12.0);
  EXPECT_TRUE(Pending().empty());
  char span[160];
  char a[40], b[40];
  FormatTime(a, "%x %X", from);
  FormatTime(b, "%x %X", reached);
  snprintf(span, sizeof span, "Read class 17: с %s до %s вне досягаемости запроса, заданий снято: 2", a, b);
  EXPECT_EQ(Count(m, span), 1);
  EXPECT_EQ(Count(m, "не прочитано"), 0);

  const uint64_t given = line.Given();
  m.clear();
  EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, day0); }, &m), 1);
  EXPECT_EQ(line.Given(), given);
  EXPECT_EQ(Count(m, "не достаётся, повторно не запрашивается"), 1);
  EXPECT_EQ(Count(m, "вне досягаемости"), 0);
  Finish();
  line.Follow(nullptr);
}

// Three sessions, each a new driver instance fed only by what the kernel
// keeps ("READPTR=" lines: the pointer and the reach given up), of a
// look-back beyond the offset's reach: the first reads both 64-KiB parts,
// gives up what lies before them and moves the pointer past what it filed;
// the next two ask only the newest intervals after it.
TEST_F(HolmvatProfile, Type123LookBackBeyondTheReachReadsItsPartsOnce) {
  const uint32_t day0 = Utc(2024, 2, 14);
  const uint32_t from = day0 - 300;
  const uint32_t mark = from + 30 * 86400;
  const int count = 40 * 288;
  const std::string memory = Memory8(count, mark);
  const uint32_t reached = mark - 8181 * 300;
  hv::KeptWalk kept;
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    if (session > 1) Renew();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(mark) + 150};
    tk::UseClock use{&clock};
    // After the first session only the newest slots: the time since the
    // pointer, the mark and the margin of an hour and two marks.
    const std::string script = session == 1 ? ClassReadAt(65520, 0) + Answer(Part(memory, 65520, 0)) +
                                                  ClassReadAt(65520, 65392) + Answer(Part(memory, 65520, 65392))
                                            : ClassReadAt(16 * 16, 0) + Answer(Part(memory, 16 * 16, 0));
    Open("SERNUMB=A1 RESP=1000", script);
    line.Follow(meter.get());
    Configure8(ALPHA_TYPE123);
    // What the kernel hands the session: the later of `from` and the kept
    // pointer, and the rest of the walk.
    kept.Hand(dev, from);
    std::vector<std::pair<uint32_t, std::string>> m;
    EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, d.ReadPointer(dev)); }, &m), 1) << LastError();
    kept.Take(m);
    EXPECT_EQ(kept.reach, reached);
    EXPECT_EQ(kept.ptr, mark);
    EXPECT_EQ(d.Of(0, 1).size(), session == 1 ? 8181u : 0u);
    Finish();
    line.Follow(nullptr);
  }
}

// Five and a half days back, from a meter whose memory holds a run of
// intervals, an inner mark 3 days back, an hour without intervals, the run
// after it and, with `newestMark`, the mark after its newest interval.
void HolmvatProfile::InnerMark(bool newestMark) {
  const uint32_t day0 = Utc(2024, 3, 10);
  const uint32_t end = Utc(2024, 3, 15, 12);  // the newest mark
  const uint32_t brk = end - 3 * 86400;  // the inner mark
  const int before = static_cast<int>(brk - day0) / 300 + 300, after = static_cast<int>(end - brk - 3600) / 300;
  const int slots = static_cast<int>(end + 150 - day0) / 300 + 1;
  // The word of channel 1 of the interval starting at t.
  const auto word = [&](uint32_t t) {
    const int k = t < brk ? before - static_cast<int>(brk - t) / 300 : before + static_cast<int>(t - brk - 3600) / 300;
    return Word8(k, 0);
  };
  std::string memory = Memory8(before, brk);
  for (int k = before; k < before + after; ++k)
    for (int ch = 0; ch < 8; ++ch) memory += W(Word8(k, ch));
  if (newestMark) memory += MarkSlot8(end);
  // Asked with a margin of an hour and two marks.
  const std::string answer = Part(memory, (slots + 14) * 16, 0);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(end) + 150};
  tk::UseClock use{&clock};
  Open("SERNUMB=A1 RESP=1000", ClassReadAt((slots + 14) * 16, 0) + Answer(answer));
  line.Follow(meter.get());
  Configure8(ALPHA_TYPE123);
  for (uint32_t t = day0; t < end; t += 86400) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, day0); }, &m), 1) << LastError();
  const auto ch1 = d.Of(0, 1);
  int since = 0;
  for (const auto& v : ch1) {
    since += v.time >= day0;
    EXPECT_FALSE(v.time >= brk && v.time < brk + 3600) << v.time;
    EXPECT_DOUBLE_EQ(v.value, word(v.time) * 12.0) << v.time;
  }
  if (newestMark) {
    // Every interval since `from` but the hour's twelve, every job done.
    EXPECT_EQ(since, static_cast<int>(end - day0) / 300 - 12);
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(Count(m, "не прочитано"), 0);
  } else {
    EXPECT_EQ(since, static_cast<int>(brk - day0) / 300);
    EXPECT_EQ(Pending(), (std::vector<uint32_t>{Utc(2024, 3, 12), Utc(2024, 3, 13), Utc(2024, 3, 14), Utc(2024, 3, 15)}));
    EXPECT_EQ(Count(m, "(интервалов после метки: " + std::to_string(after) + "), задания остаются"), 1);
    // The job walk hands those jobs out again: they wait for a later
    // session and nothing is asked.
    const uint64_t given = line.Given();
    m.clear();
    EXPECT_EQ(Drained([&] { return d.ReadLPBlocks(dev, Utc(2024, 3, 13)); }, &m), 1);
    EXPECT_EQ(line.Given(), given);
    EXPECT_EQ(Count(m, "повторно не запрашивается"), 1);
  }
  Finish();
  line.Follow(nullptr);
}

// A meter whose interval sequence broke 3 days back (an hour without
// power): every interval of both runs is filed at its own time, the hour
// has none, and every day's job is done.
TEST_F(HolmvatProfile, Type123InnerMarkDatesTheRunBeforeIt) { InnerMark(true); }

// The same stream cut after the run that follows the break: that run has no
// time yet, so it is not filed, the log names the span, and the jobs from
// the break's day on stay due.
TEST_F(HolmvatProfile, Type123RunAfterTheLastMarkWaits) { InnerMark(false); }

// A meter that holds ten days: the first part comes short, so nothing older
// is asked for and the jobs are done.
TEST_F(HolmvatProfile, Type123MeterHoldingLessIsAskedOnce) { OlderPart(10, false, 10 * 288, false); }

// A meter that refuses the older part: the newer one is filed and the days
// before it stay due.
TEST_F(HolmvatProfile, Type123OlderPartRefusedLeavesItsDaysDue) { OlderPart(30, true, 4094, true); }

// A type-5 look-back of 800 days of eight channels at 1 minute (23,046
// bytes a day) is cut to the 726 days that fit one answer: the jobs of the
// days before them stay due, the log names the span, and the look-back is
// not asked for again in the session.
TEST_F(HolmvatProfile, Type5LookBackCutLeavesTheDaysNotAskedDue) {
  const uint32_t now = Utc(2024, 3, 14, 9);
  const uint32_t today = Utc(2024, 3, 14);
  const uint32_t from = today - 800 * 86400;
  const uint32_t oldest = today - 725 * 86400;
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(now)};
  tk::UseClock use{&clock};
  Open("SERNUMB=A1 RESP=1000", ClassRead(726) + Answer(""));
  line.Follow(meter.get());
  Configure8(ALPHA_TYPE5);
  p->LPLEN = 1;
  for (uint32_t t : {from, oldest - 86400, oldest, today}) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  EXPECT_EQ(d.ReadLP(dev, from), 1) << LastError();
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{from, oldest - 86400}));
  const auto m = Messages();
  EXPECT_EQ(Count(m, "Read class 17: 801 дней не помещаются в ответ, запрошено 726"), 1);
  EXPECT_EQ(Count(m, " не прочитано, задания остаются"), 1);
  const uint64_t given = line.Given();
  EXPECT_EQ(d.ReadLP(dev, from), 1);
  EXPECT_EQ(line.Given(), given);
  Finish();
  line.Follow(nullptr);
}


// A type-5 look-back cut to the days that fit one answer can never reach
// the days before them: the kernel keeps that reach with the pointer (moved
// to the meter's today), and a later session, a new driver instance, whose
// job asks from before it starts at the reach: the older jobs are given up,
// and no day more than reach is asked for.
TEST_F(HolmvatProfile, Type5CutLookBackKeepsItsReach) {
  const uint32_t now = Utc(2024, 3, 14, 9);
  const uint32_t today = Utc(2024, 3, 14);
  const uint32_t from = today - 800 * 86400;
  const uint32_t oldest = today - 725 * 86400;
  hv::KeptWalk kept;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    if (session > 1) Renew();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(now)};
    tk::UseClock use{&clock};
    Open("SERNUMB=A1 RESP=1000", ClassRead(726) + Answer(""));
    line.Follow(meter.get());
    Configure8(ALPHA_TYPE5);
    p->LPLEN = 1;
    kept.Hand(dev, from);
    for (uint32_t t : {from, oldest - 86400, oldest, today}) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
    EXPECT_EQ(d.ReadLP(dev, from), 1) << LastError();
    const auto m = Messages();
    kept.Take(m);
    EXPECT_EQ(kept.reach, oldest);
    EXPECT_EQ(kept.ptr, today);
    if (session == 1) {
      EXPECT_EQ(Count(m, "Read class 17: 801 дней не помещаются в ответ, запрошено 726"), 1);
      EXPECT_EQ(Pending(), (std::vector<uint32_t>{from, oldest - 86400}));
    } else {
      char a[40], b[40];
      FormatTime(a, "%x %X", from);
      FormatTime(b, "%x %X", oldest);
      EXPECT_EQ(Count(m, std::string("Read class 17: с ") + a + " не достаётся, чтение с " + b + ", заданий снято: 2"),
                1);
      EXPECT_EQ(Count(m, "не помещаются в ответ"), 0);
      EXPECT_TRUE(Pending().empty());
    }
    Finish();
    line.Follow(nullptr);
  }
}

// A day set aside before the reach the kernel keeps can never be asked
// for: the next session gives it up at once (said with its span), rather
// than count a try it never made and end -12 naming it again.
TEST_F(HolmvatProfile, Type5DaySetAsideBeforeTheKeptReachIsGivenUpAtOnce) {
  const uint32_t now = Utc(2024, 3, 14, 9);
  const uint32_t today = Utc(2024, 3, 14);
  const uint32_t lost = today - 25 * 86400;
  hv::KeptWalk kept;
  kept.ptr = today;
  kept.reach = today - 20 * 86400;
  kept.aside = {WalkDay{lost, 1, 0}};
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(now)};
  tk::UseClock use{&clock};
  // The meter answers the day asked whole.
  Open("SERNUMB=A1 RESP=1000 MAXDAYS=60", ClassRead(1) + Answer(DayRecord(24, 3, 14, false, {0x0001})));
  line.Follow(meter.get());
  Configure(ALPHA_TYPE5, 15, 2, 0.5);
  kept.Hand(dev, today);
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), today), 1);
  EXPECT_EQ(d.ReadLP(dev, today), 1) << LastError();
  const auto m = Messages();
  kept.Take(m);
  EXPECT_TRUE(kept.aside.empty());
  EXPECT_EQ(Count(m, "Отложенные дни с " + walk_aside::DayText(lost)), 1);
  EXPECT_EQ(Count(m, "попыток: 2"), 0);
  Finish();
  line.Follow(nullptr);
}

// Three ACTION 5 polls of a type-5 meter (one channel, hourly), each a new
// driver instance fed only by what the kernel keeps. The first asks the ten
// days from the poll's `from` and today, and moves the pointer to today's
// start: the day still running on the meter's clock is asked again. The
// later ones ask only the days since the pointer. Every day that was over
// when a poll began is filed once, every hour at its own time and value.
TEST_F(HolmvatProfile, Type5PollsGoOnFromThePointer) {
  const uint32_t from = Utc(2024, 3, 1);
  struct Poll {
    uint32_t at;
    int days;  // asked for
    uint32_t ptr;  // kept after it
  };
  const Poll polls[] = {{Utc(2024, 3, 11, 10, 5), 11, Utc(2024, 3, 11)},
                        {Utc(2024, 3, 11, 14, 5), 1, Utc(2024, 3, 11)},
                        {Utc(2024, 3, 13, 1, 5), 3, Utc(2024, 3, 13)}};
  constexpr int kPackets = 6;
  hv::KeptWalk kept;
  std::map<uint32_t, int> filed;  // the times filed, each with its count
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.days);
    Renew();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(poll.at)};
    tk::UseClock use{&clock};
    int asked = 0;
    std::vector<std::string> packets;
    size_t next = 0;
    std::string script = "expect 0x020500 ?? ?? 0x00 0x00 0x11 ?? ??\nreply days\n";
    for (int i = 1; i < kPackets; ++i) script += "expect " + Hex(Frame("\x81")) + "\nreply next\n";
    Open("SERNUMB=A1 RESP=1000", script);
    // The newest records of the meter's days, today's with the hours over
    // by the request and no value after them.
    meter->On("days", [&](const std::string& req) {
      asked = static_cast<unsigned char>(req[3]) << 8 | static_cast<unsigned char>(req[4]);
      const auto at = static_cast<uint32_t>(clock.WallSeconds());
      std::string data;
      for (int k = asked - 1; k >= 0; --k) {
        const uint32_t day = at / 86400 * 86400 - static_cast<uint32_t>(k) * 86400;
        const time_t t = day;
        struct tm f {};
        gmtime_r(&t, &f);
        std::string r{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), 0, 0, 0};
        for (int i = 0; i < 24; ++i)
          r += W(day + static_cast<uint32_t>(i + 1) * 3600 <= at ? static_cast<uint16_t>(f.tm_mday * 100 + i) : 0x7FFE);
        unsigned sum = 0;
        for (unsigned char b : r) sum += b;
        r[4] = static_cast<char>(0xFF - (sum & 0xFF));
        data += r;
      }
      packets.clear();
      for (int i = 0; i < kPackets; ++i) {
        const size_t a = data.size() * static_cast<size_t>(i) / kPackets,
                     b = data.size() * static_cast<size_t>(i + 1) / kPackets;
        packets.push_back(Packet(data.substr(a, b - a), i + 1 == kPackets));
      }
      next = 1;
      return packets[0];
    });
    meter->On("next", [&](const std::string&) { return packets[next++]; });
    line.Follow(meter.get());
    Configure(ALPHA_TYPE5, 60, 1, 1);
    p->NChan = 1;
    kept.Hand(dev, from);
    std::vector<std::pair<uint32_t, std::string>> m;
    EXPECT_EQ(Drained([&] { return d.ReadLP(dev, d.ReadPointer(dev)); }, &m), 1) << LastError();
    Finish();
    line.Follow(nullptr);
    kept.Take(m);
    EXPECT_EQ(asked, poll.days);
    EXPECT_EQ(kept.ptr, poll.ptr);
    EXPECT_EQ(kept.reach, 0u);
    for (const auto& v : d.Of(0, 1)) {
      const uint32_t day = v.time / 86400 * 86400;
      const time_t t = day;
      struct tm f {};
      gmtime_r(&t, &f);
      EXPECT_DOUBLE_EQ(v.value, f.tm_mday * 100 + (v.time - day) / 3600) << v.time;
      ++filed[v.time];
    }
  }
  // Every hour from `from` up to the last poll's, the days over at an
  // earlier poll once.
  for (uint32_t t = from; t < Utc(2024, 3, 13, 1); t += 3600) {
    EXPECT_GE(filed[t], 1) << t;
    if (t < Utc(2024, 3, 11)) {
      EXPECT_EQ(filed[t], 1) << t;
    }
  }
  EXPECT_EQ(filed.size(), (Utc(2024, 3, 13, 1) - from) / 3600);
}

// A type-5 meter of one channel at an hour on the meter clock, answering
// the records of its newest days (at most those asked) from its own date
// when the request arrives: hour i of a day is its day of the month × 100 +
// i once over, 0x7FFE before. Its memory begins at `oldest`; the record of
// its running day comes as `today` says.
enum class TodayRecord { Dated, Undated, Short };
struct Type5Meter {
  ts::Clock* clock;
  int32_t offset = 0;  // the meter's clock ahead of the computer's, s
  uint32_t oldest = 0;
  TodayRecord today = TodayRecord::Dated;
  int asked = 0;  // days asked for by the last request
  std::vector<std::string> packets;
  size_t next = 0;

  static uint16_t Value(uint32_t t) {
    const time_t day = t / 86400 * 86400;
    struct tm f {};
    gmtime_r(&day, &f);
    return static_cast<uint16_t>(f.tm_mday * 100 + (t - static_cast<uint32_t>(day)) / 3600);
  }
  std::string Answer(const std::string& req) {
    asked = static_cast<unsigned char>(req[3]) << 8 | static_cast<unsigned char>(req[4]);
    const auto at = static_cast<uint32_t>(clock->WallSeconds() + offset);
    const uint32_t meterDay = at / 86400 * 86400;
    std::string data;
    for (int k = asked - 1; k >= 0; --k) {
      const uint32_t day = meterDay - static_cast<uint32_t>(k) * 86400;
      if (day < oldest) continue;
      const time_t t = day;
      struct tm f {};
      gmtime_r(&t, &f);
      const bool running = day == meterDay;
      std::string r = running && today == TodayRecord::Undated
                          ? std::string(6, '\0')
                          : std::string{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), 0, 0, 0};
      for (int i = 0; i < 24; ++i) {
        const uint32_t h = day + static_cast<uint32_t>(i) * 3600;
        r += W(h + 3600 <= at ? Value(h) : 0x7FFE);
      }
      unsigned sum = 0;
      for (unsigned char b : r) sum += b;
      r[4] = static_cast<char>(0xFF - (sum & 0xFF));
      // A running day's record not written whole yet: only its first hours.
      if (running && today == TodayRecord::Short) r.resize(6 + 2 * 5);
      data += r;
    }
    packets.clear();
    const size_t half = data.size() / 2;
    packets = {Packet(data.substr(0, half), false), Packet(data.substr(half), true)};
    next = 1;
    return packets[0];
  }
};

struct Type5Walk {
  int32_t offset;
  uint32_t oldest;
  TodayRecord today;
};

class HolmvatType5Sessions : public HolmvatProfile {
 protected:
  // One ACTION 5 session of a new driver instance from the read pointer,
  // the computer's clock at `at`, handed what `kept` holds: its result; the
  // meter, its values (added to `filed`, each time with its count) and
  // messages kept; the pointer lines taken into `kept`.
  int Session(uint32_t at, uint32_t from, Type5Meter* meterSide, hv::KeptWalk* kept, std::map<uint32_t, int>* filed,
              std::vector<std::pair<uint32_t, std::string>>* m) {
    Renew();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(at)};
    tk::UseClock use{&clock};
    meterSide->clock = &clock;
    Open("SERNUMB=A1 RESP=1000",
         "expect 0x020500 ?? ?? 0x00 0x00 0x11 ?? ??\nreply days\nexpect " + Hex(Frame("\x81")) + "\nreply rest\n");
    meter->On("days", [meterSide](const std::string& req) { return meterSide->Answer(req); });
    meter->On("rest", [meterSide](const std::string&) { return meterSide->packets[meterSide->next]; });
    line.Follow(meter.get());
    Configure(ALPHA_TYPE5, 60, 1, 1);
    p->NChan = 1;
    p->clockOffset = meterSide->offset;
    kept->Hand(dev, from);
    m->clear();
    const int r = Drained([&] { return d.ReadLP(dev, d.ReadPointer(dev)); }, m);
    Finish();
    line.Follow(nullptr);
    kept->Take(*m);
    for (const auto& v : d.Of(0, 1)) {
      EXPECT_DOUBLE_EQ(v.value, Type5Meter::Value(v.time)) << v.time;
      ++(*filed)[v.time];
    }
    reason = dev->endReason;
    return r;
  }
  std::string reason;  // the reason the last session stated for ending short
};

// The meter's clock set back ten days behind the kept pointer (kept on
// 22.03, the meter at 12.03): sessions two days apart, each a new driver
// instance fed only by what the kernel keeps, while the meter's memory and
// clock move on. The first starts at the meter's day, says so once and
// moves the kept pointer back there (BACK=); each later one goes on from
// the pointer. Every hour that ended is filed at its own time with its
// value, none lost; only the hours over of a day still running at a session
// are filed again, with the same values, by the next.
TEST_F(HolmvatType5Sessions, AMeterClockSetBackBehindThePointerLosesNoDay) {
  const int32_t offset = -10 * 86400;
  const uint32_t wall = Utc(2024, 3, 22, 12, 30);
  Type5Meter meterSide;
  meterSide.offset = offset;
  hv::KeptWalk kept;
  kept.ptr = Utc(2024, 3, 22, 1);
  std::map<uint32_t, int> filed;
  std::vector<uint32_t> running;  // the meter's time at each session
  std::vector<std::pair<uint32_t, std::string>> m;
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(session);
    const uint32_t at = wall + static_cast<uint32_t>(session) * 2 * 86400;
    const uint32_t meterAt = static_cast<uint32_t>(int64_t{at} + offset);
    EXPECT_EQ(Session(at, Utc(2024, 3, 1), &meterSide, &kept, &filed, &m), 1) << LastError();
    EXPECT_EQ(Count(m, "позже времени счётчика"), session == 0 ? 1 : 0);
    EXPECT_EQ(meterSide.asked, session == 0 ? 1 : 3);
    EXPECT_EQ(kept.ptr, meterAt / 86400 * 86400);
    EXPECT_TRUE(kept.aside.empty());
    EXPECT_EQ(reason, "");
    running.push_back(meterAt);
  }
  const uint32_t first = running.front() / 86400 * 86400;
  for (uint32_t t = first; t + 3600 <= running.back(); t += 3600) {
    int again = 0;
    for (size_t s = 0; s + 1 < running.size(); ++s)
      again += t / 86400 == running[s] / 86400 && t + 3600 <= running[s];
    EXPECT_EQ(filed[t], 1 + again) << t;
  }
  EXPECT_EQ(filed.begin()->first, first);
}

// A meter whose memory begins inside the look-back (three days before its
// running day of ten asked, or none before it), its running day's record
// not dated yet or not whole. The first session passes the days before the
// oldest record as outside the meter's memory (said once), files no value
// of the running day and sets no day aside; the pointer stops at the
// running day's start. The second session, two days on, reads on from
// there: every hour over is filed once, at its own time.
class HolmvatType5ShortMemory : public HolmvatType5Sessions, public ::testing::WithParamInterface<std::pair<int, TodayRecord>> {};

TEST_P(HolmvatType5ShortMemory, TheRunningDaysTailIsNeitherFiledNorSetAside) {
  const auto [held, today] = GetParam();
  const uint32_t from = Utc(2024, 3, 3);
  const uint32_t day = Utc(2024, 3, 13);
  Type5Meter meterSide;
  meterSide.oldest = day - static_cast<uint32_t>(held) * 86400;
  meterSide.today = today;
  hv::KeptWalk kept;
  std::map<uint32_t, int> filed;
  std::vector<std::pair<uint32_t, std::string>> m;
  EXPECT_EQ(Session(day + 10 * 3600 + 300, from, &meterSide, &kept, &filed, &m), 1) << LastError();
  EXPECT_EQ(meterSide.asked, 11);
  char a[40], b[40];
  FormatTime(a, "%x %X", from);
  FormatTime(b, "%x %X", meterSide.oldest);
  EXPECT_EQ(Count(m, std::string("Read class 17: с ") + a + " до " + b + " записей в памяти счётчика нет, пропущено"),
            1);
  EXPECT_EQ(Count(m, "отложен"), 0);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(kept.aside.empty());
  EXPECT_EQ(kept.ptr, day);
  for (const auto& [t, n] : filed) EXPECT_LT(t, day) << t;
  EXPECT_EQ(filed.size(), static_cast<size_t>(held) * 24);

  EXPECT_EQ(Session(day + 2 * 86400 + 3600 + 300, from, &meterSide, &kept, &filed, &m), 1) << LastError();
  EXPECT_EQ(meterSide.asked, 3);
  EXPECT_EQ(Count(m, "отложен"), 0);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(kept.ptr, day + 2 * 86400);
  for (uint32_t t = meterSide.oldest; t < day + 2 * 86400; t += 3600) EXPECT_EQ(filed[t], 1) << t;
  for (const auto& [t, n] : filed) EXPECT_GE(t, meterSide.oldest) << t;
}

INSTANTIATE_TEST_SUITE_P(Memories, HolmvatType5ShortMemory,
                         ::testing::Values(std::make_pair(3, TodayRecord::Undated),
                                           std::make_pair(3, TodayRecord::Short),
                                           std::make_pair(0, TodayRecord::Undated),
                                           std::make_pair(0, TodayRecord::Short)),
                         [](const auto& i) {
                           return "Held" + std::to_string(i.param.first) + "Days" +
                                  (i.param.second == TodayRecord::Undated ? "TodayUndated" : "TodayShort");
                         });

// A type-5 meter of one channel at an hour whose records are asked for by
// the number of days: it answers the records of its newest days, counted
// from its own date, some date bytes possibly lost (all zero).
struct Type5Days {
  const char* name;
  int offset;  // the meter's clock ahead of the computer's, s
  int undated;  // the record of this day (0 oldest) comes without a date; -1 none; 3 every record
};

class HolmvatType5Days : public HolmvatProfile, public ::testing::WithParamInterface<Type5Days> {};

// The computer is at 13.03 23:55; the jobs ask for 11.03 to 13.03. Every
// day asked is filed at its own date, and a job stays due exactly when its
// day was not filed: a meter ahead past midnight still gives 11.03, and a
// record without a date keeps its day's job, its span logged.
TEST_P(HolmvatType5Days, OnlyTheDaysFiledAreDone) {
  const Type5Days c = GetParam();
  const uint32_t now = Utc(2024, 3, 13, 23, 55);
  const uint32_t meterDay = (now + static_cast<uint32_t>(c.offset)) / 86400 * 86400;
  const uint32_t from = Utc(2024, 3, 11);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, static_cast<int64_t>(now)};
  tk::UseClock use{&clock};
  int asked = 0;
  std::vector<std::string> packets;
  Open("SERNUMB=A1 RESP=1000",
       "expect 0x020500 ?? ?? 0x00 0x00 0x11 ?? ??\nreply days\nexpect " + Hex(Frame("\x81")) + "\nreply rest\n");
  meter->On("days", [&](const std::string& req) {
    asked = static_cast<unsigned char>(req[3]) << 8 | static_cast<unsigned char>(req[4]);
    std::string data;
    for (int k = asked - 1; k >= 0; --k) {
      const uint32_t day = meterDay - static_cast<uint32_t>(k) * 86400;
      const time_t t = day;
      struct tm f {};
      gmtime_r(&t, &f);
      const bool dated = c.undated != 3 && (day != from + static_cast<uint32_t>(c.undated) * 86400 || c.undated < 0);
      std::string r = dated ? std::string{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), 0, 0, 0}
                            : std::string(6, '\0');
      for (int i = 0; i < 24; ++i) r += W(static_cast<uint16_t>(f.tm_mday * 100 + i));
      unsigned sum = 0;
      for (unsigned char b : r) sum += b;
      r[4] = static_cast<char>(0xFF - (sum & 0xFF));
      data += r;
    }
    const size_t half = data.size() / 2;
    packets = {Packet(data.substr(0, half), false), Packet(data.substr(half), true)};
    return packets[0];
  });
  meter->On("rest", [&](const std::string&) { return packets[1]; });
  line.Follow(meter.get());
  Configure(ALPHA_TYPE5, 60, 1, 1);
  p->NChan = 1;
  p->clockOffset = c.offset;
  for (uint32_t t = from; t < now; t += 86400) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  std::vector<std::pair<uint32_t, std::string>> m;
  EXPECT_EQ(Drained([&] { return d.ReadLP(dev, from); }, &m), 1) << LastError();
  if (c.undated >= 0) {
    // The job left due is not asked for again in the session.
    const uint64_t given = line.Given();
    std::vector<std::pair<uint32_t, std::string>> again;
    const uint32_t job = from + static_cast<uint32_t>(c.undated == 3 ? 1 : c.undated) * 86400;
    EXPECT_EQ(Drained([&] { return d.ReadLP(dev, job); }, &again), 1);
    EXPECT_EQ(line.Given(), given);
    EXPECT_EQ(Count(again, "не достаётся, повторно не запрашивается"), 1);
  }
  Finish();
  line.Follow(nullptr);

  std::vector<uint32_t> due;
  for (int k = 0; k < 3; ++k) {
    const uint32_t day = from + static_cast<uint32_t>(k) * 86400;
    size_t n = 0;
    for (const auto& v : d.Of(0, 1)) {
      if (v.time < day || v.time >= day + 86400) continue;
      ++n;
      EXPECT_DOUBLE_EQ(v.value, (11 + k) * 100 + (v.time - day) / 3600);
    }
    const bool undated = k == c.undated || c.undated == 3;
    // Of the meter's running day only the hours ended on its clock are
    // written (13.03 23:00 is not yet at 23:55).
    const uint32_t meterNow = now + static_cast<uint32_t>(c.offset);
    const size_t written = day == meterDay ? (meterNow - day) / 3600 : 24u;
    EXPECT_EQ(n, undated ? 0u : written) << k;
    if (undated) due.push_back(day);
  }
  EXPECT_EQ(Pending(), due);
  if (c.undated == 3) {
    EXPECT_TRUE(d.published.empty());
    char a[40];
    FormatTime(a, "%x %X", from);
    EXPECT_EQ(Count(m, std::string("Read class 17: с ") + a + " до "), 1);
    EXPECT_EQ(Count(m, "не прочитано, задания остаются"), 1);
  } else if (c.undated >= 0) {
    char span[160], a[40], b[40];
    const uint32_t day = from + static_cast<uint32_t>(c.undated) * 86400;
    FormatTime(a, "%x %X", day);
    FormatTime(b, "%x %X", day + 86400);
    snprintf(span, sizeof span, "Read class 17: с %s до %s не прочитано, задания остаются", a, b);
    EXPECT_EQ(Count(m, span), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Meters, HolmvatType5Days,
                         ::testing::Values(Type5Days{"AheadPastMidnight", 600, -1},
                                           Type5Days{"RecordWithoutDate", 0, 1},
                                           Type5Days{"AheadAndWithoutDate", 600, 0},
                                           Type5Days{"NoRecordDated", 0, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
