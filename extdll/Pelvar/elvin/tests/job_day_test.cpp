// Whole ELVIN sessions with the kernel's jobs, on the meter clock: the day a
// job asks is counted on the meter's clock, which the session read. A
// current-value job (time 1) or one dated after the meter's clock asks the
// day running on the meter, never a day of 1970 nor one still to come, and
// a meter already past midnight is asked for the day that ended by how many
// days back it lies on its own clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ElvinScript.h"
#include "MemInd.h"
#include "MeterClock.h"
#include "TzPin.h"
#include "progmode/tests/SessionRig.h"
#include "times.h"

namespace {

using namespace elv;
using pm::Value;

constexpr int kYday = 74;  // 14 March 2024

uint32_t Mid(uint32_t reg, uint32_t index, int kind) { return Key2MemInd(reg << 16 | index, kind); }

std::string Counts(std::initializer_list<uint32_t> counts) {
  std::string s;
  for (uint32_t c : counts) s += Le32(c);
  return s;
}

// `slots` half-hour slots of the older load profile after its time marker.
std::string OlderProfile(const std::string& marker, int slots) {
  std::string s = marker;
  for (int i = 0; i < slots; ++i) s += Le16(10) + Le16(20) + Le16(30) + Le16(40);
  return "(" + s + ")";
}

// A newer-form profile answer: n records of two channels from a time.
std::string NewerProfile(int yday, int h, int n) {
  std::string s = Stamp(2024, yday, h, 0, 0) + Le16(static_cast<uint16_t>(n)) + Le16(30);
  for (int r = 0; r < n; ++r) s += Le16(static_cast<uint16_t>(100 + r)) + Le16(static_cast<uint16_t>(200 + r));
  return "(" + s + ")";
}

// A session of the poll thread for the stored values, the kernel's jobs
// queued, the computer's clock at `pcAt`, the meter's as its clock register
// says.
class ElvinJobDays : public pm::SessionRig {
 public:
  std::string Run(uint32_t options, const std::vector<std::pair<uint32_t, uint32_t>>& jobs, uint32_t pcAt,
                  const std::string& script) {
    tk::MeterClock pc{[this] { return line.Quiet(); }, pcAt};
    ts::SetClock(&pc);
    Device("SERNUMB=ELV123456", 1);
    d.type = 1;
    p->elvinOptions = options;
    for (const auto& [time, id] : jobs) {
      std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
      EXPECT_EQ(d.DevString(dev, text.data()), 1);
    }
    StartMeter(script);
    {
      ExtLock g(&d, __LINE__);
      dev->req = REQ_ARC;
    }
    const std::string result = PollSession(d, &messages);
    EXPECT_TRUE(meter->Wait(2000)) << meter->report();
    EXPECT_EQ(line.Given(), meter->BytesRead()) << "the driver asked more than the script took";
    ts::SetClock(&wall);
    return result;
  }
  // The times at which the object was filed, and as what: as an archive
  // value under `mid`, as a current one under its current-value twin.
  std::vector<std::pair<std::string, uint32_t>> Filed(uint32_t mid) {
    const uint32_t current = Key2MemInd(MemInd2Key(mid), 0);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const Value& v : Published())
      if (v.mid == mid || v.mid == current) out.emplace_back(v.kind, v.time);
    return out;
  }
};

