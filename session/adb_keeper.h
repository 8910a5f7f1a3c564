#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "adb/adb_limits.h"
#include "adb/adb_run_queue.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "session/admission_order.h"

namespace kavori {

// Why the keeper connects an endpoint again, or at last: the reasons its reconnecting hook names.
namespace reconnect_reason {
inline constexpr char kRoomFreed[] = "room in adb freed up";
inline constexpr char kServerRestarted[] = "the adb server restarted";
inline constexpr char kPhoneAnswers[] = "its phone answers again";
inline constexpr char kOfflineTooLong[] =
    "adb kept it offline for more than 90 s while its phone answers";
}  // namespace reconnect_reason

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
    // Optional: every line of a press is set up; `leftOut` are its endpoints left out, in order,
    // and `reason` what keeps them out.
    std::function<void(std::uint64_t press, const std::vector<std::string>& leftOut,
                       LeftOutReason reason)>
        pressSetUp;
};

// Keeps the tool's endpoints in the adb server it uses. It learns the server's device list from
// a tracker (serverAnswered, listChanged, serverLost), the phone-side failures from the relays
// and the disconnects the tool runs itself, and from these:
//  - gives endpoints room in the server up to `deviceLimit` devices in all, and only while the
//    server's long listing stays whole: every kept endpoint counts at the longest line the server
//    has shown for it, and until it has been shown in "device" (with its banner) at no less
//    than the longest "device" line the server has shown and kUnseenLineGrowth, or
//    kUnseenListingLine before any;
//    the other devices at their lines, kOtherDevicesAllowance is
//    kept free, and an endpoint gets room only when a whole batch of connects (kMaxAdbConnectRuns)
//    after it would still fit under kAdbListingBytes; room goes in press, token-line and record
//    order, and the rest are left out until room frees up;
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
// The rules live apart from the lock and the threads: the order of room in AdmissionOrder, why an
// endpoint left in whyLeft (session/endpoint_leaving.h), the probe's schedule and loop in
// session/phone_prober.h; the keeper holds its state under one lock and acts after letting it go.
class AdbKeeper {
  public:
    // `listingBytes`: the longest listing the server may reach (adb's own bound; a test whose
    // stand-in adb lists nothing lifts it).
    AdbKeeper(Clock& clock, int deviceLimit, AdbKeeperHooks hooks,
              std::size_t listingBytes = kAdbListingBytes);
    AdbKeeper(const AdbKeeper&) = delete;
    AdbKeeper& operator=(const AdbKeeper&) = delete;

    // A press begins with `lines` token lines; returns its number (1, 2, ...). Turns keeping on
    // again after a close.
    std::uint64_t beginPress(int lines);
    // A relay group set up an endpoint: it is connected now if it has room (and every earlier line
    // of its press is set up), else once room frees up.
    // `leftOutBefore`: it waited for room on another server (its connect then says it got room).
    void addEndpoint(const EndpointPlace& place, const std::string& endpoint,
                     const std::string& remoteHost, int remotePort, bool leftOutBefore = false);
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
    // The server's long listing, as measured (whole) after a change: every device's line.
    void listingMeasured(const std::vector<LongListingLine>& lines);

    // The endpoints left out for the limit, in order.
    std::vector<std::string> leftOut() const;
    // An endpoint waiting here for room, as takeWaiting hands it on.
    struct Waiting {
        EndpointPlace place;
        std::string endpoint;
        std::string remoteHost;
        int remotePort = 0;
    };
    // The room left beyond the endpoints waiting here (0 when they take it all, or more).
    int spareRoom() const;
    // Takes up to `count` of the endpoints left out here for want of room (never admitted), first
    // in order first, so that another server with room can take them; this keeper forgets them.
    std::vector<Waiting> takeWaiting(int count);
    // How many of the tool's endpoints the server could hold in all: those it holds and the room
    // left, by its device limit and by what its listings can still say whole (unseen endpoints
    // counted as they are when room is given).
    int capacity() const;
    // Whether the phone of `endpoint` is being probed.
    bool probing(const std::string& endpoint) const;

  private:
    struct Endpoint;
    class EndpointProbe;
    // What a decision under the lock leaves to do once the lock is let go (adb runs, lines,
    // the face's events).
    using Actions = std::vector<std::function<void()>>;

    // Runs `decide` (which takes the keeper's state and fills the actions) under the lock, then
    // the actions after it, in order.
    template <typename Decide>
    void decideThenAct(Decide&& decide) EXCLUDES(m_mutex);

    std::shared_ptr<Endpoint> find(const std::string& endpoint) const REQUIRES(m_mutex);
    // The room left in the server by each of its bounds.
    struct Room {
        int holding = 0;    // the tool's endpoints counted as holding room
        int byCount = 0;    // by the device limit
        int byListing = 0;  // by what its long listing can still say whole
        int left() const { return std::min(byCount, byListing); }
        LeftOutReason boundBy() const {
            return byListing < byCount ? LeftOutReason::ListingSize : LeftOutReason::DeviceCount;
        }
    };
    // The room as fill() gives it (the kept endpoints hold room), or with `listedOnly` as a heal
    // gives it (the endpoints listed now hold room).
    Room room(bool listedOnly) const REQUIRES(m_mutex);
    // What an endpoint's line counts for: the longest seen for it, and at least the unseen
    // estimate until it has been shown in "device".
    std::size_t lineEstimate(const Endpoint& entry) const REQUIRES(m_mutex);
    std::size_t unseenEstimate() const REQUIRES(m_mutex);
    void fill(Actions& actions) REQUIRES(m_mutex);
    void heal(Actions& actions) REQUIRES(m_mutex);
    void pressLine(std::uint64_t press, Actions& actions) const REQUIRES(m_mutex);
    void announce(const std::string& endpoint, const std::string& text,
                  const std::string& reason) const;
    void startProbing(const std::shared_ptr<Endpoint>& endpoint, std::uint64_t generation);
    std::chrono::milliseconds now() const { return m_clock.now(); }

    Clock& m_clock;
    const int m_deviceLimit;
    const AdbKeeperHooks m_hooks;
    const std::size_t m_listingBudget;  // the listing's bound less kOtherDevicesAllowance

    mutable Mutex m_mutex;
    bool m_keeping GUARDED_BY(m_mutex) = true;
    std::uint64_t m_generation GUARDED_BY(m_mutex) = 0;  // a stop ends the probes of before
    AdmissionOrder m_order GUARDED_BY(m_mutex);
    std::unordered_map<std::string, std::shared_ptr<Endpoint>> m_byEndpoint GUARDED_BY(m_mutex);
    bool m_serverUp GUARDED_BY(m_mutex) = false;
    bool m_healDue GUARDED_BY(m_mutex) = false;        // a server went away since
    bool m_lostNearLimit GUARDED_BY(m_mutex) = false;  // ... while near its limit
    std::optional<std::chrono::milliseconds> m_lastLimitHeal GUARDED_BY(m_mutex);
    int m_others GUARDED_BY(m_mutex) = 0;                // listed devices that are not the tool's
    int m_listedCount GUARDED_BY(m_mutex) = 0;           // every device listed
    std::uint64_t m_listNumber GUARDED_BY(m_mutex) = 0;  // the lists taken in so far
    // From the last whole long listing: the other devices' lines; and the longest line shown in
    // "device" (an offline or connecting line is short: it would lower the guess for the unseen).
    std::size_t m_othersBytes GUARDED_BY(m_mutex) = 0;
    std::size_t m_longestLine GUARDED_BY(m_mutex) = 0;
};

}  // namespace kavori
