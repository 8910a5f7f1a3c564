#include "session/adb_keeper.h"

#include <algorithm>
#include <tuple>

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A phone-side failure this close before an endpoint left the list explains its leaving.
constexpr milliseconds kFailureExplainsLeaving = 5s;
// Endpoints that leave this close before the server goes away left with the server.
constexpr milliseconds kLeftWithServer = 2s;
// The probe's backoff resets only after this long in "device": a forwarder may accept TCP while
// the phone behind it is down.
constexpr milliseconds kHealthyAfter = 60s;
constexpr milliseconds kOfflineTooLong = 90s;
constexpr milliseconds kLimitHealPause = 10min;

milliseconds probeWait(int step) {
    static const milliseconds waits[] = {5s, 10s, 20s, 30s};
    return waits[std::min(step, 3)];
}

}  // namespace

struct AdbKeeper::Endpoint {
    std::string endpoint;
    std::string remoteHost;
    int remotePort = 0;
    EndpointPlace place;
    bool admitted = false;  // given room in adb: connected, or its connect queued
    bool leftOut = false;   // was refused room once (a later admission says so)
    bool revoked = false;   // the tool disconnected it: never connected again
    bool takenOut = false;  // someone took it out of a healthy list
    bool listed = false;
    bool everListed = false;
    bool probing = false;
    bool toolDisconnecting = false;  // the tool's own disconnect is on its way
    int backoffStep = 0;
    std::string state;  // adb's state while listed
    std::optional<milliseconds> deviceSince;
    std::optional<milliseconds> offlineSince;
    std::optional<milliseconds> leftAt;
    std::optional<milliseconds> lastPhoneFailure;

    bool kept() const { return admitted && !revoked && !takenOut; }
};

AdbKeeper::AdbKeeper(Clock& clock, int deviceLimit, AdbKeeperHooks hooks)
    : m_clock(clock), m_deviceLimit(deviceLimit), m_hooks(std::move(hooks)) {}

std::uint64_t AdbKeeper::beginPress(int lines) {
    std::vector<std::function<void()>> actions;
    std::uint64_t press = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keeping = true;
        press = ++m_presses;
        m_pressState[press].assign(static_cast<std::size_t>(std::max(lines, 0)), false);
        fill(actions);
    }
    for (auto& action : actions) {
        action();
    }
    return press;
}

void AdbKeeper::addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                            const std::string& remoteHost, int remotePort) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = std::make_shared<Endpoint>();
        entry->endpoint = endpoint;
        entry->remoteHost = remoteHost;
        entry->remotePort = remotePort;
        entry->place = place;
        entry->revoked = !m_keeping;
        m_byEndpoint[endpoint] = entry;
        m_inOrder[Order(place.press, place.line, place.record)] = entry;
        fill(actions);
    }
    for (auto& action : actions) {
        action();
    }
}

void AdbKeeper::lineSetUp(std::uint64_t press, int line) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_pressState.find(press);
        if (found == m_pressState.end() || line < 0 ||
            static_cast<std::size_t>(line) >= found->second.size() ||
            found->second[static_cast<std::size_t>(line)]) {
            return;
        }
        Press& done = found->second;
        done[static_cast<std::size_t>(line)] = true;
        fill(actions);
        if (std::all_of(done.begin(), done.end(), [](bool lineDone) { return lineDone; })) {
            pressLine(press, actions);
        }
    }
    for (auto& action : actions) {
        action();
    }
}

void AdbKeeper::phoneFailed(const std::string& endpoint) {
    std::shared_ptr<Endpoint> entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry = find(endpoint);
        if (!entry) {
            return;
        }
        const milliseconds at = now();
        entry->lastPhoneFailure = at;
        if (!m_keeping || !entry->kept() || !entry->everListed || entry->probing) {
            return;
        }
        if (entry->state == "device" && entry->deviceSince &&
            at - *entry->deviceSince >= kHealthyAfter) {
            entry->backoffStep = 0;
        }
        entry->probing = true;
    }
    startProbing(entry);
}

void AdbKeeper::disconnectedByTool(const std::string& endpoint) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = find(endpoint);
        if (!entry || entry->revoked) {
            return;
        }
        entry->revoked = true;
        fill(actions);  // its room goes to those left out
    }
    for (auto& action : actions) {
        action();
    }
}

void AdbKeeper::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keeping = false;
    ++m_generation;
    for (auto& [name, entry] : m_byEndpoint) {
        entry->revoked = true;
    }
}

void AdbKeeper::serverAnswered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverUp = true;
}

