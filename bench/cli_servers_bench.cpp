// From start to every phone "device" for many kavori-sim phones spread over several private adb
// servers (three unless told): the command-line program (kavori-cli run --adb-servers N) against
// bare loops of "adb -P PORT connect PHONE", 16 at once in all, that put the same phones as many
// on each of the same servers. Rounds alternate (the tool first in odd rounds, last in even
// ones); every run starts from fresh servers that list no device, and every run is timed through
// host:track-devices on every server, to the frame that shows the last phone "device". Prints
// each round, the medians, and the median of the per-round ratios (tool / loop) with their
// spread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb_server_row.h"
#include "base/clock.h"
#include "base/resource_limits.h"
#include "base/threads.h"
#include "device_watch.h"
#include "figures.h"
#include "keeping_rig.h"

extern char** environ;

namespace {

using namespace kavori;
using namespace kavori::bench;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLoopWidth = 16;
constexpr int kPhonesPerToken = 400;
// At most on one server: kavori-sim's "adb devices -l" lines run to about 105 bytes, and adb's
// listing is corrupt past 65,535 bytes (about 620 of them).
constexpr int kMostPerServer = 600;
constexpr std::chrono::seconds kServerAnswerBound{10};
constexpr std::chrono::seconds kAllInAdbBound{300};
constexpr std::chrono::seconds kToolEndBound{10};
constexpr milliseconds kPollStep{20};
constexpr double kNone = kNoFigure;

struct Options {
    int rounds = 3;
    int phones = 1600;
    int servers = 3;
    std::string cli = KAVORI_CLI_PROGRAM;  // --cli PROGRAM: another build of kavori-cli
    bool keep = false;                     // --keep: the working folder stays
    // --loop-followers N: N more followers of every server's list during the loops' rounds, as
    // the tool brings one of its own (the benchmark's watch follows in both).
    int loopFollowers = 0;
};

int perServer(const Options& options) {
    return (options.phones + options.servers - 1) / options.servers;
}

void pause(milliseconds duration) {
    static SystemClock clock;
    clock.sleepFor(duration);
}

// "1.23" and the unit, or "-" for a figure that could not be measured.
std::string shown(double value, const char* unit = "") {
    if (std::isnan(value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", value, unit);
    return text;
}

std::string seconds(double value) {
    return shown(value, " s");
}

using Watches = std::vector<std::unique_ptr<DeviceWatch>>;

WatchedList snapshot(const DeviceWatch& watch) {
    WatchedList seen;
    watch.waitUntil([](const WatchedList&) { return true; }, milliseconds(0), &seen);
    return seen;
}

std::size_t deviceCount(const DeviceMap& devices) {
    return static_cast<std::size_t>(
        std::count_if(devices.begin(), devices.end(),
                      [](const auto& entry) { return entry.second.state == "device"; }));
}

// Every server of the row, fresh: killed, started again and checked to list nothing.
void freshServers(const AdbServerRow& servers, const Watches& watches) {
    servers.killAll();
    for (const auto& watch : watches) {
        if (!watch->waitUntil([](const WatchedList& list) { return !list.answeredAt; },
                              kServerAnswerBound)) {
            throw std::runtime_error("a watch still follows a server after kill-server");
        }
    }
    servers.startAll();
    for (std::size_t i = 0; i < watches.size(); ++i) {
        WatchedList seen;
        if (!watches[i]->waitUntil([](const WatchedList& list) { return bool(list.answeredAt); },
                                   kServerAnswerBound, &seen)) {
            throw std::runtime_error("the fresh adb server on port " +
                                     std::to_string(servers.port(static_cast<int>(i))) +
                                     " took no host:track-devices");
        }
        if (!seen.devices.empty()) {
            throw std::runtime_error("the fresh adb server on port " +
                                     std::to_string(servers.port(static_cast<int>(i))) + " lists " +
                                     std::to_string(seen.devices.size()) + " devices");
        }
    }
}

// What a run reached on the servers.
struct Reached {
    double time = kNone;               // start to the last phone "device" on any server
    double first = kNone;              // start to the first phone "device" on any server
    std::vector<double> perServer;     // start to the last "device" on each server
    std::vector<std::size_t> devices;  // "device" on each server at the end of the wait
    std::vector<DeviceMap> lists;      // each server's list at the end of the wait
    std::vector<double> arrivals;      // start to each phone's "device", earliest first
    double serverSeconds = kNone;      // the servers' main threads on CPU, to the last "device"
    std::size_t total() const {
        std::size_t sum = 0;
        for (const std::size_t count : devices) {
            sum += count;
        }
        return sum;
    }
};

// When a quarter, half and three quarters of the phones had come to "device".
std::string quartersText(const Reached& reached) {
    if (reached.arrivals.empty()) {
        return "-";
    }
    std::string text;
    for (const int quarter : {1, 2, 3}) {
        const std::size_t at = reached.arrivals.size() * static_cast<std::size_t>(quarter) / 4;
        text += (text.empty() ? "" : " / ") + seconds(reached.arrivals[at]);
    }
    return text;
}

// Waits until the servers together list exactly `phones` devices, all "device", or the bound has
// passed, or `gaveUp` says so. Each time counts from `start` to the frame that first showed a
// device in its present state.
Reached untilAllDevice(const Watches& watches, std::size_t phones, Steady::time_point start,
                       const std::function<bool()>& gaveUp) {
    const auto end = Steady::now() + kAllInAdbBound;
    Reached reached;
    for (;;) {
        std::size_t listed = 0, device = 0;
        for (const auto& watch : watches) {
            watch->waitUntil(
                [&](const WatchedList& list) {
                    listed += list.devices.size();
                    device += deviceCount(list.devices);
                    return true;
                },
                milliseconds(0));
        }
        const bool all = listed == phones && device == phones;
        if (all || Steady::now() >= end || gaveUp()) {
            reached.lists.clear();
            reached.devices.clear();
            reached.perServer.clear();
            std::size_t seenListed = 0, seenDevice = 0;
            Steady::time_point last = start;
            std::optional<Steady::time_point> first;
            for (const auto& watch : watches) {
                reached.lists.push_back(snapshot(*watch).devices);
                const DeviceMap& list = reached.lists.back();
                Steady::time_point serverLast = start;
                for (const auto& entry : list) {
                    serverLast = std::max(serverLast, entry.second.since);
                    first = std::min(first.value_or(entry.second.since), entry.second.since);
                }
                last = std::max(last, serverLast);
                seenListed += list.size();
                seenDevice += deviceCount(list);
                reached.devices.push_back(deviceCount(list));
                reached.perServer.push_back(deviceCount(list) == list.size() && !list.empty()
                                                ? secondsBetween(start, serverLast)
                                                : kNone);
            }
            if (seenListed == phones && seenDevice == phones) {
                for (const DeviceMap& list : reached.lists) {
                    for (const auto& entry : list) {
                        reached.arrivals.push_back(secondsBetween(start, entry.second.since));
                    }
                }
                std::sort(reached.arrivals.begin(), reached.arrivals.end());
                reached.time = secondsBetween(start, last);
                reached.first = first ? secondsBetween(start, *first) : kNone;
                return reached;
            }
            if (!all) {
                return reached;  // not there in time, or given up
            }
            // A device changed between the count and the snapshot: go on waiting.
        }
        pause(kPollStep);
    }
}

// ---- The baseline: bare "adb -P PORT connect PHONE" loops. ----

// Phone i goes to server i / perServer; the work list takes the servers in turn, so all fill
// side by side. `kLoopWidth` workers in all, each starting the next connect as soon as its last
// ended.
Reached timeLoop(const std::string& adb, const AdbServerRow& servers, const Watches& watches,
                 const std::vector<std::string>& phones, int onEach) {
    const int count = servers.count();
    std::vector<std::vector<std::size_t>> byServer(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < phones.size(); ++i) {
        byServer[std::min<std::size_t>(i / static_cast<std::size_t>(onEach),
                                       static_cast<std::size_t>(count - 1))]
            .push_back(i);
    }
    std::vector<std::pair<std::string, std::string>> work;  // (server port, phone)
    for (std::size_t at = 0; work.size() < phones.size(); ++at) {
        for (int server = 0; server < count; ++server) {
            if (at < byServer[server].size()) {
                work.emplace_back(std::to_string(servers.port(server)),
                                  phones[byServer[server][at]]);
            }
        }
    }
    freshServers(servers, watches);
    std::atomic<std::size_t> next{0};
    const Steady::time_point start = Steady::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < kLoopWidth; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < work.size(); at = next++) {
                try {
                    reapChild(spawnChild({adb, "-P", work[at].first, "connect", work[at].second}));
                } catch (const std::exception&) {
                    // Not started: the phone stays out and the run shows it.
                }
            }
        });
    }
    Reached reached = untilAllDevice(watches, phones.size(), start, [] { return false; });
    for (auto& worker : workers) {
        worker.join();
    }
    return reached;
}