TEST(ElvinJobDays, TheDayAskedIsTheMetersOwn) {
  tk::TzPin tz{"Europe/Berlin"};  // the rig's zone
  const uint32_t at = MakeSec(2024, 3, 14, 9, 0, 0);     // the computer's now
  const uint32_t late = MakeSec(2024, 3, 14, 23, 57, 0);  // 3 min before midnight
  const uint32_t d13 = MakeSec(2024, 3, 13, 0, 0, 0), d14 = MakeSec(2024, 3, 14, 0, 0, 0);
  const uint32_t older = 0x01, newer = 0x03;
  const std::string dateToday = Le16(DateWord(2024, kYday));
  // The meter's clock: on time at 09:00, or 2 min into 15 March while the
  // computer's is 3 min before it.
  const std::string onTime = Reg(0xD000, -1, Stamp(2024, kYday, 9, 0, 0));
  const std::string ahead = Reg(0xD000, -1, Stamp(2024, kYday + 1, 0, 2, 0));
  struct Case {
    const char* name;
    uint32_t options;
    uint32_t pcAt;
    uint32_t jobTime;
    uint32_t mid;
    std::string script;  // after the meter's clock
    std::string clock;
    std::vector<std::pair<std::string, uint32_t>> filed;  // of `mid`
    bool due = false;  // a profile job whose half hour the meter has not written: it stays due
  };
  std::vector<std::pair<std::string, uint32_t>> today17, day14all;
  for (uint32_t i = 0; i < 17; ++i) today17.emplace_back("ARC", d14 + 1800 * i);  // 00:00 to 08:00
  for (uint32_t i = 0; i < 48; ++i) day14all.emplace_back("ARC", d14 + 1800 * i);
  const Case cases[] = {
      // A current-value profile job asks the meter's today, by its
      // index (older form) or its date (newer form).
      {"older profile, time 1", older, at, 1, Mid(0x80, 1, 1),
       SumReq("R2", "0080(0000)") + Ans(OlderProfile(Stamp(2024, kYday, 8, 40, 0), 18)), onTime, today17},
      {"newer profile, time 1", newer, at, 1, Mid(0x80, 1, 1),
       SumReq("R2", "0200(0000" + dateToday + "3200)") + Ans(NewerProfile(kYday, 7, 2)), onTime,
       {{"ARC", d14 + 7 * 3600}, {"ARC", d14 + 7 * 3600 + 1800}}},
      // A job after the meter's clock: its today, not a day to come.
      {"newer profile, a day to come", newer, at, at + 3 * 86400, Mid(0x80, 1, 1),
       SumReq("R2", "0200(0000" + dateToday + "3200)") + Ans(NewerProfile(kYday, 7, 2)), onTime,
       {{"ARC", d14 + 7 * 3600}, {"ARC", d14 + 7 * 3600 + 1800}}, true},
      // The day register of a day to come: the running day (argument 0),
      // not a negative count of days back.
      {"day register, a day to come", older, at, at + 3 * 86400, Mid(0x40, 16, 1),
       Reg(0x0040, 0, Stamp(2024, kYday, 9, 0, 0) + Counts({100, 200, 300, 400})), onTime,
       {{"CUR", at}}},
      // The meter past midnight, the computer not: the computer's today is
      // the meter's yesterday, one day back on its clock.
      {"older profile, the meter past midnight", older, late, d14 + 12 * 3600, Mid(0x80, 1, 1),
       SumReq("R2", "0080(0001)") + Ans(OlderProfile(Stamp(2024, kYday + 1, 0, 2, 0), 48)), ahead, day14all},
      {"day register, the meter past midnight", older, late, d14 + 12 * 3600, Mid(0x40, 16, 1),
       Reg(0x0040, 1, Stamp(2024, kYday + 1, 0, 0, 0) + Counts({100, 200, 300, 400})), ahead, {{"ARC", d14}}},
      // A day the meter still names as yesterday when it is on time.
      {"day register, yesterday", older, at, d13 + 12 * 3600, Mid(0x40, 16, 1),
       Reg(0x0040, 1, Stamp(2024, kYday, 0, 0, 0) + Counts({100, 200, 300, 400})), onTime, {{"ARC", d13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElvinJobDays rig;
    // The job is of the object checked: a profile channel, or the day
    // register's sum.
    EXPECT_EQ(rig.Run(c.options, {{c.jobTime, c.mid}}, c.pcAt, c.clock + c.script + Close()),
              c.due ? "Session unsucessful, ERR=-12 DEV=1" : "Session sucessful, DEV=1");
    EXPECT_EQ(rig.Filed(c.mid), c.filed);
    if (c.due) {
      bool said = false;
      for (const auto& m : rig.messages) said = said || m.second.find("1 unexecuted items") != std::string::npos;
      EXPECT_TRUE(said);
    }
    EXPECT_TRUE(rig.p->jobs.Snapshot(true).empty());
  }
}

}  // namespace
