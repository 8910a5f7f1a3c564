/*
 * Starts detached threads and keeps a process-wide count of those still running. The name and body
 * travel to the new thread in one heap object, which the thread's entry function hands to runBody
 * to execute and free.
 */
#include "base/threads.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kavori {
namespace {

std::atomic<int> g_running{0};

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void runBody(ThreadStart* raw) {
    std::unique_ptr<ThreadStart> start(raw);
    try {
        start->body();
    } catch (...) {
    }
    // Destroys the body and whatever it captured before the count drops, so a thread no longer
    // counted holds none of it.
    start.reset();
    g_running.fetch_sub(1);
}

#ifdef _WIN32
unsigned __stdcall threadEntry(void* arg) {
    runBody(static_cast<ThreadStart*>(arg));
    return 0;
}
#else
void* threadEntry(void* arg) {
    auto* start = static_cast<ThreadStart*>(arg);
#ifdef __linux__
    // Linux takes at most 15 characters plus the terminator and rejects a longer name outright;
    // "open-token-file" just fits.
    std::string shortName = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
#endif
    runBody(start);
    return nullptr;
}
#endif

}  // namespace

bool startDetached(const char* name, std::function<void()> body, std::size_t stackSize) {
    auto start = std::make_unique<ThreadStart>();
    start->name = name ? name : "worker";
    start->body = std::move(body);
    // Counted before the thread exists, since a short body could finish and decrement first; each
    // failure path takes the count back.
    g_running.fetch_add(1);
#ifdef _WIN32
    uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), threadEntry,
                                      start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        g_running.fetch_sub(1);
        return false;
    }
    start.release();
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        g_running.fetch_sub(1);
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadEntry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_running.fetch_sub(1);
        return false;
    }
    // The new thread owns the object once creation succeeds and may already have freed it, so the
    // pointer is only let go here, not used. On failure the unique_ptr frees it.
    start.release();
    return true;
#endif
}

int runningDetachedThreads() {
    return g_running.load();
}

}  // namespace kavori
