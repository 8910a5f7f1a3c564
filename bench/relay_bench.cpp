// Measures kavori's relay against a direct loopback connection and against socat as a peer
// relay: bulk throughput, round-trip latency of single-write and adb-style split messages, and a
// group of many phones (set-up time, resident memory per open pair, every pair working).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/resource_limits.h"
#include "bench_support.h"
#include "net/host_resolver.h"
#include "relay/free_port.h"
#include "relay/relay_group.h"

namespace kavori::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// parseOptions fills this for the parent process; the relay-host child gets its endpoints as plain
// arguments instead.
struct Options {
    std::uint64_t bulkMiB = 1024;
    int messages = 10000;
    int phones = 1000;
    // argv[0], run again with "relay-host" to start the relay as a child.
    std::string self;
};

// The relay side of the benchmark, run as a child process so that its memory is its own:
// one relay group whose records all lead to the endpoints given. Prints "DEVICE <endpoint>" per
// row and "SETUP_US <microseconds>" once the last row is in, then serves until killed.
int runRelayHost(const std::vector<std::string>& endpoints) {
    prepareProcessLimits();  // as the programs do
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        // The endpoint sits in the fifth place of a record and the index in the first; the other
        // values are fillers, the same for each record.
        records.push_back({i, "01", "Bench", "Phone", endpoints[i], "e", "s"});
    }
    const auto result = rentalRecordsOf(LookupResult::fromDocument({{"data", records}}));
    FixedAddressResolver resolver("127.0.0.1");
    SystemClock clock;
    // Taken after the records are built and parsed, so SETUP_US covers the group's set-up alone.
    const auto started = SteadyClock::now();
    std::size_t rows = 0;
    RelayHooks hooks;
    hooks.appendRow = [&](const std::string&, const std::string& device, const nlohmann::json&,
                          const nlohmann::json&) {
        // Written before the count is checked, so by the time SETUP_US appears each row's DEVICE
        // line has gone out. relayPhones waits for the two in that order.
        writeDiagnostic("DEVICE " + device);
        if (++rows == endpoints.size()) {
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started);
            writeDiagnostic("SETUP_US " + std::to_string(took.count()));
        }
    };
    // The hook holds references to locals of this function, which stay alive because the call
    // keeps this frame open while the group serves.
    runRelayGroup(*result, resolver, clock, hooks);
    return 1;  // the group only returns when it failed
}

int portOf(const std::string& endpoint) {
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// One way to reach the servers: the ports that lead to the sink, echo and split servers.
struct Path {
    // Shown only in the progress line; the table's columns go by the path's position in the array.
    std::string name;
    int sink = 0;
    int echo = 0;
    int split = 0;
};

// Times in microseconds. With a count of 0 both percentiles stay 0.
struct Latency {
    double p50 = 0;
    double p99 = 0;
    int count = 0;
};

// Sends `bytes` over one connection and stops the clock when the sink's single byte comes back, so
// data still waiting in socket buffers or in a relay is not taken as delivered. runBenchmark
// builds the sink with the same byte count; keep the two equal. Connecting is not timed.
double bulkMiBPerSecond(int port, std::uint64_t bytes) {
    Socket client = connectClient(port);
    std::vector<char> chunk(1 << 16, 'b');
    const auto start = SteadyClock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
        // The last piece is cut to what remains: 100,000 bytes go out as 65,536 and then 34,464.
        sendAll(client, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - sent));
    }
    char ack;
    readExactly(client, &ack, 1);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

