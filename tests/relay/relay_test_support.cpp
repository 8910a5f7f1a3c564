#include "relay_test_support.h"

// The few calls a test needs beyond the relay's own socket layer.
#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
// tlhelp32.h needs the declarations of windows.h
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <algorithm>
#include <random>

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `socket` is readable, or the deadline passes.
bool readableBefore(const Socket& socket, Clock::time_point deadline) {
    // A wait that comes back empty is not taken as the end: the remaining time is worked out again
    // from the fixed deadline, so repeated waits never add up past it.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. A timeout of
        // zero therefore gives false without looking at the socket.
        if (left.count() <= 0) {
            return false;
        }
        if (!waitReadable({socket.get()}, left).empty()) {
            return true;
        }
    }
}

#ifndef _WIN32
// Counts names that do not begin with a dot, which leaves out "." and "..". Gives -1 when the
// directory cannot be opened, so that a failure differs from an empty directory.
int countEntries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}
#endif

}  // namespace

// Builds the seven-element record that the group reads, with texts derived from the id: 3 gives
// "03", "2024-05-03" and "status 3". The endpoint may be any JSON value, so malformed ones can be
// tried too.
nlohmann::json phoneRecord(int id, const nlohmann::json& endpoint) {
    return nlohmann::json::array({id, "0" + std::to_string(id), "Samsung", "A52", endpoint,
                                  "2024-05-0" + std::to_string(id),
                                  "status " + std::to_string(id)});
}

LookupResult replyWith(const std::vector<nlohmann::json>& records) {
    return LookupResult::fromDocument({{"data", records}});
}

Socket connectToEndpoint(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    return connectTcp(endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
}

// Port 0 lets the system choose, so phones in parallel tests do not collide; the real number is
// known only after the bind and is read back from the listener.
TestPhone::TestPhone() : m_listener(openListener("127.0.0.1", 0, 128)) {
    m_port = localPort(m_listener);
}

// When no connection arrives in time the result is an empty Socket, not an exception, so callers
// check valid() before using it.
Socket TestPhone::accept(std::chrono::milliseconds timeout) {
    if (!readableBefore(m_listener, Clock::now() + timeout)) {
        return Socket();
    }
    return std::move(acceptConnection(m_listener).socket);
}

// One deadline covers the whole read, not each piece. On false, out keeps what had arrived, which
// helps a failure message; a size of 0 succeeds without touching the socket. A SocketError from
// receiving passes through to the caller.
bool readExactly(const Socket& socket, std::size_t size, std::string& out,
                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    out.clear();
    char buffer[65536];
    while (out.size() < size) {
        if (!readableBefore(socket, deadline)) {
            return false;
        }
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // read.
        const std::size_t got =
            receiveSome(socket, buffer, std::min(sizeof buffer, size - out.size()));
        if (got == 0) {
            return false;
        }
        out.append(buffer, got);
    }
    return true;
}

// Throws away whatever still arrives and waits for the end of the stream. False means the deadline
// passed with the connection open, even if data kept coming.
bool readUntilClosed(const Socket& socket, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        if (!readableBefore(socket, deadline)) {
            return false;
        }
        try {
            if (receiveSome(socket, buffer, sizeof buffer) == 0) {
                return true;
            }
        } catch (const SocketError&) {
            return true;  // reset by the peer: ended as well
        }
    }
}

// The standard fixes the output of mt19937, so the same size and seed give the same bytes on each
// platform and a failing transfer can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

#ifdef _WIN32
const int kConnectionRefused = WSAECONNREFUSED;
const int kOptionNotAvailable = WSAENOPROTOOPT;
const int kTimedOut = WSAETIMEDOUT;

