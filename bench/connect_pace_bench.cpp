// From the press to every phone "device", against what adb itself needs: the tool's session and
// bare loops of "adb connect" straight to the phones (8, 16 and 32 at once) take turns on the same
// kavori-sim phones and the same private adb server, each run from a fresh server with no device,
// and each timed through host:track-devices to the frame that shows the last phone "device".
// The tool runs in a child process of its own (this program with --press), one per run, so that
// no run inherits another's relays or threads. Prints each round, then per case the medians, the
// median of the per-round ratios (tool / fastest loop of the round) and their spread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/resource_limits.h"
#include "device_watch.h"
#include "figures.h"
#include "keeping_rig.h"
#include "net/host_resolver.h"
#include "session/session.h"
#include "session/system_environment.h"

extern char** environ;

namespace {

using namespace kavori;
using namespace kavori::bench;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kServerAnswerBound{10};
constexpr std::chrono::seconds kAllInAdbBound{180};
constexpr double kNone = kNoFigure;
const int kLoopWidths[] = {8, 16, 32};

struct Case {
    std::string name;
    int phones = 0;
    int handshakeDelayMs = 0;
};

// b) as many as one server keeps: kavori-sim's "adb devices -l" lines run to about 105 bytes, and
// the tool fills a server only while its whole listing still fits in 65,535 bytes (about 580).
const std::vector<Case> kCases = {{"a", 100, 0}, {"b", 560, 0}, {"c", 100, 100}, {"d", 400, 100}};

struct Options {
    int rounds = 5;
    std::string cases = "abcd";
};

// ---- The tool's side: one press in a process of its own. ----

class NoEvents final : public SessionEvents {
  public:
    void rowAdded(const DeviceRow&) override {}
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
};

// kavori-connect-pace-bench --press URL TOKEN-FILE ADB PORT LOG: presses once, writes
// "press NANOSECONDS" (the steady clock's reading at the press) on standard output, and runs
// until killed; it dies with its parent.
[[noreturn]] void pressChild(char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("ANDROID_ADB_SERVER_PORT", argv[5], 1);  // the tool's adb runs talk to that server
    prepareProcessLimits();                           // as the programs do, before any thread
    int argc = 1;
    new QCoreApplication(argc, argv);  // never deleted: the session's threads outlive everything
    auto log = std::make_shared<std::ofstream>(argv[6]);
    setDiagnosticOutput([log](std::string_view bytes) {
        log->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        log->flush();
    });
    auto env = makeSystemEnvironment();
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->serviceBaseUrl = argv[2];
    env->tokenFile = argv[3];
    env->adb.program = argv[4];
    env->adb.firstPort = std::stoi(argv[5]);
    env->killCommand = {"true", {}, {}};
    auto* session = new Session(env, *new NoEvents);
    const auto press = Steady::now().time_since_epoch();
    std::printf("press %lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(press).count()));
    std::fflush(stdout);
    session->pressLoad();
    for (;;) {
        ::pause();
    }
}

// ---- The measuring side. ----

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

// The adb server of a run, fresh: killed, started again and checked to list nothing.
void freshServer(const PrivateAdb& adb, const DeviceWatch& watch) {
    adb.killServer();
    if (!watch.waitUntil([](const WatchedList& list) { return !list.answeredAt; },
                         kServerAnswerBound)) {
        throw std::runtime_error("the watch still follows a server after kill-server");
    }
    adb.startServer();
    WatchedList seen;
    if (!watch.waitUntil([](const WatchedList& list) { return bool(list.answeredAt); },
                         kServerAnswerBound, &seen)) {
        throw std::runtime_error("the fresh adb server took no host:track-devices");
    }
    if (!seen.devices.empty()) {
        throw std::runtime_error("the fresh adb server lists " +
                                 std::to_string(seen.devices.size()) + " devices");
    }
}

bool allDevice(const WatchedList& list, std::size_t phones) {
    return list.devices.size() == phones &&
           std::all_of(list.devices.begin(), list.devices.end(),
                       [](const auto& entry) { return entry.second.state == "device"; });
}

// From `start` to the frame that showed the last of `phones` devices "device"; NaN (and the count
// in `inAdb`) when they are not all there within the bound.
double untilAllDevice(const DeviceWatch& watch, std::size_t phones, Steady::time_point start,
                      std::size_t& inAdb) {
    WatchedList seen;
    const bool all = watch.waitUntil(
        [&](const WatchedList& list) { return allDevice(list, phones); }, kAllInAdbBound, &seen);
    inAdb = static_cast<std::size_t>(
        std::count_if(seen.devices.begin(), seen.devices.end(),
                      [](const auto& entry) { return entry.second.state == "device"; }));
    if (!all) {
        return kNone;
    }
    Steady::time_point last = start;
    for (const auto& entry : seen.devices) {
        last = std::max(last, entry.second.since);
    }
    return secondsBetween(start, last);
}

// "adb -P PORT connect PHONE" for every phone, `width` at once, each worker starting the next as
// soon as its last one ended.
double timeLoop(const std::string& adb, const PrivateAdb& server, const DeviceWatch& watch,
                const std::vector<std::string>& phones, int width, std::size_t& inAdb) {
    freshServer(server, watch);
    const std::string port = std::to_string(server.port());
    std::atomic<std::size_t> next{0};
    const Steady::time_point start = Steady::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < width; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < phones.size(); at = next++) {
                try {
                    reapChild(spawnChild({adb, "-P", port, "connect", phones[at]}));
                } catch (const std::exception&) {
                    // Not started: the phone stays out and the run shows it.
                }
            }
        });
    }
    const double time = untilAllDevice(watch, phones.size(), start, inAdb);
    for (auto& worker : workers) {
        worker.join();
    }
    return time;
}

