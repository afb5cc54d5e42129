#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/CashFixture.h"
#include "Clock.h"
#include "base/MMapPool.h"
#include "cache/GetOIdInfo.h"
#include "Process.h"
#include "base/SMsg.h"
#include "cache/SMsgRing.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "WordWait.h"

namespace {

using CashQueTest = CashTest;

// Entry offsets of a kind's list, walked from its head.
std::vector<uint32_t> KindList(uint32_t kind) {
  std::vector<uint32_t> out;
  uint32_t head = CashSentinel(kind);
  for (uint32_t off = CashEntryAt(head)->oNext; off != head && out.size() < 1000;) {
    out.push_back(off);
    off = CashEntryAt(off)->oNext;
  }
  return out;
}

// Parameter ids of a device's chain.
std::vector<uint32_t> Chain(const cashcnf* dev) {
  std::vector<uint32_t> out;
  for (uint32_t off = dev->dev.oParams; off != 48 && out.size() < 1000;) {
    const cashcnf* p = CashEntryAt(off);
    out.push_back(p->oid);
    off = p->oDevNext;
  }
  return out;
}

cashcnf* Device(uint32_t id, const char* serial) {
  cashcnf* d = CurCashGet(kKindDevice, id, 1);
  d->flags &= ~kCashDeleted;
  d->dev.oParams = 48;
  if (serial) LetString(&d->dev.oSerial, serial);
  return d;
}

cashcnf* Param(uint32_t id, uint32_t memInd, const char* serial, uint32_t devId = 0) {
  cashcnf* e = CurCashGet(kKindParam, id, 1);
  e->flags &= ~kCashDeleted;
  e->flags2 |= kF2Loaded;
  e->DevId = devId;
  CashSetMemInd(e, memInd);
  if (serial) LetString(&e->oSerial, serial);
  return e;
}

// Counts the reader's looks at the time: time moves on only after it looked.
struct LookedAt : ts::FakeClock {
  std::atomic<uint64_t> looks{0};
  uint64_t MonotonicMs() override {
    ++looks;
    return FakeClock::MonotonicMs();
  }
};

struct Ask {
  bool answered;
  uint64_t waitedMs;
  bool asked;
  const char* told;
};

// Reads once (CurCashSeeStored) while time runs in steps of 100 ms, one per
// look of the reader; the ring moves when `moving`, and the ask is served
// `serveAt` ms after it began (0: never).
Ask AskOnce(LookedAt& clock, cashque* q, cashstoreask* a, bool moving, uint64_t serveAt) {
  const uint32_t before = a->asked;
  const uint64_t t0 = clock.FakeClock::MonotonicMs();
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (uint64_t seen = clock.looks.load(); !done.load();) {
      if (clock.looks.load() == seen) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      clock.Advance(100);
      if (moving) std::atomic_ref<uint32_t>(q->iPostRd).fetch_add(1);
      if (serveAt && clock.FakeClock::MonotonicMs() - t0 >= serveAt)
        std::atomic_ref<uint32_t>(a->served).store(std::atomic_ref<uint32_t>(a->asked).load());
      seen = clock.looks.load();
      ts::WordWake(&a->served);
    }
  });
  const uint32_t count = CurCashUnanswered();
  Ask r{CurCashSeeStored(), clock.FakeClock::MonotonicMs() - t0, false, CurCashAskText(count)};
  done.store(true);
  ticker.join();
  r.asked = a->asked != before;
  return r;
}

TEST_F(CashQueTest, SizesFollowTheMaximumNumberOfObjects) {
  struct Case {
    int m;
    uint32_t entries;
    uint32_t bytes;
  } cases[] = {
      {2000, 3000, 2469208},
      {200000, 296816, 0x1B9B38 + 220 * 296816},
      {197877, 296815, 0x1B9B38 + 220 * 296815},  // the largest that is not capped
      {0, 0, 0x1B9B38},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CashEntryCount(c.m), c.entries) << c.m;
    EXPECT_EQ(CashPoolSize(c.m), c.bytes) << c.m;
  }
  EXPECT_LE(CashPoolSize(200000), 0x3FFFFFCu);

  cashque* q = Map();
  ASSERT_TRUE(q);
  EXPECT_EQ(mmCashQue->view->size, 2469208u);
  EXPECT_EQ(q->szCash, 3000u);
  EXPECT_EQ(q->nCash, 1u);
  EXPECT_EQ(q->oStrTop, 0x1B9A5Cu + 220 * 3000);
  for (uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(q->Kinds[k].oNext, 48 + 220 * k);
    EXPECT_EQ(q->Kinds[k].oPrev, 48 + 220 * k);
  }
}

