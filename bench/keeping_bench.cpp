// Keeping phones in adb, timed with the real clock, the real adb and kavori-sim, each figure
// beside a baseline from the same run:
//  1. back in adb after an adb server restart (the session's reconnects against a bare loop of
//     "adb connect", 16 at once, to the same relay endpoints on a second private server), for
//     each number of endpoints asked (a session and its server each);
//  2. back in adb after a phone's outage (through the relay against the phone connected to adb
//     directly, both taken down and back together);
//  3. a far link (25 ms each way, 100 Mbit/s): "adb push" and "adb shell echo" through the relay
//     against the phone's own endpoint on the same server.
// Every adb server is private (a free loopback port); every process started ends with the run.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/resource_limits.h"
#include "keeping_measures.h"
#include "keeping_rig.h"
#include "session/session.h"
#include "session/system_environment.h"

namespace {

using namespace kavori;
using namespace kavori::bench;
using nlohmann::json;

// At most on one server: kavori-sim's "adb devices -l" lines run to about 105 bytes, and adb's
// listing is corrupt past 65,535 bytes (about 620 of them); the tool keeps about 580 in one.
constexpr int kMostPerServer = 560;

// The benchmark reads its results from the session's registry and from adb's device list, so the
// session's events are dropped here.
class NoEvents final : public SessionEvents {
  public:
    void rowAdded(const DeviceRow&) override {}
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
};

// std::stoi stops at the first character it cannot use, so the count of used characters is
// compared with the length: "12x" uses 2 of 3 and is refused. Empty or too large text makes stoi
// throw before value is set, and the 0 left there fails the test.
int positiveNumber(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value <= 0) {
        throw std::invalid_argument(option + " takes a positive whole number, not \"" + text +
                                    "\"");
    }
    return value;
}

BenchOptions parseOptions(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::printf(
                "usage: kavori-keeping-bench [--rounds N] [--phones N[,N...]] [--outage-s N] "
                "[--push-mib N] [--restart-only] [--loop-followers N]\n"
                "  --phones: the server restart is measured for each number of endpoints (at "
                "most %d), the rest for the first. Default: --phones 100,560\n"
                "  --loop-followers N: N more followers of the server's list while the bare "
                "loop runs\n                     (the tool follows its server itself)\n",
                kMostPerServer);
            std::exit(0);
        }
        if (option == "--restart-only") {
            options.restartOnly = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("unknown option or missing value: " + option);
        }
        const std::string text = argv[++i];
        if (option == "--phones") {
            options.phones.clear();
            for (std::size_t at = 0; at <= text.size();) {
                const std::size_t comma = std::min(text.find(',', at), text.size());
                const int count = positiveNumber(option, text.substr(at, comma - at));
                if (count > kMostPerServer) {
                    throw std::invalid_argument("--phones: at most " +
                                                std::to_string(kMostPerServer) +
                                                " on one server, not " + std::to_string(count));
                }
                options.phones.push_back(count);
                at = comma + 1;
            }
            continue;
        }
        const int value = positiveNumber(option, text);
        if (option == "--rounds") {
            options.rounds = value;
        } else if (option == "--outage-s") {
            options.outage = std::chrono::seconds(value);
        } else if (option == "--push-mib") {
            options.pushMib = value;
        } else if (option == "--loop-followers") {
            options.loopFollowers = value;
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    options.downPhones = std::min(options.downPhones, options.phones.front());
    return options;
}

json phonesOf(int first, int count) {
    json phones = json::array();
    for (int i = first; i < first + count; ++i) {
        phones.push_back({{"phone", i}});
    }
    return phones;
}

// A session over `sim` and `adb` with the real clock; like every session it lives to the end of
// the process (its threads hold it). Presses once and waits until the token's `count` endpoints
// are set up; gives them in record order.
std::vector<std::string> pressSession(const SimChild& sim, const PrivateAdb& adb,
                                      const std::string& folder, const std::string& token,
                                      std::size_t count) {
    auto env = makeSystemEnvironment();
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->tokenFile = folder + "/token-" + token + ".txt";
    env->adb.program = adb.wrapper();
    env->adb.firstPort = adb.port();
    env->serviceBaseUrl = sim.baseUrl();
    env->killCommand = {"true", {}, {}};
    std::ofstream(env->tokenFile) << token << "\n";
    auto* session = new Session(env, *new NoEvents);
    session->pressLoad();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (session->registry().endpointsOf(token).size() < count) {
        if (std::chrono::steady_clock::now() >= end) {
            throw std::runtime_error("the session set up " +
                                     std::to_string(session->registry().endpointsOf(token).size()) +
                                     " of " + std::to_string(count) + " relays in 60 s");
        }
        env->clock->sleepFor(std::chrono::milliseconds(50));
    }
    return session->registry().endpointsOf(token);
}