void AdbKeeper::listChanged(const std::vector<TrackedDevice>& devices) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const milliseconds at = now();
        std::map<std::string, const TrackedDevice*> listed;
        int others = 0;
        for (const auto& device : devices) {
            if (!listed.emplace(device.serial, &device).second) {
                continue;
            }
            auto entry = find(device.serial);
            if (!entry) {
                ++others;
                continue;
            }
            if (!entry->listed) {
                entry->listed = true;
                entry->everListed = true;
                entry->takenOut = false;  // back in the list: kept again
                entry->admitted = true;   // and holding room, whoever connected it
                entry->state.clear();
            }
            if (device.state != entry->state) {
                entry->state = device.state;
                if (device.state == "device") {
                    entry->deviceSince = at;
                } else if (device.state == "offline") {
                    entry->offlineSince = at;
                }
            }
        }
        for (auto& [name, entry] : m_byEndpoint) {
            if (!entry->listed || listed.count(name) != 0) {
                continue;
            }
            entry->listed = false;
            entry->state.clear();
            entry->leftAt = at;
            const bool phoneFailedJustBefore =
                entry->lastPhoneFailure && at - *entry->lastPhoneFailure <= kFailureExplainsLeaving;
            if (!entry->revoked && !phoneFailedJustBefore && !entry->toolDisconnecting) {
                entry->takenOut = true;
            }
            entry->toolDisconnecting = false;
        }
        m_others = others;
        m_listedCount = static_cast<int>(listed.size());
        if (m_healDue && m_keeping) {
            heal(actions);
        }
        m_healDue = false;
        fill(actions);
    }
    for (auto& action : actions) {
        action();
    }
}

void AdbKeeper::serverLost() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const milliseconds at = now();
    m_serverUp = false;
    m_healDue = true;
    m_lostNearLimit = m_listedCount * 10 >= m_deviceLimit * 9;
    for (auto& [name, entry] : m_byEndpoint) {
        if (entry->takenOut && entry->leftAt && at - *entry->leftAt <= kLeftWithServer) {
            entry->takenOut = false;  // it left with the server, not by someone's hand
        }
        entry->listed = false;
        entry->state.clear();
    }
    m_others = 0;
    m_listedCount = 0;
}

int AdbKeeper::others() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_others;
}

void AdbKeeper::announce(const std::string& endpoint, const std::string& text,
                         const std::string& reason) const {
    writeDiagnostic(text + endpoint + " to adb: " + reason);
    if (m_hooks.reconnecting) {
        m_hooks.reconnecting(endpoint, reason);
    }
}

std::vector<std::string> AdbKeeper::leftOut() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [order, entry] : m_inOrder) {
        if (!entry->admitted && !entry->revoked) {
            names.push_back(entry->endpoint);
        }
    }
    return names;
}

bool AdbKeeper::probing(const std::string& endpoint) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = find(endpoint);
    return entry && entry->probing;
}

std::shared_ptr<AdbKeeper::Endpoint> AdbKeeper::find(const std::string& endpoint) const {
    auto found = m_byEndpoint.find(endpoint);
    return found == m_byEndpoint.end() ? nullptr : found->second;
}

int AdbKeeper::roomLeft() const {
    int holding = 0;
    for (const auto& [name, entry] : m_byEndpoint) {
        holding += entry->kept() ? 1 : 0;
    }
    return m_deviceLimit - m_others - holding;
}

bool AdbKeeper::placeSetUp(const EndpointPlace& place) const {
    for (const auto& [press, done] : m_pressState) {
        if (press > place.press) {
            break;
        }
        const auto needed =
            press == place.press
                ? done.begin() + std::clamp<std::ptrdiff_t>(
                                     place.line, 0, static_cast<std::ptrdiff_t>(done.size()))
                : done.end();
        if (!std::all_of(done.begin(), needed, [](bool lineDone) { return lineDone; })) {
            return false;
        }
    }
    return true;
}

// Gives room to endpoints waiting for it, in order; those it cannot give room are left out. An
// endpoint whose earlier lines are still being set up waits, and so do all after it, so that room
// always goes in order.
void AdbKeeper::fill(std::vector<std::function<void()>>& actions) {
    if (!m_keeping) {
        return;
    }
    int room = roomLeft();
    for (auto& [order, entry] : m_inOrder) {
        if (entry->admitted || entry->revoked) {
            continue;
        }
        if (!placeSetUp(entry->place)) {
            break;
        }
        if (room <= 0) {
            entry->leftOut = true;
            continue;
        }
        --room;
        entry->admitted = true;
        const std::string endpoint = entry->endpoint;
        const bool wasLeftOut = entry->leftOut;
        actions.push_back([this, endpoint, wasLeftOut] {
            if (wasLeftOut) {
                announce(endpoint, "Connecting ", "room in adb freed up");
            }
            if (m_hooks.connect) {
                m_hooks.connect(endpoint);
            }
        });
    }
}

