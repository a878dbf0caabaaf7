// The command line's time limit as the thread that starts formulas sees it: once the
// deadline has passed, checkDeadline() returns only after the time-up action has run,
// whichever thread noticed first, and that action runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "watch.h"

namespace hosttest {
namespace {

using xllhost::Watch;
using namespace std::chrono_literals;

struct Counts {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

void Begin(Watch& watch, Counts& counts) {
  watch.begin([] { return Watch::Progress{}; },
              [&counts] {
                ++counts.started;
                std::this_thread::sleep_for(5ms);  // long enough to be caught half done
                ++counts.finished;
              },
              [] { FAIL() << "gave up on the formulas"; });
}

// A deadline already past: the watch's thread and the caller race to notice it.
TEST(Watch, APassedDeadlineIsActedOnBeforeCheckDeadlineReturns) {
  for (int round = 0; round < 20; ++round) {
    Counts counts;
    Watch watch(Watch::Clock::now() - 1s, false);
    Begin(watch, counts);
    if (round % 2 == 1) std::this_thread::sleep_for(1ms);  // let the watch's thread go first
    watch.checkDeadline();
    EXPECT_EQ(counts.finished.load(), 1) << "round " << round;
    EXPECT_TRUE(watch.timedOut());
    watch.checkDeadline();
    watch.end();
    EXPECT_EQ(counts.started.load(), 1) << "round " << round;
  }
}

TEST(Watch, NoDeadlineOrOneAheadLeavesTheFormulasAlone) {
  for (const bool withDeadline : {false, true}) {
    Counts counts;
    Watch watch(withDeadline ? std::optional(Watch::Clock::now() + 1h) : std::nullopt, false);
    Begin(watch, counts);
    watch.checkDeadline();
    watch.end();
    EXPECT_FALSE(watch.timedOut()) << withDeadline;
    EXPECT_EQ(counts.started.load(), 0) << withDeadline;
  }
}

}  // namespace
}  // namespace hosttest
