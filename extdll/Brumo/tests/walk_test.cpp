// The load-profile walk from the read pointer as whole steps of sessions,
// each a new driver instance handed only the pointer the kernel keeps (from
// the session's "READPTR=" lines). The meter lives in memory on the fake
// clock, which moves by the driver's waits: its bytes come at the line's
// speed, and its profile goes on being written while it is read. Its
// answers are built from the C12.18 packet and C12.19 table layouts: a
// read's answer is the response code, the count, the data and its
// checksum, in packets of at most 2048 bytes counting down to 0.
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <atomic>
#include <regex>
#include <sstream>

#include "BrumoFixture.h"
#include "SessionHarness.h"

namespace brumo_test {
namespace {

constexpr uint32_t kLen = 300;  // 5-minute intervals
constexpr int kChannels = 16;
constexpr uint32_t kDay = 86400;
constexpr int kInts = 288;  // a block is a day
constexpr int kBlocks = 70;  // the ring
constexpr int kStatus = (kInts + 7) / 8;
constexpr int kEntry = kChannels / 2 + 1 + 2 * kChannels;
constexpr int kBlockSize = 5 + kStatus + kInts * kEntry;

// 2024-03-14 08:02:10 UTC.
constexpr uint32_t kStart = 1710403330;

uint16_t Raw(uint32_t t, int c) { return static_cast<uint16_t>((t / kLen * kChannels + static_cast<uint32_t>(c)) % 60000); }

// A C12.19 meter of one load-profile set: blocks of a day (block i holds
// day first + i, the ring wrapped), simple and extended interval status,
// sixteen 16-bit channels, scalar and divisor 1.
class LpMeter : public MemBrumo {
 public:
  explicit LpMeter(long baud) : baud_(baud) {}
  int Vwrite(const void* buf, int n) override {
    const Bytes w(static_cast<const char*>(buf), static_cast<size_t>(n));
    writes.push_back(w);
    const uint64_t now = ts::GetClock().MonotonicMs();
    if (w == kAck) {
      if (!packets_.empty()) Queue(now, packets_.front()), packets_.pop_front();
      return n;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(w.data());
    if (n < 9 || u[0] != 0xEE) return n;
    requests.push_back(now);
    const int service = u[6];
    const int table = (u[7] << 8) | u[8];
    Bytes data;
    if (service == 0x30 && table == 61) {
      data = Le(uint64_t{kBlocks} * kBlockSize, 4) + Le(0xC00, 2) + B({0}) + Le(kBlocks, 2) + Le(kInts, 2) +
             B({kChannels, static_cast<int>(kLen / 60)});
    } else if (service == 0x30 && table == 62) {
      for (int c = 0; c < kChannels; ++c) data += B({0, 0, 0});
      data += B({2});  // INT_FMT_CDE: 16-bit unsigned
      for (int c = 0; c < kChannels; ++c) data += Le(1, 2);
      for (int c = 0; c < kChannels; ++c) data += Le(1, 2);
    } else if (service == 0x30 && table == 63) {
      const uint32_t today = Today();
      data = B({0}) + Le(std::min<uint32_t>(today + 1, kBlocks), 2) + Le(today % kBlocks, 2) + Le(today, 4) + Le(0, 2) +
             Le(Ended(today), 2);
    } else if (service == 0x3F && table == 64) {
      const uint32_t offset = (uint32_t{u[9]} << 16) | (uint32_t{u[10]} << 8) | u[11];
      const int count = (u[12] << 8) | u[13];
      const uint32_t index = offset / kBlockSize;
      if (count == kBlockSize) ++asked[index];
      if (static_cast<int>(index) == silentBlock && count == kBlockSize) return n;
      data = BlockOf(index).substr(offset % kBlockSize, static_cast<size_t>(count));
    } else {
      Queue(now, kAck + Answer(B({0x02})));
      return n;
    }
    // The answer in packets, the next after the driver's ACK of each.
    const Bytes whole = TableAnswer(data);
    constexpr size_t per = 2048 - 8;  // data of a packet of the size the driver asks for
    const int count = static_cast<int>((whole.size() + per - 1) / per);
    packets_.clear();
    for (int i = 0; i < count; ++i)
      packets_.push_back(tk::C1218Packet(0, count > 1 ? 0x80 : 0, static_cast<uint8_t>(count - 1 - i),
                                         whole.substr(static_cast<size_t>(i) * per, per)));
    const Bytes first = kAck + packets_.front();
    packets_.pop_front();
    Queue(now, first);
    return n;
  }
  int Vstat(int what) override {
    Release();
    return MemBrumo::Vstat(what);
  }
  int Vread(void* buf, int n) override {
    Release();
    return MemBrumo::Vread(buf, n);
  }

  uint32_t first = 0;  // the day of block 0's first recording
  int silentBlock = -1;  // a block whose whole read is never answered
  std::map<uint32_t, int> asked;  // whole reads of each block
  std::vector<uint64_t> requests;  // when each request came (monotonic ms)

 private:
  // Days since `first` on the meter's clock, and the intervals of a day
  // ended by now.
  uint32_t Now() const { return static_cast<uint32_t>(ts::GetClock().WallSeconds()); }
  uint32_t Today() const { return (Now() - first) / kDay; }
  uint32_t Ended(uint32_t day) const {
    const uint32_t start = first + day * kDay;
    return Now() <= start ? 0 : std::min<uint32_t>((Now() - start) / kLen, kInts);
  }
  // Block `index` as the meter holds it now: the newest day of that index.
  Bytes BlockOf(uint32_t index) const {
    const uint32_t today = Today();
    const uint32_t day = today - ((today + kBlocks - index) % kBlocks);
    const uint32_t start = first + day * kDay;
    const uint32_t n = Ended(day);
    const uint32_t end = start + n * kLen;
    std::tm tm{};
    const time_t e = end;
    gmtime_r(&e, &tm);
    Bytes b = B({tm.tm_year - 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min});
    Bytes status(kStatus, '\0');
    for (uint32_t k = 0; k < n; ++k) status[k / 8] = static_cast<char>(status[k / 8] | (1 << (k % 8)));
    b += status;
    for (uint32_t k = 0; k < static_cast<uint32_t>(kInts); ++k) {
      b += Bytes(kChannels / 2 + 1, '\0');
      for (int c = 0; c < kChannels; ++c) b += Le(k < n ? Raw(start + k * kLen, c) : 0, 2);
    }
    return b;
  }
  // Bytes come at the line's speed, eleven bits each, in pieces of 32.
  void Queue(uint64_t now, const Bytes& bytes) {
    uint64_t at = std::max(now, last_) + 20;
    for (size_t i = 0; i < bytes.size(); i += 32) {
      const Bytes piece = bytes.substr(i, 32);
      at += (piece.size() * 11000 + static_cast<uint64_t>(baud_) - 1) / static_cast<uint64_t>(baud_);
      due_.emplace_back(at, piece);
    }
    last_ = at;
  }
  void Release() {
    const uint64_t now = ts::GetClock().MonotonicMs();
    while (!due_.empty() && due_.front().first <= now) {
      rx.insert(rx.end(), due_.front().second.begin(), due_.front().second.end());
      due_.pop_front();
    }
  }
  static Bytes Answer(const Bytes& data) { return tk::C1218Packet(0, 0, 0, data); }

  long baud_;
  uint64_t last_ = 0;
  std::deque<std::pair<uint64_t, Bytes>> due_;
  std::deque<Bytes> packets_;
};

// The pointer a session's lines leave with the kernel (0: none).
uint32_t KeptPointer(const std::vector<std::pair<uint32_t, std::string>>& m) {
  uint32_t kept = 0;
  for (const auto& [type, text] : m) {
    unsigned t = 0;
    if (type == MSG_KERNEL && sscanf(text.c_str(), "READPTR=1 TM=%u", &t) == 1) kept = t;
  }
  return kept;
}

class BrumoWalk : public ::testing::Test {
 protected:
  // One session's step: a new driver instance on the meter, handed only
  // the kept pointer. Its result; `filed` gains the channel-1 values.
  struct Outcome {
    int r;
    uint64_t spentMs, boundMs;
    uint64_t lastRequestMs;  // from the step's start
    uint32_t kept;
    std::string error;
    int endCode;
  };
  // With `jobs` (interval times of channel 1) the step serves those kernel
  // jobs instead of walking from the pointer.
  Outcome Session(long baud, uint32_t pointer, int silentBlock = -1, const std::vector<uint32_t>& jobs = {}) {
    LpMeter m(baud);
    m.first = first;
    m.silentBlock = silentBlock;
    m.portState = PORT_CONNECTED;
    const std::string devstr = "SERNUMB=ELS0000123456 MAXDAYS=63 METERBAUD=" + std::to_string(baud);
    _devdef* dev = m.AddDevInfo(1, devstr.c_str());
    EXPECT_EQ(m.AddDevInfoEx(dev), 1);
    m.curDev = dev;
    dev->readPtr = pointer;
    m.ringWaitMs = 600000;  // the reader below takes the messages as they come
    std::atomic<bool> ended{false};
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> walkLines;  // the READPTR lines
    std::thread reader([&] {
      while (!ended) {
        auto taken = tst::Drain(m);
        if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> g(lock);
        for (auto& x : taken)
          if (x.second.rfind("READPTR=", 0) == 0) walkLines.push_back(std::move(x));
      }
    });
    const uint64_t t0 = clock.MonotonicMs();
    Outcome o{};
    o.boundMs = m.LpStepMs(dev);
    if (jobs.empty()) {
      o.r = m.WalkLP(dev);
    } else {
      BrumoDriver::Plc(dev)->jobMode = 1;
      for (uint32_t t : jobs) EXPECT_EQ(m.QueAdd(dev, 640000, t), 1);
      o.r = m.Reads(dev);
      o.endCode = dev->endCode;
    }
    o.spentMs = clock.MonotonicMs() - t0;
    ended = true;
    reader.join();
    for (auto& x : tst::Drain(m))
      if (x.second.rfind("READPTR=", 0) == 0) walkLines.push_back(std::move(x));
    o.lastRequestMs = m.requests.empty() ? 0 : m.requests.back() - t0;
    char text[1024];
    m.GetLastError(text, sizeof text);
    o.error = text;
    for (const auto& x : m.pubs)
      if (x.id == 640000) filed[x.time].push_back(x.value);
    o.kept = KeptPointer(walkLines);
    asked = m.asked;
    return o;
  }

