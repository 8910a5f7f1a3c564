// The tool as a process (a probe running the real start-up and way out) against kavori-sim and an
// adb stand-in: a standard output nobody reads, an adb that never returns, a large lookup, and
// closing in the middle of a load. Replies to the probe's commands come on its error output.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "adb/adb_run_queue.h"
#include "diagnostic_capture.h"
#include "file_text.h"
#include "hanging_adb.h"
#include "loopback.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::fileText;
using testing::HangingAdb;

// Serves as the program's file name, its argv[0] and the name looked for in /proc. Linux cuts a
// process name there to 15 characters; these 11 fit, so the comparison can be exact.
constexpr char kProbeName[] = "stall_probe";

// The probe as a child: commands on its input, replies read from its error output; its standard
// output goes to a file, or to a pipe that nobody reads.
class Probe {
  public:
    // With `stallOutput` the child writes to a pipe whose read end stays open here; otherwise it
    // writes to a file in `folder`, which output() reads. The folder must exist before the probe
    // is made.
    Probe(const std::map<std::string, std::string>& settings, bool stallOutput,
          const std::string& folder) {
        int in[2], err[2], out[2];
        // Close-on-exec keeps the pipe ends themselves out of the program; only the copies dup2
        // puts on 0, 1 and 2 survive the exec, since dup2 does not copy that flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
            ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        m_outputFile = folder + "/probe-output.txt";
        const int outFd =
            stallOutput ? out[1] : ::open(m_outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = std::string(KAVORI_PROBE_DIR) + "/" + kProbeName;
        m_pid = ::fork();
        // The environment is changed in the child only, so one test's settings do not leak into
        // the next. The settings are applied after the Qt platform and could therefore replace it.
        // Status 127 tells that the exec failed.
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(outFd, 1);
            ::dup2(err[1], 2);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            for (const auto& [name, value] : settings) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            ::execl(program.c_str(), kProbeName, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        ::close(out[1]);
        // The parent has already closed its write ends. Had it kept the one for the error output,
        // reply() could not see the end of the stream after the child is gone.
        if (!stallOutput) {
            ::close(outFd);
            ::close(out[0]);
        } else {
            m_stalledOutput = out[0];  // held open and never read
        }
        m_input = in[1];
        m_replies = err[0];
    }
    ~Probe() {
        // A test that stops at a failed assertion gets here with the probe still running. Once
        // waitEnd() has reaped it, the pid may belong to another process, so it must not be
        // signalled again.
        if (!m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
        }
        ::close(m_input);
        ::close(m_replies);
        if (m_stalledOutput >= 0) {
            ::close(m_stalledOutput);
        }
    }

    pid_t pid() const { return m_pid; }
    std::string output() const { return fileText(m_outputFile); }

    void send(const std::string& command) const {
        const std::string line = command + "\n";
        [[maybe_unused]] const ssize_t written = ::write(m_input, line.data(), line.size());
    }
    // The next reply line that starts with `prefix` (other error output is skipped); empty when
    // none comes within `timeout`.
    std::string reply(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
        // One deadline covers the whole call, so a steady flow of other lines cannot extend the
        // wait.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Whole lines already received are used up before reading again, as one read may bring
            // several. Skipped lines are gone for good, so a later call with their prefix will not
            // find them: ask for replies in the order they are sent.
            for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{m_replies, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char bytes[4096];
            const ssize_t got = ::read(m_replies, bytes, sizeof bytes);
            // Zero means that every write end of the error output is closed, so no further reply
            // can come. An unfinished last line is not returned.
            if (got <= 0) {
                return {};
            }
            // A line may be split between two reads; its first part waits in m_pending until the
            // line break arrives.
            m_pending.append(bytes, static_cast<std::size_t>(got));
        }
    }
    std::string ask(const std::string& command, std::chrono::milliseconds timeout = 20s) {
        send(command);
        // The answer to "rows" carries the count, as in "rows 3", while other commands are echoed,
        // as in "ok load". On a timeout the result is empty, which makes the caller's comparison
        // fail.
        return reply(command == "rows" ? "rows " : "ok " + command, timeout);
    }
    // Waits until the probe has ended; true when it did within `timeout`.
    bool waitEnd(std::chrono::milliseconds timeout) {
        return testing::eventually(
            [&] {
                // WNOHANG lets the wait be polled against the timeout. The m_ended test comes
                // first because a child can be reaped only once; a repeated call then returns true
                // with the stored status.
                if (!m_ended && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                    m_ended = true;
                }
                return m_ended;
            },
            timeout);
    }
    // Holds the child's wait status only after waitEnd() has returned true; read it with the
    // WIFEXITED and WIFSIGNALED macros.
    int status() const { return m_status; }

  private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_replies = -1;
    // Stays open until the destructor has reaped the child. If it were closed earlier, a write by
    // the probe would fail instead of blocking on the full pipe.
    int m_stalledOutput = -1;
    std::string m_outputFile;
    std::string m_pending;
    bool m_ended = false;
    int m_status = 0;
};

std::uint16_t portOf(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An adb host's first message; a relay that serves passes it to the phone, whose answer comes
// back through it.
bool relayCarriesBytes(const std::string& endpoint) {
    const int fd = connectLoopback(portOf(endpoint));
    if (fd < 0) {
        return false;
    }
    // The s suffix keeps the zero byte inside the string, so the banner is 7 bytes long, not 6.
    const std::string banner = "host::\0"s;
    std::uint32_t sum = 0;
    for (unsigned char c : banner) {
        sum += c;
    }
    // Six 32-bit words in the machine's byte order make 24 bytes. The fourth is the banner's
    // length, the fifth the sum of its bytes, and the last the bitwise complement of the first.
    // With the banner, 31 bytes go out.
    const std::uint32_t header[6] = {0x4e584e43, 0x01000000,
                                     256 * 1024, static_cast<std::uint32_t>(banner.size()),
                                     sum,        0x4e584e43 ^ 0xffffffffu};
    std::string message(reinterpret_cast<const char*>(header), sizeof header);
    message += banner;
    bool answered = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(message.size());
    std::size_t got = 0;
    // The answer may come in pieces, so reading goes on until 24 bytes, the size of one header,
    // are there. Each wait is limited to 15 s; a timeout, an error or a closed connection gives
    // false. The content is not compared.
    while (answered && got < 24) {
        pollfd p{fd, POLLIN, 0};
        char bytes[64];
        const ssize_t n = ::poll(&p, 1, 15000) == 1 ? ::read(fd, bytes, sizeof bytes) : -1;
        answered = n > 0;
        got += answered ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return answered;
}

// The running processes, by id, with their names (a child forked but not yet exec'd carries its
// parent's).
std::vector<std::pair<pid_t, std::string>> processNames() {
    std::vector<std::pair<pid_t, std::string>> named;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            !testing::processAlive(std::stoi(pid))) {
            continue;
        }
        std::string comm;
        try {
            std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
        } catch (const std::exception&) {
            continue;  // it ended while being read
        }
        named.emplace_back(std::stoi(pid), comm);
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return named;
}

// Processes still named like the probe: a child forked by it but not yet exec'd carries its name.
int processesNamed(const std::string& name) {
    int count = 0;
    for (const auto& [pid, comm] : processNames()) {
        count += comm == name ? 1 : 0;
    }
    return count;
}

// No process of the tool (the probe, a fork of it, an adb stand-in named `adbName`) listens on
// the port of any of `endpoints`. Once the tool has ended, its relays' ports are free, and other
// tests running beside this one may take them at once: a listener there is a fault only when the
// tool or one of its children holds it.
::testing::AssertionResult noListenerOfTheTool(const std::vector<std::string>& endpoints,
                                               const std::string& adbName) {
    std::map<int, std::string> endpointOnPort;
    for (const std::string& endpoint : endpoints) {
        endpointOnPort[portOf(endpoint)] = endpoint;
    }
    std::map<std::string, std::string> listenerOf;  // a listening socket's inode -> its endpoint
    for (const testing::TcpSocketRow& row : testing::tcpSockets()) {
        const auto found = endpointOnPort.find(row.localPort());
        if (row.state == "0A" && found != endpointOnPort.end()) {
            listenerOf[row.inode] = found->second;
        }
    }
    if (listenerOf.empty()) {
        return ::testing::AssertionSuccess();
    }
    for (const auto& [pid, comm] : processNames()) {
        if (comm != kProbeName && comm != adbName) {
            continue;
        }
        for (const std::string& inode : testing::socketInodesOf(pid)) {
            const auto found = listenerOf.find(inode);
            if (found != listenerOf.end()) {
                return ::testing::AssertionFailure()
                       << found->second << " still listened on by " << comm;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Record i belongs to phone i % phones: 20 records on 4 phones give each phone five. A nonzero
// `nameBytes` makes the first record's name that long, which swells the service's reply without
// adding records.
json records(int count, int phones, std::size_t nameBytes = 0) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string maker = i == 0 && nameBytes > 0 ? std::string(nameBytes, 'N') : "Pixel";
        list.push_back({{"phone", i % phones},
                        {"name", {maker, "7", std::to_string(i)}},
                        {"expiry", "2026-12-31"},
                        {"status", "ON"}});
    }
    return list;
}

struct Rig {
    std::shared_ptr<testing::SimProcess> sim;
    HangingAdb adb;
    std::string tokenFile;
    std::map<std::string, std::string> settings;

    Rig(int recordCount, int phones, const std::string& adbName,
        const std::set<std::string>& hangOn, std::chrono::milliseconds deadline,
        std::size_t nameBytes = 0)
        : sim(testing::SimProcess::start(
              json{{"tokens", {{"tok", {{"phones", records(recordCount, phones, nameBytes)}}}}}},
              phones)),
          adb(adbName, hangOn) {
        tokenFile = adb.folder() + "/token.txt";
        // The temporary stream closes at the end of the statement, so the token is on disk before
        // a probe can read it.
        std::ofstream(tokenFile) << "tok\n";
        adb.setOutput("connect", "connected\n");
        adb.setOutput("devices", "List of devices attached\n\n");
        settings = {{"KAVORI_PROBE_SERVICE", sim->baseUrl()},
                    {"KAVORI_PROBE_TOKEN_FILE", tokenFile},
                    {"KAVORI_PROBE_ADB", adb.program()},
                    {"KAVORI_PROBE_ADB_NAME", adbName},
                    {"KAVORI_PROBE_TOOL_NAME", kProbeName},
                    {"KAVORI_PROBE_DEADLINE_MS", std::to_string(deadline.count())}};
    }
    std::vector<std::string> connected() const {
        std::vector<std::string> endpoints;
        for (const auto& run : adb.runsOf("connect")) {
            // Argument 0 is the word "connect" and argument 1 the endpoint. A repeated connect
            // appears twice, which the large lookup relies on to find duplicates.
            endpoints.push_back(run.arguments.at(1));
        }
        return endpoints;
    }
};

TEST(StalledOutput, RelaysServeTheWindowReactsAndClosingEndsTheProcess) {
    Rig setup(3, 3, "kvstalladb", {}, 30s, 400 * 1024);  // a reply of about 400 KB
    Probe probe(setup.settings, true, setup.adb.folder());
    ASSERT_EQ(probe.ask("load"), "ok load");
    ASSERT_TRUE(testing::eventually([&] { return setup.connected().size() == 3; }, 30s));
    for (const std::string& endpoint : setup.connected()) {
        EXPECT_TRUE(relayCarriesBytes(endpoint)) << endpoint;
        EXPECT_FALSE(noListenerOfTheTool({endpoint}, "kvstalladb")) << "the check sees no relay";
    }
    EXPECT_EQ(probe.ask("reconnect"), "ok reconnect");  // writes diagnostics on the GUI thread
    // Rows reach the table in batches, after the connects may have run.
    std::string rows;
    EXPECT_TRUE(testing::eventually([&] { return (rows = probe.ask("rows")) == "rows 3"; }, 10s))
        << rows;
    probe.send("close");
    ASSERT_TRUE(probe.waitEnd(15s)) << "closing the window did not end the process";
    EXPECT_TRUE(WIFEXITED(probe.status()) && WEXITSTATUS(probe.status()) == 0);
    EXPECT_TRUE(noListenerOfTheTool(setup.connected(), "kvstalladb"));
}

TEST(HangingAdb, ConnectsAndTheCloseActionEndByTheirDeadlinesWithinTheBoundOnRunsAtOnce) {
    const std::string adbName = "kvhang" + std::to_string(::getpid() % 100000);
    Rig setup(20, 4, adbName, {"start-server", "connect", "disconnect", "devices"}, 1000ms);
    Probe probe(setup.settings, false, setup.adb.folder());
    ASSERT_EQ(probe.ask("load"), "ok load");
    std::size_t mostAtOnce = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
            mostAtOnce = std::max(mostAtOnce, setup.adb.alive().size());
            return setup.adb.runsOf("connect").size() == 20;
        },
        60s))
        << "only " << setup.adb.runsOf("connect").size() << " connects ran";
    EXPECT_LE(mostAtOnce, static_cast<std::size_t>(kMaxAdbRuns));
    EXPECT_EQ(probe.ask("killer"), "ok killer");
    EXPECT_EQ(probe.ask("rows"), "rows 20");  // the window still answers while the action runs
    ASSERT_TRUE(probe.waitEnd(30s)) << "the close action did not end the tool";
    // This action ends the tool by SIGKILL, so there is no exit status to check, unlike after
    // "close".
    EXPECT_TRUE(WIFSIGNALED(probe.status()) && WTERMSIG(probe.status()) == SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return setup.adb.alive().empty(); }));
    EXPECT_EQ(setup.adb.runsOf("devices").size(), 1u);
    const std::string output = probe.output();
    for (const std::string& endpoint : setup.connected()) {
        EXPECT_NE(output.find(setup.adb.program() + " connect " + endpoint +
                              ": no end within 1000 ms, killed"),
                  std::string::npos)
            << endpoint;
    }
}

