#include "session/session.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include "adb/adb_host_request.h"
#include "adb/device_listing.h"
#include "adb/process_killer.h"
#include "base/diagnostics.h"
#include "base/threads.h"
#include "relay/phone_probe.h"
#include "relay/relay_group.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/token_file.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_watcher.h"
#include "watchers/liveness_watcher.h"

namespace kavori {

namespace {

constexpr auto kProbeConnectBound = std::chrono::seconds(5);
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

Session::Session(std::shared_ptr<Environment> env, SessionEvents& events)
    : m_env(std::move(env)), m_events(events) {
    const int count = std::max(1, m_env->adbServers);
    for (int index = 0; index < count; ++index) {
        auto server = std::make_unique<AdbServer>();
        AdbServer& self = *server;
        self.port = m_env->adbServerPort + index;
        if (index == 0) {
            self.adb = &m_env->adb();
        } else {
            self.ownAdb = std::make_unique<AdbCommands>(m_env->processes, m_env->adbProgram,
                                                        m_env->childDeadlines, self.port);
            self.adb = self.ownAdb.get();
        }
        AdbKeeperHooks hooks = keeperHooks(*self.adb);
        hooks.reconnecting = [this, &self](const std::string& endpoint, const std::string& reason) {
            m_events.reconnecting(endpoint, self.port, reason);
        };
        hooks.pressSetUp = [this, &self](std::uint64_t press,
                                         const std::vector<std::string>& leftOut) {
            m_events.pressSetUp(press, self.port, m_env->adbDeviceLimit, leftOut);
        };
        self.keeper =
            std::make_unique<AdbKeeper>(*m_env->clock, m_env->adbDeviceLimit, std::move(hooks));
        self.tracker = std::make_unique<AdbTracker>(
            self.port, m_env->clock,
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

void Session::serverAnswered(AdbServer& server, int version) {
    server.keeper->serverAnswered();
    // The program's own version may take an "adb version" run (up to its deadline): it is asked
    // on a thread of its own, so that no tracker callback waits on a child, and so neither does
    // a stop of the tracker, in the way out or the close.
    const int port = server.port;
    const auto compare = [this, port, version] {
        const std::optional<int> own = adb().clientVersion();  // whatever the server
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

void Session::listChanged(AdbServer& server, const std::vector<TrackedDevice>& devices) {
    server.keeper->listChanged(devices);
    if (!m_events.followsAdbStates()) {
        return;
    }
    // The tool's endpoints whose state changed, told in listing order, then those that left.
    std::vector<std::pair<std::string, std::string>> changes;
    {
        std::lock_guard<std::mutex> placeLock(m_placeMutex);
        std::lock_guard<std::mutex> lock(server.mutex);
        std::map<std::string, std::string> listed;
        for (const TrackedDevice& device : devices) {
            const auto owner = m_serverOf.find(device.serial);
            if (owner == m_serverOf.end() || owner->second != &server) {
                continue;
            }
            listed[device.serial] = device.state;
            const auto before = server.states.find(device.serial);
            if (before == server.states.end() || before->second != device.state) {
                changes.emplace_back(device.serial, device.state);
            }
        }
        for (const auto& [endpoint, state] : server.states) {
            if (listed.count(endpoint) == 0) {
                changes.emplace_back(endpoint, "absent");
            }
        }
        server.states = std::move(listed);
    }
    for (const auto& [endpoint, state] : changes) {
        m_events.adbStateChanged(endpoint, server.port, state);
    }
}

void Session::serverLost(AdbServer& server) {
    server.keeper->serverLost();
    if (!m_events.followsAdbStates()) {
        return;
    }
    std::map<std::string, std::string> states;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        states.swap(server.states);
    }
    for (const auto& [endpoint, state] : states) {
        m_events.adbStateChanged(endpoint, server.port, "absent");
    }
}

void Session::heardFrom(AdbServer& server) {
    std::lock_guard<std::mutex> lock(m_heardMutex);
    if (!server.heard) {
        server.heard = true;
        m_heard.notify_all();
    }
}

void Session::awaitServersHeard() {
    if (m_servers.size() < 2) {
        return;  // one server's keeper counts the devices there as its list comes
    }
    std::unique_lock<std::mutex> lock(m_heardMutex);
    const bool heard = m_heard.wait_for(lock, kServersHeardBound, [&] {
        return std::all_of(m_servers.begin(), m_servers.end(),
                           [](const auto& server) { return server->heard; });
    });
    if (!heard) {
        writeDiagnostic("Not every adb server told its devices within " +
                        std::to_string(kServersHeardBound.count()) +
                        " s: endpoints are placed by what is known");
    }
}

Session::AdbServer& Session::placeEndpoint(const std::string& endpoint) {
    // Under one lock, so that two groups never both take a server's last room.
    std::lock_guard<std::mutex> lock(m_placeMutex);
    AdbServer* chosen = m_servers.back().get();
    if (m_servers.size() > 1) {
        for (const auto& server : m_servers) {
            if (server->placed + server->keeper->others() < m_env->adbDeviceLimit) {
                chosen = server.get();
                break;
            }
        }
    }
    ++chosen->placed;
    m_serverOf[endpoint] = chosen;
    return *chosen;
}

Session::AdbServer& Session::serverOf(const std::string& endpoint) {
    if (m_servers.size() == 1) {
        return *m_servers.front();
    }
    std::lock_guard<std::mutex> lock(m_placeMutex);
    const auto found = m_serverOf.find(endpoint);
    return found == m_serverOf.end() ? *m_servers.front() : *found->second;
}

void Session::pressLoad() {
    m_loadWorker.submit([this] { carryOutPress(); });
}

void Session::afterPendingPresses(std::function<void()> step) {
    m_loadWorker.submit(std::move(step));
}

std::uint64_t Session::beginPress(int lines) {
    // Every keeper numbers its presses alike: they begin together, in one order.
    std::lock_guard<std::mutex> lock(m_pressMutex);
    std::uint64_t press = 0;
    for (const auto& server : m_servers) {
        press = server->keeper->beginPress(lines);
    }
    return press;
}

void Session::lineSetUp(std::uint64_t press, int line) {
    for (const auto& server : m_servers) {
        server->keeper->lineSetUp(press, line);
    }
}

void Session::carryOutPress() {
    startLivenessWatcher();
    std::vector<std::string> tokens;
    bool readable = true;
    try {
        tokens = readTokens();
    } catch (const TokenFileError&) {
        readable = false;  // this press ends; its watcher handles the unreadable file on its own
    }
    const std::uint64_t press = beginPress(static_cast<int>(tokens.size()));
    for (const auto& server : m_servers) {
        server->tracker->start();
    }
    if (!readable) {
        return;
    }
    awaitServersHeard();
    for (std::size_t line = 0; line < tokens.size(); ++line) {
        LookupResult result = lookUp(tokens[line]);
        const int lineIndex = static_cast<int>(line);
        LineOutcome outcome;
        outcome.token = tokens[line];
        outcome.line = lineIndex + 1;
        outcome.kind = result.kind;
        outcome.serviceAnswered = result.serviceAnswered();
        outcome.reason = result.failureText;
        if (const auto records = rentalRecordsOf(result)) {
            outcome.phones = static_cast<int>(records->size());
        }
        m_events.lineLookedUp(outcome);
        if (!startDetached("relay-group", [this, result = std::move(result), token = tokens[line],
                                           press, lineIndex]() mutable {
                serveRelayGroup(std::move(result), token, press, lineIndex);
            })) {
            m_events.setUpFailed(tokens[line], lineIndex + 1);
            lineSetUp(press, lineIndex);
        }
    }
}

std::vector<std::string> Session::readTokens() const {
    return kavori::readTokens(m_env->tokenFile);
}

LookupResult Session::lookUp(const std::string& token) const {
    return lookUpRentedPhones(*m_env->http, m_env->serviceBaseUrl, token);
}

void Session::serveRelayGroup(LookupResult result, const std::string& token, std::uint64_t press,
                              int line) {
    const bool ownPress = press == 0;
    if (ownPress) {
        press = beginPress(1);
        line = 0;
    }
    const int fileLine = ownPress ? 0 : line + 1;
    const auto records = rentalRecordsOf(result);
    result = LookupResult();  // the group lives for the run; the reply is not kept with it
    if (!records) {
        lineSetUp(press, line);
        return;  // no list of records: nothing to open
    }
    // The group sets its records up in order, so the n-th endpoint it connects is record n's.
    auto nextRecord = std::make_shared<std::size_t>(0);
    RelayHooks hooks;
    hooks.registerEndpoint = [this](const std::string& tok, const std::string& device) {
        m_registry.registerEndpoint(tok, device);
    };
    hooks.connectAdb = [this, &records, nextRecord, press, line](const std::string& device) {
        const std::size_t index = (*nextRecord)++;
        const RentalRecord& record = *(*records)[index];
        placeEndpoint(device).keeper->addEndpoint({press, line, static_cast<int>(index)}, device,
                                                  record.remoteHost, record.remotePort);
    };
    hooks.appendRow = [this, token, fileLine](const std::string& name, const std::string& device,
                                              const std::string& expiry,
                                              const std::string& status) {
        m_events.rowAdded({name, device, expiry, status, token, fileLine, serverOf(device).port});
    };
    hooks.phoneFailed = [this](const std::string& device) {
        serverOf(device).keeper->phoneFailed(device);
    };
    hooks.setUpDone = [this, token, press, line, fileLine](bool ok) {
        if (!ok) {
            m_events.setUpFailed(token, fileLine);
        }
        lineSetUp(press, line);
    };
    runRelayGroup(*records, token, *m_env->resolver, *m_env->clock, hooks);
}

void Session::startAnnouncementPoller() {
    startDetached("announcement", [this] { runAnnouncementPoller(); });
}

void Session::runAnnouncementPoller() {
    kavori::runAnnouncementPoller(
        *m_env->http, m_env->serviceBaseUrl, *m_env->clock,
        [this](const std::string& text) { m_events.announcementChanged(text); });
}

void Session::startExpiryWatcher() {
    startDetached("expiry", [this] { runExpiryWatcher(); });
}

void Session::runExpiryWatcher() {
    kavori::runExpiryWatcher(
        *m_env->http, m_env->serviceBaseUrl, [this] { return readTokens(); }, *m_env->clock,
        [this](const std::string& text) { m_events.expiryWarning(text); });
}

void Session::startLivenessWatcher() {
    startDetached("liveness", [this] { runLivenessWatcher(); });
}

void Session::runLivenessWatcher() {
    // The tokens this watcher (this press's) has told as refused: each is told once, until the
    // service takes it again. Touched by the watcher's thread only.
    auto told = std::make_shared<std::set<std::string>>();
    LivenessHooks hooks;
    hooks.readTokens = [this] { return readTokens(); };
    hooks.lookUp = [this, told](const std::string& token) {
        LookupResult result = lookUp(token);
        if (result.kind != LookupResult::Kind::Sai_Token) {
            told->erase(token);
        }
        return result;
    };
    hooks.endpointsOf = [this](const std::string& token) { return m_registry.endpointsOf(token); };
    hooks.disconnect = [this](const std::string& endpoint) {
        AdbServer& server = serverOf(endpoint);
        server.keeper->disconnectedByTool(endpoint);
        server.adb->disconnectDevice(endpoint);
    };
    hooks.disconnecting = [this, told](const std::string& token,
                                       const std::vector<std::string>& endpoints,
                                       const std::string& reason) {
        if (!told->insert(token).second) {
            return;
        }
        std::map<int, std::vector<std::string>> byPort;
        for (const std::string& endpoint : endpoints) {
            byPort[serverOf(endpoint).port].push_back(endpoint);
        }
        for (const auto& [port, onServer] : byPort) {
            m_events.tokenDisconnected(token, port, onServer, reason);
        }
    };
    kavori::runLivenessWatcher(*m_env->clock, hooks);
}

void Session::connectEach(const std::vector<std::string>& devices) const {
    for (const std::string& device : devices) {
        adb().connectDevice(device);  // reports nothing; a failing entry does not stop the rest
    }
}

void Session::startConnectEach(std::vector<std::string> devices) const {
    startDetached("reconnect", [this, devices = std::move(devices)] { connectEach(devices); });
}

void Session::close() {
    // Nothing may connect an endpoint again from here on: not the tracker, not a probe.
    for (const auto& server : m_servers) {
        server->tracker->stop();
        server->keeper->stop();
    }
    try {
        adb().disconnectAll();
    } catch (const AdbListingError&) {
        // No disconnects then; adb and the tool are still ended.
    }
    // Connects still waiting would only start adb clients that outlive the tool.
    adb().refuseConnects();
    endProcessesByImageName(*m_env->processes, m_env->killCommand, m_env->adbImageName,
                            m_env->childDeadlines.kill);
    // With adb ended, a run still waiting would only start a new server; the tool's own children
    // are ended before it ends itself, so none outlives it even where the self-kill is a hard one.
    // No run may start a child between the ending of the others and the self-kill (a run taken
    // off the queue just before refuseAll, or a version check, would otherwise start one that
    // outlives the tool): the self-kill runs as the runner's last command.
    adb().refuseAll();
    endOwnImageName(*m_env->processes, m_env->killCommand, m_env->toolImageName,
                    m_env->childDeadlines.kill);
    // Still here: the tool runs under another name, or the kill command is missing or ran past
    // its deadline. The window stays open and must keep working.
    adb().acceptAgain();
    writeDiagnostic("ĐÓNG TOOL: the tool could not end itself");
}

namespace {

// The way out's bound is the user's real time, whatever clock the session's loops wait on: its
// exchanges are bounded on the real clock, whose time is the steady clock's.
const SystemClock kRealClock;

std::chrono::milliseconds onRealClock(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch());
}

// How many host-protocol disconnects run at once per server: each is one short exchange on a
// connection of its own, and a server handles them one after another anyway.
constexpr std::size_t kDisconnectsAtOnce = 4;

// Disconnects each endpoint from its server ("host:disconnect:EP" to 127.0.0.1:PORT), a few at
// once per server and every server at the same time, until all are done or `until` passes.
// `byPort`: the endpoints of each server's port. Blocks; returns once every exchange has ended
// (each is bounded by `until`).
void disconnectThroughHostProtocol(const std::map<int, std::vector<std::string>>& byPort,
                                   std::chrono::steady_clock::time_point until) {
    struct Work {
        std::mutex mutex;
        std::condition_variable ended;
        std::vector<std::pair<int, std::string>> items;  // the servers in turn
        std::size_t next = 0;                            // guarded by mutex
        int running = 0;                                 // guarded by mutex
    };
    auto work = std::make_shared<Work>();
    for (std::size_t index = 0;; ++index) {
        bool any = false;
        for (const auto& [port, endpoints] : byPort) {
            if (index < endpoints.size()) {
                work->items.emplace_back(port, endpoints[index]);
                any = true;
            }
        }
        if (!any) {
            break;
        }
    }
    const auto worker = [work, until] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(work->mutex);
                if (work->next >= work->items.size() || std::chrono::steady_clock::now() >= until) {
                    --work->running;
                    work->ended.notify_all();
                    return;
                }
                index = work->next++;
            }
            const auto& [port, endpoint] = work->items[index];
            askAdbServer(kRealClock, port, "host:disconnect:" + endpoint, onRealClock(until));
        }
    };
    const std::size_t workers =
        std::min(work->items.size(), std::max<std::size_t>(1, kDisconnectsAtOnce * byPort.size()));
    std::unique_lock<std::mutex> lock(work->mutex);
    for (std::size_t i = 0; i < workers; ++i) {
        ++work->running;
        if (!startDetached("adb-leave", worker)) {
            --work->running;
        }
    }
    if (work->running == 0) {
        ++work->running;
        lock.unlock();
        worker();  // no thread could be started: this one does the work
        return;
    }
    work->ended.wait(lock, [&] { return work->running == 0; });
}

}  // namespace

std::vector<std::string> Session::leaveAdb(std::chrono::steady_clock::time_point until) {
    // Nothing may connect an endpoint again from here on: not the tracker, not a probe, not a
    // connect still queued or running.
    for (const auto& server : m_servers) {
        server->tracker->stop();
        server->keeper->stop();
        server->adb->refuseConnects();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    m_env->processes->shutDown(std::clamp<std::chrono::milliseconds>(
        left / 4, std::chrono::milliseconds(0), m_env->childDeadlines.kill));
    // The tool's endpoints by the port of their server.
    std::map<int, std::vector<std::string>> ours;
    {
        std::lock_guard<std::mutex> lock(m_placeMutex);
        for (const auto& [endpoint, server] : m_serverOf) {
            ours[server->port].push_back(endpoint);
        }
    }
    // Twice: a connect that was under way in the server may have finished after the first pass.
    for (int pass = 0; pass < 2 && !ours.empty(); ++pass) {
        disconnectThroughHostProtocol(ours, until);
        std::map<int, std::vector<std::string>> listed;
        for (const auto& [port, endpoints] : ours) {
            const auto serials = adbServerSerials(kRealClock, port, onRealClock(until));
            if (!serials) {
                // No answer: a server that is gone (refused at once on loopback) holds nothing;
                // one that let the time run out may still hold them.
                if (std::chrono::steady_clock::now() >= until) {
                    listed[port] = endpoints;
                }
                continue;
            }
            const std::set<std::string> present(serials->begin(), serials->end());
            for (const std::string& endpoint : endpoints) {
                if (present.count(endpoint) != 0) {
                    listed[port].push_back(endpoint);
                }
            }
        }
        ours = std::move(listed);
        if (std::chrono::steady_clock::now() >= until) {
            break;
        }
    }
    std::vector<std::string> stillIn;
    for (const auto& [port, endpoints] : ours) {
        stillIn.insert(stillIn.end(), endpoints.begin(), endpoints.end());
    }
    if (!stillIn.empty()) {
        writeDiagnostic(std::to_string(stillIn.size()) +
                        " endpoints of the tool's were still in adb when time ran out for "
                        "disconnecting them; the rest are out");
    }
    return stillIn;
}

}  // namespace kavori
