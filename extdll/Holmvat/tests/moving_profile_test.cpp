// The type-123 load profile read from a meter that keeps writing intervals
// while the driver reads: every class-17 answer is taken from the memory as
// it stands on the meter clock when the request arrives (the offset counts
// back from the newest byte at that moment), so a read of several parts
// sees the memory move between them. Also inner time marks, a clock set
// back, a mark without a valid time and an older part left unanswered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "TzPin.h"
#include "WalkAside.h"

namespace {

using hv::Frame;
using hv::Hex;

std::string W(uint16_t w) { return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)}; }
char Bcd(int v) { return static_cast<char>((v / 10) << 4 | v % 10); }

uint32_t Utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<uint32_t>(timegm(&t));
}

constexpr int kStep = 300;  // 5-minute intervals

// A type-123 meter's load-profile memory of `nchan` channels: slots written
// in order, each at its moment on the meter clock (the real time, not the
// time the meter stamps: a meter whose clock is off stamps other times).
class Memory {
 public:
  // `closed`: the memory as read ends with a mark after its newest interval;
  // else what was written since the newest mark has no time yet.
  explicit Memory(int nchan, bool closed = true)
      : nchan_(nchan), width_(2 * nchan), markSlots_((8 + 2 * nchan - 1) / (2 * nchan)), closed_(closed) {}

  // An interval stamped `stamp` (its start), written at `written`.
  void Interval(uint32_t stamp, uint32_t written) {
    std::string s;
    std::vector<uint16_t> words;
    for (int c = 0; c < nchan_; ++c) {
      const auto w = static_cast<uint16_t>((serial_ * 8 + c) % 8000 + 1);
      words.push_back(w);
      s += W(w);
    }
    ++serial_;
    slots_.push_back({written, s, stamp + kStep});
    newest_[stamp] = words;
  }
  // Intervals stamped from `a` to `b`, each written at its end plus `ahead`
  // less (the meter's clock `ahead` s ahead of the real one).
  void Intervals(uint32_t a, uint32_t b, int64_t ahead = 0) {
    for (uint32_t t = a; t < b; t += kStep) Interval(t, static_cast<uint32_t>(int64_t{t} + kStep - ahead));
  }
  // A time mark saying `stamp`, written at `written`; all zeros when not valid.
  void Mark(uint32_t stamp, uint32_t written, bool valid = true) {
    slots_.push_back({written, MarkBytes(stamp, valid), 0});
  }
  // The memory at meter time `at`: what was written by then and, in a
  // closed memory, the mark that ends it (the end of the newest interval).
  std::string At(uint32_t at) const {
    std::string m;
    uint32_t end = 0;
    for (const Slot& s : slots_) {
      if (s.written > at) continue;
      m += s.bytes;
      if (s.end) end = s.end;
    }
    return closed_ ? m + MarkBytes(end, true) : m;
  }
  // The words of the newest interval stamped `t`; empty when none.
  std::vector<uint16_t> Words(uint32_t t) const {
    auto it = newest_.find(t);
    return it == newest_.end() ? std::vector<uint16_t>{} : it->second;
  }
  // The end of the newest interval written by `at`.
  uint32_t EndAt(uint32_t at) const {
    uint32_t end = 0;
    for (const Slot& s : slots_)
      if (s.written <= at && s.end) end = s.end;
    return end;
  }

 private:
  struct Slot {
    uint32_t written;
    std::string bytes;
    uint32_t end;  // an interval's stamp plus the step; 0 for a mark
  };
  std::string MarkBytes(uint32_t stamp, bool valid) const {
    std::string m = W(0x3FFF);
    if (valid) {
      const time_t t = stamp;
      struct tm f {};
      gmtime_r(&t, &f);
      m += std::string{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), Bcd(f.tm_hour), Bcd(f.tm_min),
                       Bcd(f.tm_sec)};
    } else {
      m += std::string(6, '\0');
    }
    return m + std::string(static_cast<size_t>(markSlots_ * width_) - m.size(), '\0');
  }
  int nchan_, width_, markSlots_;
  bool closed_;
  int serial_ = 0;
  std::vector<Slot> slots_;
  std::map<uint32_t, std::vector<uint16_t>> newest_;
};

// The meter's side of class-17 reads: the answer to a request is the
// memory's `length` bytes ending `offset` bytes before its newest one, as it
// stands when the request arrives, sent in `packets` packets (a meter may
// make its packets shorter than 127 bytes).
class ProfileMeter {
 public:
  ProfileMeter(const Memory& memory, ts::Clock& clock) : memory_(memory), clock_(clock) {}

  // Script lines for one request answered in `packets` packets; `refuse`
  // answers it with status 3 instead; `silent` not at all.
  static std::string Part(int packets, bool refuse = false, bool silent = false) {
    std::string s = "expect 0x020500 ?? ?? ?? ?? 0x11 ?? ??\n";
    if (silent) return s;
    if (refuse) return s + "send " + Hex(Frame(std::string("\x05\x03\x00", 3))) + "\n";
    s += "reply first\n";
    for (int i = 1; i < packets; ++i) s += "expect " + Hex(Frame("\x81")) + "\nreply next\n";
    return s;
  }
  // The requests in order are answered in `packets[i]` packets each.
  void Serve(tk::ScriptedMeter& m, std::vector<int> packets) {
    m.On("first", [this, packets](const std::string& req) {
      const auto* b = reinterpret_cast<const unsigned char*>(req.data());
      const int length = b[3] << 8 | b[4], offset = b[5] << 8 | b[6];
      const auto at = static_cast<uint32_t>(clock_.WallSeconds());
      const std::string mem = memory_.At(at);
      const size_t end = mem.size() > static_cast<size_t>(offset) ? mem.size() - static_cast<size_t>(offset) : 0;
      const size_t begin = end > static_cast<size_t>(length) ? end - static_cast<size_t>(length) : 0;
      std::lock_guard<std::mutex> g(m_);
      const size_t i = std::min(asked_.size(), packets.size() - 1);
      asked_.push_back({at, length, offset});
      Split(mem.substr(begin, end - begin), packets[i]);
      return Take();
    });
    m.On("next", [this](const std::string&) {
      std::lock_guard<std::mutex> g(m_);
      return Take();
    });
  }
  struct Asked {
    uint32_t at;
    int length, offset;
  };
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> g(m_);
    return asked_;
  }

 private:
  void Split(const std::string& data, int packets) {
    queue_.clear();
    next_ = 0;
    const size_t n = static_cast<size_t>(packets);
    for (size_t i = 0; i < n; ++i) {
      const size_t a = data.size() * i / n, b = data.size() * (i + 1) / n;
      queue_.push_back(hv::Packet(data.substr(a, b - a), i + 1 == n));
    }
  }
  std::string Take() { return next_ < queue_.size() ? queue_[next_++] : std::string(); }

  const Memory& memory_;
  ts::Clock& clock_;
  std::mutex m_;
  std::vector<std::string> queue_;
  size_t next_ = 0;
  std::vector<Asked> asked_;
};

// Packets for an answer of up to `slots` slots of `width` bytes.
int PacketsFor(int slots, int width) { return (slots * width + 126) / 127 + 2; }

