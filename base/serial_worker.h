#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kavori {

// Runs submitted jobs one at a time, in submission order, on one long-lived detached thread
// (started with the first job). submit() never blocks; any thread may call it. A job that throws
// is dropped and the next one runs. The worker holds its state through a shared_ptr, so the
// SerialWorker object itself may go away while jobs are queued.
class SerialWorker {
  public:
    explicit SerialWorker(const char* threadName);
    void submit(std::function<void()> job);

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        bool started = false;                    // guarded by mutex
    };
    static void drain(const std::shared_ptr<State>& state);

    const char* m_threadName;
    std::shared_ptr<State> m_state;
};

}  // namespace kavori
