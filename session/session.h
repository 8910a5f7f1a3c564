#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adb/adb_commands.h"
#include "adb/adb_tracker.h"
#include "base/serial_worker.h"
#include "service/lookup_result.h"
#include "session/adb_keeper.h"
#include "session/device_registry.h"
#include "session/environment.h"

namespace kavori {

// A device row as a face shows it: the phone's name, the local relay endpoint, and the texts of
// its expiry and status; then where it comes from: its token, the token's line in the file
// (1, 2, ...; 0 for a group of its own) and the port of the adb server it goes to.
struct DeviceRow {
    std::string name;
    std::string endpoint;
    std::string expiry;
    std::string status;
    std::string token;
    int line = 0;
    int adbPort = 0;
};

// How one token line of a press went: its lookup, then its relay group.
struct LineOutcome {
    std::string token;
    int line = 0;  // 1, 2, ...
    LookupResult::Kind kind = LookupResult::Kind::Sai_Token;
    bool serviceAnswered = false;  // false: no reply, or one that is not the service's
    int phones = 0;                // records in the reply
    std::string reason;            // why the lookup failed, when it did
};

// What the session reports to its face (the window, a command line). Each call comes on the
// thread named beside it and must return soon: a face hands the work on (the window posts it to
// its GUI thread).
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    // A relay was set up for a rented phone (relay group's thread), after its adb connect was
    // queued.
    virtual void rowAdded(const DeviceRow& row) = 0;
    // The announcement's new text, empty after a failed request (announcement poller's thread).
    virtual void announcementChanged(const std::string& text) = 0;
    // An expiry warning for a token (expiry watcher's thread).
    virtual void expiryWarning(const std::string& text) = 0;

    // The rest have empty defaults: the window shows none of them.
    // A token line was looked up (load worker's thread), before its relay group starts.
    virtual void lineLookedUp(const LineOutcome&) {}
    // A token line's relay group could not be set up: its listeners are closed (relay group's
    // thread).
    virtual void setUpFailed(const std::string& /*token*/, int /*line*/) {}
    // Every line of a press is set up; `leftOut` are the endpoints left out for the limit of the
    // server on `adbPort` (the keeper's thread of the moment; once per press and server).
    virtual void pressSetUp(std::uint64_t /*press*/, int /*adbPort*/, int /*limit*/,
                            const std::vector<std::string>& /*leftOut*/) {}
    // Whether the face wants adbStateChanged: the lists are compared only for one that does.
    virtual bool followsAdbStates() const { return false; }
    // The state adb lists one of the tool's endpoints in changed: adb's own text ("device",
    // "offline", ...), or "absent" when it left the list or its server went away (tracker's
    // thread).
    virtual void adbStateChanged(const std::string& /*endpoint*/, int /*adbPort*/,
                                 const std::string& /*state*/) {}
    // An endpoint is connected again, or at last, and why (any thread).
    virtual void reconnecting(const std::string& /*endpoint*/, int /*adbPort*/,
                              const std::string& /*reason*/) {}
    // The service refused a token: its endpoints on the adb server on `adbPort` are disconnected
    // from it, once per server that holds some (liveness watcher's thread). Told once per token
    // and press: the watcher goes on disconnecting them at each of its passes while the token
    // stays refused, and tells again only after the service has taken the token meanwhile.
    virtual void tokenDisconnected(const std::string& /*token*/, int /*adbPort*/,
                                   const std::vector<std::string>& /*endpoints*/,
                                   const std::string& /*reason*/) {}
};

// The main job without widgets: the load worker, the relay groups, the registry, the three
// watchers and the adb commands, over one Environment. Creating it starts no thread; each start*
// member starts one and returns. It lives for the whole run (its threads hold it), so it is never
// destroyed while the process runs. Every member may be called from any thread unless it says
// otherwise.
class Session {
  public:
    // `env` must be complete; `events` must outlive the session.
    Session(std::shared_ptr<Environment> env, SessionEvents& events);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Token -> local endpoints of its relays, append-only.
    DeviceRegistry& registry() { return m_registry; }
    // The tool's adb commands for its first server (the environment's).
    const AdbCommands& adb() const { return m_env->adb(); }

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
    std::vector<std::string> leaveAdb(std::chrono::steady_clock::time_point until);

    // The close: tracking and healing stop first (no endpoint known so far is connected again);
    // then disconnect every TCP device (the listing at once, the disconnects queued), no
    // more adb connects, end adb, no more adb runs, end the tool's own children, end every
    // process with the tool's image name. Blocks until the kill commands have ended (each bounded
    // by its deadline); returns only when the tool survived, after writing a line that says so,
    // with adb runs taken again.
    void close();

  private:
    // One adb server the session uses: its commands, the keeper of its endpoints and the
    // tracker of its device list.
    struct AdbServer {
        int port = 0;
        const AdbCommands* adb = nullptr;     // the environment's, or `ownAdb`
        std::unique_ptr<AdbCommands> ownAdb;  // for every server but the first
        std::unique_ptr<AdbKeeper> keeper;
        std::unique_ptr<AdbTracker> tracker;
        std::mutex mutex;
        std::map<std::string, std::string> states;  // guarded by mutex: listed endpoints' states
        bool heard = false;  // guarded by m_heardMutex: a list came, or a try found no server
        int placed = 0;      // guarded by m_placeMutex: endpoints placed here
    };

    std::uint64_t beginPress(int lines);
    void lineSetUp(std::uint64_t press, int line);
    void serverAnswered(AdbServer& server, int version);
    void listChanged(AdbServer& server, const std::vector<TrackedDevice>& devices);
    void serverLost(AdbServer& server);
    // The server an endpoint goes to: the first with room, counting the endpoints placed there
    // and the other devices it lists. Any thread.
    AdbServer& placeEndpoint(const std::string& endpoint);
    void heardFrom(AdbServer& server);
    // With several servers, waits (a few seconds at most) until each server's tracker has
    // heard what it holds, so that the devices already there count when endpoints are placed.
    void awaitServersHeard();
    // The server of a registered endpoint; the first when it is not known.
    AdbServer& serverOf(const std::string& endpoint);

    std::shared_ptr<Environment> m_env;
    SessionEvents& m_events;
    DeviceRegistry m_registry;
    std::vector<std::unique_ptr<AdbServer>> m_servers;
    std::mutex m_pressMutex;  // held while every keeper begins a press
    std::mutex m_heardMutex;
    std::condition_variable m_heard;
    std::mutex m_placeMutex;
    std::map<std::string, AdbServer*> m_serverOf;  // guarded by m_placeMutex
    SerialWorker m_loadWorker{"load-worker"};
};

}  // namespace kavori