class HolmvatMovingProfile : public hv::HolmvatTest {
 protected:
  // `nchan` channels at 5 minutes, each value the raw word times 12.
  void Configure(int nchan) {
    p->type = ALPHA_TYPE123;
    p->LPLEN = 5;
    p->LPSCALE = 1;
    p->UKE = 1;
    p->NChan = nchan;
    for (int c = 0; c < nchan; ++c) p->IOFLG[c] = 1;
  }
  // Runs `work` on a thread of its own while this one takes the messages.
  int Run(const std::function<int()>& work) {
    std::atomic<bool> done{false};
    int r = 0;
    std::thread worker([&] {
      r = work();
      done.store(true);
    });
    for (bool last = false; !last;) {
      last = done.load();
      for (auto& x : Messages()) m.push_back(std::move(x));
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return r;
  }
  int Read(uint32_t from) { return Run([&] { return d.ReadLPBlocks(dev, from); }); }
  // A session of the kernel's jobs, one a day from `day0` up to `start`, on
  // the line `line` follows: its result.
  int JobsSession(tst::MeterLine& line, uint32_t day0, uint32_t start) {
    std::vector<uint32_t> times;
    for (uint32_t t = day0; t < start; t += 86400) times.push_back(t);
    return JobsSession(line, times);
  }
  // A session of the kernel's profile jobs of `times`: its result.
  int JobsSession(tst::MeterLine& line, const std::vector<uint32_t>& times) {
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    line.Follow(meter.get());
    for (uint32_t t : times) {
      std::string job = "JOB=" + std::to_string(t) + "," + std::to_string(CalcMemInd(0, 1, 1));
      EXPECT_EQ(d.DevString(dev, job.data()), 1);
    }
    dev->req = REQ_ARC;
    const int r = Run([&] { return d.Session(dev); });
    Finish();
    line.Follow(nullptr);
    return r;
  }
  // Every value filed is the meter's newest at its time, once per channel
  // and time: the count of values filed at wrong times or twice.
  int Wrong(const Memory& memory, int nchan) { return Wrong(memory, nchan, d.published); }
  int Wrong(const Memory& memory, int nchan, const std::vector<hv::Published>& published) {
    int wrong = 0;
    std::map<std::pair<uint32_t, uint32_t>, int> seen;
    for (const hv::Published& v : published) {
      if (v.code != 0 || v.index < 1 || v.index > static_cast<uint32_t>(nchan)) continue;
      const auto words = memory.Words(v.time);
      const bool right = !words.empty() && v.value == words[v.index - 1] * 12.0;
      wrong += !right || ++seen[{v.index, v.time}] > 1;
    }
    return wrong;
  }
  // Values of channel c filed from `a` to `b`.
  size_t Filed(uint32_t c, uint32_t a, uint32_t b) { return Filed(c, a, b, d.published); }
  static size_t Filed(uint32_t c, uint32_t a, uint32_t b, const std::vector<hv::Published>& published) {
    size_t n = 0;
    for (const hv::Published& v : published) n += v.code == 0 && v.index == c && v.time >= a && v.time < b;
    return n;
  }
  // One ACTION 5 session of a new driver instance at 9600 Bd, the meter
  // clock at `start`: handed what the kernel keeps, it reads the profile
  // from the read pointer (the poll's `from` or the kept pointer), the
  // meter answering in packets for `slots` slots of eight channels; then
  // `kept` takes the session's pointer lines, `all` its values and
  // `asked` the meter's requests.
  void Session(const Memory& memory, uint32_t start, uint32_t from, int slots, hv::KeptWalk* kept,
               std::vector<hv::Published>* all, std::vector<ProfileMeter::Asked>* asked) {
    Renew();
    m.clear();
    const int packets = PacketsFor(slots, 16);
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
    tk::UseClock use{&clock};
    ProfileMeter pm(memory, clock);
    Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
    meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(packets));
    pm.Serve(*meter, {packets});
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    line.Follow(meter.get());
    Configure(8);
    kept->Hand(dev, from);
    EXPECT_EQ(Read(d.ReadPointer(dev)), 1) << LastError();
    Finish();
    line.Follow(nullptr);
    kept->Take(m);
    all->insert(all->end(), d.published.begin(), d.published.end());
    *asked = pm.asked();
  }
  std::vector<uint32_t> Pending() {
    std::vector<uint32_t> out;
    for (const QueEntry& e : p->jobs.Snapshot(true)) out.push_back(e.time);
    std::sort(out.begin(), out.end());
    return out;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (auto& [t, s] : m) n += s.find(part) != std::string::npos;
    return n;
  }
  static std::string At(uint32_t t) {
    char out[40];
    FormatTime(out, "%x %X", t);
    return out;
  }

  std::vector<std::pair<uint32_t, std::string>> m;
  tk::TzPin tz{"UTC"};
};

struct LookBack {
  int days;
  long baud;
  int beforeBoundary;  // the read starts this many seconds before an interval's end
  int secondPackets;  // packets of the older part's answer
};

class HolmvatLookBack : public HolmvatMovingProfile, public ::testing::WithParamInterface<LookBack> {};

