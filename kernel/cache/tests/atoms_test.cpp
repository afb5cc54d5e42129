#include "cache/Atoms.h"

#include <string>

#include "tests/CashFixture.h"
#include "base/SMsg.h"
#include "cache/SMsgRing.h"
#include "cache/PostRing.h"

namespace {

using CashAtomsTest = CashTest;

std::string Name(uint16_t atom) {
  char buf[1100];
  MyGetAtomName(atom, buf, sizeof buf);
  return buf;
}

TEST_F(CashAtomsTest, TextsAreStoredReadReplacedAndFreed) {
  cashque* q = Map();
  uint16_t a = MyAddAtom("EXIT=1");
  ASSERT_EQ(a, 1);
  char buf[8] = "zzzzzzz";
  EXPECT_EQ(MyGetAtomName(a, buf, 4), 3u);
  EXPECT_STREQ(buf, "EXI");
  EXPECT_EQ(MyGetAtomName(a, buf, 0), 0u);  // no room: nothing written
  EXPECT_STREQ(buf, "EXI");

  const uint32_t block = q->Atom[a];
  EXPECT_EQ(MySetAtom(a, "EXIT=0 TEXT=\"a longer answer\""), a);  // moved to a new block
  EXPECT_NE(q->Atom[a], block);
  EXPECT_EQ(q->nDust, 1u);
  EXPECT_EQ(Name(a), "EXIT=0 TEXT=\"a longer answer\"");

  EXPECT_EQ(MySetAtom(2, "free"), 2);  // a free slot stays free
  EXPECT_EQ(q->Atom[2], 0u);
  EXPECT_EQ(MySetAtom(a, std::string(1016, 'x').c_str()), 0);
  EXPECT_NE(Trace().find("MySetAtom(,'xxxx"), std::string::npos);

  EXPECT_EQ(MyDeleteAtom(a), 0);
  EXPECT_EQ(q->Atom[a], 0u);
  std::strcpy(buf, "keep");
  EXPECT_EQ(MyGetAtomName(a, buf, sizeof buf), 0u);  // free slot: empty text
  EXPECT_STREQ(buf, "");

  struct Case {
    uint16_t atom;
  } outside[] = {{0}, {8192}, {9000}};
  for (const Case& c : outside) {
    std::strcpy(buf, "keep");
    EXPECT_EQ(MyGetAtomName(c.atom, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(MySetAtom(c.atom, "x"), 0);
    EXPECT_EQ(MyDeleteAtom(c.atom), c.atom);
  }
  EXPECT_EQ(MyAddAtom(std::string(1016, 'x').c_str()), 0);
  EXPECT_EQ(q->iAtomLast, 1u);
}

TEST_F(CashAtomsTest, IdsRotateThroughTheTableAndAFullTableIsReported) {
  cashque* q = Map();
  for (uint32_t i = 1; i < kAtomSlots; ++i) ASSERT_EQ(MyAddAtom(std::to_string(i).c_str()), i);
  EXPECT_EQ(MyAddAtom("one too many"), 0);
  EXPECT_NE(Trace().find("MyAddAtom('one too many') error"), std::string::npos);
  EXPECT_EQ(q->iAtomLast, 8191u);

  EXPECT_EQ(MyDeleteAtom(17), 0);
  EXPECT_EQ(MyAddAtom("again"), 17);
  EXPECT_EQ(Name(17), "again");
  EXPECT_EQ(MyDeleteAtom(17), 0);  // the id handed out last is free again: found too
  EXPECT_EQ(MyAddAtom("last"), 17);
  EXPECT_EQ(Name(8191), "8191");
}

TEST_F(CashAtomsTest, AnAtomMadeInOneProcessIsAnsweredInAnother) {
  Map();
  uint16_t a = MyAddAtom("CMD=1");
  ASSERT_NE(a, 0);
  int code = tk::RunInChild([a] {
    if (!Remap() || Name(a) != "CMD=1") return 1;
    return MySetAtom(a, "EXIT=5") == a ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Name(a), "EXIT=5");
  EXPECT_EQ(MyDeleteAtom(a), 0);
}

// At its start the main thread frees the atoms given up whose post no
// longer waits in the ring (an earlier main thread took it and ended before
// it answered); one whose post still waits is freed as that post is taken.
TEST_F(CashAtomsTest, AtomsGivenUpAreFreedAtAStartOnlyWhenNoPendingPostNamesThem) {
  Map();
  const uint16_t posted = MyAddAtom("NEWDEV=1");
  cashval v;
  v.lo = posted;
  v.hi = 1;
  ASSERT_EQ(CurCashPost2(kPostString, 0, v, 0), 1);
  const uint16_t taken = MyAddAtom("NEWDEV=2");
  const uint16_t waiting = MyAddAtom("NEWDEV=3");
  char buf[16];
  EXPECT_EQ(MyGiveUpAtom(posted, buf, sizeof buf), AtomGiveUp::kLeft);
  EXPECT_EQ(MyGiveUpAtom(taken, buf, sizeof buf), AtomGiveUp::kLeft);
  EXPECT_EQ(Name(posted), kAtomGivenUp);
  // Command-line posts whose id lies past the table name no atom (they are
  // carried out as lines that cannot be read).
  for (uint32_t past : {0x2000u, 0xFFFFu}) {
    cashval b;
    b.lo = past;
    b.hi = 1;
    ASSERT_EQ(CurCashPost2(kPostString, 0, b, 0), 1);
  }
  EXPECT_EQ(FreeGivenUpAtoms(), 1u);
  EXPECT_EQ(Name(posted), kAtomGivenUp);
  EXPECT_EQ(Name(taken), "");
  EXPECT_EQ(Name(waiting), "NEWDEV=3");
  EXPECT_EQ(FreeGivenUpAtoms(), 0u);
}

TEST_F(CashAtomsTest, ScreenMessagesTravelThroughTheSharedRing) {
  cashque* q = Map();
  EXPECT_EQ(tk::RunInChild([] {
              if (!Remap()) return 1;
              return Send2SMsg("SMSG=\"x\" OID=5") == 1 && Send2SMsg("VMSG=NULL TID=1") == 1 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(q->nSMsg, 2u);
  std::string line;
  ASSERT_TRUE(CashSMsgTake(&line));
  EXPECT_EQ(line, "SMSG=\"x\" OID=5");
  ASSERT_TRUE(CashSMsgTake(&line));
  EXPECT_EQ(line, "VMSG=NULL TID=1");
  EXPECT_FALSE(CashSMsgTake(&line));
  EXPECT_EQ(q->nSMsg, 0u);
  for (uint32_t i = 1; i < kAtomSlots; ++i) EXPECT_EQ(q->Atom[i], 0u) << i;  // every atom freed
}

TEST_F(CashAtomsTest, AFullScreenRingDropsTheOldestLine) {
  cashque* q = Map();
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(Send2SMsg(("line " + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(q->nSMsg, 1023u);
  int atoms = 0;
  for (uint32_t i = 1; i < kAtomSlots; ++i) atoms += q->Atom[i] != 0;
  EXPECT_EQ(atoms, 1023);  // the dropped lines' atoms are gone
  std::string line;
  ASSERT_TRUE(CashSMsgTake(&line));
  EXPECT_EQ(line, "line 77");
  int taken = 1;
  while (CashSMsgTake(&line)) ++taken;
  EXPECT_EQ(taken, 1023);
  EXPECT_EQ(line, "line 1099");
}

}  // namespace