// ---- The tool: kavori-cli run, a process of its own per run. ----

// What the tool wrote on standard output, read on a thread of its own.
struct ToolOutput {
    std::mutex mutex;
    std::size_t phoneEvents = 0;                // guarded by mutex
    std::map<std::string, int> adbPortOf;       // endpoint -> adb_port (-1: none), by mutex
    std::optional<Steady::time_point> readyAt;  // guarded by mutex
    std::set<std::string> deviceEndpoints;      // adb_state "device" seen, guarded by mutex
    std::map<std::string, std::size_t> others;  // events of other kinds by kind, by mutex
    std::size_t otherLines = 0;                 // not JSON, or no event, guarded by mutex
};

void readToolOutput(int fd, const std::string& logPath, std::shared_ptr<ToolOutput> output) {
    std::ofstream log(logPath);
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const auto now = Steady::now();
        log.write(buffer, got);
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const json event = json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            std::lock_guard<std::mutex> lock(output->mutex);
            if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) {
                ++output->otherLines;
                continue;
            }
            const std::string kind = event["event"];
            if (kind == "phone") {
                ++output->phoneEvents;
                const json endpoint = event.value("endpoint", json());
                const json port = event.value("adb_port", json());
                if (endpoint.is_string()) {
                    output->adbPortOf[endpoint.get<std::string>()] =
                        port.is_number_integer() ? port.get<int>() : -1;
                }
            } else if (kind == "ready") {
                if (!output->readyAt) {
                    output->readyAt = now;
                }
            } else if (kind == "adb_state") {
                const json endpoint = event.value("endpoint", json());
                if (event.value("state", json()) == "device" && endpoint.is_string()) {
                    output->deviceEndpoints.insert(endpoint.get<std::string>());
                }
            } else {
                ++output->others[kind];
            }
        }
    }
    ::close(fd);
}