// Round trips of one message; gives up measuring after `budget` (a Nagle stall costs tens of
// milliseconds per exchange) and reports how many it measured.
Latency roundTrips(int port, bool split, int messages, std::chrono::seconds budget) {
    Socket client = connectClient(port);
    char message[kHeaderSize + kMessageSize];
    std::memset(message, 'm', sizeof message);
    auto exchange = [&] {
        if (split) {
            sendAll(client, message, kHeaderSize);
            // Two small writes in a row are what Nagle's algorithm can delay: where it is on, the
            // second may be held until the first is acknowledged. Joining them into one write
            // would hide the effect this case measures.
            sendAll(client, message + kHeaderSize, kMessageSize);
            // The reply lands in the same buffer and is sent again next time. Its length matters
            // here; its content is not compared.
            readExactly(client, message, kHeaderSize + kMessageSize);
        } else {
            sendAll(client, message, kMessageSize);
            readExactly(client, message, kMessageSize);
        }
    };
    const auto deadline = SteadyClock::now() + budget;
    // Up to 200 unrecorded exchanges warm the path up. They use the same deadline: at 40 ms each
    // they take 8 s of a 20 s budget, which leaves room for about 300 samples.
    for (int i = 0; i < 200 && SteadyClock::now() < deadline; ++i) {
        exchange();
    }
    std::vector<double> micros;
    while (static_cast<int>(micros.size()) < messages && SteadyClock::now() < deadline) {
        const auto start = SteadyClock::now();
        exchange();
        micros.push_back(
            std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    Latency latency;
    latency.count = static_cast<int>(micros.size());
    if (!micros.empty()) {
        // Indexes into the sorted samples: 10,000 of them give micros[5000] and micros[9900], and
        // a single one serves as both.
        latency.p50 = micros[micros.size() / 2];
        latency.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    return latency;
}

// Many phones behind one path: opens one pair per port, all at once, with a round trip each,
// then a second round trip on every pair while all are open. Gives the number that worked.
int openPairs(const std::vector<int>& ports, std::vector<Socket>& pairs) {
    char message[kMessageSize];
    std::memset(message, 'p', sizeof message);
    for (int port : ports) {
        pairs.push_back(connectClient(port));
        sendAll(pairs.back(), message, sizeof message);
        readExactly(pairs.back(), message, sizeof message);
    }
    int working = 0;
    for (const auto& pair : pairs) {
        try {
            sendAll(pair, message, sizeof message);
            readExactly(pair, message, sizeof message);
            ++working;
        } catch (const std::exception&) {
        }
    }
    return working;
}

// A figure left unset is printed as "-".
struct PhonesFigures {
    std::optional<double> setUpMs;
    std::optional<double> kibPerPair;
    int working = 0;
};

// Runs a fresh relay host with one record per phone, all leading to the same echo server, so the
// pairs differ only in the relay port they enter by.
PhonesFigures relayPhones(const Options& options, const std::string& echoEndpoint) {
    std::vector<std::string> argv = {options.self, "relay-host"};
    argv.insert(argv.end(), options.phones, echoEndpoint);
    ChildProcess host(argv);
    PhonesFigures figures;
    // The host reports microseconds: 250000 becomes 250 ms. This wait has the long limit because
    // it spans the whole set-up; the DEVICE lines are already written when it ends.
    figures.setUpMs =
        std::stod(host.waitForLines("SETUP_US ", 1, std::chrono::seconds(300))[0]) / 1000;
    std::vector<int> ports;
    for (const auto& device :
         host.waitForLines("DEVICE ", options.phones, std::chrono::seconds(10))) {
        ports.push_back(portOf(device));
    }
    // Read after the set-up and before the first pair, so the difference below is the cost of open
    // pairs and not of the group itself.
    const long before = residentKiB(host.pid());
    std::vector<Socket> pairs;
    figures.working = openPairs(ports, pairs);
    figures.kibPerPair = static_cast<double>(residentKiB(host.pid()) - before) / options.phones;
    return figures;
}

// Starts one socat per port and returns once each port listens. The returned vector owns the
// processes, so the caller must hold it as long as it needs them.
std::vector<std::unique_ptr<ChildProcess>> startSocats(const std::vector<int>& ports, int target) {
    std::vector<std::unique_ptr<ChildProcess>> socats;
    for (int port : ports) {
        socats.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "socat",
                "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
                "TCP:127.0.0.1:" + std::to_string(target)},
            false));
    }
    // Waiting in a second loop lets all the processes start side by side. The 60 s limit starts
    // anew for each port.
    for (int port : ports) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
        while (!listening(port)) {
            if (SteadyClock::now() > deadline) {
                throw std::runtime_error("socat did not listen on " + std::to_string(port));
            }
            makeSystemClock()->sleepFor(std::chrono::milliseconds(1));
        }
    }
    return socats;
}

