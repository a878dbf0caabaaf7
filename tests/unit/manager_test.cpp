// The manager gives each thread its own pool, grows its table by doubling, and
// never lets two threads' memory overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <thread>
#include <vector>

#include "memorymanager.h"
#include "platform.h"

namespace {

// Runs `body` on a thread of its own and waits for it.
template <class F>
void OnNewThread(F body) {
  std::thread t(body);
  t.join();
}

TEST(ManagerTest, FirstRequestOwnsSlotZero) {
  MEMORYMANAGER manager;
  ASSERT_EQ(manager.POOLSLOTS, 4);
  EXPECT_EQ(manager.POOLCOUNT, 0);
  unsigned char* first = manager.THREAD_GETTEMPMEMORY(24);
  EXPECT_EQ(manager.POOLCOUNT, 1);
  EXPECT_EQ(manager.SLOT(0)->OWNERID, GetCurrentThreadId());
  EXPECT_EQ(first, manager.SLOT(0)->BLOCK);
  EXPECT_EQ(manager.THREAD_GETTEMPMEMORY(8), first + 24);
}

TEST(ManagerTest, ThreadsGetDistinctPoolsAndResetOnlyTheirOwn) {
  MEMORYMANAGER manager;
  unsigned char* mine = manager.THREAD_GETTEMPMEMORY(100);
  unsigned char* theirs = nullptr;
  OnNewThread([&] {
    theirs = manager.THREAD_GETTEMPMEMORY(100);
    manager.THREAD_FREEALLTEMPMEMORY();
  });
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(manager.POOLCOUNT, 2);
  EXPECT_EQ(theirs, manager.SLOT(1)->BLOCK);
  EXPECT_EQ(manager.SLOT(1)->OFFSET, 0u);    // the other thread reset its own
  EXPECT_EQ(manager.SLOT(0)->OFFSET, 100u);  // and left ours alone
  EXPECT_EQ(manager.THREAD_GETTEMPMEMORY(1), mine + 100);
}

// Threads that stay alive until the end, so that the system cannot hand an
// ended thread's identifier to the next one; each makes its request in turn.
class LiveThreads {
 public:
  ~LiveThreads() {
    release_.count_down();
    for (auto& t : threads_) t.join();
  }
  template <class F>
  void RunOnNew(F body) {
    std::latch done(1);
    threads_.emplace_back([this, &done, body] {
      body();
      done.count_down();
      release_.wait();
    });
    done.wait();
  }