// The kill by adb's name misses the stand-in here: only the tool's own ending of its children
// can end the connects that hang, before the tool ends itself with a hard kill.
TEST(HangingAdb, TheCloseActionLeavesNoChildOfTheToolBehind) {
    const std::string adbName = "kvleft" + std::to_string(::getpid() % 100000);
    // A 60 s deadline, longer than the 30 s and 5 s waits that follow the close action, leaves the
    // ending of the connects to that action.
    Rig setup(4, 2, adbName, {"connect"}, 60s);
    setup.settings["KAVORI_PROBE_ADB_NAME"] = "kvnomatch" + std::to_string(::getpid() % 100000);
    Probe probe(setup.settings, false, setup.adb.folder());
    ASSERT_EQ(probe.ask("load"), "ok load");
    ASSERT_TRUE(testing::eventually([&] { return setup.adb.runsOf("connect").size() == 4; }, 30s));
    EXPECT_EQ(probe.ask("killer"), "ok killer");
    ASSERT_TRUE(probe.waitEnd(30s)) << "the close action did not end the tool";
    EXPECT_TRUE(WIFSIGNALED(probe.status()) && WTERMSIG(probe.status()) == SIGKILL);
    // Taken before the cleanup loop, which would otherwise empty the list and hide a child left
    // behind.
    const bool noneLeft = testing::eventually([&] { return setup.adb.alive().empty(); }, 5s);
    for (const pid_t pid : setup.adb.alive()) {
        ::kill(pid, SIGKILL);  // none may outlive the test
    }
    EXPECT_TRUE(noneLeft) << "a child of the tool outlived it";
}

