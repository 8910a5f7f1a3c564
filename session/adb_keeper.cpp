#include "session/adb_keeper.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "session/endpoint_leaving.h"
#include "session/phone_prober.h"

namespace kavori {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The probe's backoff resets only after this long in "device": a forwarder may accept TCP while
// the phone behind it is down.
constexpr milliseconds kHealthyAfter = 60s;
// An endpoint that adb has listed as "offline" for longer than this, though its phone answers the
// probe, is disconnected and connected afresh.
constexpr milliseconds kOfflineTooLong = 90s;
// The least time between two heals after losses near the device limit, so that a server which
// keeps going away under a full list is not filled again at once.
constexpr milliseconds kLimitHealPause = 10min;

}  // namespace

struct AdbKeeper::Endpoint : AdmissionEntry {
    std::string remoteHost;
    int remotePort = 0;
    bool takenOut = false;  // someone took it out of a healthy list
    bool listed = false;
    bool everListed = false;
    bool probing = false;
    bool toolDisconnecting = false;  // the tool's own disconnect is on its way
    int backoffStep = 0;
    std::size_t longestLine = 0;   // its longest line in the long listing; 0 while unseen
    bool lineWhole = false;        // ... shown once in "device", banner and all
    std::string state;             // adb's state while listed
    std::uint64_t seenInList = 0;  // the last list (m_listNumber) that named it
    std::optional<milliseconds> deviceSince;
    std::optional<milliseconds> offlineSince;
    std::optional<milliseconds> leftAt;
    std::optional<milliseconds> lastPhoneFailure;

    // Whether the endpoint holds room and may be connected again. Being listed is not needed: a
    // connect still on its way already takes up its room.
    bool kept() const { return admitted && !revoked && !takenOut; }
};

template <typename Decide>
void AdbKeeper::decideThenAct(Decide&& decide) {
    Actions actions;
    {
        MutexLock lock(m_mutex);
        decide(actions);
    }
    for (auto& action : actions) {
        action();
    }
}

AdbKeeper::AdbKeeper(Clock& clock, int deviceLimit, AdbKeeperHooks hooks, std::size_t listingBytes)
    : m_clock(clock),
      m_deviceLimit(deviceLimit),
      m_hooks(std::move(hooks)),
      m_listingBudget(listingBytes > kOtherDevicesAllowance ? listingBytes - kOtherDevicesAllowance
                                                            : 0) {}

std::uint64_t AdbKeeper::beginPress(int lines) {
    std::uint64_t press = 0;
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        m_keeping = true;
        press = m_order.beginPress(lines);
        fill(actions);
    });
    return press;
}

void AdbKeeper::addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                            const std::string& remoteHost, int remotePort, bool leftOutBefore) {
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        auto entry = std::make_shared<Endpoint>();
        entry->endpoint = endpoint;
        entry->place = place;
        entry->leftOut = leftOutBefore;
        entry->remoteHost = remoteHost;
        entry->remotePort = remotePort;
        entry->revoked = !m_keeping;
        m_byEndpoint[endpoint] = entry;
        m_order.add(entry);
        fill(actions);
    });
}

void AdbKeeper::lineSetUp(std::uint64_t press, int line) {
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        const bool pressDone = m_order.lineSetUp(press, line);
        fill(actions);
        if (pressDone) {
            pressLine(press, actions);
        }
    });
}

void AdbKeeper::phoneFailed(const std::string& endpoint) {
    std::shared_ptr<Endpoint> entry;
    std::uint64_t generation = 0;
    {
        MutexLock lock(m_mutex);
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
        generation = m_generation;
    }
    startProbing(entry, generation);
}

void AdbKeeper::disconnectedByTool(const std::string& endpoint) {
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        auto entry = find(endpoint);
        if (!entry || entry->revoked) {
            return;
        }
        entry->revoked = true;
        fill(actions);  // its room goes to those left out
    });
}

void AdbKeeper::stop() {
    MutexLock lock(m_mutex);
    m_keeping = false;
    ++m_generation;
    for (auto& [name, entry] : m_byEndpoint) {
        entry->revoked = true;
    }
}

