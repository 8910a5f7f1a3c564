// kavori-sim as a user runs it: help, bad input, the demo, fixed ports, and the way out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_text.h"
#include "loopback.h"

#include "sim_fixture.h"

namespace kavori::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Puts the program's own path in front of the arguments, because runProgram takes the whole
// command with the program first. The 20-second limit passed along keeps a run that should end by
// itself from holding up the tests.
ProgramResult runSim(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), simProgramPath());
    return runProgram(arguments, milliseconds(20000));
}

// Sends one form-encoded request and returns the parsed answer. The HTTP status is not looked at:
// a missing reply throws here with the request body in the message, and a body that is not JSON
// throws from the parser, so either one ends the calling test.
json post(int port, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    const auto reply = client.Post("//K7_modun/modun_post.php", body,
                                   "application/x-www-form-urlencoded; charset=UTF-8");
    if (!reply) {
        throw std::runtime_error("no reply to " + body);
    }
    return json::parse(reply->body);
}

// A folder that the test removes at its end.
class TestFolder {
  public:
    TestFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = "/tmp/kavori-sim-cli-XXXXXX";
        m_path = ::mkdtemp(pattern.data());
    }
    ~TestFolder() {
        // With an error code remove_all reports failure without throwing a filesystem error, which
        // must not escape from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        // The stream is a temporary that closes at the end of this statement, so the content is
        // flushed before the path is handed to a simulator.
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

  private:
    std::string m_path;
};

