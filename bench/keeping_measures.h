#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device_watch.h"
#include "keeping_rig.h"

// The three measures of the keeping benchmark. Each runs its rounds on the calling thread, prints
// a row per round as it goes and gives its summary rows; each throws std::runtime_error when its
// set-up fails (a figure that is merely slow is printed, not thrown).
namespace kavori::bench {

struct BenchOptions {
    int rounds = 3;
    // Behind the relays of one session each (a token, and a server of its own): the server
    // restart is measured for each, the rest for the first.
    std::vector<int> phones{100, 560};
    std::chrono::seconds outage{20};  // how long a phone stays down
    int pushMib = 20;                 // the far link's push
    int downPhones = 4;               // taken down per path in each outage
    int shellRuns = 20;               // "adb shell echo hi", one after another
    bool restartOnly = false;         // --restart-only: the server restart measure alone
    int connectsAtOnce = 16;          // the bare connect loop's, as many as the tool's connect lane
    // --loop-followers N: N more followers of the server's list while the loop runs, standing in
    // for the tool's own (the benchmark's follower times both).
    int loopFollowers = 0;
};

// One line of the closing table: a figure beside its baseline.
struct SummaryRow {
    std::string what;
    std::string figure;
    std::string baseline;
    std::string ratio;
    std::string goal;
};

// The tool's "Reconnecting ENDPOINT to adb: REASON" lines, noted by the diagnostic tap with the
// time they came.
class ReconnectLines {
  public:
    // Notes `line` when it is a reconnect line. Any thread.
    void note(const std::string& line);
    // When the first reconnect line for a server restart after `mark` came; nothing when none
    // has.
    std::optional<std::chrono::steady_clock::time_point> firstRestartLineSince(
        std::size_t mark) const;
    // A mark for reconnectedSince: the lines noted so far.
    std::size_t mark() const;
    // How many of `endpoints` have a reconnect line for a reason other than a server restart
    // noted after `mark`.
    int reconnectedSince(std::size_t mark, const std::vector<std::string>& endpoints) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;                         // guarded by m_mutex
    std::vector<std::chrono::steady_clock::time_point> m_at;  // each line's, guarded by m_mutex
};

// Whether every one of `endpoints` is listed as "device"; how many are.
bool allDevice(const WatchedList& list, const std::vector<std::string>& endpoints);
std::size_t countDevice(const WatchedList& list, const std::vector<std::string>& endpoints);

// An adb server and the watch on its list.
struct Restart {
    const PrivateAdb& adb;
    const DeviceWatch& watch;
};

// Restarts `tool`'s server (which the session follows) and `loop`'s (which a bare loop of adb
// connects, options.connectsAtOnce at once, fills) once a round; each time, from the server
// answering again to all of `relays` listed as "device". Also prints when the session's first
// reconnect line came (from `lines`), the time it took to hear the new server.
std::vector<SummaryRow> measureServerRestart(const BenchOptions& options, const Restart& tool,
                                             const Restart& loop,
                                             const std::vector<std::string>& relays,
                                             const ReconnectLines& lines);

struct Phone {
    int index = 0;         // the simulator's phone index
    std::string endpoint;  // as adb lists it: the relay's, or the phone's own
};

struct Outage {
    SimChild& sim;
    const DeviceWatch& watch;
    nlohmann::json scenario;  // the scenario without faults
    ReconnectLines& lines;
    const PrivateAdb& adb;       // the server that the direct phones are connected to
    std::vector<Phone> relayed;  // phones behind the session's relays
    std::vector<Phone> direct;   // phones connected to adb directly
};

// Takes every phone of `outage` down together each round, until adb no longer lists them as
// "device" and options.outage has passed, then lifts the fault; times each phone from the lift
// to its endpoint's "device" again.
std::vector<SummaryRow> measurePhoneReturn(const BenchOptions& options, const Outage& outage);

struct FarLink {
    const PrivateAdb& adb;
    std::string relay;   // the session's endpoint for the phone
    std::string direct;  // the phone's own endpoint
    std::string pushFile;
};

// "adb push" of the push file and options.shellRuns "adb shell echo hi", through the relay and
// directly, alternating which goes first each round.
std::vector<SummaryRow> measureFarLink(const BenchOptions& options, const FarLink& link);

}  // namespace kavori::bench