// The close pressed again and again while the stand-in hangs on "start-server" (killed at its
// deadline, 0.4 s here) with connects queued behind it, and hangs on every connect after it. The
// close ends the server start with the tool's other children; the connects it held back must not
// start then, between that and the tool's hard self-kill. After every close no child of the tool
// is alive.
TEST(HangingAdb, FiftyClosesLeaveNoChildOfTheToolBehind) {
    const std::string adbName = "kvrace" + std::to_string(::getpid() % 100000);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("close " + std::to_string(round + 1));
        Rig setup(4, 2, adbName, {"start-server", "connect"}, 400ms);
        setup.settings["KAVORI_PROBE_ADB_NAME"] = "kvnomatch" + std::to_string(::getpid() % 100000);
        Probe probe(setup.settings, false, setup.adb.folder());
        ASSERT_EQ(probe.ask("load"), "ok load");
        ASSERT_TRUE(
            testing::eventually([&] { return !setup.adb.runsOf("start-server").empty(); }, 30s));
        EXPECT_EQ(probe.ask("killer"), "ok killer");
        ASSERT_TRUE(probe.waitEnd(30s)) << "the close action did not end the tool";
        const bool noneLeft = testing::eventually([&] { return setup.adb.alive().empty(); }, 5s);
        for (const pid_t pid : setup.adb.alive()) {
            ::kill(pid, SIGKILL);  // none may outlive the test
        }
        ASSERT_TRUE(noneLeft) << "a child of the tool outlived it";
    }
}

