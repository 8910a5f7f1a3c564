/*
 * Checks that a worker runs its queued jobs singly and in order, and outlasts a job that throws.
 * Jobs report through locals captured by reference, so each test polls for their results before it
 * goes on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostic_capture.h"
#include "serial_worker.h"

namespace kavori {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInSubmissionOrder) {
    auto* worker = new SerialWorker("serial-test");  // detached thread holds its state
    std::mutex mutex;
    std::vector<int> order;  // guarded by mutex
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> submitters;
    // Submissions from one thread keep their order; jobs never overlap.
    for (int i = 0; i < 50; ++i) {
        worker->submit([&, i] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // job has entered and not yet left.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            std::this_thread::yield();
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            inside.fetch_sub(1);
        });
    }
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 50;
    }));
    EXPECT_FALSE(overlapped.load());
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(SerialWorker, AJobThatThrowsDoesNotStopTheNext) {
    auto* worker = new SerialWorker("serial-test");
    std::atomic<bool> ran{false};
    // An exception leaving a thread's function would end the process through std::terminate, so
    // the second job runs only if the worker catches this one.
    worker->submit([] { throw std::runtime_error("press failed"); });
    worker->submit([&] { ran = true; });
    EXPECT_TRUE(testing::eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace kavori
