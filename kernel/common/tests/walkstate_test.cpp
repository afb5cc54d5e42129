// The walk state of a pointer line: what the writer writes, the reader
// reads back equal; what does not read is refused whole.
#include <gtest/gtest.h>

#include <string>

#include "WalkState.h"

namespace {

bool Read(std::string text, WalkState* w) {
  KeyPar pairs[12];
  if (KeySyntax(text.data(), pairs, 12) < 0) return false;
  return ReadWalkState(pairs, w);
}

TEST(WalkState, WhatIsWrittenReadsBackEqual) {
  std::vector<WalkDay> most;
  for (uint32_t i = 0; i < kWalkAsideMost; ++i) most.push_back({UINT32_MAX - 100 + i, kWalkTriesMost});
  const WalkState cases[] = {
      {},
      {1600000000, false, {}, 0, {}, false, {}},
      {1600000000, true, {}, 0, {}, false, {}},
      {0, true, {{1599913600, 1}, {1600000000, 2}}, 1590000000, {}, false, {}},
      {0, true, {{1599913600, 0}, {1600000000, 0, 3}}, 0, {}, false, {}},
      {UINT32_MAX, true, most, UINT32_MAX, {}, false, {}},
      {0, false, {}, 0, {{3, 1600000000}}, false, {}},
      {1600000000, true, {{1599913600, 3}}, 1590000000, {{3, 1600003600}, {4, 1600000000}, {kWalkArchiveLast, 1}}, false, {}},
      {UINT32_MAX, true, most, UINT32_MAX, {{1, UINT32_MAX}, {5, UINT32_MAX - 1}, {6, 1}, {7, 2}}, false, {}},
      {1600000000, false, {}, 0, {}, true, {}},
      {1600000000, true, {{1599913600, 1}}, 1590000000, {}, true, {1599000000, 1599900000, 35, 1600050000}},
      {0, false, {}, 0, {}, true, {0, UINT32_MAX, UINT32_MAX, UINT32_MAX}},
      {0, false, {}, 0, {}, true, {0, 0, 0, 1600050000}},
      {1600000000, true, {{1599913600, 1}}, 1590000000, {{3, 1600003600}}, true, {1599000000, 1599900000, 35, 1600050000}},
  };
  for (const WalkState& w : cases) {
    const std::string text = "READPTR=7" + WriteWalkState(w);
    SCOPED_TRACE(text);
    WalkState back;
    back.ptr = 12345;
    ASSERT_TRUE(Read(text, &back));
    EXPECT_EQ(back, w);
  }
}

TEST(WalkState, ALineThatDoesNotReadIsRefusedWhole) {
  for (const char* bad :
       {"TM=x", "TM=-1", "TM=4294967296", "TM=1 ASIDE=", "ASIDE=5", "ASIDE=5:", "ASIDE=5:1/", "ASIDE=5:1/5:1",
        "ASIDE=6:1/5:1", "ASIDE=5:100", "ASIDE=0:1", "ASIDE=5:1x", "REACH=1.5", "REACH= TM=3",
        "POS=", "POS=0", "POS=3", "POS=3:", "POS=3:0", "POS=0:5", "POS=100:5", "POS=3:5/", "POS=3:5/3:6",
        "POS=4:5/3:6", "POS=3:x", "POS=3:4294967296", "POS=3:5;4:6", "TM=5 POS=3:5:6",
        "EVENTS=", "EVENTS=1:2:3", "EVENTS=1:2:3:4:5", "EVENTS=1:2:3:x", "EVENTS=2:2:3:4", "EVENTS=3:2:3:4",
        "EVENTS=1:2:0:4", "EVENTS=0:0:0:0", "EVENTS=1:2:3:", "EVENTS=-1:2:3:4", "EVENTS=1:2:3:4294967296"}) {
    SCOPED_TRACE(bad);
    WalkState w;
    w.ptr = 99;
    EXPECT_FALSE(Read(std::string("READPTR=7 ") + bad, &w));
    EXPECT_EQ(w.ptr, 99u);  // left as it was
  }
  std::string many = "ASIDE=";
  for (uint32_t i = 1; i <= kWalkAsideMost + 1; ++i) many += (i > 1 ? "/" : "") + std::to_string(i) + ":1";
  WalkState w;
  EXPECT_FALSE(Read(many, &w));
}

// Days set aside by the walks of a device's own archives name their archive
// ("<day>:<tries>:<archive>"); the day walk's name none, so that a line
// written before archives set days aside reads as it did and one of the day
// walk is written as it always was. One day of two archives (or of an
// archive and the day walk) is two entries; what is written reads back
// equal, and an entry that names archive 0, one out of range, one twice or
// out of order is refused with the line.
TEST(WalkState, DaysSetAsideByArchivesKeepTheirArchiveApart) {
  const uint32_t d = 1599913600;
  WalkState old;
  ASSERT_TRUE(Read("READPTR=7 TM=1600000000 ASIDE=1599913600:2/1600000000:1", &old));
  EXPECT_EQ(old.aside, (std::vector<WalkDay>{{d, 2, 0}, {1600000000, 1, 0}}));
  EXPECT_EQ(WriteWalkState(old), " TM=1600000000 ASIDE=1599913600:2/1600000000:1");

  WalkState w;
  w.hasAside = true;
  w.aside = {{d, 1, 0}, {d + 86400, 2, 0}, {d, 1, 3}, {d + 3600, 3, 3}, {d, 2, 4}, {1, 1, kWalkArchiveLast}};
  w.pos = {{3, d + 7200}, {4, d}};
  const std::string text = WriteWalkState(w);
  EXPECT_EQ(text,
            " ASIDE=1599913600:1/1600000000:2/1599913600:1:3/1599917200:3:3/1599913600:2:4/1:1:99"
            " POS=3:1599920800/4:1599913600");
  WalkState back;
  ASSERT_TRUE(Read("READPTR=7" + text, &back));
  EXPECT_EQ(back, w);

  for (const char* bad : {"ASIDE=5:1:0", "ASIDE=5:1:100", "ASIDE=5:1:", "ASIDE=5:1:3:4", "ASIDE=5:1:x",
                          "ASIDE=5:1:3/5:1:3", "ASIDE=5:1:4/5:1:3", "ASIDE=5:1:3/6:1", "ASIDE=6:1:3/5:1:3"}) {
    SCOPED_TRACE(bad);
    WalkState r;
    EXPECT_FALSE(Read(std::string("READPTR=7 ") + bad, &r));
  }
}

// A line kept before archives had positions of their own still reads, as
// saying none; and one with positions reads beside any other pair.
TEST(WalkState, ALineWithoutPositionsReadsAsSayingNone) {
  WalkState w;
  w.pos = {{3, 5}};
  ASSERT_TRUE(Read("READPTR=7 TM=1600000000 ASIDE=1599913600:2 REACH=1590000000", &w));
  EXPECT_EQ(w, (WalkState{1600000000, true, {{1599913600, 2}}, 1590000000, {}, false, {}}));
  ASSERT_TRUE(Read("WALK=7 ASIDE=0", &w));
  EXPECT_EQ(w, (WalkState{0, true, {}, 0, {}, false, {}}));
  ASSERT_TRUE(Read("WALK=7 POS=5:1600000000 X=1", &w));
  EXPECT_EQ(w.pos, (std::vector<WalkPos>{{5, 1600000000}}));
  EXPECT_FALSE(w.hasAside);
}

// A position only moves on, each archive on its own, in archive order.
TEST(WalkState, APositionOnlyMovesOn) {
  std::vector<WalkPos> pos;
  EXPECT_TRUE(MoveWalkPos(&pos, 5, 100));
  EXPECT_TRUE(MoveWalkPos(&pos, 3, 300));
  EXPECT_FALSE(MoveWalkPos(&pos, 5, 100));
  EXPECT_FALSE(MoveWalkPos(&pos, 5, 99));
  EXPECT_TRUE(MoveWalkPos(&pos, 5, 101));
  EXPECT_FALSE(MoveWalkPos(&pos, 0, 101));
  EXPECT_FALSE(MoveWalkPos(&pos, kWalkArchiveLast + 1, 101));
  EXPECT_FALSE(MoveWalkPos(&pos, 4, 0));
  EXPECT_EQ(pos, (std::vector<WalkPos>{{3, 300}, {5, 101}}));
  EXPECT_EQ(WalkPosOf(pos, 5), 101u);
  EXPECT_EQ(WalkPosOf(pos, 4), 0u);
}

// A line of the kernel's store or of a driver from before the event read
// was kept reads as it did: no event read said.
TEST(WalkState, AnOldLineWithoutAnEventReadStillReads) {
  for (const char* old : {"READPTR=7 TM=1600000000 ASIDE=1599913600:1 REACH=1590000000", "WALK=7 ASIDE=0",
                          "READPTR=7 TM=1600000000"}) {
    SCOPED_TRACE(old);
    WalkState w;
    ASSERT_TRUE(Read(old, &w));
    EXPECT_FALSE(w.hasEvents);
    EXPECT_TRUE(w.events.empty());
    EXPECT_EQ("READPTR=7" + WriteWalkState(w), old[0] == 'W' ? std::string("READPTR=7 ASIDE=0") : old);
  }
}

// A walk that started behind the pointer it was handed (the meter's clock
// set back) says that pointer ("BACK="): written after TM, it reads back
// equal; a line without it (every line written before it existed) reads as
// not saying it and is written as it was; a BACK that is no time is refused
// with the line.
TEST(WalkState, APointerMovedBackSaysThePointerItWasHanded) {
  WalkState w;
  w.ptr = 1599091200;
  w.back = 1600000000;
  w.hasAside = true;
  const std::string text = WriteWalkState(w);
  EXPECT_EQ(text, " TM=1599091200 BACK=1600000000 ASIDE=0");
  WalkState back;
  ASSERT_TRUE(Read("READPTR=7" + text, &back));
  EXPECT_EQ(back, w);

  const std::string old = "READPTR=7 TM=1600000000 ASIDE=1599913600:1";
  ASSERT_TRUE(Read(old, &back));
  EXPECT_EQ(back.back, 0u);
  EXPECT_EQ("READPTR=7" + WriteWalkState(back), old);

  for (const char* bad : {"TM=5 BACK=0", "TM=5 BACK=x", "TM=5 BACK=", "TM=5 BACK=4294967296", "TM=5 BACK=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Read(std::string("READPTR=7 ") + bad, &back));
  }
}

// The pointer kept after a report: it only moves on, unless the report says
// its walk started behind the pointer it was handed and that one is still
// the one kept; then it moves back. A report handed an older pointer than
// the one kept now (another session moved it meanwhile) takes nothing back.
TEST(WalkState, AnEarlierPointerIsKeptOnlyBehindThePointerItWasHanded) {
  struct Case {
    const char* name;
    uint32_t kept, ptr, back, want;
  };
  const Case cases[] = {
      {"later: moves on", 1000, 2000, 0, 2000},
      {"earlier without BACK: refused", 2000, 1000, 0, 2000},
      {"earlier, handed the kept one: taken", 2000, 1000, 2000, 1000},
      {"earlier, handed an older one: refused", 2000, 1000, 1500, 2000},
      {"earlier, handed a later one: refused", 2000, 1000, 2500, 2000},
      {"later with BACK: moves on", 1000, 2000, 3000, 2000},
      {"no pointer said", 2000, 0, 2000, 2000},
      {"none kept", 0, 1000, 2000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkState w;
    w.ptr = c.ptr;
    w.back = c.back;
    EXPECT_EQ(KeptPointerAfter(c.kept, w), c.want);
  }
}

// An archive's walk that started behind the position it was handed (the
// meter's clock set back) says that position ("POSBACK=", beside the
// archive's POS): written after POS, it reads back equal, beside every other
// pair; a line without it (every line written before it existed) reads as
// not saying it and is written as it was. A POSBACK that does not read, or
// names an archive the line gives no position for, is refused with the line.
TEST(WalkState, AnArchiveMovedBackSaysThePositionItWasHanded) {
  WalkState w;
  w.pos = {{3, 1599091200}, {5, 1599000000}};
  w.posBack = {{3, 1600000000}};
  std::string text = WriteWalkState(w);
  EXPECT_EQ(text, " POS=3:1599091200/5:1599000000 POSBACK=3:1600000000");
  WalkState back;
  ASSERT_TRUE(Read("READPTR=7" + text, &back));
  EXPECT_EQ(back, w);

  // Every pair at once, archives at both ends.
  w = {1599091200, true, {{1599000000, 2}, {1599000000, 1, 4}}, 1590000000,
       {{1, 1599091200}, {kWalkArchiveLast, 1599091201}}, true, {1599000000, 1599900000, 35, 1600050000}};
  w.back = 1600000000;
  w.posBack = {{1, UINT32_MAX}, {kWalkArchiveLast, 1600000000}};
  text = WriteWalkState(w);
  ASSERT_TRUE(Read("READPTR=7" + text, &back)) << text;
  EXPECT_EQ(back, w) << text;
  EXPECT_EQ("READPTR=7" + WriteWalkState(back), "READPTR=7" + text);

  for (const char* old : {"READPTR=7 POS=3:1600000000", "READPTR=7 TM=1600000000 BACK=1600086400 POS=3:1600000000/4:5"}) {
    SCOPED_TRACE(old);
    ASSERT_TRUE(Read(old, &back));
    EXPECT_TRUE(back.posBack.empty());
    EXPECT_EQ("READPTR=7" + WriteWalkState(back), old);
  }

  for (const char* bad :
       {"POS=3:5 POSBACK=0:5", "POS=3:5 POSBACK=3:0", "POS=3:5 POSBACK=3:x", "POS=3:5 POSBACK=", "POS=3:5 POSBACK=3",
        "POS=3:5 POSBACK=3:4294967296", "POS=3:5 POSBACK=3:-1", "POS=3:5 POSBACK=100:5", "POS=3:5 POSBACK=4:5",
        "POSBACK=3:5", "POS=3:5/4:5 POSBACK=4:6/3:6", "POS=3:5 POSBACK=3:6/3:7", "POS=3:5 POSBACK=3:6/",
        "POS=3:5 POSBACK=3:6;4:6"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Read(std::string("READPTR=7 ") + bad, &back));
  }
}

// A session that found the meter's clock before the newest event it was
// handed says that one ("EVBACK=", beside its EVENTS with the newest event
// it read): written last, it reads back equal beside every other pair; a
// line without it reads as not saying it. An EVBACK that does not read, or
// stands without an EVENTS naming a newest event, is refused with the line.
TEST(WalkState, TheNewestEventMovedBackSaysTheOneItWasHanded) {
  WalkState w;
  w.hasEvents = true;
  w.events = {0, 0, 0, 1599000000};
  w.evBack = 1600000000;
  std::string text = WriteWalkState(w);
  EXPECT_EQ(text, " EVENTS=0:0:0:1599000000 EVBACK=1600000000");
  WalkState back;
  ASSERT_TRUE(Read("READPTR=7" + text, &back));
  EXPECT_EQ(back, w);

  w = {1599091200, true, {{1599000000, 2}, {1599000000, 1, 4}}, 1590000000,
       {{1, 1599091200}, {kWalkArchiveLast, 1599091201}}, true, {1599000000, 1599900000, 35, 1599950000}};
  w.back = 1600000000;
  w.posBack = {{1, UINT32_MAX}, {kWalkArchiveLast, 1600000000}};
  w.evBack = UINT32_MAX;
  text = WriteWalkState(w);
  ASSERT_TRUE(Read("READPTR=7" + text, &back)) << text;
  EXPECT_EQ(back, w) << text;

  ASSERT_TRUE(Read("READPTR=7 EVENTS=0:0:0:5", &back));
  EXPECT_EQ(back.evBack, 0u);
  for (const char* bad : {"EVBACK=5", "EVENTS=0 EVBACK=5", "EVENTS=0:0:0:5 EVBACK=0", "EVENTS=0:0:0:5 EVBACK=x",
                          "EVENTS=0:0:0:5 EVBACK=", "EVENTS=0:0:0:5 EVBACK=4294967296", "EVENTS=0:0:0:5 EVBACK=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Read(std::string("READPTR=7 ") + bad, &back));
  }
}

// The positions kept after a report: each archive only moves on, unless the
// report says the walk of that archive started behind the position it was
// handed and that one is still the one kept; then it moves back, said in
// what KeepWalkPos returns. An archive the report does not name stays; a
// POSBACK of one archive takes nothing back for another.
TEST(WalkState, AnEarlierPositionIsKeptOnlyBehindThePositionItWasHanded) {
  struct Case {
    const char* name;
    uint32_t kept, pos, handed, want;
  };
  const Case cases[] = {
      {"later: moves on", 1000, 2000, 0, 2000},
      {"earlier without POSBACK: refused", 2000, 1000, 0, 2000},
      {"earlier, handed the kept one: taken", 2000, 1000, 2000, 1000},
      {"earlier, handed an older one: refused", 2000, 1000, 1500, 2000},
      {"earlier, handed a later one: refused", 2000, 1000, 2500, 2000},
      {"later with POSBACK: moves on", 1000, 2000, 3000, 2000},
      {"none kept", 0, 1000, 2000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WalkPos> kept = {{3, 7000}};
    if (c.kept) kept.push_back({5, c.kept});
    WalkState w;
    w.pos = {{5, c.pos}};
    if (c.handed) w.posBack = {{5, c.handed}};
    const std::vector<WalkPosBack> back = KeepWalkPos(&kept, w);
    EXPECT_EQ(WalkPosOf(kept, 5), c.want);
    EXPECT_EQ(WalkPosOf(kept, 3), 7000u);
    if (c.want < c.kept)
      EXPECT_EQ(back, (std::vector<WalkPosBack>{{5, c.kept, c.want}}));
    else
      EXPECT_TRUE(back.empty());
  }
  // POSBACK names archive 5; archive 3's earlier position is refused.
  std::vector<WalkPos> kept = {{3, 2000}, {5, 2000}};
  WalkState w;
  w.pos = {{3, 1000}, {5, 1000}};
  w.posBack = {{5, 2000}};
  EXPECT_EQ(KeepWalkPos(&kept, w), (std::vector<WalkPosBack>{{5, 2000, 1000}}));
  EXPECT_EQ(kept, (std::vector<WalkPos>{{3, 2000}, {5, 1000}}));
}

// What a session reports of its event read, kept beside what another
// session of the device kept meanwhile: the report stands only while the
// kept read is the one the session was handed; otherwise one read covers
// both, from the smaller record index. The newest event read only moves on.
TEST(WalkState, AnEventReadReportedIsMergedWithWhatAnotherSessionKept) {
  const uint32_t t0 = 1600050000, t1 = 1600060000;
  const WalkEvents none{}, top0{0, 0, 0, t0}, top1{0, 0, 0, t1};
  const WalkEvents a{1599000000, 1599900000, 35, t0};  // a cut read
  const WalkEvents a2{1599000000, 1599800000, 71, t0};  // a read on with a, cut again
  const WalkEvents b{1599950000, 1600000000, 10, t1};  // a cut read of newer events
  struct Case {
    const char* name;
    WalkEvents reported, kept, handed, want;
  } cases[] = {
      {"nobody else: the report stands", a, top0, top0, a},
      {"nobody else, done", top1, a, a, top1},
      {"nobody else, handed no newest event (fsmart=0)", a2, a, WalkEvents{a.from, a.to, a.next, 0}, a2},
      {"nobody else, done without a newer event", none, a, a, top0},
      {"the newest only moves on", WalkEvents{1599000000, 1599900000, 35, 0}, top1, top1,
       WalkEvents{1599000000, 1599900000, 35, t1}},
      {"done while another was cut", top1, a, top0, WalkEvents{a.from, a.to, a.next, t1}},
      {"done while another was cut, handed none", top1, a, none, WalkEvents{a.from, a.to, a.next, t1}},
      {"cut while another was done", a, top1, top0, WalkEvents{a.from, a.to, a.next, t1}},
      {"cut while another was cut elsewhere", a2, b, top0, WalkEvents{a2.from, b.to, b.next, t1}},
      {"cut while another was cut elsewhere, the other way", b, a2, top0, WalkEvents{a2.from, b.to, b.next, t1}},
      {"both cut the same read", a2, a, top0, WalkEvents{a.from, a.to, a.next, t0}},
      {"finished what it was handed while another went on with it", top1, a2, a, WalkEvents{a2.from, a2.to, a2.next, t1}},
      {"went on with what it was handed while another finished it", a2, top1, a, WalkEvents{a2.from, a2.to, a2.next, t1}},
      {"went on with what it was handed while another cut it elsewhere", a2, b, a, WalkEvents{a2.from, b.to, b.next, t1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WalkEvents got = MergeWalkEvents(c.reported, c.kept, c.handed);
    EXPECT_EQ(got, c.want) << WriteWalkEvents(got);
    // What is kept reads back as it is written.
    WalkEvents back;
    ASSERT_TRUE(ReadWalkEvents(WriteWalkEvents(got).c_str(), &back));
    EXPECT_EQ(back, got);
  }
}

}  // namespace