// A server answers after one went away: every endpoint kept in adb and not listed is connected
// again, in order, as far as room allows; the rest wait for room.
void AdbKeeper::heal(std::vector<std::function<void()>>& actions) {
    const milliseconds at = now();
    if (m_lostNearLimit) {
        if (m_lastLimitHeal && at - *m_lastLimitHeal < kLimitHealPause) {
            actions.push_back([] {
                writeDiagnostic(
                    "The adb server went away near its device limit again within 10 minutes of the "
                    "last heal: its endpoints are not connected again");
            });
            return;
        }
        m_lastLimitHeal = at;
    }
    int listedOurs = 0;
    for (const auto& [name, entry] : m_byEndpoint) {
        listedOurs += entry->listed ? 1 : 0;
    }
    int room = m_deviceLimit - m_others - listedOurs;
    for (auto& [order, entry] : m_inOrder) {
        if (!entry->kept() || entry->listed) {
            continue;
        }
        if (room <= 0) {
            entry->admitted = false;  // waits for room, ahead of those left out later
            entry->leftOut = true;
            continue;
        }
        --room;
        const std::string endpoint = entry->endpoint;
        actions.push_back([this, endpoint] {
            announce(endpoint, "Reconnecting ", "the adb server restarted");
            if (m_hooks.connect) {
                m_hooks.connect(endpoint);
            }
        });
    }
}

void AdbKeeper::pressLine(std::uint64_t press, std::vector<std::function<void()>>& actions) const {
    int total = 0;
    int admitted = 0;
    std::vector<std::string> leftOut;
    for (const auto& [order, entry] : m_inOrder) {
        if (std::get<0>(order) != press) {
            continue;
        }
        ++total;
        if (entry->admitted) {
            ++admitted;
        } else if (!entry->revoked) {
            leftOut.push_back(entry->endpoint);
        }
    }
    std::string text = "Press " + std::to_string(press) + ": " + std::to_string(admitted) + " of " +
                       std::to_string(total) + " endpoints go to adb";
    const int left = total - admitted;
    if (!leftOut.empty()) {
        text += "; " + std::to_string(left) + " left out for adb's limit of " +
                std::to_string(m_deviceLimit) + " devices: " + leftOut.front();
        for (auto name = leftOut.begin() + 1; name != leftOut.end(); ++name) {
            text += ", " + *name;
        }
    }
    actions.push_back([this, text = std::move(text), press, names = std::move(leftOut)] {
        writeDiagnostic(text);
        if (m_hooks.pressSetUp) {
            m_hooks.pressSetUp(press, names);
        }
    });
}

void AdbKeeper::startProbing(const std::shared_ptr<Endpoint>& endpoint) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = m_generation;
    }
    if (!startDetached("adb-probe",
                       [this, endpoint, generation] { probeLoop(endpoint, generation); })) {
        std::lock_guard<std::mutex> lock(m_mutex);
        endpoint->probing = false;  // the next failure tries again
    }
}

// Probes the phone of an endpoint whose path failed until the endpoint is back in "device" or no
// longer kept. One line per connect; none per probe.
void AdbKeeper::probeLoop(std::shared_ptr<Endpoint> endpoint, std::uint64_t generation) {
    // Called under m_mutex. At the failure adb may still list the endpoint as "device"; after a
    // wait, "device" means the path works again.
    const auto stillKept = [&](bool healthyEnds) {
        const bool healthy = endpoint->listed && endpoint->state == "device";
        if (generation != m_generation || !m_keeping || !endpoint->kept() ||
            (healthyEnds && healthy)) {
            endpoint->probing = false;
            return false;
        }
        return true;
    };
    for (;;) {
        milliseconds wait{};
        std::string host;
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!stillKept(false)) {
                return;
            }
            wait = probeWait(endpoint->backoffStep);
            endpoint->backoffStep = std::min(endpoint->backoffStep + 1, 3);
            host = endpoint->remoteHost;
            port = endpoint->remotePort;
        }
        m_clock.sleepFor(wait);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!stillKept(true)) {
                return;
            }
        }
        if (!m_hooks.probe || !m_hooks.probe(host, port)) {
            continue;
        }
        const std::string name = endpoint->endpoint;
        bool connect = false;
        bool disconnectFirst = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!stillKept(true)) {
                return;
            }
            const milliseconds at = now();
            if (!m_serverUp) {
                continue;  // an adb run now would start a server; the heal on its return covers it
            }
            if (!endpoint->listed) {
                connect = true;
            } else if (endpoint->state == "offline" && endpoint->offlineSince &&
                       at - *endpoint->offlineSince > kOfflineTooLong) {
                connect = true;
                disconnectFirst = true;
                endpoint->toolDisconnecting = true;
                endpoint->offlineSince = at;  // give the new connect its own 90 s
            }
        }
        if (disconnectFirst) {
            announce(name, "Reconnecting ",
                     "adb kept it offline for more than 90 s while its phone answers");
            if (m_hooks.disconnect) {
                m_hooks.disconnect(name);
            }
        } else if (connect) {
            announce(name, "Reconnecting ", "its phone answers again");
        }
        if (connect && m_hooks.connect) {
            m_hooks.connect(name);
        }
    }
}

}  // namespace kavori
