// The archive reader: where it starts (the oldest job of its kind, the read
// pointer, three years back for interventions), the windows it requests,
// when it ends and which jobs it marks done.
#include <algorithm>

#include "FlowtekFixture.h"

namespace {

using namespace flt;

constexpr uint32_t kDay10 = 1773100800;  // 2026-03-10 00:00 UTC
constexpr uint32_t kH = 3600;

// The function code and data of a request the driver wrote.
struct Req {
  int code = -1;
  std::string data;
};
Req Parse(const std::string& w) {
  Req r;
  if (w.size() < 16) return r;
  r.code = static_cast<unsigned char>(w[13]);
  r.data = w.substr(14, w.size() - 16);
  return r;
}

class FlowtekReader : public FlowtekMemory {
 protected:
  void SetUp() override {
    FlowtekMemory::SetUp();
    // An empty archive unless a test says otherwise.
    computer = [](const std::string& w) {
      const Req r = Parse(w);
      return Answer(r.code, r.code == 0x11 ? Bytes({0, 0, 0}) : r.code == 0x10 ? Bytes({0, 0, 0}) : Bytes({0, 0}));
    };
  }
  void Job(uint32_t time, uint32_t id) {
    std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
    ASSERT_EQ(d.DevString(dev, text.data()), 1);
  }
  std::vector<QueEntry> Pending() { return p->jobs.Snapshot(true); }
};

TEST_F(FlowtekReader, WithoutJobsOfItsKindFromTheReadPointer) {
  dev->readPtr = kNow - 5 * kH;  // 07:30
  Job(kDay10 - 86400, 5001);
  ASSERT_EQ(d.FlowDataLP(dev, 4), 1) << LastError();
  ASSERT_EQ(requests.size(), 1u);
  // From 07 h of the 10th to ten hours on.
  EXPECT_EQ(Hex(requests[0]), Hex(Request(0x25, Bytes({1, 3, 10, 26, 7, 3, 10, 26, 17}))));
}

TEST_F(FlowtekReader, StartsAtTheOldestJobOfItsKind) {
  dev->readPtr = kDay10 - 20 * 86400;
  Job(kDay10 + 10 * kH, 4001);
  Job(kDay10 + 8 * kH, 4002);
  Job(1, 4001);
  Job(kDay10 - 3 * 86400, 5001);
  ASSERT_EQ(d.FlowDataLP(dev, 4), 1) << LastError();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Parse(requests[0]).data, Bytes({1, 3, 10, 26, 8, 3, 10, 26, 18}));
}

TEST_F(FlowtekReader, DoneMarksEveryJobOfTheKind) {
  Job(kDay10 - 2 * 86400, 5001);
  Job(kDay10 + 86400 * 3, 5000);  // in the future: marked all the same
  Job(1, 5010);
  Job(kDay10, 5011);
  Job(kDay10, 4001);
  ASSERT_EQ(d.FlowDataLP(dev, 5), 1) << LastError();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Parse(requests[0]).data, Bytes({1, 3, 8, 26, 3, 18, 26}));
  std::vector<uint32_t> left;
  for (const QueEntry& e : Pending()) left.push_back(e.id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{4001, 5011}));
}

// A pointer at the present: nothing to read (one after it is a clock set
// back, read from the day's start: FlowtekWalks).
TEST_F(FlowtekReader, NothingToReadIsDone) {
  dev->readPtr = kNow;
  Job(1, 3001);
  p->flowInterval = 900;
  EXPECT_EQ(d.FlowDataLP(dev, 3), 1);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(Pending().empty());
}

