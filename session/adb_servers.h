#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adb/adb_commands.h"
#include "adb/adb_tracker.h"
#include "base/mutex.h"
#include "session/adb_keeper.h"
#include "session/environment.h"
#include "session/session_events.h"

namespace kavori {

// The adb servers a session spreads its endpoints over, on consecutive ports from the first
// (AdbServerSettings), each with its adb commands, the keeper of its endpoints and the tracker of
// its device list. It places each endpoint on the first server with room, counting the endpoints
// placed there and the other devices it lists, and tells the face the state changes of the
// endpoints it placed; each server's long listing is measured after a device reaches "device" in
// its list (its line then carries its banner), so that no
// server is filled past what its listings can say whole. Creating it starts no thread; it lives as
// long as its session (its threads hold it). Every member may be called from any thread.
class AdbServers {
  public:
    // `env` and `events` must outlive it.
    AdbServers(const Environment& env, SessionEvents& events);
    AdbServers(const AdbServers&) = delete;
    AdbServers& operator=(const AdbServers&) = delete;

    // The first server's adb commands (the one the window uses).
    const AdbCommands& first() const { return *m_servers.front()->adb; }

    // A press begins with `lines` token lines on every server; returns its number, the same on
    // each (they begin together, in one order).
    std::uint64_t beginPress(int lines);
    // One line of a press is set up, on every server.
    void lineSetUp(std::uint64_t press, int line);
    // Every tracker follows its server from now on (a running one goes on).
    void startTracking();
    // With several servers, waits (a few seconds at most, on the environment's clock) until each
    // tracker has heard what its server holds, so that the devices already there count when
    // endpoints are placed. With one, returns at once.
    void awaitHeard();

    // A relay group set up `endpoint` for the phone at `remoteHost`:`remotePort`: it is placed on
    // a server and handed to that server's keeper. Returns that server's port.
    int addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                    const std::string& remoteHost, int remotePort);
    // The port of the server of a placed endpoint; the first's when it is not known.
    int portOf(const std::string& endpoint) const;
    // The relay of `endpoint` saw its phone side fail.
    void phoneFailed(const std::string& endpoint);
    // The tool disconnects `endpoint` from its server for good (a token the service refused).
    // Blocks until adb has ended.
    void disconnectForGood(const std::string& endpoint);

    // Tracking and healing stop: no endpoint known so far is connected again.
    void stopKeeping();
    // Connects still queued for any server are withdrawn, and none runs from now on.
    void refuseConnects();
    // Every placed endpoint by the port of its server.
    std::map<int, std::vector<std::string>> endpointsByPort() const;

  private:
    struct Server {
        int port = 0;
        std::unique_ptr<AdbCommands> adb;
        std::unique_ptr<AdbKeeper> keeper;
        std::unique_ptr<AdbTracker> tracker;
        Mutex mutex;
        // The tool's endpoints placed on this server (as m_serverOf says; placeOn() keeps both).
        std::unordered_set<std::string> placedHere GUARDED_BY(mutex);
        // Those of them listed now: their state, and the last list (listNumber) that named them.
        struct Listed {
            std::string state;
            std::uint64_t list = 0;
        };
        std::unordered_map<std::string, Listed> states GUARDED_BY(mutex);
        std::uint64_t listNumber GUARDED_BY(mutex) = 0;
        // The measuring of its long listing after changes, at most once a second.
        Mutex measureMutex;
        ConditionVariable measureWake;
        bool measureDue GUARDED_BY(measureMutex) = false;  // a change came since the last
        bool measuring GUARDED_BY(measureMutex) = false;   // its thread runs
        bool measureStopped GUARDED_BY(measureMutex) = false;
        std::optional<std::chrono::milliseconds> lastMeasured GUARDED_BY(measureMutex);
        // The devices in "device" at the last change, with the number of that change.
        std::unordered_map<std::string, std::uint64_t> shownReady GUARDED_BY(measureMutex);
        std::uint64_t readyList GUARDED_BY(measureMutex) = 0;
    };

    void serverAnswered(Server& server, int version);
    void listChanged(Server& server, const std::vector<TrackedDevice>& devices);
    void serverLost(Server& server);
    void heardFrom(Server& server);
    // The server's list changed: when a device came to "device" since the last such change, its
    // long listing is measured (host:devices-l through the host protocol, no adb child) on a
    // thread of its own, at most once a second on the real clock, and handed to its keeper.
    void measureSoon(Server& server, const std::vector<TrackedDevice>& devices);
    void measureLoop(Server& server);
    void measuringOn(bool on);
    // Gives endpoints waiting for room on one server to others that have room now, first in
    // order first: placement went by a guess of the listing's lines that measurements improve.
    void moveWaiting() EXCLUDES(m_moveMutex);
    Server& serverOf(const std::string& endpoint) const;
    // How many endpoints are placed on `server`.
    int placedOn(Server& server) REQUIRES(m_placeMutex);
    // `endpoint` is placed on `to` (from `from`, when it moves): both records say so.
    void placeOn(const std::string& endpoint, Server& to, Server* from) REQUIRES(m_placeMutex);

    const Environment& m_env;
    SessionEvents& m_events;
    std::vector<std::unique_ptr<Server>> m_servers;  // fixed at construction
    Mutex m_pressMutex;                              // held while every keeper begins a press

    Mutex m_heardMutex;
    ConditionVariable m_heard;
    std::map<const Server*, bool> m_wasHeard GUARDED_BY(m_heardMutex);  // a list came, or no server

    Mutex m_moveMutex;  // held while endpoints change servers
    mutable Mutex m_placeMutex;
    // Where each endpoint is placed, for the lookups by endpoint; each server's placedHere is the
    // same record by server, under that server's lock, for its lists.
    std::unordered_map<std::string, Server*> m_serverOf GUARDED_BY(m_placeMutex);
};

}  // namespace kavori