// Twenty and forty days of eight channels back, asked for in two parts of
// 64 KiB or less. At 300 Bd the first part is on the line over 40 minutes
// and the meter writes eight or nine intervals meanwhile; at 9600 Bd one
// when the read starts late in an interval. Every value filed is at its own
// time, none twice; twenty days are filed whole, every job done.
TEST_P(HolmvatLookBack, EveryValueAtItsOwnTime) {
  const LookBack c = GetParam();
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t from = day0;
  const uint32_t start = day0 + static_cast<uint32_t>(c.days) * 86400 + 3 * kStep - static_cast<uint32_t>(c.beforeBoundary);
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 4 * 3600);
  tst::MeterLine line{d};
  const uint64_t usPerByte = 11000000 / static_cast<uint64_t>(c.baud);
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, usPerByte, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link(("SERNUMB=A1 RESP=3000 METERBAUD=" + std::to_string(c.baud)).c_str(), ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(516) +
                                              ProfileMeter::Part(c.secondPackets));
  pm.Serve(*meter, {516, c.secondPackets});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(8);
  for (uint32_t t = day0; t < start; t += 86400) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  EXPECT_EQ(Read(from), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  const auto asked = pm.asked();
  ASSERT_EQ(asked.size(), 2u);
  // The meter wrote intervals between the two requests.
  EXPECT_GT(memory.EndAt(asked[1].at), memory.EndAt(asked[0].at));
  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(asked[0].at);
  if (c.days == 20) {
    for (uint32_t ch = 1; ch <= 8; ++ch) EXPECT_EQ(Filed(ch, from, newest), (newest - from) / kStep) << ch;
    EXPECT_TRUE(Pending().empty());
  } else {
    // The second part ends the offset's reach: its span is given up once.
    EXPECT_GT(Filed(1, from, newest), 8000u);
    EXPECT_EQ(Count("вне досягаемости запроса"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, HolmvatLookBack,
                         ::testing::Values(LookBack{20, 300, 150, 240}, LookBack{40, 300, 150, 516},
                                           LookBack{20, 9600, 40, 240}),
                         [](const auto& i) {
                           return std::to_string(i.param.days) + "Days" + std::to_string(i.param.baud) + "Bd";
                         });


struct Layout {
  int nchan;
  bool setBack;  // the clock set back an hour (else a mark without a gap)
};

class HolmvatInnerMarks : public HolmvatMovingProfile, public ::testing::WithParamInterface<Layout> {};

// Two days back from a meter whose clock was set on the oldest day: by a few
// seconds (a mark with no gap in the intervals) or back an hour (an hour of
// times written twice). The oldest day is filed whole, 288 of 288, each time
// once with the newest value the meter holds for it, no mark read as a value.
TEST_P(HolmvatInnerMarks, TheOldestDayIsFiledWhole) {
  const Layout c = GetParam();
  const uint32_t day0 = Utc(2024, 3, 10);
  const uint32_t start = day0 + 2 * 86400 + 450;
  const uint32_t x = day0 + (c.setBack ? 10 : 6) * 3600;
  Memory memory(c.nchan);
  if (c.setBack) {
    // An hour ahead until x, when the clock was set back to the real time.
    memory.Intervals(day0 - 86400, x + 3600, 3600);
    memory.Mark(x + 3600, x);
  } else {
    memory.Intervals(day0 - 86400, x);
    memory.Mark(x, x);
  }
  memory.Intervals(x, start + 4 * 3600);
  const int width = 2 * c.nchan;
  const int packets = PacketsFor(2 * 288 + 40, width);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(packets));
  pm.Serve(*meter, {packets});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(c.nchan);
  for (uint32_t t = day0; t < start; t += 86400) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  EXPECT_EQ(Read(day0), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  EXPECT_EQ(pm.asked().size(), 1u);
  EXPECT_EQ(Wrong(memory, c.nchan), 0);
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  for (uint32_t ch = 1; ch <= static_cast<uint32_t>(c.nchan); ++ch) {
    EXPECT_EQ(Filed(ch, day0, day0 + 86400), 288u) << ch;
    EXPECT_EQ(Filed(ch, day0, newest), (newest - day0) / kStep) << ch;
    // Nothing before the look-back is filed.
    EXPECT_EQ(Filed(ch, 0, day0), 0u) << ch;
  }
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Count("интервалы повторяют время более новых (12)"), c.setBack ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HolmvatInnerMarks,
                         ::testing::Values(Layout{8, false}, Layout{8, true}, Layout{2, false}, Layout{2, true},
                                           Layout{3, false}, Layout{3, true}),
                         [](const auto& i) {
                           return std::to_string(i.param.nchan) + (i.param.setBack ? "ChannelsSetBack" : "ChannelsMark");
                         });

// Ten days back from a meter that wrote a mark without a valid time 3 days
// back: what lies before it has no time and is not filed; the log names the
// span as times, and no job of a day not filed whole is done.
TEST_F(HolmvatMovingProfile, AnInvalidMarkLeavesItsDaysDue) {
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t start = day0 + 10 * 86400 + 450;
  const uint32_t x = (start - 3 * 86400) / kStep * kStep;
  Memory memory(8);
  memory.Intervals(day0 - 86400, x);
  memory.Mark(x, x, false);
  memory.Intervals(x, start + 4 * 3600);
  const int packets = PacketsFor(10 * 288 + 40, 16);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(packets));
  pm.Serve(*meter, {packets});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(8);
  std::vector<uint32_t> days;
  for (uint32_t t = day0; t < start; t += 86400) {
    days.push_back(t);
    ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  }
  ASSERT_EQ(days.size(), 11u);
  EXPECT_EQ(Read(day0), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  EXPECT_EQ(Filed(1, x, newest), (newest - x) / kStep);
  EXPECT_EQ(Filed(1, 0, x), 0u);
  // Every day not filed whole keeps its job.
  const auto pending = Pending();
  for (uint32_t t : days) {
    const uint32_t end = std::min(t + 86400, newest);
    const bool whole = Filed(1, t, end) == (end - t) / kStep;
    EXPECT_EQ(std::count(pending.begin(), pending.end(), t), whole ? 0 : 1) << At(t);
  }
  EXPECT_EQ(pending.size(), 8u);
  EXPECT_EQ(Count("Read class 17: с " + At(day0) + " до " + At(x) +
                  " интервалы перед меткой без времени не записаны, задания остаются"),
            1);
  // Asked again in the session, the look-back reads nothing more.
  EXPECT_EQ(Read(day0), 1);
  EXPECT_EQ(pm.asked().size(), 1u);
}

struct InvalidMarkAt {
  const char* name;
  int64_t before;  // the mark lies this many seconds before the poll's `from`
};

class HolmvatInvalidMarkPolls : public HolmvatMovingProfile, public ::testing::WithParamInterface<InvalidMarkAt> {};

// Three ACTION 5 polls two hours apart, each a new driver instance fed only
// by what the kernel keeps, of a meter that wrote a mark without a valid
// time inside the look-back or just before it (among the margin's slots).
// What lies before that mark can never be dated: the first poll files what
// follows it, the kernel keeps the reach (only when it cut the look-back)
// and the pointer past the newest interval filed; the later polls ask only
// for what was written since, and no interval is filed twice.
TEST_P(HolmvatInvalidMarkPolls, NoIntervalIsFiledTwice) {
  const InvalidMarkAt c = GetParam();
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t start = day0 + 10 * 86400 + 450;
  const auto x = static_cast<uint32_t>((int64_t{day0} - c.before) / kStep * kStep);
  const bool cut = x > day0;
  Memory memory(8);
  memory.Intervals(day0 - 2 * 86400, x);
  memory.Mark(x, x, false);
  memory.Intervals(x, start + 8 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> all;
  uint32_t newest = 0;
  for (int poll = 0; poll < 3; ++poll) {
    SCOPED_TRACE(poll);
    const uint32_t at = start + static_cast<uint32_t>(poll) * 7200;
    const uint32_t since = std::max(day0, kept.ptr);
    std::vector<ProfileMeter::Asked> asked;
    Session(memory, at, day0, static_cast<int>(at - since) / kStep + 20, &kept, &all, &asked);
    ASSERT_EQ(asked.size(), 1u);
    newest = memory.EndAt(asked[0].at);
    EXPECT_EQ(kept.ptr, newest);
    EXPECT_EQ(kept.reach, cut ? x : 0u);
    // Two hours since the pointer: 24 intervals, the mark and the margin of
    // an hour and two marks.
    if (poll > 0) {
      EXPECT_EQ(asked[0].length, (24 + 1 + 14) * 16);
    }
  }
  EXPECT_EQ(Wrong(memory, 8, all), 0);
  const uint32_t first = std::max(x, day0);
  EXPECT_EQ(Filed(1, first, newest, all), (newest - first) / kStep);
  EXPECT_EQ(Filed(1, 0, first, all), 0u);
  EXPECT_EQ(Count("интервалы перед меткой без времени не записаны"), 0);
}

INSTANTIATE_TEST_SUITE_P(Marks, HolmvatInvalidMarkPolls,
                         ::testing::Values(InvalidMarkAt{"InsideTheLookBack", -7 * 86400},
                                           InvalidMarkAt{"BeforeThePollsFrom", 2 * kStep}),
                         [](const auto& i) { return std::string(i.param.name); });

// Three ACTION 5 polls, each a new driver instance fed only by what the
// kernel keeps, of a meter whose newest intervals wait for a mark: the
// first poll files up to the mark and leaves the 25 intervals after it
// (the pointer stops at the mark); the second finds 61 intervals after it,
// still without a mark, and files nothing; by the third a mark dated them:
// each is filed once, at its own time, and the 13 after the new mark wait.
// The pointer alone carries the wait from one session to the next.
TEST_F(HolmvatMovingProfile, AnUndatedTailIsFiledOnceALaterMarkDatesIt) {
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t x1 = day0 + 5 * 86400 + 10 * 3600;
  const uint32_t x2 = x1 + 7 * 3600;
  struct Poll {
    uint32_t at;
    uint32_t ptr;  // the pointer kept after it
    size_t filed;  // intervals of channel 1 it filed
    int after;  // intervals after the newest mark
  };
  const Poll polls[] = {{x1 + 2 * 3600 + 450, x1, (x1 - day0) / kStep, 25},
                        {x1 + 5 * 3600 + 450, x1, 0, 61},
                        {x2 + 3600 + 450, x2, (x2 - x1) / kStep, 13}};
  Memory memory(8, false);
  memory.Intervals(day0 - 86400, x1);
  memory.Mark(x1, x1);
  memory.Intervals(x1, x2);
  memory.Mark(x2, x2);
  memory.Intervals(x2, x2 + 6 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> all;
  for (const Poll& poll : polls) {
    SCOPED_TRACE(At(poll.at));
    const size_t before = all.size();
    std::vector<ProfileMeter::Asked> asked;
    Session(memory, poll.at, day0, static_cast<int>(poll.at - std::max(day0, kept.ptr)) / kStep + 20, &kept, &all,
            &asked);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(kept.ptr, poll.ptr);
    EXPECT_EQ(kept.reach, 0u);
    const std::vector<hv::Published> session(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(Filed(1, 0, UINT32_MAX, session), poll.filed);
    EXPECT_EQ(Count("(интервалов после метки: " + std::to_string(poll.after) + "), задания остаются"), 1);
  }
  EXPECT_EQ(Wrong(memory, 8, all), 0);
  for (uint32_t ch = 1; ch <= 8; ++ch) {
    EXPECT_EQ(Filed(ch, day0, x2, all), (x2 - day0) / kStep) << ch;
    EXPECT_EQ(Filed(ch, 0, day0, all) + Filed(ch, x2, UINT32_MAX, all), 0u) << ch;
  }
}

// Twenty days back at 300 Bd: the newest part comes whole, the older one is
// never answered. The newer part is filed, its days' jobs done; the older
// days stay due, the log names their span, and the read says it failed.
TEST_F(HolmvatMovingProfile, AnOlderPartUnansweredKeepsTheNewerPart) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t start = day0 + 20 * 86400 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 4 * 3600);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 36667, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(516) +
                                              ProfileMeter::Part(0, false, true));
  pm.Serve(*meter, {516});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(8);
  std::vector<uint32_t> days;
  for (uint32_t t = day0; t < start; t += 86400) {
    days.push_back(t);
    ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  }
  EXPECT_LE(Read(day0), 0);
  Finish();
  line.Follow(nullptr);

  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  const uint32_t oldest = newest - 4094 * kStep;
  EXPECT_EQ(Filed(1, 0, UINT32_MAX), 4094u);
  EXPECT_EQ(Filed(1, oldest, newest), 4094u);
  std::vector<uint32_t> due;
  for (uint32_t t : days)
    if (t < oldest) due.push_back(t);
  EXPECT_EQ(Pending(), due);
  EXPECT_EQ(Count("Read class 17: с " + At(day0) + " до " + At(oldest) + " не прочитано, задания остаются"), 1);
}


// One session of a new driver instance at 9600 Bd from the read pointer, the
// meter clock at `start`, handed what the kernel keeps: the meter answers
// the requests in `parts` (script lines of ProfileMeter::Part) in order, in
// `packets` packets each; `kept` takes the pointer lines, `all` the values
// and `m` the messages.
class HolmvatWalkedProfile : public HolmvatMovingProfile {
 protected:
  int Walk(const Memory& memory, uint32_t start, uint32_t from, const std::vector<std::pair<int, bool>>& parts,
           hv::KeptWalk* kept, std::vector<hv::Published>* published, size_t* asked) {
    Renew();
    m.clear();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
    tk::UseClock use{&clock};
    ProfileMeter pm(memory, clock);
    Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
    std::string script = hv::kPatient;
    std::vector<int> packets;
    for (const auto& [n, refuse] : parts) {
      script += ProfileMeter::Part(n, refuse);
      packets.push_back(n);
    }
    meter = std::make_unique<tk::ScriptedMeter>(script);
    pm.Serve(*meter, packets);
    meter->Start(pty.master());
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    line.Follow(meter.get());
    Configure(8);
    p->clockOffset = meterOffset;
    kept->Hand(dev, from);
    const int r = Read(d.ReadPointer(dev));
    Finish();
    line.Follow(nullptr);
    kept->Take(m);
    *published = d.published;
    *asked = pm.asked().size();
    return r;
  }
  int32_t meterOffset = 0;  // the meter's clock ahead of the computer's, s
};

// Forty days back: the newest 64 KiB come whole, the meter refuses the part
// before them. The newer part is filed, the pointer moves past it and the
// kernel keeps the reach given up, so the next session, an hour on, asks
// only the hour since: no value is filed twice, each at its own time.
TEST_F(HolmvatWalkedProfile, AnOlderPartRefusedFilesTheNewerPartOnce) {
  const uint32_t day0 = Utc(2024, 2, 1);
  const uint32_t start = day0 + 40 * 86400 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 10 * 86400, start + 2 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> first, second;
  size_t asked = 0;
  EXPECT_EQ(Walk(memory, start, day0, {{518, false}, {518, true}}, &kept, &first, &asked), 1) << LastError();
  EXPECT_EQ(asked, 1u);  // answered with data; the refusal is the script's
  EXPECT_EQ(Count("часть отклонена счётчиком"), 1);
  const uint32_t newest = memory.EndAt(start);
  EXPECT_EQ(kept.ptr, newest);
  EXPECT_EQ(kept.reach, newest - 4094 * kStep);
  EXPECT_TRUE(kept.aside.empty());
  EXPECT_EQ(Filed(1, 0, UINT32_MAX, first), 4094u);

  EXPECT_EQ(Walk(memory, start + 3600, day0, {{8, false}}, &kept, &second, &asked), 1) << LastError();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(Filed(1, 0, UINT32_MAX, second), 12u);
  std::vector<hv::Published> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(Wrong(memory, 8, all), 0);
  EXPECT_EQ(kept.ptr, newest + 3600);
}

// The meter's clock ran four hours ahead; the pointer kept is 10.03 12:00
// when the clock is set back to 08:00. The next session, its pointer after
// the meter's time, reads from the meter's day: the intervals the meter
// writes again (08:00 on) are filed at their own times with their new
// values, and the pointer moves back to the newest mark (BACK=), not to the
// later times the run before the set back holds; the session after it goes
// on from there, so each interval written since is filed with its value.
TEST_F(HolmvatWalkedProfile, AClockSetBackIsFiledAgainAndHoldsNoWalk) {
  const uint32_t setBack = Utc(2024, 3, 10, 8), ahead = Utc(2024, 3, 10, 12);
  Memory memory(8);
  memory.Intervals(Utc(2024, 3, 9), ahead, ahead - setBack);
  memory.Mark(ahead, setBack);
  memory.Intervals(setBack, Utc(2024, 3, 10, 11));
  hv::KeptWalk kept;
  kept.ptr = ahead;
  struct Poll {
    uint32_t at;
    std::vector<std::pair<int, bool>> parts;
    int later;  // the pointer said to lie after the meter's time
  };
  const Poll polls[] = {{Utc(2024, 3, 10, 10), {{20, false}, {20, false}}, 1}, {Utc(2024, 3, 10, 11), {{20, false}}, 0}};
  std::map<std::pair<uint32_t, uint32_t>, double> newest;  // the last value filed for a channel and time
  for (const Poll& poll : polls) {
    SCOPED_TRACE(At(poll.at));
    std::vector<hv::Published> filed;
    size_t asked = 0;
    EXPECT_EQ(Walk(memory, poll.at + 30, Utc(2024, 3, 9), poll.parts, &kept, &filed, &asked), 1) << LastError();
    EXPECT_EQ(asked, poll.parts.size());
    EXPECT_EQ(Count("позже времени счётчика"), poll.later);
    for (const hv::Published& v : filed)
      if (v.code == 0) newest[{v.index, v.time}] = v.value;
    EXPECT_EQ(kept.ptr, poll.at);
  }
  // What the meter wrote since the clock was set back, each with its value.
  for (uint32_t c = 1; c <= 8; ++c)
    for (uint32_t t = setBack; t < Utc(2024, 3, 10, 11); t += kStep) {
      ASSERT_TRUE(newest.count({c, t})) << At(t);
      EXPECT_EQ((newest[{c, t}]), memory.Words(t)[c - 1] * 12.0) << At(t);
    }
}

struct SetBack {
  const char* name;
  bool history;  // the memory holds what the meter wrote before its clock was set back
};

class HolmvatSetBackWalk : public HolmvatWalkedProfile, public ::testing::WithParamInterface<SetBack> {};

// The meter's clock ten days behind the kept pointer (kept on 22.03, the
// meter at 12.03): four sessions two days apart, each a new driver instance
// fed only by what the kernel keeps, while the meter's memory and clock
// move on. The first starts at the meter's day, says so once and moves the
// kept pointer back to the newest mark (BACK=); each later one goes on from
// there, also when the memory still holds the run written before the clock
// was set back, whose times are later than the newest mark. Every interval
// that ended is filed at its own time with its value, none lost, none twice.
TEST_P(HolmvatSetBackWalk, SessionsTwoDaysApartLoseNoInterval) {
  const SetBack c = GetParam();
  const int32_t offset = -10 * 86400;
  meterOffset = offset;
  const uint32_t wall = Utc(2024, 3, 22, 12) + 30;
  const uint32_t meterDay = Utc(2024, 3, 12);
  Memory memory(8);
  if (c.history) {
    // Right until its clock was set back, at 22.03 06:00, to 12.03 06:00.
    const uint32_t setAt = Utc(2024, 3, 22, 6);
    memory.Intervals(Utc(2024, 3, 22), setAt);
    memory.Mark(setAt, setAt);
    memory.Intervals(static_cast<uint32_t>(int64_t{setAt} + offset), Utc(2024, 3, 20), offset);
  } else {
    memory.Intervals(Utc(2024, 3, 1), Utc(2024, 3, 20), offset);
  }
  hv::KeptWalk kept;
  kept.ptr = Utc(2024, 3, 22, 1);
  std::vector<hv::Published> all;
  uint32_t last = 0;
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(session);
    const uint32_t at = wall + static_cast<uint32_t>(session) * 2 * 86400;
    const uint32_t meterAt = static_cast<uint32_t>(int64_t{at} + offset);
    // The walk reads from the pointer, or from the meter's day when that
    // lies after the meter's time.
    const uint32_t since = kept.ptr > meterAt ? meterAt / 86400 * 86400 : kept.ptr;
    const int slots = static_cast<int>(meterAt - since) / kStep + 20;
    std::vector<hv::Published> filed;
    size_t asked = 0;
    EXPECT_EQ(Walk(memory, at, Utc(2024, 3, 1), {{PacketsFor(slots, 16), false}}, &kept, &filed, &asked), 1)
        << LastError();
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(Count("позже времени счётчика"), session == 0 ? 1 : 0);
    last = meterAt / kStep * kStep;
    EXPECT_EQ(kept.ptr, last);
    EXPECT_TRUE(kept.aside.empty());
    all.insert(all.end(), filed.begin(), filed.end());
  }
  EXPECT_EQ(Wrong(memory, 8, all), 0);
  // Nothing before the meter's day when the walk began; every interval the
  // meter wrote since (since its clock was set back), with its value.
  EXPECT_EQ(Filed(1, 0, meterDay, all), 0u);
  const uint32_t first = c.history ? Utc(2024, 3, 12, 6) : meterDay;
  std::map<std::pair<uint32_t, uint32_t>, double> newest;
  for (const hv::Published& v : all)
    if (v.code == 0) newest[{v.index, v.time}] = v.value;
  for (uint32_t ch = 1; ch <= 8; ++ch)
    for (uint32_t t = first; t < last; t += kStep) {
      ASSERT_TRUE(newest.count({ch, t})) << At(t);
      EXPECT_EQ((newest[{ch, t}]), memory.Words(t)[ch - 1] * 12.0) << At(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Memories, HolmvatSetBackWalk,
                         ::testing::Values(SetBack{"NoLaterRun", false}, SetBack{"TheRunBeforeTheSetBack", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A meter 150 s behind, its clock set forward by the driver ("SYNCH=") just
// before a twenty-day read at 9600 Bd that starts 40 s before an interval's
// end: the meter writes one interval between the two requests, counted on
// its new clock, so the older part is joined and every day is filed.
TEST_F(HolmvatMovingProfile, AClockSetJustBeforeTheReadCountsOnTheNewTime) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t boundary = day0 + 20 * 86400 + 3 * kStep;
  const uint32_t start = boundary - 40;
  Memory memory(8);
  // 150 s behind until the clock was set, inside the interval that ends at
  // `boundary`.
  memory.Intervals(day0 - 30 * 86400, boundary - kStep, -150);
  memory.Mark(boundary - kStep, start);
  memory.Intervals(boundary - kStep, start + 4 * 3600);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + "expect 0x0218020003 ?? ?? ?? ?? ??\nsend " +
                                              Hex(Frame(std::string("\x18\x00\x00", 3))) + "\n" +
                                              ProfileMeter::Part(516) + ProfileMeter::Part(240));
  pm.Serve(*meter, {516, 240});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(8);
  // The clock difference measured at the session's start; the kernel asks
  // for the clock to be set.
  p->clockKnown = 1;
  p->clockOffset = -150;
  char synch[] = "SYNCH=1";
  ASSERT_EQ(d.DevString(dev, synch), 1);
  ASSERT_EQ(d.SyncClock(dev), 1) << LastError();
  for (uint32_t t = day0; t < start; t += 86400) ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  EXPECT_EQ(Read(day0), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  const auto asked = pm.asked();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_GT(memory.EndAt(asked[1].at), memory.EndAt(asked[0].at));
  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(asked[0].at);
  EXPECT_EQ(Filed(1, day0, newest), (newest - day0) / kStep);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Count("не присоединена"), 0);
}

// Class data whose 8-bit sum is 0xFF.
std::string Summed(std::string data) { return hv::Summed(std::move(data)); }
std::string ExpectClass(int cls) {
  return "expect " + Hex(Frame(std::string("\x05\x00\x00\x00\x00\x00", 6) + static_cast<char>(cls))) + "\n";
}

// A type-123 meter's sign-on ("Who are you?" in mode 2, the password) and
// the classes 0, 14, 9, 10, 2, 15, 8 and 33 of a load profile of `nchan`
// channels at 5 minutes, UKE 1; class 9 is the "clock" reply.
std::string SignOn123(int nchan) {
  const std::string who = std::string("\x02\x11\x22\x33\x44\x55\x66\x77\x88", 9) + "\x01\x02\x03\x04";
  std::string s = "expect " + Hex(Frame(std::string("\x18\x06\x00\x01\x01", 5))) + "\n";
  s += "send " + Hex(who + tk::Be16(tk::CrcXmodem(who))) + "\n";
  s += "expect 0x0218010004 ?? ?? ?? ?? ?? ??\n";
  s += "send " + Hex(Frame(std::string("\x18\x00\x00", 3))) + "\n";
  std::string c0(15, '\0');
  c0.replace(4, 5, std::string("\x00\x01\x00\x00\x00", 5));  // UKE 1
  s += ExpectClass(0) + hv::Answer(Summed(c0));
  std::string c14(36, '\0');
  c14[18] = 5;
  c14[27] = 1;
  for (int c = 0; c < nchan; ++c) c14[19 + static_cast<size_t>(c)] = 1;
  s += ExpectClass(14) + hv::Answer(Summed(c14));
  s += ExpectClass(9) + "reply clock\n";
  s += ExpectClass(10) + hv::Answer(std::string(24, '\0'));
  std::string c2(52, '\0');
  c2.replace(0, 5, std::string("\x00\x12\x34\x56\x78", 5));
  c2.replace(5, 14, "ACCOUNT-000001");
  s += ExpectClass(2) + hv::Answer(Summed(c2));
  s += ExpectClass(15) + hv::Answer(std::string(56, '\0'));
  s += ExpectClass(8) + hv::Answer(std::string(8, '\0'));
  s += ExpectClass(33) + hv::Answer(std::string(64, '\0'));
  return s;
}

// Class 9 with the meter's clock at `at`.
std::string Class9(uint32_t at) {
  const time_t t = at;
  struct tm f {};
  gmtime_r(&t, &f);
  std::string c9(48, '\0');
  c9.replace(27, 6, std::string{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), Bcd(f.tm_hour),
                                Bcd(f.tm_min), Bcd(f.tm_sec)});
  return hv::Packet(c9, true);
}

// The same meter through a whole session of the kernel's jobs, one a day:
// the profile is asked for once (the jobs the read leaves due are not
// asked again in the job list's later passes), what lies after the invalid
// mark is filed at its times, and the session ends well with the span
// logged.
TEST_F(HolmvatMovingProfile, ASessionOfJobsReadsAnInvalidMarksStreamOnce) {
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t start = day0 + 10 * 86400 + 450;
  const uint32_t x = (start - 3 * 86400) / kStep * kStep;
  Memory memory(8);
  memory.Intervals(day0 - 86400, x);
  memory.Mark(x, x, false);
  memory.Intervals(x, start + 4 * 3600);
  const int packets = PacketsFor(10 * 288 + 40, 16);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=ABB0012345678 PROTMODE=2 PASSW=1234 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + SignOn123(8) + ProfileMeter::Part(packets) + "expect " +
                                              Hex(Frame("\x80")) + "\n");
  pm.Serve(*meter, {packets});
  meter->On("clock", [&clock](const std::string&) { return Class9(static_cast<uint32_t>(clock.WallSeconds())); });
  meter->Start(pty.master());
  const int r = JobsSession(line, day0, start);

  EXPECT_EQ(r, 1) << LastError();
  EXPECT_EQ(pm.asked().size(), 1u);
  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  EXPECT_EQ(Filed(1, x, newest), (newest - x) / kStep);
  EXPECT_EQ(Filed(1, 0, x), 0u);
  EXPECT_EQ(Count("Read class 17: с " + At(day0) + " до " + At(x) +
                  " интервалы перед меткой без времени не записаны, задания остаются"),
            1);
  EXPECT_GE(Count("не достаётся, повторно не запрашивается"), 1);
  EXPECT_EQ(Count("Session sucessful"), 1);
}

// A session of one profile job of "now" (time 1, an ACTION 5 naming the
// profile as a current value) asks the day running on the meter's clock,
// once: today's intervals are filed at their times, nothing of an earlier
// day (no read of 1970 reaching back over the look-back), and the session
// ends well.
TEST_F(HolmvatMovingProfile, AJobOfNowAsksTheMetersRunningDay) {
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t today = day0 + 10 * 86400, start = today + 3 * 3600 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 86400, start + 4 * 3600);
  const int packets = PacketsFor(36 + 40, 16);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=ABB0012345678 PROTMODE=2 PASSW=1234 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + SignOn123(8) + ProfileMeter::Part(packets) + "expect " +
                                              Hex(Frame("\x80")) + "\n");
  pm.Serve(*meter, {packets});
  meter->On("clock", [&clock](const std::string&) { return Class9(static_cast<uint32_t>(clock.WallSeconds())); });
  meter->Start(pty.master());
  dev->readPtr = day0;
  const int r = JobsSession(line, std::vector<uint32_t>{1});

  EXPECT_EQ(r, 1) << LastError();
  EXPECT_EQ(pm.asked().size(), 1u);
  EXPECT_EQ(Wrong(memory, 8), 0);
  EXPECT_EQ(Filed(1, 0, today), 0u);
  ASSERT_FALSE(pm.asked().empty());
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  EXPECT_EQ(Filed(1, today, newest), (newest - today) / kStep);
  EXPECT_EQ(Count(".1970"), 0);
  EXPECT_EQ(Count("Session sucessful"), 1);
}

// The meter's clock 10 or 40 minutes behind the computer's, three profile
// jobs: one of an interval the meter had ended as the read began, one of the
// interval running on the meter's clock, one ended on the computer's clock
// only. The profile is asked once, every interval the meter wrote is filed
// once at its time, the first job is done and the other two stay due
// (said): the session ends -12 naming them.
class HolmvatBehindJobs : public HolmvatMovingProfile, public ::testing::WithParamInterface<int> {};

TEST_P(HolmvatBehindJobs, JobsAfterTheMetersClockStayDue) {
  const int behind = GetParam();
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t today = day0 + 10 * 86400, start = today + 3 * 3600 + 450;
  const uint32_t meterAt = start - static_cast<uint32_t>(behind);
  Memory memory(8);
  memory.Intervals(day0 - 86400, start + 4 * 3600, -behind);
  const int packets = PacketsFor(static_cast<int>((meterAt - today) / kStep) + 40, 16);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=ABB0012345678 PROTMODE=2 PASSW=1234 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + SignOn123(8) + ProfileMeter::Part(packets) + "expect " +
                                              Hex(Frame("\x80")) + "\n");
  pm.Serve(*meter, {packets});
  meter->On("clock", [&clock, behind](const std::string&) {
    return Class9(static_cast<uint32_t>(clock.WallSeconds() - behind));
  });
  meter->Start(pty.master());
  dev->readPtr = day0;
  // Each job names an interval by its start.
  const uint32_t written = meterAt / kStep * kStep - 2 * kStep, running = meterAt / kStep * kStep,
                 last = start / kStep * kStep - kStep;
  const int r = JobsSession(line, std::vector<uint32_t>{written, running, last});

  EXPECT_EQ(r, -12) << LastError();
  EXPECT_EQ(pm.asked().size(), 1u);
  EXPECT_EQ(Wrong(memory, 8), 0);
  ASSERT_FALSE(pm.asked().empty());
  const uint32_t newest = memory.EndAt(pm.asked()[0].at);
  EXPECT_LE(newest, meterAt + kStep);
  // The read starts at the first job's interval.
  EXPECT_EQ(Filed(1, written, newest), (newest - written) / kStep);
  EXPECT_EQ(Filed(1, 0, written), 0u);
  EXPECT_EQ(Filed(1, newest, UINT32_MAX), 0u);
  for (uint32_t t : {running, last})
    EXPECT_EQ(Count("Интервал ГН до " + walk_aside::DayText(t) +
                    " не закончился на часах счётчика при запросе, задание остаётся"),
              1);
  EXPECT_EQ(Count("не закончился на часах счётчика"), 2);
  EXPECT_EQ(Count("ERR=-12 2 unexecuted items"), 1);
}