PhonesFigures socatPhones(const Options& options, int echoPort) {
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < options.phones) {
        const int port = findFreePort();
        // A found port is not held open here, so the same number can come up again; a repeat is
        // dropped and another is asked for.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
        }
    }
    PhonesFigures figures;
    // The search for ports is over by now and stays out of the set-up time.
    const auto start = SteadyClock::now();
    auto socats = startSocats(ports, echoPort);
    figures.setUpMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::vector<pid_t> pids;
    for (const auto& socat : socats) {
        pids.push_back(socat->pid());
    }
    // With "fork", socat serves each connection in a child process of its own. The pids are the
    // listeners', so their families have to be read to include what the pairs add.
    const long before = residentKiBOfFamily(pids);
    std::vector<Socket> pairs;
    figures.working = openPairs(ports, pairs);
    figures.kibPerPair = static_cast<double>(residentKiBOfFamily(pids) - before) / options.phones;
    return figures;
}

std::string cell(std::optional<double> value, int decimals = 1) {
    if (!value) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Gives nothing when a side is missing or the divisor is 0, as a percentile is when no round trip
// was measured; cell then prints "-".
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b == 0) {
        return std::nullopt;
    }
    return *a / *b;
}

// The column widths match the header that printTable writes; change both together.
void printRow(const std::string& figure, std::optional<double> direct, std::optional<double> relay,
              std::optional<double> socat) {
    std::printf("%-40s %11s %11s %11s %13s %13s %12s\n", figure.c_str(), cell(direct).c_str(),
                cell(relay).c_str(), cell(socat).c_str(), cell(ratio(relay, direct), 2).c_str(),
                cell(ratio(socat, direct), 2).c_str(), cell(ratio(relay, socat), 2).c_str());
}

// Reads name and value pairs. An unknown name throws, which main reports before it exits with 1.
Options parseOptions(int argc, char** argv) {
    Options options;
    options.self = argv[0];
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--bulk-mib") {
            options.bulkMiB = static_cast<std::uint64_t>(value);
        } else if (name == "--messages") {
            options.messages = static_cast<int>(value);
        } else if (name == "--phones") {
            options.phones = static_cast<int>(value);
        } else {
            throw std::runtime_error("unknown option " + name);
        }
    }
    return options;
}

// The figures of one path.
struct PathFigures {
    std::optional<double> bulk;
    Latency single;
    Latency split;
};

// The bulk runs come first, then single messages to the echo server and split ones to the split
// server. A path that stalls on split messages ends after 20 s with a lower count, which
// printTable shows under the table.
PathFigures measurePath(const Path& path, const Options& options) {
    std::fprintf(stderr, "measuring %s...\n", path.name.c_str());
    PathFigures figures;
    // The median of three transfers: the machine is shared, one run can be unlucky.
    double runs[3];
    for (double& run : runs) {
        run = bulkMiBPerSecond(path.sink, options.bulkMiB << 20);
    }
    std::sort(runs, runs + 3);
    figures.bulk = runs[1];
    figures.single = roundTrips(path.echo, false, options.messages, std::chrono::seconds(60));
    figures.split = roundTrips(path.split, true, options.messages, std::chrono::seconds(20));
    return figures;
}

// `f` is in the order of the paths in runBenchmark: direct, relay, socat.
void printTable(const Options& options, const PathFigures (&f)[3], const PhonesFigures& relay,
                const PhonesFigures& socat, int directWorking) {
    std::printf("\n%-40s %11s %11s %11s %13s %13s %12s\n", "figure", "direct", "relay", "socat",
                "relay/direct", "socat/direct", "relay/socat");
    printRow("bulk MiB/s, median of 3 x " + std::to_string(options.bulkMiB) + " MiB", f[0].bulk,
             f[1].bulk, f[2].bulk);
    printRow("64-byte round trip p50, us", f[0].single.p50, f[1].single.p50, f[2].single.p50);
    printRow("64-byte round trip p99, us", f[0].single.p99, f[1].single.p99, f[2].single.p99);
    // The sizes in these labels are plain text and have to follow kHeaderSize and kMessageSize.
    printRow("24+64-byte split round trip p50, us", f[0].split.p50, f[1].split.p50, f[2].split.p50);
    printRow("24+64-byte split round trip p99, us", f[0].split.p99, f[1].split.p99, f[2].split.p99);
    // The direct path has no relay to set up, so its cell and the ratios to it print as "-".
    printRow(std::to_string(options.phones) + " phones set-up, ms", std::nullopt, relay.setUpMs,
             socat.setUpMs);
    printRow("resident memory per open pair, KiB", std::nullopt, relay.kibPerPair,
             socat.kibPerPair);
    printRow("pairs working, of " + std::to_string(options.phones), directWorking, relay.working,
             socat.working);
    std::printf("\nround trips measured: direct %d/%d, relay %d/%d, socat %d/%d (single/split)\n",
                f[0].single.count, f[0].split.count, f[1].single.count, f[1].split.count,
                f[2].single.count, f[2].split.count);
    std::printf("round-trip overhead over direct (p50): relay %.1f us, socat %.1f us\n",
                f[1].single.p50 - f[0].single.p50, f[2].single.p50 - f[0].single.p50);
}

