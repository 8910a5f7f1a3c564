#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"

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
        Mutex mutex;
        ConditionVariable wake;
        std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
        bool started GUARDED_BY(mutex) = false;
    };
    static void drain(const std::shared_ptr<State>& state);

    const char* m_threadName;
    std::shared_ptr<State> m_state;
};

}  // namespace kavori
