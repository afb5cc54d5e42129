// Whole sessions on a pseudo-terminal, run by the poll thread: a NIK2303
// (PROTMODE 12) from the association through the start reads, the event
// logs and the current data to the disconnect, and a ZigBee collector
// (PROTMODE 13) with its node scan; answers shorter than their layout end
// the session with -10 and publish nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "EndHead.h"
#include "NikFixture.h"
#include "open/tests/AssociationFrames.h"

int DLLTask(driver* drv);

using namespace niktest;

namespace {

class NikSession : public NikRead {
 public:
  // SNRM/UA and AARQ/AARE of a NIK meter with the password "1234" in
  // access mode 2; no closing RR.
  void Associate() {
    using namespace assocframes;
    s.Expect(Out(type, 0x93))
        .Send(In(type, 0x73, kUa))
        .Expect(Out(type, 0x10, kLlcOut + kNikAarq1234))
        .Send(In(type, 0x30, kNikAare));
  }
  // The start reads up to the parameterisation data.
  void Identify(const std::string& parameters, int tries = 1) {
    time_t now = static_cast<time_t>(NowSec());
    struct tm f {};
    localtime_r(&now, &f);
    Get(Ln(0, 0, 96, 1, 4, 0), 3, 2, Bytes({0x01, 0x23, 0x45, 0x67}))
        .Get(Ln(0, 0, 96, 1, 2, 0), 3, 2, Vis("NIK2303 ARTT"))
        .Get(Ln(0, 0, 1, 0, 0), 8, 2,
             DateTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec));
    for (int i = 0; i < tries; ++i) Get(Ln(0, 0, 101, 0, 0, 1), 3, 2, parameters);
  }
  // The disconnect at the session end.
  void Disconnect() { s.Expect(Out(type, 0x53)); }

  // One session of the device on the script, with the objects linked to
  // it (MemInd, object id); the session's result line.
  std::string Session(const char* devstr, uint16_t req, std::initializer_list<std::pair<uint32_t, uint32_t>> vars = {}) {
    Link(devstr, 0);
    for (auto [mid, oid] : vars) d.AddVarInfo(1, mid, 0, 'F', oid);
    StartMeter(s.text);
    {
      ExtLock g(&d, __LINE__);
      dev->readPtr = NowSec();
      dev->req = req;
    }
    const std::string result = tst::EndHead(tst::RunSession(d, DLLTask, &msgs, 60000));
    EXPECT_TRUE(meter->Wait(3000)) << meter->report();
    EXPECT_EQ(Hex(meter->received()), Hex(s.sent));
    for (auto& m : tst::Drain(d)) msgs.push_back(m);
    return result;
  }
  // The values published, the standard objects left out.
  std::vector<pelvartest::Pub> Readings() const {
    std::vector<pelvartest::Pub> out;
    for (const auto& v : Values())
      if (v.mid < 500 || v.mid > 510) out.push_back(v);
    return out;
  }
};

constexpr char kNik[] = "SERNUMB=NIK_01234567 PROTMODE=12 TERM=17 CLIENT=3 PASSW=@1234 RESP=5000";

TEST_F(NikSession, Nik2303FromTheAssociationToTheDisconnect) {
  Associate();
  Identify(Bytes({2, 0, 0}));
  for (int k = 1; k <= 2; ++k)
    Get(Ln(0, 0, 22, 0, 0, k), 23, 2, Enum(5))
        .Get(Ln(0, 0, 22, 0, 0, k), 23, 9, U16le(k))
        .Get(Ln(0, 0, 22, 0, 0, k), 23, 10, U16le(17));
  // Stored data of no whole day: the event logs alone.
  Get(Ln(0, 0, 140, 0, 1, 0), 3, 2, Bytes({24, 3, 5, 10, 20, 30, 0x08}));
  for (int e : {1}) Empty(Ln(0, 0, 140, 0, 1, e));
  Empty(Ln(0, 0, 140, 0, 7, 0));
  Refuse(Ln(0, 0, 140, 0, 9, 0), 4);
  Get(Ln(0, 0, 140, 0, 13, 0), 3, 2, Bytes({24, 3, 6, 1, 2, 3}));
  for (int e : {14, 16, 30}) Empty(Ln(0, 0, 140, 0, e, 0));
  Empty(Ln(0, 0, 96, 70, 5, 0)).Empty(Ln(0, 0, 96, 70, 5, 1));
  // Current data: energy totals, tariff registers (all refused), instantaneous values.
  Get(Ln(1, 0, 1, 8, 0), 3, 2, Bytes({0x00, 0x01, 0xE2, 0x40})).Get(Ln(1, 0, 2, 8, 0), 3, 2, Bytes({0x64}));
  for (int c = 3; c <= 8; ++c) Empty(Ln(1, 0, c, 8, 0));
  for (int c = 1; c <= 8; ++c)
    for (int e = 1; e <= 4; ++e) Refuse(Ln(1, 0, c, 8, e));
  Get(Ln(1, 0, 1, 7, 0, 0), 3, 2, Vis("1,25"));
  for (int c : {3, 31, 32, 33, 51, 52, 53, 71, 72, 73}) Empty(Ln(1, 0, c, 7, 0, 0));
  Disconnect();
  EXPECT_EQ(Session(kNik, REQ_CUR | REQ_ARC), "Session sucessful, DEV=1");
  EXPECT_STREQ(p->serial, "NIK_01234567");
  EXPECT_EQ(p->type, 38u);
  EXPECT_EQ(p->nikTariffs, 2);
  EXPECT_TRUE(p->clockKnown);
  EXPECT_EQ(With("KEY=RATE").size(), 2u);
  EXPECT_EQ(With("KEY=DEVNUM2  ID=1 VAL=2 TYPE=S").size(), 1u);
  EXPECT_EQ(With("DEVLOGS=").size(), 2u);
  const auto has = [&](uint32_t mid, double v) {
    const auto x = Values(mid);
    return x.size() == 1 && std::abs(x[0].value - v) < 1e-9;
  };
  EXPECT_TRUE(has(Mid(1, 0, 1, 8, 0), 1234.56));
  EXPECT_TRUE(has(Mid(1, 0, 2, 8, 0), 1));
  EXPECT_TRUE(has(Mid(1, 0, 1, 7, 0), 1.25));
  EXPECT_TRUE(has(Mid(0, 0, 140, 0, 1), 8));
  EXPECT_TRUE(has(Mid(0, 0, 140, 0, 13), 1));
  // Each group reports its last result: the refusals counted as read.
  EXPECT_TRUE(has(Mid(255, 255, 98, 133, 2), -17));
  EXPECT_TRUE(has(Mid(255, 255, 98, 133, 1), 1));
  EXPECT_TRUE(has(Mid(1, 1, 98, 128, 1), 1));
  EXPECT_TRUE(has(Mid(0, 0, 99, 98, 0), -17));
  EXPECT_EQ(Readings().size(), 9u);
}