// One 120 s bound covers all endpoints together. On a timeout seen holds the list last checked, so
// the message can say how many were there.
void waitAllDevice(const DeviceWatch& watch, const std::vector<std::string>& endpoints,
                   const std::string& what) {
    WatchedList seen;
    if (!watch.waitUntil([&](const WatchedList& list) { return allDevice(list, endpoints); },
                         std::chrono::seconds(120), &seen)) {
        throw std::runtime_error(what + ": " + std::to_string(countDevice(seen, endpoints)) +
                                 " of " + std::to_string(endpoints.size()) +
                                 " endpoints in adb after 120 s");
    }
}

void connectDirectly(const PrivateAdb& adb, const std::vector<std::string>& endpoints) {
    for (const std::string& endpoint : endpoints) {
        const ProgramRun run = adb.run({"connect", endpoint});
        // Decided by the text and not by an exit status. "already connected to" passes as well,
        // while "failed to connect to" does not contain the words.
        if (run.output.find("connected to") == std::string::npos) {
            throw std::runtime_error("adb connect " + endpoint + ": " + run.output);
        }
    }
}

void printHeader(const BenchOptions& options, const std::string& systemAdb) {
    utsname name{};
    ::uname(&name);
    const ProgramRun version = runProgram({systemAdb, "version"}, std::chrono::seconds(10));
    std::string adbVersion = "unknown";
    const std::size_t at = version.output.find("Version ");
    if (at != std::string::npos) {
        adbVersion = version.output.substr(at + 8, version.output.find('\n', at) - at - 8);
    }
    std::printf("kavori-keeping-bench: keeping phones in adb, real clock, real adb %s\n",
                adbVersion.c_str());
    std::printf("machine: %ld cores, %s %s %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), name.sysname,
                name.release, name.machine);
    std::string phones;
    for (const int count : options.phones) {
        phones += (phones.empty() ? "" : ",") + std::to_string(count);
    }
    std::printf("options: --rounds %d --phones %s --outage-s %lld --push-mib %d\n\n",
                options.rounds, phones.c_str(), static_cast<long long>(options.outage.count()),
                options.pushMib);
    std::fflush(stdout);
}

