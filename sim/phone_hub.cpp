/*
 * Runs the emulated phones' TCP side: one listener per phone on the loopback address and all host
 * connections, served by a single thread around one epoll set. That thread alternates
 * takeControl(), which picks up new settings or a stop, with pollOnce(), which accepts, reads,
 * moves due bytes along and enforces the fault plans. Other threads only leave requests under
 * m_mutex, wake the loop through a pipe and wait on m_changed. Listeners, connections, plans and
 * faults belong to the loop once it runs and are used without the lock. Closed connections stay
 * allocated until sweepClosed(), so pointers to them hold throughout a wake.
 */
#include "sim/phone_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "sim/adb_device_session.h"

namespace kavori::sim {
namespace {

// Size of the one read buffer, which all connections share because a single thread serves them.
constexpr std::size_t kReadSize = 256 * 1024;
// Bounds how long one busy phone can hold up the others. Connections left waiting make the
// level-triggered listener ready again at the next wait.
constexpr int kAcceptsPerWake = 64;
// Serves both as the rest after running out of descriptors and as the pause before a failed listen
// is tried again.
constexpr int kRetryMs = 100;
constexpr int kEventsPerWake = 512;

// What an epoll entry stands for: the wake-up pipe, a phone's listener (its index above the two
// low bits), or a connection (its address: allocated, so its two low bits are clear).
constexpr std::uint64_t kWakeTag = 1;
// Phone 3 gets the tag (3 << 2) | 2 = 14; pollOnce() recognises it by 14 & 3 == 2 and gets the
// phone back with 14 >> 2 = 3. The wake-up tag has the low bits 01 and a connection's address 00,
// so the three kinds cannot be confused.
constexpr std::uint64_t kListenerTag = 2;
constexpr std::uint64_t kTagBits = 3;

std::uint64_t listenerTag(std::size_t phone) {
    return (static_cast<std::uint64_t>(phone) << 2) | kListenerTag;
}

long long steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Uses the steady clock, so a change of the system time neither delays bytes nor shifts a fault
// plan.
LinkTime steadyNow() {
    return std::chrono::duration_cast<LinkTime>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// Refuse closes the listener but leaves open connections alone, Drop does the reverse, and Down
// does both.
bool listenerClosedBy(PhoneFault fault) {
    return fault == PhoneFault::Refuse || fault == PhoneFault::Down;
}

bool connectionsClosedBy(PhoneFault fault) {
    return fault == PhoneFault::Drop || fault == PhoneFault::Down;
}

// A non-blocking listener on 127.0.0.1:port (0: the kernel picks), or nothing with `error` set.
UniqueFd openListener(int port, std::string& error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT, as
    // happens when a phone listens again after a fault.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        // Taken before the descriptor is closed on return, since a close may overwrite errno. The
        // || stops at the first failure, so the text belongs to whichever of bind and listen
        // failed.
        error = std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

// A socket bound to 127.0.0.1:port that does not listen: connects there are refused. Bound without
// SO_REUSEADDR where it can be, so that no other socket binds the port beside it (with the
// phone's closed connections still in TIME_WAIT there, only with it); nothing when neither works.
UniqueFd holdPort(int port) {
    // Each attempt uses a fresh socket: first without address reuse, then with it.
    for (const bool reuse : {false, true}) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return fd;
        }
        const int on = 1;
        if (reuse) {
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
    }
    return UniqueFd();
}

// Asks the kernel for the real port, which is the one way to learn it when port 0 was requested;
// -1 when the query fails.
int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

}  // namespace

PhoneHub::PhoneHub(int phoneCount, int basePort, const PhoneLink& defaultLink)
    : m_defaultLink(defaultLink),
      m_plans(static_cast<std::size_t>(phoneCount)),
      m_planStarts(static_cast<std::size_t>(phoneCount), LinkTime(0)),
      m_faults(static_cast<std::size_t>(phoneCount), PhoneFault::None),
      m_links(static_cast<std::size_t>(phoneCount), defaultLink),
      m_readBuffer(kReadSize),
      m_connectionCounts(static_cast<std::size_t>(phoneCount), 0),
      m_acceptedCounts(static_cast<std::size_t>(phoneCount), 0) {
    // Both ends are non-blocking: wake() must not stall on a full pipe, and pollOnce() drains the
    // pipe by reading until nothing is left.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a wake-up pipe: ") +
                                 std::strerror(errno));
    }
    m_wakeRead.reset(pipeEnds[0]);
    m_wakeWrite.reset(pipeEnds[1]);
    m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll.valid()) {
        throw std::runtime_error(std::string("cannot make an epoll set: ") + std::strerror(errno));
    }
    epoll_event wakeEntry{};
    wakeEntry.events = EPOLLIN;
    wakeEntry.data.u64 = kWakeTag;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wakeRead.get(), &wakeEntry) != 0) {
        throw std::runtime_error(std::string("cannot watch the wake-up pipe: ") +
                                 std::strerror(errno));
    }
    for (int i = 0; i < phoneCount; ++i) {
        m_models.push_back(defaultPhoneModel(i));
        m_counters.push_back(std::make_shared<PhoneCounters>());
        // With basePort 9000, phones 0, 1 and 2 listen on 9001, 9002 and 9003, leaving 9000 itself
        // to the HTTP front. With 0 the kernel picks a port for each phone.
        const int port = basePort == 0 ? 0 : basePort + 1 + i;
        std::string error;
        UniqueFd fd = openListener(port, error);
        if (!fd.valid()) {
            throw std::runtime_error("phone " + std::to_string(i) + " cannot listen on 127.0.0.1:" +
                                     std::to_string(port) + ": " + error);
        }
        // From here on the port is fixed: a phone that listens again after a fault binds this same
        // number, so the endpoints already handed out stay valid.
        m_ports.push_back(boundPort(fd.get()));
        m_listeners.push_back(std::move(fd));
        m_listenerWatched.push_back(false);
        m_portHolds.emplace_back();
    }
    // start() applies the requested settings even if no scenario was ever applied, so they begin
    // as the defaults already in force.
    m_requestedSettings.models = m_models;
    m_requestedSettings.links = m_links;
}

