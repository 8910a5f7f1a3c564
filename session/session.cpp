#include "session/session.h"

#include "adb/device_listing.h"
#include "adb/process_killer.h"
#include "base/diagnostics.h"
#include "base/threads.h"
#include "relay/relay_group.h"
#include "relay/socket.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/token_file.h"
#include "watchers/announcement_poller.h"
#include "watchers/expiry_watcher.h"
#include "watchers/liveness_watcher.h"

namespace kavori {

namespace {

constexpr auto kProbeConnectBound = std::chrono::seconds(5);

AdbKeeperHooks keeperHooks(const Environment& env) {
    AdbKeeperHooks hooks;
    hooks.connect = [&env](const std::string& endpoint) { env.adb().queueConnect(endpoint); };
    hooks.disconnect = [&env](const std::string& endpoint) { env.adb().queueDisconnect(endpoint); };
    hooks.probe = [](const std::string& host, int port) {
        try {
            connectTcpWithin(host, port, kProbeConnectBound);
            return true;
        } catch (const SocketError&) {
            return false;
        }
    };
    return hooks;
}

}  // namespace

Session::Session(std::shared_ptr<Environment> env, SessionEvents& events)
    : m_env(std::move(env)),
      m_events(events),
      m_keeper(*m_env->clock, m_env->adbDeviceLimit, keeperHooks(*m_env)),
      m_tracker(m_env->adbServerPort, m_env->clock,
                AdbTrackerCallbacks{
                    [this](int version) { serverAnswered(version); },
                    [this](std::vector<TrackedDevice> devices) { m_keeper.listChanged(devices); },
                    [this] { m_keeper.serverLost(); }}) {}

void Session::serverAnswered(int version) {
    m_keeper.serverAnswered();
    const std::optional<int> own = adb().clientVersion();
    if (own && *own != version) {
        writeDiagnostic("The adb server on port " + std::to_string(m_env->adbServerPort) +
                        " speaks version " + std::to_string(version) + " and this tool's adb " +
                        std::to_string(*own) +
                        ": the tool follows it as it is and does not "
                        "replace it");
    }
}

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
    const std::uint64_t press = m_keeper.beginPress(static_cast<int>(tokens.size()));
    m_tracker.start();
    if (!readable) {
        return;
    }
    for (std::size_t line = 0; line < tokens.size(); ++line) {
        LookupResult result = lookUp(tokens[line]);
        const int lineIndex = static_cast<int>(line);
        if (!startDetached("relay-group", [this, result = std::move(result), token = tokens[line],
                                           press, lineIndex]() mutable {
                serveRelayGroup(std::move(result), token, press, lineIndex);
            })) {
            m_keeper.lineSetUp(press, lineIndex);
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
    if (press == 0) {
        press = m_keeper.beginPress(1);
        line = 0;
    }
    const auto records = rentalRecordsOf(result);
    result = LookupResult();  // the group lives for the run; the reply is not kept with it
    if (!records) {
        m_keeper.lineSetUp(press, line);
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
        m_keeper.addEndpoint({press, line, static_cast<int>(index)}, device, record.remoteHost,
                             record.remotePort);
    };
    hooks.appendRow = [this](const std::string& name, const std::string& device,
                             const std::string& expiry, const std::string& status) {
        m_events.rowAdded({name, device, expiry, status});
    };
    hooks.phoneFailed = [this](const std::string& device) { m_keeper.phoneFailed(device); };
    hooks.setUpDone = [this, press, line](bool) { m_keeper.lineSetUp(press, line); };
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
    LivenessHooks hooks;
    hooks.readTokens = [this] { return readTokens(); };
    hooks.lookUp = [this](const std::string& token) { return lookUp(token); };
    hooks.endpointsOf = [this](const std::string& token) { return m_registry.endpointsOf(token); };
    hooks.disconnect = [this](const std::string& endpoint) {
        m_keeper.disconnectedByTool(endpoint);
        adb().disconnectDevice(endpoint);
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
    m_tracker.stop();
    m_keeper.stop();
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
    adb().refuseAll();
    m_env->processes->endChildren(m_env->childDeadlines.kill);
    endProcessesByImageName(*m_env->processes, m_env->killCommand, m_env->toolImageName,
                            m_env->childDeadlines.kill);
    // Still here: the tool runs under another name, or the kill command is missing or ran past
    // its deadline. The window stays open and must keep working.
    adb().acceptAgain();
    writeDiagnostic("ĐÓNG TOOL: the tool could not end itself");
}

}  // namespace kavori
