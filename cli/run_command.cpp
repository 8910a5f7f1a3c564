#include "cli/run_command.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "adb/adb_commands.h"
#include "base/deadline.h"
#include "base/diagnostics.h"
#include "base/threads.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "service/token_file.h"
#include "service/token_mask.h"
#include "session/session.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;

// The way out: the endpoints leave adb within this, and the last lines are written within the
// rest of the 5 s a run takes to end at most.
constexpr auto kLeaveBound = std::chrono::seconds(4);
constexpr auto kLastLinesBound = std::chrono::milliseconds(500);
// How long the start's children get to end when the run ends before anything reached adb.
constexpr auto kChildrenBound = std::chrono::milliseconds(1000);

// The session's events as event lines, and the tally of the start.
class RunEvents : public SessionEvents {
  public:
    RunEvents(EventQueue& queue, int servers, std::shared_ptr<RelayPortKeeper> ports,
              FleetStatus* status)
        : m_queue(queue), m_servers(servers), m_ports(std::move(ports)), m_status(status) {}

    void rowAdded(const DeviceRow& row) override {
        m_phones.fetch_add(1);
        if (m_status) {
            m_status->phoneAdded(row);
        }
        m_queue.push({"phone",
                      {{"token", maskToken(row.token)},
                       {"line", row.line},
                       {"name", row.name},
                       {"endpoint", row.endpoint},
                       {"adb_port", row.adbPort},
                       {"expiry", row.expiry},
                       {"status", row.status}}},
                     EventQueue::Kind::Kept);
    }
    void announcementChanged(const std::string& text) override {
        m_queue.push({"announcement", {{"text", text}}}, EventQueue::Kind::Droppable);
    }
    void expiryWarning(const std::string& text) override {
        m_queue.push({"expiry_warning", {{"text", text}}}, EventQueue::Kind::Droppable);
    }
    void lineLookedUp(const LineOutcome& line) override {
        const char* result = lookupOutcome(line.kind, line.serviceAnswered);
        if (m_status) {
            m_status->lookedUp(result);
        }
        ordered_json fields = {{"token", maskToken(line.token)},
                               {"line", line.line},
                               {"result", result},
                               {"phones", line.phones}};
        if (!line.reason.empty()) {
            fields["reason"] = line.reason;
        }
        m_queue.push({"token", std::move(fields)}, EventQueue::Kind::Kept);
        if (line.kind != LookupResult::Kind::Sai_Token) {
            m_accepted.fetch_add(1);
        } else if (line.serviceAnswered) {
            m_refused.fetch_add(1);
        }
    }
    void setUpFailed(const std::string& token, int line) override {
        m_queue.push({"setup_failed",
                      {{"token", maskToken(token)},
                       {"line", line},
                       {"reason", "its relays could not be set up"}}},
                     EventQueue::Kind::Kept);
    }
    void pressSetUp(std::uint64_t, int adbPort, int limit, const std::vector<std::string>& leftOut,
                    LeftOutReason reason) override {
        if (m_status) {
            m_status->leftOut(leftOut, reason);
        }
        if (!leftOut.empty()) {
            m_queue.push({"left_out",
                          {{"adb_port", adbPort},
                           {"limit", limit},
                           {"reason",
                            reason == LeftOutReason::ListingSize ? "listing_size" : "device_count"},
                           {"endpoints", leftOut}}},
                         EventQueue::Kind::Kept);
        }
        m_leftOut.fetch_add(static_cast<int>(leftOut.size()));
        if (m_serversSetUp.fetch_add(1) + 1 == m_servers) {
            if (m_ports) {
                m_ports->flush();  // every relay has its port: the map holds them all
            }
            m_queue.push({"ready", {{"phones", m_phones.load()}, {"left_out", m_leftOut.load()}}},
                         EventQueue::Kind::Kept);
        }
    }
    void endpointMoved(const std::string& endpoint, int fromPort, int toPort) override {
        if (m_status) {
            m_status->moved(endpoint, toPort);
        }
        m_queue.push(
            {"moved", {{"endpoint", endpoint}, {"from_adb_port", fromPort}, {"adb_port", toPort}}},
            EventQueue::Kind::Kept);
    }
    bool followsAdbStates() const override { return true; }
    void adbStateChanged(const std::string& endpoint, int adbPort,
                         const std::string& state) override {
        if (m_status) {
            m_status->adbState(endpoint, adbPort, state);
        }
        m_queue.pushState(
            endpoint,
            {"adb_state", {{"endpoint", endpoint}, {"adb_port", adbPort}, {"state", state}}});
    }
    void reconnecting(const std::string& endpoint, int adbPort,
                      const std::string& reason) override {
        if (m_status) {
            m_status->reconnected(endpoint, reason);
        }
        m_queue.push(
            {"reconnect", {{"endpoint", endpoint}, {"adb_port", adbPort}, {"reason", reason}}},
            EventQueue::Kind::Droppable);
    }
    void tokenDisconnected(const std::string& token, int adbPort,
                           const std::vector<std::string>& endpoints,
                           const std::string& reason) override {
        m_queue.push({"token_disconnected",
                      {{"token", maskToken(token)},
                       {"endpoints", endpoints},
                       {"reason", reason},
                       {"adb_port", adbPort}}},
                     EventQueue::Kind::Kept);
    }