 private:
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

TEST(ManagerTest, GrowthKeepsEarlierPoolsWhereTheyWere) {
  MEMORYMANAGER manager;
  LiveThreads threads;
  std::vector<unsigned char*> blocks;
  std::vector<MEMORYPOOL*> pools;
  manager.THREAD_GETTEMPMEMORY(10);
  for (int t = 1; t < 9; ++t) {
    threads.RunOnNew([&manager, t] { manager.THREAD_GETTEMPMEMORY(static_cast<size_t>(10 + t)); });
    if (t == 3) {
      EXPECT_EQ(manager.POOLSLOTS, 4);
      for (int i = 0; i < 4; ++i) {
        pools.push_back(manager.SLOT(i));
        blocks.push_back(manager.SLOT(i)->BLOCK);
      }
    }
    if (t == 4) {
      EXPECT_EQ(manager.POOLSLOTS, 8);  // the fifth thread
    }
  }
  EXPECT_EQ(manager.POOLSLOTS, 16);  // the ninth thread
  EXPECT_EQ(manager.POOLCOUNT, 9);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(manager.SLOT(i), pools[static_cast<size_t>(i)]);
    EXPECT_EQ(manager.SLOT(i)->BLOCK, blocks[static_cast<size_t>(i)]);
    EXPECT_EQ(manager.SLOT(i)->OFFSET, static_cast<size_t>(10 + i));
  }
  EXPECT_EQ(manager.THREAD_GETTEMPMEMORY(1), blocks[0] + 10);  // goes on where it stopped
  for (int i = manager.POOLCOUNT; i < manager.POOLSLOTS; ++i) {
    EXPECT_EQ(manager.SLOT(i)->OWNERID, 0u);
    EXPECT_NE(manager.SLOT(i)->BLOCK, nullptr);  // every slot carries its block
  }
}

TEST(ManagerTest, ResetOnAFreshThreadOnlyGivesItAPool) {
  MEMORYMANAGER manager;
  manager.THREAD_GETTEMPMEMORY(5);
  OnNewThread([&] { manager.THREAD_FREEALLTEMPMEMORY(); });
  EXPECT_EQ(manager.POOLCOUNT, 2);
  EXPECT_EQ(manager.SLOT(1)->OFFSET, 0u);
  EXPECT_EQ(manager.SLOT(0)->OFFSET, 5u);
}

TEST(ManagerTest, AFullPoolRefusesUntilReset) {
  MEMORYMANAGER manager;
  ASSERT_NE(manager.THREAD_GETTEMPMEMORY(10240), nullptr);
  EXPECT_EQ(manager.THREAD_GETTEMPMEMORY(1), nullptr);
  OnNewThread([&] { EXPECT_NE(manager.THREAD_GETTEMPMEMORY(1), nullptr); });
  manager.THREAD_FREEALLTEMPMEMORY();
  EXPECT_NE(manager.THREAD_GETTEMPMEMORY(1), nullptr);
}

// Many threads at once: creating pools, growing the table and taking memory
// race; every piece must be the thread's own (ThreadSanitizer watches the rest).
TEST(ManagerTest, ConcurrentThreadsNeverShareMemory) {
  constexpr int kThreads = 32;
  constexpr int kRounds = 200;
  MEMORYMANAGER manager;
  std::barrier start(kThreads);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto mark = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<unsigned char*> pieces;
        while (unsigned char* p = manager.THREAD_GETTEMPMEMORY(64)) {
          std::fill(p, p + 64, mark);
          pieces.push_back(p);
        }
        if (pieces.size() != 160) faults.fetch_add(1);
        for (unsigned char* p : pieces) {
          if (std::any_of(p, p + 64, [&](unsigned char b) { return b != mark; })) {
            faults.fetch_add(1);
          }
        }
        manager.THREAD_FREEALLTEMPMEMORY();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(manager.POOLCOUNT, kThreads);
  EXPECT_EQ(manager.POOLSLOTS, 32);
}

// Waves of threads through the process-wide manager: each wave's threads start
// together, take and reset memory thousands of times, and end, and the next
// wave comes (the system may give them identifiers of threads that ended).
TEST(ManagerTest, ThreadsComeAndGoThroughTheSharedManager) {
  constexpr int kWaves = 6;
  constexpr int kThreads = 32;
  constexpr int kRounds = 40;  // of 160 requests and one reset each
  std::atomic<int> faults{0};
  for (int wave = 0; wave < kWaves; ++wave) {
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const auto mark = static_cast<unsigned char>(wave * kThreads + t);
        for (int round = 0; round < kRounds; ++round) {
          FREEALLTEMPMEMORY();
          std::vector<unsigned char*> pieces;
          while (unsigned char* p = GETTEMPMEMORY(64)) {
            std::fill(p, p + 64, mark);
            pieces.push_back(p);
          }
          for (unsigned char* p : pieces) {
            if (std::any_of(p, p + 64, [&](unsigned char b) { return b != mark; })) {
              faults.fetch_add(1);
            }
          }
          if (pieces.size() != 160) faults.fetch_add(1);
        }
        FREEALLTEMPMEMORY();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(faults.load(), 0);
}

// The process-wide manager: created once even when threads race to be first.
// A pool whose block could not be had is never remembered as usable: every
// request, through every road in, looks it up again and is refused, and the
// pool's offset never moves.
TEST(ManagerTest, APoolWithoutItsBlockRefusesEveryRequest) {
  OnNewThread([] {
    MEMORYPOOL* pool = MEMORYMANAGER::GETMANAGER()->GETMEMORYPOOL(GetCurrentThreadId());
    ASSERT_NE(pool, nullptr);
    unsigned char* block = pool->BLOCK;
    pool->BLOCK = nullptr;  // as when the heap had no block for it
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(GETTEMPMEMORY(8), nullptr) << i;
      EXPECT_EQ(GETTEMPMEMORYALIGNED(24, 8), nullptr) << i;
    }
    FREEALLTEMPMEMORY();
    EXPECT_EQ(GETTEMPMEMORY(8), nullptr);
    EXPECT_EQ(pool->OFFSET, 0u);
    pool->BLOCK = block;
  });
}

TEST(ManagerTest, SingletonIsOneForAllThreads) {
  constexpr int kThreads = 16;
  std::vector<MEMORYMANAGER*> seen(kThreads);
  std::vector<std::thread> threads;
  std::barrier start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<size_t>(t)] = MEMORYMANAGER::GETMANAGER();
      FREEALLTEMPMEMORY();
      EXPECT_NE(GETTEMPMEMORY(8), nullptr);
      FREEALLTEMPMEMORY();
    });
  }
  for (auto& t : threads) t.join();
  for (MEMORYMANAGER* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(GETTEMPMEMORY(0), nullptr);
}

}  // namespace
