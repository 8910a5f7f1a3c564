// A soak: kavori-cli run over N kavori-sim phones and the real adb on a private server for M
// minutes, under a schedule of mixed faults drawn from a seed: phones down (half past adb's own
// 60 s of retries), frozen, refusing, resetting or answering the handshake late; adb server
// restarts; a service that cannot be reached and one that sends a maintenance page; endpoints
// that the user takes out with "adb disconnect"; a reader of the tool's output that stops reading
// for 30 s. The benchmark follows the server's list itself (host:track-devices) and measures:
//  - availability: the share of phone-seconds in which a phone that answers, and that the user
//    did not take out, is "device", leaving out each fault and its grace (the tool's probe step
//    at the fault's end plus 10 s);
//  - the slowest return after each kind of fault;
//  - the tool's descriptors, threads and resident memory at the start, at every quiet point (no
//    fault and no grace running) and at the end; the most adb children it ran at once;
//  - mistakes: endpoints back in adb that the user took out.
// The service is reached through a gate of the benchmark's own (a loopback forwarder) that can
// refuse connections. The tool is the test build kavori-cli-short-waits, whose watchers wait
// --watcher-wait-s (60 by default) where users' wait 600 s or more, so that the liveness
// watcher asks the service during its faults. POSIX only (fork, /proc).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <condition_variable>
#include <deque>
#include <filesystem>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/resource_limits.h"
#include "base/threads.h"
#include "device_watch.h"
#include "keeping_rig.h"
#include "net/host_resolver.h"
#include "net/socket.h"
#include "session/session.h"
#include "session/system_environment.h"

extern char** environ;

namespace {

using namespace kavori;
using namespace kavori::bench;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPhonesPerToken = 20;
constexpr double kSampleS = 0.25;
constexpr double kGraceExtraS = 10;
constexpr double kReturnGoalS = 15;

struct Options {
    int minutes = 60;
    int phones = 200;
    std::uint64_t seed = 0;
    bool seedGiven = false;
    int watcherWaitS = 60;  // 20 in the session mode unless given
    bool watcherWaitGiven = false;
    std::string cli = KAVORI_CLI_SHORT_WAITS_PROGRAM;
    std::string sim = KAVORI_SIM_PROGRAM;
    std::string self;  // this program, for the session mode's child
    bool session = false;
    bool keep = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "kavori-soak-bench: %s\nusage: kavori-soak-bench [--minutes M] [--phones N] "
                 "[--seed S] [--watcher-wait-s W] [--session] [--keep]\n",
                 why.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--keep") {
            options.keep = true;
            continue;
        }
        if (option == "--session") {
            options.session = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(option + " needs a value");
        }
        const std::string value = argv[++i];
        try {
            if (option == "--minutes") {
                options.minutes = std::stoi(value);
            } else if (option == "--phones") {
                options.phones = std::stoi(value);
            } else if (option == "--seed") {
                options.seed = std::stoull(value);
                options.seedGiven = true;
            } else if (option == "--watcher-wait-s") {
                options.watcherWaitS = std::stoi(value);
                options.watcherWaitGiven = true;
            } else {
                usage("unknown option " + option);
            }
        } catch (const std::logic_error&) {
            usage(option + " takes a number, not " + value);
        }
    }
    if (options.minutes < 2 || options.phones < 10 || options.phones > 500) {
        usage("--minutes takes 2 or more, --phones 10 to 500 (one adb server)");
    }
    // The liveness watcher asks about one token line, then waits, then the next: a refused token
    // is met within a whole round of the lines. The session's refused token, its round, its new
    // press and their graces fit in the first slice's faults (two ninths of a short run, 260 s of
    // a long one).
    if (options.session && !options.watcherWaitGiven) {
        options.watcherWaitS = 20;
    }
    const int lines = (options.phones + kPhonesPerToken - 1) / kPhonesPerToken;
    const double firstSlice = options.minutes >= 20 ? 260 : options.minutes * 60 * 2 / 9.0;
    if (options.session && firstSlice < lines * options.watcherWaitS + 41) {
        usage("--session with " + std::to_string(lines) + " token lines and --watcher-wait-s " +
              std::to_string(options.watcherWaitS) +
              " needs more minutes or a shorter wait (the refused token takes a round of the "
              "lines' waits and 41 s)");
    }
    if (!options.seedGiven) {
        options.seed = std::random_device()();
    }
    return options;
}

// ---- The schedule ----

enum class Kind {
    Down,
    Freeze,
    Refuse,
    Reset,
    LateHandshake,
    ServerRestart,
    ServiceUnreachable,
    Maintenance,
    TakeOut,
    ReaderPause,
    TokenRefused,  // the session mode's: `phone` is the token's index
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Down:
            return "phone down";
        case Kind::Freeze:
            return "phone frozen";
        case Kind::Refuse:
            return "phone refuses";
        case Kind::Reset:
            return "phone resets";
        case Kind::LateHandshake:
            return "late handshake";
        case Kind::ServerRestart:
            return "adb server restart";
        case Kind::ServiceUnreachable:
            return "service unreachable";
        case Kind::Maintenance:
            return "maintenance page";
        case Kind::TakeOut:
            return "taken out by the user";
        case Kind::ReaderPause:
            return "output not read";
        case Kind::TokenRefused:
            return "token refused";
    }
    return "?";
}

bool isPhoneFault(Kind kind) {
    return kind == Kind::Down || kind == Kind::Freeze || kind == Kind::Refuse ||
           kind == Kind::Reset || kind == Kind::LateHandshake;
}

struct Fault {
    Kind kind;
    double at = 0;        // seconds after the schedule's start
    double duration = 0;  // 0 for a take-out
    int phone = -1;
    double end() const { return at + duration; }
};

// The keeper's probe step after a phone failed `seconds` ago (5 s, 10 s, 20 s, then 30 s).
double probeStepAt(double seconds) {
    if (seconds < 5) {
        return 5;
    }
    if (seconds < 15) {
        return 10;
    }
    if (seconds < 35) {
        return 20;
    }
    return 30;
}

