// kavori-cli doctor as support meets it: the real program in a child process, each failing part
// brought about by a real cause, and a machine where everything holds left as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "adb_server.h"
#include "cli_run_rig.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::phonesOf;
using testing::SimProcess;
using testing::TokenFolder;

const std::string kProgram = KAVORI_CLI_PROGRAM;
const std::string kShortWaitsProgram = KAVORI_CLI_SHORT_WAITS_PROGRAM;

std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The parts of the "check" lines, in order, each once.
std::vector<std::string> partsOf(const std::vector<json>& lines) {
    std::vector<std::string> parts;
    for (const json& line : lines) {
        if (line["event"] == "check" && (parts.empty() || parts.back() != line["part"])) {
            parts.push_back(line["part"]);
        }
    }
    return parts;
}

const std::vector<std::string> kParts = {"token_file", "service", "adb", "relay_address", "phone"};

TEST(CliDoctor, EachFailingPartGivesItsStatusAndSaysWhy) {
    const json scenario = {
        {"tokens",
         {{"tokA", {{"phones", phonesOf({0})}}}, {"tokDown", {{"phones", phonesOf({1})}}}}},
        {"phone_faults", {{"1", "down"}}}};
    const auto sim = SimProcess::start(scenario, 2);
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/";
    TokenFolder good("tokA\n");
    TokenFolder down("tokDown\n");
    TokenFolder unknown("nobody\nnobody-else\n");
    const std::string missing = (good.path / "missing.txt").string();
    const int noServer = testing::freeLoopbackPort();
    const testing::Environment noAdb = {{"PATH", "/nonexistent-kavori-path"}};
    // 192.0.2.1 (a documentation address) is no address of this machine: nothing binds there.
    const testing::Environment foreignAddress = {{"KAVORI_TEST_OWN_ADDRESS", "192.0.2.1"}};
    const struct {
        const char* what;
        const std::string& program;
        std::string tokens;
        std::string service;
        testing::Environment environment;
        int status;
        const char* failed;      // the part whose "fail" line comes first
        const char* says;        // in that line
        const char* shows = "";  // anywhere in the output
    } cases[] = {
        {"missing token file",
         kProgram,
         missing,
         sim->baseUrl(),
         {},
         3,
         "token_file",
         "is missing"},
        // The first token that gets no answer is the last asked: each would wait as long.
        {"service unreachable",
         kProgram,
         unknown.file(),
         closed,
         {},
         4,
         "service",
         "could not be asked about any of the 2 tokens",
         "(line 2): not asked (the service did not answer the one before)"},
        {"every token refused",
         kProgram,
         unknown.file(),
         sim->baseUrl(),
         {},
         6,
         "service",
         "refused every token"},
        {"no adb", kProgram, good.file(), sim->baseUrl(), noAdb, 5, "adb", "could not be started"},
        {"relay address", kShortWaitsProgram, good.file(), sim->baseUrl(), foreignAddress, 7,
         "relay_address", "192.0.2.1, where no port could be bound"},
        {"a phone that is down",
         kProgram,
         down.file(),
         sim->baseUrl(),
         {},
         8,
         "phone",
         "Kavori-Phone-1 at 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        const auto result = testing::runProgram(
            {c.program, "doctor", "--json", "--tokens", c.tokens, "--service-url", c.service,
             "--adb-port", std::to_string(noServer)},
            30000ms, c.environment);
        SCOPED_TRACE(std::string(c.what) + "\n" + result.out + result.err);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, c.status);
        const std::vector<json> lines = jsonLines(result.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front()["event"], "version");
        EXPECT_EQ(partsOf(lines), kParts) << "every part is looked at, in order";
        const auto firstFail = std::find_if(lines.begin(), lines.end(), [](const json& line) {
            return line.value("result", "") == "fail";
        });
        ASSERT_NE(firstFail, lines.end());
        EXPECT_EQ((*firstFail)["part"], c.failed);
        EXPECT_NE((*firstFail)["text"].get<std::string>().find(c.says), std::string::npos);
        EXPECT_NE(result.out.find(c.shows), std::string::npos);
        EXPECT_EQ(
            lines.back(),
            json({{"v", 1}, {"event", "doctor"}, {"status", c.status}, {"failed", c.failed}}));
        EXPECT_FALSE(testing::acceptsConnections(noServer)) << "an adb server was started";
    }
    // One plain connect to phone 0 from each doctor that got to it with tokA (no adb, the relay
    // address), none from any other, and none to the phone that is down.
    EXPECT_EQ(sim->status()["accepted"], json::array({2, 0}));
}

// Where everything holds: status 0, every line "ok" or a warning that explains itself, tokens
// masked; and the doctor left adb, the service and the files as they were.
TEST(CliDoctor, WhereEverythingHoldsItSaysSoAndChangesNothing) {
    TokenFolder folder("");
    const auto sim = SimProcess::startDemo({"--write-token-file", folder.file()});
    std::filesystem::permissions(
        folder.file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto adb = testing::AdbServer::start();
    const std::string devicesBefore = adb->devicesOutput();
    const auto listFolder = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
            names.push_back(entry.path().filename().string() + " " +
                            std::to_string(entry.file_size()));
        }
        return names;
    };
    const auto filesBefore = listFolder();
    const std::vector<std::string> arguments = {
        kProgram,        "doctor",       "--tokens",   folder.file(),
        "--service-url", sim->baseUrl(), "--adb-port", std::to_string(adb->port())};
    std::vector<std::string> asJson = arguments;
    asJson.push_back("--json");
    const auto result = testing::runProgram(asJson, 30000ms);
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.exitCode, 0);
    const std::vector<json> lines = jsonLines(result.out);
    EXPECT_EQ(partsOf(lines), kParts);
    for (const json& line : lines) {
        if (line["event"] == "check") {
            EXPECT_EQ(line["result"], "ok") << line;
        }
    }
    EXPECT_EQ(result.out.find("demo-three-phones"), std::string::npos) << "a token shown whole";
    EXPECT_NE(result.out.find("\"server_version\":41"), std::string::npos);
    EXPECT_NE(result.out.find("3 phones: Samsung-A52-01, Samsung-A52-02, Xiaomi-Redmi Note 10-03"),
              std::string::npos);
    EXPECT_NE(result.out.find("Samsung-A52-01 at 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(adb->devicesOutput(), devicesBefore);
    EXPECT_EQ(listFolder(), filesBefore);
    EXPECT_EQ(sim->status()["accepted"].size(), 4u);

    // The readable form: the version first, one line per check, then the verdict.
    const auto text = testing::runProgram(arguments, 30000ms);
    std::istringstream in(text.out);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("kavori-cli ", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("\nok    token file    "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nevery check holds\n"), std::string::npos) << text.out;

    // A token file that others may read holds, with a warning that says how to mend it.
    std::filesystem::permissions(
        folder.file(), std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        std::filesystem::perm_options::add);
    const auto shared = testing::runProgram(asJson, 30000ms);
    EXPECT_EQ(shared.exitCode, 0);
    const json tokenLine = jsonLines(shared.out).at(1);
    EXPECT_EQ(tokenLine["result"], "warn") << tokenLine;
    EXPECT_EQ(tokenLine["others_can_read"], true);
    EXPECT_NE(tokenLine["text"].get<std::string>().find("chmod 600"), std::string::npos);
}

}  // namespace
}  // namespace kavori
