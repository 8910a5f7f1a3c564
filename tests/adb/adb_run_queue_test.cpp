// adb runs against a stand-in that never returns: every run ends by its deadline and leaves no
// process; connects and the other runs each go up to their own lane's bound at once, in order, a
// waiting disconnect is queued once, and the process never runs more than kMaxAdbRuns at once,
// however many servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "adb/adb_commands.h"
#include "adb/system_process_runner.h"
#include "diagnostic_capture.h"
#include "hanging_adb.h"
#include "manual_clock.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using testing::HangingAdb;
using Strings = std::vector<std::string>;

ChildDeadlines shortDeadlines() {
    ChildDeadlines d;
    d.connect = 300ms;
    d.disconnect = 300ms;
    d.devices = 300ms;
    d.startServer = 300ms;
    return d;
}

std::vector<std::string> commandLines(const HangingAdb& adb) {
    std::vector<std::string> lines;
    for (const auto& run : adb.runs()) {
        std::string line;
        for (const std::string& argument : run.arguments) {
            line += (line.empty() ? "" : " ") + argument;
        }
        lines.push_back(line);
    }
    return lines;
}

// Ends every run of the stand-in when the test ends, on every path: a hanging run would hold the
// test's output open. The runner is shut down too, so that a run a worker had already taken, but
// not yet started, starts no child once the test has looked (that child would outlive the test).
struct EndEveryRun {
    HangingAdb& adb;
    const AdbCommands& commands;
    ProcessRunner& runner;
    ~EndEveryRun() {
        commands.refuseAll();
        runner.shutDown(5s);
        EXPECT_TRUE(testing::eventually([&] {
            for (pid_t pid : adb.alive()) {
                ::kill(pid, SIGKILL);
            }
            return adb.alive().empty();
        }));
    }
};

TEST(AdbRunDeadlines, EveryRunOfAHangingAdbIsKilledAtItsDeadlineAndNamed) {
    HangingAdb adb("adb", {"start-server", "connect", "disconnect", "devices"});
    AdbCommands commands(makeSystemProcessRunner(), adb.program(), shortDeadlines());
    testing::DiagnosticCapture capture;
    commands.connectDevice("127.0.0.1:5001");  // after the server start, itself cut short
    commands.disconnectDevice("127.0.0.1:5001");
    EXPECT_TRUE(commands.listTcpDevices().empty());
    std::vector<std::string> firsts;
    for (const auto& run : adb.runs()) {
        firsts.push_back(run.arguments.at(0));
    }
    EXPECT_EQ(firsts,
              (std::vector<std::string>{"start-server", "connect", "disconnect", "devices"}));
    for (const std::string command :
         {"start-server", "connect 127.0.0.1:5001", "disconnect 127.0.0.1:5001", "devices"}) {
        EXPECT_TRUE(capture.waitFor([&](const std::string& line) {
            // The listing's run gets what is left of its bound, at most its own deadline.
            const std::string prefix = adb.program() + " " + command + ": no end within ";
            const std::string suffix = " ms, killed";
            return line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + suffix.size() &&
                   line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        })) << command;
    }
    EXPECT_TRUE(adb.alive().empty());
}

// With the other lane full of hanging disconnects, a listing gives up within its bound; the
// closing tool withdraws the connects that wait and refuses later ones.
TEST(AdbRunQueue, AListingGivesUpWithinItsDeadlineWhenItsLaneIsTaken) {
    HangingAdb adb("adb", {"connect", "disconnect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = deadlines.disconnect = 20s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines);
    EndEveryRun end{adb, commands, *runner};
    for (int i = 0; i < kMaxAdbOtherRuns; ++i) {
        commands.queueDisconnect("127.0.0.1:" + std::to_string(7000 + i));
    }
    for (int i = 0; i < kMaxAdbConnectRuns; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7100 + i));
    }
    ASSERT_TRUE(testing::eventually([&] {
        return adb.runsOf("disconnect").size() == static_cast<size_t>(kMaxAdbOtherRuns) &&
               adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbConnectRuns);
    }));
    adb.setOutput("devices", "List of devices attached\n127.0.0.1:1\tdevice\n\n");
    testing::DiagnosticCapture capture;
    EXPECT_TRUE(commands.listTcpDevices().empty());
    EXPECT_TRUE(adb.runsOf("devices").empty()) << "the listing ran past its deadline";
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"adb devices: not started in time"});
    // The closing tool withdraws what still waits; the running connects end when killed.
    commands.queueConnect("127.0.0.1:7999");
    commands.refuseConnects();
    commands.queueConnect("127.0.0.1:7998");
    for (pid_t pid : adb.alive()) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(testing::eventually([&] { return adb.alive().empty(); }));
    EXPECT_EQ(adb.runsOf("connect").size(), static_cast<size_t>(kMaxAdbConnectRuns));
}

