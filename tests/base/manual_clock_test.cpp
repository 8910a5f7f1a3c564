/*
 * Checks a clock that moves only when told to, and the starter of detached threads that its
 * sleepers run on. The clock tests start a sleeper, wait until it is registered and only then
 * advance, because a sleep that began later would also end later. The thread tests cover the
 * running count and a body that throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/threads.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"

namespace kavori {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClock, WaitEndsOnlyWhenTheClockPassesItsEnd) {
    auto clock = std::make_shared<testing::ManualClock>();
    std::atomic<int> woke{0};
    ASSERT_TRUE(startDetached("sleeper", [clock, &woke] {
        clock->sleepFor(seconds(600));
        woke = 1;
    }));
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_EQ(clock->pendingWaits(), std::vector<milliseconds>{seconds(600)});
    // At 599 of 600 seconds the wait must still be pending; one more second reaches its end
    // exactly.
    clock->advance(seconds(599));
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(clock->pendingWaits().size(), 1u);
    clock->advance(seconds(1));
    EXPECT_TRUE(clock->pendingWaits().empty());
    // The flag is set by the sleeper's own thread after its wait ends, so it has to be polled.
    EXPECT_TRUE(testing::eventually([&] { return woke.load() == 1; }));
    EXPECT_EQ(clock->history(), std::vector<milliseconds>{seconds(600)});
}

TEST(ManualClock, AdvanceToNextWaitReleasesTheEarliest) {
    auto clock = std::make_shared<testing::ManualClock>();
    startDetached("a", [clock] { clock->sleepFor(seconds(100)); });
    startDetached("b", [clock] { clock->sleepFor(seconds(600)); });
    ASSERT_TRUE(clock->waitForSleepers(2));
    ASSERT_TRUE(clock->advanceToNextWait());
    EXPECT_EQ(clock->now(), seconds(100));
    // Pending waits are reported at their full requested length: 600 s, not the 500 s left.
    EXPECT_EQ(clock->pendingWaits(), std::vector<milliseconds>{seconds(600)});
    ASSERT_TRUE(clock->advanceToNextWait());
    // Both sleeps began at 0, so the second ends at 600 and not at 700.
    EXPECT_EQ(clock->now(), seconds(600));
    EXPECT_FALSE(clock->advanceToNextWait());
}

TEST(ManualClock, WaitForSleepersGivesUpAtItsDeadline) {
    testing::ManualClock clock;
    // Nobody advances this clock, so the 20 ms limit has to run in real time.
    EXPECT_FALSE(clock.waitForSleepers(1, milliseconds(20)));
}

TEST(Threads, StartedThreadsRunAndAreCounted) {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    // Threads of earlier tests may still be running, so the count is compared with this starting
    // value.
    const int before = runningDetachedThreads();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(startDetached("counted", [&] {
            ran.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
        }));
    }
    while (ran.load() < 5) {
        std::this_thread::yield();
    }
    EXPECT_EQ(runningDetachedThreads(), before + 5);
    release = true;
    // The bodies use release and ran by reference, so the test must not return before they have
    // ended.
    while (runningDetachedThreads() != before) {
        std::this_thread::yield();
    }
}

// An exception that leaves a thread's function ends the whole process, so the starter has to stop
// it. The second thread shows that the process lives on.
TEST(Threads, AnExceptionInABodyDoesNotEndTheProcess) {
    std::atomic<bool> after{false};
    ASSERT_TRUE(startDetached("thrower", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(startDetached("after", [&] { after = true; }));
    while (!after.load()) {
        std::this_thread::yield();
    }
    SUCCEED();
}

}  // namespace
}  // namespace kavori
