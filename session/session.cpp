#include "session/session.h"

#include <algorithm>
#include <map>
#include <set>

#include "adb/adb_leave.h"
#include "adb/device_listing.h"
#include "adb/process_killer.h"
#include "base/diagnostics.h"
#include "base/threads.h"
#include "relay/relay_group.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/token_file.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_watcher.h"
#include "watchers/liveness_watcher.h"

namespace kavori {

Session::Session(std::shared_ptr<const Environment> env, SessionEvents& events)
    : m_env(std::move(env)), m_events(events), m_servers(*m_env, m_events) {}

void Session::pressLoad() {
    m_loadWorker.submit([this] { carryOutPress(); });
}

void Session::afterPendingPresses(std::function<void()> step) {
    m_loadWorker.submit(std::move(step));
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
    const std::uint64_t press = m_servers.beginPress(static_cast<int>(tokens.size()));
    m_servers.startTracking();
    if (!readable) {
        return;
    }
    m_servers.awaitHeard();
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
            m_servers.lineSetUp(press, lineIndex);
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
        press = m_servers.beginPress(1);
        line = 0;
    }
    const int fileLine = ownPress ? 0 : line + 1;
    const auto records = rentalRecordsOf(result);
    result = LookupResult();  // the group lives for the run; the reply is not kept with it
    if (!records) {
        m_servers.lineSetUp(press, line);
        return;  // no list of records: nothing to open
    }
    RelayHooks hooks;
    hooks.registerEndpoint = [this, token](const RelayEndpoint& relay) {
        m_registry.registerEndpoint(token, relay.endpoint);
    };
    hooks.connectAdb = [this, press, line](const RelayEndpoint& relay) {
        m_servers.addEndpoint({press, line, static_cast<int>(relay.record)}, relay.endpoint,
                              relay.remoteHost, relay.remotePort);
    };
    hooks.appendRow = [this, token, fileLine](const std::string& name, const std::string& device,
                                              const std::string& expiry,
                                              const std::string& status) {
        m_events.rowAdded(
            {name, device, expiry, status, token, fileLine, m_servers.portOf(device)});
    };
    hooks.phoneFailed = [this](const std::string& device) { m_servers.phoneFailed(device); };
    if (const std::shared_ptr<RelayPortKeeper> ports = m_env->portKeeper) {
        hooks.keptPort = [ports](const RentalRecord& record) { return ports->keptPort(record); };
        hooks.portTaken = [ports](const RentalRecord& record, const std::string& localHost,
                                  int port, const std::string& whyNotKept) {
            ports->portTaken(record, localHost, port, whyNotKept);
        };
        hooks.freshPorts = [ports] { return ports->freshPort(); };
    }
    hooks.setUpDone = [this, token, press, line, fileLine](bool ok) {
        if (!ok) {
            m_events.setUpFailed(token, fileLine);
        }
        m_servers.lineSetUp(press, line);
    };
    runRelayGroup(*records, *m_env->resolver, *m_env->clock, hooks);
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
        m_servers.disconnectForGood(endpoint);
    };
    hooks.disconnecting = [this, told](const std::string& token,
                                       const std::vector<std::string>& endpoints,
                                       const std::string& reason) {
        if (!told->insert(token).second) {
            return;
        }
        std::map<int, std::vector<std::string>> byPort;
        for (const std::string& endpoint : endpoints) {
            byPort[m_servers.portOf(endpoint)].push_back(endpoint);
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
    m_servers.stopKeeping();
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

std::vector<std::string> Session::leaveAdb(const Deadline& until) {
    // Nothing may connect an endpoint again from here on: not the tracker, not a probe, not a
    // connect still queued or running.
    m_servers.stopKeeping();
    m_servers.refuseConnects();
    m_env->processes->shutDown(std::clamp<std::chrono::milliseconds>(
        until.left() / 4, std::chrono::milliseconds(0), m_env->childDeadlines.kill));
    return leaveAdbServers(m_servers.endpointsByPort(), until);
}

}  // namespace kavori