// While the loop runs, its thread holds a reference to the hub, so destruction comes after the
// loop has ended or when it was never started. After a stop, this call finds nothing left to
// close.
PhoneHub::~PhoneHub() {
    closeEverything();
}

void PhoneHub::start(const std::shared_ptr<PhoneHub>& self) {
    // Faults and models asked for before the start are in force before anyone can learn the
    // ports.
    Settings settings;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_requestedSettings;
        // The ticket is read together with the settings it stands for. A request that arrives
        // during applyNow() raises m_requested beyond it, and the loop's first takeControl() then
        // applies that request.
        ticket = m_requested;
    }
    applyNow(settings);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applied = ticket;
        // Set before the thread starts, so that a stop() or applyScenario() from now on waits for
        // the loop. It is taken back if the thread cannot start, since nothing would then end
        // their wait.
        m_running = true;
    }
    if (!startDetached("phones", [self] { self->serve(); })) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        throw std::runtime_error("cannot start the phones' thread");
    }
}

// A failed write needs no handling when the pipe is full: the bytes already in it wake the loop
// just as well.
void PhoneHub::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeWrite.get(), &byte, 1);
}

// Replaces the requested settings as a whole and, while the loop runs, returns once they are in
// force or the loop has ended. It must not be called from the phones' thread, which would wait for
// itself.
void PhoneHub::applyScenario(const Scenario& scenario) {
    Settings settings{scenario.faults, phoneModels(scenario), {}};
    for (std::size_t phone = 0; phone < m_ports.size(); ++phone) {
        settings.links.push_back(phoneLink(scenario, static_cast<int>(phone), m_defaultLink));
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requestedSettings = std::move(settings);
    const std::uint64_t ticket = ++m_requested;
    if (!m_running || m_ended) {
        return;  // the serving thread takes them up when it starts
    }
    wake();
    // The comparison is >= because requests may be merged: if tickets 4 and 5 both arrive before
    // the loop looks, it applies the settings of 5, sets m_applied to 5 and releases both callers.
    m_changed.wait(lock, [&] { return m_applied >= ticket || m_ended; });
}

std::vector<int> PhoneHub::connectionCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionCounts;
}