  ts::FakeClock clock{kStart};
  ts::ScopedClock scoped{&clock};
  tk::TzPin tz{"UTC"};
  tst::SessionKernel kernel;  // the kernel's day arithmetic
  uint32_t first = kStart / kDay * kDay - 100 * kDay;  // the ring wrapped long ago
  std::map<uint32_t, std::vector<double>> filed;
  std::map<uint32_t, int> asked;
};

// A first walk over a 63-day look-back of sixteen channels at 5 minutes:
// each session holds the line no longer than the step's bound and sends no
// request after it, moves the pointer past the blocks it filed and ends
// -12 "bound reached" while blocks are left; the next session goes on from
// the first block not filed. Within a bounded number of sessions the walk
// reaches the interval running, every interval of the look-back filed once
// at its own time, nothing before the look-back's day.
TEST_F(BrumoWalk, ALookBackOf63DaysReachesTodayOverBoundedSessions) {
  struct Case {
    long baud;
    int mostSessions;
  } cases[] = {{300, 10}, {1200, 9}, {2400, 7}, {9600, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    clock.SetWall(kStart);
    filed.clear();
    const uint32_t floor = (kStart - 63 * kDay) / kDay * kDay;
    uint32_t pointer = 0;
    int sessions = 0;
    Outcome o{};
    do {
      ASSERT_LT(sessions, c.mostSessions) << o.error;
      ++sessions;
      o = Session(c.baud, pointer);
      EXPECT_LE(o.spentMs, o.boundMs);
      EXPECT_LE(o.lastRequestMs, o.boundMs);
      if (o.r != 1) {
        EXPECT_EQ(o.r, -12);
        EXPECT_NE(o.error.find("bound reached, "), std::string::npos) << o.error;
        EXPECT_NE(o.error.find(" blocks from "), std::string::npos) << o.error;
      }
      // The pointer moves on with every session.
      EXPECT_GT(o.kept, pointer);
      if (o.kept) pointer = o.kept;
      clock.Advance(60000);  // the next session a minute later
    } while (o.r != 1);
    EXPECT_GT(sessions, c.baud == 9600 ? 0 : 1);
    // Every interval from the look-back's day up to the pointer, once, with
    // the meter's value of its time; none before, none after.
    ASSERT_FALSE(filed.empty());
    EXPECT_EQ(filed.begin()->first, floor);
    EXPECT_EQ(filed.rbegin()->first + kLen, pointer);
    EXPECT_EQ(filed.size(), (pointer - floor) / kLen);
    int twice = 0, wrong = 0;
    for (const auto& [t, values] : filed) {
      twice += values.size() != 1;
      wrong += values.front() != Raw(t, 0);
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(wrong, 0);
    // The pointer stands at the interval running on the meter's clock as
    // the last session's read began.
    EXPECT_LE(pointer, static_cast<uint32_t>(ts::GetClock().WallSeconds()));
    EXPECT_GT(pointer + 2 * kLen + 3600, static_cast<uint32_t>(ts::GetClock().WallSeconds()));
  }
}

// A block the meter never answers: the session ends with the error of a
// silent meter, nothing of that block is filed, and the pointer stays
// behind the blocks filed before it, so the next session reads it again.
TEST_F(BrumoWalk, ABlockThatDoesNotAnswerFilesNothingOfIt) {
  const uint32_t today = (kStart - first) / kDay;
  const uint32_t pointer = first + (today - 3) * kDay;  // three days back
  const int silent = static_cast<int>((today - 2) % kBlocks);
  const Outcome o = Session(9600, pointer, silent);
  EXPECT_EQ(o.r, -8) << o.error;
  // The day before the silent one filed whole, nothing of the silent one.
  EXPECT_EQ(filed.size(), kDay / kLen);
  EXPECT_EQ(filed.begin()->first, pointer);
  EXPECT_EQ(o.kept, pointer + kDay);
  EXPECT_EQ(asked[static_cast<uint32_t>(silent)], 3);  // its three attempts
  // The next session, the meter answering, goes on from the silent day.
  filed.clear();
  const Outcome next = Session(9600, o.kept);
  EXPECT_EQ(next.r, 1) << next.error;
  ASSERT_FALSE(filed.empty());
  EXPECT_EQ(filed.begin()->first, pointer + kDay);
}

// Kernel jobs of the profile's channel 1 two months, one month and a day
// back at 300 Bd: the step reads forward from the oldest, within the same
// bound, and the jobs whose intervals it did not reach stay due; the session
// ends -12 "bound reached", never as a success.
TEST_F(BrumoWalk, ProfileJobsTheBoundDidNotReachStayDue) {
  const uint32_t today = kStart / kDay * kDay;
  const std::vector<uint32_t> jobs = {today - 60 * kDay, today - 30 * kDay + 12 * 3600, today - kDay + 600};
  const Outcome o = Session(300, 0, -1, jobs);
  EXPECT_EQ(o.r, -12) << o.error;
  EXPECT_EQ(o.endCode, -12);
  EXPECT_NE(o.error.find("bound reached, 2 jobs from 13.02.2024 12:00 left"), std::string::npos) << o.error;
  EXPECT_LE(o.spentMs, o.boundMs);
  EXPECT_LE(o.lastRequestMs, o.boundMs);
  // The oldest job's day and the days after it, as far as the bound went.
  ASSERT_FALSE(filed.empty());
  EXPECT_EQ(filed.begin()->first, today - 60 * kDay);
  EXPECT_EQ(filed.count(jobs[1]), 0u);
  EXPECT_EQ(filed.count(jobs[2]), 0u);
}

// docs/drivers.md's row of the load-profile step, by speed column in
// minutes (or hours): each the code's bound rounded up to the figure's
// precision.
TEST(BrumoWaits, TheStepRowHoldsTheCodesBound) {
  const char* src = getenv("TESMORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/docs/drivers.md");
  std::stringstream s;
  s << in.rdbuf();
  const std::string readme = s.str();
  const std::string head = "\n| ANSI C12.18 (Brumo) load-profile step";
  const size_t at = readme.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::string line = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  std::stringstream cs(line);
  for (std::string cell; std::getline(cs, cell, '|');) cells.push_back(cell);
  ASSERT_GE(cells.size(), 6u);
  const long speeds[] = {300, 1200, 2400, 9600};
  const std::regex figure(R"(^\s*([0-9]+)\.([0-9]+) (min|h)\s*$)");
  for (size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(speeds[c]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cells[c + 2], m, figure)) << cells[c + 2];
    const double unit = m[3] == "h" ? 3600000.0 : 60000.0;
    const double step = std::pow(10.0, -static_cast<double>(m[2].length())) * unit;
    const double shown = std::stod(m[1].str() + "." + m[2].str()) * unit;
    MemBrumo d;
    const std::string devstr = "SERNUMB=S1 METERBAUD=" + std::to_string(speeds[c]);
    _devdef* dev = d.AddDevInfo(1, devstr.c_str());
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    d.curDev = dev;
    const double bound = d.LpStepMs(dev);
    EXPECT_GE(shown + 1e-6, bound);
    EXPECT_LT(shown - step, bound);
  }
}

}  // namespace
}  // namespace brumo_test
