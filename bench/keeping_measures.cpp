/*
 * Runs three kinds of timed rounds, prints a table line for each round and returns rows for the
 * closing summary. The first two disturb something, by restarting a server or putting faults in
 * the sim's scenario, and then wait on a DeviceWatch; times of return come from the moments the
 * watch recorded, not from when the waiting thread woke. A figure that could not be taken is NaN:
 * it stays in the collected values and prints as "-". ReconnectLines collects the session's log
 * lines meanwhile, and a mark taken before each disturbance separates its lines from older ones.
 */
#include "keeping_measures.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "adb_server_row.h"
#include "base/clock.h"
#include "figures.h"

namespace kavori::bench {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::seconds;

// Test for this with std::isnan, since NaN does not equal even itself.
constexpr double kNone = kNoFigure;
// Applies twice in one restart: once for the watch to lose the old server, once for it to reach
// the new one.
constexpr seconds kServerAnswerBound{10};
constexpr seconds kBackBound{120};   // all endpoints back after a server restart
constexpr seconds kLeaveBound{60};   // phones taken down leave "device"
constexpr seconds kReturnBound{90};  // phones back after their outage
constexpr seconds kRunBound{600};    // one adb push or shell run

// The largest value; NaN when any is NaN (a phone that was not back).
double slowest(const std::vector<double>& values) {
    // Both checks must come before max_element. On an empty vector it returns end(), which may not
    // be read, and with NaN its answer depends on the order: {3, NaN} gives 3, but {NaN, 3} gives
    // NaN.
    if (values.empty() ||
        std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
        return kNone;
    }
    return *std::max_element(values.begin(), values.end());
}

// The number of phones that came back, given the times from returnTimes; the outage round uses it
// both to end its wait and to print "back/asked".
std::size_t finiteCount(const std::vector<double>& values) {
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double v) { return !std::isnan(v); }));
}

// The unit is appended as it is, so callers pass its leading space: 1.5 with " s" gives "1.50 s".
// For NaN the unit is dropped too.
std::string format(double value, const char* unit, int decimals = 2) {
    if (std::isnan(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
    return text;
}

// For table cells only: a missing side or a zero denominator gives "-", otherwise three decimals,
// so 1 over 4 gives "0.250".
std::string ratio(double numerator, double denominator) {
    return std::isnan(numerator) || std::isnan(denominator) || denominator == 0
               ? "-"
               : format(numerator / denominator, "", 3);
}

// Zero and negative durations return at once, so a caller may pass "deadline minus now" without
// checking whether the deadline has gone by.
void pause(std::chrono::milliseconds duration) {
    static SystemClock clock;
    if (duration.count() > 0) {
        clock.sleepFor(duration);
    }
}

// What one restart showed: the time from the server answering again to all of `endpoints` in
// "device" (NaN when not all are back within kBackBound), how many are back, and when the server
// answered.
struct Restarted {
    double serverSeconds = kNone;  // the new server's main thread on CPU, to the last "device"
    double time = kNone;
    std::size_t back = 0;
    // Set before the wait for the endpoints, so it holds even when `time` is NaN; the "heard
    // after" figure relies on that.
    Steady::time_point answered;
};

// Restarts the server, then times from its answering again to all of `endpoints` in "device";
// a bare connect loop (`connectsAtOnce` at once) runs meanwhile when `loop` is set, with
// `followers` more followers of the server's list.
Restarted timeRestart(const Restart& server, const std::vector<std::string>& endpoints, bool loop,
                      int connectsAtOnce, int followers = 0) {
    server.adb.killServer();
    // The old server must be seen to go first. Otherwise its `answeredAt`, still in the list,
    // would satisfy the next wait at once and the timing would start from the wrong server.
    if (!server.watch.waitUntil([](const WatchedList& list) { return !list.answeredAt; },
                                kServerAnswerBound)) {
        throw std::runtime_error("the watch on port " + std::to_string(server.adb.port()) +
                                 " still follows a server after kill-server");
    }
    server.adb.startServer();
    WatchedList seen;
    if (!server.watch.waitUntil([](const WatchedList& list) { return bool(list.answeredAt); },
                                kServerAnswerBound, &seen)) {
        throw std::runtime_error("the adb server on port " + std::to_string(server.adb.port()) +
                                 " took no host:track-devices after its restart");
    }
    Restarted restarted;
    // Zero on the time scale is the watch's own stamp, so a late wake-up of this thread does not
    // shorten the measured time.
    restarted.answered = *seen.answeredAt;
    const Steady::time_point answered = restarted.answered;
    // The extra followers start after the zero point, so their own start falls inside the timed
    // span. They live until this function returns, and thus follow the server through the whole
    // wait.
    std::vector<std::unique_ptr<DeviceWatch>> more;
    for (int i = 0; loop && i < followers; ++i) {
        more.push_back(std::make_unique<DeviceWatch>(server.adb.port()));
    }
    // Hands out the endpoints: each next++ gives a worker an index no other worker gets. With 3
    // endpoints and 2 workers the indices 0, 1 and 2 are worked on, and 3 and 4 end the two
    // workers.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; loop && i < connectsAtOnce; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < endpoints.size(); at = next++) {
                try {
                    // The run's output is ignored, as the watch decides whether the endpoint is in
                    // "device". The catch is needed because an exception leaving a thread's
                    // function ends the whole process.
                    server.adb.run({"connect", endpoints[at]});
                } catch (const std::exception&) {
                    // Not started: the endpoint stays out and the round shows it.
                }
            }
        });
    }
    // This thread waits while the workers connect. `seen` is read after a timeout as well, to tell
    // how many endpoints made it.
    const bool all = server.watch.waitUntil(
        [&](const WatchedList& list) { return allDevice(list, endpoints); }, kBackBound, &seen);
    // The workers hold references to locals of this function, and destroying a std::thread that
    // was not joined ends the process. A connect that is still finishing here does not lengthen
    // the result, which is computed from the recorded `since` times.
    for (auto& worker : workers) {
        worker.join();
    }
    restarted.back = countDevice(seen, endpoints);
    // Read after the timing: looking through /proc for the server meanwhile would slow every
    // process start of the run.
    restarted.serverSeconds = adbServersMainThreadSeconds({server.adb.port()});
    // `time` stays NaN here while `back` and `serverSeconds` are filled, so the round's line can
    // still show, say, "97/100 back".
    if (!all) {
        return restarted;
    }
    // The slowest endpoint decides. With the server answering at 10.0 s and endpoints entering
    // "device" at 10.4, 12.1 and 11.0 s, the result is 2.1 s. The at() below finds every endpoint
    // because allDevice held for this same snapshot.
    Steady::time_point last = answered;
    for (const std::string& endpoint : endpoints) {
        last = std::max(last, seen.devices.at(endpoint).since);
    }
    restarted.time = secondsBetween(answered, last);
    return restarted;
}