std::vector<int> PhoneHub::acceptedCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acceptedCounts;
}

// Needs no lock: the list of counters is complete after construction, and each count is read by
// its own load().
std::vector<std::uint64_t> PhoneHub::pushedByteCounts() const {
    std::vector<std::uint64_t> counts;
    for (const auto& counters : m_counters) {
        counts.push_back(counters->pushedBytes.load());
    }
    return counts;
}

// Waits for the loop to close everything and end, so it must not be called from the phones'
// thread. A repeated call returns at once, because m_ended stays set.
void PhoneHub::stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    if (!m_running) {
        // Released first because closing a connection calls countConnection(), which takes the
        // same mutex.
        lock.unlock();
        closeEverything();
        return;
    }
    wake();
    m_changed.wait(lock, [&] { return m_ended; });
}

// Keeps two tallies: the open connections, which go up and down, and the accepted ones, which only
// grow. The lock is for the readers on other threads.
void PhoneHub::countConnection(int phone, int change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionCounts[static_cast<std::size_t>(phone)] += change;
    if (change > 0) {
        m_acceptedCounts[static_cast<std::size_t>(phone)] += change;
    }
}

void PhoneHub::serve() {
    try {
        while (!takeControl()) {
            pollOnce();
        }
    } catch (const std::exception& failure) {
        writeDiagnostic(std::string("kavori-sim: the phones stopped: ") + failure.what());
    }
    // Runs after a requested stop as well as after a failure, and before the lock is taken, since
    // closing connections locks the mutex itself. Setting m_ended afterwards releases callers
    // waiting in stop() or applyScenario(), who can then rely on the sockets being closed.
    closeEverything();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

// Returns true when the loop is to end. A pending stop wins over pending settings, which are then
// dropped.
bool PhoneHub::takeControl() {
    Settings settings;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopRequested) {
            return true;
        }
        if (m_applied == m_requested) {
            return false;
        }
        settings = m_requestedSettings;
        ticket = m_requested;
    }
    // Applied without the lock, because a fault may close connections and countConnection() locks
    // the mutex. The copy made above keeps the settings consistent if another request arrives
    // meanwhile.
    applyNow(settings);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applied = ticket;
    m_changed.notify_all();
    return false;
}

// Puts the settings in force on open connections as well as for future ones. It runs on the thread
// calling start() before the loop exists and on the loop's thread afterwards, never on both at
// once.
void PhoneHub::applyNow(const Settings& settings) {
    const LinkTime now = steadyNow();
    for (std::size_t phone = 0; phone < m_models.size() && phone < settings.models.size();
         ++phone) {
        m_models[phone] = settings.models[phone];
    }
    for (std::size_t phone = 0; phone < m_links.size() && phone < settings.links.size(); ++phone) {
        m_links[phone] = settings.links[phone];
    }
    for (auto& connection : m_connections) {
        const auto phone = static_cast<std::size_t>(connection->phone());
        connection->session().setModel(m_models[phone]);
        connection->setLink(m_links[phone]);
    }
    for (std::size_t phone = 0; phone < m_plans.size(); ++phone) {
        const auto found = settings.faults.find(static_cast<int>(phone));
        const FaultPlan plan = found == settings.faults.end() ? FaultPlan{} : found->second;
        // A plan that did not change keeps its start time, so reloading a scenario for another
        // reason does not restart a fault sequence half way through. A phone missing from the map
        // gets the empty plan.
        if (plan != m_plans[phone]) {
            m_plans[phone] = plan;
            m_planStarts[phone] = now;
        }
    }
    updateFaults(now, true);
}

