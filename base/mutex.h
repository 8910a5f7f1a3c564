#pragma once

#include <condition_variable>
#include <mutex>

// A mutex and its scoped lock that clang's thread-safety analysis understands: a member marked
// GUARDED_BY(m_mutex) may only be touched with m_mutex held, and a function marked REQUIRES(...)
// only called with it held. scripts/check compiles the core with clang and -Wthread-safety
// -Werror; other compilers see plain types. libstdc++'s own std::mutex and lock types carry no
// annotations, so the core uses these instead.

#if defined(__clang__)
#define KAVORI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAVORI_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KAVORI_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KAVORI_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KAVORI_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KAVORI_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRE(...) KAVORI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVORI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVORI_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) KAVORI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVORI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KAVORI_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVORI_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kavori {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  private:
    std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction. unlock() and lock() let it go and take it
// again in between, which is how a ConditionVariable waits on it.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() RELEASE() {
        if (m_held) {
            m_mutex.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        m_mutex.lock();
        m_held = true;
    }
    void unlock() RELEASE() {
        m_held = false;
        m_mutex.unlock();
    }

  private:
    Mutex& m_mutex;
    bool m_held = true;
};

// Waits on a MutexLock. Every wait is written as a loop over its condition
// (`while (!ready) condition.wait(lock);`), so that the analysis sees the condition read with the
// lock held, and a spurious wake-up only goes round once more.
using ConditionVariable = std::condition_variable_any;

}  // namespace kavori
