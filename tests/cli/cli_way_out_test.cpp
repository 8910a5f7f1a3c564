// The way out as a script meets it: the real kavori-cli with 300 phones, ended by a signal while
// its outputs are not read, are read slowly, or lose their readers, ends within 5 s with status
// 0 and its endpoints out of adb; started with its standard streams closed, it keeps sockets off
// them; a signal during its start ends it too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "adb_server.h"
#include "cli_run_rig.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kPhones = 300;
const std::string kProgram = KAVORI_CLI_PROGRAM;

// A pipe whose ends the test holds (close-on-exec, so that no other child keeps them).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// How many devices the server lists as "device".
int devicesListed(const testing::AdbServer& adb) {
    const std::string listed = adb.devicesOutput();
    int count = 0;
    for (std::size_t at = listed.find("\tdevice"); at != std::string::npos;
         at = listed.find("\tdevice", at + 1)) {
        ++count;
    }
    return count;
}

struct Rig {
    std::shared_ptr<testing::SimProcess> sim;
    std::shared_ptr<testing::AdbServer> adb = testing::AdbServer::start();
    testing::TokenFolder tokens{"tok-way-out-0001\n"};

    explicit Rig(int phones) {
        json list = json::array();
        for (int i = 0; i < phones; ++i) {
            list.push_back({{"phone", i}});
        }
        sim = testing::SimProcess::start(
            json{{"tokens", {{"tok-way-out-0001", {{"phones", list}}}}}}, phones);
    }
    std::vector<std::string> arguments() const {
        return {kProgram,       "run",         "--json",
                "--tokens",     tokens.file(), "--service-url",
                sim->baseUrl(), "--adb-port",  std::to_string(adb->port())};
    }
};

// What the test does with the program's outputs once its phones are in adb.
enum class Reader { None, StdoutReaderExits, StderrReaderExits, OneLineASecond };

struct WayOutCase {
    const char* name;
    int signal;
    Reader reader;
};

