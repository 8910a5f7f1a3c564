// The adb commands through the real QProcess runner and a fake adb script that records its
// arguments and prints what each case needs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "adb/adb_commands.h"
#include "adb/adb_program.h"
#include "adb/system_process_runner.h"
#include "base/threads.h"
#include "device_listing_cases.h"
#include "diagnostic_capture.h"
#include "fake_adb.h"
#include "recording_runner.h"

namespace kavori {
namespace {

using testing::DiagnosticCapture;
using testing::FakeAdb;
using Strings = std::vector<std::string>;

// The order of the members matters: `adb` is built from fake->program(), so the fake must be
// initialised first, and it is destroyed last.
struct Fixture {
    std::shared_ptr<FakeAdb> fake = FakeAdb::create();
    AdbCommands adb{makeSystemProcessRunner(), fake->program()};
};

// The cases share one fake, whose record of calls grows, so just the last call is checked for
// each. The capture is made anew per case and therefore holds that case's lines alone.
TEST(AdbListing, ExaminesTheInnerLinesAndPicksTheTcpDevices) {
    Fixture f;
    for (const auto& c : testing::kListingCases) {
        SCOPED_TRACE(c.what);
        f.fake->setOutput("devices", c.output);
        DiagnosticCapture capture;
        EXPECT_EQ(f.adb.listTcpDevices(), c.devices);
        EXPECT_EQ(capture.lines(), c.examined);
        // The parser on its own must examine the same lines as the command wrote out.
        EXPECT_EQ(parseTcpDeviceListing(c.output).examined, c.examined);
        EXPECT_EQ(f.fake->calls().back(), Strings{"devices"});
    }
}

// A listing that is rejected must have no partial effect: both callers throw, no line is written,
// and disconnectAll disconnects nothing, not even a device that the same output names legibly.
TEST(AdbListing, OutputThatIsNotAsciiFailsAsAWhole) {
    Fixture f;
    for (const auto& output : testing::kNonAsciiListings) {
        SCOPED_TRACE(output);
        f.fake->setOutput("devices", output);
        DiagnosticCapture capture;
        EXPECT_THROW(f.adb.listTcpDevices(), AdbListingError);
        EXPECT_THROW(f.adb.disconnectAll(), AdbListingError);
        EXPECT_TRUE(capture.lines().empty());
    }
    for (const auto& call : f.fake->calls()) {
        EXPECT_EQ(call, Strings{"devices"}) << "nothing but listings may have run";
    }
}

// Each text would be split, expanded or dropped if a shell or a joined command line lay between
// the tool and adb. The fake's record must show it as exactly one argument after the command word,
// the empty text included.
TEST(AdbCommands, DeviceTextReachesAdbAsOneUnchangedArgument) {
    const std::string texts[] = {
        "127.0.0.1:5555",
        "a&b",
        "two words and  spaces ",
        "say \"hi\" 'there'",
        "x;touch pwned",
        "$(id) `id` | & < > * ? ~ \\",
        "",
        "tab\there\nline feed",
        "điện thoại:5555",
    };
    Fixture f;
    std::vector<Strings> expected;
    for (const auto& text : texts) {
        f.adb.connectDevice(text);
        f.adb.disconnectDevice(text);
        expected.push_back({"connect", text});
        expected.push_back({"disconnect", text});
    }
    EXPECT_EQ(f.fake->calls(), expected);
    // A shell that interpreted "x;touch pwned" would have created this file in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Output is split at line feeds alone: the carriage return stays on "second line\r", and the
// unfinished last piece still counts as a line. The lines are compared right after the calls, so
// both must have passed their output on before they return.
TEST(AdbCommands, ConnectAndDisconnectPassAdbsOutputOnAsWholeLines) {
    Fixture f;
    f.fake->setOutput("connect", "connected to 10.0.0.5:555\nsecond line\r\nno line feed");
    f.fake->setOutput("disconnect", "disconnected 10.0.0.5:555\n");
    DiagnosticCapture capture;
    f.adb.connectDevice("10.0.0.5:555");
    f.adb.disconnectDevice("10.0.0.5:555");
    EXPECT_EQ(capture.lines(), (Strings{"connected to 10.0.0.5:555", "second line\r",
                                        "no line feed", "disconnected 10.0.0.5:555"}));
}

TEST(AdbCommands, DisconnectAllStartsOneDisconnectPerDeviceAndDoesNotWait) {
    Fixture f;
    f.fake->setOutput(
        "devices",
        "List of devices attached\n127.0.0.1:1001\tdevice\nemulator-5554\tdevice\n"
        "127.0.0.1:1002\tdevice\n127.0.0.1:1003\toffline\n127.0.0.1:1004\tdevice\n\n");
    // While held, no disconnect can finish, so disconnectAll can return in time only if it does
    // not wait for them.
    f.fake->hold("disconnect");
    // The baseline for the check at the end that the disconnect threads have all finished.
    const int threadsBefore = runningDetachedThreads();
    {
        auto adb = std::make_unique<AdbCommands>(makeSystemProcessRunner(), f.fake->program());
        auto done = std::async(std::launch::async, [&adb] { adb->disconnectAll(); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The future of std::async waits for its task when destroyed. Without this release the
            // early return of FAIL would hang the test instead of reporting the failure.
            f.fake->release("disconnect");
            FAIL() << "disconnectAll waited for its disconnects";
        }
        done.get();
    }  // the commands object is gone; its threads hold what they need

    // Every disconnect is under way at once while all of them are held: one thread each.
    auto disconnects = [&f] {
        Strings devices;
        for (const auto& call : f.fake->calls()) {
            if (call.size() == 2 && call[0] == "disconnect") {
                devices.push_back(call[1]);
            }
        }
        // The disconnects run on separate threads and may be recorded in any order, so they are
        // sorted before the comparison.
        std::sort(devices.begin(), devices.end());
        return devices;
    };
    const Strings expected{"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1004"};
    EXPECT_TRUE(testing::eventually([&] { return disconnects() == expected; }));
    // Compared again because eventually() reports just true or false; this prints both lists when
    // they differ.
    EXPECT_EQ(disconnects(), expected);
    f.fake->release("disconnect");
    EXPECT_TRUE(testing::eventually([&] { return runningDetachedThreads() == threadsBefore; }));
    // Once the threads have ended, the list must be unchanged: no device was disconnected a second
    // time.
    EXPECT_EQ(disconnects(), expected);
}

// The number is what follows "1.0." on the bridge's own line, so 1.0.41 gives 41 and the "Version
// 29.0.6" line plays no part. That line need not come first, and it may end in a carriage return
// or without a line feed.
TEST(AdbVersion, IsTheProtocolNumberOfTheVersionLine) {
    const struct {
        const char* output;
        std::optional<int> version;
    } cases[] = {
        {"Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n", 41},
        {"Android Debug Bridge version 1.0.39\r\n", 39},
        {"banner\nAndroid Debug Bridge version 1.0.7", 7},
        {"Android Debug Bridge version 1.0.\n", std::nullopt},    // no number
        {"Android Debug Bridge version 2.0.41\n", std::nullopt},  // not the 1.0 line
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adbClientVersion(c.output), c.version) << c.output;
    }
}

// Every server that answers asks the version at once: one "adb version" runs for them all, in
// the queue, with no server start before it, and its answer is kept.
TEST(AdbVersion, CallersAtOnceShareOneRunThatStartsNoServerAndItsAnswerIsKept) {
    Fixture f;
    f.fake->setOutput("version", "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n");
    // Holding the run keeps it unfinished while the callers arrive.
    f.fake->hold("version");
    const AdbCommands& adb = f.adb;
    std::vector<std::future<std::optional<int>>> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(std::async(std::launch::async, [&adb] { return adb.clientVersion(); }));
    }
    // The run must be on record before it is released. A caller that arrives only after the
    // release gets the kept answer, so one run is expected whichever way the threads interleave.
    EXPECT_TRUE(testing::eventually([&] { return !f.fake->calls().empty(); }));
    f.fake->release("version");
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(answer.get(), 41);
    }
    // This call comes after the shared run has ended, so the single recorded run below also proves
    // that the answer was kept.
    EXPECT_EQ(adb.clientVersion(), 41);
    EXPECT_EQ(f.fake->calls(), std::vector<Strings>{{"version"}});
    EXPECT_EQ(f.fake->serverStarts(), 0);
}

// Each command still asks for its run (after one server start), none starts a child, and no line
// is written: not even the "connected" that the unexecutable script would print.
TEST(AdbCommands, MissingAdbStartsNothingAndWritesNothing) {
    const std::string folder = FakeAdb::create()->workingDirectory();  // removed again at once
    const std::string notExecutable =
        std::filesystem::temp_directory_path() / "kavori-not-exec-adb";
    std::ofstream(notExecutable) << "#!/bin/sh\necho connected\n";
    ::chmod(notExecutable.c_str(), 0644);
    // Each entry fails to start for a different reason: a folder that is gone, a bare name that is
    // not found, a missing relative path, a directory, a file without execute permission, and an
    // empty name.
    const std::string programs[] = {
        folder + "/ADB/adb", "kavori-no-such-adb", "ADB/no-such-adb", "/tmp", notExecutable, ""};
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        // The wrapper records each run with its result, which is how the attempts show although no
        // child starts. It is new for each program, so the list of runs begins empty.
        const auto runner = std::make_shared<testing::RecordingRunner>(makeSystemProcessRunner());
        AdbCommands adb(runner, program);
        DiagnosticCapture capture;
        adb.connectDevice("127.0.0.1:5555");
        adb.disconnectDevice("127.0.0.1:5555");
        EXPECT_TRUE(adb.listTcpDevices().empty());
        adb.disconnectAll();
        Strings firsts;
        for (const auto& run : runner->runs()) {
            EXPECT_EQ(run.program, program);
            EXPECT_FALSE(run.result.started) << run.arguments.front();
            firsts.push_back(run.arguments.front());
        }
        // The second "devices" is disconnectAll's own listing; having found no device, it asks for
        // no disconnect. The failed server start is not repeated before the later commands.
        EXPECT_EQ(firsts, (Strings{"start-server", "connect", "disconnect", "devices", "devices"}));
        EXPECT_TRUE(capture.lines().empty());
    }
    std::filesystem::remove(notExecutable);
}

