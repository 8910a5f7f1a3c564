#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adb/spawn_process_runner.h"
#include "diagnostic_capture.h"

namespace kavori {
namespace {

constexpr auto kLong = std::chrono::milliseconds(30000);

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test process's children whose command line begins with `name`.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pidText = entry.path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = fileText(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != "Z" &&
            fileText(entry.path().string() + "/cmdline").rfind(name, 0) == 0) {
            found.push_back(static_cast<pid_t>(std::stoi(pidText)));
        }
    }
    return found;
}

// What a child says about the process that started it: its id, how many descriptors it holds
// and its command line.
struct Starter {
    pid_t pid = 0;
    int descriptors = 0;
    std::string commandLine;
};

Starter starterOf(ProcessRunner& runner) {
    const ProcessResult result = runner.run(
        "/bin/sh",
        {"-c", "echo $PPID; ls /proc/$PPID/fd | wc -l; tr '\\0' ' ' < /proc/$PPID/cmdline"},
        ChildOutput::Capture, kLong);
    EXPECT_TRUE(result.started) << result.error;
    std::istringstream lines(result.output);
    Starter starter;
    lines >> starter.pid >> starter.descriptors;
    lines >> std::ws;
    std::getline(lines, starter.commandLine);
    return starter;
}

// Descriptors held open for the test's length, as a tool's relays are.
class ManyDescriptors {
  public:
    explicit ManyDescriptors(int count) {
        for (int i = 0; i < count; ++i) {
            m_fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
    }
    ~ManyDescriptors() {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }

  private:
    std::vector<int> m_fds;
};

TEST(SpawnHelper, ChildrenStartFromAHelperWithFewDescriptorsThatOutlivesTheTerminalsSignals) {
    const auto runner = makeSpawnProcessRunner();
    // The first run starts the helpers; runs start children themselves until they answer.
    ASSERT_EQ(runner->run("/bin/true", {}, ChildOutput::Discard, kLong).started, true);
    const std::vector<pid_t> helpers = childrenNamed("kavori-spawn-helper");
    ASSERT_FALSE(helpers.empty());
    ASSERT_TRUE(testing::eventually([&] {
        for (std::size_t run = 0; run < helpers.size(); ++run) {
            if (starterOf(*runner).pid == ::getpid()) {
                return false;
            }
        }
        return true;
    }));
    const ManyDescriptors relays(1000);
    // Ctrl-C and a SIGTERM to the process group reach the helpers too; they stay.
    for (const pid_t helper : helpers) {
        ::kill(helper, SIGINT);
        ::kill(helper, SIGTERM);
        ::kill(helper, SIGHUP);
    }
    for (int run = 0; run < static_cast<int>(helpers.size()) + 1; ++run) {
        const Starter starter = starterOf(*runner);
        EXPECT_NE(starter.pid, ::getpid());
        EXPECT_NE(std::find(helpers.begin(), helpers.end(), starter.pid), helpers.end())
            << starter.pid;
        EXPECT_EQ(starter.commandLine, "kavori-spawn-helper ");
        EXPECT_LT(starter.descriptors, 10);  // its channel and the children's sockets
    }
    EXPECT_EQ(childrenNamed("kavori-spawn-helper").size(), helpers.size());

    // A child gets the tool's environment as it is at its start, not the helper's own.
    ::setenv("KAVORI_SPAWN_HELPER_TEST", "set after the helpers started", 1);
    const ProcessResult said = runner->run(
        "/bin/sh", {"-c", "echo \"$KAVORI_SPAWN_HELPER_TEST\" $PPID; env | grep -c KAVORI_SPAWN"},
        ChildOutput::Capture, kLong);
    ::unsetenv("KAVORI_SPAWN_HELPER_TEST");
    std::istringstream lines(said.output);
    std::string value;
    std::getline(lines, value);
    EXPECT_EQ(value.rfind("set after the helpers started ", 0), 0u) << said.output;
    EXPECT_NE(value.substr(value.rfind(' ') + 1), std::to_string(::getpid())) << said.output;
    std::string count;
    std::getline(lines, count);
    EXPECT_EQ(count, "1") << "the helper's own variable is not passed on: " << said.output;
}

TEST(SpawnHelper, WithItsHelpersGoneTheRunnerStartsChildrenItself) {
    const auto runner = makeSpawnProcessRunner();
    ASSERT_EQ(runner->run("/bin/true", {}, ChildOutput::Discard, kLong).started, true);
    const std::vector<pid_t> helpers = childrenNamed("kavori-spawn-helper");
    ASSERT_FALSE(helpers.empty());
    ASSERT_TRUE(testing::eventually([&] { return starterOf(*runner).pid != ::getpid(); }));
    for (const pid_t helper : helpers) {
        ::kill(helper, SIGKILL);
    }
    // Each run finds a gone helper at most once: it is not tried again.
    for (int run = 0; run < static_cast<int>(helpers.size()) + 2; ++run) {
        const ProcessResult echoed =
            runner->run("/bin/echo", {"still here"}, ChildOutput::Capture, kLong);
        EXPECT_TRUE(echoed.started) << echoed.error;
        EXPECT_EQ(echoed.output, "still here\n");
    }
    EXPECT_EQ(starterOf(*runner).pid, ::getpid());
    EXPECT_TRUE(childrenNamed("kavori-spawn-helper").empty());
}

}  // namespace
}  // namespace kavori
