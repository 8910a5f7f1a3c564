#include "cli/run_command.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "adb/adb_commands.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "service/token_file.h"
#include "session/session.h"
#include "watchers/expiry_rules.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// The way out: the endpoints leave adb within this, and the last lines are written within the
// rest of the 5 s a run takes to end at most.
constexpr auto kLeaveBound = std::chrono::seconds(4);
constexpr auto kLastLinesBound = std::chrono::milliseconds(800);

// The session's events as event lines, and the tally of the start.
class RunEvents : public SessionEvents {
  public:
    RunEvents(EventQueue& queue, int servers) : m_queue(queue), m_servers(servers) {}

    void rowAdded(const DeviceRow& row) override {
        m_phones.fetch_add(1);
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
        ordered_json fields = {{"token", maskToken(line.token)},
                               {"line", line.line},
                               {"result", lookupOutcome(line.kind, line.serviceAnswered)},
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
    void pressSetUp(std::uint64_t, int adbPort, int limit,
                    const std::vector<std::string>& leftOut) override {
        if (!leftOut.empty()) {
            m_queue.push(
                {"left_out", {{"adb_port", adbPort}, {"limit", limit}, {"endpoints", leftOut}}},
                EventQueue::Kind::Kept);
        }
        m_leftOut.fetch_add(static_cast<int>(leftOut.size()));
        if (m_serversSetUp.fetch_add(1) + 1 == m_servers) {
            m_queue.push({"ready", {{"phones", m_phones.load()}, {"left_out", m_leftOut.load()}}},
                         EventQueue::Kind::Kept);
        }
    }
    bool followsAdbStates() const override { return true; }
    void adbStateChanged(const std::string& endpoint, int adbPort,
                         const std::string& state) override {
        m_queue.pushState(
            endpoint,
            {"adb_state", {{"endpoint", endpoint}, {"adb_port", adbPort}, {"state", state}}});
    }
    void reconnecting(const std::string& endpoint, int adbPort,
                      const std::string& reason) override {
        m_queue.push(
            {"reconnect", {{"endpoint", endpoint}, {"adb_port", adbPort}, {"reason", reason}}},
            EventQueue::Kind::Droppable);
    }
    void tokenDisconnected(const std::string& token, const std::vector<std::string>& endpoints,
                           const std::string& reason) override {
        m_queue.push({"token_disconnected",
                      {{"token", maskToken(token)}, {"endpoints", endpoints}, {"reason", reason}}},
                     EventQueue::Kind::Kept);
    }

    int accepted() const { return m_accepted.load(); }
    int refused() const { return m_refused.load(); }

  private:
    EventQueue& m_queue;
    const int m_servers;
    std::atomic<int> m_phones{0};
    std::atomic<int> m_leftOut{0};
    std::atomic<int> m_serversSetUp{0};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_refused{0};
};

// Whether the adb program starts: "adb version" needs no server and starts none.
bool adbStarts(Environment& env) {
    const ProcessResult result = env.processes->run(
        env.adbProgram, {"version"}, ChildOutput::Capture, env.childDeadlines.devices);
    if (!result.started) {
        std::fprintf(stderr, "kavori-cli: the adb program %s could not be started: %s\n",
                     env.adbProgram.c_str(), result.error.c_str());
        return false;
    }
    if (result.timedOut || !adbClientVersion(result.output)) {
        std::fprintf(stderr, "kavori-cli: the adb program %s did not say its version\n",
                     env.adbProgram.c_str());
        return false;
    }
    return true;
}

}  // namespace

int runRunCommand(std::shared_ptr<Environment> env, EndRequest& end, EventQueue& events) {
    try {
        const std::vector<std::string> tokens = readTokens(env->tokenFile);
        if (std::all_of(tokens.begin(), tokens.end(),
                        [](const std::string& token) { return token.empty(); })) {
            std::fprintf(stderr, "kavori-cli: the token file %s has no token\n",
                         env->tokenFile.c_str());
            return kExitTokenFile;
        }
    } catch (const TokenFileError& error) {
        std::fprintf(stderr, "kavori-cli: %s\n", error.what());
        return kExitTokenFile;
    }
    if (!adbStarts(*env)) {
        return kExitAdbMissing;
    }
    // The run's objects live for the rest of the process: the session's threads hold them.
    auto* sink = new RunEvents(events, std::max(1, env->adbServers));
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
            std::fprintf(stderr, "kavori-cli: %s\n",
                         refused ? "the service refused every token"
                                 : "the service could not be asked about any token");
            events.drain(Steady::now() + kLastLinesBound);
            return refused ? kExitAllRefused : kExitServiceUnasked;
        }
        session->startAnnouncementPoller();
        session->startExpiryWatcher();
        reason = end.wait();
    }
    const auto began = Steady::now();
    const std::vector<std::string> stillIn = session->leaveAdb(began + kLeaveBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began);
    events.push(
        {"ended", {{"reason", *reason}, {"took_ms", took.count()}, {"still_in_adb", stillIn}}},
        EventQueue::Kind::Kept);
    events.drain(Steady::now() + kLastLinesBound);
    return kExitClean;
}

}  // namespace kavori::cli
