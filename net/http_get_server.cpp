/*
 * Answers GET and HEAD requests over plain HTTP, one request per connection, all on one detached
 * thread. That thread polls the listener and the open connections: bytes gather until a request's
 * head is whole, the head becomes the complete bytes of an answer, and these go out as the peer
 * takes them, after which the connection is closed. The constructor already listens, so port and
 * authority are known before start(). Nothing locks the shared state: the thread alone touches the
 * connections, and the other fields must stay as the constructor left them. The routes callback
 * runs on that thread too, so a slow route holds up every connection.
 */
#include "net/socket_system.h"  // first: the system's socket headers (see there)

#include "net/http_get_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <list>
#include <vector>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "net/socket.h"
#include "net/socket_primitives.h"

namespace kavori {
namespace {

using Steady = std::chrono::steady_clock;

// Bounds the bytes before the blank line. As the size is checked after each read of at most 4096
// bytes, a connection buffers no more than 8192 + 4096 = 12288 bytes.
constexpr std::size_t kHeadLimit = 8 * 1024;
// Counted from the accept and never extended: reading the request and writing the answer share
// these five seconds, so a slow peer cannot keep its place for long.
constexpr auto kConnectionBound = std::chrono::seconds(5);
constexpr std::size_t kMostConnections = 64;
constexpr int kListenBacklog = 64;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can have.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Content-Length gives the body's size even when the body is left out, as an answer to HEAD
// should. Each entry of `headers` goes out as a whole line, so it must be "Name: value" without a
// line end of its own.
std::string answerBytes(const HttpAnswer& answer, bool withBody) {
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    for (const std::string& header : answer.headers) {
        out += header + "\r\n";
    }
    out += "\r\n";
    if (withBody) {
        out += answer.body;
    }
    return out;
}

HttpAnswer plainAnswer(int status, const std::string& text) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = text + "\n";
    return answer;
}

}  // namespace

struct HttpGetServer::State {
    Socket listener;
    int port = 0;
    std::string authority;
    HttpRoutes routes;

    struct Connection {
        Socket socket;
        Steady::time_point deadline;
        std::string received;
        // Also tells the connection's phase: while empty, the poll waits to read, afterwards to
        // write. This works because answerBytes never gives an empty string.
        std::string answer;  // empty until the request is read
        std::size_t sent = 0;
    };
    // A list, so that erasing one connection leaves iterators to the others valid.
    std::list<Connection> connections;

