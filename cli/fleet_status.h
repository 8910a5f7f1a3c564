#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "relay/relay_traffic.h"
#include "service/lookup_result.h"
#include "session/admission_order.h"
#include "session/session_events.h"

namespace kavori::cli {

// One endpoint as the status page shows it.
struct FleetPhone {
    std::string token;  // masked
    int line = 0;
    std::string name;
    std::string endpoint;
    int adbPort = 0;
    std::string adbState = "absent";  // adb's word, "absent" while it does not list it
    std::string leftOut;              // "device_count", "listing_size", or empty
    std::string expiry;
    std::string status;
    std::uint64_t reconnects = 0;
    std::int64_t changedAtMs = 0;  // when it was set up, or its adb state last changed (Unix ms)
};

// Everything the status server shows, as one copy taken at one moment.
struct FleetSnapshot {
    std::vector<FleetPhone> phones;                   // in the order they were set up
    std::map<std::string, std::uint64_t> lookups;     // by result: phones, none, refused, ...
    std::map<std::string, std::uint64_t> reconnects;  // by reason's short name
    std::vector<int> adbPorts;                        // every server the run spreads over
    RelayTraffic traffic;
};

// What a run knows of its phones, kept for kavori-cli's status server: fed with the session's
// events, read as snapshots. Each update and each snapshot holds one lock for as long as a copy
// takes, so that a request never holds a relay or the session for longer. Any thread.
class FleetStatus {
  public:
    explicit FleetStatus(std::vector<int> adbPorts) : m_adbPorts(std::move(adbPorts)) {}

    void phoneAdded(const DeviceRow& row);
    void lookedUp(const char* result);
    void leftOut(const std::vector<std::string>& endpoints, LeftOutReason reason);
    void moved(const std::string& endpoint, int toPort);
    void adbState(const std::string& endpoint, int adbPort, const std::string& state);
    void reconnected(const std::string& endpoint, const std::string& reason);

    FleetSnapshot snapshot() const;

  private:
    FleetPhone* findLocked(const std::string& endpoint) REQUIRES(m_mutex);

    const std::vector<int> m_adbPorts;
    mutable Mutex m_mutex;
    std::vector<FleetPhone> m_phones GUARDED_BY(m_mutex);
    std::unordered_map<std::string, std::size_t> m_byEndpoint GUARDED_BY(m_mutex);
    // Told before its phone's row (an adb state, a left-out list): kept for it.
    std::unordered_map<std::string, FleetPhone> m_early GUARDED_BY(m_mutex);
    std::map<std::string, std::uint64_t> m_lookups GUARDED_BY(m_mutex);
    std::map<std::string, std::uint64_t> m_reconnects GUARDED_BY(m_mutex);
};

// The short name of a reconnect's reason, for a metric's label: room_freed, server_restarted,
// phone_answers, offline_too_long, or other.
std::string reconnectReasonName(const std::string& reason);

// The pages of the status server, each from one snapshot.
// {"v":1,"phones":[{...}]}: by token line (within a line as they were set up), every endpoint with
// its masked token, line, name, endpoint, adb port, adb state, why it is left out (null when it is
// not), expiry, status, reconnects and when its state last changed (ISO 8601, UTC, with
// milliseconds).
std::string phonesJson(const FleetSnapshot& snapshot);
// The figures in Prometheus' text format (version 0.0.4).
std::string metricsText(const FleetSnapshot& snapshot, const std::string& version);

}  // namespace kavori::cli