TEST_F(FlowtekReader, RefusedKindsAndAnUnknownInterval) {
  Job(kDay10, 3001);
  Job(kDay10, 8001);
  EXPECT_EQ(d.FlowDataLP(dev, 8), -20);
  EXPECT_EQ(LastError(), "[-20] FlowDataLP(): неподдерживаемый reg=8");
  // The operative interval comes with the system parameters: not read yet.
  EXPECT_EQ(d.FlowDataLP(dev, 3), -14);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(FlowtekReader, OperativeWindowsOfTenIntervals) {
  p->flowInterval = 900;
  Job(kDay10 + 7 * kH + 40 * 60, 3001);  // 07:40
  ASSERT_EQ(d.FlowDataLP(dev, 3), 1) << LastError();
  // 07:40 to 10:00 (from 07:30 ten intervals on), then 10:00 to 12:30,
  // which is now.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Parse(requests[0]).code, 0x10);
  EXPECT_EQ(Parse(requests[0]).data, Bytes({1, 0}) + Date(2026, 3, 10, 7, 40) + Date(2026, 3, 10, 10, 0));
  EXPECT_EQ(Parse(requests[1]).data, Bytes({1, 0}) + Date(2026, 3, 10, 10, 0) + Date(2026, 3, 10, 12, 30));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(FlowtekReader, InterventionsEndAfterOneExchange) {
  computer = [](const std::string& w) {
    const Req r = Parse(w);
    return Answer(r.code, Bytes({0, 2, 1}) + Event(Date(2026, 3, 9, 9, 0), 1, F(1), F(2)) +
                              Event(Date(2026, 3, 9, 10, 0), 200, F(3), F(4)));
  };
  Job(kDay10, 6001);
  Job(kDay10, 7001);
  ASSERT_EQ(d.FlowDataLP(dev, 6), 1) << LastError();
  ASSERT_EQ(requests.size(), 1u);
  // From the start of the month 36 months back to the start of tomorrow.
  EXPECT_EQ(Hex(requests[0]), Hex(Request(0x11, Bytes({1, 0}) + Date(2023, 3, 1, 0, 0) + Date(2026, 3, 11, 0, 0))));
  std::vector<std::string> keys;
  Take(nullptr, &keys);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& l) { return l.rfind("DEVLOGS=", 0) == 0; }),
            2);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].id, 7001u);
}

TEST_F(FlowtekReader, AComputerRepeatingOldRecordsCannotHoldIt) {
  computer = [](const std::string& w) {
    return Answer(Parse(w).code, Bytes({0, 1}) + Record(Date(2026, 1, 1, 0, 0), 1, 2, 3, 4));
  };
  dev->readPtr = kNow - 30 * 86400;
  Job(1, 4001);
  ASSERT_EQ(d.FlowDataLP(dev, 4), 1) << LastError();
  // 720.5 hours to go, ten per window.
  EXPECT_EQ(requests.size(), 73u);
  EXPECT_GE(p->flowPos, kNow);
  EXPECT_TRUE(Pending().empty());
}

// A computer never read before (read pointer 0) is read from 63 days back.
TEST_F(FlowtekReader, AFreshDeviceReads63DaysBack) {
  computer = [](const std::string& w) {
    return Answer(Parse(w).code, Bytes({0, 1}) + Record(Date(2026, 1, 1, 0, 0), 1, 2, 3, 4));
  };
  ASSERT_EQ(dev->readPtr, 0u);
  Job(1, 4001);
  ASSERT_EQ(d.FlowDataLP(dev, 4), 1) << LastError();
  // From 12:00 of 6 January, 1512.5 hours, ten per window.
  ASSERT_EQ(requests.size(), 152u);
  EXPECT_EQ(Parse(requests[0]).data.substr(0, 5), Bytes({1, 1, 6, 26, 12}));
}

// A job a year back is read from the same 63 days back, no further.
TEST_F(FlowtekReader, AJobAYearBackReadsFrom63DaysBack) {
  computer = [](const std::string& w) {
    return Answer(Parse(w).code, Bytes({0, 1}) + Record(Date(2026, 1, 1, 0, 0), 1, 2, 3, 4));
  };
  dev->readPtr = kNow - 2 * kH;
  Job(kNow - 365 * 86400, 4001);
  ASSERT_EQ(d.FlowDataLP(dev, 4), 1) << LastError();
  ASSERT_EQ(requests.size(), 152u);
  EXPECT_EQ(Parse(requests[0]).data.substr(0, 5), Bytes({1, 1, 6, 26, 12}));
  EXPECT_TRUE(Pending().empty());
}

// A silent computer: the first window's tries fail and it is set aside; the
// second silence in a row (the line is lost) ends the reader with that
// window due and the jobs queued.
TEST_F(FlowtekReader, ASecondSilentWindowEndsItAndTheJobsStay) {
  computer = nullptr;  // silent
  Job(kDay10, 4001);
  EXPECT_EQ(d.FlowDataLP(dev, 4), -8);
  EXPECT_EQ(requests.size(), 6u);  // TRYCONN 3, twice
  EXPECT_EQ(LastError(), "[-8] Не принят ответ");
  ASSERT_EQ(Pending().size(), 1u);
  ASSERT_EQ(dev->walk.aside.size(), 1u);
  EXPECT_EQ(dev->walk.aside[0].archive, 4u);
}

}  // namespace