INSTANTIATE_TEST_SUITE_P(Behind, HolmvatBehindJobs, ::testing::Values(600, 2400));

// A session of the kernel's jobs, one a day, whose meter does not answer the
// load-profile request: the request is asked once (the profile rows ask
// each request once), the jobs' later passes send nothing more, and the
// session ends failed with its days due.
TEST_F(HolmvatMovingProfile, ASessionAsksAnUnansweredProfileOnce) {
  const uint32_t day0 = Utc(2024, 3, 1);
  const uint32_t start = day0 + 10 * 86400 + 450;
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  Link("SERNUMB=ABB0012345678 PROTMODE=2 PASSW=1234 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + SignOn123(8) + ProfileMeter::Part(0, false, true) +
                                              "expect " + Hex(Frame("\x80")) + "\n");
  meter->On("clock", [&clock](const std::string&) { return Class9(static_cast<uint32_t>(clock.WallSeconds())); });
  meter->Start(pty.master());
  const int r = JobsSession(line, day0, start);

  EXPECT_LT(r, 1);
  EXPECT_GE(Count("Read class 17: ответ не получен в этом сеансе (-8), повторно не запрашивается"), 1);
  EXPECT_EQ(Filed(1, 0, UINT32_MAX), 0u);
  EXPECT_EQ(Count("Session unsucessful"), 1);
}