void AdbKeeper::serverAnswered() {
    MutexLock lock(m_mutex);
    m_serverUp = true;
}

void AdbKeeper::listChanged(const std::vector<TrackedDevice>& devices) {
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        // One pass over the list and one over the endpoints, marking rather than copying: a list
        // comes with every change and names every device, and the relay groups' placements wait
        // for this lock.
        const milliseconds at = now();
        const std::uint64_t list = ++m_listNumber;
        std::unordered_set<std::string_view> otherSerials;  // devices not the tool's: a few
        int others = 0;
        int listedCount = 0;
        for (const auto& device : devices) {
            const auto found = m_byEndpoint.find(device.serial);
            if (found == m_byEndpoint.end()) {
                if (otherSerials.insert(device.serial).second) {
                    ++others;
                    ++listedCount;
                }
                continue;
            }
            Endpoint* const entry = found->second.get();
            if (entry->seenInList == list) {
                continue;  // named twice: the first line counts
            }
            entry->seenInList = list;
            ++listedCount;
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
            if (!entry->listed || entry->seenInList == list) {
                continue;
            }
            entry->listed = false;
            entry->state.clear();
            entry->leftAt = at;
            if (whyLeft({at, entry->lastPhoneFailure, entry->revoked, entry->toolDisconnecting}) ==
                LeftBecause::TakenOut) {
                entry->takenOut = true;
            }
            entry->toolDisconnecting = false;
        }
        m_others = others;
        m_listedCount = listedCount;
        if (m_healDue && m_keeping) {
            heal(actions);
        }
        m_healDue = false;
        fill(actions);
    });
}

void AdbKeeper::serverLost() {
    MutexLock lock(m_mutex);
    const milliseconds at = now();
    m_serverUp = false;
    m_healDue = true;
    m_lostNearLimit = m_listedCount * 10 >= m_deviceLimit * 9;
    for (auto& [name, entry] : m_byEndpoint) {
        if (entry->takenOut && leftWithServer(entry->leftAt, at)) {
            entry->takenOut = false;  // it left with the server, not by someone's hand
        }
        entry->listed = false;
        entry->state.clear();
    }
    m_others = 0;
    m_listedCount = 0;
    m_othersBytes = 0;  // the new server's other devices are measured afresh
}

void AdbKeeper::announce(const std::string& endpoint, const std::string& text,
                         const std::string& reason) const {
    writeDiagnostic(text + endpoint + " to adb: " + reason);
    if (m_hooks.reconnecting) {
        m_hooks.reconnecting(endpoint, reason);
    }
}

std::vector<std::string> AdbKeeper::leftOut() const {
    MutexLock lock(m_mutex);
    return m_order.leftOut();
}

bool AdbKeeper::probing(const std::string& endpoint) const {
    MutexLock lock(m_mutex);
    const auto entry = find(endpoint);
    return entry && entry->probing;
}

// Call with m_mutex held; null when the name is unknown.
std::shared_ptr<AdbKeeper::Endpoint> AdbKeeper::find(const std::string& endpoint) const {
    auto found = m_byEndpoint.find(endpoint);
    return found == m_byEndpoint.end() ? nullptr : found->second;
}

std::size_t AdbKeeper::unseenEstimate() const {
    return m_longestLine > 0 ? m_longestLine + kUnseenLineGrowth : kUnseenListingLine;
}

std::size_t AdbKeeper::lineEstimate(const Endpoint& entry) const {
    // A line not yet shown in "device" lacks the banner it will carry.
    return entry.lineWhole ? entry.longestLine : std::max(entry.longestLine, unseenEstimate());
}