// Works out each phone's fault from the time since its plan began and acts on changes, or on all
// phones with enforceAll. Sweeping comes after the loop because enforceFault() walks m_connections
// and only marks closings.
void PhoneHub::updateFaults(LinkTime now, bool enforceAll) {
    for (std::size_t phone = 0; phone < m_plans.size(); ++phone) {
        const auto sinceStart =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_planStarts[phone]);
        const PhoneFault fault = faultAt(m_plans[phone], sinceStart);
        if (fault != m_faults[phone] || enforceAll) {
            m_faults[phone] = fault;
            enforceFault(phone);
        }
    }
    sweepClosed();
    relistenWhereDue();
}

// Closes what the fault forbids at once, but merely notes that a listener is missing;
// relistenWhereDue() opens it. Repeating the call for an unchanged fault does no harm, as closed
// sockets are skipped.
void PhoneHub::enforceFault(std::size_t phone) {
    const PhoneFault fault = m_faults[phone];
    if (listenerClosedBy(fault) && m_listeners[phone].valid()) {
        closeListener(phone);
        // The listener has to be closed before this, as the port cannot be bound a second time
        // while it listens. Holding the port keeps another program from taking it during the
        // fault.
        m_portHolds[phone] = holdPort(m_ports[phone]);
    } else if (!listenerClosedBy(fault) && !m_listeners[phone].valid()) {
        m_relistenPending = true;
    }
    if (connectionsClosedBy(fault)) {
        for (auto& connection : m_connections) {
            if (static_cast<std::size_t>(connection->phone()) == phone) {
                closeConnection(*connection);
            }
        }
    }
}

void PhoneHub::relistenWhereDue() {
    if (!m_relistenPending) {
        return;
    }
    // Cleared before the attempts and set again by each failure, so that one phone's success
    // cannot hide another's failure.
    m_relistenPending = false;
    for (std::size_t phone = 0; phone < m_faults.size(); ++phone) {
        if (listenerClosedBy(m_faults[phone]) || m_listeners[phone].valid()) {
            continue;
        }
        std::string error;
        // The holding socket has to let go of the port before the listener can bind it.
        m_portHolds[phone].reset();
        m_listeners[phone] = openListener(m_ports[phone], error);
        if (!m_listeners[phone].valid()) {
            writeDiagnostic("kavori-sim: phone " + std::to_string(phone) +
                            " cannot listen again on port " + std::to_string(m_ports[phone]) +
                            ": " + error + "; trying again");
            m_relistenPending = true;
        }
    }
}

// Milliseconds until the earliest of the next byte due, the next fault change and a retry; -1,
// which waits without limit, when none is pending.
int PhoneHub::pollTimeoutMs(LinkTime now, bool accepting) const {
    std::optional<LinkTime> due;
    const auto consider = [&due](LinkTime when) { due = due ? std::min(*due, when) : when; };
    for (const auto& connection : m_connections) {
        const bool silent =
            m_faults[static_cast<std::size_t>(connection->phone())] == PhoneFault::Silent;
        // A silent connection's bytes are not moved, so counting one that is already due would
        // give a timeout of 0 on each pass and spin the loop. Once the silence ends, such bytes
        // are overdue and are moved without delay.
        if (const auto next = connection->nextDue(); next && !silent) {
            consider(*next);
        }
    }
    for (std::size_t phone = 0; phone < m_plans.size(); ++phone) {
        const auto sinceStart =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_planStarts[phone]);
        if (const auto change = nextFaultChange(m_plans[phone], sinceStart)) {
            // Changes are given relative to the plan's start: one at 2000 ms in a plan begun at 5
            // s on the clock is due at 7 s.
            consider(m_planStarts[phone] + *change);
        }
    }
    if (m_relistenPending || !accepting) {
        consider(now + std::chrono::milliseconds(kRetryMs));
    }
    if (!due) {
        return -1;
    }
    // Rounded up: waking early would only spin.
    const auto left = std::max<std::int64_t>(0, (*due - now).count());
    // 2,500,000 ns left becomes 3 ms, and a single nanosecond becomes 1 ms. The cap of one hour
    // keeps the result within an int; waking then merely leads to a new calculation.
    return static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 3600 * 1000));
}

