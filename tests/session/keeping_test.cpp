// Keeping phones in adb, with real parts: kavori-sim's service and phones, the real adb on a
// private server, relays on loopback. The session's own waits run on a manual clock, so the
// test decides when the tracker tries again and when a probe runs; adb's own retries run on
// adb's clock.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "adb/system_process_runner.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "recording_runner.h"
#include "service/curl_transport.h"
#include "session/session.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::eventually;

class NoEvents final : public SessionEvents {
  public:
    void rowAdded(const DeviceRow&) override {}
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
};

// A session over the sim and a private adb server; like every session it lives to the end of
// the process (its threads hold it).
struct KeepingRig {
    KeepingRig(const std::shared_ptr<testing::SimProcess>& sim,
               const std::shared_ptr<testing::AdbServer>& adb, const std::string& tokenLines,
               int deviceLimit = kAdbDeviceLimit) {
        runner = std::make_shared<testing::RecordingRunner>(makeSystemProcessRunner());
        env = std::make_shared<Environment>();
        env->http = makeCurlTransport();
        env->processes = runner;
        env->clock = clock;
        env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
        env->tokenFile = sim->folder() + "/token.txt";
        env->adb.program = adb->adbProgram();
        env->adb.firstPort = adb->port();
        env->adb.deviceLimit = deviceLimit;
        env->serviceBaseUrl = sim->baseUrl();
        env->killCommand = {"true", {}, {}};
        std::ofstream(env->tokenFile) << tokenLines;
        session = new Session(env, *new NoEvents);
    }

    // Moves the manual clock on a second at a time until `condition` holds (real time bound).
    bool advanceUntil(const std::function<bool()>& condition, seconds bound = seconds(120)) {
        return eventually(
            [&] {
                clock->advance(seconds(1));
                return condition();
            },
            bound);
    }

    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<testing::RecordingRunner> runner;
    std::shared_ptr<Environment> env;
    Session* session = nullptr;
};

bool listed(const testing::AdbServer& adb, const std::string& endpoint,
            const std::string& state = "device") {
    return adb.devicesOutput().find(endpoint + "\t" + state) != std::string::npos;
}

bool allListed(const testing::AdbServer& adb, const std::vector<std::string>& endpoints) {
    const std::string output = adb.devicesOutput();
    return std::all_of(endpoints.begin(), endpoints.end(), [&](const std::string& endpoint) {
        return output.find(endpoint + "\tdevice") != std::string::npos;
    });
}

json phonesOf(int first, int count) {
    json phones = json::array();
    for (int i = first; i < first + count; ++i) {
        phones.push_back({{"phone", i}});
    }
    return phones;
}

bool reconnectLineFor(const testing::DiagnosticCapture& capture, const std::string& endpoint) {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("Reconnecting " + endpoint + " to adb", 0) == 0;
    });
}