class HolmvatMarkTail : public HolmvatMovingProfile, public ::testing::WithParamInterface<int> {};

// Two or three channels: a time mark takes two slots. Sixty days back, the
// newest part (64 KiB) begins with the second slot of an inner mark, and the
// meter refuses the older part. The mark's tail is no interval: nothing of
// its date is filed as a value; the run after it is filed and the span
// before it stays due.
TEST_P(HolmvatMarkTail, AMarksTailIsNoValue) {
  const int nchan = GetParam();
  const int width = 2 * nchan;
  const int partSlots = 65535 / width;
  const uint32_t day0 = Utc(2024, 1, 1);
  const uint32_t start = day0 + 60 * 86400 + 100;
  const uint32_t newest = start / kStep * kStep;
  // The part: the tail, the intervals after the mark, the newest mark.
  const int after = partSlots - 1 - 2;
  const uint32_t x = newest - static_cast<uint32_t>(after) * kStep;
  Memory memory(nchan);
  memory.Intervals(day0 - 86400, x);
  memory.Mark(x, x);
  memory.Intervals(x, start + 4 * 3600);
  const int packets = PacketsFor(partSlots, width);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(packets) +
                                              ProfileMeter::Part(0, true));
  pm.Serve(*meter, {packets});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(nchan);
  EXPECT_EQ(Read(day0), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  ASSERT_EQ(memory.EndAt(pm.asked()[0].at), newest);
  EXPECT_EQ(Wrong(memory, nchan), 0);
  EXPECT_EQ(Filed(1, 0, UINT32_MAX), static_cast<size_t>(after));
  EXPECT_EQ(Filed(1, x, newest), static_cast<size_t>(after));
  EXPECT_EQ(Count("Read class 17: с " + At(day0) + " до " + At(x) + " не прочитано, задания остаются"), 1);
}

