#include "session/adb_servers.h"

#include <algorithm>
#include <iterator>

#include "adb/adb_host_request.h"
#include "base/deadline.h"
#include "base/diagnostics.h"
#include "base/threads.h"
#include "relay/phone_probe.h"

namespace kavori {
namespace {

constexpr auto kProbeConnectBound = std::chrono::seconds(5);
// A long listing is measured at most this often while devices arrive, each within its bound.
constexpr auto kMeasurePause = std::chrono::seconds(1);
constexpr auto kMeasureBound = std::chrono::seconds(5);
// How long a press over several adb servers waits to learn what each holds (a server that
// answers tells at once, a missing one is refused at once on loopback).
constexpr auto kServersHeardBound = std::chrono::seconds(3);

AdbKeeperHooks keeperHooks(const AdbCommands& adb) {
    AdbKeeperHooks hooks;
    hooks.connect = [&adb](const std::string& endpoint) { adb.queueConnect(endpoint); };
    hooks.disconnect = [&adb](const std::string& endpoint) { adb.queueDisconnect(endpoint); };
    hooks.probe = [](const std::string& host, int port) {
        return phoneAnswers(host, port, kProbeConnectBound);
    };
    return hooks;
}

}  // namespace

AdbServers::AdbServers(const Environment& env, SessionEvents& events)
    : m_env(env), m_events(events) {
    const AdbServerSettings& settings = m_env.adb;
    const int count = std::max(1, settings.servers);
    for (int index = 0; index < count; ++index) {
        auto server = std::make_unique<Server>();
        Server& self = *server;
        self.port = settings.firstPort + index;
        // The first server is adb's own choice unless every run names its port.
        const bool namePort = index > 0 || settings.passPort;
        self.adb =
            std::make_unique<AdbCommands>(m_env.processes, settings.program, m_env.childDeadlines,
                                          namePort ? std::optional<int>(self.port) : std::nullopt);
        AdbKeeperHooks hooks = keeperHooks(*self.adb);
        hooks.reconnecting = [this, &self](const std::string& endpoint, const std::string& reason) {
            m_events.reconnecting(endpoint, self.port, reason);
        };
        hooks.pressSetUp = [this, &self](std::uint64_t press,
                                         const std::vector<std::string>& leftOut,
                                         LeftOutReason reason) {
            m_events.pressSetUp(press, self.port, m_env.adb.deviceLimit, leftOut, reason);
        };
        self.keeper = std::make_unique<AdbKeeper>(*m_env.clock, settings.deviceLimit,
                                                  std::move(hooks), settings.listingBytes);
        self.tracker = std::make_unique<AdbTracker>(
            self.port, m_env.clock,
            AdbTrackerCallbacks{[this, &self](int version) { serverAnswered(self, version); },
                                [this, &self](std::vector<TrackedDevice> devices) {
                                    listChanged(self, devices);
                                    heardFrom(self);
                                },
                                [this, &self] { serverLost(self); },
                                [this, &self] { heardFrom(self); }});
        m_servers.push_back(std::move(server));
    }
}

void AdbServers::serverAnswered(Server& server, int version) {
    server.keeper->serverAnswered();
    // The program's own version may take an "adb version" run (up to its deadline): it is asked
    // on a thread of its own, so that no tracker callback waits on a child, and so neither does
    // a stop of the tracker, in the way out or the close.
    const int port = server.port;
    const auto compare = [this, port, version] {
        const std::optional<int> own = first().clientVersion();  // whatever the server
        if (own && *own != version) {
            writeDiagnostic("The adb server on port " + std::to_string(port) + " speaks version " +
                            std::to_string(version) + " and this tool's adb " +
                            std::to_string(*own) +
                            ": the tool follows it as it is and does not replace it");
        }
    };
    if (!startDetached("adb-version", compare)) {
        writeDiagnostic("The adb server on port " + std::to_string(port) +
                        " answered; this tool's adb version could not be compared with its own");
    }
}

void AdbServers::listChanged(Server& server, const std::vector<TrackedDevice>& devices) {
    server.keeper->listChanged(devices);
    measureSoon(server, devices);
    if (!m_events.followsAdbStates()) {
        return;
    }
    // The tool's endpoints whose state changed, told in listing order, then those that left.
    // Under this server's lock alone: a list comes with every change, and placements must not
    // wait for it.
    std::vector<std::pair<std::string, std::string>> changes;
    {
        MutexLock lock(server.mutex);
        const std::uint64_t list = ++server.listNumber;
        for (const TrackedDevice& device : devices) {
            if (server.placedHere.count(device.serial) == 0) {
                continue;
            }
            auto [listed, isNew] = server.states.try_emplace(device.serial);
            if (isNew || listed->second.state != device.state) {
                changes.emplace_back(device.serial, device.state);
                listed->second.state = device.state;
            }
            listed->second.list = list;
        }
        std::vector<std::string> gone;
        for (auto listed = server.states.begin(); listed != server.states.end();) {
            if (listed->second.list == list) {
                ++listed;
                continue;
            }
            gone.push_back(listed->first);
            listed = server.states.erase(listed);
        }
        std::sort(gone.begin(), gone.end());
        for (std::string& endpoint : gone) {
            changes.emplace_back(std::move(endpoint), "absent");
        }
    }
    for (const auto& [endpoint, state] : changes) {
        m_events.adbStateChanged(endpoint, server.port, state);
    }
}

void AdbServers::serverLost(Server& server) {
    server.keeper->serverLost();
    {
        MutexLock lock(server.measureMutex);
        server.shownReady.clear();  // the next server's devices are measured afresh
    }
    if (!m_events.followsAdbStates()) {
        return;
    }
    std::vector<std::string> gone;
    {
        MutexLock lock(server.mutex);
        for (const auto& [endpoint, state] : server.states) {
            gone.push_back(endpoint);
        }
        server.states.clear();
    }
    std::sort(gone.begin(), gone.end());
    for (const std::string& endpoint : gone) {
        m_events.adbStateChanged(endpoint, server.port, "absent");
    }
}

void AdbServers::measureSoon(Server& server, const std::vector<TrackedDevice>& devices) {
    {
        MutexLock lock(server.measureMutex);
        // A device that is not yet in "device" shows a short line without its banner: the
        // listing is worth measuring once some device has come to "device".
        const std::uint64_t list = ++server.readyList;
        bool cameReady = false;
        for (const TrackedDevice& device : devices) {
            if (device.state == "device") {
                auto [shown, isNew] = server.shownReady.try_emplace(device.serial, list);
                cameReady = cameReady || isNew;
                shown->second = list;
            }
        }
        for (auto shown = server.shownReady.begin(); shown != server.shownReady.end();) {
            shown = shown->second == list ? std::next(shown) : server.shownReady.erase(shown);
        }
        if (!cameReady) {
            return;
        }
        server.measureDue = true;
        if (server.measuring || server.measureStopped) {
            return;
        }
        server.measuring = true;
    }
    if (!startDetached("adb-measure", [this, &server] { measureLoop(server); })) {
        MutexLock lock(server.measureMutex);
        server.measuring = false;  // the next change tries again
    }
}

void AdbServers::measureLoop(Server& server) {
    const Clock& clock = realClock();
    for (;;) {
        {
            MutexLock lock(server.measureMutex);
            if (server.lastMeasured) {
                // adb's pace: one listing a second at most, however fast devices arrive.
                const Deadline next = Deadline::at(clock, *server.lastMeasured + kMeasurePause);
                while (!next.passed() && !server.measureStopped) {
                    next.wait(server.measureWake, lock);
                }
            }
            if (!server.measureDue || server.measureStopped) {
                server.measuring = false;
                return;
            }
            server.measureDue = false;
        }
        const LongListing listing = askLongListing(server.port, Deadline(clock, kMeasureBound));
        if (listing.read == LongListing::Read::Whole) {
            server.keeper->listingMeasured(listing.lines);
            moveWaiting();
        }
        MutexLock lock(server.measureMutex);
        server.lastMeasured = clock.now();
    }
}

void AdbServers::moveWaiting() {
    if (m_servers.size() < 2) {
        return;
    }
    struct Move {
        AdbKeeper::Waiting waiting;
        Server* from;
        Server* to;
    };
    // One move at a time: the room a server has is read again only once the last move's
    // endpoints are its keeper's.
    MutexLock moving(m_moveMutex);
    std::vector<Move> moves;
    {
        // Under the placement's lock: no endpoint is placed while the endpoints change servers.
        MutexLock lock(m_placeMutex);
        for (std::size_t to = 0; to < m_servers.size(); ++to) {
            Server& target = *m_servers[to];
            // Room beyond what waits there, and beyond the endpoints placed there that its
            // keeper may not hold yet (a placement hands them over after this lock).
            int spare =
                std::min(target.keeper->spareRoom(), target.keeper->capacity() - placedOn(target));
            for (std::size_t from = 0; from < m_servers.size() && spare > 0; ++from) {
                if (from == to) {
                    continue;
                }
                Server& source = *m_servers[from];
                for (AdbKeeper::Waiting& waiting : source.keeper->takeWaiting(spare)) {
                    --spare;
                    placeOn(waiting.endpoint, target, &source);
                    moves.push_back({std::move(waiting), &source, &target});
                }
            }
        }
    }
    // The face hears of each move before the endpoint's connect on its new server.
    for (Move& move : moves) {
        m_events.endpointMoved(move.waiting.endpoint, move.from->port, move.to->port);
        move.to->keeper->addEndpoint(move.waiting.place, move.waiting.endpoint,
                                     move.waiting.remoteHost, move.waiting.remotePort, true);
    }
}

void AdbServers::measuringOn(bool on) {
    for (const auto& server : m_servers) {
        MutexLock lock(server->measureMutex);
        server->measureStopped = !on;
        server->measureWake.notify_all();
    }
}

void AdbServers::heardFrom(Server& server) {
    MutexLock lock(m_heardMutex);
    bool& heard = m_wasHeard[&server];
    if (!heard) {
        heard = true;
        m_heard.notify_all();
    }
}

void AdbServers::awaitHeard() {
    if (m_servers.size() < 2) {
        return;  // one server's keeper counts the devices there as its list comes
    }
    const Deadline until(*m_env.clock, kServersHeardBound);
    MutexLock lock(m_heardMutex);
    const auto allHeard = [this]() REQUIRES(m_heardMutex) {
        return std::all_of(m_servers.begin(), m_servers.end(),
                           [this](const auto& server) REQUIRES(m_heardMutex) {
                               const auto found = m_wasHeard.find(server.get());
                               return found != m_wasHeard.end() && found->second;
                           });
    };
    while (!allHeard() && !until.passed()) {
        until.wait(m_heard, lock);
    }
    if (!allHeard()) {
        writeDiagnostic("Not every adb server told its devices within " +
                        std::to_string(kServersHeardBound.count()) +
                        " s: endpoints are placed by what is known");
    }
}

std::uint64_t AdbServers::beginPress(int lines) {
    MutexLock lock(m_pressMutex);
    std::uint64_t press = 0;
    for (const auto& server : m_servers) {
        press = server->keeper->beginPress(lines);
    }
    return press;
}

void AdbServers::lineSetUp(std::uint64_t press, int line) {
    for (const auto& server : m_servers) {
        server->keeper->lineSetUp(press, line);
    }
}

void AdbServers::startTracking() {
    measuringOn(true);
    for (const auto& server : m_servers) {
        server->tracker->start();
    }
}

int AdbServers::addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                            const std::string& remoteHost, int remotePort) {
    Server* chosen = m_servers.back().get();
    {
        // Under one lock, so that two groups never both take a server's last room.
        MutexLock lock(m_placeMutex);
        if (m_servers.size() > 1) {
            for (const auto& server : m_servers) {
                if (placedOn(*server) < server->keeper->capacity()) {
                    chosen = server.get();
                    break;
                }
            }
        }
        placeOn(endpoint, *chosen, nullptr);
    }
    chosen->keeper->addEndpoint(place, endpoint, remoteHost, remotePort);
    return chosen->port;
}