// Steady state starts no adb child. Then one token is refused (its watcher disconnects it), one
// endpoint is taken out by hand, and the server is killed: with nothing else running, the tracker
// does not bring it back. Once a server runs again, every other endpoint comes back without a
// click, and the taken-out endpoint and the refused token's stay out.
TEST(KeepingPhonesInAdb, AServerRestartBringsBackEveryKeptEndpointAndNoOther) {
    json tokens = {{"tokA", {{"phones", phonesOf(0, 3)}}}, {"tokB", {{"phones", phonesOf(3, 3)}}}};
    const auto sim = testing::SimProcess::start(json{{"tokens", tokens}}, 6);
    const auto adb = testing::AdbServer::start();
    KeepingRig rig(sim, adb, "tokA\ntokB\n");
    testing::DiagnosticCapture capture;
    rig.session->pressLoad();
    ASSERT_TRUE(eventually([&] { return rig.session->registry().endpointsOf("tokB").size() == 3; },
                           seconds(30)));
    const auto a = rig.session->registry().endpointsOf("tokA");
    const auto b = rig.session->registry().endpointsOf("tokB");
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    ASSERT_TRUE(eventually([&] { return allListed(*adb, all); }, seconds(60)))
        << adb->devicesOutput();

    // Ten minutes of nothing happening: no adb child at all (once the runs of the press are over).
    ASSERT_TRUE(eventually([&] { return rig.runner->started() == rig.runner->runs().size(); }));
    const std::size_t runsBefore = rig.runner->started();
    for (int minute = 0; minute < 10; ++minute) {
        rig.clock->advance(seconds(60));
    }
    EXPECT_TRUE(allListed(*adb, all));
    EXPECT_EQ(rig.runner->started(), runsBefore);

    // tokB is refused: the press's liveness watcher disconnects it at its next turn.
    tokens["tokB"]["mode"] = "unknown";
    sim->setScenario(json{{"tokens", tokens}});
    ASSERT_TRUE(eventually([&] {
        const auto waits = rig.clock->pendingWaits();
        return std::count(waits.begin(), waits.end(), seconds(18000)) == 1;
    }));
    rig.clock->advance(seconds(18000));
    ASSERT_TRUE(adb->waitUntilUnlisted(b, seconds(30))) << adb->devicesOutput();

    // a[1] is taken out by hand; the tracker sees it leave while the server keeps answering.
    adb->run({"disconnect", a[1]});
    ASSERT_TRUE(adb->waitUntilUnlisted({a[1]}, seconds(30)));
    for (int i = 0; i < 5; ++i) {
        rig.clock->advance(seconds(1));
    }

    // The server goes; for 30 s of the tracker's tries, nothing starts it again.
    adb->run({"kill-server"});
    ASSERT_TRUE(eventually([&] { return !testing::acceptsConnections(adb->port()); }));
    for (int i = 0; i < 30; ++i) {
        rig.clock->advance(seconds(1));
        EXPECT_FALSE(testing::acceptsConnections(adb->port())) << "after " << i + 1 << " s";
    }

    // Another tool starts a server: a[0] and a[2] come back, one line each.
    adb->run({"start-server"});
    EXPECT_TRUE(rig.advanceUntil([&] { return listed(*adb, a[0]) && listed(*adb, a[2]); }))
        << adb->devicesOutput();
    for (const auto& endpoint : {a[0], a[2]}) {
        EXPECT_TRUE(reconnectLineFor(capture, endpoint)) << endpoint;
    }
    const std::string output = adb->devicesOutput();
    for (const auto& endpoint : {a[1], b[0], b[1], b[2]}) {
        EXPECT_EQ(output.find(endpoint + "\t"), std::string::npos) << endpoint << "\n" << output;
        EXPECT_FALSE(reconnectLineFor(capture, endpoint)) << endpoint;
    }
}

// A phone down for longer than adb's own retry window (about 20 tries 3 s apart) leaves adb for
// good; once it answers again the tool's probe finds it and connects its endpoint again.
TEST(KeepingPhonesInAdb, APhoneBackFromALongOutageIsInAdbAgain) {
    const json tokens = {{"tokA", {{"phones", phonesOf(0, 2)}}}};
    const auto sim = testing::SimProcess::start(json{{"tokens", tokens}}, 2);
    const auto adb = testing::AdbServer::start();
    KeepingRig rig(sim, adb, "tokA\n");
    testing::DiagnosticCapture capture;
    rig.session->pressLoad();
    ASSERT_TRUE(eventually([&] { return rig.session->registry().endpointsOf("tokA").size() == 2; },
                           seconds(30)));
    const auto endpoints = rig.session->registry().endpointsOf("tokA");
    ASSERT_TRUE(eventually([&] { return allListed(*adb, endpoints); }, seconds(60)));

    // The second record's endpoint leads to phone 1. It stays down past adb's own retry window.
    const std::string down = endpoints[1];
    sim->setScenario(json{{"tokens", tokens}, {"phone_faults", {{"1", "down"}}}});
    ASSERT_TRUE(eventually([&] { return !listed(*adb, down); }, seconds(60)));
    const auto back = std::chrono::steady_clock::now() + seconds(65);
    while (std::chrono::steady_clock::now() < back) {
        std::this_thread::sleep_for(seconds(1));  // adb's retries run on adb's own clock
    }
    EXPECT_FALSE(listed(*adb, down)) << adb->devicesOutput();
    EXPECT_TRUE(listed(*adb, endpoints[0]));
    // adb 29 keeps a TCP device behind a relay that accepts it "offline" for as long as the
    // phone is down; where adb gives up, the endpoint leaves its list while the phone path fails.
    // Leave it that way here: a leaving that follows a phone failure is not a taking out.
    adb->run({"disconnect", down});
    ASSERT_TRUE(adb->waitUntilUnlisted({down}, seconds(30)));

    sim->setScenario(json{{"tokens", tokens}});
    EXPECT_TRUE(rig.advanceUntil([&] { return listed(*adb, down); })) << adb->devicesOutput();
    EXPECT_TRUE(reconnectLineFor(capture, down)) << adb->devicesOutput();
    EXPECT_FALSE(reconnectLineFor(capture, endpoints[0]));
}

// The adb server's process id, from its command line ("adb -L tcp:PORT fork-server ...").
std::string serverProcess(const testing::AdbServer& adb) {
    const std::vector<std::string> pgrep{"pgrep", "-f", "-x",
                                         ".*tcp:" + std::to_string(adb.port()) + " fork-server.*"};
    return testing::runProgram(pgrep, std::chrono::milliseconds(30000)).out;
}

