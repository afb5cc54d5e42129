// The ZMD load profile read from the read pointer (no kernel jobs) walks
// day by day as the other families' walks, on the meter clock: each
// session a new driver instance handed only what the kernel keeps for the
// device (the pointer and the days set aside, from the session's
// "READPTR=" lines). The meter lives in memory on the line's time and
// answers the DLMS short-name ReadRequest of the load-profile buffer
// (0x6278, parameterized with the range of the clock) with the interval
// that ends a quarter hour after the range's start, when that was over on
// its clock, and the ReadRequest of its standard event log (0x60E8) with the
// events it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LgzFixture.h"
#include "KeptWalk.h"
#include "MeterClock.h"
#include "SessionHarness.h"
#include "TzPin.h"
#include "session/Steps.h"
#include "tests/Published.h"
#include "tests/SlowLine.h"
#include "times.h"

using namespace lgztest;

namespace {

constexpr uint32_t kDay = 86400;
constexpr uint32_t kResp = 3000;
constexpr char kDevstr[] = "SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000 MAXDAYS=400";

// How the meter answers a window's request.
enum class Fate {
  kRecords,  // its interval, when over
  kSilent,  // nothing
  kNoResult,  // a ReadResponse without results: nothing to hand over
  kBadTime,  // a record whose clock column is no date-time
  kHalfBad,  // its interval's record, then one whose clock is no date-time
  kShort,  // its interval's record, the answer cut short inside it
};

std::string LocalDateTime(uint32_t t) {
  const time_t tt = t;
  struct tm l;
  localtime_r(&tt, &l);
  return DateTime(l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec);
}

// The time of a range limit: the twelve bytes of a COSEM date-time, local.
uint32_t LimitTime(const std::string& b) {
  const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  return MakeSec(u(0) << 8 | u(1), u(2), u(3), u(5), u(6), u(7));
}

// A long64 (tag 20, eight bytes, most significant first).
std::string I64(int64_t v) {
  std::string b = B({0x14});
  for (int k = 7; k >= 0; --k) b += static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF);
  return b;
}

