// kavori-cli run with real parts: kavori-sim's service and phones, the real adb on a private
// server, the real program in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "adb_server.h"
#include "cli_run_rig.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliRun;
using testing::phonesOf;
using testing::SimProcess;
using testing::TokenFolder;

const std::string kProgram = KAVORI_CLI_PROGRAM;
const std::string kShortWaitsProgram = KAVORI_CLI_SHORT_WAITS_PROGRAM;

std::vector<std::string> runArguments(const std::string& program, const std::string& tokenFile,
                                      const SimProcess& sim, int adbPort) {
    return {program,       "run",        "--json",
            "--tokens",    tokenFile,    "--service-url",
            sim.baseUrl(), "--adb-port", std::to_string(adbPort)};
}

// Every event a run writes, with its fields and their JSON types, in order; "reason" of a token
// line is there only when its lookup failed.
const std::map<std::string, std::vector<std::pair<std::string, json::value_t>>>& schema() {
    using T = json::value_t;
    static const std::map<std::string, std::vector<std::pair<std::string, json::value_t>>> events =
        {
            {"token",
             {{"token", T::string},
              {"line", T::number_unsigned},
              {"result", T::string},
              {"phones", T::number_unsigned}}},
            {"phone",
             {{"token", T::string},
              {"line", T::number_unsigned},
              {"name", T::string},
              {"endpoint", T::string},
              {"adb_port", T::number_unsigned},
              {"expiry", T::string},
              {"status", T::string}}},
            {"ready", {{"phones", T::number_unsigned}, {"left_out", T::number_unsigned}}},
            {"adb_state",
             {{"endpoint", T::string}, {"adb_port", T::number_unsigned}, {"state", T::string}}},
            {"reconnect",
             {{"endpoint", T::string}, {"adb_port", T::number_unsigned}, {"reason", T::string}}},
            {"announcement", {{"text", T::string}}},
            {"expiry_warning", {{"text", T::string}}},
            {"token_disconnected",
             {{"token", T::string},
              {"endpoints", T::array},
              {"reason", T::string},
              {"adb_port", T::number_unsigned}}},
            {"setup_failed",
             {{"token", T::string}, {"line", T::number_unsigned}, {"reason", T::string}}},
            {"left_out",
             {{"adb_port", T::number_unsigned},
              {"limit", T::number_unsigned},
              {"endpoints", T::array}}},
            {"lost", {{"count", T::number_unsigned}}},
            {"port_moved",
             {{"name", T::string},
              {"remote", T::string},
              {"from", T::number_unsigned},
              {"to", T::number_unsigned},
              {"endpoint", T::string},
              {"reason", T::string}}},
            {"address_changed", {{"from", T::string}, {"to", T::string}}},
            {"status", {{"address", T::string}, {"url", T::string}}},
            {"ended",
             {{"reason", T::string},
              {"took_ms", T::number_unsigned},
              {"still_in_adb", T::array},
              {"adb_port", T::number_unsigned}}},
        };
    return events;
}

// Checks one line against the schema: ASCII only, "v" then "event" first, the event's fields in
// order with their types, nothing else.
void expectFollowsSchema(const std::string& text) {
    SCOPED_TRACE(text);
    for (const char c : text) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    ASSERT_EQ(text.rfind("{\"v\":1,\"event\":\"", 0), 0u);
    const auto line = nlohmann::ordered_json::parse(text);
    const auto found = schema().find(line["event"].get<std::string>());
    ASSERT_NE(found, schema().end()) << "an event of no known kind";
    std::vector<std::string> names{"v", "event"};
    for (const auto& [name, type] : found->second) {
        names.push_back(name);
        ASSERT_TRUE(line.contains(name)) << name;
        EXPECT_EQ(line[name].type(), type) << name;
    }
    if (line["event"] == "token" && line.contains("reason")) {
        names.push_back("reason");
        EXPECT_TRUE(line["reason"].is_string());
    }
    std::vector<std::string> written;
    for (const auto& [name, value] : line.items()) {
        written.push_back(name);
    }
    EXPECT_EQ(written, names);
}

