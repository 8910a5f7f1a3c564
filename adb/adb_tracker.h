#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "base/clock.h"

namespace kavori {

// What the tracker reports. Each is called on the tracker's thread with no lock of the tracker
// held; an empty function is skipped. A callback may call start() and stop(); an exception
// escaping it is caught, written as a diagnostic line, and tracking goes on.
struct AdbTrackerCallbacks {
    // A server answered host:version with `version` and took host:track-devices: once per
    // tracking connection, before its first listChanged.
    std::function<void(int version)> serverAnswered;
    // The server's device list, whole, at the start of a tracking connection and after each change
    // (when several changes came at once, only the newest list).
    std::function<void(std::vector<TrackedDevice> devices)> listChanged;
    // A tracking connection for which serverAnswered was reported ended or failed (the server
    // went away, was restarted, or sent what is not the host protocol).
    std::function<void()> serverLost;
    // A try found no server that answers host:version; the pause before the next follows.
    std::function<void()> noServer;
};

// Follows the device list of the adb server on 127.0.0.1:`port` through adb's host protocol,
// without any adb client: it never starts a server, and never kills one of another version.
//
// One detached thread per start(): it connects, asks host:version on one connection and
// host:track-devices on a second, and reads list frames until that connection ends (no polling:
// the server sends a frame when its list changes). When no server answers, the exchange fails or
// the tracking connection ends, it waits kRetryPause on the clock and tries again, until stopped.
//
// The tracker's state is shared with its thread, so the object may be destroyed (which stops it)
// while an old thread still winds down; such a thread reports nothing more.
class AdbTracker {
  public:
    // The pause between two tries.
    static constexpr std::chrono::milliseconds kRetryPause{1000};
    // How long a server may take to answer host:version or take host:track-devices before the
    // try counts as failed (a wedged listener must not hold the tracker forever): one deadline
    // for each exchange, on the tracker's clock, however slowly the server writes.
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};

    // Does not start tracking. `clock` times the pauses between tries.
    AdbTracker(int port, std::shared_ptr<Clock> clock, AdbTrackerCallbacks callbacks);
    // Stops (see stop()).
    ~AdbTracker();
    AdbTracker(const AdbTracker&) = delete;
    AdbTracker& operator=(const AdbTracker&) = delete;

    // Starts the tracking thread unless it runs already, and returns at once. Any thread. False
    // when the thread cannot be created (a diagnostic line says so; the tracker stays stopped
    // and start() may be called again).
    bool start();

    // Ends tracking: the current connection is shut down (waking a blocked read) and the thread
    // ends soon (after the pause it may be in). No callback starts after stop() returns, and one
    // in progress on another thread has finished by then; called from inside a callback, it does
    // not wait for that callback (its own caller) and no further callback follows it. Any
    // thread; blocks only for a callback in progress. A later start() starts a fresh thread.
    void stop();

    // Whether started and not stopped since. Any thread.
    bool running() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace kavori