TEST(LargeLookup, EveryRecordGetsExactlyOneConnectAndEveryListenerServes) {
    Rig setup(3000, 20, "kvbigadb", {}, 30s);
    setup.settings["KAVORI_PROBE_ADB_DEVICE_LIMIT"] = "3000";  // the fake adb holds them all
    Probe probe(setup.settings, false, setup.adb.folder());
    ASSERT_EQ(probe.ask("load"), "ok load");
    ASSERT_TRUE(testing::eventually([&] { return setup.connected().size() >= 3000; }, 240s))
        << setup.connected().size() << " connects";
    const std::vector<std::string> endpoints = setup.connected();
    EXPECT_EQ(std::set<std::string>(endpoints.begin(), endpoints.end()).size(), 3000u);
    EXPECT_EQ(endpoints.size(), 3000u);
    // Rows reach the table in batches on the GUI thread, after their connects were queued: the
    // last batches may still be on their way when the last connect has run.
    testing::eventually([&] { return probe.ask("rows", 60s) == "rows 3000"; }, 60s);
    EXPECT_EQ(probe.ask("rows", 60s), "rows 3000");
    int serving = 0;
    for (const std::string& endpoint : endpoints) {
        serving += relayCarriesBytes(endpoint) ? 1 : 0;
    }
    EXPECT_EQ(serving, 3000);
    probe.send("close");
    ASSERT_TRUE(probe.waitEnd(30s));
}