void expectEveryLineFollowsSchema(const std::string& out) {
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        expectFollowsSchema(text);
    }
}

// The demo as a script meets it: the service's four phones, each a "phone" line that names the
// adb server it went to, and there "device"; the announcement and the warning for the token
// that runs out tomorrow; every line as documented. SIGINT then ends the program within 5 s by
// its own clock: its endpoints have left adb, and the server still runs.
TEST(CliRun, TheDemoPhonesAreInTheNamedServerAndEveryLineFollowsTheSchema) {
    TokenFolder folder("");  // the simulator writes its demo tokens there
    const auto sim = SimProcess::startDemo({"--write-token-file", folder.file()});
    const auto adb = testing::AdbServer::start();
    CliRun run(runArguments(kProgram, folder.file(), *sim, adb->port()));
    ASSERT_TRUE(run.waitForPhonesInAdb(4, 30s)) << run.out() << run.err();
    ASSERT_TRUE(testing::eventually([&] {
        return !run.linesOf("announcement").empty() && !run.linesOf("expiry_warning").empty() &&
               !run.linesOf("ready").empty();
    })) << run.out();
    std::set<std::string> names;
    std::vector<std::string> endpoints;
    const std::string listed = adb->devicesOutput();
    for (const auto& phone : run.linesOf("phone")) {
        names.insert(phone["name"].get<std::string>());
        endpoints.push_back(phone["endpoint"]);
        EXPECT_EQ(phone["adb_port"], adb->port());
        EXPECT_NE(listed.find(phone["endpoint"].get<std::string>() + "\tdevice"), std::string::npos)
            << listed;
    }
    EXPECT_EQ(names, (std::set<std::string>{"Samsung-A52-01", "Samsung-A52-02",
                                            "Xiaomi-Redmi Note 10-03", "Oppo-A15-04"}));
    EXPECT_EQ(run.linesOf("ready").front()["phones"], 4);
    EXPECT_NE(run.linesOf("expiry_warning")
                  .front()["text"]
                  .get<std::string>()
                  .find("SẮP HẾT HẠN, CÒN 1 NGÀY"),
              std::string::npos);

    run.process().sendSignal(SIGINT);
    ASSERT_TRUE(run.process().waitFor(20s)) << run.err();
    EXPECT_EQ(run.process().exitCode(), 0) << run.err();
    const auto ended = run.linesOf("ended");
    ASSERT_EQ(ended.size(), 1u) << run.out();
    EXPECT_EQ(ended[0]["reason"], "SIGINT");
    EXPECT_LE(ended[0]["took_ms"].get<int>(), 5000);
    EXPECT_EQ(ended[0]["still_in_adb"], json::array());
    EXPECT_TRUE(testing::acceptsConnections(adb->port())) << "the adb server was ended";
    const std::string after = adb->devicesOutput();
    for (const std::string& endpoint : endpoints) {
        EXPECT_EQ(after.find(endpoint), std::string::npos) << after;
    }
    expectEveryLineFollowsSchema(run.out());
}