// An A-XDR length: one byte below 128, else 0x81 or 0x82 and the length
// in one or two bytes.
std::string Length(size_t n) {
  if (n < 128) return B({static_cast<int>(n)});
  if (n < 256) return B({0x81, static_cast<int>(n)});
  return B({0x82, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
}

// The meter: takes the driver's HDLC frames and answers each I-frame
// carrying a ReadRequest with an I-frame of its own (its N(S) counted, the
// N(R) acknowledging the request), `turnMs` later; an answer longer than
// `segment` bytes comes in segments (format 0xA8, the poll bit set), each
// when the driver hands it the poll again. As a secondary station of
// IEC 62056-46 it sends what it still holds of an answer first: a new
// request in the middle of a segmented answer gets the answer's next
// segment, the new answer queued behind the rest. Only the link's end
// (DISC) or a new link (SNRM) drops what was left; each is answered UA,
// and an AARQ on the new link an AARE.
struct ZmdMeter {
  struct Ask {
    uint32_t from, to;
    bool over;  // the range ended before the meter's time as it was asked
  };
  std::function<Fate(uint32_t from)> fate = [](uint32_t) { return Fate::kRecords; };
  uint32_t turnMs = 20;
  // How far its clock is behind the computer's, in seconds: its records,
  // its answer to a clock read and what it holds as it is asked are all of
  // its own time.
  uint32_t lag = 0;
  // With `every`, whether a range's records include the one stamped with
  // its first limit (selective access by range as the standard words it:
  // from the "from" value up to the "to" value, both included), or leave it
  // out.
  bool bothLimits = false;
  int clockReads = 0;  // ReadRequests of the clock
  std::vector<Ask> asked;  // the profile's windows, in turn
  std::vector<uint32_t> events;  // the event log: voltage failures at these times
  int eventReads = 0;  // ReadRequests of the event log
  std::vector<uint64_t> writes;  // when each frame of the driver came
  std::string in;
  int ns = 0;
  // The profile's records: `period` apart; with `every` each interval of
  // the range that was over (else only the one ending a quarter hour after
  // its start), with `channels` values (long64) after the clock and the
  // status, and `unlisted` octet strings closing the record (objects the
  // driver's view does not hold).
  uint32_t period = 900;
  bool every = false;
  int channels = 1;
  int unlisted = 0;
  size_t early = 0, late = 0;  // their length before `lateFrom` and from it on (below 128)
  uint32_t lateFrom = UINT32_MAX;
  size_t segment = 128;
  std::deque<std::string> pending;  // an answer's segments still to send
  int nr = 0;
  int overChain = 0;  // answers to profile requests longer than one frame chain carries
  int relinks = 0;  // DISC and SNRM frames
  bool associated = false;  // an AARE went out, its closing RR not yet answered
  int overRest = 0;  // requests that came while the meter still held the rest of an answer

  // The reply to what the driver wrote now (the meter's clock at `now`).
  std::string Take(const std::string& written, uint32_t now, uint64_t ms) {
    in += written;
    std::string out;
    for (;;) {
      const size_t at = in.find('\x7E');
      if (at == std::string::npos || in.size() < at + 3) break;
      const size_t len = (static_cast<unsigned char>(in[at + 1]) & 7u) << 8 | static_cast<unsigned char>(in[at + 2]);
      if (in.size() < at + len + 2) break;
      const std::string frame = in.substr(at + 1, len);
      in.erase(0, at + len + 2);
      writes.push_back(ms);
      out += Frame(frame, now);
    }
    return out;
  }

 private:
  std::string Frame(const std::string& f, uint32_t now) {
    // Format (2), destination and source addresses (each ending with bit 0
    // set), control, header check, information, frame check.
    size_t i = 2;
    while (i < f.size() && !(f[i] & 1)) ++i;
    ++i;
    while (i < f.size() && !(f[i] & 1)) ++i;
    ++i;
    if (i >= f.size()) return {};
    const auto control = static_cast<unsigned char>(f[i]);
    if ((control & 0x0F) == 1 && !pending.empty()) return Segment();  // RR: the answer's next segment
    if ((control & 0x0F) == 1 && associated) {
      // The RR that closes the association.
      associated = false;
      return dlmstest::In(10, static_cast<uint8_t>(0x11 | nr << 5));
    }
    if ((control & 0xEF) == 0x43 || (control & 0xEF) == 0x83) {
      // DISC or SNRM: the link ends or starts anew, and the rest of an
      // answer goes with it.
      pending.clear();
      ns = nr = 0;
      ++relinks;
      return dlmstest::In(10, 0x73, (control & 0xEF) == 0x83 ? assocframes::kUa : "");
    }
    if (control & 1) return {};
    const std::string info = f.substr(i + 3, f.size() - i - 5);
    nr = ((control >> 1) + 1) & 7;
    if (info.size() > 3 && info.compare(0, 4, "\xE6\xE6\x00\x60", 4) == 0) {
      associated = true;
      return Reply(nr, assocframes::Aare(assocframes::kAccepted).substr(3), true);
    }
    if (!pending.empty()) ++overRest;
    if (info.size() < 5 || info.compare(0, 4, "\xE6\xE6\x00\x05", 4) != 0) return {};
    const uint16_t name = static_cast<uint16_t>(static_cast<unsigned char>(info[6]) << 8 | static_cast<unsigned char>(info[7]));
    std::string result;
    if (name == 0x6278) {
      // The range: selector and restricting object (21 bytes), then each
      // limit as a date-time of twelve bytes after its tag and length.
      const size_t limits = 8 + 21;
      const uint32_t from = LimitTime(info.substr(limits + 2, 12)), to = LimitTime(info.substr(limits + 16, 12));
      asked.push_back({from, to, to <= now});
      const uint32_t end = from + 900;
      switch (fate(from)) {
        case Fate::kSilent: return {};
        case Fate::kNoResult: return Reply(nr, "");
        case Fate::kBadTime: result = Ok(Array({Struct({U32(1), U32(0), U32(1)})})); break;
        case Fate::kHalfBad:
          result = Ok(Array({Struct({LocalDateTime(end), U32(0), U32(7)}), Struct({U32(1), U32(0), U32(1)})}));
          break;
        case Fate::kShort:
          result = Ok(Array({Struct({LocalDateTime(end), U32(0), U32(7)})}));
          result.resize(result.size() - 3);
          break;
        case Fate::kRecords:
          if (every) {
            std::string records;
            size_t n = 0;
            const uint32_t first = bothLimits ? (from + period - 1) / period * period : (from / period + 1) * period;
            for (uint32_t t = first; t <= std::min(to, now); t += period, ++n)
              records += Record(t);
            result = Ok(B({0x01}) + Length(n) + records);
            if (result.size() + 6 > 65535) ++overChain;
          } else {
            result = end <= std::min(to, now) ? Ok(Array({Struct({LocalDateTime(end), U32(0), U32(from / 900 % 1000)})}))
                                              : Ok(Array({}));
          }
          break;
      }
    } else if (name == 0x2BC8) {
      ++clockReads;
      result = Ok(LocalDateTime(now));
    } else if (name == 0x60F0) {
      // The clock, the event's status and its code.
      result = Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13), Captured(1, 0, 0, 96, 240, 13)}));
    } else if (name == 0x60E8) {
      ++eventReads;
      std::string records = B({0x01, static_cast<int>(events.size())});
      for (uint32_t t : events) records += Struct({LocalDateTime(t), U16(0x17), U8(23)});
      result = Ok(records);
    } else {
      result = Ok(Array({}));
    }
    return Reply(nr, result);
  }
  // The record of the interval ending at `t`: its clock, the status, the
  // channels' values (the interval's minute of the day and the channel)
  // and the unlisted column.
  std::string Record(uint32_t t) const {
    std::string r = LocalDateTime(t) + U32(0);
    for (int c = 0; c < channels; ++c) r += I64(t / 60 % 1440 * 100 + c);
    const size_t n = t >= lateFrom ? late : early;
    for (int k = 0; k < unlisted; ++k) r += B({0x09, static_cast<int>(n)}) + std::string(n, 'x');
    return B({0x02, channels + 2 + unlisted}) + r;
  }
  std::string Reply(int to, const std::string& result, bool apdu = false) {
    std::string info = kLLC + (apdu ? result : B({0x0C, result.empty() ? 0 : 1}) + result);
    nr = to;
    // What is left of an earlier answer goes first.
    for (; info.size() > segment; info.erase(0, segment)) pending.push_back(info.substr(0, segment));
    pending.push_back(info);
    return Segment();
  }
  std::string Segment() {
    const std::string info = pending.front();
    pending.pop_front();
    const std::string frame = dlmstest::In(10, static_cast<uint8_t>(0x10 | ns << 1 | nr << 5), info, !pending.empty());
    ns = (ns + 1) & 7;
    return frame;
  }
};

// What the kernel keeps of the device's walk from a session's pointer
// lines, handed to the next session's device as an ACTION 5 poll hands it.
using Kept = tst::KeptWalk;

struct Session {
  int result = 0;
  std::string error;
  std::vector<ZmdMeter::Ask> asked;
  std::vector<uint64_t> writes;
  uint64_t t0 = 0;
  std::vector<uint32_t> filed;  // the profile's intervals filed
  std::vector<pelvartest::Pub> values;  // and their values
  std::vector<pelvartest::Pub> all;  // every value handed over but the standard objects
  int eventReads = 0;  // the event log's ReadRequests
  int eventsFiled = 0;  // its entries handed to the device's log
  std::vector<std::string> log;
  std::string endReason;  // what the session's end states (EndReason)
  uint32_t published = 0;  // the values the session counts as published
  uint32_t meterAt = 0;  // the meter's clock as the session began
};