// What keeps a listing from starting in one case of the table below.
struct WithdrawCase {
    const char* what;
    bool hangingServerStart;   // "adb start-server" never ends; else the other lane is full
    bool atOnce;               // the close's listing (runNow); else a queued one (submit, wait)
    std::size_t boundedWaits;  // on the clock while it waits: wait(), the start gate, or both
};

std::ostream& operator<<(std::ostream& out, const WithdrawCase& c) {
    return out << c.what;
}

class AdbRunWithdraw : public ::testing::TestWithParam<WithdrawCase> {};

// A listing bounded at 300 ms on a manual clock that cannot start (no free run, or its server's
// start hangs) is withdrawn when the test moves the clock to its bound, not a millisecond before,
// and the caller's wait returns then. Withdrawn for good: once the way is free, a later listing
// is the only one that runs.
TEST_P(AdbRunWithdraw, AListingThatCannotStartIsWithdrawnWhenTheClockPassesItsBound) {
    const WithdrawCase c = GetParam();
    auto clock = std::make_shared<testing::ManualClock>();
    HangingAdb adb("adb", c.hangingServerStart ? std::set<std::string>{"start-server"}
                                               : std::set<std::string>{"disconnect"});
    adb.setOutput("devices", "List of devices attached\n127.0.0.1:1\tdevice\n\n");
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = deadlines.disconnect = deadlines.startServer = 20s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines, std::nullopt, clock);
    EndEveryRun end{adb, commands, *runner};
    if (c.hangingServerStart) {
        commands.queueConnect("127.0.0.1:7600");  // its worker starts the server, which hangs
        ASSERT_TRUE(testing::eventually([&] { return adb.runsOf("start-server").size() == 1u; }));
    } else {
        for (int i = 0; i < kMaxAdbOtherRuns; ++i) {
            commands.queueDisconnect("127.0.0.1:" + std::to_string(7600 + i));
        }
        ASSERT_TRUE(testing::eventually([&] {
            return adb.runsOf("disconnect").size() == static_cast<std::size_t>(kMaxAdbOtherRuns);
        }));
    }

    testing::DiagnosticCapture capture;
    auto listing = std::async(std::launch::async, [&] {
        if (c.atOnce) {
            commands.disconnectAll();
            return Strings{};
        }
        return commands.listTcpDevices();
    });
    // On every way out: the listing's waits end, so that its future does not wait for ever.
    const struct EndWaits {
        testing::ManualClock& clock;
        ~EndWaits() { clock.advance(1h); }
    } endWaits{*clock};
    ASSERT_TRUE(clock->waitForBoundedWaits(c.boundedWaits));
    clock->advance(299ms);
    EXPECT_EQ(listing.wait_for(200ms), std::future_status::timeout) << "withdrawn before its bound";
    clock->advance(1ms);
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(listing.get(), Strings{});
    EXPECT_EQ(capture.lines(), Strings{"adb devices: not started in time"});

    // The hanging runs end (a server start that the queue tries again is ended too, for as long
    // as the next listing waits): the way is free, and only the next listing runs.
    auto next = std::async(std::launch::async, [&] { return commands.listTcpDevices(); });
    ASSERT_TRUE(testing::eventually([&] {
        for (pid_t pid : adb.alive()) {
            ::kill(pid, SIGKILL);
        }
        return next.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(next.get(), Strings{"127.0.0.1:1"});
    EXPECT_EQ(adb.runsOf("devices").size(), 1u) << "the withdrawn listing ran too";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdbRunWithdraw,
    ::testing::Values(WithdrawCase{"AQueuedListingBesideAFullLane", false, false, 1},
                      WithdrawCase{"AQueuedListingBehindAHangingServerStart", true, false, 2},
                      WithdrawCase{"TheCloseListingBehindAHangingServerStart", true, true, 1}),
    [](const ::testing::TestParamInfo<WithdrawCase>& info) {
        return std::string(info.param.what);
    });

// What one case of the lane table queues, in this order.
struct LaneCase {
    const char* what;
    int connects;     // to distinct endpoints
    int disconnects;  // of distinct endpoints
    bool listing;     // "adb devices" last
};

std::ostream& operator<<(std::ostream& out, const LaneCase& c) {
    return out << c.what;
}

class AdbRunLanes : public ::testing::TestWithParam<LaneCase> {};

// Every run blocks until the test kills it, so what runs at once is counted, not timed: each lane
// fills up to its own bound in the order its jobs were queued, a listing or a disconnect starts
// while connects fill theirs, a disconnect still waiting is not queued twice, and once the runs
// are let go every endpoint has had exactly one connect.
TEST_P(AdbRunLanes, EachLaneRunsUpToItsBoundInOrderAndEveryJobRunsOnce) {
    const LaneCase c = GetParam();
    HangingAdb adb("adb", {"connect", "disconnect", "devices"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = deadlines.disconnect = deadlines.devices = 60s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines);
    EndEveryRun end{adb, commands, *runner};
    const auto endpoint = [](int base, int i) { return "127.0.0.1:" + std::to_string(base + i); };
    for (int i = 0; i < c.connects; ++i) {
        commands.queueConnect(endpoint(6000, i));
    }
    for (int i = 0; i < c.disconnects; ++i) {
        // The first one past the lane's bound surely waits: asked three times, it runs once.
        for (int times = i == kMaxAdbOtherRuns ? 3 : 1; times > 0; --times) {
            commands.queueDisconnect(endpoint(6500, i));
        }
    }
    std::future<std::vector<std::string>> listing;
    if (c.listing) {
        listing = std::async(std::launch::async, [&] { return commands.listTcpDevices(); });
    }
    const auto others =
        static_cast<std::size_t>(std::min(c.disconnects + (c.listing ? 1 : 0), kMaxAdbOtherRuns));
    const auto connects = static_cast<std::size_t>(std::min(c.connects, kMaxAdbConnectRuns));
    const auto running = [&] {
        return std::make_pair(adb.runsOf("connect").size(),
                              adb.runsOf("disconnect").size() + adb.runsOf("devices").size());
    };
    ASSERT_TRUE(testing::eventually([&] { return running() == std::make_pair(connects, others); }))
        << running().first << " connects and " << running().second << " others run";
    std::this_thread::sleep_for(300ms);  // room for one more run, should a bound not hold
    EXPECT_EQ(running(), std::make_pair(connects, others));
    EXPECT_EQ(adb.alive().size(), connects + others);
    std::vector<std::string> first;
    for (const auto& run : adb.runsOf("connect")) {
        first.push_back(run.arguments.at(1));
    }
    std::sort(first.begin(), first.end());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], endpoint(6000, static_cast<int>(i))) << "not the first ones queued";
    }

    // Let every run go, as each starts.
    const std::size_t total = static_cast<std::size_t>(c.connects + c.disconnects) + c.listing;
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (pid_t pid : adb.alive()) {
                ::kill(pid, SIGKILL);
            }
            return running().first + running().second == total && adb.alive().empty();
        },
        60s));
    for (int i = 0; i < c.connects; ++i) {
        const auto runs = adb.runsOf("connect");
        EXPECT_EQ(std::count_if(
                      runs.begin(), runs.end(),
                      [&](const auto& run) { return run.arguments.at(1) == endpoint(6000, i); }),
                  1)
            << endpoint(6000, i);
    }
    EXPECT_EQ(adb.runsOf("disconnect").size(), static_cast<std::size_t>(c.disconnects));
    if (c.listing) {
        EXPECT_TRUE(listing.get().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdbRunLanes,
    ::testing::Values(LaneCase{"MoreConnectsThanTheirLaneHolds", kMaxAdbConnectRuns + 8, 0, false},
                      LaneCase{"ADisconnectBesideAFullConnectLane", kMaxAdbConnectRuns + 8, 1,
                               false},
                      LaneCase{"AListingBesideAFullConnectLane", kMaxAdbConnectRuns + 8, 0, true},
                      LaneCase{"MoreDisconnectsThanTheirLaneHolds", 0, kMaxAdbOtherRuns + 3, false},
                      LaneCase{"BothLanesFull", kMaxAdbConnectRuns + 8, kMaxAdbOtherRuns, true}),
    [](const ::testing::TestParamInfo<LaneCase>& info) { return std::string(info.param.what); });

// The connect lane hangs full and twenty more wait: the close action's listing still runs at once,
// before any of the waiting connects.
TEST(AdbRunQueue, TheCloseListingRunsAtOnceBesideHangingConnects) {
    // Both lanes full: connects and disconnects hang, more of each wait behind them.
    HangingAdb adb("adb", {"connect", "disconnect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 20s;
    deadlines.disconnect = 20s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines);
    EndEveryRun end{adb, commands, *runner};
    for (int i = 0; i < kMaxAdbConnectRuns + 20; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7100 + i));
    }
    for (int i = 0; i < kMaxAdbOtherRuns + 4; ++i) {
        commands.queueDisconnect("127.0.0.1:" + std::to_string(7300 + i));
    }
    ASSERT_TRUE(testing::eventually([&] {
        return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbConnectRuns) &&
               adb.runsOf("disconnect").size() == static_cast<size_t>(kMaxAdbOtherRuns);
    }));
    adb.setOutput("devices", "List of devices attached\n127.0.0.1:7100\tdevice\n\n");
    testing::DiagnosticCapture capture;
    commands.disconnectAll();
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"127.0.0.1:7100\tdevice"});
    // The hanging connects end; the waiting ones start now, after the listing.
    for (pid_t pid : adb.alive()) {
        ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::eventually([&] {
        return adb.runsOf("connect").size() > static_cast<size_t>(kMaxAdbConnectRuns) &&
               adb.runsOf("disconnect").size() > static_cast<size_t>(kMaxAdbOtherRuns);
    }));
    const std::vector<std::string> lines = commandLines(adb);
    const auto devices = std::find(lines.begin(), lines.end(), "devices");
    ASSERT_NE(devices, lines.end());
    const auto before = [&](const char* command) {
        return std::count_if(lines.begin(), devices, [&](const std::string& line) {
            return line.rfind(std::string(command) + " ", 0) == 0;
        });
    };
    EXPECT_EQ(before("connect"), kMaxAdbConnectRuns) << "a waiting connect ran before the listing";
    EXPECT_EQ(before("disconnect"), kMaxAdbOtherRuns)
        << "a waiting disconnect ran before the listing";
}

