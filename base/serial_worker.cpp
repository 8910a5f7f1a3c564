#include "base/serial_worker.h"

#include "base/threads.h"

namespace kavori {

SerialWorker::SerialWorker(const char* threadName)
    : m_threadName(threadName), m_state(std::make_shared<State>()) {}

void SerialWorker::submit(std::function<void()> job) {
    bool start = false;
    {
        MutexLock lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
        start = !m_state->started;
        m_state->started = true;
    }
    m_state->wake.notify_one();
    if (start) {
        auto state = m_state;
        if (!startDetached(m_threadName, [state] { drain(state); })) {
            MutexLock lock(m_state->mutex);
            m_state->started = false;  // the next submit tries again; the jobs stay queued
        }
    }
}

void SerialWorker::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> job;
        {
            MutexLock lock(state->mutex);
            while (state->jobs.empty()) {
                state->wake.wait(lock);
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace kavori