// The tool runs beside an ADB folder when it has one; on Linux it may also use the system's adb.
TEST(AdbProgram, IsTheAdbFolderUnderTheWorkingDirectoryWhenItHoldsAProgram) {
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const auto previous = std::filesystem::current_path();
    const auto fake = FakeAdb::create();
    fake->setOutput("devices", "List of devices attached\n127.0.0.1:7\tdevice\n\n");
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::string bare =
        std::filesystem::temp_directory_path() / ("kavori-bare-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bare + "/ADB/adb");  // a folder, not a program
    // In `bare` the path ADB/adb exists but is a folder, so existence alone must not be enough. In
    // bare + "/ADB" there is an adb but no ADB folder beneath it. Both fall back to the plain name
    // "adb".
    const struct {
        std::string workingDirectory;
        std::string expected;
    } cases[] = {{fake->workingDirectory(), "ADB/adb"}, {bare, "adb"}, {bare + "/ADB", "adb"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workingDirectory);
        std::filesystem::current_path(c.workingDirectory);
        EXPECT_EQ(defaultAdbProgram(), c.expected);
    }
    // The relative path is run from the working directory.
    std::filesystem::current_path(fake->workingDirectory());
    EXPECT_EQ(AdbCommands(makeSystemProcessRunner(), defaultAdbProgram()).listTcpDevices(),
              Strings{"127.0.0.1:7"});
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(bare);
}

}  // namespace
}  // namespace kavori
