// kavori-cli run spreading 1,300 phones over three private adb servers, each of which can list
// only so many before adb's four hex digits of reply length overflow and every client's
// "adb devices -l" is silently cut. Real parts: the real program, kavori-sim's phones (banners
// of a real phone's length), the real adb. Every server's listings are read raw off the host
// protocol by the test's own reader, every half second by the real clock, until the run's
// "ready" and for 20 s after.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iomanip>
#include <map>
#include <set>

#include "adb_listing_sampler.h"
#include "adb_server.h"
#include "cli_run_rig.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kServers = 3;
constexpr int kTokens = 4;
constexpr int kPerToken = 325;  // 1,300 phones: more than two servers list whole, not three

// Every listing on every server stays whole and within 65,535 bytes; every phone has a server
// that lists it in the end, and each server is still the process it was. Phones are placed before
// any server has shown a line, at the 160 bytes a line counts for until then, so the last server
// may leave some out at first (for the listing's size, never the count); the measurements then
// give them room there or on an earlier server ("moved"), and the last listings below must name
// every phone on the server it went to.
TEST(CliListingSize, ThirteenHundredPhonesSpreadOverThreeServersWithEveryListingWhole) {
    const testing::ManyTokens tokens(kTokens, kPerToken);
    constexpr std::size_t kPhones = kTokens * kPerToken;
    const auto sim = testing::SimProcess::start(json{{"tokens", tokens.scenario}}, kPhones);
    const auto servers = testing::AdbServer::startConsecutive(kServers);
    std::vector<int> ports;
    std::map<int, std::vector<int>> pids;
    for (const auto& server : servers) {
        ports.push_back(server->port());
        pids[server->port()] = testing::adbServerPids(server->port());
        ASSERT_EQ(pids[server->port()].size(), 1u) << "adb servers on port " << server->port();
    }

    testing::TokenFolder folder(tokens.lines);
    testing::ListingSampler sampler(ports);
    testing::CliRun run({KAVORI_CLI_PROGRAM, "run", "--json", "--tokens", folder.file(),
                         "--service-url", sim->baseUrl(), "--adb-port", std::to_string(ports[0]),
                         "--adb-servers", std::to_string(kServers)});
    const bool ready = testing::eventually(
        [&] { return run.out().find("\"event\":\"ready\"") != std::string::npos; }, 150s);
    const auto samples = sampler.finish(ready ? Steady::now() + 20s : Steady::now());
    ASSERT_TRUE(ready) << "no ready event in 150 s\n" << run.err().substr(0, 4000);
    ASSERT_FALSE(samples.empty());

    // Every sample of every server whole, and none past 65,535 bytes.
    const auto verdict = testing::judgeSamples(samples);
    EXPECT_EQ(verdict.bad, 0u) << verdict.bad << " of " << samples.size()
                               << " samples with a problem:\n"
                               << verdict.report;

    // Every phone placed on one of the servers, and none left out.
    const auto phoneLines = run.linesOf("phone");
    EXPECT_EQ(phoneLines.size(), kPhones);
    const std::set<int> known(ports.begin(), ports.end());
    std::map<int, std::vector<std::string>> placed;
    std::set<std::string> endpoints;
    for (const auto& phone : phoneLines) {
        const int port = phone["adb_port"].get<int>();
        EXPECT_EQ(known.count(port), 1u) << phone.dump();
        placed[port].push_back(phone["endpoint"]);
        endpoints.insert(phone["endpoint"].get<std::string>());
    }
    EXPECT_EQ(endpoints.size(), kPhones);
    // A phone left out at first goes to an earlier server once that one's measurements show room.
    for (const auto& moved : run.linesOf("moved")) {
        const std::string endpoint = moved["endpoint"];
        auto& from = placed[moved["from_adb_port"].get<int>()];
        const auto at = std::find(from.begin(), from.end(), endpoint);
        ASSERT_NE(at, from.end()) << moved.dump();
        from.erase(at);
        placed[moved["adb_port"].get<int>()].push_back(endpoint);
    }
    for (const auto& line : run.linesOf("left_out")) {
        EXPECT_EQ(line["reason"], "listing_size") << line.dump().substr(0, 400);
        EXPECT_EQ(line["adb_port"], ports.back()) << line.dump().substr(0, 400);
    }
    const auto readyLines = run.linesOf("ready");
    ASSERT_EQ(readyLines.size(), 1u);
    EXPECT_EQ(readyLines[0]["phones"], kPhones);

    // Each server's last sample lists every phone placed on it, and the server is the same
    // process it was.
    for (const int port : ports) {
        SCOPED_TRACE("server " + std::to_string(port));
        const auto last =
            std::find_if(samples.rbegin(), samples.rend(),
                         [&](const testing::ListingSample& sample) { return sample.port == port; });
        ASSERT_NE(last, samples.rend());
        const auto listed = testing::listedSerials(last->full.listing());
        std::size_t missing = 0;
        std::string some;
        for (const std::string& endpoint : placed[port]) {
            if (listed.count(endpoint) == 0 && ++missing <= 5) {
                some += " " + endpoint;
            }
        }
        EXPECT_EQ(missing, 0u) << "of " << placed[port].size() << " phones placed here, not in "
                               << "its last long listing (at " << std::fixed << std::setprecision(1)
                               << last->seconds << " s, " << last->full.listing().size()
                               << " bytes):" << some;
        EXPECT_EQ(testing::adbServerPids(port), pids[port]);
    }

    run.process().sendSignal(SIGINT);
    EXPECT_TRUE(run.process().waitFor(30s)) << run.err().substr(0, 4000);
}

}  // namespace
}  // namespace kavori
