#include "sim/phone_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "sim/adb_device_session.h"

namespace kavori::sim {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;
constexpr int kAcceptsPerWake = 64;
constexpr int kRetryMs = 100;
constexpr std::size_t kCompactAfter = 1024 * 1024;

long long steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A non-blocking listener on 127.0.0.1:port (0: the kernel picks), or nothing with `error` set.
UniqueFd openListener(int port, std::string& error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        error = std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

}  // namespace

struct PhoneHub::Connection {
    Connection(UniqueFd fd, int phone, std::string model)
        : fd(std::move(fd)), phone(phone), session(phone, std::move(model)) {}
    UniqueFd fd;  // holds nothing once closed
    int phone;
    AdbDeviceSession session;
    std::string out;  // bytes to send; out[0, sent) are gone already
    std::size_t sent = 0;
};

PhoneHub::PhoneHub(int phoneCount, int basePort)
    : m_faults(static_cast<std::size_t>(phoneCount), PhoneFault::None),
      m_readBuffer(kReadSize),
      m_connectionCounts(static_cast<std::size_t>(phoneCount), 0) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a wake-up pipe: ") +
                                 std::strerror(errno));
    }
    m_wakeRead.reset(pipeEnds[0]);
    m_wakeWrite.reset(pipeEnds[1]);
    for (int i = 0; i < phoneCount; ++i) {
        m_models.push_back(defaultPhoneModel(i));
        const int port = basePort == 0 ? 0 : basePort + 1 + i;
        std::string error;
        UniqueFd fd = openListener(port, error);
        if (!fd.valid()) {
            throw std::runtime_error("phone " + std::to_string(i) + " cannot listen on 127.0.0.1:" +
                                     std::to_string(port) + ": " + error);
        }
        m_ports.push_back(boundPort(fd.get()));
        m_listeners.push_back(std::move(fd));
    }
    m_requestedSettings.models = m_models;
}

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
        ticket = m_requested;
    }
    applyNow(settings);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applied = ticket;
        m_running = true;
    }
    if (!startDetached("phones", [self] { self->serve(); })) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        throw std::runtime_error("cannot start the phones' thread");
    }
}

void PhoneHub::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeWrite.get(), &byte, 1);
}

void PhoneHub::applyScenario(const Scenario& scenario) {
    Settings settings{scenario.faults, phoneModels(scenario)};
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requestedSettings = std::move(settings);
    const std::uint64_t ticket = ++m_requested;
    if (!m_running || m_ended) {
        return;  // the serving thread takes them up when it starts
    }
    wake();
    m_changed.wait(lock, [&] { return m_applied >= ticket || m_ended; });
}

std::vector<int> PhoneHub::connectionCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionCounts;
}

void PhoneHub::stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    if (!m_running) {
        lock.unlock();
        closeEverything();
        return;
    }
    wake();
    m_changed.wait(lock, [&] { return m_ended; });
}

void PhoneHub::countConnection(int phone, int change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionCounts[static_cast<std::size_t>(phone)] += change;
}

void PhoneHub::serve() {
    try {
        while (!takeControl()) {
            pollOnce();
        }
    } catch (const std::exception& failure) {
        writeDiagnostic(std::string("kavori-sim: the phones stopped: ") + failure.what());
    }
    closeEverything();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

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
    applyNow(settings);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applied = ticket;
    m_changed.notify_all();
    return false;
}

void PhoneHub::applyNow(const Settings& settings) {
    const std::map<int, PhoneFault>& faults = settings.faults;
    for (std::size_t phone = 0; phone < m_models.size() && phone < settings.models.size();
         ++phone) {
        m_models[phone] = settings.models[phone];
    }
    for (auto& connection : m_connections) {
        connection->session.setModel(m_models[static_cast<std::size_t>(connection->phone)]);
    }
    for (std::size_t phone = 0; phone < m_faults.size(); ++phone) {
        const auto found = faults.find(static_cast<int>(phone));
        m_faults[phone] = found == faults.end() ? PhoneFault::None : found->second;
        if (m_faults[phone] == PhoneFault::Refuse && m_listeners[phone].valid()) {
            m_listeners[phone].reset();
        } else if (m_faults[phone] != PhoneFault::Refuse && !m_listeners[phone].valid()) {
            m_relistenPending = true;
        }
    }
    for (auto& connection : m_connections) {
        if (m_faults[static_cast<std::size_t>(connection->phone)] == PhoneFault::Drop) {
            closeConnection(*connection);
        }
    }
    sweepClosed();
    relistenWhereDue();
}