    // The answer to one request head (without its blank line's end).
    std::string answerTo(const std::string& head) const {
        const std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t firstSpace = requestLine.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". Without
        // any space, firstSpace + 1 wraps round to 0 and this search finds nothing either, so the
        // check below refuses the line.
        const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
            requestLine.compare(secondSpace + 1, 5, "HTTP/") != 0) {
            return answerBytes(plainAnswer(400, "not an HTTP request"), true);
        }
        const std::string method = requestLine.substr(0, firstSpace);
        const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        std::string host;
        bool hostSeen = false;
        bool hasBody = false;
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos) {
                end = head.size();
            }
            const std::string line = head.substr(at, end - at);
            // After the last line, which has no line end, this passes head.size() and so ends the
            // loop.
            at = end + 2;
            const std::size_t colon = line.find(':');
            // The blank test refuses "Host : x" as well as a continuation line that starts with a
            // blank.
            if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon) {
                return answerBytes(plainAnswer(400, "a header line that is not \"Name: value\""),
                                   true);
            }
            const std::string name = lowered(line.substr(0, colon));
            const std::string value = trimmed(line.substr(colon + 1));
            if (name == "host") {
                if (hostSeen) {
                    return answerBytes(plainAnswer(400, "more than one Host header"), true);
                }
                hostSeen = true;
                host = value;
            } else if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
                // The length is compared as text, so "0" passes while "00" counts as a body.
                hasBody = true;
            }
        }
        if (hasBody) {
            return answerBytes(plainAnswer(400, "a request body is not taken here"), true);
        }
        if (method != "GET" && method != "HEAD") {
            HttpAnswer answer = plainAnswer(405, "only GET and HEAD are served here");
            answer.headers.push_back("Allow: GET, HEAD");
            return answerBytes(answer, true);
        }
        const bool withBody = method == "GET";
        // The port is part of the comparison, and a request without a Host header leaves `host`
        // empty and gets 421 as well.
        if (lowered(host) != authority) {
            return answerBytes(plainAnswer(421, "this server answers only for Host " + authority),
                               withBody);
        }
        if (target.empty() || target[0] != '/') {
            return answerBytes(plainAnswer(400, "the target must be a path"), withBody);
        }
        // Routes never see the query: "/a?b=1" becomes "/a". Without a '?', find gives npos and
        // substr keeps the whole target.
        const std::string path = target.substr(0, target.find('?'));
        // A route that throws a std::exception costs only its own request a 500; the serving
        // thread goes on.
        try {
            return answerBytes(routes(path), withBody);
        } catch (const std::exception& error) {
            return answerBytes(plainAnswer(500, error.what()), withBody);
        }
    }

    void acceptWaiting() {
        while (connections.size() < kMostConnections) {
            sockaddr_in from{};
            const NativeSocket taken = platform::acceptNotInherited(listener.get(), from);
            if (taken == kInvalidSocket) {
                return;  // none waiting now, or that one gave up: the next wait tells again
            }
            Socket socket(taken);
            // readFrom and writeTo loop until the system would block, so a blocking socket would
            // stall the thread and all other connections.
            if (!platform::setBlocking(socket.get(), false)) {
                continue;
            }
            connections.push_back({std::move(socket), Steady::now() + kConnectionBound, {}, {}, 0});
        }
    }

    // Reads what a connection has, and answers once its head is whole. False: close it.
    bool readFrom(Connection& connection) const {
        char buffer[4096];
        for (;;) {
            const std::ptrdiff_t got =
                platform::receiveBytes(connection.socket.get(), buffer, sizeof buffer);
            // The peer stopped sending before its head was whole, so there is nothing to answer.
            if (got == 0) {
                return false;
            }
            if (got < 0) {
                return platform::wouldBlock(lastSocketError());
            }
            connection.received.append(buffer, static_cast<std::size_t>(got));
            // The search covers all that was received, since the blank line may be split between
            // two reads. If it ends a head longer than the limit, the buffer is longer still, so
            // the size check below gives the 431.
            const std::size_t end = connection.received.find("\r\n\r\n");
            if (end != std::string::npos && end <= kHeadLimit) {
                connection.answer = answerTo(connection.received.substr(0, end));
                return true;
            }
            if (connection.received.size() > kHeadLimit) {
                connection.answer =
                    answerBytes(plainAnswer(431, "the request's head passes 8 KiB"), true);
                return true;
            }
        }
    }

    // Writes what the system takes of a connection's answer. False: close it (all written, or
    // the peer is gone).
    static bool writeTo(Connection& connection) {
        while (connection.sent < connection.answer.size()) {
            const std::size_t left = connection.answer.size() - connection.sent;
            // Each send is capped at 1 MiB, which keeps the length within an int for a body of any
            // size.
            const std::ptrdiff_t put = platform::sendBytes(
                connection.socket.get(), connection.answer.data() + connection.sent,
                static_cast<int>(std::min<std::size_t>(left, 1 << 20)), false);
            if (put < 0) {
                return platform::wouldBlock(lastSocketError());
            }
            connection.sent += static_cast<std::size_t>(put);
        }
        return false;
    }

    void serve() {
        std::vector<pollfd> waits;
        for (;;) {
            const Steady::time_point now = Steady::now();
            for (auto it = connections.begin(); it != connections.end();) {
                // Expired connections go before the wait list is built, so that entry i + 1 of
                // `waits` belongs to connection i.
                it = it->deadline <= now ? connections.erase(it) : std::next(it);
            }
            waits.assign(1, pollfd{});
            waits[0].fd = listener.get();
            // With all places taken the listener is not watched: acceptWaiting would take nothing,
            // and a waiting client would make every poll return at once.
            waits[0].events = connections.size() < kMostConnections ? POLLIN : 0;
            Steady::time_point soonest = now + std::chrono::seconds(1);
            for (const Connection& connection : connections) {
                pollfd wait{};
                wait.fd = connection.socket.get();
                wait.events = connection.answer.empty() ? POLLIN : POLLOUT;
                waits.push_back(wait);
                soonest = std::min(soonest, connection.deadline);
            }
            // The cast cuts off fractions, so 300.7 ms becomes 300 and the added 1 makes the poll
            // end after the deadline, not just before it. It also keeps the timeout at 1 or more,
            // so the loop neither spins nor waits without end.
            const auto timeout =
                std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
            const int found =
                platform::pollSockets(waits.data(), waits.size(), static_cast<int>(timeout));
            if (found < 0) {
                if (!platform::interrupted(lastSocketError())) {
                    writeDiagnostic("The status server stops: its wait failed: " +
                                    socketErrorText(lastSocketError()));
                    return;
                }
                continue;
            }
            std::size_t index = 1;
            for (auto it = connections.begin(); it != connections.end(); ++index) {
                const short seen = waits[index].revents;
                bool keep = true;
                // Errors and hang-ups count too: the read or write that follows meets the failure
                // and drops the connection.
                if (seen != 0) {
                    if (it->answer.empty()) {
                        keep = readFrom(*it);
                    }
                    // A fresh answer is tried at once, without another poll; what the system does
                    // not take waits for POLLOUT.
                    if (keep && !it->answer.empty()) {
                        keep = writeTo(*it);
                    }
                }
                it = keep ? std::next(it) : connections.erase(it);
            }
            // Accepting comes last because new connections have no entry in this round's `waits`.
            if (waits[0].revents != 0) {
                acceptWaiting();
            }
        }
    }
};

HttpGetServer::HttpGetServer(const std::string& address, int port, HttpRoutes routes)
    : m_state(std::make_shared<State>()) {
    m_state->listener = openListener(address, port, kListenBacklog);
    // acceptWaiting accepts until a call fails, so on a blocking listener it would hang once no
    // client is waiting.
    if (!platform::setBlocking(m_state->listener.get(), false)) {
        throwLastSocketError("make the listener on " + address + " non-blocking");
    }
    // Read back from the listener because the port asked for may be 0, which lets the system
    // choose one.
    m_state->port = localPort(m_state->listener);
    m_state->authority = address + ":" + std::to_string(m_state->port);
    m_state->routes = std::move(routes);
}

HttpGetServer::~HttpGetServer() = default;

int HttpGetServer::port() const {
    return m_state->port;
}

const std::string& HttpGetServer::authority() const {
    return m_state->authority;
}

bool HttpGetServer::start() {
    // The thread holds its own share of the state, so it can go on serving after this object is
    // destroyed. Call start() at most once: a second thread would work on the same connections
    // without a lock.
    std::shared_ptr<State> state = m_state;
    return startDetached("status-server", [state] { state->serve(); });
}

}  // namespace kavori