// SIGTERM stands in the list beside the options because the help must also tell how to stop the
// program. Help is a success: exit code 0 and nothing on the error stream.
TEST(SimCommandLine, HelpExplainsEveryOption) {
    const ProgramResult help = runSim({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--port", "--phones", "--scenario", "--state-file", "--log",
                               "--write-token-file", "--help", "SIGTERM"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(help.err.empty());
}

TEST(SimCommandLine, BadOptionsEndItWithAClearMessage) {
    // The last case checks a sum and not a single value: phone ports follow the HTTP port, so
    // 65534 with 5 phones would need ports up to 65539, past the limit of 65535.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--prot", "0"}, "unknown option \"--prot\""},
        {{"--port"}, "option --port needs a value"},
        {{"--port", "http"}, "--port needs a whole number from 0 to 65535, not \"http\""},
        {{"--phones", "-2"}, "--phones needs a whole number"},
        {{"--port", "65534", "--phones", "5"}, "leaves no room for 5 phone ports"},
    };
    for (const auto& c : cases) {
        const ProgramResult run = runSim(c.arguments);
        // Exit code 2 is for a wrong command line; a bad scenario file or a taken port gives 1 in
        // the tests below.
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(SimCommandLine, BadScenarioFilesEndItWithAClearMessage) {
    TestFolder folder;
    // The last case passes no --phones, so its message also pins the default of three phones,
    // numbered 0 to 2.
    const struct {
        std::string content;  // empty: no file at all
        const char* message;
    } cases[] = {
        {"", "cannot read"},
        {"{\"tokens\": {", "is not JSON"},
        {R"({"global": {"mode": "slow"}})", "global.mode: unknown mode \"slow\""},
        {R"({"tokens": {"t": {"phones": [{"phone": 5}]}}})",
         "tokens.\"t\".phones[0].phone: 5 is not a phone of this simulator (it runs 3)"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own file name, so the first one, which writes nothing, really names a
        // file that does not exist.
        const std::string name = "scenario" + std::to_string(index++) + ".json";
        const std::string path =
            c.content.empty() ? folder.file(name) : folder.write(name, c.content);
        const ProgramResult run =
            runSim({"--port", "0", "--scenario", path, "--state-file", folder.file("state")});
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_NE(run.err.find("bad scenario"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The folder is shared by all cases, so a state file left by one run would fail this check
        // in the later ones as well.
        EXPECT_FALSE(std::filesystem::exists(folder.file("state")));
    }
}

TEST(SimCommandLine, ATakenPortEndsItWithAClearMessage) {
    TestFolder folder;
    // With no phones the HTTP port is the only one that can fail, so the message must name that
    // port whatever its neighbours are doing.
    const std::string noPhones = folder.write("scenario.json", R"({"phone_count": 0})");
    int port = 0;
    const int fd = boundLoopbackSocket(port);
    // Binding alone may not be enough: Linux can let two sockets share a port under SO_REUSEADDR
    // while neither listens. Listening makes the port surely taken.
    ASSERT_EQ(::listen(fd, 1), 0);
    const ProgramResult run = runSim({"--port", std::to_string(port), "--scenario", noPhones});
    ::close(fd);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << run.err;
}

TEST(SimCommandLine, TheDemoRunsOutOfTheBoxAndWritesItsTokens) {
    TestFolder folder;
    const std::string tokenFile = folder.file("token.txt");
    auto sim = SimProcess::startDemo({"--write-token-file", tokenFile});
    EXPECT_EQ(fileText(tokenFile), "demo-three-phones\ndemo-last-day\n");
    // The tokens are the owner's alone; a token file that was there keeps its permissions.
    struct stat status {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &status), 0);
    // The mask 07777 drops the file type from st_mode and keeps the permission bits with setuid,
    // setgid and sticky, so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string ownFile = folder.file("own.txt");
    // Creates an empty file. The chmod that follows sets exactly 0640 whatever the umask, a mode
    // different from the 0600 of a new file, so a file that was recreated would show.
    std::ofstream(ownFile, std::ios::binary).flush();
    ASSERT_EQ(::chmod(ownFile.c_str(), 0640), 0);
    SimProcess::startDemo({"--write-token-file", ownFile});
    EXPECT_EQ(fileText(ownFile), "demo-three-phones\ndemo-last-day\n");
    ASSERT_EQ(::stat(ownFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const std::vector<std::string> endpoints = sim->phoneEndpoints();
    // The demo has four phones: 0 to 2 belong to demo-three-phones and 3 to demo-last-day.
    // Stopping here on a wrong count keeps the indexing below in range.
    ASSERT_EQ(endpoints.size(), 4u);
    EXPECT_EQ(sim->state()["pid"], sim->pid());
    EXPECT_EQ(sim->baseUrl(), "http://127.0.0.1:" + std::to_string(sim->httpPort()) + "/");
    EXPECT_EQ(sim->state()["phones"][3]["serial_name"], "kavori_3");
    EXPECT_EQ(sim->state()["phones"][3]["model"], "Oppo-A15-04");

    const json three = post(sim->httpPort(), "t=api-get-maythue&tokensite=demo-three-phones");
    ASSERT_EQ(three["data"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Column 4 of a row holds the phone's endpoint, so this ties the service's answer, in
        // order, to the ports the simulator itself reports.
        EXPECT_EQ(three["data"][i][4], endpoints[i]);
        EXPECT_TRUE(three["data"][i][1].is_string() && three["data"][i][2].is_string() &&
                    three["data"][i][3].is_string());
    }
    const json lastDay = post(sim->httpPort(), "t=api-get-ngay&tokensite=demo-last-day");
    EXPECT_EQ(lastDay["data"][0][1], 1);
    const json lastDayPhones = post(sim->httpPort(), "t=api-get-maythue&tokensite=demo-last-day");
    ASSERT_EQ(lastDayPhones["data"].size(), 1u);
    EXPECT_EQ(lastDayPhones["data"][0][4], endpoints[3]);
    const json news = post(sim->httpPort(), "t=api-get-thongbao");
    EXPECT_FALSE(news["data"][0]["content"].get<std::string>().empty());
}

TEST(SimCommandLine, AFixedPortPutsThePhonesRightAfterIt) {
    // Look for a port with four free ports after it; other tests running beside this one hold
    // many loopback ports, and may take one meanwhile, so try a good number of times.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int port = freeLoopbackPort();
        // The four ports after this one must exist too, so a port near 65535 is no use; the
        // attempt still counts toward the 40.
        if (port > 65000) {
            continue;
        }
        std::shared_ptr<SimProcess> sim;
        try {
            sim = SimProcess::startDemo({"--port", std::to_string(port)});
        } catch (const std::runtime_error& error) {
            continue;  // one of the ports was taken
        }
        EXPECT_EQ(sim->httpPort(), port);
        // The phones take the next ports in order: with HTTP on 40000 they are 40001 to 40004. The
        // first successful start decides the test.
        EXPECT_EQ(sim->phonePorts(), (std::vector<int>{port + 1, port + 2, port + 3, port + 4}));
        return;
    }
    FAIL() << "no run of five free ports found";
}

TEST(SimCommandLine, SigintAndSigtermEndItCleanly) {
    for (int signal : {SIGINT, SIGTERM}) {
        auto sim = SimProcess::start(json::object());
        const std::string stateFile = sim->folder() + "/state.json";
        // Checked before the signal, since the file's absence afterwards proves its removal only
        // if it was there.
        ASSERT_TRUE(std::filesystem::exists(stateFile));
        sim->process().sendSignal(signal);
        ASSERT_TRUE(sim->process().waitFor(milliseconds(10000))) << strsignal(signal);
        // Exit code 0 shows that the simulator caught the signal and left by its normal path; the
        // closing line in the output confirms it.
        EXPECT_EQ(sim->process().exitCode(), 0) << strsignal(signal);
        EXPECT_FALSE(std::filesystem::exists(stateFile));
        EXPECT_NE(sim->output().find("kavori-sim: stopped"), std::string::npos) << sim->output();
    }
}

}  // namespace
}  // namespace kavori::testing
