#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "base/clock.h"

namespace kavori {

// Where an endpoint stands in the order in which endpoints get room in adb: press, then token
// line, then record.
struct EndpointPlace {
    std::uint64_t press = 0;
    int line = 0;
    int record = 0;
};

// What the keeper asks of the rest of the tool. Each call must return soon (queue, not run).
struct AdbKeeperHooks {
    // Queues "adb connect ENDPOINT" / "adb disconnect ENDPOINT".
    std::function<void(const std::string& endpoint)> connect;
    std::function<void(const std::string& endpoint)> disconnect;
    // A plain TCP connect to a phone's remote endpoint, closed again at once; blocks at most a
    // few seconds. True when it was accepted.
    std::function<bool(const std::string& host, int port)> probe;
    // Optional: an endpoint is connected again, or at last, and why (the text of its line:
    // "the adb server restarted", "room in adb freed up", ...).
    std::function<void(const std::string& endpoint, const std::string& reason)> reconnecting;
    // Optional: every line of a press is set up; `leftOut` are its endpoints left out for the
    // limit, in order.
    std::function<void(std::uint64_t press, const std::vector<std::string>& leftOut)> pressSetUp;
};

// Keeps the tool's endpoints in the adb server it uses. It learns the server's device list from
// a tracker (serverAnswered, listChanged, serverLost), the phone-side failures from the relays
// and the disconnects the tool runs itself, and from these:
//  - gives endpoints room in the server up to `deviceLimit` devices in all, in press, token-line
//    and record order; the rest are left out until room frees up;
//  - connects every endpoint again once a server answers after one went away (server restart),
//    except those taken out and those of a disconnected token; a server that went away while it
//    held nearly its limit is healed at most once in 10 minutes;
//  - probes the phone of an endpoint whose phone path failed while it was in adb, 5 s, 10 s,
//    20 s, then every 30 s, and connects it again once the phone answers (disconnecting it first
//    when adb kept it offline for more than 90 s meanwhile);
//  - never connects an endpoint again that someone took out of a healthy list (it left while the
//    server kept answering and its relay saw no phone-side failure in the 5 s before; it is kept
//    again when it comes back), one of a token that the tool disconnected, or anything once the
//    tool started closing.
// One line per (re)connect names its reason. Every member may be called from any thread; none
// blocks on the network or a child (probes run on threads of their own, waiting on `clock`).
class AdbKeeper {
  public:
    AdbKeeper(Clock& clock, int deviceLimit, AdbKeeperHooks hooks);
    AdbKeeper(const AdbKeeper&) = delete;
    AdbKeeper& operator=(const AdbKeeper&) = delete;

    // A press begins with `lines` token lines; returns its number (1, 2, ...). Turns keeping on
    // again after a close.
    std::uint64_t beginPress(int lines);
    // A relay group set up an endpoint: it is connected now if it has room (and every earlier line
    // of its press is set up), else once room frees up.
    void addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                     const std::string& remoteHost, int remotePort);
    // One line of a press is set up (its group set up, failed, or it had none). Once every line
    // is, one line says how many of the press's endpoints go to adb and which were left out.
    void lineSetUp(std::uint64_t press, int line);

    // The relay of `endpoint` saw its phone side fail.
    void phoneFailed(const std::string& endpoint);
    // The tool itself disconnects `endpoint` (a token the service no longer accepts): it is never
    // connected again.
    void disconnectedByTool(const std::string& endpoint);
    // The tool is closing: nothing is connected again from now on, and every endpoint known so
    // far stays out for good (the close disconnects them all). A later press turns keeping on.
    void stop();

    // The tracker's reports.
    void serverAnswered();
    void listChanged(const std::vector<TrackedDevice>& devices);
    void serverLost();

    // The endpoints left out for the limit, in order.
    std::vector<std::string> leftOut() const;
    // The devices listed in the server that are not the tool's.
    int others() const;
    // Whether the phone of `endpoint` is being probed.
    bool probing(const std::string& endpoint) const;

  private:
    struct Endpoint;
    // Whether each token line of a press is set up, by line.
    using Press = std::vector<bool>;
    using Order = std::tuple<std::uint64_t, int, int>;

    std::shared_ptr<Endpoint> find(const std::string& endpoint) const;
    int roomLeft() const;
    bool placeSetUp(const EndpointPlace& place) const;
    void fill(std::vector<std::function<void()>>& actions);
    void heal(std::vector<std::function<void()>>& actions);
    void pressLine(std::uint64_t press, std::vector<std::function<void()>>& actions) const;
    void announce(const std::string& endpoint, const std::string& text,
                  const std::string& reason) const;
    void startProbing(const std::shared_ptr<Endpoint>& endpoint);
    void probeLoop(std::shared_ptr<Endpoint> endpoint, std::uint64_t generation);
    std::chrono::milliseconds now() const { return m_clock.now(); }

    Clock& m_clock;
    const int m_deviceLimit;
    const AdbKeeperHooks m_hooks;

    mutable std::mutex m_mutex;
    bool m_keeping = true;                                          // guarded by m_mutex
    std::uint64_t m_generation = 0;                                 // guarded by m_mutex
    std::uint64_t m_presses = 0;                                    // guarded by m_mutex
    std::map<std::uint64_t, Press> m_pressState;                    // guarded by m_mutex
    std::map<std::string, std::shared_ptr<Endpoint>> m_byEndpoint;  // guarded by m_mutex
    std::map<Order, std::shared_ptr<Endpoint>> m_inOrder;           // guarded by m_mutex
    bool m_serverUp = false;                                        // guarded by m_mutex
    bool m_healDue = false;        // guarded by m_mutex: a server went away since
    bool m_lostNearLimit = false;  // guarded by m_mutex: ... while near its limit
    std::optional<std::chrono::milliseconds> m_lastLimitHeal;  // guarded by m_mutex
    int m_others = 0;       // guarded by m_mutex: listed devices that are not the tool's
    int m_listedCount = 0;  // guarded by m_mutex: every device listed
};

}  // namespace kavori