// A positive result also covers an error or hang-up on the socket, not just room to send. A
// negative timeout would wait without limit.
bool writableWithin(const Socket& socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD entry{socket.get(), POLLOUT, 0};
    return WSAPoll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

// Ends one direction only: the peer reads end of stream, while this side can still receive.
void shutdownSending(const Socket& socket) {
    shutdown(socket.get(), SD_SEND);
}

void closeWithReset(Socket& socket) {
    // Lingering switched on with zero seconds makes the close drop unsent data and send a reset
    // instead of the normal ending. It must be set before close().
    const linger abortive{1, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
    socket.close();
}

// No count is made here; -1 tells a test that it has nothing to compare.
int openDescriptorCount() {
    return -1;
}

int threadCount() {
    // This snapshot holds the threads of the whole system whatever process id is passed, hence the
    // owner check in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}
#else
const int kConnectionRefused = ECONNREFUSED;
const int kOptionNotAvailable = ENOPROTOOPT;
const int kTimedOut = ETIMEDOUT;

bool writableWithin(const Socket& socket, std::chrono::milliseconds timeout) {
    pollfd entry{socket.get(), POLLOUT, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

void shutdownSending(const Socket& socket) {
    shutdown(socket.get(), SHUT_WR);
}

void closeWithReset(Socket& socket) {
    const linger abortive{1, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket.close();
}

int openDescriptorCount() {
    // The descriptor opendir holds during the listing is counted as well, so compare two counts
    // rather than rely on one exact number.
    return countEntries("/proc/self/fd");
}

int threadCount() {
    // Linux lists one directory per thread of the process here.
    return countEntries("/proc/self/task");
}
#endif

GroupRun::GroupRun(LookupResult result, const std::string& localHost, RelaySeams seams)
    : m_resolver(localHost), m_seams(std::move(seams)), m_result(std::move(result)) {}

std::string GroupRun::relayText(const RelayEndpoint& relay) {
    return "#" + std::to_string(relay.record) + " " + relay.endpoint + " to " + relay.remoteHost +
           " " + std::to_string(relay.remotePort);
}

std::shared_ptr<GroupRun> GroupRun::start(LookupResult result, const std::string& localHost,
                                          RelaySeams seams) {
    std::shared_ptr<GroupRun> run(new GroupRun(std::move(result), localHost, std::move(seams)));
    std::weak_ptr<GroupRun> weak = run;
    run->m_hooks.registerEndpoint = [weak](const RelayEndpoint& relay) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            MutexLock lock(self->m_mutex);
            self->m_devices.push_back(relay.endpoint);
        }
        self->record("register " + relayText(relay));
    };
    // The connect is marked started and recorded in one step: a row waiting for it must find
    // its event already recorded, or the row's event could come first.
    run->m_hooks.connectAdb = [weak](const RelayEndpoint& relay) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        MutexLock lock(self->m_mutex);
        self->m_adbStarted.push_back(relay.endpoint);
        self->m_events.push_back("adb " + relayText(relay));
        self->m_changed.notify_all();
    };
    // The row waits (boundedly) for its own connect to be running: a group that started the
    // connect after appending the row would leave it waiting in vain.
    run->m_hooks.appendRow = [weak](const std::string& name, const std::string& device,
                                    const std::string& expiry, const std::string& status) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            const auto deadline = Clock::now() + 5s;
            MutexLock lock(self->m_mutex);
            while (!self->adbStarted(device) && self->waitForChange(lock, deadline)) {
            }
            self->m_rowBeforeConnect = self->m_rowBeforeConnect || !self->adbStarted(device);
        }
        self->record("row " + name + " " + device + " " + expiry + " " + status);
    };
    run->m_hooks.setUpDone = [weak](bool ok) {
        if (auto self = weak.lock()) {
            self->record(ok ? "set-up ok" : "set-up failed");
        }
    };
    run->m_hooks.phoneFailed = [weak](const std::string& device) {
        if (auto self = weak.lock()) {
            self->record("phone failed " + device);
        }
    };
    setDiagnosticTap([weak](const std::string& line) {
        if (auto self = weak.lock()) {
            self->record("line " + line);
        }
    });
    startDetached("relay-group", [run] {
        // As the controller does: a result without a list of records starts no group.
        if (const auto records = rentalRecordsOf(run->m_result)) {
            runRelayGroup(*records, run->m_resolver, run->m_clock, run->m_hooks, run->m_seams);
        }
        MutexLock lock(run->m_mutex);
        run->m_finished = true;
        run->m_changed.notify_all();
    });
    return run;
}

void GroupRun::record(const std::string& event) {
    MutexLock lock(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
}

bool GroupRun::hasEvent(const std::string& prefix) const {
    return std::any_of(m_events.begin(), m_events.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

bool GroupRun::adbStarted(const std::string& device) const {
    return std::find(m_adbStarted.begin(), m_adbStarted.end(), device) != m_adbStarted.end();
}

bool GroupRun::waitForChange(MutexLock& lock, Clock::time_point deadline) const {
    return m_changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

std::vector<std::string> GroupRun::events() const {
    MutexLock lock(m_mutex);
    return m_events;
}

// Works on the copy from events(), so it must not hold m_mutex itself. "line abc" becomes "abc",
// in recorded order.
std::vector<std::string> GroupRun::lines() const {
    std::vector<std::string> lines;
    for (const auto& event : events()) {
        if (event.rfind("line ", 0) == 0) {
            lines.push_back(event.substr(5));
        }
    }
    return lines;
}

std::vector<std::string> GroupRun::devices() const {
    MutexLock lock(m_mutex);
    return m_devices;
}

// Each wait is a loop over its condition, read with the lock held; a wake-up past the deadline
// ends it with the condition's last value.
bool GroupRun::waitForEvent(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(m_mutex);
    while (!hasEvent(prefix) && waitForChange(lock, deadline)) {
    }
    return hasEvent(prefix);
}

std::size_t GroupRun::countEvents(const std::string& prefix) const {
    MutexLock lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_events.begin(), m_events.end(),
                      [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

bool GroupRun::waitForDevices(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(m_mutex);
    while (m_devices.size() < count && waitForChange(lock, deadline)) {
    }
    return m_devices.size() >= count;
}

bool GroupRun::waitFinished(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(m_mutex);
    while (!m_finished && waitForChange(lock, deadline)) {
    }
    return m_finished;
}

bool GroupRun::finished() const {
    MutexLock lock(m_mutex);
    return m_finished;
}

bool GroupRun::everyRowAfterItsConnect() const {
    MutexLock lock(m_mutex);
    return !m_rowBeforeConnect;
}

}  // namespace kavori::testing