INSTANTIATE_TEST_SUITE_P(Channels, HolmvatMarkTail, ::testing::Values(2, 3));


// A driver that takes the meter's clock for 150 s later than it is: it
// expects no interval written between its two requests, but the meter
// wrote one. The older part's end does not equal the data held, so it is
// not joined: the newer part is filed, every value at its time, and the
// days before it stay due with their span logged.
TEST_F(HolmvatMovingProfile, APartThatDoesNotMatchIsNotJoined) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t start = day0 + 20 * 86400 + 3 * kStep - 40;
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 4 * 3600);
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
  tk::UseClock use{&clock};
  ProfileMeter pm(memory, clock);
  Link("SERNUMB=A1 RESP=3000 METERBAUD=9600", ALPHA_TYPE123);
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + ProfileMeter::Part(516) + ProfileMeter::Part(240));
  pm.Serve(*meter, {516, 240});
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  line.Follow(meter.get());
  Configure(8);
  p->clockOffset = 150;
  std::vector<uint32_t> days;
  for (uint32_t t = day0; t < start; t += 86400) {
    days.push_back(t);
    ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), t), 1);
  }
  EXPECT_EQ(Read(day0), 1) << LastError();
  Finish();
  line.Follow(nullptr);

  const auto asked = pm.asked();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_GT(memory.EndAt(asked[1].at), memory.EndAt(asked[0].at));
  EXPECT_EQ(Wrong(memory, 8), 0);
  const uint32_t newest = memory.EndAt(asked[0].at);
  const uint32_t oldest = newest - 4094 * kStep;
  EXPECT_EQ(Filed(1, 0, UINT32_MAX), 4094u);
  EXPECT_EQ(Filed(1, oldest, newest), 4094u);
  std::vector<uint32_t> due;
  for (uint32_t t : days)
    if (t < oldest) due.push_back(t);
  EXPECT_EQ(Pending(), due);
  EXPECT_EQ(Count("не присоединена"), 1);
  EXPECT_EQ(Count("Read class 17: с " + At(day0) + " до " + At(oldest) + " не прочитано, задания остаются"), 1);
}

