#include "SharedSection.h"

#include <gtest/gtest.h>

#include "SharedMemory.h"
#include "TestKit.h"

namespace {

TEST(SharedSection, OnePerInstanceZeroAtFirstAndSharedWithOtherProcesses) {
  tk::ShmScope scope;
  TsSharedSection* s0 = ts::AttachSharedSection(0);
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(ts::AttachSharedSection(0), s0);
  TsSharedSection* s1 = ts::AttachSharedSection(1);
  ASSERT_NE(s1, nullptr);
  EXPECT_NE(s1, s0);
  EXPECT_EQ(s0->TsProcessCounter, 0);
  EXPECT_EQ(s0->StartTime, 0u);
  s0->MainPID = 1234;
  EXPECT_EQ(s1->MainPID, 0u);
  // A process that maps it by name (not through the fork) sees the same bytes.
  EXPECT_EQ(tk::RunInChild([] {
              auto shm = ts::SharedMemory::Open("TesmoraDLL_Shared0", nullptr, nullptr);
              return shm && static_cast<TsSharedSection*>(shm->data())->MainPID == 1234 ? 0 : 1;
            }),
            0);
}

}  // namespace