// Once the service refuses a token, its line says so with the endpoints, which leave adb; the
// other token's phone stays. (This build's watchers wait 300 ms where users' wait hours.)
TEST(CliRun, ARefusedTokenIsToldAndItsEndpointsLeaveAdb) {
    json tokens = {{"tokA-0000-0001", {{"phones", phonesOf({0, 1})}}},
                   {"tokB-0000-0002", {{"phones", phonesOf({2})}}}};
    const auto sim = SimProcess::start(json{{"tokens", tokens}}, 3);
    const auto adb = testing::AdbServer::start();
    TokenFolder folder("tokA-0000-0001\ntokB-0000-0002\n");
    CliRun run(runArguments(kShortWaitsProgram, folder.file(), *sim, adb->port()));
    ASSERT_TRUE(run.waitForPhonesInAdb(3, 30s)) << run.out() << run.err();
    std::vector<std::string> revoked;
    std::string kept;
    for (const auto& phone : run.linesOf("phone")) {
        (phone["line"] == 1 ? revoked.push_back(phone["endpoint"])
                            : void(kept = phone["endpoint"]));
    }
    ASSERT_EQ(revoked.size(), 2u);
    EXPECT_TRUE(run.linesOf("token_disconnected").empty());

    tokens["tokA-0000-0001"]["mode"] = "unknown";
    sim->setScenario(json{{"tokens", tokens}});
    ASSERT_TRUE(
        testing::eventually([&] { return !run.linesOf("token_disconnected").empty(); }, 20s))
        << run.out();
    const json told = run.linesOf("token_disconnected").front();
    EXPECT_EQ(told["token"], "…0001");
    EXPECT_EQ(told["endpoints"], json(revoked));
    EXPECT_EQ(told["adb_port"], adb->port());
    EXPECT_TRUE(adb->waitUntilUnlisted(revoked, 20s)) << adb->devicesOutput();
    // The watcher goes on disconnecting them at its later passes, but tells it once.
    const std::string lookups = "tokA-0000-0001";
    const auto asked = [&] {
        const std::vector<json> log = sim->logEntries();
        return std::count_if(log.begin(), log.end(), [&](const json& entry) {
            return entry.value("token", json()) == json(lookups);
        });
    };
    const auto before = asked();
    ASSERT_TRUE(testing::eventually([&] { return asked() >= before + 3; }, 20s));
    EXPECT_EQ(run.linesOf("token_disconnected").size(), 1u) << run.out();
    EXPECT_NE(adb->devicesOutput().find(kept + "\tdevice"), std::string::npos);
    EXPECT_EQ(run.states()[revoked[0]], "absent");
    run.process().sendSignal(SIGTERM);
    ASSERT_TRUE(run.process().waitFor(20s));
    EXPECT_EQ(run.process().exitCode(), 0) << run.err();
    expectEveryLineFollowsSchema(run.out());
}

// SIGTERM and SIGHUP end a run as SIGINT does: cleanly, within 5 s by its own clock, with its
// endpoints out of adb and the server still running.
TEST(CliRun, EachEndSignalLeavesAdbAndKeepsTheServer) {
    const json scenario = {{"tokens", {{"tokA", {{"phones", phonesOf({0, 1})}}}}}};
    const auto sim = SimProcess::start(scenario, 2);
    const auto adb = testing::AdbServer::start();
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        TokenFolder folder("tokA\n");
        CliRun run(runArguments(kProgram, folder.file(), *sim, adb->port()));
        ASSERT_TRUE(run.waitForPhonesInAdb(2, 30s)) << run.out() << run.err();
        run.process().sendSignal(signal);
        ASSERT_TRUE(run.process().waitFor(20s));
        EXPECT_EQ(run.process().exitCode(), 0) << run.err();
        const auto ended = run.linesOf("ended");
        ASSERT_EQ(ended.size(), 1u) << run.out();
        EXPECT_EQ(ended[0]["reason"], name);
        EXPECT_LE(ended[0]["took_ms"].get<int>(), 5000);
        EXPECT_TRUE(testing::acceptsConnections(adb->port()));
        EXPECT_EQ(adb->devicesOutput().find('\t'), std::string::npos)  // no "SERIAL\tSTATE" line
            << adb->devicesOutput();
    }
}

