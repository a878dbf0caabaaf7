// A pool hands out its 10240 bytes front to back, exactly as asked, and takes
// them back all at once.
#include <gtest/gtest.h>

#include <algorithm>

#include "MemoryPool.h"

namespace {

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override { pool.CLEARPOOL(); }
  MEMORYPOOL pool;
};

TEST_F(PoolTest, NewPoolIsZeroedAndUnowned) {
  ASSERT_NE(pool.BLOCK, nullptr);
  EXPECT_EQ(pool.OWNERID, 0u);
  EXPECT_EQ(pool.OFFSET, 0u);
  EXPECT_TRUE(std::all_of(pool.BLOCK, pool.BLOCK + MEMORYPOOL::kBlockBytes,
                          [](unsigned char b) { return b == 0; }));
}

TEST_F(PoolTest, PiecesLieBackToBackUntilTheBlockIsFull) {
  for (int i = 0; i < 426; ++i) {
    ASSERT_EQ(pool.GETTEMPMEMORY(24), pool.BLOCK + 24 * i) << "request " << i;
  }
  EXPECT_EQ(pool.GETTEMPMEMORY(24), nullptr);             // 10224 + 24 > 10240
  EXPECT_EQ(pool.OFFSET, 10224u);                         // a refusal changes nothing
  EXPECT_EQ(pool.GETTEMPMEMORY(16), pool.BLOCK + 10224);  // ends exactly at 10240
  EXPECT_EQ(pool.GETTEMPMEMORY(1), nullptr);
}

TEST_F(PoolTest, SizesAtTheLimits) {
  struct Case {
    size_t first, second;
    bool second_fits;
  };
  for (const Case& c :
       {Case{0, 1, true}, Case{10240, 1, false}, Case{10241, 10240, true}, Case{5120, 5120, true},
        Case{5120, 5121, false}, Case{1, SIZE_MAX, false}}) {
    pool.FREEALLTEMPMEMORY();
    unsigned char* first = pool.GETTEMPMEMORY(c.first);
    EXPECT_EQ(first != nullptr, c.first > 0 && c.first <= 10240) << c.first;
    EXPECT_EQ(pool.GETTEMPMEMORY(c.second) != nullptr, c.second_fits)
        << c.first << " then " << c.second;
  }
}

TEST_F(PoolTest, ThirtyTwoByteRecordsFitThreeHundredAndTwentyTimes) {
  int taken = 0;
  while (pool.GETTEMPMEMORY(32) != nullptr) ++taken;
  EXPECT_EQ(taken, 320);
}

TEST_F(PoolTest, ResetStartsOverAndKeepsTheBytes) {
  unsigned char* first = pool.GETTEMPMEMORY(3);
  first[0] = 'x';
  EXPECT_EQ(pool.GETTEMPMEMORY(5), first + 3);  // odd sizes are not rounded
  pool.FREEALLTEMPMEMORY();
  EXPECT_EQ(pool.GETTEMPMEMORY(1), first);
  EXPECT_EQ(first[0], 'x');
}

TEST_F(PoolTest, AlignedRequestsSkipToTheBoundary) {
  ASSERT_EQ(pool.GETTEMPMEMORY(3), pool.BLOCK);
  EXPECT_EQ(pool.GETTEMPMEMORYALIGNED(32, 8), pool.BLOCK + 8);
  EXPECT_EQ(pool.OFFSET, 40u);
  pool.OFFSET = 10233;
  EXPECT_EQ(pool.GETTEMPMEMORYALIGNED(1, 8), nullptr);  // the boundary is the end
  EXPECT_EQ(pool.OFFSET, 10233u);
}

TEST(PoolWithoutBlock, RefusesEverything) {
  MEMORYPOOL pool;
  pool.CLEARPOOL();
  pool.BLOCK = nullptr;
  EXPECT_EQ(pool.GETTEMPMEMORY(1), nullptr);
  EXPECT_EQ(pool.GETTEMPMEMORYALIGNED(1, 8), nullptr);
}

}  // namespace
