// The real kavori-cli as a script runs it, against kavori-sim.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cli_run_rig.h"
#include "diagnostic_capture.h"
#include "file_text.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::phonesOf;
using testing::ProgramResult;
using testing::SimProcess;
using testing::TokenFolder;

const std::string kProgram = KAVORI_CLI_PROGRAM;

std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));  // throws, and fails the test, on a line that is not
    }
    return lines;
}

// --version prints the build's version and commit on standard output, alone, as the command or
// as an option of one; every command that does work says the same on its first line of standard
// error, before anything else.
TEST(CliProgram, SaysItsVersionAndCommit) {
    const std::string expected = std::string("kavori-cli ") + KAVORI_PROJECT_VERSION + " (";
    std::string commit;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{kProgram, "--version"},
          std::vector<std::string>{kProgram, "phones", "--version"}}) {
        const ProgramResult result = testing::runProgram(arguments);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(result.out.rfind(expected, 0), 0u) << result.out;
        ASSERT_GE(result.out.size(), expected.size() + 3);
        EXPECT_EQ(result.out.substr(result.out.size() - 2), ")\n") << result.out;
        const std::string said =
            result.out.substr(expected.size(), result.out.size() - expected.size() - 2);
        EXPECT_FALSE(said.empty());
        EXPECT_EQ(said.find_first_of(" ()\n"), std::string::npos) << said;
        if (!commit.empty()) {
            EXPECT_EQ(said, commit);
        }
        commit = said;
    }
    TokenFolder none("");
    const ProgramResult run = testing::runProgram(
        {kProgram, "phones", "--tokens", none.file(), "--service-url", "http://127.0.0.1:9/"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.err.rfind(expected + commit + ")\n", 0), 0u) << run.err;
}

// What `phones --json` prints for two tokens with phones, one without and one the service does
// not know: each phone with its token masked, its line, name, expiry, status and days left, then
// each token's outcome; all of it ASCII.
TEST(CliPhones, ListsEveryTokensPhonesAndDaysLeftAsJsonLines) {
    const json scenario = {
        {"tokens",
         {{"token-alpha-0001", {{"phones", phonesOf({0, 1})}, {"days_left", 12}}},
          {"token-bravo-0002", {{"phones", phonesOf({2})}, {"days_left", "1"}}},
          {"token-empty", {{"phones", json::array()}}}}}};
    const auto sim = SimProcess::start(scenario, 3);
    TokenFolder tokens("token-alpha-0001\ntoken-empty\nno-such-token\ntoken-bravo-0002\n");
    const ProgramResult result = testing::runProgram(
        {kProgram, "phones", "--json", "--tokens", tokens.file(), "--service-url", sim->baseUrl()});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char c : result.out) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << result.out;
    }
    std::vector<std::string> seen;
    for (const json& line : jsonLines(result.out)) {
        ASSERT_EQ(line["v"], 1);
        if (line["event"] == "rented") {
            for (const char* field : {"token", "line", "name", "expiry", "status", "days_left"}) {
                EXPECT_TRUE(line.contains(field)) << field << " in " << line;
            }
            seen.push_back("rented " + line["token"].get<std::string>() + " " +
                           line["line"].dump() + " " + line["name"].get<std::string>() + " " +
                           line["days_left"].dump());
        } else {
            ASSERT_EQ(line["event"], "token") << line;
            seen.push_back("token " + line["token"].get<std::string>() + " " + line["line"].dump() +
                           " " + line["result"].get<std::string>() + " " + line["phones"].dump());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "rented …0001 1 Kavori-Phone-0 12",
                        "rented …0001 1 Kavori-Phone-1 12",
                        "token …0001 1 phones 2",
                        "token …ty 2 none 0",
                        "token …oken 3 refused 0",
                        "rented …0002 4 Kavori-Phone-2 1",
                        "token …0002 4 phones 1",
                    }));
}

