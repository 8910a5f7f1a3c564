#include "adb_server_row.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"
#include "net/socket.h"

namespace kavori::bench {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollStep{50};
constexpr auto kKillServerLimit = std::chrono::seconds(10);
constexpr auto kPortCloseGrace = std::chrono::seconds(5);
constexpr auto kExitGrace = std::chrono::seconds(2);
// Each draw is two or three binds; a machine that has just run a benchmark holds tens of
// thousands of loopback connections in TIME_WAIT, which take many of the ports for a minute.
constexpr int kDraws = 500;

void pause(milliseconds duration) {
    static SystemClock clock;
    clock.sleepFor(duration);
}

// The machine's IPv4 TCP connections in TIME_WAIT (state 06 in /proc/net/tcp).
std::size_t timeWaitConnections() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && state == "06") {
            ++count;
        }
    }
    return count;
}

bool usablePort(int port) {
    return port > 0 && port < 65536 && port != 5037 && (port < 5554 || port > 5585) &&
           probeBind("127.0.0.1", port);
}

// Blocks until nothing accepts on `port` or `limit` has passed; true when the port is closed.
bool waitClosed(int port, Steady::duration limit) {
    const auto end = Steady::now() + limit;
    while (acceptsConnections(port)) {
        if (Steady::now() >= end) {
            return false;
        }
        pause(kPollStep);
    }
    return true;
}

// The watcher's script: twice, 2 s apart (an adb client already on its way may start a server
// again), "adb kill-server" on every port, then SIGKILL for any server still listed in /proc.
std::string watcherScript(const std::string& adb, const std::vector<int>& ports) {
    std::string killServers, patterns;
    for (const int port : ports) {
        killServers += "timeout 10 env ADB_EMU=0 " + shellQuote(adb) + " -P " +
                       std::to_string(port) + " kill-server; ";
        patterns += std::string(patterns.empty() ? "" : "|") +
                    "*\" -L tcp:" + std::to_string(port) + " fork-server \"*";
    }
    return "for round in 1 2; do " + killServers +
           "for d in /proc/[0-9]*; do c=$(tr '\\0' ' ' <\"$d/cmdline\" 2>/dev/null) || continue; "
           "case \" $c\" in " +
           patterns +
           ") kill -9 \"${d#/proc/}\";; esac; done; "
           "sleep 2; done";
}

}  // namespace

std::map<int, std::vector<int>> adbServerPidsOf(const std::vector<int>& ports) {
    std::map<int, std::vector<int>> pids;
    std::map<std::string, int> portOf;  // "tcp:PORT" -> PORT
    for (const int port : ports) {
        pids[port];
        portOf["tcp:" + std::to_string(port)] = port;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\0', at);
            args.push_back(
                text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        for (std::size_t i = 1; i + 2 < args.size(); ++i) {
            const auto listened = portOf.find(args[i + 1]);
            if (args[i] == "-L" && listened != portOf.end() && args[i + 2] == "fork-server") {
                pids[listened->second].push_back(pid);
                break;
            }
        }
    }
    ::closedir(proc);
    return pids;
}

std::vector<int> adbServerPids(int port) {
    return adbServerPidsOf({port})[port];
}

double adbServersMainThreadSeconds(const std::vector<int>& ports) {
    double sum = 0;
    for (const auto& [port, pids] : adbServerPidsOf(ports)) {
        if (pids.size() != 1) {
            return std::nan("");
        }
        const std::string pid = std::to_string(pids.front());
        std::ifstream schedstat("/proc/" + pid + "/task/" + pid + "/schedstat");
        double nanoseconds = 0;
        if (!(schedstat >> nanoseconds)) {
            return std::nan("");
        }
        sum += nanoseconds / 1e9;
    }
    return sum;
}

AdbServerRow::AdbServerRow(const std::string& systemAdb, int count) : m_systemAdb(systemAdb) {
    if (count < 1) {
        throw std::invalid_argument("an adb server row needs at least one server");
    }
    for (int draw = 0; draw < kDraws && m_ports.empty(); ++draw) {
        const int first = freeLoopbackPort();
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            free = usablePort(first + i);
        }
        if (free) {
            for (int i = 0; i < count; ++i) {
                m_ports.push_back(first + i);
            }
        }
    }
    if (m_ports.empty()) {
        throw std::runtime_error("found no " + std::to_string(count) +
                                 " consecutive free loopback ports in " + std::to_string(kDraws) +
                                 " draws; " + std::to_string(timeWaitConnections()) +
                                 " TCP connections are in TIME_WAIT (earlier runs' connections "
                                 "hold their ports for a minute)");
    }
    // Armed before any server exists, so that no moment leaves a server behind.
    m_watcherPipe = startWatcher(watcherScript(m_systemAdb, m_ports));
}

AdbServerRow::~AdbServerRow() {
    try {
        killAll();
    } catch (...) {
    }
    // The watcher stays armed: when this process ends, it ends once more what an adb client
    // already on its way may have started since.
}

ProgramRun AdbServerRow::run(int index, const std::vector<std::string>& arguments,
                             milliseconds deadline) const {
    std::vector<std::string> argv{"/usr/bin/env", "ADB_EMU=0", m_systemAdb, "-P",
                                  std::to_string(port(index))};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, deadline);
}

void AdbServerRow::startAll() const {
    for (int i = 0; i < count(); ++i) {
        const ProgramRun started = run(i, {"start-server"});
        if (!started.finished || started.exitCode != 0 || !acceptsConnections(port(i))) {
            throw std::runtime_error("adb start-server on port " + std::to_string(port(i)) +
                                     " failed: " + started.output);
        }
    }
}

void AdbServerRow::killOne(int index) const {
    const int serverPort = port(index);
    if (!acceptsConnections(serverPort) && adbServerPids(serverPort).empty()) {
        return;
    }
    run(index, {"kill-server"}, kKillServerLimit);
    const bool closed = waitClosed(serverPort, kPortCloseGrace);
    // A server that closed its port may still be on its way out.
    const auto end = Steady::now() + kExitGrace;
    while (!adbServerPids(serverPort).empty() && Steady::now() < end) {
        pause(kPollStep);
    }
    if (closed && adbServerPids(serverPort).empty()) {
        return;
    }
    for (const int pid : adbServerPids(serverPort)) {
        ::kill(pid, SIGKILL);
    }
    if (!waitClosed(serverPort, kPortCloseGrace)) {
        throw std::runtime_error("the adb server on port " + std::to_string(serverPort) +
                                 " still answers after kill-server and SIGKILL");
    }
}

void AdbServerRow::killAll() const {
    std::string failures;
    for (int i = 0; i < count(); ++i) {
        try {
            killOne(i);
        } catch (const std::exception& error) {
            failures += std::string(failures.empty() ? "" : "; ") + error.what();
        }
    }
    if (!failures.empty()) {
        throw std::runtime_error(failures);
    }
}

}  // namespace kavori::bench