int AdbServers::placedOn(Server& server) {
    MutexLock lock(server.mutex);
    return static_cast<int>(server.placedHere.size());
}

void AdbServers::placeOn(const std::string& endpoint, Server& to, Server* from) {
    m_serverOf[endpoint] = &to;
    if (from != nullptr) {
        MutexLock lock(from->mutex);
        from->placedHere.erase(endpoint);
    }
    MutexLock lock(to.mutex);
    to.placedHere.insert(endpoint);
}

AdbServers::Server& AdbServers::serverOf(const std::string& endpoint) const {
    if (m_servers.size() == 1) {
        return *m_servers.front();
    }
    MutexLock lock(m_placeMutex);
    const auto found = m_serverOf.find(endpoint);
    return found == m_serverOf.end() ? *m_servers.front() : *found->second;
}

int AdbServers::portOf(const std::string& endpoint) const {
    return serverOf(endpoint).port;
}

void AdbServers::phoneFailed(const std::string& endpoint) {
    serverOf(endpoint).keeper->phoneFailed(endpoint);
}

void AdbServers::disconnectForGood(const std::string& endpoint) {
    Server& server = serverOf(endpoint);
    server.keeper->disconnectedByTool(endpoint);
    server.adb->disconnectDevice(endpoint);
}

void AdbServers::stopKeeping() {
    measuringOn(false);
    for (const auto& server : m_servers) {
        server->tracker->stop();
        server->keeper->stop();
    }
}

void AdbServers::refuseConnects() {
    for (const auto& server : m_servers) {
        server->adb->refuseConnects();
    }
}

std::map<int, std::vector<std::string>> AdbServers::endpointsByPort() const {
    std::map<int, std::vector<std::string>> byPort;
    MutexLock lock(m_placeMutex);
    for (const auto& [endpoint, server] : m_serverOf) {
        byPort[server->port].push_back(endpoint);
    }
    for (auto& [port, endpoints] : byPort) {
        std::sort(endpoints.begin(), endpoints.end());
    }
    return byPort;
}

}  // namespace kavori