TEST_F(CashQueTest, EntriesAndStringsMadeInOneProcessAreReadInAnother) {
  cashque* q = Map();
  cashcnf* e = CurCashGet(kKindParam, 5, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(CashOffset(e), 0x1B9B38u);  // entry 1; entry 0 is never handed out
  EXPECT_EQ(CashIndex(e), 1u);
  e->vCur = 42.5;
  ASSERT_EQ(LetString(&e->oName, "Давление"), 1);
  EXPECT_EQ(CurCashGet(kKindParam | 0x30000000, 5, 0), nullptr);  // another kind is another object
  EXPECT_EQ(CurCashGet(0, 0x30000005, 0), e);                      // the id's kind bits are dropped
  EXPECT_EQ(CurCashGet(kKindParam, 0, 1), nullptr);                // row id 0 would read as a list head

  int code = tk::RunInChild([] {
    if (!Remap()) return 1;
    cashcnf* p = CurCashGet(kKindParam, 5, 0);
    if (!p || p->vCur != 42.5 || Text(p->oName) != "Давление") return 2;
    cashcnf* d = Device(9, "SN-9");
    if (!d || CashIndex(d) != 2) return 3;
    return LetString(&p->oShortName, "P5") == 1 ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
  cashcnf* d = CurCashGet(kKindDevice, 9, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(d->dev.oSerial), "SN-9");
  EXPECT_EQ(Text(e->oShortName), "P5");
  EXPECT_EQ(q->nCash, 3u);
  EXPECT_EQ(KindList(kKindDevice), std::vector<uint32_t>{CashOffset(d)});
}

TEST_F(CashQueTest, DeletedEntryIsAbsentUntilItIsCreatedAgainWithItsOldContents) {
  cashque* q = Map();
  cashcnf* a = CurCashGet(kKindParam, 7, 1);
  cashcnf* b = CurCashGet(kKindParam, 8, 1);
  a->vCur = 1.5;
  EXPECT_EQ(CurCashDel(kKindParam, 7), 1);
  EXPECT_EQ(CurCashDel(kKindParam, 7), 0);
  EXPECT_EQ(CurCashGet(kKindParam, 7, 0), nullptr);
  EXPECT_EQ(KindList(kKindParam), std::vector<uint32_t>{CashOffset(b)});
  EXPECT_EQ(tk::RunInChild([] { return Remap() && !CurCashGet(kKindParam, 7, 0) ? 0 : 1; }), 0);

  // Asked for twice before the loader clears the flag: linked once.
  for (int i = 0; i < 2; ++i) {
    cashcnf* again = CurCashGet(kKindParam, 7, 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(double{again->vCur}, 1.5);  // a copy: packed doubles are 4-aligned
    EXPECT_TRUE(again->flags & kCashDeleted);
  }
  EXPECT_EQ(KindList(kKindParam), (std::vector<uint32_t>{CashOffset(b), CashOffset(a)}));
  EXPECT_EQ(q->nCash, 3u);
}

TEST_F(CashQueTest, DeletingAllOfAKindEmptiesItsList) {
  Map();
  for (uint32_t id = 1; id <= 3; ++id) Device(id, nullptr);
  cashcnf* p = Param(1, 1000, nullptr);
  EXPECT_EQ(CurCashDel(kKindDevice, 0), 1);
  EXPECT_TRUE(KindList(kKindDevice).empty());
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(CurCashGet(kKindDevice, id, 0), nullptr);
  EXPECT_EQ(CurCashGet(kKindParam, 1, 0), p);
  EXPECT_EQ(CurCashDel(0x80000000, 0), 0);
  EXPECT_EQ(CurCashDel(kKindDevice | 5, 0), 0);
}

TEST_F(CashQueTest, DeletingAParameterTakesItOutOfItsDeviceChain) {
  Map();
  cashcnf* d = Device(1, "A");
  for (uint32_t id = 10; id <= 12; ++id) {  // as the loader chains them: at the head
    cashcnf* p = Param(id, 1000 + id, "A", 1);
    p->oDevNext = d->dev.oParams;
    d->dev.oParams = CashOffset(p);
  }
  EXPECT_EQ(Chain(d), (std::vector<uint32_t>{12, 11, 10}));
  CurCashDel(kKindParam, 11);
  EXPECT_EQ(Chain(d), (std::vector<uint32_t>{12, 10}));
  CurCashDel(kKindParam, 12);
  EXPECT_EQ(Chain(d), (std::vector<uint32_t>{10}));
  CurCashDel(kKindParam, 10);
  EXPECT_TRUE(Chain(d).empty());
}

TEST_F(CashQueTest, AFullCacheRefusesNewEntries) {
  MaxObjects = 2;  // three entries, the first never used
  Map();
  EXPECT_TRUE(CurCashGet(kKindParam, 1, 1));
  EXPECT_TRUE(CurCashGet(kKindParam, 2, 1));
  EXPECT_EQ(CurCashGet(kKindParam, 3, 1), nullptr);
  EXPECT_NE(Trace().find("CurCashGet(): CashQue->nCash >= CashQue->szCash (3)"), std::string::npos);
  CurCashDel(kKindParam, 2);
  EXPECT_TRUE(CurCashGet(kKindParam, 2, 1));  // a deleted entry still comes back
}

TEST_F(CashQueTest, StringBlocksAreReusedInPlaceOrTakenAnewBelow) {
  cashque* q = Map();
  cashcnf* e = CurCashGet(kKindParam, 1, 1);
  const uint32_t top = q->oStrTop;
  ASSERT_EQ(LetString(&e->oName, "abcdefg"), 1);  // 7 characters: two words after the header
  EXPECT_EQ(q->oStrTop, top - 12);
  EXPECT_EQ(e->oName, top - 12);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(q) + e->oName),
            (CashOffset(&e->oName) / 4) << 8 | 2);

  ASSERT_EQ(LetString(&e->oName, "abc"), 1);  // shorter: same block, no dust
  EXPECT_EQ(e->oName, top - 12);
  EXPECT_EQ(q->nDust, 0u);
  EXPECT_EQ(Text(e->oName), "abc");

  ASSERT_EQ(LetString(&e->oName, "abcdefgh"), 1);  // longer: new block below
  EXPECT_EQ(q->nDust, 1u);
  EXPECT_EQ(e->oName, top - 12 - 16);
  EXPECT_EQ(Text(e->oName), "abcdefgh");

  const std::string longest(1015, 'x');
  const uint32_t before = q->oStrTop;
  ASSERT_EQ(LetString(&e->oFormula, longest.c_str()), 1);
  EXPECT_EQ(before - q->oStrTop, 1020u);
  EXPECT_EQ(Text(e->oFormula), longest);
  EXPECT_EQ(LetString(&e->oFormula, std::string(1016, 'y').c_str()), 0);  // refused, field unchanged
  EXPECT_EQ(Text(e->oFormula), longest);
  EXPECT_NE(Trace().find("LetString(): недопустимая длина строки"), std::string::npos);

  ASSERT_EQ(LetString(&e->oName, nullptr), 1);
  EXPECT_EQ(e->oName, 0u);
  EXPECT_EQ(q->nDust, 2u);
  EXPECT_EQ(StrCash(0), nullptr);
}

TEST_F(CashQueTest, TheStringAreaGrowsIntoTheEntriesAndARefusedTextLeavesNoDanglingField) {
  MaxObjects = 10;  // 15 entries
  cashque* q = Map();
  cashcnf* e = CurCashGet(kKindParam, 1, 1);
  ASSERT_EQ(LetString(&e->oName, "old"), 1);
  EXPECT_EQ(q->szCash, 14u);  // the first block took the room of the last entry
  const std::string big(1000, 'b');
  int stored = 0;
  for (uint32_t i = 1; i < kAtomSlots && LetString(&q->Atom[i], big.c_str()) == 1; ++i) ++stored;
  EXPECT_GT(stored, 0);
  EXPECT_EQ(q->szCash, q->nCash);
  EXPECT_NE(Trace().find("LetString(): CashQue->nCash >= CashQue->szCash (2)"), std::string::npos);
  EXPECT_EQ(CurCashGet(kKindParam, 2, 1), nullptr);

  // A longer text gives up the old block first; with no room the field is 0.
  EXPECT_EQ(LetString(&e->oName, big.c_str()), 0);
  EXPECT_EQ(e->oName, 0u);
  EXPECT_EQ(StrCash(static_cast<int>(e->oName)), nullptr);
}

TEST_F(CashQueTest, CompactionInAnotherProcessKeepsEveryText) {
  cashque* q = Map();
  std::vector<cashcnf*> entries;
  for (uint32_t id = 1; id <= 40; ++id) {
    cashcnf* e = CurCashGet(kKindParam, id, 1);
    LetString(&e->oName, ("name " + std::to_string(id)).c_str());
    LetString(&e->oFormula, std::string(id * 7, 'f').c_str());
    entries.push_back(e);
  }
  for (uint32_t i = 0; i < entries.size(); i += 3) {
    LetString(&entries[i]->oFormula, nullptr);                                        // freed
    LetString(&entries[i]->oName, ("a longer name " + std::to_string(i + 1)).c_str());  // moved
  }
  const uint32_t dust = q->nDust, top = q->oStrTop;
  uint32_t freedBytes = 0;
  for (uint32_t p = q->oStrTop; p < 0x1B9A5C + 220 * 3000u;) {
    uint32_t h = *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(q) + p);
    if (h < 256) freedBytes += 4 * (h & 0xFF) + 4;
    p += 4 * (h & 0xFF) + 4;
  }
  ASSERT_GT(dust, 20u);

  EXPECT_EQ(tk::RunInChild([] { return Remap() && CheckStrings() == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(q->nDust, 0u);
  EXPECT_EQ(q->oStrTop, top + freedBytes);
  for (uint32_t p = q->oStrTop; p < 0x1B9A5C + 220 * 3000u;) {
    uint32_t h = *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(q) + p);
    ASSERT_GE(h, 256u) << "free block left at " << p;
    p += 4 * (h & 0xFF) + 4;
  }
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const uint32_t id = i + 1;
    if (i % 3 == 0) {
      EXPECT_EQ(Text(entries[i]->oName), "a longer name " + std::to_string(id));
      EXPECT_EQ(entries[i]->oFormula, 0u);
    } else {
      EXPECT_EQ(Text(entries[i]->oName), "name " + std::to_string(id));
      EXPECT_EQ(Text(entries[i]->oFormula), std::string(id * 7, 'f'));
    }
  }
  EXPECT_EQ(CheckStrings(), 1);  // nothing left to do
}

TEST_F(CashQueTest, ABlockThatDoesNotNameItsFieldIsAnIntegrityError) {
  cashque* q = Map();
  cashcnf* e = CurCashGet(kKindParam, 1, 1);
  LetString(&e->oName, "one");
  LetString(&e->oShortName, "two");
  LetString(&e->oName, "a longer one");  // leaves dust for the compaction
  e->oFormula = e->oShortName;           // a second field claims the block
  EXPECT_THROW(
      {
        try {
          LetString(&e->oFormula, "x");
        } catch (const TsError& err) {
          EXPECT_STREQ(err.what(), "LetString(): integrity error");
          throw;
        }
      },
      TsError);
  e->oFormula = 0;
  e->oShortName = e->oName;  // the owner no longer points at its block
  const uint32_t top = q->oStrTop;
  const std::string before(reinterpret_cast<char*>(q) + top, 0x1B9A5C + 220 * 3000u - top);
  EXPECT_EQ(CheckStrings(), 0);
  EXPECT_EQ(q->oStrTop, top);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q) + top, before.size()), before);
  EXPECT_EQ(StrCash(-4), nullptr);
  EXPECT_EQ(StrCash(0x7FFFFFF0), nullptr);
  EXPECT_EQ(StrCash(3), nullptr);
}