AdbKeeper::Room AdbKeeper::room(bool listedOnly) const {
    // The tool's endpoints that hold room: those kept, or for a heal those listed now.
    int holding = 0;
    std::size_t usedBytes = m_othersBytes;
    for (const auto& [name, entry] : m_byEndpoint) {
        holding += (listedOnly ? entry->listed : entry->kept()) ? 1 : 0;
        if (entry->kept() && (!listedOnly || entry->listed)) {
            usedBytes += lineEstimate(*entry);
        }
    }
    Room room;
    room.byCount = m_deviceLimit - m_others - holding;
    if (usedBytes < m_listingBudget) {
        // One more endpoint only while a whole batch of connects after it would still fit.
        const std::size_t fits = (m_listingBudget - usedBytes) / unseenEstimate();
        const auto batch = static_cast<std::size_t>(kMaxAdbConnectRuns);
        room.byListing =
            fits <= batch
                ? 0
                : static_cast<int>(std::min<std::size_t>(
                      fits - batch, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    }
    room.holding = holding;
    return room;
}

int AdbKeeper::spareRoom() const {
    MutexLock lock(m_mutex);
    return m_keeping ? std::max(0, room(false).left() - m_order.waiting()) : 0;
}

std::vector<AdbKeeper::Waiting> AdbKeeper::takeWaiting(int count) {
    MutexLock lock(m_mutex);
    std::vector<Waiting> taken;
    for (const auto& entry : m_order.takeWaiting(count)) {
        const auto found = m_byEndpoint.find(entry->endpoint);
        if (found == m_byEndpoint.end()) {
            continue;
        }
        const Endpoint& mine = *found->second;
        taken.push_back({mine.place, mine.endpoint, mine.remoteHost, mine.remotePort});
        m_byEndpoint.erase(found);
    }
    return taken;
}

int AdbKeeper::capacity() const {
    MutexLock lock(m_mutex);
    const Room now = room(false);
    return now.holding + std::max(0, now.left());
}

void AdbKeeper::listingMeasured(const std::vector<LongListingLine>& lines) {
    decideThenAct([&](Actions& actions) REQUIRES(m_mutex) {
        std::size_t others = 0;
        for (const LongListingLine& line : lines) {
            const bool whole = line.state == "device";  // others carry no banner yet
            if (whole) {
                m_longestLine = std::max(m_longestLine, line.bytes);
            }
            const auto entry = find(line.serial);
            if (entry) {
                // An offline line is short and grows back: the longest counts.
                entry->longestLine = std::max(entry->longestLine, line.bytes);
                entry->lineWhole = entry->lineWhole || whole;
            } else {
                others += line.bytes;
            }
        }
        m_othersBytes = others;
        fill(actions);
    });
}

// Gives room to endpoints waiting for it, in order (AdmissionOrder::fill).
void AdbKeeper::fill(Actions& actions) {
    if (!m_keeping) {
        return;
    }
    for (Admitted& admitted : m_order.fill(room(false).left())) {
        actions.push_back([this, admitted = std::move(admitted)] {
            if (admitted.wasLeftOut) {
                announce(admitted.endpoint, "Connecting ", reconnect_reason::kRoomFreed);
            }
            if (m_hooks.connect) {
                m_hooks.connect(admitted.endpoint);
            }
        });
    }
}

// A server answers after one went away: every endpoint kept in adb and not listed is connected
// again, in order, as far as room allows; the rest wait for room.
void AdbKeeper::heal(Actions& actions) {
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
    const auto needsRoom = [this](const AdmissionEntry& admission) REQUIRES(m_mutex) {
        const Endpoint& entry = *m_byEndpoint.at(admission.endpoint);
        return entry.kept() && !entry.listed;
    };
    for (std::string& endpoint : m_order.readmit(room(true).left(), needsRoom)) {
        actions.push_back([this, endpoint = std::move(endpoint)] {
            announce(endpoint, "Reconnecting ", reconnect_reason::kServerRestarted);
            if (m_hooks.connect) {
                m_hooks.connect(endpoint);
            }
        });
    }
}

void AdbKeeper::pressLine(std::uint64_t press, Actions& actions) const {
    PressSummary summary = m_order.summary(press);
    const LeftOutReason reason = room(false).boundBy();
    std::string text = "Press " + std::to_string(press) + ": " + std::to_string(summary.admitted) +
                       " of " + std::to_string(summary.total) + " endpoints go to adb";
    if (!summary.leftOut.empty()) {
        text +=
            "; " + std::to_string(summary.total - summary.admitted) +
            (reason == LeftOutReason::ListingSize
                 ? " left out for the size of adb's device listing (" +
                       std::to_string(kAdbListingBytes) + " bytes at most)"
                 : " left out for adb's limit of " + std::to_string(m_deviceLimit) + " devices") +
            ": " + summary.leftOut.front();
        for (auto name = summary.leftOut.begin() + 1; name != summary.leftOut.end(); ++name) {
            text += ", " + *name;
        }
    }
    actions.push_back(
        [this, text = std::move(text), press, names = std::move(summary.leftOut), reason] {
            writeDiagnostic(text);
            if (m_hooks.pressSetUp) {
                m_hooks.pressSetUp(press, names, reason);
            }
        });
}

// The probe loop of one endpoint whose phone path failed: it runs until the endpoint is back in
// "device" or no longer kept. One line per connect; none per probe.
class AdbKeeper::EndpointProbe final : public ProbeSubject {
  public:
    EndpointProbe(AdbKeeper& keeper, std::shared_ptr<Endpoint> endpoint, std::uint64_t generation)
        : m_keeper(keeper), m_endpoint(std::move(endpoint)), m_generation(generation) {}

    std::optional<ProbeTarget> nextProbe() override {
        MutexLock lock(m_keeper.m_mutex);
        if (!stillKept(false)) {
            return std::nullopt;
        }
        Endpoint& entry = *m_endpoint;
        ProbeTarget target{probeWait(entry.backoffStep), entry.remoteHost, entry.remotePort};
        entry.backoffStep = std::min(entry.backoffStep + 1, 3);
        return target;
    }

    bool stillWanted() override {
        MutexLock lock(m_keeper.m_mutex);
        return stillKept(true);
    }

    bool phoneAnswered() override {
        const std::string name = m_endpoint->endpoint;
        bool connect = false;
        bool disconnectFirst = false;
        {
            MutexLock lock(m_keeper.m_mutex);
            if (!stillKept(true)) {
                return false;
            }
            if (!m_keeper.m_serverUp) {
                return true;  // an adb run now would start a server; the heal on its return covers
                              // it
            }
            Endpoint& entry = *m_endpoint;
            const milliseconds at = m_keeper.now();
            if (!entry.listed) {
                connect = true;
            } else if (entry.state == "offline" && entry.offlineSince &&
                       at - *entry.offlineSince > kOfflineTooLong) {
                connect = true;
                disconnectFirst = true;
                entry.toolDisconnecting = true;
                entry.offlineSince = at;  // give the new connect its own 90 s
            }
        }
        const AdbKeeperHooks& hooks = m_keeper.m_hooks;
        if (disconnectFirst) {
            m_keeper.announce(name, "Reconnecting ", reconnect_reason::kOfflineTooLong);
            if (hooks.disconnect) {
                hooks.disconnect(name);
            }
        } else if (connect) {
            m_keeper.announce(name, "Reconnecting ", reconnect_reason::kPhoneAnswers);
        }
        if (connect && hooks.connect) {
            hooks.connect(name);
        }
        return true;
    }

  private:
    // At the failure adb may still list the endpoint as "device"; after a wait, "device" means
    // the path works again. A loop that ends says so in the endpoint.
    bool stillKept(bool healthyEnds) REQUIRES(m_keeper.m_mutex) {
        Endpoint& entry = *m_endpoint;
        const bool healthy = entry.listed && entry.state == "device";
        if (m_generation != m_keeper.m_generation || !m_keeper.m_keeping || !entry.kept() ||
            (healthyEnds && healthy)) {
            entry.probing = false;
            return false;
        }
        return true;
    }

    AdbKeeper& m_keeper;
    const std::shared_ptr<Endpoint> m_endpoint;
    const std::uint64_t m_generation;
};

void AdbKeeper::startProbing(const std::shared_ptr<Endpoint>& endpoint, std::uint64_t generation) {
    auto probe = std::make_shared<EndpointProbe>(*this, endpoint, generation);
    if (!startDetached("adb-probe",
                       [this, probe] { runProbeLoop(m_clock, m_hooks.probe, *probe); })) {
        MutexLock lock(m_mutex);
        endpoint->probing = false;  // the next failure tries again
    }
}

}  // namespace kavori
