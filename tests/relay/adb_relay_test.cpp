#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostic_capture.h"
#include "relay/free_port.h"
#include "relay_test_support.h"
#include "sim_fixture.h"

namespace kavori::testing {
namespace {

// Runs a program (no shell) and gives its standard output; stops it after 30 s. Without
// `capture` the output goes nowhere: a server that the program leaves running must not hold our
// end of a pipe open.
std::string runProgram(std::vector<std::string> argv, bool capture = true) {
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "30"});
    int out[2] = {-1, -1};
    if (capture ? pipe2(out, O_CLOEXEC) != 0 : (out[1] = open("/dev/null", O_WRONLY)) < 0) {
        return {};
    }
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string output;
    if (!capture) {
        waitpid(pid, nullptr, 0);
        return output;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return output;
}

// An adb server of this test's own, on a private port; killed when the test ends.
class PrivateAdbServer {
  public:
    PrivateAdbServer() : m_port(std::to_string(findFreePort())) { run({"start-server"}, false); }
    ~PrivateAdbServer() { run({"kill-server"}, false); }
    std::string run(const std::vector<std::string>& arguments, bool capture = true) const {
        std::vector<std::string> argv = {"adb", "-P", m_port};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgram(argv, capture);
    }

  private:
    std::string m_port;
};

TEST(AdbThroughRelay, RealAdbReachesASimulatedPhoneThroughTheRelay) {
    auto sim = SimProcess::start(nlohmann::json::object(), 1);
    auto run =
        GroupRun::start(replyWith({phoneRecord(1, sim->phoneEndpoints().at(0))}), "127.0.0.1");
    ASSERT_TRUE(run->waitForEvent("row Samsung-A52-01"));
    const std::string device = run->devices().at(0);

    PrivateAdbServer adb;
    EXPECT_NE(adb.run({"connect", device}).find("connected to " + device), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] { return adb.run({"devices"}).find(device + "\tdevice") != std::string::npos; },
        std::chrono::seconds(20)))
        << adb.run({"devices"});
    EXPECT_EQ(adb.run({"-s", device, "shell", "echo", "hi"}), "hi\n");
    EXPECT_TRUE(run->waitForEvent("line New connection from ('127.0.0.1', "));
    adb.run({"disconnect", device});
}

}  // namespace
}  // namespace kavori::testing