TEST_F(CashQueTest, FindByMemIndFindsLoadedLiveParametersAndFollowsNewKeysInEveryProcess) {
  Map();
  cashcnf* a = Param(1, 1500, "123");
  cashcnf* b = Param(2, 1500, "456");
  cashcnf* c = Param(3, 1600, nullptr);
  cashcnf* notLoaded = Param(4, 1700, "123");
  notLoaded->flags2 &= ~kF2Loaded;
  EXPECT_EQ(FindByMemInd(1500, "123"), a);
  EXPECT_EQ(FindByMemInd(1500, "456"), b);
  EXPECT_EQ(FindByMemInd(1500, "789"), nullptr);
  EXPECT_EQ(FindByMemInd(1600, nullptr), c);  // an empty serial field is the empty text
  EXPECT_EQ(FindByMemInd(1600, ""), c);
  EXPECT_EQ(FindByMemInd(1700, "123"), nullptr);
  CurCashDel(kKindParam, 2);
  EXPECT_EQ(FindByMemInd(1500, "456"), nullptr);

  // Another process gives parameter 1 a new key after this one indexed it.
  EXPECT_EQ(tk::RunInChild([] {
              if (!Remap() || !FindByMemInd(1500, "123")) return 1;
              CashSetMemInd(CurCashGet(kKindParam, 1, 0), 2500);
              return FindByMemInd(2500, "123") && !FindByMemInd(1500, "123") ? 0 : 2;
            }),
            0);
  EXPECT_EQ(a->MemInd, 2500u);
  EXPECT_EQ(FindByMemInd(1500, "123"), nullptr);
  EXPECT_EQ(FindByMemInd(2500, "123"), a);
}

