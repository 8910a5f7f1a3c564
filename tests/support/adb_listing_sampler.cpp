/*
 * Reads adb device listings over a raw socket and judges whether the long one came whole. An
 * exchange yields a HostReply, three in a row make a ListingSample, and sampleProblems() turns a
 * sample into messages that judgeSamples() gathers above a timeline. ListingSampler repeats this
 * on its own thread, where run() talks to the servers without the lock and takes m_mutex to wait,
 * to check for the end and to store a finished round. finish() and the destructor end that thread
 * by changing a guarded field, notifying and joining.
 */
#include "adb_listing_sampler.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kavori::testing {
namespace {

using Steady = std::chrono::steady_clock;

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The socket of one exchange, closed once when this ends.
struct OwnedSocket {
    explicit OwnedSocket(int fd) : fd(fd) {}
    ~OwnedSocket() {
        // askAdbServer() wraps the result of socket() before checking it, so a failed call arrives
        // here as a negative descriptor with nothing to close.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    int fd;
};

// Clamped at zero because poll() takes a negative timeout as "wait forever"; past the deadline it
// only checks what is ready now.
int remainingMs(Steady::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Writes all of `bytes`, or says why not.
std::string sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the range, so `sent` marks where the next call resumes.
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return systemError("send", errno);
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads to the end of the connection into `into`, or says why it could not by `deadline`.
std::string readToEnd(int fd, Steady::time_point deadline, std::string& into) {
    char buffer[16384];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        // The wait is worked out anew from the fixed deadline, so an interrupted call or a partial
        // reply does not restart the full timeout.
        const int ready = ::poll(&readable, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return systemError("poll", errno);
        }
        // What has arrived stays in `into`, so the caller can still take apart an incomplete
        // reply.
        if (ready == 0) {
            return "no end of the reply in time (" + std::to_string(into.size()) + " bytes so far)";
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return systemError("recv", errno);
        }
        // The peer's close is the only successful end. The length prefix is not used to stop,
        // since bytes beyond it have to be counted too.
        if (n == 0) {
            return {};
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// The width of four is a minimum: 14 bytes of "host:devices-l" give "000e", but a request must
// stay within 65,535 bytes to fit the protocol's four digits.
std::string hexLength(std::size_t length) {
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", length);
    return text;
}

// Takes exactly four hex digits of either case: "001f" gives 1 * 16 + 15 = 31. Anything else is
// -1, which keeps an unreadable prefix apart from a declared length of zero.
long parseHexLength(const std::string& prefix) {
    if (prefix.size() != 4) {
        return -1;
    }
    long value = 0;
    for (const char c : prefix) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The lines of a listing, newlines dropped; a last line without one counts as a line.
std::vector<std::string> linesOf(const std::string& listing) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t end = listing.find('\n', at);
        lines.push_back(
            listing.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // Stepping past the newline ends the loop after a final one, so "a\n" is one line, while
        // "a\n\nb" keeps its empty middle line.
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return lines;
}

std::string where(const ListingSample& sample) {
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << "server " << sample.port << ", sample at " << sample.seconds << " s";
    return text.str();
}

// Up to a few names of a set, for a message.
std::string someOf(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    return names.size() > 5 ? text + ", ..." : text;
}

}  // namespace

// The sign is checked before the cast, which would turn -1 into a huge size. Equality rejects
// surplus bytes as well as a cut: 70,000 bytes after the prefix "1170" (4,464) are not whole.
bool HostReply::whole() const {
    return failure.empty() && status == "OKAY" && declared >= 0 &&
           static_cast<std::size_t>(declared) == payload.size();
}

std::string HostReply::listing() const {
    if (declared < 0) {
        return {};
    }
    return payload.substr(0, static_cast<std::size_t>(declared));
}

std::string HostReply::describe() const {
    std::string text = request + ": ";
    if (!failure.empty()) {
        text += failure + "; ";
    }
    text += "status \"" + status + "\", length prefix \"" + prefix + "\"";
    if (declared >= 0) {
        text += " (" + std::to_string(declared) + " bytes)";
    }
    text += ", " + std::to_string(payload.size()) + " bytes arrived after it";
    return text;
}

HostReply askAdbServer(int port, const std::string& request, std::chrono::milliseconds timeout) {
    HostReply reply;
    reply.request = request;
    // Fixed before connecting, so time spent on the connect and the send comes off what is left
    // for reading.
    const auto deadline = Steady::now() + timeout;
    OwnedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0) {
        reply.failure = systemError("socket", errno);
        return reply;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reply.failure = systemError("connect to 127.0.0.1:" + std::to_string(port), errno);
        return reply;
    }
    reply.failure = sendAll(socket.fd, hexLength(request.size()) + request);
    std::string bytes;
    if (reply.failure.empty()) {
        reply.failure = readToEnd(socket.fd, deadline, bytes);
    }
    // Taken apart even after a failure, so that describe() can show how far the reply got.
    reply.status = bytes.substr(0, 4);
    if (bytes.size() > 4) {
        reply.prefix = bytes.substr(4, 4);
        reply.declared = parseHexLength(reply.prefix);
    }
    // Exactly eight bytes leave the payload empty: "OKAY0000" is a whole reply with an empty
    // listing.
    if (bytes.size() > 8) {
        reply.payload = bytes.substr(8);
    }
    return reply;
}

std::set<std::string> listedSerials(const std::string& listing) {
    std::set<std::string> serials;
    for (const std::string& line : linesOf(listing)) {
        // With no tab or space in the line, find_first_of() gives npos and the whole line is the
        // serial. Empty lines, or ones that begin with a separator, name nothing.
        const std::string serial = line.substr(0, line.find_first_of("\t "));
        if (!serial.empty()) {
            serials.insert(serial);
        }
    }
    return serials;
}

std::size_t longestLine(const std::string& listing) {
    std::size_t longest = 0;
    for (const std::string& line : linesOf(listing)) {
        longest = std::max(longest, line.size() + 1);
    }
    return longest;
}

// The exchanges must run one after another in this order, because sampleProblems() relies on the
// short listings enclosing the long one in time. `seconds` is left for run() to fill.
ListingSample sampleListings(int port) {
    ListingSample sample;
    sample.port = port;
    sample.before = askAdbServer(port, "host:devices");
    sample.full = askAdbServer(port, "host:devices-l");
    sample.after = askAdbServer(port, "host:devices");
    return sample;
}

std::vector<std::string> sampleProblems(const ListingSample& sample) {
    std::vector<std::string> problems;
    // An incomplete reply does not end the checks; the comparisons below still run on whatever it
    // declared and delivered.
    for (const HostReply* reply : {&sample.before, &sample.full, &sample.after}) {
        if (!reply->whole()) {
            problems.push_back(where(sample) + ": not whole: " + reply->describe());
        }
    }
    if (sample.full.payload.size() > kLongestHostReply) {
        problems.push_back(where(sample) + ": the long listing ran to " +
                           std::to_string(sample.full.payload.size()) +
                           " bytes, past the 65,535 a length of four hex digits can say");
    }
    // Compared as a client reads them: the bytes each prefix declares. A cut long listing lacks
    // the devices at its end, which both short listings name.
    const auto before = listedSerials(sample.before.listing());
    const auto after = listedSerials(sample.after.listing());
    const auto full = listedSerials(sample.full.listing());
    std::vector<std::string> missing;
    for (const std::string& serial : before) {
        // With short listings {A, B} and {A, C} and a long one {C, D}, only A is missing: B left
        // and C came during the sample, so neither counts.
        if (after.count(serial) != 0 && full.count(serial) == 0) {
            missing.push_back(serial);
        }
    }
    if (!missing.empty()) {
        problems.push_back(where(sample) + ": " + std::to_string(missing.size()) + " of " +
                           std::to_string(before.size()) +
                           " devices named by both short listings are not in the long one (" +
                           std::to_string(full.size()) + " serials in its " +
                           std::to_string(sample.full.listing().size()) +
                           " declared bytes): " + someOf(missing));
    }
    std::vector<std::string> unknown;
    for (const std::string& serial : full) {
        // One short listing is enough to account for a serial. In the same example C passes and D
        // is reported.
        if (before.count(serial) == 0 && after.count(serial) == 0) {
            unknown.push_back(serial);
        }
    }
    if (!unknown.empty()) {
        problems.push_back(
            where(sample) + ": " + std::to_string(unknown.size()) +
            " serials of the long listing are in neither short one: " + someOf(unknown));
    }
    return problems;
}

SamplesVerdict judgeSamples(const std::vector<ListingSample>& samples) {
    constexpr std::size_t kShown = 12;
    SamplesVerdict verdict;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto problems = sampleProblems(samples[i]);
        verdict.bad += problems.empty() ? 0 : 1;
        for (const std::string& problem : problems) {
            // `shown` goes on counting past the limit, so it ends as the total: 15 problems print
            // 12 and then "and 3 more".
            if (shown++ < kShown) {
                verdict.report += "  sample " + std::to_string(i) + ", " + problem + "\n";
            }
        }
    }
    if (shown > kShown) {
        verdict.report += "  ... and " + std::to_string(shown - kShown) + " more\n";
    }
    verdict.report += "timeline:\n" + sampleTimeline(samples);
    return verdict;
}

std::string sampleTimeline(const std::vector<ListingSample>& samples) {
    std::set<int> ports;
    for (const ListingSample& sample : samples) {
        ports.insert(sample.port);
    }
    // Counts on samples lying round by round with one per distinct port, which is how run() stores
    // them.
    const std::size_t step = 10 * std::max<std::size_t>(ports.size(), 1);
    std::string text;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // With 3 servers and 36 samples the step is 30, so samples 0-2, 30-32 and the last round,
        // 33-35, are printed.
        if (i % step >= ports.size() && i + ports.size() < samples.size()) {
            continue;  // every tenth round, and the last
        }
        const ListingSample& sample = samples[i];
        text += "  sample " + std::to_string(i) + ", " + where(sample) + ": " +
                std::to_string(listedSerials(sample.full.listing()).size()) +
                " serials in the long listing, " + std::to_string(sample.full.payload.size()) +
                " bytes after its prefix \"" + sample.full.prefix + "\"\n";
    }
    return text;
}

// m_end starts at the largest time point, so until finish() sets a real end the thread waits only
// for its next round or a stop.
ListingSampler::ListingSampler(std::vector<int> ports, std::chrono::milliseconds interval)
    : m_ports(std::move(ports)),
      m_interval(interval),
      m_start(Steady::now()),
      m_end(Steady::time_point::max()),
      m_thread([this] { run(); }) {}

ListingSampler::~ListingSampler() {
    {
        MutexLock lock(m_mutex);
        // Set under the lock so that run() cannot check the flag, miss the change and then sleep
        // through the notification.
        m_stop = true;
    }
    m_changed.notify_all();
    // After finish() the thread is already joined, and joining again would throw.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::vector<ListingSample> ListingSampler::finish(Steady::time_point end) {
    {
        MutexLock lock(m_mutex);
        m_end = end;
    }
    // Wakes a thread that is asleep until its next round, so it sees an `end` that falls before
    // it.
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    MutexLock lock(m_mutex);
    return m_samples;
}

std::size_t ListingSampler::rounds() const {
    MutexLock lock(m_mutex);
    return m_rounds;
}

void ListingSampler::run() {
    // The first round is due at once.
    auto next = m_start;
    for (;;) {
        {
            MutexLock lock(m_mutex);
            // Sampling at intervals by the real clock: a measurement, not a wait for anything.
            while (!m_stop && Steady::now() < std::min(next, m_end)) {
                // Each wake goes back to the loop's condition, which covers spurious wakes and an
                // m_end that moved meanwhile.
                m_changed.wait_until(lock, std::min(next, m_end));
            }
            if (m_stop || Steady::now() >= m_end) {
                return;
            }
        }
        // Gathered without the lock, since each exchange may block for seconds and rounds(),
        // finish() and the destructor need the mutex meanwhile.
        std::vector<ListingSample> round;
        for (const int port : m_ports) {
            ListingSample sample = sampleListings(port);
            // Read after the three exchanges, so it marks the end of the sample.
            sample.seconds = std::chrono::duration<double>(Steady::now() - m_start).count();
            round.push_back(std::move(sample));
        }
        // A round is stored and counted under one lock, so no reader sees part of it.
        MutexLock lock(m_mutex);
        for (ListingSample& sample : round) {
            m_samples.push_back(std::move(sample));
        }
        ++m_rounds;
        // Advances from the schedule, not from now, so delays do not add up. At 500 ms, a first
        // round that takes 700 ms is followed at once by the second, and the third is still due at
        // 1,000 ms.
        next += m_interval;
    }
}

std::vector<int> adbServerPids(int port) {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    const std::string listen = "tcp:" + std::to_string(port);
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        // atoi() gives 0 for names that are not numbers, such as "self", which leaves the process
        // folders.
        if (pid <= 0) {
            continue;
        }
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::size_t at = 0;
        while (at < text.size()) {
            // The kernel separates arguments with NUL bytes. A process that has ended meanwhile
            // reads as empty and yields no arguments.
            const std::size_t end = text.find('\0', at);
            args.push_back(
                text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        // Starts after the program name. Adding to `i` rather than subtracting from size() avoids
        // unsigned wraparound when there are fewer than two arguments.
        for (std::size_t i = 1; i + 2 < args.size(); ++i) {
            if (args[i] == "-L" && args[i + 1] == listen && args[i + 2] == "fork-server") {
                pids.push_back(pid);
                break;
            }
        }
    }
    ::closedir(proc);
    return pids;
}

}  // namespace kavori::testing