struct ToolRun {
    const std::string& self;
    const std::string& adb;
    const std::string& folder;
    const SimChild& sim;
    const PrivateAdb& server;
    const DeviceWatch& watch;
    std::size_t phones;
};

// One press of the tool in a child process, from the press to every phone "device". The server is
// killed before the child: adb 29 can hang when hundreds of its devices vanish at once.
double timeTool(const ToolRun& run, int round, std::size_t& inAdb) {
    freshServer(run.server, run.watch);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const std::string log = run.folder + "/press-" + std::to_string(round) + ".log";
    pid_t child = -1;
    try {
        child = spawnChild({run.self, "--press", run.sim.baseUrl(), run.folder + "/token.txt",
                            run.adb, std::to_string(run.server.port()), log},
                           pipeEnds[1]);
    } catch (...) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw;
    }
    ::close(pipeEnds[1]);
    std::string line;
    char c = 0;
    while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(pipeEnds[0]);
    double time = kNone;
    long long pressNs = 0;
    if (std::sscanf(line.c_str(), "press %lld", &pressNs) == 1) {
        const Steady::time_point press{std::chrono::nanoseconds(pressNs)};
        time = untilAllDevice(run.watch, run.phones, press, inAdb);
    }
    run.server.killServer();
    ::kill(child, SIGKILL);
    reapChild(child);
    if (line.rfind("press ", 0) != 0) {
        throw std::runtime_error("the press child said \"" + line + "\" (its lines: " + log + ")");
    }
    return time;
}

json phonesOf(int count) {
    json phones = json::array();
    for (int i = 0; i < count; ++i) {
        phones.push_back({{"phone", i}});
    }
    return phones;
}

struct CaseFigures {
    std::string what;
    double tool = kNone;
    double loop = kNone;
    double ratio = kNone;
    double lowest = kNone;
    double highest = kNone;
};