TEST_F(CashQueTest, DetectDevIdPrefersTheNamedDeviceThenTheFirstWithTheSerial) {
  Map();
  Device(17, "123");
  Device(18, "999");
  Device(19, "999");
  Device(20, "555");
  CurCashDel(kKindDevice, 20);
  struct Case {
    const char* id;
    const char* serial;
    uint32_t want;
  } cases[] = {
      {"17", "123", 17}, {"17", "999", 18}, {"17", nullptr, 17}, {"21", nullptr, 0}, {nullptr, "999", 18},
      {nullptr, nullptr, 0}, {"20", "555", 0}, {"x", "123", 17}, {"19", "999", 19}, {nullptr, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectDevId(c.id, c.serial), c.want) << (c.id ? c.id : "NULL") << "/" << (c.serial ? c.serial : "NULL");
  }
}

TEST_F(CashQueTest, AProcessWithAnotherMaximumIsRefused) {
  ASSERT_TRUE(Map());
  cashcnf* e = CurCashGet(kKindParam, 1, 1);
  EXPECT_EQ(tk::RunInChild([] {
              CurCashQueFree();
              MaxObjects = 3000;
              if (CurCashQueInit() != 0 || CurCashGet(kKindParam, 1, 0) || CurCashPost(1, 1, 1.0, 0) != 0) return 1;
              return CurCashQueInit() == 0 ? 0 : 2;  // stays refused
            }),
            0);
  const std::string log = LogText();
  EXPECT_NE(log.find("CurCashQueInit(): TesmoraDLL_CashQue holds 2469208 bytes, OBJ=3000 needs 2799208"),
            std::string::npos)
      << log;
  EXPECT_EQ(CurCashGet(kKindParam, 1, 0), e);
}