// Brings the listener's place in the epoll set in line with `watched`, with no system call when
// nothing changes. A closed listener is recorded as unwatched, so its successor is added afresh.
void PhoneHub::watchListener(std::size_t phone, bool watched) {
    if (m_listenerWatched[phone] == watched || !m_listeners[phone].valid()) {
        m_listenerWatched[phone] = watched && m_listeners[phone].valid();
        return;
    }
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = listenerTag(phone);
    if (::epoll_ctl(m_epoll.get(), watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                    m_listeners[phone].get(), &entry) != 0) {
        throw std::runtime_error(std::string("epoll_ctl on a phone's listener: ") +
                                 std::strerror(errno));
    }
    m_listenerWatched[phone] = watched;
}

// A silent connection is watched for the host's hang-up alone, so data it sends stays in the
// socket and does not wake the loop. The POLL constants can be used here because they have the
// same values as their EPOLL counterparts on Linux.
void PhoneHub::watchConnection(PhoneConnection& connection) {
    const bool silent =
        m_faults[static_cast<std::size_t>(connection.phone())] == PhoneFault::Silent;
    const auto wanted = static_cast<std::uint32_t>(silent ? POLLRDHUP : connection.wantedEvents());
    std::optional<std::uint32_t>& watched = connection.watchedEvents();
    // An empty optional equals no value, so a new connection is added even when it wants no
    // events; epoll still reports errors and hang-ups for it.
    if (watched == wanted) {
        return;
    }
    epoll_event entry{};
    entry.events = wanted;
    entry.data.ptr = &connection;
    const int operation = watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll.get(), operation, connection.fd(), &entry) != 0) {
        throw std::runtime_error(std::string("epoll_ctl on a phone connection: ") +
                                 std::strerror(errno));
    }
    watched = wanted;
}

void PhoneHub::pollOnce() {
    // One epoll set holds every listener and connection, so a wake costs what is ready, not what
    // is open; what each one waits for is brought up to date before every wait.
    const bool accepting = steadyMs() >= m_acceptPausedUntilMs;
    // During a rest after running out of descriptors, all listeners leave the set. A connection
    // that cannot be accepted keeps its listener ready and would otherwise wake the loop
    // continuously.
    for (std::size_t phone = 0; phone < m_listeners.size(); ++phone) {
        watchListener(phone, accepting);
    }
    for (auto& connection : m_connections) {
        if (connection->open()) {
            watchConnection(*connection);
        }
    }
    epoll_event events[kEventsPerWake];
    const int ready =
        ::epoll_wait(m_epoll.get(), events, kEventsPerWake, pollTimeoutMs(steadyNow(), accepting));
    if (ready < 0) {
        // A signal is no failure; the caller's loop checks for control requests and waits again.
        if (errno == EINTR) {
            return;
        }
        throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
    }
    // One reading serves the whole wake, so everything read in it enters the uplinks with the same
    // time stamp.
    const LinkTime now = steadyNow();
    // The wake-up and the listeners first, then the connections that were open before the wait.
    std::vector<std::pair<PhoneConnection*, short>> served;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            char drain[256];
            while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
            }
        } else if ((tag & kTagBits) == kListenerTag) {
            acceptOn(static_cast<int>(tag >> 2));
        } else {
            // The pointer outlasts the accepts below and above: connections are allocated singly,
            // so growing m_connections does not move them, and none is freed before updateFaults()
            // at the end.
            served.emplace_back(static_cast<PhoneConnection*>(events[i].data.ptr),
                                static_cast<short>(events[i].events));
        }
    }
    for (const auto& [connection, revents] : served) {
        if (connection->open()) {
            serveConnection(*connection, revents, now);
        }
    }
    // Goes through all connections and not just the ready ones, because bytes fall due by the
    // passing of time, without any event on the socket.
    for (auto& connection : m_connections) {
        const bool silent =
            m_faults[static_cast<std::size_t>(connection->phone())] == PhoneFault::Silent;
        if (connection->open() && !silent && !connection->advance(now)) {
            closeConnection(*connection);
        }
    }
    // Comes last, since it frees closed connections that `served` may still point to.
    updateFaults(now, false);
}