// A script that reads one line and closes the pipe ends the run cleanly, and whatever it had
// put into adb by then is out again.
TEST(CliRun, AClosedStandardOutputEndsTheRunWithItsEndpointsOutOfAdb) {
    const json scenario = {{"tokens", {{"tokA", {{"phones", phonesOf({0, 1, 2})}}}}}};
    const auto sim = SimProcess::start(scenario, 3);
    const auto adb = testing::AdbServer::start();
    TokenFolder folder("tokA\n");
    const std::string tokens = folder.file();
    const testing::ProgramResult result = testing::runProgram(
        {"/bin/bash", "-c",
         "\"$0\" run --json --tokens \"$1\" --service-url \"$2\" --adb-port \"$3\" | "
         "head -n 1; echo \"status ${PIPESTATUS[0]}\" >&2",
         kProgram, tokens, sim->baseUrl(), std::to_string(adb->port())},
        std::chrono::milliseconds(30000));
    ASSERT_TRUE(result.finished) << result.err;
    EXPECT_EQ(result.out.rfind("{\"v\":1,\"event\":\"", 0), 0u) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    EXPECT_NE(result.err.find("status 0"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("internal error"), std::string::npos) << result.err;
    // The server is the test's own: whatever the run had put there is out ("SERIAL\tSTATE" lines).
    EXPECT_TRUE(testing::acceptsConnections(adb->port())) << "the adb server was ended";
    EXPECT_EQ(adb->devicesOutput().find('\t'), std::string::npos) << adb->devicesOutput();
}

// Spread over two servers, two devices each: the first server already holds a phone connected
// by hand, so it takes one of the tool's three and the next server the other two. The way out
// takes the tool's own out of both and leaves the one connected by hand.
TEST(CliRun, TheFirstServerCountsWhatItHoldsAlreadyAndTheNextTakesOver) {
    const json scenario = {{"tokens", {{"tokA", {{"phones", phonesOf({0, 1, 2})}}}}}};
    const auto sim = SimProcess::start(scenario, 4);
    const auto servers = testing::AdbServer::startConsecutive(2);
    const std::string byHand = sim->phoneEndpoints()[3];
    servers[0]->run({"connect", byHand});
    ASSERT_TRUE(testing::eventually([&] {
        return servers[0]->devicesOutput().find(byHand + "\tdevice") != std::string::npos;
    }));
    TokenFolder folder("tokA\n");
    std::vector<std::string> arguments =
        runArguments(kProgram, folder.file(), *sim, servers[0]->port());
    arguments.insert(arguments.end(), {"--adb-servers", "2", "--per-server", "2"});
    CliRun run(arguments);
    ASSERT_TRUE(run.waitForPhonesInAdb(3, 30s)) << run.out() << run.err();
    auto byServer = run.endpointsByServer();
    EXPECT_EQ(byServer[servers[0]->port()].size(), 1u);
    EXPECT_EQ(byServer[servers[1]->port()].size(), 2u);
    EXPECT_TRUE(run.linesOf("left_out").empty()) << run.out();
    for (const auto& server : servers) {
        for (const std::string& endpoint : byServer[server->port()]) {
            EXPECT_NE(server->devicesOutput().find(endpoint + "\tdevice"), std::string::npos);
        }
    }

    run.process().sendSignal(SIGINT);
    ASSERT_TRUE(run.process().waitFor(20s));
    EXPECT_EQ(run.process().exitCode(), 0) << run.err();
    for (const auto& [port, endpoints] : byServer) {
        for (const auto& server : servers) {
            for (const std::string& endpoint : endpoints) {
                EXPECT_EQ(server->devicesOutput().find(endpoint), std::string::npos) << endpoint;
            }
        }
    }
    EXPECT_NE(servers[0]->devicesOutput().find(byHand + "\tdevice"), std::string::npos);
    expectEveryLineFollowsSchema(run.out());
}

// One run of the demo with --port-map FILE until its four phones are in adb, then Ctrl-C: each
// phone's endpoint by name, and the run's port_moved events.
struct MappedRun {
    std::map<std::string, std::string> endpoints;
    std::vector<json> moved;
};

MappedRun runWithPortMap(const std::string& tokenFile, const SimProcess& sim, int adbPort,
                         const std::string& map) {
    std::vector<std::string> arguments = runArguments(kProgram, tokenFile, sim, adbPort);
    arguments.insert(arguments.end(), {"--port-map", map});
    CliRun run(arguments);
    MappedRun result;
    EXPECT_TRUE(run.waitForPhonesInAdb(4, 30s)) << run.out() << run.err();
    EXPECT_TRUE(testing::eventually([&] { return !run.linesOf("ready").empty(); })) << run.out();
    for (const auto& phone : run.linesOf("phone")) {
        result.endpoints[phone["name"].get<std::string>()] = phone["endpoint"];
    }
    result.moved = run.linesOf("port_moved");
    run.process().sendSignal(SIGINT);
    EXPECT_TRUE(run.process().waitFor(20s)) << run.err();
    EXPECT_EQ(run.process().exitCode(), 0) << run.err();
    return result;
}

// Holds the ports of the endpoints given, from construction to destruction, as sockets bound with
// SO_REUSEADDR that do not listen: the relays of other tests running beside this one probe a port
// with a plain bind and pass a held one by, while the tool's own listener (SO_REUSEADDR too) still
// binds and listens there.
class HeldPorts {
  public:
    explicit HeldPorts(const std::map<std::string, std::string>& endpoints) {
        for (const auto& [phone, endpoint] : endpoints) {
            const std::size_t colon = endpoint.rfind(':');
            const int port = std::stoi(endpoint.substr(colon + 1));
            const int fd = testing::boundSocket(endpoint.substr(0, colon), port, true);
            EXPECT_GE(fd, 0) << "port " << port << " of " << phone;
            m_held[port] = fd;
        }
    }
    ~HeldPorts() {
        for (const auto& [port, fd] : m_held) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;
    void release(int port) {
        const auto found = m_held.find(port);
        if (found != m_held.end() && found->second >= 0) {
            ::close(found->second);
            found->second = -1;
        }
    }

  private:
    std::map<int, int> m_held;  // port -> its socket (-1: released)
};

// --port-map: a second run gives every phone the endpoint of the first (so the same adb serial);
// a port that another program holds meanwhile moves that phone alone, which a line and a
// port_moved event say, and the map keeps its new port.
TEST(CliRun, APortMapKeepsEveryPhonesEndpointFromRunToRun) {
    TokenFolder folder("");
    const auto sim = SimProcess::startDemo({"--write-token-file", folder.file()});
    const auto adb = testing::AdbServer::start();
    const std::string map = (folder.path / "ports.json").string();

    const MappedRun first = runWithPortMap(folder.file(), *sim, adb->port(), map);
    ASSERT_EQ(first.endpoints.size(), 4u);
    EXPECT_TRUE(first.moved.empty());
    for (const auto& [phone, endpoint] : first.endpoints) {
        // Below the ports handed to outgoing connections, which could hold one by the next run.
        EXPECT_LE(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)), 32767) << phone;
    }
    HeldPorts held(first.endpoints);  // no other test takes them between the runs
    const MappedRun second = runWithPortMap(folder.file(), *sim, adb->port(), map);
    EXPECT_EQ(second.endpoints, first.endpoints);
    EXPECT_TRUE(second.moved.empty());

    // Another program listens on one phone's port.
    const auto [name, endpoint] = *first.endpoints.begin();
    const std::size_t colon = endpoint.rfind(':');
    const int taken = std::stoi(endpoint.substr(colon + 1));
    held.release(taken);
    const int holder = testing::boundSocket(endpoint.substr(0, colon), taken);
    ASSERT_GE(holder, 0) << "port " << taken;
    ASSERT_EQ(::listen(holder, 1), 0);
    const MappedRun third = runWithPortMap(folder.file(), *sim, adb->port(), map);
    ::close(holder);
    ASSERT_EQ(third.moved.size(), 1u);
    EXPECT_EQ(third.moved[0]["name"], name);
    EXPECT_EQ(third.moved[0]["from"], taken);
    EXPECT_EQ(third.moved[0]["reason"], "in use");
    EXPECT_EQ(third.moved[0]["endpoint"], third.endpoints.at(name));
    for (const auto& [phone, was] : first.endpoints) {
        if (phone == name) {
            EXPECT_NE(third.endpoints.at(phone), was);
        } else {
            EXPECT_EQ(third.endpoints.at(phone), was) << phone;
        }
    }
    std::ifstream in(map);
    std::stringstream text;
    text << in.rdbuf();
    const json written = json::parse(text.str());
    int kept = 0;
    for (const json& phone : written["phones"]) {
        if (phone["name"] == name) {
            EXPECT_EQ(third.endpoints.at(name),
                      endpoint.substr(0, colon + 1) + std::to_string(phone["port"].get<int>()));
            ++kept;
        }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(written["phones"].size(), 4u);
}

}  // namespace
}  // namespace kavori
