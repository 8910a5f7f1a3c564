// kavori-cli's status server with 2,000 phones: how long each page takes over loopback HTTP,
// against a page of a few bytes from the same server (the baseline: a connection, a request and
// an answer), and how long the session's updates wait on the status while the pages are read
// without a pause, against the same updates with no reader. Run by scripts/bench-status, never by
// CTest.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/fleet_status.h"
#include "cli/status_server.h"
#include "figures.h"
#include "net/http_get_server.h"

namespace {

using namespace kavori;
using Steady = std::chrono::steady_clock;

// Must stay in step with fill: the rows spread over ports 5037 + i / 620, so 2,000 phones end at
// 5037 + 1999 / 620 = 5040, the last port main gives FleetStatus.
constexpr int kPhones = 2000;
constexpr int kRequests = 60;
// The bound on the slowest answer of a page, not on its median.
constexpr double kGoalMs = 50;

double msSince(Steady::time_point began) {
    return std::chrono::duration<double, std::milli>(Steady::now() - began).count();
}

// Both fill and updateWaits build their keys here, so the timed updates name phones the table
// already holds. Index 0 gives port 10000 and index 1999 gives 11999.
std::string endpointOf(int index) {
    return "192.168.1.20:" + std::to_string(10000 + index);
}

void fill(cli::FleetStatus& status) {
    for (int i = 0; i < kPhones; ++i) {
        DeviceRow row;
        row.name = "Samsung-Galaxy A52 5G-" + std::to_string(i);
        row.endpoint = endpointOf(i);
        row.expiry = "2027-02-01 23:59:59";
        row.status = "Đang thuê";
        row.token = "customer-token-" + std::to_string(i / 100);
        row.line = i / 100 + 1;
        row.adbPort = 5037 + i / 620;
        status.phoneAdded(row);
        // One phone in 50 starts offline, 40 of the 2,000.
        status.adbState(row.endpoint, row.adbPort, i % 50 == 0 ? "offline" : "device");
        if (i % 7 == 0) {
            status.reconnected(row.endpoint, "its phone answers again");
        }
    }
    // One lookup for each of the 20 token lines used above.
    for (int line = 0; line < kPhones / 100; ++line) {
        status.lookedUp("phones");
    }
}

struct Figure {
    double median = 0;
    double longest = 0;
    std::size_t bytes = 0;
};

// Requests run one after another. An HTTP error status still counts as an answer, which lets main
// time a 404; only a request with no reply ends the program, with status 1.
Figure timePage(int port, const char* path) {
    std::vector<double> took;
    std::size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
        // A fresh client each time, so that Get has to open a connection and its cost falls inside
        // the timed span.
        httplib::Client client("127.0.0.1", port);
        const Steady::time_point began = Steady::now();
        const auto reply = client.Get(path);
        took.push_back(msSince(began));
        if (!reply) {
            std::fprintf(stderr, "no answer for %s\n", path);
            std::exit(1);
        }
        bytes = reply->body.size();
    }
    return {bench::median(took), *std::max_element(took.begin(), took.end()), bytes};
}

// The longest and the median wait of `count` state updates, with readers reading /phones all along
// when `readers` is set.
std::pair<double, double> updateWaits(cli::FleetStatus& status, int port, bool readers) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> reading;
    if (readers) {
        for (int r = 0; r < 2; ++r) {
            reading.emplace_back([&] {
                while (!stop.load()) {
                    httplib::Client client("127.0.0.1", port);
                    client.Get("/phones");
                }
            });
        }
        // Gives the readers time to be under way before the first update is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<double> waits;
    for (int i = 0; i < 20000; ++i) {
        const std::string endpoint = endpointOf(i % kPhones);
        const Steady::time_point began = Steady::now();
        status.adbState(endpoint, 5037, i % 2 == 0 ? "offline" : "device");
        waits.push_back(msSince(began));
        // The pause falls outside the timed span and spreads the updates over more of the readers'
        // requests.
        if (i % 100 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Each reader finishes the request it is in before it sees the flag. The joins must come
    // before the return, since the threads use this function's locals by reference.
    stop.store(true);
    for (auto& thread : reading) {
        thread.join();
    }
    std::sort(waits.begin(), waits.end());
    // Longest first, then the 99th percentile: of 20,000 sorted waits, index 19800, with 199
    // entries after it.
    return {waits.back(), waits[waits.size() * 99 / 100]};
}

}  // namespace

int main() {
    auto* status = new cli::FleetStatus({5037, 5038, 5039, 5040});
    fill(*status);
    // Port 0 lets the system pick a free port, which is read back once the server has started.
    auto* server = new HttpGetServer("127.0.0.1", 0, cli::statusRoutes(*status, "1.0.0"));
    if (!server->start()) {
        return 1;
    }
    const int port = server->port();
    std::printf(
        "status server with %d phones, %d requests per page, each on a connection of its "
        "own\n",
        kPhones, kRequests);
    const Figure baseline = timePage(port, "/none");
    std::printf("%-10s %10s %10s %12s %16s\n", "page", "median ms", "longest ms", "bytes",
                "median / baseline");
    std::printf("%-10s %10.3f %10.3f %12zu %16s\n", "(404)", baseline.median, baseline.longest,
                baseline.bytes, "1.00");
    bool met = true;
    for (const char* path : {"/", "/phones", "/metrics"}) {
        const Figure figure = timePage(port, path);
        std::printf("%-10s %10.3f %10.3f %12zu %16.2f\n", path, figure.median, figure.longest,
                    figure.bytes, figure.median / baseline.median);
        // One answer over the goal among a page's 60 is enough to miss it; the baseline does not
        // count.
        met = met && figure.longest <= kGoalMs;
    }
    std::printf("goal: every answer within %.0f ms at %d phones: %s\n", kGoalMs, kPhones,
                met ? "met" : "NOT met");
    // The quiet run comes first as the yardstick for the busy one, and both follow the page
    // timings because they change the phones' states.
    const auto [quietLongest, quietP99] = updateWaits(*status, port, false);
    const auto [busyLongest, busyP99] = updateWaits(*status, port, true);
    std::printf(
        "a state update's wait on the status (20,000 updates): no reader p99 %.4f ms, "
        "longest %.3f ms; two readers of /phones without a pause p99 %.4f ms, longest "
        "%.3f ms (%.1f x the quiet longest)\n",
        quietP99, quietLongest, busyP99, busyLongest, busyLongest / quietLongest);
    // _Exit does not flush stdio, so without this buffered figures could be lost. It also skips
    // destructors, so the status and server stay in place while the server may still run.
    std::fflush(stdout);
    std::_Exit(met ? 0 : 3);
}