// The open-file limit is raised first because this process later holds a socket for every phone.
// The paths are then measured one after another, so that they do not compete with each other.
int runBenchmark(const Options& options) {
    std::printf("open-file limit: %ld\n", raiseOpenFileLimit());
    BenchServer sink(ServerKind::Sink, options.bulkMiB << 20);
    BenchServer echo(ServerKind::Echo);
    BenchServer split(ServerKind::Split);

    // The endpoints are passed in the order sink, echo, split, and the DEVICE lines are read back
    // in that order to fill the relay's path. Changing one order means changing the other.
    ChildProcess relayHost(
        {options.self, "relay-host", sink.endpoint(), echo.endpoint(), split.endpoint()});
    const auto devices = relayHost.waitForLines("DEVICE ", 3, std::chrono::seconds(30));
    std::vector<int> socatPorts = {findFreePort(), findFreePort(), findFreePort()};
    std::vector<std::unique_ptr<ChildProcess>> socatPaths;
    for (std::size_t i = 0; i < socatPorts.size(); ++i) {
        const int target = i == 0 ? sink.port() : i == 1 ? echo.port() : split.port();
        // The helper returns a temporary vector; moving its one element out keeps that socat
        // running after the vector is gone.
        socatPaths.push_back(std::move(startSocats({socatPorts[i]}, target)[0]));
    }
    const Path paths[] = {
        {"direct", sink.port(), echo.port(), split.port()},
        {"relay", portOf(devices[0]), portOf(devices[1]), portOf(devices[2])},
        {"socat", socatPorts[0], socatPorts[1], socatPorts[2]},
    };
    PathFigures figures[3];
    for (int i = 0; i < 3; ++i) {
        figures[i] = measurePath(paths[i], options);
    }
    std::fprintf(stderr, "opening %d phones behind the relay...\n", options.phones);
    const PhonesFigures relay = relayPhones(options, echo.endpoint());
    std::fprintf(stderr, "opening %d phones behind socat...\n", options.phones);
    const PhonesFigures socat = socatPhones(options, echo.port());
    std::vector<Socket> directPairs;
    // The parentheses make a vector of `phones` copies of the echo port, so each direct pair
    // connects to the same server.
    const int directWorking = openPairs(std::vector<int>(options.phones, echo.port()), directPairs);
    printTable(options, figures, relay, socat, directWorking);
    return 0;
}

}  // namespace
}  // namespace kavori::bench

int main(int argc, char** argv) {
    // Writing to a closed connection then fails with an error, which openPairs can count as a pair
    // that does not work, where the signal would end the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        // The child's side of relayPhones and runBenchmark: the arguments after "relay-host" are
        // the endpoints, one record each.
        if (argc >= 2 && std::string(argv[1]) == "relay-host") {
            return kavori::bench::runRelayHost(std::vector<std::string>(argv + 2, argv + argc));
        }
        const int status = kavori::bench::runBenchmark(kavori::bench::parseOptions(argc, argv));
        // std::_Exit does not flush stdio, so the table could be lost without this when the output
        // goes to a file or a pipe.
        std::fflush(stdout);
        std::_Exit(status);  // server threads are still running
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay benchmark: %s\n", error.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
}
