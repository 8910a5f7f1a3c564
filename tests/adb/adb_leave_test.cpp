// Leaving adb through the host protocol: real adb servers on private ports let go of kavori-sim
// phones and keep running; a server scripted by the test that takes the requests and never
// answers holds the call until its deadline passes on a manual clock; a server that is gone holds
// nothing.
#include "adb/adb_leave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "adb/adb_host_request.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "scripted_host_server.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using EndpointsByPort = std::map<int, Strings>;

// What the server on `port` lists now; nothing when it does not answer.
std::optional<Strings> listed(int port) {
    return adbServerSerials(port, Deadline(realClock(), 5s));
}

bool listsAll(int port, const Strings& endpoints) {
    const auto serials = listed(port);
    return serials && std::all_of(endpoints.begin(), endpoints.end(), [&](const std::string& e) {
               return std::find(serials->begin(), serials->end(), e) != serials->end();
           });
}

// leaveAdbServers on a thread of its own, bounded at `within` on `clock`.
std::future<Strings> leaveInBackground(const EndpointsByPort& byPort, const Clock& clock,
                                       std::chrono::milliseconds within) {
    return std::async(std::launch::async, [byPort, &clock, within] {
        return leaveAdbServers(byPort, Deadline(clock, within));
    });
}

// Moves a manual clock far on, on every way out of a test: a call still waiting on it ends, so
// that its future's destructor does not wait for ever.
struct EndWaits {
    testing::ManualClock& clock;
    ~EndWaits() { clock.advance(1h); }
};

const std::string kStillInLine =
    " endpoints of the tool's were still in adb when time ran out for disconnecting them; the rest "
    "are out";

TEST(LeaveAdbServers, EveryServerLetsGoOfItsPhonesAndKeepsRunning) {
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), 4);
    const auto servers = testing::AdbServer::startConsecutive(2);
    const Strings phones = sim->phoneEndpoints();
    ASSERT_EQ(phones.size(), 4u);
    EndpointsByPort byPort;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const auto& server = servers[i % 2];
        server->run({"connect", phones[i]});
        byPort[server->port()].push_back(phones[i]);
    }
    for (const auto& [port, endpoints] : byPort) {
        ASSERT_TRUE(testing::eventually(
            [&, port = port, &endpoints = endpoints] { return listsAll(port, endpoints); }, 20s))
            << "the phones did not arrive in the server on port " << port;
    }
    // One the server never held: its disconnect fails, and it is not in adb either.
    byPort.begin()->second.push_back("127.0.0.1:1");

    testing::DiagnosticCapture capture;
    EXPECT_EQ(leaveAdbServers(byPort, Deadline(realClock(), 20s)), Strings{});
    for (const auto& server : servers) {
        const auto serials = listed(server->port());
        ASSERT_TRUE(serials) << "the server on port " << server->port() << " no longer answers";
        for (const std::string& phone : phones) {
            EXPECT_EQ(std::count(serials->begin(), serials->end(), phone), 0)
                << phone << " is still in the server on port " << server->port();
        }
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LeaveAdbServers, AServerThatNeverAnswersHoldsTheCallUntilItsDeadlineAndKeepsItsEndpoints) {
    testing::ManualClock clock;
    testing::ScriptedServer server;
    const Strings endpoints{"127.0.0.1:7001", "127.0.0.1:7002"};
    testing::DiagnosticCapture capture;
    auto left = leaveInBackground({{server.port(), endpoints}}, clock, 5000ms);
    const EndWaits endWaits{clock};

    // Both disconnects are asked at once; neither is answered (the connections stay open).
    std::set<std::string> asked;
    std::vector<Socket> open;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto [connection, service] = server.nextRequest();
        ASSERT_TRUE(connection.valid());
        asked.insert(service);
        open.push_back(std::move(connection));
    }
    EXPECT_EQ(asked, (std::set<std::string>{"host:disconnect:127.0.0.1:7001",
                                            "host:disconnect:127.0.0.1:7002"}));
    // The call waits for its disconnects on the clock, and only the clock ends that.
    ASSERT_TRUE(clock.waitForBoundedWaits(1));
    clock.advance(4999ms);
    EXPECT_EQ(left.wait_for(200ms), std::future_status::timeout) << "gave up before its deadline";
    EXPECT_TRUE(capture.lines().empty());
    clock.advance(1ms);
    ASSERT_EQ(left.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(left.get(), endpoints);
    // It asked the server's list once more before it counted them as still in.
    EXPECT_EQ(server.nextRequest().second, "host:devices");
    EXPECT_EQ(capture.lines(), Strings{"2" + kStillInLine});
}

TEST(LeaveAdbServers, AServerThatIsGoneHoldsNothing) {
    testing::ManualClock clock;
    const int port = testing::freeLoopbackPort();  // nothing listens: refused at once
    testing::DiagnosticCapture capture;
    auto left = leaveInBackground({{port, {"127.0.0.1:7001", "127.0.0.1:7002"}}}, clock, 5000ms);
    const EndWaits endWaits{clock};
    ASSERT_EQ(left.wait_for(20s), std::future_status::ready) << "it waited for the clock";
    EXPECT_EQ(left.get(), Strings{});
    EXPECT_EQ(clock.now(), 0ms);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace kavori