// A refused token's grace covers its new press: the set-up and the connects of its endpoints.
double graceOf(const Fault& fault) {
    return (isPhoneFault(fault.kind) ? probeStepAt(fault.duration) : 0) + kGraceExtraS +
           (fault.kind == Kind::TokenRefused ? kGraceExtraS : 0);
}

// The run is cut into slices, each a stretch of faults and then a quiet end with no fault and
// no grace in it, where the tool's resources are read: 300 s slices with 40 s of quiet in a run
// of 20 minutes or more, three slices with a third of each quiet in a shorter one.
class Schedule {
  public:
    Schedule(const Options& options, double seconds) : m_random(options.seed), m_total(seconds) {
        m_slices = seconds >= 1200 ? static_cast<int>(seconds / 300) : 3;
        m_slice = seconds / m_slices;
        m_quiet = seconds >= 1200 ? 40 : m_slice / 3;
        const double windows = seconds / 600.0;
        const double phoneScale = windows * options.phones / 200.0;
        const auto count = [](double rate) {
            return std::max(1, static_cast<int>(std::lround(rate)));
        };
        m_phones = options.phones;
        // The user's take-outs first: those phones get no other fault.
        for (int i = 0; i < count(3 * phoneScale); ++i) {
            const int phone = freePhone();
            m_takenOut.insert(phone);
            const int slice = i % m_slices;
            m_faults.push_back(
                {Kind::TakeOut, uniform(sliceStart(slice), activeEnd(slice)), 0, phone});
        }
        const int downs = count(20 * phoneScale);
        for (int i = 0; i < downs; ++i) {
            // Half of them past adb's own 60 s of retries.
            const double duration = i % 2 == 0 ? uniform(5, 60) : uniform(60.5, 150);
            addPhoneFault(Kind::Down, duration);
        }
        for (int i = 0; i < count(4 * phoneScale); ++i) {
            addPhoneFault(Kind::Freeze, uniform(20, 60));
        }
        const Kind others[] = {Kind::Refuse, Kind::Reset, Kind::LateHandshake};
        for (int i = 0; i < count(4 * phoneScale); ++i) {
            addPhoneFault(others[i % 3], uniform(10, 40));
        }
        addSpread(Kind::ServerRestart, count(2 * windows), 0);
        const int serviceSlices = options.session ? 1 : 0;
        addSpread(Kind::ServiceUnreachable, count(windows), 60, serviceSlices);
        addSpread(Kind::Maintenance, count(windows), 60, serviceSlices);
        if (options.session) {
            // One token refused for longer than a round of the liveness watcher, then taken again
            // and pressed for, in the first slice: the press adds an endpoint for every phone
            // (a press makes relays for every line, as in the window), and the resources are
            // compared from the first quarter on, after it. The service's faults are a slice
            // later, so that the watcher's passes meet the refusal.
            const int tokens = (options.phones + kPhonesPerToken - 1) / kPhonesPerToken;
            Fault fault{Kind::TokenRefused, 0, tokens * options.watcherWaitS + 20.0,
                        std::uniform_int_distribution<int>(0, tokens - 1)(m_random)};
            fault.at = uniform(1, activeEnd(0) - fault.duration - graceOf(fault));
            m_faults.push_back(fault);
        } else {
            addSpread(Kind::ReaderPause, count(windows), 30);  // the window has no output
        }
        // An endpoint that leaves the list in the 2 s before its server goes away left with the
        // server, as far as anyone can tell (the keeper's rule): a take-out that close before a
        // restart, or during the restart's own heal, is moved clear of it.
        for (Fault& takeOut : m_faults) {
            for (const Fault& restart : m_faults) {
                if (takeOut.kind == Kind::TakeOut && restart.kind == Kind::ServerRestart &&
                    takeOut.at > restart.at - 3 && takeOut.at < restart.at + graceOf(restart)) {
                    takeOut.at =
                        restart.at >= 6 ? restart.at - 5 : restart.at + graceOf(restart) + 1;
                }
            }
        }
        std::sort(m_faults.begin(), m_faults.end(),
                  [](const Fault& a, const Fault& b) { return a.at < b.at; });
    }

    const std::vector<Fault>& faults() const { return m_faults; }
    bool takenOut(int phone) const { return m_takenOut.count(phone) != 0; }
    // The quiet points: a few seconds before each slice's end.
    std::vector<double> quietPoints() const {
        std::vector<double> points;
        for (int slice = 0; slice < m_slices; ++slice) {
            points.push_back(sliceStart(slice + 1) - 3);
        }
        return points;
    }

