#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/serial_worker.h"
#include "diagnostic_capture.h"

namespace kavori {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInSubmissionOrder) {
    auto* worker = new SerialWorker("serial-test");  // detached thread holds its state
    // The last job still runs after it has recorded itself: what it touches lives to the end.
    struct Seen {
        std::mutex mutex;
        std::vector<int> order;  // guarded by mutex
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
    };
    auto* seen = new Seen;
    // Submissions from one thread keep their order; jobs never overlap.
    for (int i = 0; i < 50; ++i) {
        worker->submit([seen, i] {
            if (seen->inside.fetch_add(1) != 0) {
                seen->overlapped = true;
            }
            std::this_thread::yield();
            {
                std::lock_guard<std::mutex> lock(seen->mutex);
                seen->order.push_back(i);
            }
            seen->inside.fetch_sub(1);
        });
    }
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->order.size() == 50;
    }));
    EXPECT_FALSE(seen->overlapped.load());
    std::lock_guard<std::mutex> lock(seen->mutex);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(seen->order[i], i);
    }
}

TEST(SerialWorker, AJobThatThrowsDoesNotStopTheNext) {
    auto* worker = new SerialWorker("serial-test");
    auto* ran = new std::atomic<bool>(false);
    worker->submit([] { throw std::runtime_error("press failed"); });
    worker->submit([ran] { *ran = true; });
    EXPECT_TRUE(testing::eventually([ran] { return ran->load(); }));
}

}  // namespace
}  // namespace kavori
