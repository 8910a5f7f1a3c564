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
    // (when several changes came at once, or within kListGather of the list before, only the
    // newest list).
    std::function<void(std::vector<TrackedDevice> devices)> listChanged;
    // A tracking connection for which serverAnswered was reported ended or failed (the server
    // went away, was restarted, or sent what is not the host protocol). After a listCorrupt, also
    // when the next try finds no server of the same version that takes host:track-devices.
    std::function<void()> serverLost;
    // A try found no server that answers host:version; the pause before the next follows.
    std::function<void()> noServer;
    // The server sent a device list cut short (the rule below, at AdbTracker): not a device list,
    // and not a lost server. One diagnostic line says so; the tracker ends that connection and
    // tracks afresh after kRetryPause, with no second serverAnswered on the new connection.
    // (Initialized here, so that callers that list the members before it need not name it.)
    std::function<void()> listCorrupt = {};
};

// Follows the device list of the adb server on 127.0.0.1:`port` through adb's host protocol,
// without any adb client: it never starts a server, and never kills one of another version.
//
// One detached thread per start(): it connects, asks host:version on one connection and
// host:track-devices on a second, and reads list frames until that connection ends (no polling:
// the server sends a frame when its list changes). When no server answers, the exchange fails or
// the tracking connection ends, it waits kRetryPause on the clock (kQuickRetryPause for the first
// kQuickRetries tries after a lost server) and tries again, until stopped.
//
// A listing cut short. adb writes each frame's length with "%04x": a list past 65535 bytes (some
// 2,800 devices) gets 5 hex digits, and a client reading 4 takes a piece of the list, one digit and
// the lines up to that length, as a frame, then meets the rest of the list where the next length
// should be. The tracker takes a frame as such a piece, not as a list and not as a lost server,
// when its payload begins as a device list (beginsAsDeviceList: at least one line ends at a line
// feed, and each that does reads SERIAL<tab>STATE) and either
//   - it does not end at a line feed (adb ends every line with one; the cut falls inside a line
//     unless by chance), or
//   - the bytes received after it are not a length prefix (4 hex digits): the frames that came
//     with it, or the next bytes that come.
// A piece that ends at a line feed by chance is read as a list (one digit too many in its first
// serial, the rest missing) when the rest has not arrived with it: listCorrupt follows once it
// does. When the rest begins with 4 hex digits (a serial such as "0123abcd..."), they are read as
// a length and the next piece most often ends inside a line. Any other bytes that are not the
// host protocol are a lost server.
//
// The tracker's state is shared with its thread, so the object may be destroyed (which stops it)
// while an old thread still winds down; such a thread reports nothing more.
class AdbTracker {
  public:
    // The pause between two tries.
    static constexpr std::chrono::milliseconds kRetryPause{1000};
    // After a lost server the tracker looks again sooner, so that a restarted server is followed
    // (and healed) at once: kQuickRetries tries kQuickRetryPause apart (2 s), then kRetryPause.
    static constexpr std::chrono::milliseconds kQuickRetryPause{10};
    static constexpr int kQuickRetries = 200;
    // How long a server may take to answer host:version or take host:track-devices before the
    // try counts as failed (a wedged listener must not hold the tracker forever): one deadline
    // for each exchange, on the tracker's clock, however slowly the server writes.
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};
    // After handing on a list, the tracker lets the next ones gather this long (real time)
    // before it reads again, and hands on only the newest: a server that is being filled sends
    // its whole list at every change, hundreds a second, and each list taken in costs the
    // keeper's lock and the tool's time beside adb's.
    static constexpr std::chrono::milliseconds kListGather{2};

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