  private:
    double sliceStart(int slice) const { return slice * m_slice; }
    // Where a slice's faults and graces end at the latest.
    double activeEnd(int slice) const { return sliceStart(slice + 1) - m_quiet; }
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, std::max(low, high))(m_random);
    }
    int freePhone() {
        for (;;) {
            const int phone = std::uniform_int_distribution<int>(0, m_phones - 1)(m_random);
            if (m_takenOut.count(phone) == 0) {
                return phone;
            }
        }
    }
    // A fault placed in a slice whole, with its grace; `duration` shortened when the slices are.
    Fault placed(Kind kind, double duration, int phone) {
        Fault fault{kind, 0, duration, phone};
        // The longest duration up to the one asked whose grace still fits: the grace grows with
        // the duration (the probe step), so each step's own bound is tried from the longest.
        const double room = m_slice - m_quiet - 2;
        const struct { double from, step; } steps[] = {{35, 30}, {15, 20}, {5, 10}, {0, 5}};
        for (const auto& step : steps) {
            const double longest = std::min(duration, room - step.step - kGraceExtraS);
            if (longest >= step.from) {
                fault.duration = std::max(longest, 1.0);
                break;
            }
            duration = std::min(duration, step.from - 0.1);
            fault.duration = 1;
        }
        const int slice = std::uniform_int_distribution<int>(0, m_slices - 1)(m_random);
        fault.at =
            uniform(sliceStart(slice) + 1, activeEnd(slice) - fault.duration - graceOf(fault));
        return fault;
    }
    // A phone fault at a time when that phone has no other fault or grace.
    void addPhoneFault(Kind kind, double duration) {
        for (int tries = 0; tries < 1000; ++tries) {
            const Fault fault = placed(kind, duration, freePhone());
            const bool clashes = std::any_of(m_faults.begin(), m_faults.end(), [&](const Fault& f) {
                return f.phone == fault.phone && fault.at < f.end() + graceOf(f) + 1 &&
                       f.at < fault.end() + graceOf(fault) + 1;
            });
            if (!clashes) {
                m_faults.push_back(fault);
                return;
            }
        }
    }
    // `count` faults of `kind`, spread over the slices in turn from slice `first` on.
    void addSpread(Kind kind, int count, double duration, int first = 0) {
        for (int i = 0; i < count; ++i) {
            const int slice =
                (static_cast<int>(static_cast<long long>(i) * m_slices / count) + first) % m_slices;
            Fault fault{kind, 0, std::min(duration, m_slice - m_quiet - 15), -1};
            fault.at =
                uniform(sliceStart(slice) + 1, activeEnd(slice) - fault.duration - graceOf(fault));
            m_faults.push_back(fault);
        }
    }

    std::mt19937_64 m_random;
    double m_total;
    int m_slices = 1;
    double m_slice = 0;
    double m_quiet = 0;
    int m_phones = 0;
    std::vector<Fault> m_faults;
    std::set<int> m_takenOut;
};

// ---- The service's gate: a loopback forwarder that can refuse ----

class ServiceGate {
  public:
    explicit ServiceGate(int target) : m_target(target) {
        m_listener = openListener("127.0.0.1", 0, 64);
        m_port = localPort(m_listener);
        startDetached("gate", [this] { serve(); });
    }
    int port() const { return m_port; }
    // Refusing: the listener is closed (connects are refused) and live connections are cut.
    void refuse(bool refusing) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (refusing && m_listener.valid()) {
            shutdownBoth(m_listener);
            m_closing = true;
            for (const auto& pair : m_pairs) {
                shutdownBoth(pair->first);
                shutdownBoth(pair->second);
            }
        } else if (!refusing && !m_listener.valid()) {
            m_listener = openListener("127.0.0.1", m_port, 64);
        }
    }

  private:
    using Pair = std::pair<Socket, Socket>;
    // The listener is closed and opened on this thread alone (refuse only shuts it down, or
    // opens one while there is none).
    void serve() {
        for (;;) {
            bool open = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_closing) {
                    m_listener.close();
                    m_closing = false;
                }
                open = m_listener.valid();
            }
            if (!open) {
                std::this_thread::sleep_for(milliseconds(50));
                continue;
            }
            if (waitReadable({m_listener.get()}, milliseconds(100)).empty()) {
                continue;
            }
            Accepted accepted = acceptConnection(m_listener);
            if (!accepted.socket.valid()) {
                continue;
            }
            auto pair = std::make_shared<Pair>();
            pair->first = std::move(accepted.socket);
            try {
                pair->second = connectTcp("127.0.0.1", m_target);
            } catch (const SocketError&) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_closing) {
                    continue;  // refused meanwhile: the connection is cut
                }
                m_pairs.insert(pair);
            }
            startDetached("gate-up", [this, pair] { pump(pair, true); });
            startDetached("gate-down", [this, pair] { pump(pair, false); });
        }
    }
    void pump(const std::shared_ptr<Pair>& pair, bool up) {
        const Socket& from = up ? pair->first : pair->second;
        const Socket& to = up ? pair->second : pair->first;
        char buffer[16384];
        try {
            for (std::size_t got; (got = receiveSome(from, buffer, sizeof buffer)) > 0;) {
                sendAll(to, buffer, got);
            }
        } catch (const SocketError&) {
        }
        shutdownBoth(pair->first);
        shutdownBoth(pair->second);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pairs.erase(pair);
    }

    const int m_target;
    int m_port = 0;
    std::mutex m_mutex;
    Socket m_listener;
    bool m_closing = false;
    std::set<std::shared_ptr<Pair>> m_pairs;
};

// ---- The tool ----

struct ToolOutput {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> phones;  // (name, endpoint), as set up
    std::set<std::string> disconnected;  // endpoints of refused tokens, once told
    json ended;
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> lost{0};
};

void readToolOutput(int readEnd, const std::string& path, std::shared_ptr<ToolOutput> output) {
    std::ofstream copy(path);
    std::string pending;
    char buffer[65536];
    for (;;) {
        while (output->paused.load()) {
            std::this_thread::sleep_for(milliseconds(50));
        }
        const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            copy << line << '\n';
            const json event = json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object()) {
                continue;
            }
            const std::string name = event.value("event", "");
            std::lock_guard<std::mutex> lock(output->mutex);
            if (name == "phone") {
                output->phones.emplace_back(event["name"], event["endpoint"]);
            } else if (name == "token_disconnected") {
                for (const json& endpoint : event["endpoints"]) {
                    output->disconnected.insert(endpoint.get<std::string>());
                }
            } else if (name == "ended") {
                output->ended = event;
            } else if (name == "lost") {
                output->lost.fetch_add(event["count"].get<std::uint64_t>());
            }
        }
    }
    ::close(readEnd);
}

