/*
 * Keeps a record per phone of what the run reports about it, and writes the whole as a JSON page
 * or as metrics text. Reports find their phone by endpoint under one mutex. One that arrives
 * before phoneAdded goes to an early record, which phoneAdded then takes over, so nothing is lost
 * when threads report in another order. The two writers work on a snapshot, a copy, so building a
 * long text holds up no reporting thread. Early records are not part of a snapshot.
 */
#include "cli/fleet_status.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "service/token_mask.h"
#include "session/adb_keeper.h"

namespace kavori::cli {
namespace {

// Wall-clock time rather than a steady clock, since the value is shown as a date.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits the time into whole seconds for the calendar and a rest for the fraction: 1500 gives
// 1970-01-01T00:00:01.500Z. Expects no negative value, whose rest would carry a minus sign.
std::string isoTime(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
#ifdef _WIN32
    // The two platforms' functions take their arguments in opposite order; both fill the caller's
    // own struct, so threads share no buffer.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// The names must match those metricsText lists for its left-out family, or a reason would show up
// beside a zero sample meant for it.
const char* leftOutName(LeftOutReason reason) {
    return reason == LeftOutReason::ListingSize ? "listing_size" : "device_count";
}

// A label's value as the text format writes it: backslash, quote and line feed escaped.
std::string labelValue(const std::string& text) {
    // One pass over the input, so a backslash added here is never escaped again: a"b becomes a\"b.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// One metric family: its HELP and TYPE lines, then one sample per labelled value.
class Family {
  public:
    // Writes the header lines at once into the caller's string, so a family's samples must all
    // follow before the next family is constructed.
    Family(std::string& out, const char* name, const char* type, const char* help)
        : m_out(out), m_name(name) {
        m_out += std::string("# HELP ") + name + " " + help + "\n";
        m_out += std::string("# TYPE ") + name + " " + type + "\n";
    }
    void sample(std::uint64_t value) { m_out += m_name + " " + std::to_string(value) + "\n"; }
    void sample(const char* label, const std::string& labelText, std::uint64_t value) {
        m_out += m_name + "{" + label + "=\"" + labelValue(labelText) + "\"} " +
                 std::to_string(value) + "\n";
    }

  private:
    std::string& m_out;
    const std::string m_name;
};

// Counts by name, with every name of `always` present (at 0 when none was counted).
std::map<std::string, std::uint64_t> withEvery(std::map<std::string, std::uint64_t> counts,
                                               std::initializer_list<const char*> always) {
    for (const char* name : always) {
        // emplace leaves a name that was already counted alone: {offline: 2} with device, offline
        // and absent gives absent 0, device 0, offline 2. Names outside the list stay too.
        counts.emplace(name, 0);
    }
    return counts;
}

}  // namespace

// The caller holds m_mutex and uses the pointer only under that same lock, since phoneAdded moves
// early records and adds to m_phones. Never null: an unknown endpoint gets an early record.
FleetPhone* FleetStatus::findLocked(const std::string& endpoint) {
    const auto found = m_byEndpoint.find(endpoint);
    if (found != m_byEndpoint.end()) {
        return &m_phones[found->second];
    }
    FleetPhone& early = m_early[endpoint];
    early.endpoint = endpoint;
    return &early;
}

void FleetStatus::phoneAdded(const DeviceRow& row) {
    MutexLock lock(m_mutex);
    FleetPhone phone;
    const auto early = m_early.find(row.endpoint);
    if (early != m_early.end()) {
        phone = std::move(early->second);
        m_early.erase(early);
    }
    phone.token = maskToken(row.token);
    phone.line = row.line;
    phone.name = row.name;
    phone.endpoint = row.endpoint;
    // A port already set came from an early move or adb state and is newer than the row's, so it
    // stays.
    if (phone.adbPort == 0) {
        phone.adbPort = row.adbPort;
    }
    phone.expiry = row.expiry;
    phone.status = row.status;
    // Zero means that no early adb state set a time; the phone's history then starts now.
    if (phone.changedAtMs == 0) {
        phone.changedAtMs = nowMs();
    }
    // Taken before the push_back, the size is the index the new phone will get: with two phones
    // held, it is 2.
    m_byEndpoint[row.endpoint] = m_phones.size();
    m_phones.push_back(std::move(phone));
}

void FleetStatus::lookedUp(const char* result) {
    MutexLock lock(m_mutex);
    ++m_lookups[result];
}

void FleetStatus::leftOut(const std::vector<std::string>& endpoints, LeftOutReason reason) {
    MutexLock lock(m_mutex);
    for (const std::string& endpoint : endpoints) {
        findLocked(endpoint)->leftOut = leftOutName(reason);
    }
}

void FleetStatus::moved(const std::string& endpoint, int toPort) {
    MutexLock lock(m_mutex);
    FleetPhone* phone = findLocked(endpoint);
    phone->adbPort = toPort;
    // metricsText counts a phone as placed only while this is empty, so clearing it makes the
    // phone count under its new port.
    phone->leftOut.clear();
}

void FleetStatus::adbState(const std::string& endpoint, int adbPort, const std::string& state) {
    // Read before the lock, so that waiting for it does not make the change look later than it
    // was.
    const std::int64_t at = nowMs();
    MutexLock lock(m_mutex);
    FleetPhone* phone = findLocked(endpoint);
    // An absent phone keeps its last port and its left-out mark: not being listed says nothing
    // about where it belongs.
    if (state != "absent") {
        phone->adbPort = adbPort;  // the server that lists it, which had room for it
        phone->leftOut.clear();
    }
    // Only a real change moves the time, so repeated reports of "offline" leave it at the moment
    // the phone went offline.
    if (phone->adbState != state) {
        phone->adbState = state;
        phone->changedAtMs = at;
    }
}

void FleetStatus::reconnected(const std::string& endpoint, const std::string& reason) {
    MutexLock lock(m_mutex);
    FleetPhone* phone = findLocked(endpoint);
    ++phone->reconnects;
    // Connected at last once room freed up: no longer left out.
    if (reason == reconnect_reason::kRoomFreed) {
        phone->leftOut.clear();
    }
    // Counted for the run under the short label name, while the phone's own count above ignores
    // the reason.
    ++m_reconnects[reconnectReasonName(reason)];
}

FleetSnapshot FleetStatus::snapshot() const {
    FleetSnapshot snapshot;
    {
        MutexLock lock(m_mutex);
        snapshot.phones = m_phones;
        snapshot.lookups = m_lookups;
        snapshot.reconnects = m_reconnects;
    }
    // Read after the lock is released, so the traffic numbers may be slightly newer than the
    // phones beside them.
    snapshot.adbPorts = m_adbPorts;
    snapshot.traffic = relayTraffic();
    return snapshot;
}

// Turns the internal reason text into a fixed label. Any text the table does not know becomes
// "other", so a new or reworded reason cannot add label values without end.
std::string reconnectReasonName(const std::string& reason) {
    static const std::map<std::string, std::string> names = {
        {reconnect_reason::kRoomFreed, "room_freed"},
        {reconnect_reason::kServerRestarted, "server_restarted"},
        {reconnect_reason::kPhoneAnswers, "phone_answers"},
        {reconnect_reason::kOfflineTooLong, "offline_too_long"},
    };
    const auto found = names.find(reason);
    return found == names.end() ? "other" : found->second;
}

std::string phonesJson(const FleetSnapshot& snapshot) {
    // By token line, and within a line in the order the relays were set up.
    std::vector<const FleetPhone*> order;
    for (const FleetPhone& phone : snapshot.phones) {
        order.push_back(&phone);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const FleetPhone* a, const FleetPhone* b) { return a->line < b->line; });
    nlohmann::ordered_json phones = nlohmann::ordered_json::array();
    for (const FleetPhone* each : order) {
        const FleetPhone& phone = *each;
        // Each inner pair starts with a string, so the JSON library builds an object, with its
        // fields in this order. An empty left-out reason is written as null, not as an empty
        // string.
        phones.push_back(
            {{"token", phone.token},
             {"line", phone.line},
             {"name", phone.name},
             {"endpoint", phone.endpoint},
             {"adb_port", phone.adbPort},
             {"adb_state", phone.adbState},
             {"left_out", phone.leftOut.empty() ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json(phone.leftOut)},
             {"expiry", phone.expiry},
             {"status", phone.status},
             {"reconnects", phone.reconnects},
             {"changed_at", isoTime(phone.changedAtMs)}});
    }
    const nlohmann::ordered_json document = {{"v", 1}, {"phones", std::move(phones)}};
    // Text that is not UTF-8 (a service's odd name) is replaced, never a failed page.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string metricsText(const FleetSnapshot& snapshot, const std::string& version) {
    std::map<std::string, std::uint64_t> states;
    std::map<std::string, std::uint64_t> leftOut;
    std::map<int, std::uint64_t> listed;
    std::map<int, std::uint64_t> placed;
    // Every server starts at 0, so one without phones still gets its samples.
    for (const int port : snapshot.adbPorts) {
        listed[port] = 0;
        placed[port] = 0;
    }
    // Each phone counts once by state and once as either left out or placed, so left-out and
    // placed counts add up to the number of phones. With ports 5037 and 5038, an absent phone
    // placed on 5038 adds 1 to placed[5038] and nothing to listed.
    for (const FleetPhone& phone : snapshot.phones) {
        ++states[phone.adbState];
        if (!phone.leftOut.empty()) {
            ++leftOut[phone.leftOut];
        } else {
            ++placed[phone.adbPort];
        }
        if (phone.adbState != "absent") {
            ++listed[phone.adbPort];
        }
    }
    std::string out;
    // A sample's value can only be a number, so the version goes in the label and the value is a
    // constant 1.
    Family(out, "kavori_build_info", "gauge", "The running kavori-cli's version, as a label.")
        .sample("version", version, 1);
    {
        Family family(out, "kavori_phones", "gauge",
                      "The tool's endpoints by the state adb lists them in (absent: not listed).");
        // A state besides these three gets a sample of its own once a phone is in it.
        for (const auto& [state, count] : withEvery(states, {"device", "offline", "absent"})) {
            family.sample("adb_state", state, count);
        }
    }
    {
        Family family(out, "kavori_endpoints_left_out", "gauge",
                      "Endpoints that no adb server has room for, by what bounds it.");
        for (const auto& [reason, count] : withEvery(leftOut, {"device_count", "listing_size"})) {
            family.sample("reason", reason, count);
        }
    }
    {
        Family family(out, "kavori_reconnects_total", "counter",
                      "Connects of an endpoint to adb again, or at last, by reason.");
        for (const auto& [reason, count] :
             withEvery(snapshot.reconnects, {"room_freed", "server_restarted", "phone_answers",
                                             "offline_too_long", "other"})) {
            family.sample("reason", reason, count);
        }
    }
    {
        Family family(out, "kavori_token_lookups_total", "counter",
                      "Token lookups at the service, by result.");
        for (const auto& [result, count] :
             withEvery(snapshot.lookups, {"phones", "none", "refused", "unanswered"})) {
            family.sample("result", result, count);
        }
    }
    Family(out, "kavori_relay_pairs_open", "gauge",
           "Connections from adb joined to their phone and open now.")
        .sample(snapshot.traffic.pairsOpen);
    Family(out, "kavori_relay_pairs_joined_total", "counter",
           "Connections from adb joined to their phone since the start.")
        .sample(snapshot.traffic.pairsJoined);
    {
        Family family(out, "kavori_relay_bytes_total", "counter",
                      "Bytes the relays carried, by direction.");
        family.sample("direction", "from_phone", snapshot.traffic.bytesFromPhone);
        family.sample("direction", "to_phone", snapshot.traffic.bytesToPhone);
    }
    // Counts the run's ports, whether or not a phone is on them.
    Family(out, "kavori_adb_servers", "gauge",
           "The adb servers the run spreads its endpoints over.")
        .sample(snapshot.adbPorts.size());
    {
        Family family(out, "kavori_adb_server_endpoints", "gauge",
                      "The tool's endpoints placed on each adb server.");
        for (const auto& [port, count] : placed) {
            family.sample("adb_port", std::to_string(port), count);
        }
    }
    {
        Family family(out, "kavori_adb_server_devices", "gauge",
                      "The tool's endpoints each adb server lists, in any state.");
        // Differs from the placed count above by the phones that are placed but absent, so a gap
        // between the two shows a server missing phones.
        for (const auto& [port, count] : listed) {
            family.sample("adb_port", std::to_string(port), count);
        }
    }
    return out;
}

}  // namespace kavori::cli