std::string makePushFile(const std::string& folder, int mib) {
    const std::string path = folder + "/push.bin";
    std::ofstream out(path, std::ios::binary);
    // The fixed seed gives the same bytes in every run, and random words hardly compress, so
    // compression on the way could not shorten the push.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < mib; ++i) {
        for (auto& word : block) {
            word = random();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    // A failed write leaves the stream in a failed state, so this one test covers the writes above
    // as well as the bytes still buffered.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

void printSummary(const std::vector<SummaryRow>& rows) {
    std::printf("\nSummary (medians over the rounds; baseline from the same run)\n");
    std::printf("%-44s %-18s %-18s %-9s %s\n", "figure", "kavori", "baseline", "ratio", "goal");
    for (const SummaryRow& row : rows) {
        std::printf("%-44s %-18s %-18s %-9s %s\n", row.what.c_str(), row.figure.c_str(),
                    row.baseline.c_str(), row.ratio.c_str(), row.goal.c_str());
    }
    std::fflush(stdout);
}

// Everything the run started, ended in reverse order when the run ends however it ends.
struct Processes {
    // Held by pointer so that the references run keeps to a sim, server or watch stay valid when a
    // vector grows.
    std::vector<std::unique_ptr<SimChild>> sims;
    std::vector<std::unique_ptr<PrivateAdb>> servers;
    std::vector<std::unique_ptr<DeviceWatch>> watches;
    // The order counts. Watches go first so that they stop following servers about to end, then
    // the servers, and the sims last, so that no server sees its phones vanish under it. The
    // pop_back loops end the newest first, an order that clear does not promise.
    ~Processes() {
        watches.clear();
        while (!servers.empty()) {
            servers.pop_back();
        }
        while (!sims.empty()) {
            sims.pop_back();
        }
    }
};

void run(const BenchOptions& options, const std::string& folder, ReconnectLines& lines) {
    const std::string systemAdb = findInPath("adb");
    if (systemAdb.empty()) {
        throw std::runtime_error("no adb in PATH");
    }
    printHeader(options, systemAdb);
    Processes processes;
    const int down = options.downPhones;
    int phones = 0;  // every session's, one after another in sim A
    json tokens = json::object();
    for (const int count : options.phones) {
        tokens["tokK" + std::to_string(tokens.size() + 1)] = {{"phones", phonesOf(phones, count)}};
        phones += count;
    }

    // Sim A: the sessions' phones, and `down` more that only a direct adb connect reaches.
    const json scenarioA = {{"tokens", tokens}};
    std::filesystem::create_directories(folder + "/a");
    processes.sims.push_back(
        std::make_unique<SimChild>(KAVORI_SIM_PROGRAM, folder + "/a", scenarioA, phones + down));
    SimChild& simA = *processes.sims.back();
    // One session per number of endpoints, each on a server of its own, with a server for the
    // bare loop beside it; the first session's server also takes the direct phones.
    std::vector<SummaryRow> summary;
    std::vector<std::string> relays;  // the first session's
    const PrivateAdb* firstTool = nullptr;
    const DeviceWatch* firstWatch = nullptr;
    for (std::size_t k = 0; k < options.phones.size(); ++k) {
        const std::string name = std::to_string(k + 1);
        processes.servers.push_back(
            std::make_unique<PrivateAdb>(systemAdb, folder + "/adb-tool-" + name));
        const PrivateAdb& adbTool = *processes.servers.back();
        processes.servers.push_back(
            std::make_unique<PrivateAdb>(systemAdb, folder + "/adb-loop-" + name));
        const PrivateAdb& adbLoop = *processes.servers.back();
        processes.watches.push_back(std::make_unique<DeviceWatch>(adbTool.port()));
        const DeviceWatch& watchTool = *processes.watches.back();
        processes.watches.push_back(std::make_unique<DeviceWatch>(adbLoop.port()));
        const DeviceWatch& watchLoop = *processes.watches.back();
        const auto endpoints = pressSession(simA, adbTool, folder, "tokK" + name,
                                            static_cast<std::size_t>(options.phones[k]));
        waitAllDevice(watchTool, endpoints, "after the press");
        const auto rows = measureServerRestart(options, Restart{adbTool, watchTool},
                                               Restart{adbLoop, watchLoop}, endpoints, lines);
        summary.insert(summary.end(), rows.begin(), rows.end());
        if (k == 0) {
            relays = endpoints;
            firstTool = &adbTool;
            firstWatch = &watchTool;
        }
    }
    if (options.restartOnly) {
        printSummary(summary);
        return;
    }
    const PrivateAdb& adbTool = *firstTool;
    const DeviceWatch& watchTool = *firstWatch;

    const auto simEndpoints = simA.phoneEndpoints();
    const std::vector<std::string> direct(simEndpoints.begin() + phones,
                                          simEndpoints.begin() + phones + down);
    connectDirectly(adbTool, direct);
    waitAllDevice(watchTool, direct, "direct phones");
    Outage outage{simA, watchTool, scenarioA, lines, adbTool, {}, {}};
    for (int i = 0; i < down; ++i) {
        outage.relayed.push_back({i, relays[static_cast<std::size_t>(i)]});
        outage.direct.push_back({phones + i, direct[static_cast<std::size_t>(i)]});
    }
    const auto returned = measurePhoneReturn(options, outage);
    summary.insert(summary.end(), returned.begin(), returned.end());

    // Sim F: one phone behind a far link, through its relay and directly, on a third server.
    const json scenarioF = {{"tokens", {{"tokF", {{"phones", phonesOf(0, 1)}}}}}};
    std::filesystem::create_directories(folder + "/f");
    processes.sims.push_back(std::make_unique<SimChild>(
        KAVORI_SIM_PROGRAM, folder + "/f", scenarioF, 1,
        std::vector<std::string>{"--link-latency-ms", "25", "--link-rate-bps", "100000000"}));
    SimChild& simF = *processes.sims.back();
    processes.servers.push_back(std::make_unique<PrivateAdb>(systemAdb, folder + "/adb-far"));
    const PrivateAdb& adbFar = *processes.servers.back();
    processes.watches.push_back(std::make_unique<DeviceWatch>(adbFar.port()));
    const DeviceWatch& watchFar = *processes.watches.back();
    const auto farRelay = pressSession(simF, adbFar, folder, "tokF", 1);
    const std::string farDirect = simF.phoneEndpoints().at(0);
    connectDirectly(adbFar, {farDirect});
    waitAllDevice(watchFar, {farRelay.at(0), farDirect}, "far link");
    const auto far = measureFarLink(
        options, FarLink{adbFar, farRelay.at(0), farDirect, makePushFile(folder, options.pushMib)});
    summary.insert(summary.end(), far.begin(), far.end());
    printSummary(summary);
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavori-keeping-bench: %s\n", error.what());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    prepareProcessLimits();            // as the programs do, before any thread
    new QCoreApplication(argc, argv);  // never deleted: the session's threads outlive main

    int status = 0;
    std::string folder;
    try {
        folder = makeFolder("kavori-keeping-bench");
        // The session's diagnostic lines go to a file; reconnect lines are also counted.
        auto log = std::make_shared<std::ofstream>(folder + "/diagnostics.log");
        setDiagnosticOutput([log](std::string_view bytes) {
            log->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            log->flush();
        });
        ReconnectLines* lines = new ReconnectLines;  // the tap may run until the process ends
        setDiagnosticTap([lines](const std::string& line) { lines->note(line); });
        run(options, folder, *lines);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kavori-keeping-bench failed: %s\n(the tool's lines and kavori-sim's "
                     "output are in %s)\n",
                     error.what(), folder.c_str());
        status = 1;
    }
    drainDiagnostics(std::chrono::milliseconds(1000));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