// Gives the time when all came back, otherwise the count, such as "97/100 back", which says more
// than a bare "-".
std::string backText(double time, std::size_t back, std::size_t of) {
    return std::isnan(time) ? std::to_string(back) + "/" + std::to_string(of) + " back"
                            : format(time, " s");
}

std::vector<std::string> endpointsOf(const std::vector<Phone>& phones) {
    std::vector<std::string> endpoints;
    for (const Phone& phone : phones) {
        endpoints.push_back(phone.endpoint);
    }
    return endpoints;
}

// Per endpoint, the time from `lifted` to its entering "device" after it; NaN when it has not.
std::vector<double> returnTimes(const WatchedList& list, const std::vector<std::string>& endpoints,
                                Steady::time_point lifted) {
    std::vector<double> times;
    for (const std::string& endpoint : endpoints) {
        const auto found = list.devices.find(endpoint);
        // Being in "device" is not enough: a phone that never left it has an older `since` and
        // must not count as a quick return. With `lifted` at 100 s, a `since` of 40 s gives NaN
        // and one of 103.5 s gives 3.5 s.
        const bool back = found != list.devices.end() && found->second.state == "device" &&
                          found->second.since >= lifted;
        times.push_back(back ? secondsBetween(lifted, found->second.since) : kNone);
    }
    return times;
}

