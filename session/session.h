#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adb/adb_commands.h"
#include "base/deadline.h"
#include "base/serial_worker.h"
#include "service/lookup_result.h"
#include "session/adb_servers.h"
#include "session/device_registry.h"
#include "session/environment.h"
#include "session/session_events.h"

namespace kavori {

// The main job without widgets, driven from here: the load worker, the relay groups, the
// registry, the three watchers, the close and the way out, over one Environment; the adb servers
// with their keepers and trackers are AdbServers'. Creating it starts no thread; each start*
// member starts one and returns. It lives for the whole run (its threads hold it), so it is never
// destroyed while the process runs. Every member may be called from any thread unless it says
// otherwise.
class Session {
  public:
    // `env` is complete and stays as it is; `events` must outlive the session.
    Session(std::shared_ptr<const Environment> env, SessionEvents& events);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Token -> local endpoints of its relays, append-only.
    DeviceRegistry& registry() { return m_registry; }
    // The tool's adb commands for its first server (the environment's).
    const AdbCommands& adb() const { return m_servers.first(); }

    // One press of "load": handed to the load worker, which carries presses out one at a time in
    // the order they were made. Returns at once.
    void pressLoad();
    // One press on the calling thread: one more liveness watcher, keeping phones in adb on (it
    // follows the adb server's device list from then on), the token file, then per line a lookup
    // and a relay group of its own, one lookup after another. A token file that cannot be read
    // ends the press after its watcher has started.
    void carryOutPress();
    // Runs `step` on the load worker once every press handed to it so far has been carried out.
    void afterPendingPresses(std::function<void()> step);

    // The token file's lines, line breaks removed; read afresh every call. Throws TokenFileError.
    std::vector<std::string> readTokens() const;
    // The rented-phones lookup of `token`; blocks until the exchange is over; never throws.
    LookupResult lookUp(const std::string& token) const;
    // One relay group for a lookup result; blocks for as long as the group is served. Lets the
    // reply document go once the records are read from it. Its endpoints get room in adb in the
    // order of `press` and `line` (press 0: a press of its own with this one line).
    void serveRelayGroup(LookupResult result, const std::string& token, std::uint64_t press = 0,
                         int line = 0);

    // The watchers: each start* runs its loop on a new thread and returns.
    void startAnnouncementPoller();
    [[noreturn]] void runAnnouncementPoller();
    void startExpiryWatcher();
    // Returns when the token file stays unreadable.
    void runExpiryWatcher();
    void startLivenessWatcher();
    [[noreturn]] void runLivenessWatcher();

    // adb connect for each device text in order, each awaited before the next; a failing one is
    // skipped. Blocks.
    void connectEach(const std::vector<std::string>& devices) const;
    // The same on a new worker thread; returns at once.
    void startConnectEach(std::vector<std::string> devices) const;

    // The way out of a program without a window: tracking and healing stop, connects still
    // queued are withdrawn and the tool's adb children ended, and then every endpoint of the
    // tool is disconnected from its server through adb's host protocol (no adb client; the
    // servers keep running). Gives up at `until`. Returns the endpoints still in adb then, after
    // a diagnostic line that names how many. Blocks; any thread, once.
    std::vector<std::string> leaveAdb(const Deadline& until);

    // The close: tracking and healing stop first (no endpoint known so far is connected again);
    // then disconnect every TCP device (the listing at once, the disconnects queued), no
    // more adb connects, end adb, no more adb runs, end the tool's own children, end every
    // process with the tool's image name. Blocks until the kill commands have ended (each bounded
    // by its deadline); returns only when the tool survived, after writing a line that says so,
    // with adb runs taken again.
    void close();

  private:
    std::shared_ptr<const Environment> m_env;
    SessionEvents& m_events;
    DeviceRegistry m_registry;
    AdbServers m_servers;
    SerialWorker m_loadWorker{"load-worker"};
};

}  // namespace kavori