// The TCP sockets of the machine (IPv4 and IPv6) whose inode is in `inodes`: "STATE LOCAL REMOTE"
// with hexadecimal ports, as /proc/net/tcp writes them.
std::vector<std::string> tcpSocketsOf(const std::set<std::string>& inodes) {
    std::vector<std::string> sockets;
    for (const testing::TcpSocketRow& row : testing::tcpSockets()) {
        if (inodes.count(row.inode) != 0) {
            sockets.push_back(row.state + " " + row.local + " " + row.remote);
        }
    }
    return sockets;
}

// `phones` opens nothing: while it waits for the service's slow reply, its only TCP socket is
// the one to the service (no listener), and afterwards no phone has seen a connection.
TEST(CliPhones, OpensNoListenerAndConnectsToNoPhone) {
    const json scenario = {
        {"tokens", {{"tokA", {{"phones", phonesOf({0, 1})}, {"delay_ms", 1500}}}}}};
    const auto sim = SimProcess::start(scenario, 2);
    TokenFolder tokens("tokA\n");
    auto child = testing::ChildProcess::spawn(
        {kProgram, "phones", "--tokens", tokens.file(), "--service-url", sim->baseUrl()});
    std::vector<std::string> sockets;
    ASSERT_TRUE(testing::eventually([&] {
        sockets = tcpSocketsOf(testing::socketInodesOf(child->pid()));
        return !sockets.empty();
    })) << "the program's connection to the service never showed";
    char servicePort[8];
    std::snprintf(servicePort, sizeof servicePort, ":%04X", sim->httpPort());
    for (const std::string& socket : sockets) {
        EXPECT_NE(socket.substr(0, 2), "0A") << "a listener: " << socket;
        EXPECT_NE(socket.find(servicePort), std::string::npos) << "not to the service: " << socket;
    }
    ASSERT_TRUE(child->waitFor(20s));
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_EQ(sim->status()["accepted"], json::array({0, 0}));
}