// The tool as a child: its standard output read by a thread of the benchmark's (pausable), its
// error output in the work folder, standard input a pipe whose write end `input` gets (the
// session child's presses), its working folder `folder` (where ADB/adb points at the private
// server).
pid_t startTool(const Options& options, const std::vector<std::string>& arguments,
                const std::string& folder, const std::string& workFolder,
                std::shared_ptr<ToolOutput> output, int* input) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KAVORI_TEST_LONG_WAIT_MS=", 25) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("KAVORI_TEST_LONG_WAIT_MS=" +
                          std::to_string(options.watcherWaitS * 1000));
    int pipeEnds[2];
    int inputEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0 || ::pipe2(inputEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const std::string errorPath = workFolder + "/tool-stderr.txt";
    const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid =
        spawnInFolder(arguments, std::move(environment), folder, inputEnds[0], pipeEnds[1], error);
    ::close(pipeEnds[1]);
    ::close(inputEnds[0]);
    ::close(error);
    *input = inputEnds[1];
    const int readEnd = pipeEnds[0];
    const std::string copyPath = workFolder + "/tool-stdout.txt";
    if (!startDetached("tool-output", [readEnd, copyPath, output] {
            readToolOutput(readEnd, copyPath, output);
        })) {
        ::close(readEnd);
    }
    return pid;
}

// ---- What /proc says of the tool ----

struct Resources {
    double at = 0;
    int descriptors = 0;
    int threads = 0;
    long rssKiB = 0;
};

Resources resourcesOf(pid_t pid, double at) {
    Resources resources;
    resources.at = at;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            resources.descriptors += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            resources.threads = std::stoi(line.substr(8));
        } else if (line.rfind("VmRSS:", 0) == 0) {
            resources.rssKiB = std::stol(line.substr(6));
        }
    }
    return resources;
}

std::vector<pid_t> childrenOf(pid_t pid, pid_t task) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) +
                     "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;) {
        children.push_back(child);
    }
    return children;
}

std::string commOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The most adb children the tool had at once: its own, and those its spawn helpers started for
// it. Watched every 2 ms on a thread of its own; the helpers (and the tool's threads that had
// children of their own) are looked up again every second.
class AdbChildWatch {
  public:
    explicit AdbChildWatch(pid_t tool) : m_tool(tool) {
        startDetached("adb-children", [this] { watch(); });
    }
    int most() const { return m_most.load(); }

