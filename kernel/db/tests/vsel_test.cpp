// Object-id selection sets.
#include "db/vsel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TsError.h"

namespace {

// Ids on both sides of a byte boundary and one past the limit all answer 0; unlike Set, Test does
// not throw.
TEST(Vsel, EmptySetHoldsNothing) {
  vsel s;
  for (uint32_t id : {0u, 1u, 7u, 8u, kVselMaxId, kVselMaxId + 1}) EXPECT_EQ(s.Test(id), 0) << id;
  EXPECT_EQ(s.Next(0), 0u);
}

TEST(Vsel, SetRaisesTheTopAndTestStopsThere) {
  vsel s;
  s.Set(5);
  // Adding a lower id after a higher one must leave the top at 5.
  s.Set(3);
  EXPECT_EQ(s.Storage()->top, 5u);
  EXPECT_NE(s.Test(3), 0);
  EXPECT_NE(s.Test(5), 0);
  EXPECT_EQ(s.Test(4), 0);
  // Above the top the bitmap is not looked at.
  s.Storage()->bits[0] |= 0x80 >> 6;
  // The line above set the bit of id 6 by hand (0x80 >> 6 is 0x02), but the top is still 5.
  EXPECT_EQ(s.Test(6), 0);
}

TEST(Vsel, BitOrderAndLimits) {
  vsel s;
  s.Set(8);
  EXPECT_EQ(s.Storage()->bits[0], 0);
  EXPECT_EQ(s.Storage()->bits[1], 0x80);
  s.Set(kVselMaxId);
  EXPECT_NE(s.Test(kVselMaxId), 0);
  // kVselMaxId & 7 is 7, so the last id uses the lowest bit of its byte.
  EXPECT_EQ(s.Storage()->bits[kVselMaxId / 8], 0x01);

  // A copy of the whole storage shows that a refused Set changes neither the bitmap nor the top.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(s.Storage()),
                              reinterpret_cast<uint8_t*>(s.Storage()) + sizeof(selctr));
  try {
    s.Set(kVselMaxId + 1);
    FAIL() << "no throw";
  } catch (const TsError& e) {
    EXPECT_STREQ(e.what(), "vsel.Set() error");
  }
  EXPECT_EQ(std::memcmp(before.data(), s.Storage(), sizeof(selctr)), 0);
}

TEST(Vsel, BorrowedStorageAndWalk) {
  auto storage = std::make_unique<selctr>();
  std::memset(storage.get(), 0, sizeof(selctr));
  {
    vsel s(storage.get());
    // The ids cover neighbouring bytes, the first bit of a byte, a long empty stretch and the
    // upper limit.
    for (uint32_t id : {2u, 9u, 64u, 4000u, kVselMaxId}) s.Set(id);
  }
  // The set wrote into the caller's storage and left it alone.
  EXPECT_EQ(storage->top, kVselMaxId);
  vsel s(storage.get());
  std::vector<uint32_t> ids;
  for (uint32_t id = s.Next(0); id; id = s.Next(id)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 9, 64, 4000, kVselMaxId}));

  // A filled-in top beyond the bitmap reads nothing outside it.
  storage->top = 0xFFFFFFFF;
  EXPECT_EQ(s.Test(0x7FFFFFFF), 0);
  EXPECT_EQ(s.Next(kVselMaxId), 0u);
}

}  // namespace