TEST_F(CashQueTest, LockingWaitsForTheReloadOfALiveMainProcessOnly) {
  cashque* q = Map();
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  tk::Child main([] {
    pause();
    return 0;
  });
  // A later process that was given the main process's id.
  std::unique_ptr<tk::Child> reused = tk::ChildStartedAfter(main.pid());
  ASSERT_TRUE(reused);
  q->bRefreshCash = 1;
  struct Case {
    uint32_t named;  // the process named as the main one
    uint32_t pid;    // the id pidMain holds now
    uint64_t waitedMs;
  } cases[] = {
      {static_cast<uint32_t>(main.pid()), static_cast<uint32_t>(main.pid()), 10000},  // 20 waits of 500 ms, then on
      {0, 0, 0},                                                  // no main thread to serve it
      {ts::CurrentProcessId(), ts::CurrentProcessId(), 0},        // the main process itself
      {static_cast<uint32_t>(main.pid()), static_cast<uint32_t>(reused->pid()), 0},  // not the main process
  };
  for (const Case& c : cases) {
    CashMainSet(c.named);
    q->pidMain = c.pid;
    EXPECT_EQ(CacheServed(), c.waitedMs != 0 || c.pid == ts::CurrentProcessId()) << c.pid;
    const uint64_t t0 = clock.MonotonicMs();
    LockCash();
    EXPECT_EQ(clock.MonotonicMs() - t0, c.waitedMs) << c.pid;
    // A lock holder never waits.
    CashMainSet(static_cast<uint32_t>(main.pid()));
    const uint64_t t1 = clock.MonotonicMs();
    EXPECT_TRUE(CurCashGet(kKindParam, 1, 1));
    EXPECT_EQ(clock.MonotonicMs(), t1);
    UnLockCash();
  }
  q->bRefreshCash = 0;
  CashMainSet(0);
  main.Kill(SIGKILL);
  main.Wait();
}