    int accepted() const { return m_accepted.load(); }
    int refused() const { return m_refused.load(); }

  private:
    EventQueue& m_queue;
    const int m_servers;
    const std::shared_ptr<RelayPortKeeper> m_ports;
    FleetStatus* const m_status;
    std::atomic<int> m_phones{0};
    std::atomic<int> m_leftOut{0};
    std::atomic<int> m_serversSetUp{0};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_refused{0};
};

// Whether the adb program starts: "adb version" needs no server and starts none. A line on
// standard error says why not.
bool adbStarts(const Environment& env, const std::string& placesLooked) {
    const ProcessResult result = env.processes->run(
        env.adb.program, {"version"}, ChildOutput::Capture, env.childDeadlines.devices);
    if (!result.started) {
        writeDiagnostic("kavori-cli: the adb program " + env.adb.program +
                        " could not be started: " + result.error +
                        " (looked for it: " + placesLooked + ")");
        return false;
    }
    if (result.timedOut || !adbClientVersion(result.output)) {
        writeDiagnostic("kavori-cli: the adb program " + env.adb.program +
                        " did not say its version");
        return false;
    }
    return true;
}

// The end of a run, from the moment the end was asked: the endpoints leave adb within
// kLeaveBound, then the "ended" line and the lines still waiting get what is left of the way
// out's time. The bound is the user's real time, whatever clock the session's loops wait on.
// Returns the run's status.
int endTheRun(const Environment& env, Session* session, EventQueue& events,
              const std::string& reason) {
    const Clock& clock = realClock();
    const std::chrono::milliseconds began = clock.now();
    const Deadline leave(clock, kLeaveBound);
    if (env.portKeeper) {
        env.portKeeper->flush();
    }
    std::vector<std::string> stillIn;
    if (session != nullptr) {
        stillIn = session->leaveAdb(leave);
    } else {
        // Nothing is in adb yet; the start's "adb version" may still run.
        env.processes->shutDown(kChildrenBound);
    }
    const std::chrono::milliseconds took = clock.now() - began;
    events.push({"ended",
                 {{"reason", reason},
                  {"took_ms", took.count()},
                  {"still_in_adb", stillIn},
                  {"adb_port", env.adb.firstPort}}},
                EventQueue::Kind::Kept);
    // The last lines get kLastLinesBound, and never past the run's 4.5 s: an output that is not
    // read would only take the whole of it.
    events.drain(Deadline::at(clock, leave.at() + kLastLinesBound).atMost(kLastLinesBound));
    return kExitClean;
}

}  // namespace

int runRunCommand(std::shared_ptr<const Environment> env, EndRequest& end, EventQueue& events,
                  const std::string& adbPlacesLooked, FleetStatus* status) {
    try {
        const std::vector<std::string> tokens = readTokens(env->tokenFile);
        if (std::all_of(tokens.begin(), tokens.end(),
                        [](const std::string& token) { return token.empty(); })) {
            writeDiagnostic("kavori-cli: the token file " + env->tokenFile + " has no token");
            return kExitTokenFile;
        }
    } catch (const TokenFileError& error) {
        writeDiagnostic(std::string("kavori-cli: ") + error.what());
        return kExitTokenFile;
    }
    // adb's check runs beside the wait for the end: an end asked while "adb version" runs (up
    // to its 10 s) ends the run at once, with nothing in adb yet. Shared: the check may outlive
    // this call.
    auto adbChecked = std::make_shared<std::atomic<int>>(-1);  // -1 running, 0 failed, 1 fine
    const auto check = [env, adbChecked, adbPlacesLooked, &end] {
        adbChecked->store(adbStarts(*env, adbPlacesLooked) ? 1 : 0);
        end.wake();
    };
    if (!startDetached("adb-check", check)) {
        check();  // no thread: the check runs here, and an end waits for it
    }
    if (const auto reason = end.waitUnless([&] { return adbChecked->load() >= 0; })) {
        return endTheRun(*env, nullptr, events, *reason);
    }
    if (adbChecked->load() == 0) {
        return kExitAdbMissing;
    }
    // The run's objects live for the rest of the process: the session's threads hold them.
    auto* sink = new RunEvents(events, std::max(1, env->adb.servers), env->portKeeper, status);
    auto* session = new Session(env, *sink);
    // Shared: an end requested during the start leaves this call before the load worker is done.
    auto started = std::make_shared<std::atomic<bool>>(false);
    session->pressLoad();
    session->afterPendingPresses([started, &end] {
        started->store(true);
        end.wake();
    });
    std::optional<std::string> reason = end.waitUnless([&] { return started->load(); });
    if (!reason) {
        if (sink->accepted() == 0) {
            const bool refused = sink->refused() > 0;
            writeDiagnostic(std::string("kavori-cli: ") +
                            (refused ? "the service refused every token"
                                     : "the service could not be asked about any token"));
            events.drain(Deadline(realClock(), kLastLinesBound));
            return refused ? kExitAllRefused : kExitServiceUnasked;
        }
        session->startAnnouncementPoller();
        session->startExpiryWatcher();
        reason = end.wait();
    }
    return endTheRun(*env, session, events, *reason);
}

}  // namespace kavori::cli