void PhoneHub::relistenWhereDue() {
    if (!m_relistenPending) {
        return;
    }
    m_relistenPending = false;
    for (std::size_t phone = 0; phone < m_faults.size(); ++phone) {
        if (m_faults[phone] == PhoneFault::Refuse || m_listeners[phone].valid()) {
            continue;
        }
        std::string error;
        m_listeners[phone] = openListener(m_ports[phone], error);
        if (!m_listeners[phone].valid()) {
            writeDiagnostic("kavori-sim: phone " + std::to_string(phone) +
                            " cannot listen again on port " + std::to_string(m_ports[phone]) +
                            ": " + error + "; trying again");
            m_relistenPending = true;
        }
    }
}

void PhoneHub::pollOnce() {
    std::vector<pollfd> fds;
    std::vector<int> phones;               // listener entries: their phone
    std::vector<Connection*> connections;  // connection entries, after the listeners
    fds.push_back({m_wakeRead.get(), POLLIN, 0});
    const bool accepting = steadyMs() >= m_acceptPausedUntilMs;
    for (std::size_t phone = 0; accepting && phone < m_listeners.size(); ++phone) {
        if (m_listeners[phone].valid()) {
            fds.push_back({m_listeners[phone].get(), POLLIN, 0});
            phones.push_back(static_cast<int>(phone));
        }
    }
    for (auto& connection : m_connections) {
        const bool silent =
            m_faults[static_cast<std::size_t>(connection->phone)] == PhoneFault::Silent;
        short events = silent ? POLLRDHUP : POLLIN;
        if (!silent && connection->sent < connection->out.size()) {
            events |= POLLOUT;
        }
        fds.push_back({connection->fd.get(), events, 0});
        connections.push_back(connection.get());
    }
    const bool timed = m_relistenPending || !accepting;
    if (::poll(fds.data(), fds.size(), timed ? kRetryMs : -1) < 0) {
        if (errno == EINTR) {
            return;
        }
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) {
        char drain[256];
        while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
        }
    }
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (fds[1 + i].revents != 0) {
            acceptOn(phones[i]);
        }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const short revents = fds[1 + phones.size() + i].revents;
        if (revents != 0 && connections[i]->fd.valid()) {
            serveConnection(*connections[i], revents);
        }
    }
    sweepClosed();
    relistenWhereDue();
}

void PhoneHub::acceptOn(int phone) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        UniqueFd fd(::accept4(m_listeners[static_cast<std::size_t>(phone)].get(), nullptr, nullptr,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                writeDiagnostic(std::string("kavori-sim: cannot accept a phone connection: ") +
                                std::strerror(errno) + "; resting 100 ms");
                m_acceptPausedUntilMs = steadyMs() + kRetryMs;
            }
            return;  // EAGAIN: nothing more waiting; others: the peer gave up
        }
        if (m_faults[static_cast<std::size_t>(phone)] == PhoneFault::Drop) {
            continue;  // closed as it goes
        }
        m_connections.push_back(std::make_unique<Connection>(
            std::move(fd), phone, m_models[static_cast<std::size_t>(phone)]));
        countConnection(phone, 1);
    }
}

void PhoneHub::serveConnection(Connection& connection, short revents) {
    if (m_faults[static_cast<std::size_t>(connection.phone)] == PhoneFault::Silent) {
        closeConnection(connection);  // only a hang-up or an error wakes a silent connection
        return;
    }
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
        closeConnection(connection);
        return;
    }
    if ((revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::recv(connection.fd.get(), m_readBuffer.data(), m_readBuffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            closeConnection(connection);
            return;
        }
        if (n > 0 && !connection.session.receive(
                         std::string_view(m_readBuffer.data(), static_cast<std::size_t>(n)),
                         connection.out)) {
            closeConnection(connection);
            return;
        }
    }
    if (!flush(connection)) {
        closeConnection(connection);
    }
}

bool PhoneHub::flush(Connection& connection) {
    while (connection.sent < connection.out.size()) {
        const ssize_t n =
            ::send(connection.fd.get(), connection.out.data() + connection.sent,
                   connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            connection.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (connection.sent >= kCompactAfter) {
                connection.out.erase(0, connection.sent);
                connection.sent = 0;
            }
            return true;
        } else {
            return false;
        }
    }
    connection.out.clear();
    connection.sent = 0;
    return true;
}

void PhoneHub::closeConnection(Connection& connection) {
    if (!connection.fd.valid()) {
        return;
    }
    connection.fd.reset();
    countConnection(connection.phone, -1);
}

void PhoneHub::sweepClosed() {
    m_connections.erase(
        std::remove_if(m_connections.begin(), m_connections.end(),
                       [](const auto& connection) { return !connection->fd.valid(); }),
        m_connections.end());
}

void PhoneHub::closeEverything() {
    for (auto& connection : m_connections) {
        closeConnection(*connection);
    }
    m_connections.clear();
    for (UniqueFd& listener : m_listeners) {
        listener.reset();
    }
}

}  // namespace kavori::sim