TEST_F(NikSession, ShortParameterisationEndsTheSession) {
  Associate();
  Identify(Bytes({}), 3);
  Disconnect();
  EXPECT_EQ(Session(kNik, REQ_CUR), "Session unsucessful, ERR=-10 DEV=1");
  EXPECT_TRUE(Logged("[-10] must be BYTES"));
  EXPECT_TRUE(Readings().empty());
}

constexpr char kCollector[] = "SERNUMB=NIK_4660_11 PROTMODE=13 TERM=17 CLIENT=3 RESP=5000";

// The collector's own objects; its address keeps DEVNUM 1.
void CollectorObjects(NikSession& t) {
  t.type = 50;
  t.Get(Ln(0, 0, 130, 130, 130, 0), 3, 2, Vis("ZB 1.2"))
      .Get(Ln(0, 0, 130, 130, 130, 2), 3, 2, Bytes({1, 0, 17, 0, 0x34, 0x12, 11}))
      .Empty(Ln(0, 0, 130, 130, 130, 3));
}

std::string Entries(std::initializer_list<std::pair<int, int>> nodes) {
  std::string r;
  for (auto [term, devnum] : nodes) r += B({term & 0xFF, term >> 8, devnum & 0xFF, devnum >> 8}) + std::string(8, '\0');
  return Oct(r);
}

TEST_F(NikSession, ZigBeeCollectorScansItsNodes) {
  CollectorObjects(*this);
  Get(Ln(0, 0, 130, 130, 130, 200), 3, 2, Entries({{17, 3}, {17, 4}}))
      .Get(Ln(0, 0, 130, 130, 130, 201), 3, 2, Entries({{18, 1}}))
      .Get(Ln(0, 0, 130, 130, 130, 202), 3, 2, Bytes({}));
  Disconnect();
  EXPECT_EQ(Session(kCollector, REQ_CUR, {{17 * 4096 + 3, 71}, {17 * 4096 + 9, 72}, {700, 73}}),
            "Session sucessful, DEV=1");
  EXPECT_EQ(p->type, 50u);
  EXPECT_STREQ(p->serial, "NIK_4660_11");
  EXPECT_TRUE(Logged("ZigBee: Верс. ПО 'ZB 1.2'"));
  // Nodes not linked are announced; the linked node that did not answer gets its 0.
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(17 * 4096 + 4) + " ").size(), 1u);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(18 * 4096 + 1) + " ").size(), 1u);
  std::string lines;
  for (const auto& l : Lines(MSG_KERNEL)) lines += l + "\n";
  EXPECT_NE(lines.find(" OID=72 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" OID=73 "), std::string::npos) << lines;
}

TEST_F(NikSession, FiftyNodesEndTheScanWithoutZeros) {
  CollectorObjects(*this);
  for (int f = 200; f < 250; ++f) Get(Ln(0, 0, 130, 130, 130, f), 3, 2, Entries({{1, f}}));
  Disconnect();
  EXPECT_EQ(Session(kCollector, REQ_CUR, {{5000, 74}}), "Session sucessful, DEV=1");
  size_t announced = 0;
  for (const auto& l : Lines(MSG_KERNEL)) announced += l.find("Статус счётчика TERM=1 ") != std::string::npos;
  EXPECT_EQ(announced, 50u);
  for (const auto& l : Lines(MSG_KERNEL)) EXPECT_EQ(l.find(" OID=74 "), std::string::npos) << l;
}

TEST_F(NikSession, ZigBeeNodeListOfAPartEntryEndsTheSession) {
  CollectorObjects(*this);
  for (int i = 0; i < 3; ++i) Get(Ln(0, 0, 130, 130, 130, 200), 3, 2, Oct(std::string(13, '\x01')));
  Disconnect();
  EXPECT_EQ(Session(kCollector, REQ_CUR, {{5000, 74}}), "Session unsucessful, ERR=-10 DEV=1");
  EXPECT_TRUE(Logged("[-10] must be BYTES"));
  EXPECT_TRUE(Readings().empty());
  for (const auto& l : Lines(MSG_KERNEL)) EXPECT_EQ(l.find(" OID=74 "), std::string::npos) << l;
}

}  // namespace