// The environment of the tool: this one's, with ADB_EMU=0 (a server that its adb runs start takes
// no loopback listener for an emulator) and without ANDROID_ADB_SERVER_PORT (it is told its
// ports).
std::vector<std::string> toolEnvironment() {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("ADB_EMU=", 0) != 0 && text.rfind("ANDROID_ADB_SERVER_PORT=", 0) != 0) {
            texts.push_back(text);
        }
    }
    texts.push_back("ADB_EMU=0");
    return texts;
}

struct ToolChild {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    bool poll() {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        }
        return ended;
    }
};

// Starts the tool in `folder` (which has no ADB/adb: it uses adb from PATH), its standard output
// to `output`'s reader and its error output to `errorPath`. From the main thread: the child dies
// with the thread that started it.
ToolChild startTool(std::vector<std::string> argv, const std::string& folder,
                    const std::string& errorPath, const std::string& outputPath,
                    std::shared_ptr<ToolOutput> output) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (error < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw std::runtime_error("cannot open " + errorPath);
    }
    ToolChild child;
    try {
        child.pid =
            spawnInFolder(std::move(argv), toolEnvironment(), folder, -1, pipeEnds[1], error);
    } catch (const std::exception&) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::close(error);
        throw;
    }
    ::close(pipeEnds[1]);
    ::close(error);
    const int readEnd = pipeEnds[0];
    // Detached: an adb server that the tool's adb runs start could hold the pipe open.
    if (!startDetached("tool-output", [readEnd, outputPath, output] {
            readToolOutput(readEnd, outputPath, output);
        })) {
        ::close(readEnd);
    }
    return child;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string statusText(int status) {
    if (WIFEXITED(status)) {
        return "status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "?";
}

struct ToolRun {
    const std::string& program;
    const std::string& folder;
    const SimChild& sim;
    const AdbServerRow& servers;
    const Watches& watches;
    std::size_t phones;
    int onEach;
};

// One run of the tool, from its start to every phone "device"; then SIGTERM, its end (10 s at
// most) and what it left in adb; then the servers are killed, and the tool if it still runs.
// `notes` gets what was seen beyond the time.
Reached timeTool(const ToolRun& run, int round, std::string& notes) {
    freshServers(run.servers, run.watches);
    const std::string prefix = run.folder + "/kavori-cli-" + std::to_string(round);
    const std::string cwd = run.folder + "/tool-cwd";
    std::filesystem::create_directories(cwd);
    auto output = std::make_shared<ToolOutput>();
    const std::vector<std::string> argv = {run.program,
                                           "run",
                                           "--json",
                                           "--tokens",
                                           run.folder + "/token.txt",
                                           "--service-url",
                                           run.sim.baseUrl(),
                                           "--adb-port",
                                           std::to_string(run.servers.firstPort()),
                                           "--adb-servers",
                                           std::to_string(run.servers.count()),
                                           "--per-server",
                                           std::to_string(run.onEach)};
    const Steady::time_point start = Steady::now();
    ToolChild child = startTool(argv, cwd, prefix + ".stderr", prefix + ".stdout", output);
    Reached reached = untilAllDevice(run.watches, run.phones, start, [&] { return child.poll(); });
    reached.serverSeconds = adbServersMainThreadSeconds(run.servers.ports());
    const bool endedEarly = child.poll();

    // Its end on SIGTERM, and what it left listed.
    std::string end;
    if (!endedEarly) {
        ::kill(child.pid, SIGTERM);
        const Steady::time_point asked = Steady::now();
        while (!child.poll() && Steady::now() - asked < kToolEndBound) {
            pause(kPollStep);
        }
        if (child.ended) {
            const double took = secondsBetween(asked, Steady::now());
            std::size_t left = 0;
            for (const auto& watch : run.watches) {
                WatchedList seen;
                watch->waitUntil([](const WatchedList& list) { return list.devices.empty(); },
                                 milliseconds(1000), &seen);
                left += seen.devices.size();
            }
            end = "SIGTERM: ended in " + seconds(took) + " (" + statusText(child.status) + "), " +
                  std::to_string(left) + " left in adb";
        } else {
            end = "SIGTERM: still running after " + std::to_string(kToolEndBound.count()) +
                  " s, killed";
        }
    }
    run.servers.killAll();
    if (!child.ended) {
        ::kill(child.pid, SIGKILL);
        child.status = reapChild(child.pid);
        child.ended = true;
    }

    std::lock_guard<std::mutex> lock(output->mutex);
    if (endedEarly) {
        notes += " kavori-cli ended (" + statusText(child.status) +
                 ") before every phone was in adb: \"" + firstLine(prefix + ".stderr") + "\";";
    }
    if (std::isnan(reached.time)) {
        notes += " kavori-cli: " + std::to_string(reached.total()) + " of " +
                 std::to_string(run.phones) + " device;";
    }
    notes += " " + std::to_string(output->phoneEvents) + " phone events";
    if (output->readyAt) {
        notes += ", ready at " + seconds(secondsBetween(start, *output->readyAt));
    }
    notes += ", " + std::to_string(output->deviceEndpoints.size()) + " endpoints told \"device\"";
    for (const auto& other : output->others) {
        notes += ", " + std::to_string(other.second) + " \"" + other.first + "\"";
    }
    if (output->otherLines > 0) {
        notes += ", " + std::to_string(output->otherLines) + " other lines";
    }
    // Every endpoint on the server that its phone event named.
    std::size_t misplaced = 0, unknown = 0;
    for (std::size_t i = 0; i < reached.lists.size(); ++i) {
        for (const auto& entry : reached.lists[i]) {
            const auto named = output->adbPortOf.find(entry.first);
            if (named == output->adbPortOf.end()) {
                ++unknown;
            } else if (named->second != run.servers.port(static_cast<int>(i))) {
                ++misplaced;
            }
        }
    }
    if (misplaced > 0 || unknown > 0) {
        notes += ", " + std::to_string(misplaced) + " on another server than their event says, " +
                 std::to_string(unknown) + " listed without an event";
    }
    notes += ";";
    if (!end.empty()) {
        notes += " " + end + ";";
    }
    return reached;
}

// ---- The rounds. ----

std::string perServerText(const Reached& reached) {
    std::string text;
    for (const double time : reached.perServer) {
        text += (text.empty() ? "" : " / ") + shown(time);
    }
    return text;
}

struct Row {
    double tool = kNone;
    double loop = kNone;
    double ratio = kNone;
};

// True when every run of every round finished.
bool runAll(const Options& options, const std::string& top) {
    const std::string adb = findInPath("adb");
    if (adb.empty()) {
        throw std::runtime_error("no adb in PATH");
    }
    const std::string program = std::filesystem::absolute(options.cli).string();
    if (::access(program.c_str(), X_OK) != 0) {
        throw std::runtime_error("no program " + program + " (build the target kavori-cli)");
    }
    utsname name{};
    ::uname(&name);
    const ProgramRun version = runProgram({adb, "version"}, std::chrono::seconds(10));
    const std::size_t at = version.output.find("Version ");
    const int onEach = perServer(options);
    std::printf(
        "kavori-cli-servers-bench: %d kavori-sim phones over %d private adb servers (%d at most on "
        "each), from start to every phone \"device\": kavori-cli run against bare adb connect "
        "loops %d at once; real adb %s\n",
        options.phones, options.servers, onEach, kLoopWidth,
        at == std::string::npos
            ? "(unknown version)"
            : version.output.substr(at + 8, version.output.find('\n', at) - at - 8).c_str());
    std::printf("machine: %ld cores, %s %s %s; %d rounds\n\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                name.sysname, name.release, name.machine, options.rounds);
    std::fflush(stdout);

    // The phones, kPhonesPerToken to a token, one token a line.
    json tokens = json::object();
    std::string tokenLines;
    for (int first = 0, number = 1; first < options.phones; first += kPhonesPerToken, ++number) {
        char token[16];
        std::snprintf(token, sizeof token, "tok%02d", number);
        json phones = json::array();
        for (int i = first; i < std::min(options.phones, first + kPhonesPerToken); ++i) {
            phones.push_back({{"phone", i}});
        }
        tokens[token] = {{"phones", phones}};
        tokenLines += std::string(token) + "\n";
    }
    writeAtomically(top + "/token.txt", tokenLines);
    // The simulator first, so that it ends last: the servers go before the phones do.
    SimChild sim(KAVORI_SIM_PROGRAM, top, json{{"tokens", tokens}}, options.phones);
    AdbServerRow servers(adb, options.servers);
    Watches watches;
    for (int i = 0; i < options.servers; ++i) {
        watches.push_back(std::make_unique<DeviceWatch>(servers.port(i)));
    }
    const auto phones = sim.phoneEndpoints();
    const ToolRun tool{program, top, sim, servers, watches, phones.size(), onEach};
    std::printf("servers on ports %d to %d; %zu tokens of up to %d phones\n\n", servers.port(0),
                servers.port(servers.count() - 1), tokens.size(), kPhonesPerToken);
    std::printf("%-7s %-11s %-15s %-11s %-15s %-7s %s\n", "round", "kavori-cli", "(per server)",
                "loop x16", "(per server)", "ratio", "notes");
    std::fflush(stdout);

    std::vector<Row> rows;
    for (int round = 1; round <= options.rounds; ++round) {
        std::string notes;
        Reached toolReached, loopReached;
        if (round % 2 == 1) {
            toolReached = timeTool(tool, round, notes);
        }
        {
            Watches followers;
            for (int f = 0; f < options.loopFollowers; ++f) {
                for (int i = 0; i < options.servers; ++i) {
                    followers.push_back(std::make_unique<DeviceWatch>(servers.port(i)));
                }
            }
            loopReached = timeLoop(adb, servers, watches, phones, onEach);
            loopReached.serverSeconds = adbServersMainThreadSeconds(servers.ports());
        }
        servers.killAll();
        if (round % 2 == 0) {
            toolReached = timeTool(tool, round, notes);
        }
        notes += " first \"device\" at " + seconds(toolReached.first) + " (loop " +
                 seconds(loopReached.first) + "); a quarter, half, three quarters at " +
                 quartersText(toolReached) + " (loop " + quartersText(loopReached) +
                 "); the servers' main threads on CPU " + seconds(toolReached.serverSeconds) +
                 " (loop " + seconds(loopReached.serverSeconds) + ");";
        if (std::isnan(loopReached.time)) {
            notes += " loop: " + std::to_string(loopReached.total()) + " of " +
                     std::to_string(phones.size()) + " device;";
        }
        Row row{toolReached.time, loopReached.time, toolReached.time / loopReached.time};
        rows.push_back(row);
        std::printf("%-7d %-11s %-15s %-11s %-15s %-7s%s\n", round, seconds(row.tool).c_str(),
                    perServerText(toolReached).c_str(), seconds(row.loop).c_str(),
                    perServerText(loopReached).c_str(), shown(row.ratio).c_str(), notes.c_str());
        std::fflush(stdout);
    }

    std::vector<double> toolTimes, loopTimes, ratios;
    double lowest = kNone, highest = kNone;
    bool complete = true;
    for (const Row& row : rows) {
        toolTimes.push_back(row.tool);
        loopTimes.push_back(row.loop);
        ratios.push_back(row.ratio);
        if (std::isnan(row.ratio)) {
            complete = false;  // a run that did not finish spoils the range
        } else {
            lowest = std::isnan(lowest) ? row.ratio : std::min(lowest, row.ratio);
            highest = std::isnan(highest) ? row.ratio : std::max(highest, row.ratio);
        }
    }
    if (!complete) {
        lowest = highest = kNone;
    }
    std::printf("%-7s %-11s %-15s %-11s %-15s %-7s\n\n", "median",
                seconds(median(toolTimes)).c_str(), "", seconds(median(loopTimes)).c_str(), "",
                shown(median(ratios)).c_str());
    std::printf(
        "Summary (%d phones, %d servers, %d rounds): kavori-cli %s, loop x%d %s; ratio "
        "kavori-cli / loop per round: median %s, spread %s .. %s\n",
        options.phones, options.servers, options.rounds, seconds(median(toolTimes)).c_str(),
        kLoopWidth, seconds(median(loopTimes)).c_str(), shown(median(ratios)).c_str(),
        shown(lowest).c_str(), shown(highest).c_str());
    std::fflush(stdout);
    return complete;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::printf(
                "usage: kavori-cli-servers-bench [--rounds N] [--phones N] [--servers N] "
                "[--cli PROGRAM] [--loop-followers N] [--keep]\n"
                "  N kavori-sim phones over private adb servers, as many on each: kavori-cli run\n"
                "  against bare adb connect loops %d at once in all. Default: --rounds 3\n"
                "  --phones 1600 --servers 3 (at most %d phones on a server).\n"
                "  --cli PROGRAM  the kavori-cli to run (default: the build's own)\n"
                "  --keep         keep the working folder (kavori-cli's output, kavori-sim's)\n"
                "  --loop-followers N  N more followers of each server's list in the loops'\n"
                "                 rounds (the tool follows each server itself)\n",
                kLoopWidth, kMostPerServer);
            std::exit(0);
        }
        if (option == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("unknown option or missing value: " + option);
        }
        const std::string value = argv[++i];
        const int number = std::atoi(value.c_str());
        if (option == "--rounds") {
            if (number <= 0) {
                throw std::invalid_argument("--rounds takes a positive whole number");
            }
            options.rounds = number;
        } else if (option == "--phones") {
            options.phones = number;
        } else if (option == "--servers") {
            if (number < 1 || number > 8) {
                throw std::invalid_argument("--servers takes a whole number from 1 to 8");
            }
            options.servers = number;
        } else if (option == "--loop-followers") {
            options.loopFollowers = number;
        } else if (option == "--cli") {
            options.cli = value;
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    if (options.phones < options.servers || perServer(options) > kMostPerServer) {
        throw std::invalid_argument("--phones takes a whole number from " +
                                    std::to_string(options.servers) + " to " +
                                    std::to_string(options.servers * kMostPerServer) + " with " +
                                    std::to_string(options.servers) + " servers (at most " +
                                    std::to_string(kMostPerServer) + " on one)");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavori-cli-servers-bench: %s\n", error.what());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    int status = 0;
    std::string folder;
    try {
        folder = makeFolder("kavori-cli-servers-bench");
        if (runAll(options, folder) && !options.keep) {
            std::filesystem::remove_all(folder);
        } else {
            std::printf("(kavori-cli's output and kavori-sim's are kept in %s)\n", folder.c_str());
        }
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kavori-cli-servers-bench failed: %s\n(kavori-cli's output and kavori-sim's "
                     "are in %s)\n",
                     error.what(), folder.c_str());
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
