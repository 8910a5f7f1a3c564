#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "manual_clock.h"
#include "net/host_resolver.h"
#include "net/socket.h"
#include "relay/relay_group.h"
#include "service/rental_record.h"

namespace kavori::testing {

using namespace std::chrono_literals;

// A resolver that always gives the same address; with an empty one, the look-up always fails.
class FixedResolver final : public HostResolver {
  public:
    explicit FixedResolver(std::string address) : m_address(std::move(address)) {}
    ResolvedAddress ownAddress() override {
        if (m_address.empty()) {
            return {false, {}, "no address"};
        }
        return {true, m_address, {}};
    }

  private:
    std::string m_address;
};

// A rented-phone record leading to `endpoint`: [id, "0<id>", "Samsung", "A52", endpoint, ...].
nlohmann::json phoneRecord(int id, const nlohmann::json& endpoint);
// A reply document holding `records`.
LookupResult replyWith(const std::vector<nlohmann::json>& records);

// "host:port" split and connected.
Socket connectToEndpoint(const std::string& endpoint);

// A stand-in phone: a loopback listener the test accepts from by hand.
class TestPhone {
  public:
    TestPhone();
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }
    // The next connection, or an empty socket when none arrives within `timeout`.
    Socket accept(std::chrono::milliseconds timeout = 10s);

  private:
    Socket m_listener;
    int m_port = 0;
};

// Reads exactly `size` bytes unless the deadline passes or the connection ends first.
bool readExactly(const Socket& socket, std::size_t size, std::string& out,
                 std::chrono::milliseconds timeout = 20s);
// Reads and drops bytes until the connection ends (end of stream or error); false on time-out.
bool readUntilClosed(const Socket& socket, std::chrono::milliseconds timeout = 20s);
// Random bytes from a fixed seed.
std::string randomBytes(std::size_t size, unsigned seed);

// The system's error code for a refused connect (ECONNREFUSED, WSAECONNREFUSED).
extern const int kConnectionRefused;
// The system's error code for a socket option it does not know (ENOPROTOOPT, WSAENOPROTOOPT).
extern const int kOptionNotAvailable;
// The system's error code for a connection that timed out (ETIMEDOUT, WSAETIMEDOUT).
extern const int kTimedOut;
// Waits up to `timeout` until a write to `socket` would not block.
bool writableWithin(const Socket& socket, std::chrono::milliseconds timeout);
// Ends this side's sending only (a half-close): the peer reads the end of the stream.
void shutdownSending(const Socket& socket);
// Closes `socket` with a reset (SO_LINGER with a zero time) instead of the end of the stream.
void closeWithReset(Socket& socket);

// Open descriptors of this process; -1 where the system cannot count them (Windows: wine reports
// no handle count, so no test there relies on one).
int openDescriptorCount();
// Threads of this process.
int threadCount();

// One relay group run on its own thread, with every hook call and every diagnostic line recorded
// in order. Created by start(), which takes the process's diagnostic tap for this run (the last
// run started in a process gets the lines); kept alive by the group's thread while it runs.
class GroupRun : public std::enable_shared_from_this<GroupRun> {
  public:
    // An empty `localHost` makes the look-up of the own address fail.
    static std::shared_ptr<GroupRun> start(LookupResult result, const std::string& localHost,
                                           RelaySeams seams = {});

    // Events in order: "register <relay>" (registerEndpoint), "line <text>",
    // "adb <relay>" (when the connect runs), "row <name> <device> <expiry text> <status text>",
    // "set-up ok" or "set-up failed" (setUpDone) and "phone failed <device>" (phoneFailed), where
    // <relay> is relayText of the hook's RelayEndpoint.
    std::vector<std::string> events() const;
    // A RelayEndpoint as the events show it: "#<record> <endpoint> to <remote host> <remote port>".
    static std::string relayText(const RelayEndpoint& relay);
    std::vector<std::string> lines() const;
    std::vector<std::string> devices() const;
    // Waits until an event beginning with `prefix` has been recorded.
    bool waitForEvent(const std::string& prefix, std::chrono::milliseconds timeout = 10s) const;
    // How many events begin with `prefix`.
    std::size_t countEvents(const std::string& prefix) const;
    bool waitForDevices(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    bool waitFinished(std::chrono::milliseconds timeout = 10s) const;
    bool finished() const;
    // Whether each row found its adb connect already running when it was appended.
    bool everyRowAfterItsConnect() const;
    ManualClock& clock() { return m_clock; }

  private:
    GroupRun(LookupResult result, const std::string& localHost, RelaySeams seams);
    void record(const std::string& event) EXCLUDES(m_mutex);
    // Whether an event begins with `prefix`.
    bool hasEvent(const std::string& prefix) const REQUIRES(m_mutex);
    // Whether the adb connect of `device` has run.
    bool adbStarted(const std::string& device) const REQUIRES(m_mutex);
    // Waits for the next change, at most until `deadline`; false when the deadline passed.
    bool waitForChange(MutexLock& lock, std::chrono::steady_clock::time_point deadline) const
        REQUIRES(m_mutex);

    FixedResolver m_resolver;
    ManualClock m_clock;
    RelayHooks m_hooks;
    RelaySeams m_seams;
    LookupResult m_result;

    mutable Mutex m_mutex;
    mutable ConditionVariable m_changed;
    std::vector<std::string> m_events GUARDED_BY(m_mutex);
    std::vector<std::string> m_devices GUARDED_BY(m_mutex);
    std::vector<std::string> m_adbStarted GUARDED_BY(m_mutex);
    bool m_rowBeforeConnect GUARDED_BY(m_mutex) = false;
    bool m_finished GUARDED_BY(m_mutex) = false;
};

}  // namespace kavori::testing