// Near the server's limit: with the limit at 300, 400 phones give 300 in adb and a line naming the
// 100 left out, and the server lives on. Without a test setting, 800 phones are all in adb.
TEST(KeepingPhonesInAdb, TheServerIsNeverBroughtPastTheDeviceLimit) {
    const int phones = 400;
    const int limit = 300;
    const auto sim = testing::SimProcess::start(
        json{{"tokens", {{"tokA", {{"phones", phonesOf(0, phones)}}}}}}, phones);
    const auto adb = testing::AdbServer::start();
    const std::string server = serverProcess(*adb);
    ASSERT_FALSE(server.empty());
    KeepingRig rig(sim, adb, "tokA\n", limit);
    testing::DiagnosticCapture capture;
    rig.session->pressLoad();
    const std::size_t inAdb = static_cast<std::size_t>(limit);
    ASSERT_TRUE(capture.waitForPrefix("Press 1: ", seconds(60)));
    const auto endpoints = rig.session->registry().endpointsOf("tokA");
    ASSERT_EQ(endpoints.size(), static_cast<std::size_t>(phones));
    const std::vector<std::string> first(endpoints.begin(), endpoints.begin() + inAdb);
    EXPECT_TRUE(eventually([&] { return allListed(*adb, first); }, seconds(120)))
        << adb->devicesOutput().substr(0, 2000);

    std::string expected = "Press 1: " + std::to_string(inAdb) + " of " + std::to_string(phones) +
                           " endpoints go to adb; " + std::to_string(phones - limit) +
                           " left out for adb's limit of " + std::to_string(limit) + " devices: ";
    for (std::size_t i = inAdb; i < endpoints.size(); ++i) {
        expected += (i == inAdb ? "" : ", ") + endpoints[i];
    }
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    const std::string output = adb->devicesOutput();
    for (std::size_t i = inAdb; i < endpoints.size(); ++i) {
        EXPECT_EQ(output.find(endpoints[i] + "\t"), std::string::npos) << endpoints[i];
    }
    EXPECT_EQ(serverProcess(*adb), server);
}

// 800 phones fit the device count but not the long listing: the server takes them in order until
// its listing is full, and the press line says why the rest are out.
TEST(KeepingPhonesInAdb, TheServerIsFilledOnlyAsFarAsItsListingStaysWhole) {
    const int phones = 800;
    const auto sim = testing::SimProcess::start(
        json{{"tokens", {{"tokA", {{"phones", phonesOf(0, phones)}}}}}}, phones);
    const auto adb = testing::AdbServer::start();
    const std::string server = serverProcess(*adb);
    ASSERT_FALSE(server.empty());
    KeepingRig rig(sim, adb, "tokA\n", kAdbDeviceLimit);
    testing::DiagnosticCapture capture;
    rig.session->pressLoad();
    ASSERT_TRUE(capture.waitFor(
        [](const std::string& line) {
            return line.rfind("Press 1: ", 0) == 0 &&
                   line.find(
                       " left out for the size of adb's device listing (65535 bytes at "
                       "most): ") != std::string::npos;
        },
        seconds(60)));
    const auto endpoints = rig.session->registry().endpointsOf("tokA");
    ASSERT_EQ(endpoints.size(), static_cast<std::size_t>(phones));
    // The measurements let more in until what fits: every phone of kavori-sim shows a line of
    // the same length, so the server ends within a batch of (65535 - 2048) / L lines. The listed
    // ones are the first in order; the rest are not in adb.
    std::size_t listed = 0;
    std::size_t line = 0;
    const auto settled = [&] {
        const std::string output = adb->run({"devices", "-l"});
        std::size_t count = 0;
        std::size_t longest = 0;
        for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos;
             at = end + 1) {
            if (output.compare(at, 10, "127.0.0.1:") == 0) {
                ++count;
                longest = std::max(longest, end + 1 - at);
            }
        }
        const bool same = count == listed && count > 0;
        listed = count;
        line = longest;
        return same && count + 16 + 1 >= (65535 - 2048) / std::max<std::size_t>(line, 1);
    };
    EXPECT_TRUE(eventually(settled, seconds(120))) << listed << " listed, lines of " << line;
    const std::vector<std::string> first(endpoints.begin(), endpoints.begin() + listed);
    EXPECT_TRUE(allListed(*adb, first));
    const std::string output = adb->devicesOutput();
    for (std::size_t i = listed; i < endpoints.size(); ++i) {
        EXPECT_EQ(output.find(endpoints[i] + "\t"), std::string::npos) << endpoints[i];
    }
    EXPECT_LE(listed * line, std::size_t{65535});
    EXPECT_EQ(serverProcess(*adb), server);
}

}  // namespace
}  // namespace kavori
