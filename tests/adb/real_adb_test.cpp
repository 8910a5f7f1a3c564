// The system's adb on private servers, driven through the tool's commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "adb/adb_commands.h"
#include "adb/system_process_runner.h"
#include "adb_server.h"
#include "diagnostic_capture.h"

namespace kavori {
namespace {

using Strings = std::vector<std::string>;
using testing::acceptsConnections;

TEST(RealAdb, FreshServerListsNoDeviceAndConnectPassesAdbsAnswerOn) {
    const auto server = testing::AdbServer::start();
    // 5037 is adb's standard port, where a developer's own server may be running.
    ASSERT_NE(server->port(), 5037);
    EXPECT_EQ(server->devicesOutput(), "List of devices attached\n\n");
    const AdbCommands adb(makeSystemProcessRunner(), server->adbProgram());
    testing::DiagnosticCapture capture;
    EXPECT_EQ(adb.listTcpDevices(), Strings{});
    EXPECT_EQ(capture.lines(), Strings{}) << "an empty listing has no line to examine";

    // Nothing listens on a port just found free, so the connect fails quickly without a device.
    // Only the endpoint is looked for in the answer, not adb's wording.
    const std::string refused = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    adb.connectDevice(refused);
    const Strings lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(refused), std::string::npos) << lines[0];
    EXPECT_EQ(adb.listTcpDevices(), Strings{});
}

// adb starts its server when none runs; the server lives on after the client has ended and must
// not hold the tool's call.
TEST(RealAdb, CommandThatStartsTheServerReturnsWhenTheClientEnds) {
    const auto server = testing::AdbServer::start();
    // Keeps the private port but leaves no server on it, so the connect below has to start one.
    server->kill();
    ASSERT_FALSE(acceptsConnections(server->port()));
    const AdbCommands adb(makeSystemProcessRunner(), server->adbProgram());
    const std::string refused = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    // On a thread of its own, so a call held up by the server shows as a timeout and not as a hung
    // test.
    auto connect = std::async(std::launch::async, [&] { adb.connectDevice(refused); });
    const bool returned = connect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(acceptsConnections(server->port())) << "adb did not start its server";
    // Must come before the wait: if the call does hang on the server, ending the server is what
    // releases it.
    server->run({"kill-server"});
    EXPECT_TRUE(returned) << "the call waited for the server adb started";
    connect.wait();
}

TEST(RealAdb, ServerIsKilledWhenTheTestProcessEndsAbruptly) {
    // The probe starts a server and ends without running any destructor.
    const std::string output = testing::runProgram({KAVORI_ADB_SERVER_PROBE});
    // On failure the probe prints "error=" instead, so the search finds nothing and the assertion
    // shows that text. The 5 added below skips the length of "port=".
    const std::size_t at = output.find("port=");
    ASSERT_NE(at, std::string::npos) << output;
    const int port = std::atoi(output.c_str() + at + 5);
    ASSERT_GT(port, 0);
    // Polled, because the server's end may lag behind the probe's.
    EXPECT_TRUE(
        testing::eventually([port] { return !acceptsConnections(port); }, std::chrono::seconds(20)))
        << "the adb server on port " << port << " outlived its test process";
}

}  // namespace
}  // namespace kavori
