#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/link_shaper.h"
#include "sim/phone_connection.h"
#include "sim/scenario.h"
#include "sim/unique_fd.h"

namespace kavori::sim {

// The emulated phones: one TCP listener per phone on 127.0.0.1, each connection speaking adb's
// device side (AdbDeviceSession). One serving thread waits in one epoll set on every listener and
// connection, so a thousand phones with many connections each cost one thread, and a wake costs
// what is ready rather than what is open.
//
// Each phone reports a model (ro.product.model in its banner and getprop): the name the service
// gives it under the scenario in force (phoneModels), put in force by applyScenario(). A renamed
// phone answers getprop with its new model at once; a host connected before keeps the banner it
// was given, as adb keeps a transport's banner until it reconnects.
//
// Faults, put in force by applyScenario(), at once or on the scenario's schedule (FaultPlan):
//   drop    every open connection of the phone is closed, and every new one as soon as accepted;
//   refuse  the phone's listener is closed (connects are refused) until the fault is lifted,
//           when it listens again on the same port; open connections are left alone;
//   silent  connections are accepted but nothing is read or answered; once the fault is lifted,
//           they are served again;
//   down    the phone is gone: its listener is closed (connects are refused) and every open
//           connection is closed at once; lifting it listens again on the same port.
//
// Each phone's link (PhoneLink: the scenario's "phone_links" over the hub's default) shapes its
// connections (PhoneConnection): bytes cross an emulated latency and rate each way, and CNXN is
// answered the handshake delay late. The serving thread sleeps in epoll_wait() until the next byte
// or scheduled fault change is due.
class PhoneHub {
  public:
    // Opens the listeners: phone i on port basePort + 1 + i, or each on a port of the kernel's
    // choosing when basePort is 0. Until a scenario is applied, no phone has a fault, phone i's
    // model is defaultPhoneModel(i) and every link is `defaultLink` (which a scenario's
    // "phone_links" override). Throws std::runtime_error naming the phone, the port and the
    // system's reason when one cannot be opened (the ones already open are closed).
    PhoneHub(int phoneCount, int basePort, const PhoneLink& defaultLink = {});
    ~PhoneHub();
    PhoneHub(const PhoneHub&) = delete;
    PhoneHub& operator=(const PhoneHub&) = delete;

    // Each phone's port, by phone index.
    const std::vector<int>& ports() const { return m_ports; }

    // Puts the scenario applied so far in force, then starts the serving thread (detached; it
    // holds `self`). Call once, from the thread that made the hub. Throws std::runtime_error when
    // the thread cannot be started.
    void start(const std::shared_ptr<PhoneHub>& self);

    // Puts the faults of `scenario` (phones it does not name have none; a schedule counts from
    // now, unless the phone's plan is unchanged), its phones' links and their models
    // (phoneModels) in force. Blocks until the serving thread has applied them (at once when it
    // has not started or has stopped). Any thread may call it.
    void applyScenario(const Scenario& scenario);

    // The number of open connections of each phone, by phone index. Any thread.
    std::vector<int> connectionCounts() const;
    // The number of connections each phone has accepted since the start, by phone index. Any
    // thread.
    std::vector<int> acceptedCounts() const;

    // The file bytes each phone has received by "adb push" (PhoneCounters), by phone index.
    // Any thread.
    std::vector<std::uint64_t> pushedByteCounts() const;

    // Closes every listener and connection and ends the serving thread; blocks until it has.
    // Any thread but the serving one.
    void stop();

  private:
    struct Settings {
        std::map<int, FaultPlan> faults;  // phones without a fault are absent
        std::vector<std::string> models;  // by phone index
        std::vector<PhoneLink> links;     // by phone index
    };

    void wake();
    void serve();
    bool takeControl();  // true when the hub is to stop
    void applyNow(const Settings& settings);
    void updateFaults(LinkTime now, bool enforceAll);
    void enforceFault(std::size_t phone);
    int pollTimeoutMs(LinkTime now, bool accepting) const;
    void pollOnce();
    void acceptOn(int phone);
    void watchListener(std::size_t phone, bool watched);
    void watchConnection(PhoneConnection& connection);
    void serveConnection(PhoneConnection& connection, short revents, LinkTime now);
    void closeListener(std::size_t phone);
    void closeConnection(PhoneConnection& connection);
    void relistenWhereDue();
    void sweepClosed();
    void closeEverything();
    void countConnection(int phone, int change);

    std::vector<int> m_ports;                                // fixed once constructed
    std::vector<std::shared_ptr<PhoneCounters>> m_counters;  // fixed once constructed, by phone
    const PhoneLink m_defaultLink;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    UniqueFd m_epoll;

    // Owned by the serving thread once it runs (by the constructor and stop() before that).
    std::vector<UniqueFd> m_listeners;    // by phone; holding nothing while refused
    std::vector<bool> m_listenerWatched;  // by phone: its listener is in the epoll set
    // By phone, while its listener is closed: a socket bound to its port that does not listen, so
    // connects are refused and no other program takes the port meanwhile.
    std::vector<UniqueFd> m_portHolds;
    std::vector<FaultPlan> m_plans;      // by phone
    std::vector<LinkTime> m_planStarts;  // by phone: when its plan was taken in
    std::vector<PhoneFault> m_faults;    // by phone: the fault in force now
    std::vector<std::string> m_models;
    std::vector<PhoneLink> m_links;
    std::vector<std::unique_ptr<PhoneConnection>> m_connections;
    std::vector<char> m_readBuffer;
    bool m_relistenPending = false;
    long long m_acceptPausedUntilMs = 0;  // steady clock; accepting rests after EMFILE

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Settings m_requestedSettings;         // guarded by m_mutex
    std::uint64_t m_requested = 0;        // guarded by m_mutex: applyScenario calls made
    std::uint64_t m_applied = 0;          // guarded by m_mutex: of those, applied
    bool m_running = false;               // guarded by m_mutex
    bool m_stopRequested = false;         // guarded by m_mutex
    bool m_ended = false;                 // guarded by m_mutex
    std::vector<int> m_connectionCounts;  // guarded by m_mutex
    std::vector<int> m_acceptedCounts;    // guarded by m_mutex
};

}  // namespace kavori::sim
