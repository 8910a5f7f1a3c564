#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kavori::cli {

// How a run learns that it is to end, and why: a signal, or the program itself (its standard
// output went away). The first request wins; later ones are ignored. Any thread.
class EndRequest {
  public:
    void request(const std::string& reason);
    std::string wait();
    // Blocks until requested or `done` holds (it is checked at the start and after each wake());
    // the reason when requested.
    template <typename Done>
    std::optional<std::string> waitUnless(Done done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_reason.has_value() || done(); });
        return m_reason;
    }
    // Has a waitUnless look at its condition again.
    void wake();

    // The run has cleaned up: a console handler that holds the process for that returns.
    void cleanedUp();
    // Blocks until cleanedUp() or `bound` passed; whether it was cleaned up.
    bool waitCleanedUp(std::chrono::milliseconds bound);

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_reason;  // guarded by m_mutex
    bool m_cleanedUp = false;             // guarded by m_mutex
};

// Routes the end signals to `request`: on POSIX SIGINT, SIGTERM and SIGHUP, taken by a thread of
// their own (the call blocks them in the calling thread, and so in every thread started after
// it: call it first thing in main); SIGPIPE is ignored. On Windows Ctrl-C, Ctrl-Break, the
// console's close, log-off and shut-down, whose handler then holds the process until the run
// has cleaned up (Windows ends it when the handler returns); log-off and shut-down reach a hidden
// window of the program's own as well (below). False when they cannot be routed.
bool routeEndSignals(EndRequest& request);

#ifdef _WIN32
// The console handler that routeEndSignals installs, for a test to call with an event that it
// cannot make the console send (wine's GenerateConsoleCtrlEvent fails for Ctrl-Break, and nothing
// sends a console's close): requests the end with the event's name ("Ctrl-C", "Ctrl-Break",
// "console closed", "log-off", "shut-down") and returns TRUE once the run has cleaned up (or
// after 10 s). Besides it, routeEndSignals starts a hidden top-level window on a thread of its
// own that answers WM_QUERYENDSESSION and WM_ENDSESSION with the same end ("log-off" or
// "shut-down"): a console program that loads USER32.dll gets no console event for those.
int __stdcall takeConsoleEvent(unsigned long event);
#endif

}  // namespace kavori::cli