// A close that did not end the tool: what it withdrew stays dropped, what comes after runs, after
// a fresh server start (the close may have ended adb's server).
TEST(AdbRunQueue, AfterACloseThatDidNotEndTheToolRunsAreTakenAgain) {
    HangingAdb adb("adb", {"connect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 20s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines);
    EndEveryRun end{adb, commands, *runner};
    for (int i = 0; i < kMaxAdbConnectRuns; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7200 + i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbConnectRuns); }));
    commands.queueConnect("127.0.0.1:7299");  // waits for a free run
    commands.refuseConnects();                // the close begins: withdrawn
    commands.queueConnect("127.0.0.1:7298");  // refused
    commands.refuseAll();                     // adb ended
    commands.queueDisconnect("127.0.0.1:7297");
    commands.acceptAgain();  // the tool is still here
    commands.queueConnect("127.0.0.1:7300");
    for (pid_t pid : adb.alive()) {
        ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::eventually([&] {
        return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbConnectRuns) + 1;
    }));
    std::vector<std::string> lines = commandLines(adb);
    EXPECT_EQ(lines.front(), "start-server");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1 + kMaxAdbConnectRuns, lines.end()),
              (std::vector<std::string>{"start-server", "connect 127.0.0.1:7300"}));
}

// Two adb servers: each gets its own single start, and the bound on runs at once holds across
// both.
// The bound on connects holds across servers, each server is started once before its first run,
// and a freed run goes to the server with the fewest running: servers take turns, while each
// keeps its own order.
TEST(AdbRunQueue, EachServerStartsOnceTheBoundHoldsAcrossServersAndServersTakeTurns) {
    HangingAdb first("adb", {"connect"});
    HangingAdb second("adb", {"connect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 20s;
    const auto runnerOne = makeSystemProcessRunner();
    const auto runnerTwo = makeSystemProcessRunner();
    AdbCommands one(runnerOne, first.program(), deadlines);
    AdbCommands two(runnerTwo, second.program(), deadlines);
    EndEveryRun endFirst{first, one, *runnerOne};
    EndEveryRun endSecond{second, two, *runnerTwo};
    for (int i = 0; i < kMaxAdbConnectRuns; ++i) {
        one.queueConnect("127.0.0.1:" + std::to_string(7400 + i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return first.runsOf("connect").size() == static_cast<size_t>(kMaxAdbConnectRuns); }));
    // More for the first server, queued before the second server's.
    for (int i = 0; i < 4; ++i) {
        one.queueConnect("127.0.0.1:" + std::to_string(7450 + i));
    }
    for (int i = 0; i < 4; ++i) {
        two.queueConnect("127.0.0.1:" + std::to_string(7500 + i));
    }
    std::this_thread::sleep_for(300ms);  // room for one more run, should the bound not hold
    EXPECT_EQ(first.runsOf("connect").size() + second.runsOf("connect").size(),
              static_cast<size_t>(kMaxAdbConnectRuns));
    EXPECT_EQ(first.runsOf("start-server").size(), 1u);
    // One run of the first server ends: the free run goes to the second, which has none running.
    ::kill(first.runsOf("connect").front().pid, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return second.runsOf("connect").size() == 1u; }));
    EXPECT_EQ(first.runsOf("connect").size(), static_cast<size_t>(kMaxAdbConnectRuns));
    EXPECT_EQ(second.runsOf("connect").front().arguments.back(), "127.0.0.1:7500");
    const std::vector<std::string> lines = commandLines(second);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start-server"), 1);
    EXPECT_EQ(lines.front(), "start-server");
}

