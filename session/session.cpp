#include "session/session.h"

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

Session::Session(std::shared_ptr<Environment> env, SessionEvents& events)
    : m_env(std::move(env)), m_events(events) {}

void Session::pressLoad() {
    m_loadWorker.submit([this] { carryOutPress(); });
}

void Session::afterPendingPresses(std::function<void()> step) {
    m_loadWorker.submit(std::move(step));
}

void Session::carryOutPress() {
    startLivenessWatcher();
    std::vector<std::string> tokens;
    try {
        tokens = readTokens();
    } catch (const TokenFileError&) {
        return;  // this press ends; its watcher handles the unreadable file on its own
    }
    for (const std::string& token : tokens) {
        LookupResult result = lookUp(token);
        startDetached("relay-group", [this, result = std::move(result), token]() mutable {
            serveRelayGroup(std::move(result), token);
        });
    }
}

std::vector<std::string> Session::readTokens() const {
    return kavori::readTokens(m_env->tokenFile);
}

LookupResult Session::lookUp(const std::string& token) const {
    return lookUpRentedPhones(*m_env->http, m_env->serviceBaseUrl, token);
}

void Session::serveRelayGroup(LookupResult result, const std::string& token) {
    RelayHooks hooks;
    hooks.registerEndpoint = [this](const std::string& tok, const std::string& device) {
        m_registry.registerEndpoint(tok, device);
    };
    hooks.connectAdb = [this](const std::string& device) { adb().queueConnect(device); };
    hooks.appendRow = [this](const std::string& name, const std::string& device,
                             const std::string& expiry, const std::string& status) {
        m_events.rowAdded({name, device, expiry, status});
    };
    const auto records = rentalRecordsOf(result);
    result = LookupResult();  // the group lives for the run; the reply is not kept with it
    if (!records) {
        return;  // no list of records: nothing to open
    }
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
    hooks.disconnect = [this](const std::string& endpoint) { adb().disconnectDevice(endpoint); };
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

void Session::close() const {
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