// Every exit status that the program documents, each from the situation that gives it.
TEST(CliExitStatus, EachSituationGivesItsDocumentedStatus) {
    const json scenario = {{"tokens", {{"tokA", {{"phones", phonesOf({0})}}}}}};
    const auto sim = SimProcess::start(scenario, 1);
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/";
    TokenFolder good("tokA\n");
    TokenFolder blank("\n\n");
    TokenFolder unknown("nobody\nnobody-else\n");
    const std::string missing = (good.path / "missing.txt").string();
    // Files that are no port map (a token folder's file is as good a place as any).
    TokenFolder otherJson("{\"phones\": []}\n");
    TokenFolder notJson("tokA\n");
    const std::string noServer = std::to_string(testing::freeLoopbackPort());
    const auto runWith = [&](const std::string& tokens, const std::string& service) {
        return std::vector<std::string>{"run",   "--tokens",   tokens,  "--service-url",
                                        service, "--adb-port", noServer};
    };
    const testing::Environment noAdb = {{"PATH", "/nonexistent-kavori-path"}};
    const auto withPortMap = [](std::vector<std::string> arguments, const std::string& map) {
        arguments.insert(arguments.end(), {"--port-map", map});
        return arguments;
    };
    const auto withStatus = [](std::vector<std::string> arguments, const std::string& address) {
        arguments.insert(arguments.end(), {"--status", address});
        return arguments;
    };
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        const char* says;  // on standard error
        testing::Environment environment;
    } cases[] = {
        {"help", {"--help"}, 0, "", {}},
        {"phones found",
         {"phones", "--tokens", good.file(), "--service-url", sim->baseUrl()},
         0,
         "",
         {}},
        {"usage error", {"phones", "--adb-port", "5037"}, 2, "belongs to run", {}},
        {"too many per server",
         {"run", "--adb-servers", "2", "--per-server", "100000"},
         2,
         "--per-server takes",
         {}},
        {"missing token file",
         {"phones", "--tokens", missing, "--service-url", sim->baseUrl()},
         3,
         "is missing",
         {}},
        {"no token in the file",
         {"phones", "--tokens", blank.file(), "--service-url", sim->baseUrl()},
         3,
         "has no token",
         {}},
        {"service unreachable",
         {"phones", "--tokens", good.file(), "--service-url", closed},
         4,
         "",
         {}},
        {"every token refused",
         {"phones", "--tokens", unknown.file(), "--service-url", sim->baseUrl()},
         6,
         "",
         {}},
        // run checks the token file, then adb, before it asks the service anything.
        {"run: missing token file", runWith(missing, sim->baseUrl()), 3, "is missing", {}},
        {"run: no token in the file", runWith(blank.file(), sim->baseUrl()), 3, "has no token", {}},
        {"run: no adb", runWith(good.file(), closed), 5, "could not be started", noAdb},
        {"run: service unreachable", runWith(good.file(), closed), 4, "could not be asked", {}},
        {"run: every token refused",
         runWith(unknown.file(), sim->baseUrl()),
         6,
         "refused every",
         {}},
        {"run: a port map of another format",
         withPortMap(runWith(good.file(), sim->baseUrl()), otherJson.file()),
         2,
         "is not kavori-cli's port map (no \"kavori_port_map\":1)",
         {}},
        {"run: a status address other machines reach",
         withStatus(runWith(good.file(), sim->baseUrl()), "0.0.0.0:8080"),
         2,
         "--status takes a loopback address",
         {}},
        {"run: a status port that is taken",
         withStatus(runWith(good.file(), sim->baseUrl()),
                    "127.0.0.1:" + std::to_string(sim->httpPort())),
         9,
         "the status pages cannot be served on 127.0.0.1:",
         {}},
        {"run: a port map that is no JSON",
         withPortMap(runWith(good.file(), sim->baseUrl()), notJson.file()),
         2,
         "is not kavori-cli's port map (not JSON)",
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{kProgram};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result =
            testing::runProgram(arguments, std::chrono::milliseconds(30000), c.environment);
        EXPECT_TRUE(result.finished) << c.what;
        EXPECT_EQ(result.exitCode, c.status) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.what << ": " << result.err;
    }
    // No run above brought a phone into use.
    EXPECT_EQ(sim->status()["accepted"], json::array({0}));
}

// A script that reads one line and closes the pipe ends the program cleanly: the second token's
// reply comes late, so its lines meet a closed pipe.
TEST(CliOutput, AClosedStandardOutputIsACleanEnd) {
    const json scenario = {{"tokens",
                            {{"tokA", {{"phones", phonesOf({0, 1})}}},
                             {"tokB", {{"phones", phonesOf({2})}, {"delay_ms", 800}}}}}};
    const auto sim = SimProcess::start(scenario, 3);
    TokenFolder tokens("tokA\ntokB\n");
    const ProgramResult result = testing::runProgram(
        {"/bin/bash", "-c",
         "\"$0\" phones --json --tokens \"$1\" --service-url \"$2\" | head -n 1; "
         "echo \"status ${PIPESTATUS[0]}\" >&2",
         kProgram, tokens.file(), sim->baseUrl()});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(jsonLines(result.out).size(), 1u);
    EXPECT_NE(result.err.find("status 0"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("internal error"), std::string::npos) << result.err;
}

// Where the program cannot read its own folder (here: /proc is not mounted, in a mount namespace
// of the test's own), the token file beside it cannot be found either: without --tokens that is
// status 3 with a line that says so, not a file at "/bin/token.txt".
TEST(CliExitStatus, AProgramFolderThatCannotBeFoundIsSaidAndIsStatusThree) {
    if (testing::runProgram({"unshare", "-m", "true"}, std::chrono::milliseconds(10000)).exitCode !=
        0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    const ProgramResult result = testing::runProgram(
        {"unshare", "-m", "/bin/sh", "-c", "umount -l /proc && exec \"$0\" phones", kProgram},
        std::chrono::milliseconds(30000));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("the program's own folder could not be found"), std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace kavori
