// The GET-only server as clients meet it: raw requests over real loopback connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/http_get_server.h"
#include "net/socket.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 whose routes answer "/" and "/big"; alive to the process's end (its
// thread holds what it serves).
HttpGetServer& server() {
    static HttpGetServer* const running = [] {
        auto* made = new HttpGetServer("127.0.0.1", 0, [](const std::string& path) {
            HttpAnswer answer;
            if (path == "/") {
                answer.body = "hello\n";
            } else if (path == "/big") {
                answer.body = std::string(4 * 1024 * 1024, 'b');
            } else {
                answer.status = 404;
                answer.body = "none\n";
            }
            return answer;
        });
        EXPECT_TRUE(made->start());
        return made;
    }();
    return *running;
}

// Sends `request` whole and reads until the server closes the connection (at most `bound`).
std::string exchange(const std::string& request, std::chrono::milliseconds bound = 5000ms) {
    const Socket socket = connectTcpWithin("127.0.0.1", server().port(), 2000ms);
    if (!request.empty()) {
        sendAll(socket, request.data(), request.size());
    }
    std::string reply;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (waitReadable({socket.get()}, 100ms).empty()) {
            continue;
        }
        const std::size_t got = receiveSome(socket, buffer, sizeof buffer);
        if (got == 0) {
            return reply;
        }
        reply.append(buffer, got);
    }
    return reply + "<still open>";
}

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

TEST(HttpGetServer, AnswersEachRequestAsHttpSays) {
    const std::string self = server().authority();
    ASSERT_EQ(self, "127.0.0.1:" + std::to_string(server().port()));
    const struct {
        const char* what;
        std::string request;
        const char* status;
        const char* body;  // nullptr: not looked at
    } cases[] = {
        {"a page", get("/", self), "HTTP/1.1 200 OK", "hello\n"},
        {"a query is not part of the path", get("/?x=1", self), "HTTP/1.1 200 OK", "hello\n"},
        {"HTTP/1.0 with a Host", "GET / HTTP/1.0\r\nhost:  " + self + " \r\n\r\n",
         "HTTP/1.1 200 OK", "hello\n"},
        {"HEAD has no body", "HEAD / HTTP/1.1\r\nHost: " + self + "\r\n\r\n", "HTTP/1.1 200 OK",
         ""},
        {"no such page", get("/nothing", self), "HTTP/1.1 404 Not Found", "none\n"},
        {"another name for this machine", get("/", "localhost:" + std::to_string(server().port())),
         "HTTP/1.1 421 Misdirected Request", nullptr},
        {"a rebound name", get("/", "attacker.example"), "HTTP/1.1 421 Misdirected Request",
         nullptr},
        {"another port", get("/", "127.0.0.1:1"), "HTTP/1.1 421 Misdirected Request", nullptr},
        {"no Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 421 Misdirected Request", nullptr},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", nullptr},
        {"POST", "POST / HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", nullptr},
        {"a body", "GET / HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", nullptr},
        {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {"a target that is no path", get("http://x/", self), "HTTP/1.1 400 Bad Request", nullptr},
        {"a header line without a colon",
         "GET / HTTP/1.1\r\nHost: " + self + "\r\nX-Nothing\r\n\r\n", "HTTP/1.1 400 Bad Request",
         nullptr},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : " + self + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", nullptr},
        {"a head past 8 KiB",
         "GET / HTTP/1.1\r\nHost: " + self + "\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", nullptr},
    };
    for (const auto& c : cases) {
        const std::string reply = exchange(c.request);
        EXPECT_EQ(statusLine(reply), c.status) << c.what << ":\n" << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
        EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.what;
        if (c.body != nullptr) {
            EXPECT_EQ(bodyOf(reply), c.body) << c.what;
        }
    }
    EXPECT_NE(exchange(get("/", "127.0.0.1:1")).find(self), std::string::npos)
        << "a refused Host is told which one is served";
    EXPECT_NE(
        exchange("POST / HTTP/1.1\r\nHost: " + self + "\r\n\r\n").find("\r\nAllow: GET, HEAD"),
        std::string::npos);
}

// A request that comes in pieces is read whole; a large answer arrives whole with its length;
// clients that send nothing, or do not read, hold no other client, and one that sends nothing is
// closed within the connection's bound.
TEST(HttpGetServer, SlowAndSilentClientsHoldNoOther) {
    const std::string self = server().authority();
    {
        const Socket pieces = connectTcpWithin("127.0.0.1", server().port(), 2000ms);
        const std::string request = get("/", self);
        for (const char c : request) {
            sendAll(pieces, &c, 1);
        }
        std::string reply;
        char buffer[4096];
        for (std::size_t got; (got = receiveSome(pieces, buffer, sizeof buffer)) > 0;) {
            reply.append(buffer, got);
        }
        EXPECT_EQ(bodyOf(reply), "hello\n");
    }
    const Socket silent = connectTcpWithin("127.0.0.1", server().port(), 2000ms);
    const Socket notReading = connectTcpWithin("127.0.0.1", server().port(), 2000ms);
    const std::string big = get("/big", self);
    sendAll(notReading, big.data(), big.size());
    const auto began = std::chrono::steady_clock::now();
    const std::string reply = exchange(get("/big", self), 4000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("\r\nContent-Length: 4194304\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply).size(), 4u * 1024 * 1024);
    // The silent one is closed once its 5 s are over.
    char byte = 0;
    ASSERT_FALSE(waitReadable({silent.get()}, 7000ms).empty());
    std::size_t got = 1;
    try {
        got = receiveSome(silent, &byte, 1);
    } catch (const SocketError&) {
        got = 0;  // a reset is a close too
    }
    EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace kavori