CaseFigures runCase(const Case& which, const Options& options, const std::string& self,
                    const std::string& adb, const std::string& top) {
    const std::string folder = top + "/" + which.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/token.txt") << "tokP\n";
    std::vector<std::string> extra;
    if (which.handshakeDelayMs > 0) {
        extra = {"--handshake-delay-ms", std::to_string(which.handshakeDelayMs)};
    }
    const json scenario = {{"tokens", {{"tokP", {{"phones", phonesOf(which.phones)}}}}}};
    SimChild sim(KAVORI_SIM_PROGRAM, folder, scenario, which.phones, extra);
    PrivateAdb server(adb, folder + "/adb");
    DeviceWatch watch(server.port());
    const auto phones = sim.phoneEndpoints();
    const ToolRun tool{self, adb, folder, sim, server, watch, phones.size()};

    CaseFigures figures;
    figures.what = which.name + ") " + std::to_string(which.phones) + " phones, " +
                   (which.handshakeDelayMs > 0
                        ? "handshake " + std::to_string(which.handshakeDelayMs) + " ms late"
                        : std::string("loopback"));
    std::printf("%s\n   %-6s %-10s %-10s %-10s %-10s %-10s %s\n", figures.what.c_str(), "round",
                "kavori", "loop x8", "loop x16", "loop x32", "fastest", "ratio");
    std::fflush(stdout);
    std::vector<double> toolTimes, bestLoops, ratios;
    for (int round = 1; round <= options.rounds; ++round) {
        std::size_t inAdb = 0;
        double toolTime = kNone;
        std::vector<double> loops;
        // The tool goes first in odd rounds and last in even ones.
        if (round % 2 == 1) {
            toolTime = timeTool(tool, round, inAdb);
        }
        std::string missing;
        for (int width : kLoopWidths) {
            std::size_t loopInAdb = 0;
            loops.push_back(timeLoop(adb, server, watch, phones, width, loopInAdb));
            if (std::isnan(loops.back())) {
                missing += " loop x" + std::to_string(width) + ": " + std::to_string(loopInAdb) +
                           " in adb;";
            }
        }
        if (round % 2 == 0) {
            toolTime = timeTool(tool, round, inAdb);
        }
        if (std::isnan(toolTime)) {
            missing += " kavori: " + std::to_string(inAdb) + " in adb;";
        }
        server.killServer();
        const double best = *std::min_element(loops.begin(), loops.end(), [](double a, double b) {
            return std::isnan(b) || (!std::isnan(a) && a < b);
        });
        const double ratio = toolTime / best;
        toolTimes.push_back(toolTime);
        bestLoops.push_back(best);
        ratios.push_back(ratio);
        std::printf("   %-6d %-10s %-10s %-10s %-10s %-10s %s%s\n", round,
                    seconds(toolTime).c_str(), seconds(loops[0]).c_str(), seconds(loops[1]).c_str(),
                    seconds(loops[2]).c_str(), seconds(best).c_str(), shown(ratio).c_str(),
                    missing.c_str());
        std::fflush(stdout);
    }
    figures.tool = median(toolTimes);
    figures.loop = median(bestLoops);
    figures.ratio = median(ratios);
    for (double ratio : ratios) {
        if (std::isnan(ratio)) {
            figures.lowest = figures.highest = kNone;  // a run that did not finish spoils the range
            break;
        }
        figures.lowest = std::isnan(figures.lowest) ? ratio : std::min(figures.lowest, ratio);
        figures.highest = std::isnan(figures.highest) ? ratio : std::max(figures.highest, ratio);
    }
    std::printf("   %-6s %-10s %-10s %-10s %-10s %-10s %s\n\n", "median",
                seconds(figures.tool).c_str(), "", "", "", seconds(figures.loop).c_str(),
                shown(figures.ratio).c_str());
    std::fflush(stdout);
    return figures;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::printf(
                "usage: kavori-connect-pace-bench [--rounds N] [--cases LETTERS]\n"
                "  cases: a) 100 phones, b) 560 phones on loopback; c) 100, d) 400 phones whose\n"
                "  handshake answers 100 ms late. Default: --rounds 5 --cases abcd\n");
            std::exit(0);
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("unknown option or missing value: " + option);
        }
        const std::string value = argv[++i];
        if (option == "--rounds") {
            options.rounds = std::atoi(value.c_str());
            if (options.rounds <= 0) {
                throw std::invalid_argument("--rounds takes a positive whole number");
            }
        } else if (option == "--cases") {
            if (value.empty() || value.find_first_not_of("abcd") != std::string::npos) {
                throw std::invalid_argument("--cases takes letters from abcd");
            }
            options.cases = value;
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    return options;
}

void run(const Options& options, const std::string& self, const std::string& top) {
    const std::string adb = findInPath("adb");
    if (adb.empty()) {
        throw std::runtime_error("no adb in PATH");
    }
    utsname name{};
    ::uname(&name);
    const ProgramRun version = runProgram({adb, "version"}, std::chrono::seconds(10));
    const std::size_t at = version.output.find("Version ");
    std::printf(
        "kavori-connect-pace-bench: from the press to every phone \"device\", against bare "
        "adb connect loops; real adb %s\n",
        at == std::string::npos
            ? "(unknown version)"
            : version.output.substr(at + 8, version.output.find('\n', at) - at - 8).c_str());
    std::printf("machine: %ld cores, %s %s %s; %d rounds\n\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                name.sysname, name.release, name.machine, options.rounds);
    std::fflush(stdout);
    std::vector<CaseFigures> figures;
    for (const Case& which : kCases) {
        if (options.cases.find(which.name) != std::string::npos) {
            figures.push_back(runCase(which, options, self, adb, top));
        }
    }
    std::printf("Summary (medians over %d rounds; ratio: kavori / fastest loop, per round)\n",
                options.rounds);
    std::printf("%-36s %-10s %-13s %-13s %s\n", "case", "kavori", "fastest loop", "median ratio",
                "spread");
    for (const CaseFigures& row : figures) {
        std::printf("%-36s %-10s %-13s %-13s %s .. %s\n", row.what.c_str(),
                    seconds(row.tool).c_str(), seconds(row.loop).c_str(), shown(row.ratio).c_str(),
                    shown(row.lowest).c_str(), shown(row.highest).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--press") {
        pressChild(argv);
    }
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavori-connect-pace-bench: %s\n", error.what());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    int status = 0;
    std::string folder;
    try {
        folder = makeFolder("kavori-connect-pace-bench");
        run(options, std::filesystem::canonical("/proc/self/exe").string(), folder);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kavori-connect-pace-bench failed: %s\n(the tool's lines and kavori-sim's "
                     "output are in %s)\n",
                     error.what(), folder.c_str());
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