// Closing the window and SIGTERM take the same way out.
TEST(ClosingDuringALoad, LeavesNoChildAndNoRelayPortHeldOpen) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "window closed");
        Rig rig(300, 10, "kvloadadb", {"connect"}, 30s);
        Probe probe(rig.settings, false, rig.adb.folder());
        ASSERT_EQ(probe.ask("load"), "ok load");
        ASSERT_TRUE(testing::eventually([&] { return !rig.connected().empty(); }, 30s));
        EXPECT_FALSE(noListenerOfTheTool({rig.connected().front()}, "kvloadadb"))
            << "the check sees no relay";
        if (bySignal) {
            ::kill(probe.pid(), SIGTERM);
        } else {
            probe.send("close");
        }
        ASSERT_TRUE(probe.waitEnd(15s)) << "the process did not end";
        EXPECT_TRUE(WIFEXITED(probe.status()) && WEXITSTATUS(probe.status()) == 0);
        // Every relay the group opened wrote its line before the way out drained the output.
        std::vector<std::string> relays;
        std::istringstream lines(probe.output());
        for (std::string line; std::getline(lines, line);) {
            const std::size_t dash = line.find("  -  ");
            if (dash != std::string::npos) {
                relays.push_back(line.substr(0, dash));
            }
        }
        EXPECT_FALSE(relays.empty());
        EXPECT_TRUE(testing::eventually([&] { return rig.adb.alive().empty(); }, 5s))
            << rig.adb.alive().size() << " adb stand-ins left";
        EXPECT_EQ(processesNamed(kProbeName), 0);
        EXPECT_TRUE(noListenerOfTheTool(relays, "kvloadadb"));
    }
}

}  // namespace
}  // namespace kavori