// Whole ACTION 5 sessions of a new driver instance at 9600 Bd, each handed
// what the kernel keeps: sign-on, the configuration classes, the archives
// (classes 12, 13 and 16, then the load profile from the read pointer).
class HolmvatWalkSessions : public HolmvatMovingProfile {
 protected:
  // One session, the meter clock at `start`, the profile's requests
  // answered in `parts` (packets; true: silent) in order: its result.
  int WalkSession(const Memory& memory, uint32_t start, uint32_t from, const std::vector<std::pair<int, bool>>& parts,
                  hv::KeptWalk* kept, std::vector<hv::Published>* published, size_t* asked) {
    return WalkSession(memory, start, from, parts, kept, published, asked, 3000, 0);
  }
  // The same with `resp` as RESP and, when `boundMs` is not 0, the session
  // within a step's bound of that many milliseconds set above it.
  int WalkSession(const Memory& memory, uint32_t start, uint32_t from, const std::vector<std::pair<int, bool>>& parts,
                  hv::KeptWalk* kept, std::vector<hv::Published>* published, size_t* asked, int resp,
                  uint32_t boundMs) {
    Renew();
    m.clear();
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146, start};
    tk::UseClock use{&clock};
    ProfileMeter pm(memory, clock);
    Link(("SERNUMB=ABB0012345678 PROTMODE=2 PASSW=1234 RESP=" + std::to_string(resp) + " METERBAUD=9600 MAXDAYS=60")
             .c_str(),
         ALPHA_TYPE123);
    std::string script = hv::kPatient + SignOn123(8);
    if (!jobs) {
      script += ExpectClass(12) + hv::Answer(std::string(496, '\0'));
      script += ExpectClass(13) + hv::Answer(std::string(496, '\0'));
      script += ExpectClass(16) + hv::Answer(std::string(48, '\0'));
    }
    std::vector<int> packets;
    for (const auto& [n, silent] : parts) {
      script += ProfileMeter::Part(n, false, silent);
      packets.push_back(n);
    }
    script += "expect " + Hex(Frame("\x80")) + "\n";
    meter = std::make_unique<tk::ScriptedMeter>(script);
    pm.Serve(*meter, packets);
    meter->On("clock", [&clock](const std::string&) { return Class9(static_cast<uint32_t>(clock.WallSeconds())); });
    meter->Start(pty.master());
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    line.Follow(meter.get());
    if (!jobs) kept->Hand(dev, from);
    // The kernel's jobs instead (no read pointer): one a day from `from` on.
    for (uint32_t t = from; jobs && t < start; t += 86400) {
      std::string job = "JOB=" + std::to_string(t) + "," + std::to_string(CalcMemInd(0, 1, 1));
      EXPECT_EQ(d.DevString(dev, job.data()), 1);
    }
    dev->req = REQ_ARC;
    const int r = Run([&] {
      std::optional<LineBound> bound;
      if (boundMs) bound.emplace(d, boundMs);
      return d.Session(dev);
    });
    Finish();
    line.Follow(nullptr);
    kept->Take(m);
    *published = d.published;
    *asked = pm.asked().size();
    return r;
  }
  bool jobs = false;  // a session of the kernel's jobs, not a walk from the pointer
};