// How many servers one case of the table below spreads its runs over.
struct ServersCase {
    const char* what;
    int servers;
};

std::ostream& operator<<(std::ostream& out, const ServersCase& c) {
    return out << c.what;
}

class AdbRunsAtOnce : public ::testing::TestWithParam<ServersCase> {};

// Every server gets more of every kind of run than the bounds hold, each asked as the tool asks
// it: connects and disconnects queued, a listing, the close action's listing (runNow) and, from
// two threads at once, the client's version (every server that answers asks it). Every run but
// the server start hangs until the test kills it. However many servers, exactly kMaxAdbRuns run
// at once: the connect lane's, the other lane's (listings, disconnects and versions together) and
// one run outside the lanes. Once the runs are let go, no more ever run at once, and each server
// has had one start and one "adb version".
TEST_P(AdbRunsAtOnce, NoMoreThanTheBoundRunAtOnceWhateverTheServersAndKindsOfRuns) {
    const ServersCase c = GetParam();
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = deadlines.disconnect = deadlines.devices = 60s;
    struct Server {
        std::unique_ptr<HangingAdb> adb;
        std::shared_ptr<ProcessRunner> runner;
        std::unique_ptr<AdbCommands> commands;
    };
    std::vector<Server> servers(static_cast<std::size_t>(c.servers));
    for (Server& server : servers) {
        server.adb = std::make_unique<HangingAdb>(
            "adb", std::set<std::string>{"connect", "disconnect", "devices", "version"});
        server.runner = makeSystemProcessRunner();
        server.commands =
            std::make_unique<AdbCommands>(server.runner, server.adb->program(), deadlines);
    }
    // Declared before the ends of the runs, so that those come first and these can return.
    std::vector<std::future<void>> waiting;
    std::vector<std::unique_ptr<EndEveryRun>> ends;
    for (Server& server : servers) {
        // Made in place: a temporary's end would end the server's runs at once.
        ends.emplace_back(new EndEveryRun{*server.adb, *server.commands, *server.runner});
    }
    for (std::size_t s = 0; s < servers.size(); ++s) {
        const AdbCommands& commands = *servers[s].commands;
        const auto endpoint = [s](int i) {
            return "127.0.0.1:" + std::to_string(6000 + 100 * s + i);
        };
        for (int i = 0; i < kMaxAdbConnectRuns + 2; ++i) {
            commands.queueConnect(endpoint(i));
        }
        for (int i = 0; i < kMaxAdbOtherRuns + 1; ++i) {
            commands.queueDisconnect(endpoint(50 + i));
        }
        waiting.push_back(
            std::async(std::launch::async, [&commands] { commands.listTcpDevices(); }));
        waiting.push_back(
            std::async(std::launch::async, [&commands] { commands.disconnectAll(); }));
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(
                std::async(std::launch::async, [&commands] { commands.clientVersion(); }));
        }
    }
    // The runs alive now: connects, and all the others.
    const auto alive = [&] {
        std::pair<std::size_t, std::size_t> counts;
        for (const Server& server : servers) {
            const auto pids = server.adb->alive();
            for (const auto& run : server.adb->runs()) {
                if (std::find(pids.begin(), pids.end(), run.pid) != pids.end()) {
                    (run.arguments.at(0) == "connect" ? counts.first : counts.second) += 1;
                }
            }
        }
        return counts;
    };
    const auto full = std::make_pair(static_cast<std::size_t>(kMaxAdbConnectRuns),
                                     static_cast<std::size_t>(kMaxAdbOtherRuns + 1));
    ASSERT_TRUE(testing::eventually([&] { return alive() == full; }))
        << alive().first << " connects and " << alive().second << " others run";
    std::this_thread::sleep_for(300ms);  // room for one more run, should a bound not hold
    EXPECT_EQ(alive(), full);
    EXPECT_EQ(full.first + full.second, static_cast<std::size_t>(kMaxAdbRuns));

    // Let every run go, as each starts, and watch that the bound holds throughout.
    std::size_t mostAtOnce = 0;
    const auto allRan = [&] {
        for (const Server& server : servers) {
            if (server.adb->runsOf("connect").size() != kMaxAdbConnectRuns + 2u ||
                server.adb->runsOf("disconnect").size() != kMaxAdbOtherRuns + 1u ||
                server.adb->runsOf("devices").size() != 2u ||
                server.adb->runsOf("version").size() != 1u) {
                return false;
            }
        }
        return true;
    };
    const auto ranSoFar = [&] {
        std::string text;
        for (const Server& server : servers) {
            for (const char* kind :
                 {"start-server", "connect", "disconnect", "devices", "version"}) {
                text += std::string(kind) + " " + std::to_string(server.adb->runsOf(kind).size()) +
                        "; ";
            }
        }
        return text;
    };
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto now = alive();
            mostAtOnce = std::max(mostAtOnce, now.first + now.second);
            for (const Server& server : servers) {
                for (pid_t pid : server.adb->alive()) {
                    ::kill(pid, SIGKILL);
                }
            }
            return allRan() && alive() == std::make_pair(std::size_t{0}, std::size_t{0});
        },
        60s))
        << ranSoFar();
    for (auto& done : waiting) {
        EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    }
    EXPECT_LE(mostAtOnce, static_cast<std::size_t>(kMaxAdbRuns));
    for (const Server& server : servers) {
        EXPECT_EQ(server.adb->runsOf("start-server").size(), 1u);
        EXPECT_EQ(server.adb->runsOf("version").size(), 1u) << "the version was asked twice";
        EXPECT_EQ(server.adb->runs().front().arguments, Strings{"start-server"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdbRunsAtOnce,
                         ::testing::Values(ServersCase{"OneServer", 1},
                                           ServersCase{"ThreeServers", 3}),
                         [](const ::testing::TestParamInfo<ServersCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace kavori