// Before a round: every phone in "device" again (direct ones connected again when adb dropped
// them).
void restoreOutagePhones(const Outage& outage) {
    const auto direct = endpointsOf(outage.direct);
    WatchedList seen;
    // A wait of zero seconds serves to take a snapshot of the list; whether the condition held
    // does not matter, as the loop below looks at each endpoint itself.
    outage.watch.waitUntil([&](const WatchedList& list) { return allDevice(list, direct); },
                           seconds(0), &seen);
    for (const std::string& endpoint : direct) {
        const auto found = seen.devices.find(endpoint);
        if (found == seen.devices.end() || found->second.state != "device") {
            // Disconnecting first clears an entry adb may still list in another state, so that the
            // connect starts a new connection.
            outage.adb.run({"disconnect", endpoint});
            outage.adb.run({"connect", endpoint});
        }
    }
    // The relayed phones are not touched here: bringing them back is the session's work, so they
    // are only waited for. The round must not start with phones missing, since a missing phone
    // would count as having left at once.
    auto all = endpointsOf(outage.relayed);
    all.insert(all.end(), direct.begin(), direct.end());
    if (!outage.watch.waitUntil([&](const WatchedList& list) { return allDevice(list, all); },
                                kReturnBound, &seen)) {
        throw std::runtime_error("before an outage round, " +
                                 std::to_string(countDevice(seen, all)) + " of " +
                                 std::to_string(all.size()) + " endpoints are in adb");
    }
}

}  // namespace

// The diagnostic tap calls this while a measurement may be reading, hence the lock. The time is
// taken before locking, so waiting for a reader does not shift it. Both vectors grow under one
// lock, which keeps m_at[i] the time of m_lines[i].
void ReconnectLines::note(const std::string& line) {
    if (line.rfind("Reconnecting ", 0) == 0) {
        const Steady::time_point at = Steady::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_at.push_back(at);
    }
}

// Gives nothing when no such line came since the mark; the round then shows "-" for "heard after".
std::optional<Steady::time_point> ReconnectLines::firstRestartLineSince(std::size_t mark) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = mark; i < m_lines.size(); ++i) {
        if (m_lines[i].find("server restarted") != std::string::npos) {
            return m_at[i];
        }
    }
    return std::nullopt;
}

// The mark is the index the next line will get: with 12 lines held it is 12, and a search from
// there skips all of them. It stays valid because lines are only ever appended.
std::size_t ReconnectLines::mark() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