// A reader asks the main thread to write what waits. However its first long
// ask ended (ran out while the ring moved, gave up on a still ring, or was
// answered late), the process's later asks of the same reading wait no
// longer than what is left of that ask's bound, and not at all once it is
// spent, even when the first ask is served right after it gave up. An
// answered ask never makes a later read return at once while time is left,
// and a read that did not wait is told so, not that the server did not
// answer.
TEST_F(CashQueTest, AProcessWaitsForABusyServerOnceHoweverItsFirstAskEnded) {
  cashque* q = Map();
  LookedAt clock;
  ts::ScopedClock scoped(&clock);
  tk::Child main([] {
    pause();
    return 0;
  });
  CashMainSet(static_cast<uint32_t>(main.pid()));
  cashstoreask* a = CashStoreAsk();
  a->waiting = 1;
  auto ask = [&](bool moving, uint64_t serveAt) { return AskOnce(clock, q, a, moving, serveAt); };
  auto serve = [&] { std::atomic_ref<uint32_t>(a->served).store(a->asked); };
  // Ran out at its bound, served right after: the next ask does not wait.
  Ask first = ask(true, 0);
  EXPECT_FALSE(first.answered);
  EXPECT_GE(first.waitedMs, kStoreAskMaxMs);
  serve();
  Ask next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_FALSE(next.asked);
  EXPECT_LE(next.waitedMs, 100u);
  clock.Advance(kStoreAskCoverMs);
  // Gave up on a still ring after a second, served right after: the next
  // ask waits out what is left of the first one's bound, then none waits.
  first = ask(false, 0);
  EXPECT_FALSE(first.answered);
  EXPECT_GE(first.waitedMs, kStoreAskQuietMs);
  EXPECT_LT(first.waitedMs, kStoreAskQuietMs + 200);
  serve();
  next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_TRUE(next.asked);
  EXPECT_GE(first.waitedMs + next.waitedMs, kStoreAskMaxMs);
  EXPECT_LE(first.waitedMs + next.waitedMs, kStoreAskMaxMs + 200);
  serve();
  next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_FALSE(next.asked);
  clock.Advance(kStoreAskCoverMs);
  // Answered late: the asks after it ask again and get the new values,
  // waiting for what is left of the bound.
  first = ask(true, 2000);
  EXPECT_TRUE(first.answered);
  const Ask second = ask(true, 500);
  EXPECT_TRUE(second.answered);
  EXPECT_TRUE(second.asked);
  EXPECT_EQ(second.told, nullptr);
  next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_TRUE(next.asked);
  EXPECT_STREQ(next.told, kStoreAskUnanswered);
  EXPECT_LE(first.waitedMs + second.waitedMs + next.waitedMs, kStoreAskMaxMs + 300);
  serve();
  clock.Advance(kStoreAskCoverMs);
  // The bound spent by asks that were answered: a read that does not wait
  // is told that it did not wait, not that the server did not answer.
  first = ask(true, kStoreAskMaxMs);
  EXPECT_TRUE(first.answered);
  next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_FALSE(next.asked);
  EXPECT_STREQ(next.told, kStoreAskNotWaited);
  clock.Advance(kStoreAskCoverMs);
  // The reading goes on while its reads follow each other: each read moves
  // the cover on, and the bound stays the reading's.
  first = ask(true, 3000);
  EXPECT_TRUE(first.answered);
  clock.Advance(kStoreAskCoverMs - 1000);
  next = ask(true, 100);
  EXPECT_TRUE(next.answered);
  EXPECT_TRUE(next.asked);
  clock.Advance(kStoreAskCoverMs - 1000);
  next = ask(true, 0);
  EXPECT_FALSE(next.answered);
  EXPECT_TRUE(next.asked);
  EXPECT_LE(first.waitedMs + next.waitedMs, kStoreAskMaxMs);
  serve();
  // Once the cover is past, an ask waits again (and is answered).
  clock.Advance(kStoreAskCoverMs);
  next = ask(true, 500);
  EXPECT_TRUE(next.answered);
  EXPECT_TRUE(next.asked);
  a->waiting = 0;
  CashMainSet(0);
  main.Kill(SIGKILL);
  main.Wait();
}

