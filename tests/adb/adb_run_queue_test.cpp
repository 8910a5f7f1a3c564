// adb runs against a stand-in that never returns: every run ends by its deadline and leaves no
// process, at most kMaxAdbRuns run at once, in order, and a waiting disconnect is queued once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "adb/adb_commands.h"
#include "adb/system_process_runner.h"
#include "diagnostic_capture.h"
#include "hanging_adb.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using testing::HangingAdb;

ChildDeadlines shortDeadlines() {
    ChildDeadlines d;
    d.connect = 300ms;
    d.disconnect = 300ms;
    d.devices = 300ms;
    d.startServer = 300ms;
    return d;
}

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

TEST(AdbRunQueue, AtMostEightRunAtOnceInOrderAndAWaitingDisconnectIsQueuedOnce) {
    HangingAdb adb("adb", {"connect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 1500ms;
    AdbCommands commands(makeSystemProcessRunner(), adb.program(), deadlines);
    for (int i = 0; i < 12; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(6000 + i));
    }
    // The same endpoint asked three times while it waits behind the connects: one run.
    commands.queueDisconnect("127.0.0.1:6000");
    commands.queueDisconnect("127.0.0.1:6000");
    auto waited =
        std::async(std::launch::async, [&] { commands.disconnectDevice("127.0.0.1:6000"); });
    ASSERT_TRUE(testing::eventually([&] { return adb.runsOf("connect").size() >= 8; }));
    std::this_thread::sleep_for(300ms);  // room for a ninth run, should the limit not hold
    auto first = adb.runsOf("connect");
    ASSERT_EQ(first.size(), 8u);
    std::vector<std::string> firstDevices;
    for (const auto& run : first) {
        firstDevices.push_back(run.arguments.at(1));
    }
    std::sort(firstDevices.begin(), firstDevices.end());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(firstDevices[i], "127.0.0.1:" + std::to_string(6000 + i));
    }
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(testing::eventually([&] { return adb.runsOf("connect").size() == 12; }));
    EXPECT_EQ(adb.runsOf("disconnect").size(), 1u);
    // Queued behind all twelve connects, the disconnect could only start once a run was free,
    // after the first eight had started.
    const auto all = adb.runs();
    const auto disconnect = std::find_if(all.begin(), all.end(), [](const auto& run) {
        return run.arguments == std::vector<std::string>{"disconnect", "127.0.0.1:6000"};
    });
    ASSERT_NE(disconnect, all.end());
    EXPECT_GE(disconnect - all.begin(), 8);
    EXPECT_TRUE(testing::eventually([&] { return adb.alive().empty(); }));
}

TEST(AdbRunQueue, AListingGivesUpWithinItsDeadlineWhenEveryRunIsTaken) {
    HangingAdb adb("adb", {"connect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 20s;
    AdbCommands commands(makeSystemProcessRunner(), adb.program(), deadlines);
    for (int i = 0; i < kMaxAdbRuns; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7000 + i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbRuns); }));
    adb.setOutput("devices", "List of devices attached\n127.0.0.1:1\tdevice\n\n");
    testing::DiagnosticCapture capture;
    EXPECT_TRUE(commands.listTcpDevices().empty());
    EXPECT_TRUE(adb.runsOf("devices").empty()) << "the listing ran past its deadline";
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"adb devices: not started in time"});
    // The closing tool withdraws what still waits; the running connects end at their deadline.
    commands.queueConnect("127.0.0.1:7999");
    commands.refuseConnects();
    commands.queueConnect("127.0.0.1:7998");
    for (pid_t pid : adb.alive()) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(testing::eventually([&] { return adb.alive().empty(); }));
    EXPECT_EQ(adb.runsOf("connect").size(), static_cast<size_t>(kMaxAdbRuns));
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

// Eight connects hang and twenty wait: the close action's listing still runs at once, before any
// of the waiting connects.
TEST(AdbRunQueue, TheCloseListingRunsAtOnceBesideHangingConnects) {
    HangingAdb adb("adb", {"connect"});
    ChildDeadlines deadlines = shortDeadlines();
    deadlines.connect = 20s;
    const auto runner = makeSystemProcessRunner();
    AdbCommands commands(runner, adb.program(), deadlines);
    EndEveryRun end{adb, commands, *runner};
    for (int i = 0; i < kMaxAdbRuns + 20; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7100 + i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbRuns); }));
    adb.setOutput("devices", "List of devices attached\n127.0.0.1:7100\tdevice\n\n");
    testing::DiagnosticCapture capture;
    commands.disconnectAll();
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"127.0.0.1:7100\tdevice"});
    // The hanging connects end; the waiting ones start now, after the listing.
    for (pid_t pid : adb.alive()) {
        ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() > static_cast<size_t>(kMaxAdbRuns); }));
    const std::vector<std::string> lines = commandLines(adb);
    const auto devices = std::find(lines.begin(), lines.end(), "devices");
    ASSERT_NE(devices, lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), devices,
                            [](const std::string& line) { return line.rfind("connect ", 0) == 0; }),
              kMaxAdbRuns)
        << "a waiting connect ran before the listing";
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
    for (int i = 0; i < kMaxAdbRuns; ++i) {
        commands.queueConnect("127.0.0.1:" + std::to_string(7200 + i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbRuns); }));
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
    ASSERT_TRUE(testing::eventually(
        [&] { return adb.runsOf("connect").size() == static_cast<size_t>(kMaxAdbRuns) + 1; }));
    std::vector<std::string> lines = commandLines(adb);
    EXPECT_EQ(lines.front(), "start-server");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1 + kMaxAdbRuns, lines.end()),
              (std::vector<std::string>{"start-server", "connect 127.0.0.1:7300"}));
}

// Two adb servers: each gets its own single start, and the bound on runs at once holds across
// both.
TEST(AdbRunQueue, EachServerStartsOnceAndTheBoundHoldsAcrossServers) {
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
    for (int i = 0; i < kMaxAdbRuns; ++i) {
        one.queueConnect("127.0.0.1:" + std::to_string(7400 + i));
    }
    for (int i = 0; i < kMaxAdbRuns; ++i) {
        two.queueConnect("127.0.0.1:" + std::to_string(7500 + i));
    }
    ASSERT_TRUE(testing::eventually([&] {
        return first.runsOf("connect").size() + second.runsOf("connect").size() ==
               static_cast<size_t>(kMaxAdbRuns);
    }));
    std::this_thread::sleep_for(300ms);  // room for a ninth run, should the bound not hold
    EXPECT_EQ(first.runsOf("connect").size() + second.runsOf("connect").size(),
              static_cast<size_t>(kMaxAdbRuns));
    // The first eight are the first server's (queued first, in order); its server started once.
    EXPECT_EQ(first.runsOf("connect").size(), static_cast<size_t>(kMaxAdbRuns));
    EXPECT_EQ(first.runsOf("start-server").size(), 1u);
    for (pid_t pid : first.alive()) {
        ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return second.runsOf("connect").size() == static_cast<size_t>(kMaxAdbRuns); }));
    const std::vector<std::string> lines = commandLines(second);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start-server"), 1);
    EXPECT_EQ(lines.front(), "start-server");
}

}  // namespace
}  // namespace kavori