// Counts endpoints, not lines: an endpoint retried five times since the mark adds one, because the
// inner loop stops at its first match.
int ReconnectLines::reconnectedSince(std::size_t mark,
                                     const std::vector<std::string>& endpoints) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const std::string& endpoint : endpoints) {
        // The text after the endpoint is part of the match, so an endpoint on port 555 does not
        // match a line about port 5551.
        const std::string head = "Reconnecting " + endpoint + " to adb: ";
        for (std::size_t i = mark; i < m_lines.size(); ++i) {
            // Lines that give a server restart as the reason are left out, as they say nothing
            // about the phone's own outage.
            if (m_lines[i].rfind(head, 0) == 0 &&
                m_lines[i].find("server restarted") == std::string::npos) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// True for an empty list of endpoints, so a wait on it ends at once.
bool allDevice(const WatchedList& list, const std::vector<std::string>& endpoints) {
    return countDevice(list, endpoints) == endpoints.size();
}

std::size_t countDevice(const WatchedList& list, const std::vector<std::string>& endpoints) {
    std::size_t count = 0;
    for (const std::string& endpoint : endpoints) {
        const auto found = list.devices.find(endpoint);
        // Only the exact state "device" counts; an endpoint that is listed as "offline" is treated
        // like one that is absent.
        count += found != list.devices.end() && found->second.state == "device" ? 1 : 0;
    }
    return count;
}

// Both sides bring back the same relay endpoints, each on its own server, and they run one after
// the other so that neither slows the other.
std::vector<SummaryRow> measureServerRestart(const BenchOptions& options, const Restart& tool,
                                             const Restart& loop,
                                             const std::vector<std::string>& relays,
                                             const ReconnectLines& lines) {
    const std::size_t n = relays.size();
    const std::string loopName =
        "bare loop (adb connect, " + std::to_string(options.connectsAtOnce) + " at once" +
        (options.loopFollowers > 0
             ? ", " + std::to_string(options.loopFollowers) + " follower(s) more)"
             : ")");
    std::printf(
        "1. Back in adb after an adb server restart, %zu endpoints (server answering -> "
        "all \"device\")\n",
        n);
    std::printf("   %-6s %-20s %-16s %-34s %-18s %s\n", "round", "kavori (reconnects)",
                "(heard after)", loopName.c_str(), "ratio kavori/loop",
                "server's main thread on CPU, kavori / loop");
    std::fflush(stdout);
    std::vector<double> toolTimes;
    std::vector<double> loopTimes;
    std::vector<double> heardTimes;
    std::vector<double> ratios;
    std::vector<double> toolServer;
    std::vector<double> loopServer;
    for (int round = 1; round <= options.rounds; ++round) {
        // The tool and the loop take turns at going first.
        const bool toolFirst = round % 2 == 1;
        // Declared outside the branches because it is filled either before or after the tool's
        // run. Changing the order each round keeps a drift in the machine's load from favouring
        // one side.
        Restarted loopRun;
        if (!toolFirst) {
            loopRun =
                timeRestart(loop, relays, true, options.connectsAtOnce, options.loopFollowers);
        }
        // Taken right before the tool's restart, so that lines from earlier rounds are not taken
        // for this one's.
        const std::size_t mark = lines.mark();
        // With `loop` false no connects are started here; the endpoints come back through the
        // session's own reconnects, and the connect count has no effect.
        const Restarted toolRun = timeRestart(tool, relays, false, options.connectsAtOnce);
        const auto firstLine = lines.firstRestartLineSince(mark);
        if (toolFirst) {
            loopRun =
                timeRestart(loop, relays, true, options.connectsAtOnce, options.loopFollowers);
        }
        toolTimes.push_back(toolRun.time);
        loopTimes.push_back(loopRun.time);
        // Divided directly rather than through ratio(), since the median needs a number; a side
        // that was not all back makes the ratio NaN.
        ratios.push_back(toolRun.time / loopRun.time);
        heardTimes.push_back(firstLine ? secondsBetween(toolRun.answered, *firstLine) : kNone);
        toolServer.push_back(toolRun.serverSeconds);
        loopServer.push_back(loopRun.serverSeconds);
        std::printf("   %-6d %-20s %-16s %-34s %-18s %s / %s\n", round,
                    backText(toolRun.time, toolRun.back, n).c_str(),
                    format(heardTimes.back(), " s").c_str(),
                    backText(loopRun.time, loopRun.back, n).c_str(),
                    ratio(toolRun.time, loopRun.time).c_str(),
                    format(toolRun.serverSeconds, " s").c_str(),
                    format(loopRun.serverSeconds, " s").c_str());
        std::fflush(stdout);
    }
    const double toolMedian = median(toolTimes);
    const double loopMedian = median(loopTimes);
    const double toolServerMedian = median(toolServer);
    const double loopServerMedian = median(loopServer);
    std::printf(
        "   %-6s %-20s %-16s %-34s %-18s %s / %s (medians; the ratio is the median of the "
        "rounds' ratios)\n\n",
        "median", format(toolMedian, " s").c_str(), format(median(heardTimes), " s").c_str(),
        format(loopMedian, " s").c_str(), format(median(ratios), "", 3).c_str(),
        format(toolServerMedian, " s").c_str(), format(loopServerMedian, " s").c_str());
    std::fflush(stdout);
    const std::string loopText =
        " loop x" + std::to_string(options.connectsAtOnce) +
        (options.loopFollowers > 0 ? " +" + std::to_string(options.loopFollowers) + " follower"
                                   : "");
    // The first row's ratio is the median of the rounds' ratios, which can differ from the ratio
    // of the medians: tool times 2, 3, 10 against loop times 1, 3, 5 give ratios 2, 1, 2 and so 2,
    // while the medians give 3/3 = 1. The CPU row does divide its medians. The goal is text for
    // the reader; nothing here checks it.
    return {{"server restart: " + std::to_string(n) + " endpoints back", format(toolMedian, " s"),
             format(loopMedian, " s") + loopText, format(median(ratios), "", 3), "<= 1.25 x loop"},
            {"  the new server's main thread on CPU", format(toolServerMedian, " s"),
             format(loopServerMedian, " s") + loopText,
             format(toolServerMedian / loopServerMedian, "", 3), ""}};
}

// Relayed and direct phones go down and come back by the same scenario change, so both paths see
// the same outage within a round.
std::vector<SummaryRow> measurePhoneReturn(const BenchOptions& options, const Outage& outage) {
    const auto relayed = endpointsOf(outage.relayed);
    const auto direct = endpointsOf(outage.direct);
    auto all = relayed;
    all.insert(all.end(), direct.begin(), direct.end());
    std::printf(
        "2. Back in adb after a phone's outage of %lld s, %zu phones per path (phone "
        "answering again -> endpoint \"device\")\n",
        static_cast<long long>(options.outage.count()), relayed.size());
    std::printf("   %-6s %-26s %-26s %-18s %s\n", "round", "via relay: median/slowest",
                "direct: median/slowest", "left \"device\" in", "by kavori's reconnect");
    std::fflush(stdout);
    std::vector<double> relayTimes;
    std::vector<double> directTimes;
    int reconnected = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        restoreOutagePhones(outage);
        // The faults go into a copy; the untouched `outage.scenario` is what lifts them later.
        nlohmann::json faulted = outage.scenario;
        for (const auto* phones : {&outage.relayed, &outage.direct}) {
            for (const Phone& phone : *phones) {
                faulted["phone_faults"][std::to_string(phone.index)] = "down";
            }
        }
        // Taken before the faults are set, so that reconnects tried during the outage are counted
        // too.
        const std::size_t mark = outage.lines.mark();
        outage.sim.setScenario(faulted);
        const Steady::time_point down = Steady::now();
        WatchedList seen;
        // A phone has left when adb lists it in another state or no longer lists it at all.
        const bool left = outage.watch.waitUntil(
            [&](const WatchedList& list) { return countDevice(list, all) == 0; }, kLeaveBound,
            &seen);
        // Read from the clock here, not from the list, because an endpoint adb has dropped has no
        // entry to take a time from.
        const double leftAfter = left ? secondsBetween(down, Steady::now()) : kNone;
        // The outage is counted from `down`, including the wait above: of 30 s asked, 12 s spent
        // waiting leave 18 s to sleep. If the wait took longer than the outage asked, nothing is
        // added.
        pause(std::chrono::duration_cast<std::chrono::milliseconds>(down + options.outage -
                                                                    Steady::now()));
        outage.sim.setScenario(outage.scenario);
        const Steady::time_point lifted = Steady::now();
        // The result is not needed: after a timeout `seen` still gives the times of the phones
        // that returned, and the others become NaN.
        outage.watch.waitUntil(
            [&](const WatchedList& list) {
                // Uses returnTimes rather than allDevice, which a phone that never left "device"
                // would satisfy straight away.
                const auto times = returnTimes(list, all, lifted);
                return finiteCount(times) == times.size();
            },
            kReturnBound, &seen);
        const auto relayRound = returnTimes(seen, relayed, lifted);
        const auto directRound = returnTimes(seen, direct, lifted);
        // Times are pooled per phone, not per round: 3 rounds of 10 phones give 30 values for the
        // final median and slowest.
        relayTimes.insert(relayTimes.end(), relayRound.begin(), relayRound.end());
        directTimes.insert(directTimes.end(), directRound.begin(), directRound.end());
        const int byTool = outage.lines.reconnectedSince(mark, relayed);
        reconnected += byTool;
        // One path's cell, such as "1.20 s / 3.40 s (10/10)": median, slowest, and how many of the
        // phones came back.
        const auto pathText = [](const std::vector<double>& times) {
            return format(median(times), " s") + " / " + format(slowest(times), " s") + " (" +
                   std::to_string(finiteCount(times)) + "/" + std::to_string(times.size()) + ")";
        };
        std::printf("   %-6d %-26s %-26s %-18s %d of %zu\n", round, pathText(relayRound).c_str(),
                    pathText(directRound).c_str(),
                    left ? format(leftAfter, " s").c_str() : "not all left", byTool,
                    relayed.size());
        std::fflush(stdout);
    }
    const double relayMedian = median(relayTimes);
    const double directMedian = median(directTimes);
    std::printf("   %-6s %-26s %-26s %-18s %d of %zu\n", "all",
                (format(relayMedian, " s") + " / " + format(slowest(relayTimes), " s")).c_str(),
                (format(directMedian, " s") + " / " + format(slowest(directTimes), " s")).c_str(),
                "", reconnected, relayTimes.size());
    std::printf(
        "   (times are per phone; \"-\" for the slowest means some phone was not back "
        "within %lld s)\n\n",
        static_cast<long long>(kReturnBound.count()));
    std::fflush(stdout);
    return {{"phone back after a " + std::to_string(options.outage.count()) + " s outage",
             format(relayMedian, " s") + " (max " + format(slowest(relayTimes), " s") + ")",
             format(directMedian, " s") + " direct", ratio(relayMedian, directMedian),
             "kavori <= 60 s"}};
}

// Push and shell runs go one at a time, so the two paths do not compete for the link.
std::vector<SummaryRow> measureFarLink(const BenchOptions& options, const FarLink& link) {
    struct stat file {};
    if (::stat(link.pushFile.c_str(), &file) != 0) {
        throw std::runtime_error("cannot read " + link.pushFile);
    }
    // Millions of bytes, not MiB, to suit the link's decimal rate: 100 Mbit/s is at most 12.5
    // MB/s. A 64 MiB file is about 67.1 MB, so a push of 5.5 s is about 12.2 MB/s.
    const double megabytes = static_cast<double>(file.st_size) / 1e6;
    std::printf(
        "3. Far link (25 ms each way, 100 Mbit/s): adb push of %d MiB, %d x adb shell "
        "echo hi\n",
        options.pushMib, options.shellRuns);
    std::printf("   %-6s %-8s %-14s %-14s %-14s %s\n", "round", "first", "push relay",
                "push direct", "shell relay", "shell direct");
    std::fflush(stdout);
    // Index 0 is the relay and 1 the direct path, here, in `shell` and in `endpoints`; `path`
    // below relies on this order.
    std::vector<double> push[2];   // MB/s: relay, direct
    std::vector<double> shell[2];  // s for the whole loop
    const std::string endpoints[2] = {link.relay, link.direct};
    for (int round = 1; round <= options.rounds; ++round) {
        const int first = round % 2 == 1 ? 0 : 1;
        // Odd rounds take the relay first (0, 1), even rounds the direct path (1, 0).
        for (const int path : {first, 1 - first}) {
            const std::string& serial = endpoints[path];
            Steady::time_point start = Steady::now();
            const ProgramRun pushed = link.adb.run(
                {"-s", serial, "push", link.pushFile, "/data/local/tmp/bench.bin"}, kRunBound);
            const double pushTime = secondsBetween(start, Steady::now());
            // A push that hit the time bound or failed gives NaN, since dividing the whole file's
            // size by its time would invent a speed.
            const bool pushOk = pushed.finished && pushed.exitCode == 0;
            push[path].push_back(pushOk ? megabytes / pushTime : kNone);
            if (!pushOk) {
                std::printf("   push to %s failed: %s\n", serial.c_str(), pushed.output.c_str());
            }
            start = Steady::now();
            bool shellOk = true;
            // One time covers all the runs, including the start of an adb client for each. The
            // first failure ends the loop and voids the round's figure, as fewer runs would look
            // faster.
            for (int i = 0; i < options.shellRuns && shellOk; ++i) {
                const ProgramRun echoed =
                    link.adb.run({"-s", serial, "shell", "echo", "hi"}, kRunBound);
                // Compares only the beginning, because a line end follows the "hi"; an empty
                // answer fails even with exit code 0.
                shellOk =
                    echoed.finished && echoed.exitCode == 0 && echoed.output.rfind("hi", 0) == 0;
                if (!shellOk) {
                    std::printf("   shell on %s failed: %s\n", serial.c_str(),
                                echoed.output.c_str());
                }
            }
            shell[path].push_back(shellOk ? secondsBetween(start, Steady::now()) : kNone);
        }
        std::printf("   %-6d %-8s %-14s %-14s %-14s %s\n", round, first == 0 ? "relay" : "direct",
                    format(push[0].back(), " MB/s").c_str(),
                    format(push[1].back(), " MB/s").c_str(), format(shell[0].back(), " s").c_str(),
                    format(shell[1].back(), " s").c_str());
        std::fflush(stdout);
    }
    const double pushRelay = median(push[0]);
    const double pushDirect = median(push[1]);
    const double shellRelay = median(shell[0]);
    const double shellDirect = median(shell[1]);
    std::printf("   %-6s %-8s %-14s %-14s %-14s %s\n", "median", "",
                format(pushRelay, " MB/s").c_str(), format(pushDirect, " MB/s").c_str(),
                format(shellRelay, " s").c_str(), format(shellDirect, " s").c_str());
    std::fflush(stdout);
    // Both ratios are turned so that higher is better for the relay: throughput is relay over
    // direct, time is direct over relay. Shell loops of 4.1 s by relay and 4.0 s direct give
    // 0.976, just under the stated goal.
    return {{"far link: push throughput (relay/direct)", format(pushRelay, " MB/s"),
             format(pushDirect, " MB/s") + " direct", ratio(pushRelay, pushDirect), ">= 0.98"},
            {"far link: " + std::to_string(options.shellRuns) + " x shell echo (direct/relay)",
             format(shellRelay, " s"), format(shellDirect, " s") + " direct",
             ratio(shellDirect, shellRelay), ">= 0.98"}};
}

}  // namespace kavori::bench