TEST(CliWayOut, EndsWithinFiveSecondsWhateverItsOutputsDo) {
    Rig rig(kPhones);
    const WayOutCase cases[] = {
        {"SIGINT, neither output read", SIGINT, Reader::None},
        {"SIGTERM, neither output read", SIGTERM, Reader::None},
        {"SIGHUP, neither output read", SIGHUP, Reader::None},
        {"standard output's reader exits", SIGTERM, Reader::StdoutReaderExits},
        {"standard error's reader exits", SIGTERM, Reader::StderrReaderExits},
        {"a reader that takes one line a second", SIGINT, Reader::OneLineASecond},
    };
    for (const WayOutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe out;
        Pipe err;
        ASSERT_GE(out.read, 0);
        ASSERT_GE(err.read, 0);
        auto child = testing::ChildProcess::spawn(rig.arguments(), {}, out.write, err.write);
        out.closeWrite();
        err.closeWrite();
        ASSERT_TRUE(testing::eventually([&] { return devicesListed(*rig.adb) == kPhones; }, 120s))
            << devicesListed(*rig.adb) << " devices";

        std::atomic<bool> stopReading{false};
        std::thread reader;
        if (c.reader == Reader::StdoutReaderExits) {
            out.closeRead();
        } else if (c.reader == Reader::StderrReaderExits) {
            err.closeRead();
        } else if (c.reader == Reader::OneLineASecond) {
            reader = std::thread([&] {
                char byte = 0;
                while (!stopReading && ::read(out.read, &byte, 1) == 1) {
                    if (byte == '\n') {
                        std::this_thread::sleep_for(1s);
                    }
                }
            });
        }
        const auto began = Steady::now();
        child->sendSignal(c.signal);
        const bool ended = child->waitFor(20s);
        const auto took = Steady::now() - began;
        stopReading = true;
        if (reader.joinable()) {
            reader.join();
        }
        ASSERT_TRUE(ended);
        std::printf("way out, %s: %lld ms\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LE(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        EXPECT_EQ(child->exitCode(), 0);
        // The server is the test's own: none of the run's endpoints is left there.
        EXPECT_TRUE(testing::acceptsConnections(rig.adb->port()));
        EXPECT_EQ(rig.adb->devicesOutput().find('\t'), std::string::npos)
            << rig.adb->devicesOutput().substr(0, 2000);
    }
}

// phones writes each reply body as a diagnostic line on standard error: with a 300 KB reply and
// an error output that nobody reads, it still ends once its lines are out.
TEST(CliWayOut, PhonesEndsWhateverItsErrorOutputDoes) {
    const std::string maker(300 * 1024, 'N');
    const json phones = json::array({{{"phone", 0}, {"name", {maker, "7", "0"}}}});
    const auto sim = testing::SimProcess::start(
        json{{"tokens", {{"tok-way-out-0001", {{"phones", phones}}}}}}, 1);
    testing::TokenFolder tokens("tok-way-out-0001\n");
    const std::string outPath = (tokens.path / "out").string();
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Pipe err;
    auto child = testing::ChildProcess::spawn(
        {kProgram, "phones", "--json", "--tokens", tokens.file(), "--service-url", sim->baseUrl()},
        {}, out, err.write);
    ::close(out);
    err.closeWrite();
    ASSERT_TRUE(child->waitFor(30s)) << "phones did not end with its error output unread";
    EXPECT_EQ(child->exitCode(), 0);
    const std::string lines = testing::fileText(outPath);
    EXPECT_NE(lines.find("\"event\":\"rented\""), std::string::npos) << lines.substr(0, 300);
    EXPECT_NE(lines.find("\"event\":\"token\""), std::string::npos) << lines.substr(0, 300);
}

// Started with descriptors 0, 1 and 2 closed, the program opens them on the null device before
// anything else: no relay socket or connection becomes its standard output.
TEST(CliWayOut, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
    Rig rig(3);
    std::vector<std::string> arguments = {"/bin/sh", "-c", "exec \"$@\" 0<&- 1>&- 2>&-", "sh"};
    const std::vector<std::string> program = rig.arguments();
    arguments.insert(arguments.end(), program.begin(), program.end());
    auto child = testing::ChildProcess::spawn(arguments);
    ASSERT_TRUE(testing::eventually([&] { return devicesListed(*rig.adb) == 3; }, 60s))
        << rig.adb->devicesOutput();
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link =
            "/proc/" + std::to_string(child->pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << link;
    }
    child->sendSignal(SIGTERM);
    ASSERT_TRUE(child->waitFor(20s));
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_EQ(rig.adb->devicesOutput().find('\t'), std::string::npos);
}

// A signal while the start still waits on "adb version" (an adb that hangs there) ends the run
// within 5 s, cleanly, with its "ended" line.
TEST(CliWayOut, ASignalDuringTheStartEndsTheRun) {
    Rig rig(1);
    testing::TokenFolder folder("");
    const std::string adbFolder = (folder.path / "ADB").string();
    std::filesystem::create_directories(adbFolder);
    {
        std::ofstream script(adbFolder + "/adb");
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    std::filesystem::permissions(adbFolder + "/adb", std::filesystem::perms::owner_all);
    std::vector<std::string> arguments = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                          folder.path.string()};
    const std::vector<std::string> program = rig.arguments();
    arguments.insert(arguments.end(), program.begin(), program.end());
    Pipe out;
    auto child = testing::ChildProcess::spawn(arguments, {}, out.write);
    out.closeWrite();
    // The start is under way once the stand-in runs: a child of one of the program's threads.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string tasks = "/proc/" + std::to_string(child->pid()) + "/task";
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                if (!testing::fileText((task.path() / "children").string()).empty()) {
                    return true;
                }
            }
            return false;
        },
        20s));
    const auto began = Steady::now();
    child->sendSignal(SIGINT);
    ASSERT_TRUE(child->waitFor(20s));
    EXPECT_LE(Steady::now() - began, 5s);
    EXPECT_EQ(child->exitCode(), 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out.read, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(text.find("\"event\":\"ended\",\"reason\":\"SIGINT\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kavori