// Twenty days back, every session an hour apart: the newest 64 KiB come
// whole, the part before them is never answered. The first session files
// the newer part once, sets the older part's days aside (not read, not
// lost), moves the pointer past the newer part and ends -12 naming the
// days. Each of the next two sessions tries them once (asking the older
// part again) and counts its try; the third gives them up, said with their
// span, and the fourth asks only what was written since. No value is filed
// at a wrong time or twice with another value.
TEST_F(HolmvatWalkSessions, AnOlderPartSilentEverySessionIsSetAsideThenGivenUp) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t start = day0 + 20 * 86400 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 8 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> all;
  const uint32_t newest = memory.EndAt(start);
  const uint32_t reached = newest - 4094 * kStep;
  std::vector<uint32_t> days;
  for (uint32_t t = day0; t < reached; t += 86400) days.push_back(t);
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(session);
    const uint32_t at = start + static_cast<uint32_t>(session) * 3600;
    std::vector<hv::Published> filed;
    size_t asked = 0;
    const std::vector<std::pair<int, bool>> parts =
        session < 3 ? std::vector<std::pair<int, bool>>{{516, false}, {0, true}}
                    : std::vector<std::pair<int, bool>>{{PacketsFor(12 + 20, 16), false}};
    const int r = WalkSession(memory, at, day0, parts, &kept, &filed, &asked);
    EXPECT_EQ(asked, 1u);  // answered with data; the silent part is the script's
    EXPECT_EQ(kept.ptr, memory.EndAt(at));
    all.insert(all.end(), filed.begin(), filed.end());
    if (session < 2) {
      EXPECT_EQ(r, -12) << LastError();
      ASSERT_EQ(kept.aside.size(), days.size());
      for (size_t i = 0; i < days.size(); ++i) {
        EXPECT_EQ(kept.aside[i].day, days[i]);
        EXPECT_EQ(kept.aside[i].tries, static_cast<uint32_t>(session + 1));
      }
      EXPECT_EQ(Count("Session unsucessful, DEV=1 ERR=-12 " + std::to_string(days.size()) + " days set aside: " +
                      walk_aside::DayText(day0)),
                1);
      EXPECT_EQ(Count("ERR=-8"), 0);
    } else {
      EXPECT_EQ(r, 1) << LastError();
      EXPECT_TRUE(kept.aside.empty());
      EXPECT_EQ(Count("Session sucessful"), 1);
      EXPECT_EQ(Count("Отложенные дни с " + walk_aside::DayText(day0)), session == 2 ? 1 : 0);
    }
    if (session == 0) {
      EXPECT_EQ(Filed(1, 0, UINT32_MAX, filed), 4094u);
    }
    if (session == 3) {
      EXPECT_EQ(Filed(1, 0, UINT32_MAX, filed), 12u);
    }
  }
  // Each value filed is the meter's at its time; a time filed again (a day
  // set aside that the newer part partly held) holds the same value.
  std::map<std::pair<uint32_t, uint32_t>, double> seen;
  int other = 0;
  for (const hv::Published& v : all) {
    if (v.code != 0 || v.index < 1 || v.index > 8) continue;  // the load profile's channels
    const auto words = memory.Words(v.time);
    ASSERT_FALSE(words.empty()) << At(v.time);
    EXPECT_EQ(v.value, words[v.index - 1] * 12.0) << At(v.time);
    auto [it, first] = seen.emplace(std::make_pair(v.index, v.time), v.value);
    other += !first && it->second != v.value;
  }
  EXPECT_EQ(other, 0);
  for (uint32_t t = reached; t < memory.EndAt(start + 3 * 3600); t += kStep)
    EXPECT_TRUE(seen.count({1, t})) << At(t);
}

// The same meter within a step's bound set above the session: the newest
// part comes whole at 9600 Bd (about 110 s on the meter clock with the
// sign-on, some of it real time, so the bound leaves room for a slow
// machine), and the older part's silence (RESP 100 s) runs into the bound
// (180 s). No request follows the bound; the newer part is filed, the older
// part's days are set aside, and the session ends -12 naming them, never
// with the silence's -8.
TEST_F(HolmvatWalkSessions, AnOlderPartsSilenceCutByTheBoundSetsItsDaysAside) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t start = day0 + 20 * 86400 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 8 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> filed;
  size_t asked = 0;
  const int r = WalkSession(memory, start, day0, {{516, false}, {0, true}}, &kept, &filed, &asked, 100000, 180000);
  EXPECT_EQ(r, -12) << LastError();
  EXPECT_EQ(asked, 1u);
  const uint32_t newest = memory.EndAt(start);
  EXPECT_EQ(kept.ptr, newest);
  EXPECT_EQ(Filed(1, 0, UINT32_MAX, filed), 4094u);
  EXPECT_EQ(Wrong(memory, 8, filed), 0);
  const uint32_t reached = newest - 4094 * kStep;
  EXPECT_EQ(kept.aside.size(), (reached - day0 + 86399) / 86400);
  EXPECT_EQ(Count(" ERROR -12"), 1);  // the bound's, not the meter's silence
  EXPECT_EQ(Count("ERR=-8"), 0);
  EXPECT_EQ(Count("Session unsucessful, DEV=1 ERR=-12 " + std::to_string(kept.aside.size()) + " days set aside: "), 1);
}

// A session of the kernel's jobs, one a day, within the same bound: the
// newer part is filed, the older days' jobs stay due, and the session ends
// -12 naming the jobs left (the bound's, work left), neither with the
// silence's -8 nor as a success although its later jobs found their span
// not asked again; the profile is not asked again in the session.
TEST_F(HolmvatWalkSessions, AJobsSessionCutByTheBoundEndsMinus12) {
  const uint32_t day0 = Utc(2024, 2, 20);
  const uint32_t start = day0 + 20 * 86400 + 450;
  Memory memory(8);
  memory.Intervals(day0 - 30 * 86400, start + 8 * 3600);
  hv::KeptWalk kept;
  std::vector<hv::Published> filed;
  size_t asked = 0;
  jobs = true;
  const int r = WalkSession(memory, start, day0, {{516, false}, {0, true}}, &kept, &filed, &asked, 100000, 180000);
  EXPECT_EQ(r, -12) << LastError();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(Filed(1, 0, UINT32_MAX, filed), 4094u);
  EXPECT_EQ(Wrong(memory, 8, filed), 0);
  EXPECT_EQ(kept.lines, 0);
  EXPECT_EQ(Count("ERR=-8"), 0);
  EXPECT_EQ(Count("Session unsucessful, DEV=1 ERR=-12"), 1);
  EXPECT_EQ(Count("unexecuted items"), 1);
}

}  // namespace