class LgzWalks : public ::testing::Test {
 protected:
  static constexpr uint32_t kNow = 1710408600;  // 14.03.2024 12:30 in the pinned zone
  // The step's bound as the driver counts it at the meter's speed.
  static uint32_t Bound() {
    pelvartest::SlowLine d;
    d.meterBaud = 9600;
    d.OneDevice(kDevstr);
    return d.HdlcChainMs(kResp);
  }
  // One session at the wall time `wall`, from the poll's `from` (or the
  // kept pointer when later): the step of stored values as the session
  // runs it.
  // With `jobs`, the kernel's profile jobs of those times instead: the
  // job loop's windows from `from` within the step's bound, and the jobs
  // still due after it handed back.
  // With `jobLoop` the session's own job step serves them (the kernel's
  // profile object, its jobs handed out one by one, each job's window
  // read, the iteration's verdicts), after the meter's clock was read as
  // the session's start reads it; a meter whose clock lags has it read in
  // every session.
  Session Run(uint32_t wall, uint32_t from, ZmdMeter& meter, uint32_t flags = 0,
              std::vector<uint32_t>* jobs = nullptr, bool jobLoop = false) {
    Session s;
    pelvartest::SlowLine d;
    d.meterBaud = 9600;
    const std::string devstr = std::string(kDevstr) + (flags ? " FLAGS=" + std::to_string(flags) : "");
    _devdef* dev = d.OneDevice(devstr.c_str());
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 10;
    p->VR = p->VS = 0;
    // The clock, the status and a register for each channel (1.8.0, then
    // C.8.0 with C the channel's number); the capture list in that order,
    // an empty position for a column the view does not hold.
    p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13)};
    p->lpList = {0, 1};
    for (int c = 0; c < meter.channels; ++c) {
      p->lpList.push_back(static_cast<int>(p->view.size()));
      p->view.push_back(Entry(static_cast<uint16_t>(0x3000 + 0x80 * c), 3, 1, c + 1, 8, 0, 0, 30, 1, c ? "" : "1.8.0"));
    }
    for (int k = 0; k < meter.unlisted; ++k) p->lpList.push_back(-1);
    p->evList = {0};
    p->profilePeriod = static_cast<uint16_t>(meter.period);
    snprintf(p->serial, sizeof p->serial, "LGZ12345678");
    dev->readPtr = std::max(from, kept.ptr);
    dev->walk.aside = kept.aside;
    dev->walkHanded = true;
    // A new connection: the meter's sequence numbers start again.
    meter.asked.clear();
    meter.eventReads = 0;
    meter.writes.clear();
    meter.in.clear();
    meter.ns = 0;
    meter.pending.clear();
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600, wall};
    ts::ScopedClock use{&clock};
    // A profile of many records fills the driver's message ring between
    // two requests: the kernel's reader takes the messages as they come.
    std::mutex lock;
    std::atomic<bool> ended{false};
    std::vector<std::pair<uint32_t, std::string>> m;
    std::thread reader;
    if (meter.every)
      reader = std::thread([&] {
        while (!ended) {
          auto got = tst::Drain(d);
          if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::lock_guard<std::mutex> g(lock);
          for (auto& x : got) m.push_back(std::move(x));
        }
      });
    d.answer = [&](const std::string& written) {
      if (!meter.every) d.Messages();
      const std::string reply = meter.Take(written, static_cast<uint32_t>(ts::Now()) - meter.lag, clock.MonotonicMs());
      if (!reply.empty()) d.Queue(reply, meter.turnMs);
      return std::string();
    };
    s.t0 = clock.MonotonicMs();
    s.meterAt = static_cast<uint32_t>(ts::Now()) - meter.lag;
    meter.clockReads = 0;
    if (meter.lag || jobLoop) {
      static const uint16_t kClock[] = {0x2BC8, 0};
      EXPECT_EQ(d.ReadDlmsLGZ(dev, kClock, 0, 0), 1);
      EXPECT_EQ(meter.clockReads, 1);
    }
    if (jobs && jobLoop) {
      p->kernelJobs = 1;
      for (uint32_t t : *jobs) {
        std::string job = "JOB=" + std::to_string(t) + ",1";
        EXPECT_EQ(d.DevString(dev, job.data()), 1);
      }
      s.result = d.CurrentValues(dev, 1);
      jobs->clear();
      for (const QueEntry& e : p->jobs.Snapshot(true))
        if (e.id == 99) jobs->push_back(e.time);
    } else if (jobs) {
      p->kernelJobs = 1;
      for (uint32_t t : *jobs) {
        std::string job = "JOB=" + std::to_string(t) + ",99";
        EXPECT_EQ(d.DevString(dev, job.data()), 1);
      }
      {
        LineBound step(d, Bound());
        s.result = d.DlmsGroupLGZ(dev, 4, from);
      }
      jobs->clear();
      for (const QueEntry& e : p->jobs.Snapshot(true))
        if (e.id == 99) jobs->push_back(e.time);
    } else {
      s.result = d.StoredValues(dev, 1);
    }
    ended = true;
    if (reader.joinable()) reader.join();
    char text[1024];
    d.GetLastError(text, sizeof text);
    s.error = text;
    {
      ExtLock g(&d, __LINE__);
      if (dev->endReason[0]) s.endReason = "[" + std::to_string(dev->endCode) + "] " + dev->endReason;
      s.published = static_cast<uint32_t>(dev->published);
    }
    if (meter.every) {
      for (auto& x : tst::Drain(d)) m.push_back(std::move(x));
    } else {
      m = d.Messages();
    }
    kept.Take(m);
    std::vector<std::string> kernel;
    for (const auto& [type, line] : m) {
      if (type == MSG_KERNEL) kernel.push_back(line);
      if (type == MSG_KERNEL && line.rfind("DEVLOGS=", 0) == 0) ++s.eventsFiled;
      s.log.push_back(line);
    }
    for (const pelvartest::Pub& v : pelvartest::Parse(kernel)) {
      if (v.hasValue && (v.mid < 500 || v.mid > 510)) s.all.push_back(v);
      if (v.archive && v.hasValue && v.unit == "kWh") {
        s.filed.push_back(v.time);
        s.values.push_back(v);
      }
    }
    s.asked = meter.asked;
    s.eventReads = meter.eventReads;
    s.writes = meter.writes;
    return s;
  }
  static bool Has(const Session& s, const std::string& part) {
    return std::any_of(s.log.begin(), s.log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static size_t AskedFrom(const Session& s, uint32_t from) {
    return static_cast<size_t>(
        std::count_if(s.asked.begin(), s.asked.end(), [&](const ZmdMeter::Ask& a) { return a.from == from; }));
  }
  static std::string DayText(uint32_t t) {
    char text[64];
    FormatTime(text, "%d.%m.%Y %H:%M", t);
    return text;
  }

  tk::TzPin tz{"MSK-3"};
  tst::SessionKernel kernel;  // the kernel's day functions
  Kept kept;
};

// A look-back longer than a session's bound, by days and by three-hour
// windows: each session the bound cuts ends -12 saying so and sends nothing
// once its bound passed; the next one, a new driver instance, goes on where
// the kernel keeps the pointer (inside a day with three-hour windows), and
// the walk reaches the meter's today having asked every window that was
// over and filed its interval once; only a window whose answer the bound
// cut is asked again, first by the next session, and no day is set aside
// for it.
TEST_F(LgzWalks, ACutWalkGoesOnInTheNextSessionAndLosesNoWindow) {
  const uint32_t bound = Bound();
  for (const uint32_t flags : {0u, 0x20000u}) {
    SCOPED_TRACE(flags ? "three-hour windows" : "days");
    kept = {};
    ZmdMeter meter;
    meter.turnMs = kResp * 3 / 4;
    // Windows enough for about three sessions.
    const uint32_t perDay = flags ? 8 : 1;
    const uint32_t days = std::max<uint32_t>(2, 3 * bound / meter.turnMs / perDay);
    const uint32_t today = kNow - 12 * 3600 - 1800, from = today - days * kDay;
    meter.events = {today + 3600};
    std::map<uint32_t, int> asked, filed;  // over windows by start; intervals
    std::set<uint32_t> aside;  // the days any session left set aside
    std::set<uint32_t> cut;  // windows a session's bound cut, asked first by the next one
    uint32_t last = 0;  // the last window the session before asked
    int sessions = 0;
    for (int result = 0; result <= 0 && sessions < 10; ++sessions) {
      SCOPED_TRACE(sessions);
      const Session s = Run(kNow + static_cast<uint32_t>(sessions) * 60, from, meter, flags);
      result = s.result;
      for (const ZmdMeter::Ask& a : s.asked)
        if (a.over) ++asked[a.from];
      for (uint32_t t : s.filed) ++filed[t];
      for (const WalkDay& w : kept.aside) aside.insert(w.day);
      if (last && !s.asked.empty() && s.asked.front().from == last) cut.insert(last);
      last = result <= 0 && !s.asked.empty() ? s.asked.back().from : 0;
      // No request after the bound, the event log's included.
      ASSERT_FALSE(s.writes.empty());
      for (uint64_t at : s.writes) EXPECT_LT(at, s.t0 + bound);
      if (result <= 0) {
        // Cut by its bound, or leaving the day its bound cut set aside.
        EXPECT_EQ(result, -12) << s.error;
        EXPECT_TRUE(s.error.find("bound reached, ") != std::string::npos ||
                    s.error.find("days set aside: ") != std::string::npos)
            << s.error;
      } else {
        // The walk got through: its event log read within the bound.
        EXPECT_EQ(s.eventReads, 1);
        EXPECT_EQ(s.eventsFiled, 1);
      }
    }
    EXPECT_GE(sessions, 2);
    EXPECT_LT(sessions, 10);
    // Every window over, from the poll's `from` on, asked and its interval
    // filed once. Only a window whose answer a bound cut (nothing of it
    // filed) is asked again, first by the next session.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.begin()->first, from);
    EXPECT_TRUE(aside.empty());
    uint32_t next = from;
    for (const auto& [start, n] : asked) {
      EXPECT_EQ(start, next) << DayText(start);
      EXPECT_EQ(filed[start + 900], 1) << DayText(start);
      if (n > 1) {
        EXPECT_EQ(n, 2) << DayText(start);
        EXPECT_EQ(cut.count(start), 1u) << DayText(start);
      }
      next = flags ? start + 3 * 3600 : start + kDay;
    }
    EXPECT_GE(next, today + (flags ? 12 * 3600 : 0));
    EXPECT_TRUE(kept.aside.empty());
  }
}

// A profile whose day, and with FLAGS 0x20000 whose three hours, hold more
// than the 64 KiB one frame chain carries: a 1-minute profile of eight
// channels of long64, whose windows the walk cuts by its capture list; profiles whose
// records end with a long column the capture list leaves untold (the first
// window one interval, the later ones as long as its records allow); and
// one whose records grow longer than the first window told (a window whose
// answer did not fit is asked again halved). Over as many sessions as the
// bound needs, each a new driver instance fed only by what the kernel
// keeps, every interval up to the meter's time is filed for each channel
// with its own value, once up to where the kernel keeps the pointer, and
// no request goes after a session's bound.
TEST_F(LgzWalks, ADayLongerThanAFrameChainIsReadInWindowsThatFit) {
  const uint32_t bound = Bound(), today = kNow - 12 * 3600 - 1800;
  struct Case {
    const char* name;
    uint32_t period;
    int channels;
    int unlisted;
    size_t early, late;
    uint32_t flags, from;
    bool halved;  // a window's answer did not fit
    uint32_t lateFrom = 0;  // where the records grow long (0: an hour after `from`)
    int least = 2;  // sessions the walk needs at least
  };
  const Case cases[] = {
      {"1 min, 8 channels, days", 60, 8, 0, 0, 0, 0, today - kDay, false},
      {"1 min, 8 channels, three hours", 60, 8, 0, 0, 0, 0x20000, today - kDay, false},
      {"1 min, long columns untold, three hours", 60, 2, 3, 120, 120, 0x20000, today, false},
      {"5 min, columns untold growing long, days", 300, 2, 2, 5, 120, 0, today - kDay, true},
      {"5 min, four columns untold growing long in today, days", 300, 2, 4, 5, 120, 0, today - kDay, true,
       today + 3600, 1},
      {"5 min, four columns untold growing long a day back, days", 300, 2, 4, 5, 120, 0, today - 2 * kDay, true,
       today - kDay + 3600},
      {"1 min, four columns untold growing long, days", 60, 2, 4, 5, 120, 0, today, true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = {};
    ZmdMeter meter;
    meter.every = true;
    meter.period = c.period;
    meter.channels = c.channels;
    meter.unlisted = c.unlisted;
    meter.early = c.early;
    meter.late = c.late;
    meter.lateFrom = c.lateFrom ? c.lateFrom : c.from + 3600;
    std::map<std::pair<uint32_t, uint32_t>, int> filed;  // by object and interval
    std::set<uint32_t> objects;
    int sessions = 0, result = 0;
    uint32_t wall = kNow;
    for (; result <= 0 && sessions < 12; ++sessions) {
      SCOPED_TRACE(sessions);
      wall = kNow + static_cast<uint32_t>(sessions) * 60;
      const Session s = Run(wall, c.from, meter, c.flags);
      result = s.result;
      // No frame after the bound (an RR for the next segment included),
      // which began before the walk's first request.
      ASSERT_FALSE(s.writes.empty());
      for (uint64_t at : s.writes) EXPECT_LT(at, s.writes.front() + bound);
      if (result <= 0) {
        EXPECT_EQ(result, -12) << s.error;
      }
      for (const pelvartest::Pub& v : s.values) {
        ++filed[{v.mid, v.time}];
        objects.insert(v.mid);
        // The interval's own value: its minute of the day and the channel.
        const auto x = static_cast<uint32_t>(std::lround(v.value * 1000));
        EXPECT_EQ(x / 100, v.time / 60 % 1440) << DayText(v.time);
        EXPECT_LT(x % 100, static_cast<uint32_t>(c.channels));
      }
    }
    EXPECT_EQ(result, 1);
    EXPECT_GE(sessions, c.least);
    // Real progress every session: no look-back here needs more than four.
    EXPECT_LE(sessions, 4);
    EXPECT_EQ(meter.overChain > 0, c.halved);
    // No request while the meter still held the rest of an answer that
    // did not fit: the link was ended and opened anew before it.
    EXPECT_EQ(meter.overRest, 0);
    EXPECT_EQ(meter.relinks > 0, c.halved);
    EXPECT_EQ(objects.size(), static_cast<size_t>(c.channels));
    EXPECT_GE(kept.ptr, today);
    // Every interval up to the meter's time as the last session began, each
    // channel; those before the kept pointer once.
    for (uint32_t t = c.from + c.period; t <= wall; t += c.period)
      for (uint32_t mid : objects) {
        const int n = filed[{mid, t}];
        if (t <= kept.ptr) {
          EXPECT_EQ(n, 1) << DayText(t);
        } else {
          EXPECT_GE(n, 1) << DayText(t);
        }
      }
  }
}

// The kernel's jobs of a profile, each dated with the stamp of the record
// it wants (the interval's end, as it is filed), every period of the
// meter's today up to its time (the job loop's windows, not the walk). A
// 1-minute profile's records grow far longer than the first window told:
// an answer that did not fit still files the records that came whole and
// serves their jobs, so that every session, a new driver instance handed
// the jobs still due, makes real progress within the step's bound. The
// jobs are all done in a few sessions, every job's record filed once, with
// its own value, the first of each window too.
TEST_F(LgzWalks, JobWindowsFileEveryJobsRecordOnce) {
  struct Case {
    const char* name;
    uint32_t period;
    int unlisted;
    size_t early, late;
    bool overChain;  // some answer did not fit a frame chain
  };
  const Case cases[] = {
      {"1-minute records that grow past a frame chain", 60, 4, 5, 120, true},
      {"5-minute records", 300, 0, 0, 0, false},
  };
  const uint32_t today = kNow - 12 * 3600 - 1800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = {};
    ZmdMeter meter;
    meter.every = true;
    meter.period = c.period;
    meter.channels = 2;
    meter.unlisted = c.unlisted;
    meter.early = c.early;
    meter.late = c.late;
    meter.lateFrom = today + 3600;
    std::vector<uint32_t> jobs;
    for (uint32_t t = today + meter.period; t <= kNow; t += meter.period) jobs.push_back(t);
    const std::vector<uint32_t> wanted = jobs;
    std::map<std::pair<uint32_t, uint32_t>, int> filed;
    std::set<uint32_t> objects;
    int sessions = 0;
    for (; !jobs.empty() && sessions < 8; ++sessions) {
      SCOPED_TRACE(sessions);
      const size_t before = jobs.size();
      const Session s = Run(kNow + static_cast<uint32_t>(sessions) * 60, jobs.front(), meter, 0, &jobs);
      EXPECT_LT(jobs.size(), before) << s.error;
      for (const pelvartest::Pub& v : s.values) {
        ++filed[{v.mid, v.time}];
        objects.insert(v.mid);
        const auto x = static_cast<uint32_t>(std::lround(v.value * 1000));
        EXPECT_EQ(x / 100, v.time / 60 % 1440) << DayText(v.time);
      }
    }
    EXPECT_TRUE(jobs.empty());
    EXPECT_LE(sessions, 4);
    EXPECT_EQ(meter.overChain > 0, c.overChain);
    EXPECT_EQ(meter.overRest, 0);
    EXPECT_EQ(objects.size(), 2u);
    for (const auto& [key, n] : filed) EXPECT_EQ(n, 1) << DayText(key.second);
    // Every job's record, each channel; nothing else.
    size_t lost = 0;
    for (uint32_t t : wanted)
      for (uint32_t mid : objects) lost += filed.count({mid, t}) ? 0 : 1;
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(filed.size(), wanted.size() * objects.size());
  }
}

// The kernel's jobs of a 15-minute and a 1-minute profile while the
// meter's clock is 10 or 40 minutes behind the computer's. The kernel makes
// a job for every period of its query (each dated with the stamp of the
// record it wants), from its start up to the interval running on the
// computer's clock, but for those stored already, as a query that skips
// stored values does; so the last jobs of the first session want records
// the meter has not written yet (the current interval, and those its lag
// holds back). The session's job step serves every job whose record was
// over on the meter's clock, and files nothing twice; a job whose record
// was not written stays due and is counted ("N unexecuted items"); none is
// done without its record filed.
// The next session, a new driver instance on the jobs the kernel makes
// anew, after the meter closed those intervals, files their records: each
// interval's record of each channel is filed exactly once, at its own time.
TEST_F(LgzWalks, JobsAfterTheMetersClockStayDueUntilTheirRecordsAreWritten) {
  struct Case {
    const char* name;
    uint32_t lag, period;
  };
  const Case cases[] = {
      {"15 min, the meter 10 min behind", 600, 900},
      {"15 min, the meter 40 min behind", 2400, 900},
      {"1 min, the meter 10 min behind", 600, 60},
      {"1 min, the meter 40 min behind", 2400, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = {};
    ZmdMeter meter;
    meter.every = true;
    meter.period = c.period;
    meter.channels = 2;
    meter.lag = c.lag;
    const uint32_t query = kNow - 2 * 3600;
    std::set<uint32_t> stored;  // the intervals the kernel holds
    std::map<std::pair<uint32_t, uint32_t>, int> filed;  // by object and interval, every session
    const auto kernelJobs = [&](uint32_t wall) {
      std::vector<uint32_t> out;
      for (uint32_t t = query / c.period * c.period; t <= (wall / c.period + 1) * c.period; t += c.period)
        if (!stored.count(t)) out.push_back(t);
      return out;
    };
    const auto file = [&](const Session& s, std::map<uint32_t, int>* once) {
      for (const pelvartest::Pub& v : s.values) {
        ++filed[{v.mid, v.time}];
        if (once) ++(*once)[v.time];
        stored.insert(v.time);
        const auto x = static_cast<uint32_t>(std::lround(v.value * 1000));
        EXPECT_EQ(x / 100, v.time / 60 % 1440) << DayText(v.time);
      }
    };
    const uint32_t w1 = kNow + 60;
    std::vector<uint32_t> jobs = kernelJobs(w1);
    const std::vector<uint32_t> wanted = jobs;
    const Session s1 = Run(w1, jobs.front(), meter, 0, &jobs, true);
    std::map<uint32_t, int> first;  // values filed by the first session, by interval
    file(s1, &first);
    const std::set<uint32_t> due(jobs.begin(), jobs.end());
    size_t unwritten = 0, doneUnfiled = 0, twice = 0;
    for (uint32_t t : wanted) {
      if (t > s1.meterAt) ++unwritten;
      if (!due.count(t) && !first.count(t)) ++doneUnfiled;
    }
    for (const auto& [key, n] : filed) twice += n > 1;
    ASSERT_GT(unwritten, 0u);
    // A job is either served, its record filed (each channel once), or due.
    for (uint32_t t : wanted) {
      EXPECT_NE(due.count(t) > 0, first.count(t) > 0) << DayText(t);
      if (t > s1.meterAt) {
        EXPECT_EQ(due.count(t), 1u) << DayText(t);
      }
    }
    EXPECT_EQ(doneUnfiled, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(s1.endReason, "[-12] " + std::to_string(due.size()) + " unexecuted items");
    EXPECT_GT(s1.result, 0) << s1.error;
    // The next session after the meter closed them.
    const uint32_t w2 = w1 + 3600;
    jobs = kernelJobs(w2);
    const Session s2 = Run(w2, jobs.front(), meter, 0, &jobs, true);
    file(s2, nullptr);
    std::set<uint32_t> objects;
    for (const auto& [key, n] : filed) objects.insert(key.first);
    EXPECT_EQ(objects.size(), 2u);
    size_t lost = 0;
    for (uint32_t t : wanted)
      for (uint32_t mid : objects) {
        lost += filed.count({mid, t}) ? 0 : 1;
        EXPECT_LE((filed[{mid, t}]), 1) << DayText(t);
      }
    EXPECT_EQ(lost, 0u);
  }
}

// The walk from the read pointer (no kernel jobs) while the meter's clock
// is 10 or 40 minutes behind the computer's, by days (a 15-minute profile)
// and by three-hour windows (a 1-minute profile): the pointer the kernel
// keeps never passes the meter's time as the session began, so that
// nothing the meter had not written yet is passed over; each session files
// each interval once, the next session files nothing again that the kept
// pointer passed (only the window still running on the meter's clock is
// read again), and every interval up to the pointer is filed.
TEST_F(LgzWalks, AWalkPassesNothingAfterTheMetersClock) {
  struct Case {
    const char* name;
    uint32_t lag, period, flags;
  };
  const Case cases[] = {
      {"15 min by days, the meter 10 min behind", 600, 900, 0},
      {"15 min by days, the meter 40 min behind", 2400, 900, 0},
      {"1 min by three hours, the meter 10 min behind", 600, 60, 0x20000},
      {"1 min by three hours, the meter 40 min behind", 2400, 60, 0x20000},
  };
  const uint32_t today = kNow - 12 * 3600 - 1800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept = {};
    ZmdMeter meter;
    meter.every = true;
    meter.period = c.period;
    meter.lag = c.lag;
    std::map<uint32_t, int> filed;
    uint32_t passed = 0;  // the pointer kept after the first session
    for (const uint32_t wall : {kNow, kNow + 3600}) {
      const Session s = Run(wall, today - kDay, meter, c.flags);
      EXPECT_GT(s.result, 0) << s.error;
      EXPECT_LE(kept.ptr, s.meterAt) << DayText(kept.ptr);
      std::map<uint32_t, int> once;
      for (uint32_t t : s.filed) {
        EXPECT_EQ(++once[t], 1) << DayText(t);
        EXPECT_LE(t, s.meterAt + 600) << DayText(t);
        ++filed[t];
        if (passed) {
          EXPECT_GT(t, passed) << DayText(t);
        }
      }
      if (wall == kNow) passed = kept.ptr;
    }
    EXPECT_GE(kept.ptr, today);
    EXPECT_GE(kept.ptr, passed);
    for (uint32_t t = today - kDay + c.period; t <= kept.ptr; t += c.period) {
      if (t <= passed) {
        EXPECT_EQ(filed[t], 1) << DayText(t);
      } else {
        EXPECT_GE(filed[t], 1) << DayText(t);
      }
    }
  }
}

// A meter that answers a range with the records stamped at both its
// limits (selective access by range as the standard words it) and one that
// leaves out the first limit, as rows of one table: walks by days and by
// three hours, a walk whose records grow past a frame chain (windows
// halved, answers taken in part and gone on from their last whole record),
// the kernel's dated jobs of such records and a current-value job read in
// three-hour windows. Every session files each record once, its values
// counted once (the count the session reports equals the values filed),
// and every record is filed over the sessions, those the kept pointer
// passed once.
TEST_F(LgzWalks, EachRecordIsFiledOnceWhetherTheMeterIncludesTheFirstLimitOrNot) {
  const uint32_t today = kNow - 12 * 3600 - 1800;
  enum class Mode { kWalk, kDatedJobs, kCurrentJob };
  struct Case {
    const char* name;
    Mode mode;
    uint32_t period, flags, from;
    int channels = 1, unlisted = 0;
    size_t early = 0, late = 0;
    bool halved = false;  // some answer did not fit a frame chain
  };
  const Case cases[] = {
      {"days", Mode::kWalk, 900, 0, today - 2 * kDay},
      {"three hours", Mode::kWalk, 900, 0x20000, today - kDay},
      {"days, records growing past a frame chain", Mode::kWalk, 300, 0, today - kDay, 2, 2, 5, 120, true},
      {"dated jobs, records growing past a frame chain", Mode::kDatedJobs, 60, 0, today, 2, 4, 5, 120, true},
      {"a current-value job, three hours", Mode::kCurrentJob, 900, 0x20000, 1},
  };
  for (const Case& c : cases) {
    for (const bool both : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (both ? ", both limits" : ", the first limit left out"));
      kept = {};
      ZmdMeter meter;
      meter.every = true;
      meter.bothLimits = both;
      meter.period = c.period;
      meter.channels = c.channels;
      meter.unlisted = c.unlisted;
      meter.early = c.early;
      meter.late = c.late;
      meter.lateFrom = (c.mode == Mode::kWalk ? c.from : today) + 3600;
      std::vector<uint32_t> jobs;
      if (c.mode == Mode::kDatedJobs)
        for (uint32_t t = c.from + c.period; t <= kNow; t += c.period) jobs.push_back(t);
      if (c.mode == Mode::kCurrentJob) jobs = {1};
      std::map<std::pair<uint32_t, uint32_t>, int> filed;
      std::set<uint32_t> objects;
      bool done = false;
      int sessions = 0;
      uint32_t wall = kNow;
      for (; !done && sessions < 6; ++sessions) {
        SCOPED_TRACE(sessions);
        wall = kNow + static_cast<uint32_t>(sessions) * 60;
        const Session s = c.mode == Mode::kWalk ? Run(wall, c.from, meter, c.flags)
                                                : Run(wall, c.from, meter, c.flags, &jobs, true);
        done = c.mode == Mode::kWalk ? s.result > 0 : jobs.empty();
        std::map<std::pair<uint32_t, uint32_t>, int> once;
        for (const pelvartest::Pub& v : s.values) {
          EXPECT_EQ((++once[{v.mid, v.time}]), 1) << DayText(v.time);
          ++filed[{v.mid, v.time}];
          objects.insert(v.mid);
        }
        // Every value handed over (the profile's and its status) counted
        // once, none twice.
        std::map<std::pair<uint32_t, uint32_t>, int> handed;
        for (const pelvartest::Pub& v : s.all) EXPECT_EQ((++handed[{v.mid, v.time}]), 1) << v.line;
        EXPECT_EQ(s.published, s.all.size());
      }
      EXPECT_TRUE(done);
      EXPECT_EQ(meter.overChain > 0, c.halved);
      EXPECT_EQ(objects.size(), static_cast<size_t>(c.channels));
      const uint32_t first = c.mode == Mode::kCurrentJob ? today : c.from;
      const uint32_t last = c.mode == Mode::kDatedJobs ? kNow : wall;
      for (uint32_t t = first + c.period; t <= last; t += c.period)
        for (uint32_t mid : objects) {
          const int n = filed[{mid, t}];
          if (c.mode != Mode::kWalk || t <= kept.ptr) {
            EXPECT_EQ(n, 1) << DayText(t);
          } else {
            EXPECT_GE(n, 1) << DayText(t);
          }
        }
      // Nothing before the first record asked.
      for (const auto& [key, n] : filed) EXPECT_GT(key.second, first) << DayText(key.second);
    }
  }
}

// A walk whose bound passes while the meter's today is read: every day
// that was over was read, today is read again next session, and the event
// log is not asked after the bound: the session ends -12 "bound reached, 1
// logbooks left", and the next one, the walk short, reads it.
TEST_F(LgzWalks, AWalkCutInTheMetersTodayAsksNoEventLogAfterItsBound) {
  const uint32_t bound = Bound(), today = kNow - 12 * 3600 - 1800;
  ZmdMeter meter;
  meter.turnMs = kResp * 3 / 4;
  meter.events = {today + 3600};
  // How many windows a session asks, the last one cut by the bound.
  const size_t n = Run(kNow, today - 300 * kDay, meter).asked.size();
  ASSERT_GT(n, 2u);
  ASSERT_LT(n, 300u);
  kept = {};
  // The same number of windows up to the meter's today.
  const Session cut = Run(kNow, today - static_cast<uint32_t>(n - 1) * kDay, meter);
  ASSERT_EQ(cut.asked.size(), n);
  EXPECT_EQ(cut.asked.back().from, today);
  for (uint64_t at : cut.writes) EXPECT_LT(at, cut.t0 + bound);
  EXPECT_EQ(cut.eventReads, 0);
  EXPECT_EQ(cut.result, -12);
  EXPECT_NE(cut.error.find("bound reached, 1 logbooks left"), std::string::npos) << cut.error;
  EXPECT_EQ(kept.ptr, today);
  const Session next = Run(kNow + 600, 0, meter);
  EXPECT_EQ(next.result, 1) << next.error;
  EXPECT_EQ(next.eventReads, 1);
  EXPECT_EQ(next.eventsFiled, 1);
}

// A day whose window always fails (silence, an answer without results, an
// answer that does not parse, whole or after a good record, an answer cut
// short inside its record; nothing of the window is filed) is set aside and the walk reads on to the
// meter's today; the kernel keeps it with the pointer, each later session
// tries it once before the day running (the walk caught up) and ends -12
// naming it, and the
// third gives it up; later sessions never ask it and end well. Every
// session, those that leave the day set aside too, reads the event log
// once the walk got through: no event waits for the day's give-up (nor
// wraps out of the meter's log meanwhile).
TEST_F(LgzWalks, ADayThatAlwaysFailsIsSetAsideAndGivenUpAfterItsSessions) {
  const uint32_t today = kNow - 12 * 3600 - 1800, bad = today - 3 * kDay;
  for (const Fate fate : {Fate::kSilent, Fate::kNoResult, Fate::kBadTime, Fate::kHalfBad, Fate::kShort}) {
    SCOPED_TRACE(static_cast<int>(fate));
    kept = {};
    ZmdMeter meter;
    meter.fate = [&](uint32_t from) { return from == bad ? fate : Fate::kRecords; };
    meter.events = {bad + 3600};
    std::vector<size_t> asks;
    std::vector<int> results;
    for (int session = 1; session <= 5; ++session) {
      SCOPED_TRACE(session);
      const Session s = Run(kNow + static_cast<uint32_t>(session) * 600, today - 5 * kDay, meter);
      asks.push_back(AskedFrom(s, bad));
      results.push_back(s.result);
      ASSERT_FALSE(s.asked.empty());
      if (session == 1) {
        EXPECT_TRUE(Has(s, "отложен"));
        EXPECT_EQ(s.asked.back().from, today);  // the walk reached the meter's today
        // The days after it were read and filed.
        EXPECT_EQ(std::count(s.filed.begin(), s.filed.end(), bad + kDay + 900), 1);
      } else if (asks.back()) {
        EXPECT_EQ(s.asked.front().from, bad);  // before the day running: the walk caught up
      }
      if (session < 3) {
        EXPECT_EQ(s.error, "[-12] 1 days set aside: " + DayText(bad)) << s.error;
        ASSERT_EQ(kept.aside.size(), 1u);
        EXPECT_EQ(kept.aside[0], (WalkDay{bad, static_cast<uint32_t>(session)}));
      } else {
        EXPECT_TRUE(kept.aside.empty());
      }
      if (session == 3) {
        EXPECT_TRUE(Has(s, "не прочитаны и пропущены"));
      }
      EXPECT_EQ(std::count(s.filed.begin(), s.filed.end(), bad + 900), 0);
      EXPECT_EQ(s.eventReads, 1);
      EXPECT_EQ(s.eventsFiled, 1);
    }
    EXPECT_EQ(asks, (std::vector<size_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(results, (std::vector<int>{-12, -12, 1, 1, 1}));
    EXPECT_EQ(kept.ptr, today);
  }
}

// A three-hour window that always fails, in a day over or in the meter's
// today: the windows after it in its day are still asked and filed in the
// same session, and the pointer never passes the failed one, so that it
// is asked again (a day over set aside, tried in later sessions and given
// up; today from the pointer before it) and nothing after it is lost.
TEST_F(LgzWalks, AWindowThatAlwaysFailsHidesNoLaterWindowOfItsDay) {
  const uint32_t today = kNow - 12 * 3600 - 1800;
  for (const uint32_t bad : {today - 2 * kDay + 3 * 3600, today + 3 * 3600}) {
    SCOPED_TRACE(DayText(bad));
    kept = {};
    ZmdMeter meter;
    meter.fate = [&](uint32_t from) { return from == bad ? Fate::kBadTime : Fate::kRecords; };
    const uint32_t day = steps::Reduce(bad, 1, 0);
    std::map<uint32_t, int> filed;
    for (int session = 1; session <= 4; ++session) {
      SCOPED_TRACE(session);
      const Session s = Run(kNow + static_cast<uint32_t>(session) * 60, today - 3 * kDay, meter, 0x20000);
      for (uint32_t t : s.filed) ++filed[t];
      // A day over ends -12 naming it until it is given up; today fails.
      if (bad > today || session < 3) {
        EXPECT_LT(s.result, 0);
      }
      if (session == 1) {
        EXPECT_EQ(AskedFrom(s, bad + 3 * 3600), 1u);  // the window after it, in the same session
      }
      if (bad > today) {
        EXPECT_LE(kept.ptr, bad);
      }
    }
    EXPECT_EQ(filed[bad + 900], 0);
    // Every later window of the day that was over: its interval filed.
    for (uint32_t w = bad + 3 * 3600; w + 3 * 3600 <= std::min(day + kDay, kNow); w += 3 * 3600)
      EXPECT_GE(filed[w + 900], 1) << DayText(w);
  }
}

// A walk that left a day set aside and then met a second silence in a row
// lost the line: it ends with the silence's code and text first, its days
// set aside named after them, and asks no event log after it.
TEST_F(LgzWalks, AWalkThatLostTheLineAsksNoEventLog) {
  const uint32_t today = kNow - 12 * 3600 - 1800, bad = today - 4 * kDay;
  ZmdMeter meter;
  meter.fate = [&](uint32_t from) {
    return from == bad ? Fate::kBadTime : from > bad && from < today - kDay ? Fate::kSilent : Fate::kRecords;
  };
  meter.events = {today + 3600};
  const Session s = Run(kNow, today - 5 * kDay, meter);
  EXPECT_EQ(s.result, -8);
  EXPECT_EQ(s.error.rfind("[-8] ReadDlmsLGZ", 0), 0u) << s.error;  // the silence's own text leads
  EXPECT_NE(s.error.find(" days set aside: " + DayText(bad)), std::string::npos) << s.error;
  EXPECT_EQ(s.asked.back().from, today - 2 * kDay);  // the second silence ended the walk
  EXPECT_EQ(s.eventReads, 0);
}

// A day set aside that the meter answers in a later session is filed there
// at its own time and set aside no longer; that session ends well.
TEST_F(LgzWalks, ADaySetAsideAnsweredLaterIsFiledAtItsOwnTime) {
  const uint32_t today = kNow - 12 * 3600 - 1800, bad = today - 2 * kDay;
  ZmdMeter meter;
  meter.fate = [&](uint32_t from) { return from == bad ? Fate::kNoResult : Fate::kRecords; };
  const Session first = Run(kNow, today - 4 * kDay, meter);
  EXPECT_EQ(first.result, -12);
  ASSERT_EQ(kept.aside.size(), 1u);
  meter.fate = [](uint32_t) { return Fate::kRecords; };
  const Session later = Run(kNow + 600, today - 4 * kDay, meter);
  EXPECT_EQ(later.result, 1) << later.error;
  EXPECT_TRUE(kept.aside.empty());
  EXPECT_TRUE(Has(later, "Отложенный день " + DayText(bad) + " прочитан"));
  EXPECT_EQ(std::count(later.filed.begin(), later.filed.end(), bad + 900), 1);
  EXPECT_EQ(kept.ptr, today);
}

}  // namespace