// A poll's wait for what its sessions handed over (CurCashAwaitFiled) is
// served only by a main thread that filed it: with values waiting and no
// server alive to write them, before the wait or dying while it is waited
// for, the wait says they were not filed; one served says they were.
TEST_F(CashQueTest, APollsWaitForItsValuesIsFiledOnlyByALiveServer) {
  cashque* q = Map();
  cashstoreask* a = CashStoreAsk();
  enum Server { kNone, kDiesMeanwhile, kServes };
  const struct {
    const char* name;
    Server server;
    uint32_t posts, waiting;
    int want;
  } cases[] = {
      {"posts wait, no server", kNone, 3, 0, 0},
      {"blocks wait, no server", kNone, 0, 1, 0},
      {"posts wait, the server dies during the wait", kDiesMeanwhile, 3, 1, 0},
      {"posts wait, the server files them", kServes, 3, 1, 1},
      {"nothing waits, no server", kNone, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tk::Child> main;
    if (c.server != kNone) {
      main = std::make_unique<tk::Child>([] {
        pause();
        return 0;
      });
      CashMainSet(static_cast<uint32_t>(main->pid()));
    } else {
      CashMainSet(0);
    }
    // The poll's own values: placed by this process.
    if (c.posts || c.waiting) {
      ASSERT_EQ(CurCashPost(0x77, 1, 1.0, 0), 1);
    }
    std::atomic_ref<uint32_t>(q->nPost).store(c.posts);
    std::atomic_ref<uint32_t>(a->waiting).store(c.waiting);
    const uint32_t asked = std::atomic_ref<uint32_t>(a->asked).load();
    // The server's side: once the ask is made, it dies or serves it.
    std::thread server([&] {
      if (c.server == kNone) return;
      while (std::atomic_ref<uint32_t>(a->asked).load() == asked) std::this_thread::yield();
      if (c.server == kDiesMeanwhile) {
        main->Kill(SIGKILL);
        main->Wait();
      } else {
        std::atomic_ref<uint32_t>(a->served).store(std::atomic_ref<uint32_t>(a->asked).load());
        ts::WordWake(&a->served);
      }
    });
    EXPECT_EQ(CurCashAwaitFiled(), c.want);
    server.join();
    CashMainSet(0);
    std::atomic_ref<uint32_t>(q->nPost).store(0);
    std::atomic_ref<uint32_t>(a->waiting).store(0);
  }
}

// A poll that placed nothing since its last filed wait (its devices gave no
// value) does not wait for a server busy with other programs' posts and
// blocks, one that files nothing meanwhile: none of its own waits.
TEST_F(CashQueTest, APollThatPlacedNothingDoesNotWaitForOtherProgramsValues) {
  cashque* q = Map();
  cashstoreask* a = CashStoreAsk();
  tk::Child main([] {
    pause();
    return 0;
  });
  CashMainSet(static_cast<uint32_t>(main.pid()));
  // A poll before: its value placed and filed.
  ASSERT_EQ(CurCashPost(0x77, 1, 1.0, 0), 1);
  const uint32_t asked = std::atomic_ref<uint32_t>(a->asked).load();
  std::thread server([&] {
    while (std::atomic_ref<uint32_t>(a->asked).load() == asked) std::this_thread::yield();
    std::atomic_ref<uint32_t>(a->served).store(std::atomic_ref<uint32_t>(a->asked).load());
    ts::WordWake(&a->served);
  });
  EXPECT_EQ(CurCashAwaitFiled(), 1);
  server.join();
  // Other programs' posts and blocks wait; this process placed none since.
  std::atomic_ref<uint32_t>(q->nPost).store(kPostHigh);
  std::atomic_ref<uint32_t>(a->waiting).store(1);
  const uint32_t before = std::atomic_ref<uint32_t>(a->asked).load();
  EXPECT_EQ(CurCashAwaitFiled(), 1);
  EXPECT_EQ(std::atomic_ref<uint32_t>(a->asked).load(), before) << "asked the busy server";
  CashMainSet(0);
  std::atomic_ref<uint32_t>(q->nPost).store(0);
  std::atomic_ref<uint32_t>(a->waiting).store(0);
  main.Kill(SIGKILL);
  main.Wait();
}

// After a busy spell a reader that reads every 2 s is not told that the
// server did not answer by reads that did not ask; once the ring is short
// again its next read asks and finds its values. A reading that no busy ring
// began (the server slow to write) ends after its length: a read asks again.
TEST_F(CashQueTest, AReaderOfEveryFewSecondsIsServedAgainAfterABusySpell) {
  cashque* q = Map();
  LookedAt clock;
  ts::ScopedClock scoped(&clock);
  tk::Child main([] {
    pause();
    return 0;
  });
  CashMainSet(static_cast<uint32_t>(main.pid()));
  cashstoreask* a = CashStoreAsk();
  a->waiting = 1;
  auto serve = [&] { std::atomic_ref<uint32_t>(a->served).store(a->asked); };
  for (const bool busy : {true, false}) {
    const char* what = busy ? "busy ring" : "slow writes";
    q->nPost = busy ? kPostHigh : 0;
    const Ask first = AskOnce(clock, q, a, true, 0);
    EXPECT_FALSE(first.answered) << what;
    EXPECT_STREQ(first.told, kStoreAskUnanswered) << what;
    // Reads every 2 s: none asks, none is told the server did not answer.
    for (int i = 0; i < 8; ++i) {
      clock.Advance(2000);
      const Ask r = AskOnce(clock, q, a, true, 0);
      EXPECT_FALSE(r.asked) << what << " " << i;
      EXPECT_LE(r.waitedMs, 100u) << what << " " << i;
      EXPECT_STREQ(r.told, kStoreAskNotWaited) << what << " " << i;
    }
    serve();
    q->nPost = 0;  // the ring is short again
    // The busy ring's reader asks at its next read; the other within the
    // reading's length.
    int reads = 0;
    Ask r{};
    do {
      clock.Advance(2000);
      r = AskOnce(clock, q, a, true, 100);
      ++reads;
    } while (!r.asked && reads < 5);
    EXPECT_TRUE(r.asked) << what;
    EXPECT_TRUE(r.answered) << what;
    EXPECT_EQ(r.told, nullptr) << what;
    if (busy)
      EXPECT_EQ(reads, 1);
    else
      EXPECT_LE(reads, 3);
    serve();
    clock.Advance(kStoreAskReadingMs);
  }
  a->waiting = 0;
  CashMainSet(0);
  main.Kill(SIGKILL);
  main.Wait();
}

TEST_F(CashQueTest, MappingHandsScreenLinesToTheCache) {
  Map();
  Send2SMsg("QMSG=\"x\"");
  std::string line;
  EXPECT_TRUE(CashSMsgTake(&line));
  EXPECT_FALSE(SMsgTakeLocal(line));
  CurCashQueFree();
}

TEST_F(CashQueTest, ChangedEntriesAreKeptSortedOnce) {
  Map();
  cashcnf* e[4];
  for (uint32_t i = 0; i < 4; ++i) e[i] = CurCashGet(kKindParam, i + 1, 1);
  for (int i : {2, 0, 3, 0, 2, 1}) AddNewCur(e[i]);
  ASSERT_EQ(nNewCur, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pNewCur[i], CashOffset(e[i]));
  for (uint32_t id = 5; id < 300; ++id) AddNewCur(CurCashGet(kKindParam, id, 1));  // grows past 100
  EXPECT_EQ(nNewCur, 299);
  EXPECT_TRUE(std::is_sorted(pNewCur, pNewCur + nNewCur));
  FreeNewCur();
  EXPECT_EQ(nNewCur, 0);
}

TEST_F(CashQueTest, ACacheFileWithoutRoomIsRefusedAndPostsCrashNoProcess) {
  // A data path on a file system smaller than the cache: a file with holes
  // would be mapped, and the first write into a hole would end the process
  // with SIGBUS. It needs a mount of its own.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string small = dir_.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  const int code = tk::RunInChild([small] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) return 11;
    CurCashQueFree();
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", small.c_str());
    mkdir((small + "/Logs").c_str(), 0755);
    const int mapped = CurCashQueInit();
    // Writes all over the cache: a post, then an entry (past the first half megabyte).
    const int posted = CurCashPost(kPostArchive | 1, 1, 1.0, 0);
    const bool entry = CurCashGet(kKindParam, 1, 1) != nullptr;
    return mapped == 0 && posted == 0 && !entry ? 0 : 1;
  });
  if (code == 10 || code == 11) GTEST_SKIP() << "no mount namespace here (" << code << ")";
  EXPECT_EQ(code, 0) << "128 + SIGBUS is " << 128 + SIGBUS;
}

}  // namespace