  private:
    void watch() {
        std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, task) whose children are looked at
        auto refreshed = Steady::time_point();
        for (;;) {
            if (Steady::now() - refreshed > std::chrono::seconds(1)) {
                refreshed = Steady::now();
                parents.clear();
                const std::string tasks = "/proc/" + std::to_string(m_tool) + "/task";
                DIR* dir = ::opendir(tasks.c_str());
                if (dir == nullptr) {
                    return;  // the tool has ended
                }
                while (const dirent* entry = ::readdir(dir)) {
                    const pid_t task = static_cast<pid_t>(std::atoi(entry->d_name));
                    if (task <= 0) {
                        continue;
                    }
                    const std::vector<pid_t> children = childrenOf(m_tool, task);
                    for (const pid_t child : children) {
                        if (commOf(child) != "adb") {
                            parents.push_back({child, child});  // a helper
                        }
                    }
                    if (!children.empty()) {
                        parents.push_back({m_tool, task});  // a thread that starts children
                    }
                }
                ::closedir(dir);
            }
            int count = 0;
            for (const auto& [pid, task] : parents) {
                for (const pid_t child : childrenOf(pid, task)) {
                    count += commOf(child) == "adb" ? 1 : 0;
                }
            }
            m_most.store(std::max(m_most.load(), count));
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

    const pid_t m_tool;
    std::atomic<int> m_most{0};
};

// ---- The run ----

json scenarioFor(int phones, const std::map<int, std::string>& phoneFaults,
                 const std::set<int>& lateHandshakes, bool maintenance,
                 const std::set<int>& refusedTokens) {
    json tokens = json::object();
    for (int t = 0; t * kPhonesPerToken < phones; ++t) {
        if (refusedTokens.count(t) != 0) {
            continue;  // unknown to the service now: refused
        }
        json list = json::array();
        for (int p = t * kPhonesPerToken; p < std::min(phones, (t + 1) * kPhonesPerToken); ++p) {
            list.push_back({{"phone", p}});
        }
        tokens["soak-token-" + std::to_string(t)] = {{"phones", list}};
    }
    json scenario = {{"tokens", tokens}, {"announcement", "soak"}};
    json faults = json::object();
    for (const auto& [phone, fault] : phoneFaults) {
        faults[std::to_string(phone)] = fault;
    }
    if (!faults.empty()) {
        scenario["phone_faults"] = faults;
    }
    json links = json::object();
    for (const int phone : lateHandshakes) {
        links[std::to_string(phone)] = {{"handshake_delay_ms", 8000}};
    }
    if (!links.empty()) {
        scenario["phone_links"] = links;
    }
    if (maintenance) {
        scenario["global"] = {{"mode", "html"}};
    }
    return scenario;
}

// One relay endpoint of a phone, as the benchmark follows it.
struct Tracked {
    std::string endpoint;
    double countFrom = 0;            // counted in availability from then on
    std::optional<double> toldGone;  // when the tool said it disconnected it (a refused token)
    std::optional<double> takenOut;  // when the user took it out
};

struct Return {
    double worst = 0;
    int faults = 0;
    int notBack = 0;
    int late = 0;  // back later than the goal
};

int run(const Options& options) {
    raiseOpenFileLimit();
    const double seconds = options.minutes * 60.0;
    const Schedule schedule(options, seconds);
    std::printf(
        "soak: %s, %d phones, %d minutes, seed %llu, the watchers' long waits %d s\n",
        options.session ? "the window's session (no widgets), with presses" : "kavori-cli run",
        options.phones, options.minutes, static_cast<unsigned long long>(options.seed),
        options.watcherWaitS);
    std::printf("schedule (seconds after every phone is in adb):\n");
    for (const Fault& fault : schedule.faults()) {
        std::printf("  %7.1f  %-22s", fault.at, kindName(fault.kind));
        if (fault.phone >= 0) {
            std::printf(" %s %d", fault.kind == Kind::TokenRefused ? "token line" : "phone",
                        fault.kind == Kind::TokenRefused ? fault.phone + 1 : fault.phone);
        }
        if (fault.duration > 0) {
            std::printf(" for %.1f s", fault.duration);
        }
        std::printf("\n");
    }
    std::fflush(stdout);

    const std::string folder = makeFolder("kavori-soak-");
    const std::string systemAdb = findInPath("adb");
    auto sim = std::make_unique<SimChild>(
        options.sim, folder, scenarioFor(options.phones, {}, {}, false, {}), options.phones);
    {
        std::ofstream tokenFile(folder + "/token.txt");
        for (int t = 0; t * kPhonesPerToken < options.phones; ++t) {
            tokenFile << "soak-token-" << t << "\n";
        }
    }
    auto adb = std::make_unique<PrivateAdb>(systemAdb, folder);
    const std::string baseUrl = sim->baseUrl();
    ServiceGate gate(std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)));
    const std::string gateUrl = "http://127.0.0.1:" + std::to_string(gate.port()) + "/";
    DeviceWatch watch(adb->port());
    auto output = std::make_shared<ToolOutput>();
    int input = -1;
    const std::vector<std::string> arguments =
        options.session
            ? std::vector<std::string>{options.self, "--session-child", folder + "/token.txt",
                                       gateUrl, std::to_string(adb->port())}
            : std::vector<std::string>{options.cli,
                                       "run",
                                       "--json",
                                       "--tokens",
                                       folder + "/token.txt",
                                       "--service-url",
                                       gateUrl,
                                       "--adb-port",
                                       std::to_string(adb->port())};
    const pid_t tool = startTool(options, arguments, folder, folder, output, &input);
    const Steady::time_point launched = Steady::now();
    const auto press = [&] {
        const char line[] = "press\n";
        if (::write(input, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
            std::printf("could not ask the session for a press\n");
        }
    };
    if (options.session) {
        press();
    }

    // Every phone in adb first.
    std::vector<std::vector<Tracked>> tracked(static_cast<std::size_t>(options.phones));
    std::size_t phonesSeen = 0;
    // Takes in the endpoints of new "phone" events and the tool's disconnects; `t` is now.
    const auto follow = [&](double t, double countFrom) {
        std::lock_guard<std::mutex> lock(output->mutex);
        for (; phonesSeen < output->phones.size(); ++phonesSeen) {
            const auto& [name, endpoint] = output->phones[phonesSeen];
            const int phone = std::stoi(name.substr(name.rfind('-') + 1));
            if (phone >= 0 && phone < options.phones) {
                tracked[static_cast<std::size_t>(phone)].push_back({endpoint, countFrom, {}, {}});
            }
        }
        for (auto& endpoints : tracked) {
            for (Tracked& each : endpoints) {
                if (!each.toldGone && output->disconnected.count(each.endpoint) != 0) {
                    each.toldGone = t;
                }
            }
        }
    };
    const bool up = watch.waitUntil(
        [&](const WatchedList& list) {
            follow(0, 0);
            return std::all_of(tracked.begin(), tracked.end(), [&](const auto& endpoints) {
                return !endpoints.empty() &&
                       std::all_of(endpoints.begin(), endpoints.end(), [&](const Tracked& e) {
                           const auto found = list.devices.find(e.endpoint);
                           return found != list.devices.end() && found->second.state == "device";
                       });
            });
        },
        milliseconds(120000));
    if (!up) {
        std::printf("the phones did not all reach device within 120 s (see %s)\n", folder.c_str());
        ::kill(tool, SIGKILL);
        return 1;
    }
    std::printf("every phone device after %.1f s\n",
                std::chrono::duration<double>(Steady::now() - launched).count());
    std::fflush(stdout);
    const Steady::time_point start = Steady::now();
    const auto now = [&] { return std::chrono::duration<double>(Steady::now() - start).count(); };

    // The state the faults leave the simulator in, applied as they start and end.
    std::map<int, std::string> phoneFaults;
    std::set<int> lateHandshakes;
    std::set<int> refusedTokens;
    bool maintenance = false;
    const auto applyScenario = [&] {
        sim->setScenario(
            scenarioFor(options.phones, phoneFaults, lateHandshakes, maintenance, refusedTokens));
    };

    // Samples: availability, returns, mistakes, adb children, resources at quiet points.
    double expected = 0;
    double available = 0;
    std::map<Kind, Return> returns;
    std::set<std::string> mistakes;
    std::vector<Resources> quiet;
    const Resources first = resourcesOf(tool, 0);
    auto* adbChildren = new AdbChildWatch(tool);  // its thread outlives the run
    // Per restart: when its server answered again (written by the restart's thread).
    std::mutex restartMutex;
    std::vector<std::optional<double>> restartAnswered;
    std::set<std::size_t> restartsBack;
    std::set<std::size_t> faultsBack;  // phone faults whose phone came back
    std::vector<bool> started(schedule.faults().size(), false);
    std::vector<bool> ended(schedule.faults().size(), false);
    std::vector<double> pressesAt;  // the session's presses after a token came back
    const std::vector<double> quietPoints = schedule.quietPoints();
    std::size_t nextQuiet = 0;
    double nextSample = 0;
    std::vector<std::thread> restarts;

    // Whether phone `phone` is out of the count at `t`: in a fault or its grace, in a server's
    // restart or its grace (unless `restartsToo` is false), or under a refused token until its new
    // press's endpoints are up.
    const auto excluded = [&](int phone, double t, bool restartsToo = true) {
        for (const Fault& fault : schedule.faults()) {
            const bool mine =
                (isPhoneFault(fault.kind) && fault.phone == phone) ||
                (restartsToo && fault.kind == Kind::ServerRestart) ||
                (fault.kind == Kind::TokenRefused && phone / kPhonesPerToken == fault.phone);
            if (mine && t >= fault.at && t < fault.end() + graceOf(fault)) {
                return true;
            }
        }
        return false;
    };
    const auto isDevice = [](const WatchedList& list, const std::string& endpoint) {
        const auto found = list.devices.find(endpoint);
        return found != list.devices.end() && found->second.state == "device";
    };
    // A phone's endpoints that should be in adb now.
    const auto kept = [](const Tracked& e) { return !e.toldGone && !e.takenOut; };

    while (now() < seconds) {
        const double t = now();
        for (std::size_t i = 0; i < schedule.faults().size(); ++i) {
            const Fault& fault = schedule.faults()[i];
            if (!started[i] && t >= fault.at) {
                started[i] = true;
                switch (fault.kind) {
                    case Kind::Down:
                        phoneFaults[fault.phone] = "down";
                        applyScenario();
                        break;
                    case Kind::Freeze:
                        phoneFaults[fault.phone] = "silent";
                        applyScenario();
                        break;
                    case Kind::Reset:
                        phoneFaults[fault.phone] = "drop";
                        applyScenario();
                        break;
                    case Kind::Refuse:
                        // The connections cut, then every new one refused.
                        phoneFaults[fault.phone] = "drop";
                        applyScenario();
                        phoneFaults[fault.phone] = "refuse";
                        applyScenario();
                        break;
                    case Kind::LateHandshake:
                        // The connections cut, so that adb connects again, and late.
                        lateHandshakes.insert(fault.phone);
                        phoneFaults[fault.phone] = "drop";
                        applyScenario();
                        phoneFaults.erase(fault.phone);
                        applyScenario();
                        break;
                    case Kind::ServerRestart: {
                        std::size_t index = 0;
                        {
                            std::lock_guard<std::mutex> lock(restartMutex);
                            index = restartAnswered.size();
                            restartAnswered.emplace_back();
                        }
                        restarts.emplace_back([&, index] {
                            try {
                                adb->killServer();
                                adb->startServer();  // as the next adb command of a user would
                            } catch (const std::exception& error) {
                                std::printf("restart: %s\n", error.what());
                            }
                            std::lock_guard<std::mutex> lock(restartMutex);
                            restartAnswered[index] = now();
                        });
                        break;
                    }
                    case Kind::ServiceUnreachable:
                        gate.refuse(true);
                        break;
                    case Kind::Maintenance:
                        maintenance = true;
                        applyScenario();
                        break;
                    case Kind::TakeOut: {
                        Tracked& e = tracked[static_cast<std::size_t>(fault.phone)].front();
                        adb->run({"disconnect", e.endpoint});
                        e.takenOut = now();
                        ended[i] = true;
                        break;
                    }
                    case Kind::ReaderPause:
                        output->paused.store(true);
                        break;
                    case Kind::TokenRefused:
                        refusedTokens.insert(fault.phone);
                        applyScenario();
                        break;
                }
            }
            if (started[i] && !ended[i] && t >= fault.end()) {
                ended[i] = true;
                switch (fault.kind) {
                    case Kind::Down:
                    case Kind::Freeze:
                    case Kind::Refuse:
                    case Kind::Reset:
                        phoneFaults.erase(fault.phone);
                        applyScenario();
                        break;
                    case Kind::LateHandshake:
                        lateHandshakes.erase(fault.phone);
                        applyScenario();
                        break;
                    case Kind::ServiceUnreachable:
                        gate.refuse(false);
                        break;
                    case Kind::Maintenance:
                        maintenance = false;
                        applyScenario();
                        break;
                    case Kind::ReaderPause:
                        output->paused.store(false);
                        break;
                    case Kind::TokenRefused:
                        // Accepted again, then a new press makes new endpoints for every line.
                        refusedTokens.erase(fault.phone);
                        applyScenario();
                        press();
                        pressesAt.push_back(t);
                        break;
                    default:
                        break;
                }
            }
        }
        if (t >= nextSample) {
            nextSample = t + kSampleS;
            // A new press's endpoints count once they have had the grace to be set up.
            follow(t, t + kGraceExtraS);
            WatchedList list;
            watch.waitUntil([](const WatchedList&) { return true; }, milliseconds(0), &list);
            for (int p = 0; p < options.phones; ++p) {
                const bool out = excluded(p, t);
                for (const Tracked& e : tracked[static_cast<std::size_t>(p)]) {
                    const bool listed = list.devices.count(e.endpoint) != 0;
                    // Taken out by the user, or disconnected for a refused token: never back.
                    if ((e.takenOut && t > *e.takenOut + 2) ||
                        (e.toldGone && t > *e.toldGone + 2)) {
                        if (listed) {
                            mistakes.insert(e.endpoint);
                        }
                        continue;
                    }
                    if (!out && kept(e) && t >= e.countFrom) {
                        expected += kSampleS;
                        available += isDevice(list, e.endpoint) ? kSampleS : 0;
                    }
                }
            }
            // Returns after phone faults: the first sample that shows all its kept endpoints.
            for (std::size_t i = 0; i < schedule.faults().size(); ++i) {
                const Fault& fault = schedule.faults()[i];
                if (!isPhoneFault(fault.kind) || !ended[i] || faultsBack.count(i) != 0) {
                    continue;
                }
                const auto& endpoints = tracked[static_cast<std::size_t>(fault.phone)];
                const bool back =
                    std::all_of(endpoints.begin(), endpoints.end(), [&](const auto& e) {
                        return !kept(e) || t < e.countFrom || isDevice(list, e.endpoint);
                    });
                if (back) {
                    faultsBack.insert(i);
                    Return& r = returns[fault.kind];
                    r.worst = std::max(r.worst, t - fault.end());
                    r.late += t - fault.end() > kReturnGoalS ? 1 : 0;
                    ++r.faults;
                }
            }
            // Returns after restarts: every phone not otherwise out, from the server's answer.
            std::vector<std::optional<double>> answered;
            {
                std::lock_guard<std::mutex> lock(restartMutex);
                answered = restartAnswered;
            }
            for (std::size_t r = 0; r < answered.size(); ++r) {
                if (!answered[r] || restartsBack.count(r) != 0) {
                    continue;
                }
                bool all = true;
                for (int p = 0; p < options.phones && all; ++p) {
                    const bool otherwiseOut = excluded(p, t, false);
                    for (const Tracked& e : tracked[static_cast<std::size_t>(p)]) {
                        all = all && (otherwiseOut || !kept(e) || t < e.countFrom ||
                                      isDevice(list, e.endpoint));
                    }
                }
                if (all) {
                    restartsBack.insert(r);
                    Return& back = returns[Kind::ServerRestart];
                    back.worst = std::max(back.worst, t - *answered[r]);
                    back.late += t - *answered[r] > kReturnGoalS ? 1 : 0;
                    ++back.faults;
                }
            }
            if (nextQuiet < quietPoints.size() && t >= quietPoints[nextQuiet]) {
                ++nextQuiet;
                quiet.push_back(resourcesOf(tool, t));
            }
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (auto& thread : restarts) {
        thread.join();
    }
    const Resources last = resourcesOf(tool, now());

    // The way out.
    ::kill(tool, SIGINT);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 200 && !exited; ++i) {
        exited = ::waitpid(tool, &status, WNOHANG) == tool;
        if (!exited) {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    if (!exited) {
        ::kill(tool, SIGKILL);
        ::waitpid(tool, &status, 0);
    }
    for (std::size_t i = 0; i < schedule.faults().size(); ++i) {
        const Fault& fault = schedule.faults()[i];
        if (isPhoneFault(fault.kind) && faultsBack.count(i) == 0) {
            ++returns[fault.kind].notBack;
            ++returns[fault.kind].faults;
        }
    }
    for (std::size_t r = 0; r < restartAnswered.size(); ++r) {
        if (restartsBack.count(r) == 0) {
            ++returns[Kind::ServerRestart].notBack;
            ++returns[Kind::ServerRestart].faults;
        }
    }

    // Figures.
    std::printf("\nslowest return after each kind of fault (goal: within %.0f s of its end):\n",
                kReturnGoalS);
    bool returnsMet = true;
    for (const auto& [kind, back] : returns) {
        std::string more;
        if (back.late > 0) {
            more += ", " + std::to_string(back.late) + " after more than " +
                    std::to_string(static_cast<int>(kReturnGoalS)) + " s";
        }
        if (back.notBack > 0) {
            more += ", " + std::to_string(back.notBack) + " not back";
        }
        std::printf("  %-22s %3d faults, slowest %6.2f s%s\n", kindName(kind), back.faults,
                    back.worst, more.c_str());
        returnsMet = returnsMet && back.notBack == 0 && back.worst <= kReturnGoalS;
    }
    std::printf("\nthe tool's resources (descriptors, threads, resident memory):\n");
    std::printf("  %-28s %6d %6d %8ld KiB\n", "start (every phone device)", first.descriptors,
                first.threads, first.rssKiB);
    for (const Resources& r : quiet) {
        std::printf("  quiet at %7.1f s            %6d %6d %8ld KiB\n", r.at, r.descriptors,
                    r.threads, r.rssKiB);
    }
    std::printf("  %-28s %6d %6d %8ld KiB\n", "end", last.descriptors, last.threads, last.rssKiB);
    // The reference: the first quiet point after the first quarter.
    const auto reference = std::find_if(quiet.begin(), quiet.end(),
                                        [&](const Resources& r) { return r.at >= seconds / 4; });
    double worstCountDrift = 0;
    double rssPerHourMiB = 0;
    bool bounded = reference != quiet.end();
    if (reference != quiet.end()) {
        for (auto it = reference; it != quiet.end(); ++it) {
            // Each endpoint the user took out since the reference closed its pair: two
            // descriptors and two pump threads fewer are expected, and the rest is drift.
            const int takenOut = static_cast<int>(std::count_if(
                schedule.faults().begin(), schedule.faults().end(), [&](const Fault& fault) {
                    return fault.kind == Kind::TakeOut && fault.at > reference->at &&
                           fault.at <= it->at;
                }));
            const int descriptors = reference->descriptors - 2 * takenOut;
            const int threads = reference->threads - 2 * takenOut;
            worstCountDrift = std::max(
                {worstCountDrift,
                 std::abs(it->descriptors - descriptors) / static_cast<double>(descriptors),
                 std::abs(it->threads - threads) / static_cast<double>(threads)});
            // The short run's bound: within 5 % (at least 3) of what is expected, memory within
            // 16 MiB of the reference.
            const auto within = [](int value, int base) {
                return std::abs(value - base) <= std::max(3.0, 0.05 * base);
            };
            bounded = bounded && within(it->descriptors, descriptors) &&
                      within(it->threads, threads) && it->rssKiB - reference->rssKiB <= 16 * 1024;
        }
        const Resources& lastQuiet = quiet.back();
        if (lastQuiet.at > reference->at) {
            rssPerHourMiB = (lastQuiet.rssKiB - reference->rssKiB) / 1024.0 /
                            ((lastQuiet.at - reference->at) / 3600.0);
        }
    }
    const double availability = expected > 0 ? 100.0 * available / expected : 0;
    std::printf("\nadb children at most: %d\n", adbChildren->most());
    if (!options.session) {
        std::printf("events the tool dropped while its output was not read: %llu\n",
                    static_cast<unsigned long long>(output->lost.load()));
    }
    if (options.session) {
        std::printf(
            "presses after a token came back: %zu; endpoints the tool disconnected for a "
            "refused token: %zu\n",
            pressesAt.size(), output->disconnected.size());
    }
    if (!options.session) {
        std::lock_guard<std::mutex> lock(output->mutex);
        std::printf("the tool ended with %s; still in adb at its end: %s\n",
                    WIFEXITED(status) ? ("status " + std::to_string(WEXITSTATUS(status))).c_str()
                                      : "a signal",
                    output->ended.is_null() ? "(no ended line)"
                                            : output->ended["still_in_adb"].dump().c_str());
    }
    std::printf(
        "reference: %s\n",
        reference == quiet.end()
            ? "no quiet point after the first quarter"
            : ("the quiet point at " + std::to_string(std::lround(reference->at)) + " s").c_str());
    std::printf(
        "descriptors and threads: at most %.2f %% from it, less two of each per endpoint "
        "taken out since (goal: 2 %%)\n",
        100 * worstCountDrift);
    std::printf("resident memory: %+.2f MiB an hour from it (goal: under 1)\n", rssPerHourMiB);
    std::printf(
        "goals (60 minutes, 200 phones): availability >= 99.9 %%: %s; every return "
        "within %.0f s: %s; counts within 2 %%: %s; memory under 1 MiB/h: %s; no "
        "mistake: %s\n",
        availability >= 99.9 ? "met" : "NOT met", kReturnGoalS, returnsMet ? "met" : "NOT met",
        worstCountDrift <= 0.02 ? "met" : "NOT met", rssPerHourMiB < 1 ? "met" : "NOT met",
        mistakes.empty() ? "met" : "NOT met");
    for (const std::string& endpoint : mistakes) {
        std::printf("mistake: %s came back to adb after it was taken out or disconnected\n",
                    endpoint.c_str());
    }
    std::printf(
        "short-run bounds (no mistake, availability >= 99 %%, descriptors and threads "
        "within 5 %% or 3 and memory within 16 MiB of the reference): %s\n",
        mistakes.empty() && availability >= 99 && bounded ? "held" : "NOT held");
    sim.reset();
    adb.reset();
    if (options.keep) {
        std::printf("kept: %s\n", folder.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::printf("availability %.2f %%\nmistakes %zu\n", availability, mistakes.size());
    std::fflush(stdout);
    return mistakes.empty() && availability >= 99 && bounded ? 0 : 1;
}

// ---- The session mode's child: the window's session without widgets ----

// The session's events as lines on standard output, written by a thread of their own so that no
// session thread waits on the pipe.
class SessionLines final : public SessionEvents {
  public:
    SessionLines() {
        startDetached("session-lines", [this] {
            for (;;) {
                std::string line;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_changed.wait(lock, [this] { return !m_lines.empty(); });
                    line = std::move(m_lines.front());
                    m_lines.pop_front();
                }
                line += "\n";
                for (std::size_t at = 0; at < line.size();) {
                    const ssize_t put = ::write(1, line.data() + at, line.size() - at);
                    if (put <= 0) {
                        return;
                    }
                    at += static_cast<std::size_t>(put);
                }
            }
        });
    }
    void rowAdded(const DeviceRow& row) override {
        say({{"event", "phone"}, {"name", row.name}, {"endpoint", row.endpoint}});
    }
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
    void tokenDisconnected(const std::string&, int, const std::vector<std::string>& endpoints,
                           const std::string&) override {
        say({{"event", "token_disconnected"}, {"endpoints", endpoints}});
    }

  private:
    void say(const json& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(event.dump());
        m_changed.notify_one();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
};

// Waits of 600 s and more last KAVORI_TEST_LONG_WAIT_MS, as in kavori-cli-short-waits.
class ShortLongWaits final : public Clock {
  public:
    ShortLongWaits(std::shared_ptr<Clock> real, milliseconds longWait)
        : m_real(std::move(real)), m_longWait(longWait) {}
    void sleepFor(milliseconds duration) override {
        m_real->sleepFor(duration >= std::chrono::seconds(600) ? m_longWait : duration);
    }
    milliseconds now() const override { return m_real->now(); }

  private:
    const std::shared_ptr<Clock> m_real;
    const milliseconds m_longWait;
};

// --session-child TOKEN-FILE SERVICE-URL ADB-PORT: presses "load" for every "press" line on
// standard input, in the working folder whose ADB/adb points at the private server; ends on
// SIGINT or SIGTERM after the way out a window-less program takes (the endpoints leave adb).
[[noreturn]] void sessionChild(int argc, char** argv) {
    if (argc != 5) {
        std::_Exit(2);
    }
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);  // before any thread: taken below
    prepareProcessLimits();                      // as the window's program does
    new QCoreApplication(argc, argv);            // never deleted: the session's threads outlive it
    auto env = makeSystemEnvironment();
    const char* wait = std::getenv("KAVORI_TEST_LONG_WAIT_MS");
    env->clock = std::make_shared<ShortLongWaits>(
        env->clock, milliseconds(wait != nullptr ? std::atol(wait) : 60000));
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->tokenFile = argv[2];
    env->serviceBaseUrl = argv[3];
    env->adb.program = std::filesystem::absolute("ADB/adb").string();
    env->adb.firstPort = std::atoi(argv[4]);
    env->adb.passPort = true;
    env->killCommand = {"true", {}, {}};
    auto* session = new Session(env, *new SessionLines);
    startDetached("presses", [session] {
        std::string pending;
        char buffer[256];
        for (ssize_t got; (got = ::read(0, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                if (pending.compare(0, end, "press") == 0) {
                    session->pressLoad();
                }
                pending.erase(0, end + 1);
            }
        }
    });
    session->afterPendingPresses([session] {
        session->startAnnouncementPoller();
        session->startExpiryWatcher();
    });
    int signal = 0;
    sigwait(&ends, &signal);
    session->leaveAdb(Deadline(realClock(), std::chrono::seconds(4)));
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--session-child") == 0) {
        sessionChild(argc, argv);
    }
    // Line by line: this process forks, and a child must never inherit lines still to be written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options = parseOptions(argc, argv);
    options.self = std::filesystem::canonical("/proc/self/exe").string();
    int status = 1;
    try {
        status = run(options);
    } catch (const std::exception& error) {
        std::printf("soak: %s\n", error.what());
    }
    std::fflush(stdout);
    std::_Exit(status);
}
