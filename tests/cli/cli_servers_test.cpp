// kavori-cli run spreading more phones than one adb server should hold over two private servers.
#include <gtest/gtest.h>

#include <signal.h>

#include "adb_server.h"
#include "cli_run_rig.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 800 phones, 300 per server (well inside what a listing says whole, so the count alone decides):
// the first server fills to 300, the next too, the third takes the other 200, each phone line
// names its server, and every server lists its phones as "device". Ending the run takes them all
// out again within the run's 5 s.
TEST(CliServers, EightHundredPhonesFillThreeServersThreeHundredAtATime) {
    constexpr int kTokens = 4;
    constexpr int kPerToken = 200;
    const testing::ManyTokens tokens(kTokens, kPerToken);
    const auto sim =
        testing::SimProcess::start(json{{"tokens", tokens.scenario}}, kTokens * kPerToken);
    const auto servers = testing::AdbServer::startConsecutive(3);
    testing::TokenFolder folder(tokens.lines);
    testing::CliRun run({KAVORI_CLI_PROGRAM, "run", "--json", "--tokens", folder.file(),
                         "--service-url", sim->baseUrl(), "--adb-port",
                         std::to_string(servers[0]->port()), "--adb-servers", "3", "--per-server",
                         "300"});
    ASSERT_TRUE(run.waitForPhonesInAdb(kTokens * kPerToken, 180s))
        << run.linesOf("phone").size() << " phones\n"
        << run.err().substr(0, 4000);
    auto byServer = run.endpointsByServer();
    ASSERT_EQ(byServer.size(), 3u);
    EXPECT_EQ(byServer[servers[0]->port()].size(), 300u);
    EXPECT_EQ(byServer[servers[1]->port()].size(), 300u);
    EXPECT_EQ(byServer[servers[2]->port()].size(), 200u);
    EXPECT_TRUE(run.linesOf("left_out").empty());
    for (const auto& server : servers) {
        const std::string listed = server->devicesOutput();
        for (const std::string& endpoint : byServer[server->port()]) {
            ASSERT_NE(listed.find(endpoint + "\tdevice"), std::string::npos)
                << endpoint << " on " << server->port();
        }
    }

    run.process().sendSignal(SIGINT);
    ASSERT_TRUE(run.process().waitFor(20s));
    EXPECT_EQ(run.process().exitCode(), 0) << run.err().substr(0, 4000);
    const auto ended = run.linesOf("ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_LE(ended[0]["took_ms"].get<int>(), 5000);
    EXPECT_EQ(ended[0]["still_in_adb"], json::array());
    for (const auto& server : servers) {
        EXPECT_TRUE(testing::acceptsConnections(server->port())) << server->port();
        EXPECT_EQ(server->devicesOutput().find('\t'), std::string::npos) << server->port();
    }
}

}  // namespace
}  // namespace kavori