// Accepts until nothing is waiting or the limit for one wake is reached. The new connection starts
// with the phone's current model and link.
void PhoneHub::acceptOn(int phone) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        UniqueFd fd(::accept4(m_listeners[static_cast<std::size_t>(phone)].get(), nullptr, nullptr,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                writeDiagnostic(std::string("kavori-sim: cannot accept a phone connection: ") +
                                std::strerror(errno) + "; resting 100 ms");
                // The pause applies to all phones, as the shortage concerns the process or the
                // system and not one listener.
                m_acceptPausedUntilMs = steadyMs() + kRetryMs;
            }
            return;  // EAGAIN: nothing more waiting; others: the peer gave up
        }
        const auto index = static_cast<std::size_t>(phone);
        if (connectionsClosedBy(m_faults[index])) {
            // Such a connection is closed by its UniqueFd and counts neither as open nor as
            // accepted.
            continue;  // closed as it goes
        }
        m_connections.push_back(std::make_unique<PhoneConnection>(
            std::move(fd), phone, m_models[index], m_counters[index], m_links[index]));
        countConnection(phone, 1);
    }
}

// Handles the events of one connection; the order matters. Errors close it at once, while a
// hang-up first lets onReadable() collect what the host sent before leaving.
void PhoneHub::serveConnection(PhoneConnection& connection, short revents, LinkTime now) {
    if (m_faults[static_cast<std::size_t>(connection.phone())] == PhoneFault::Silent) {
        closeConnection(connection);  // only a hang-up or an error wakes a silent connection
        return;
    }
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
        closeConnection(connection);
        return;
    }
    if ((revents & (POLLIN | POLLHUP)) != 0 && !connection.onReadable(now, m_readBuffer)) {
        closeConnection(connection);
        return;
    }
    // epoll reports a hang-up whether or not it was asked for, so a connection kept open here
    // would wake the loop again and again.
    if ((revents & POLLHUP) != 0 && (connection.wantedEvents() & POLLIN) == 0) {
        closeConnection(connection);  // gone both ways: nothing can be read or written
        return;
    }
    if ((revents & POLLOUT) != 0 && !connection.onWritable()) {
        closeConnection(connection);
    }
}

void PhoneHub::closeListener(std::size_t phone) {
    if (m_listenerWatched[phone] && m_listeners[phone].valid()) {
        // Taken out before the close, as a connection is.
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_listeners[phone].get(), nullptr);
    }
    m_listenerWatched[phone] = false;
    m_listeners[phone].reset();
}

// Closes the socket but leaves the object in m_connections, so it can be called while walking that
// list. The check for an open descriptor makes a second call harmless and keeps the count from
// dropping twice.
void PhoneHub::closeConnection(PhoneConnection& connection) {
    if (!connection.open()) {
        return;
    }
    if (connection.watchedEvents()) {
        connection.watchedEvents().reset();
        // Taken out before the close: a copy of the descriptor in a child being started would
        // keep it in the set.
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
    }
    connection.close();
    countConnection(connection.phone(), -1);
}

void PhoneHub::sweepClosed() {
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const auto& connection) { return !connection->open(); }),
                        m_connections.end());
}

// Can be repeated: closed connections, listeners and port holds are passed over. m_mutex must not
// be held by the caller, because each closed connection is counted under it.
void PhoneHub::closeEverything() {
    for (auto& connection : m_connections) {
        closeConnection(*connection);
    }
    m_connections.clear();
    for (std::size_t phone = 0; phone < m_listeners.size(); ++phone) {
        closeListener(phone);
    }
    for (UniqueFd& hold : m_portHolds) {
        hold.reset();
    }
}

}  // namespace kavori::sim
