/*
 * Checks the curl transport over real loopback sockets, comparing what goes out on the wire and
 * what comes back as an HttpReply. Most tests take one path: register handlers on a heap-allocated
 * httplib server, hand it to serve(), then post to the base URL it returns. Handlers are
 * registered before serve(), because requests can arrive as soon as its thread listens. They run
 * on threads that outlive the test body, so what they use is captured by value or left on the
 * heap. One test answers a raw socket by hand instead, to see the request head unparsed.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "service/curl_transport.h"
#include "service/lookup.h"
#include "service/service_requests.h"

// The transport against small throw-away HTTP servers on loopback, for what the rental service
// simulator does not do: odd charsets, redirects, cookies, slow and oversized replies.

namespace kavori {
namespace {

// Starts `server` on a free loopback port on a detached thread and returns its base URL. The
// server is never stopped or freed: the test program ends through _Exit.
std::string serve(httplib::Server* server) {
    // Binding stays on the calling thread because the port has to be known before the URL is
    // built; only the accept loop moves to the detached thread.
    const int port = server->bind_to_any_port("127.0.0.1");
    // ASSERT_GT returns without a value, so it does not compile in a function that returns a
    // string. After a failed bind the test carries on and its posts fail too.
    EXPECT_GT(port, 0);
    std::thread([server] { server->listen_after_bind(); }).detach();
    return "http://127.0.0.1:" + std::to_string(port);
}

// Answers exactly one request on `listener` by hand and gives back its head (request line and
// headers) and body, so that the bytes on the wire are seen as sent.
std::pair<std::string, std::string> answerOneRequest(int listener) {
    // Blocks until a client connects, so `listener` must already be listening.
    const int connection = accept(listener, nullptr, nullptr);
    std::string received;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    // The completeness check comes before the read: the client keeps its side open while it waits
    // for the reply, so one read too many would block both ends. With the blank line found at
    // offset 100 and a length of 5, the loop stops once 109 bytes are in.
    for (;;) {
        // Searches everything received so far, not just the newest piece, so a blank line split
        // across two reads is still found. Once set, headEnd stays and the length is not parsed
        // again.
        if (headEnd == std::string::npos &&
            (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            // A missing header gives npos, which is not below headEnd, so the length becomes 0; a
            // match inside the body is ruled out the same way. 16 is the length of
            // "Content-Length: ", and stoul stops at the carriage return.
            const std::size_t at = received.find("Content-Length: ");
            bodyLength = at < headEnd ? std::stoul(received.substr(at + 16)) : 0;
        }
        if (headEnd != std::string::npos && received.size() >= headEnd + 4 + bodyLength) {
            break;
        }
        const ssize_t count = read(connection, buffer, sizeof buffer);
        // End of stream or an error ends the wait; what came in so far is still returned for the
        // caller's checks to show.
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(write(connection, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    close(connection);
    // Without a blank line there is no split point, so all of it is returned as the head.
    if (headEnd == std::string::npos) {
        return {received, ""};
    }
    // Keeps the line break after the last header, so a search for "\r\nName: value\r\n" matches
    // whichever header comes last. The body starts after all four separator bytes.
    return {received.substr(0, headEnd + 2), received.substr(headEnd + 4)};
}

struct CharsetCase {
    const char* contentType;
    // A std::string rather than a C string, because the UTF-16LE body contains zero bytes.
    std::string raw;
    std::string text;  // UTF-8
};

// The case number travels in the URL: the handler looks up the raw bytes and content type under
// it, and the test compares the decoded body with the text under the same number. In windows-1258
// the byte F2 is a combining dot below, U+0323, so it is expected as CC A3 after the A, not merged
// into one letter.
TEST(CurlTransport, DecodesTheBodyByTheDeclaredCharset) {
    const std::vector<CharsetCase> cases = {
        {"application/json; charset=ISO-8859-1", "m\xE1y", "m\xC3\xA1y"},
        {"text/html;CHARSET=\"latin1\"", "\xC0\xE9", "\xC3\x80\xC3\xA9"},
        {"application/json; charset=windows-1258", "HA\xF2N", "HA\xCC\xA3N"},
        {"text/plain; charset=UTF-16LE", std::string("d\0\xE1\0", 4), "d\xC3\xA1"},
        {"application/json; charset=utf-8", "m\xC3\xA1y", "m\xC3\xA1y"},
        // None declared, or one nobody knows: UTF-8, bad bytes as U+FFFD.
        {"application/json", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"application/json; charset=no-such-set", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"application/json; format=x; charset=", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"text/plain", "a\xFF", "a\xEF\xBF\xBD"},
        // A byte-order mark at the start is dropped, whichever way the body is decoded.
        {"application/json", "\xEF\xBB\xBF{}", "{}"},
        {"application/json; charset=utf-8",
         "\xEF\xBB\xBF"
         "a\xFF",
         "a\xEF\xBF\xBD"},
        {"application/json", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    auto* server = new httplib::Server;
    // The server's threads outlive the test: they get their own copy of the cases.
    server->Post(R"(/case/(\d+))",
                 [cases](const httplib::Request& request, httplib::Response& response) {
                     const CharsetCase& c = cases.at(std::stoul(request.matches[1]));
                     response.set_content(c.raw, c.contentType);
                 });
    const std::string base = serve(server);
    const auto transport = makeCurlTransport();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HttpReply reply = transport->post(base + "/case/" + std::to_string(i), "x=1");
        EXPECT_TRUE(reply.replied) << cases[i].contentType << ": " << reply.error;
        EXPECT_EQ(reply.body, cases[i].text) << cases[i].contentType;
    }
}

TEST(CurlTransport, EveryPostIsAFreshExchangeWithTheOneContentTypeHeader) {
    struct Seen {
        int remotePort;
        std::string method, body, contentType, cookie;
        // Counted because get_header_value() gives a single value and would hide a header sent
        // twice; 0 means the header is absent.
        std::size_t contentTypes, expects;
    };
    // Filled by the server's threads, read by the test's: the exchange orders them, the mutex
    // makes that order visible to the language (and to ThreadSanitizer).
    struct SeenList {
        std::mutex mutex;
        std::vector<Seen> list;  // guarded by mutex
    };
    auto* seenList = new SeenList;
    auto* server = new httplib::Server;
    server->Post("/form", [seenList](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(seenList->mutex);
        seenList->list.push_back({request.remote_port, request.method, request.body,
                                  request.get_header_value("Content-Type"),
                                  request.get_header_value("Cookie"),
                                  request.get_header_value_count("Content-Type"),
                                  request.get_header_value_count("Expect")});
        // Offered with every reply, so a transport that kept cookies between posts would send it
        // back with the second one.
        response.set_header("Set-Cookie", "session=abc; Path=/");
        response.set_content("{}", "application/json");
    });
    const std::string base = serve(server);
    const auto transport = makeCurlTransport();
    const std::vector<std::string> bodies = {"t=api-get-maythue&tokensite=a%26b",
                                             "t=api-get-ngay&tokensite=" + std::string(5000, 'k')};
    for (const std::string& body : bodies) {
        EXPECT_TRUE(transport->post(base + "/form", body).replied);
    }
    std::lock_guard<std::mutex> lock(seenList->mutex);
    const std::vector<Seen>* seen = &seenList->list;
    // Fatal on a mismatch, since the loop and the port comparison below index into the list.
    ASSERT_EQ(seen->size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const Seen& s = (*seen)[i];
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.body, bodies[i]);
        EXPECT_EQ(s.contentTypes, 1u);
        EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded; charset=UTF-8");
        EXPECT_EQ(s.expects, 0u);
        EXPECT_EQ(s.cookie, "") << "a cookie was carried over";
    }
    // The client's port identifies its connection: a kept-alive one would show the same port for
    // both posts.
    EXPECT_NE((*seen)[0].remotePort, (*seen)[1].remotePort) << "a connection was reused";
}

TEST(CurlTransport, SendsALargeBodyAtOnceWithoutAskingToContinue) {
    int port = 0;
    const int listener = testing::boundLoopbackSocket(port);
    // Listening starts before the post, so the system queues the connection even if the answering
    // thread has not reached accept() yet.
    ASSERT_EQ(listen(listener, 1), 0);
    // std::launch::async is needed: a deferred task would run only at get(), after a post that is
    // itself waiting for this answer.
    auto answered = std::async(std::launch::async, answerOneRequest, listener);
    // Over a megabyte: curl would add "Expect: 100-continue" and wait for the server's go-ahead.
    const std::string body = "t=api-get-maythue&tokensite=" + std::string(1500000, 'k');
    const HttpReply reply = makeCurlTransport()->post(
        "http://127.0.0.1:" + std::to_string(port) + "//K7_modun/modun_post.php", body);
    // Waits for the answering thread to finish, so the listener is closed only when nobody uses
    // it.
    const auto [head, received] = answered.get();
    close(listener);
    EXPECT_TRUE(reply.replied) << reply.error;
    EXPECT_EQ(reply.body, "{}");
    // rfind() from position 0 can match only at the start. The double slash in the path must reach
    // the server as written.
    EXPECT_EQ(head.rfind("POST //K7_modun/modun_post.php HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 1.5 million
    // characters.
    EXPECT_TRUE(received == body) << "the body arrived changed";
}

TEST(CurlTransport, AnyStatusIsAReplyAndRedirectsAreNotFollowed) {
    auto* followed = new std::atomic<bool>(false);
    auto* server = new httplib::Server;
    server->Post("/error", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content(R"({"data":[[1]]})", "application/json");
    });
    server->Post("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/target");
        response.set_content("moved", "text/plain");
    });
    server->Post("/target", [followed](const httplib::Request&, httplib::Response& response) {
        *followed = true;
        response.set_content("target", "text/plain");
    });
    // Clients that follow a 302 after a POST commonly switch to GET, so the target is watched
    // under both methods.
    server->Get("/target", [followed](const httplib::Request&, httplib::Response& response) {
        *followed = true;
        response.set_content("target", "text/plain");
    });
    const std::string base = serve(server);
    const auto transport = makeCurlTransport();

    const HttpReply error = transport->post(base + "/error", "x=1");
    EXPECT_TRUE(error.replied);
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, R"({"data":[[1]]})");

    const HttpReply moved = transport->post(base + "/moved", "x=1");
    EXPECT_TRUE(moved.replied);
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.body, "moved");
    // Following would take place inside post(), so the flag is final once the reply is in hand.
    EXPECT_FALSE(*followed);
}

TEST(CurlTransport, GivesUpPastTheWholeLimitAndOnOversizedBodies) {
    auto* release = new std::promise<void>;
    auto* released = new std::shared_future<void>(release->get_future().share());
    auto* server = new httplib::Server;
    server->Post("/slow", [released](const httplib::Request&, httplib::Response& response) {
        released->wait();
        response.set_content(R"({"data":[]})", "application/json");
    });
    server->Post("/huge", [](const httplib::Request&, httplib::Response& response) {
        // Blanks before "{}" are still valid JSON, so only the size gives a reason to refuse this
        // body.
        response.set_content(std::string(65 * 1024 * 1024, ' ') + "{}", "application/json");
    });
    const std::string base = serve(server);

    // The handler holds its reply until the transport has given up: a transport without the
    // limit would never come back.
    const HttpReply slow =
        makeCurlTransport(std::chrono::seconds(10), std::chrono::milliseconds(300))
            ->post(base + "/slow", "x=1");
    // Lets the waiting handler go, now that the outcome of the post is settled.
    release->set_value();
    EXPECT_FALSE(slow.replied);
    EXPECT_NE(slow.error, "");

    const HttpReply huge = makeCurlTransport()->post(base + "/huge", "x=1");
    EXPECT_FALSE(huge.replied);
    EXPECT_TRUE(huge.body.empty());
}

// Tests both sides of the limit, 4194304 bytes accepted and 4194305 refused, with the length
// declared and undeclared, since the transport learns the size at different moments.
TEST(CurlTransport, ABodyOverFourMebibytesIsAFailedRequest) {
    constexpr std::size_t kMiB = 1024 * 1024;
    struct SizeCase {
        const char* name;
        std::size_t bytes;
        bool chunked;  // no Content-Length: the cap is met as the body comes
        bool replied;
    };
    const std::vector<SizeCase> cases = {
        {"4 MiB exactly, declared", 4 * kMiB, false, true},
        {"4 MiB exactly, chunked", 4 * kMiB, true, true},
        {"one byte more, declared", 4 * kMiB + 1, false, false},
        {"one byte more, chunked", 4 * kMiB + 1, true, false},
        {"5 MiB, declared", 5 * kMiB, false, false},
        {"5 MiB, chunked", 5 * kMiB, true, false},
    };
    auto* server = new httplib::Server;
    // The tail is what serviceUrl() appends: the base "/size/4194304/0/" becomes
    // "/size/4194304/0//K7_modun/modun_post.php".
    server->Post(R"(/size/(\d+)/(\d)//K7_modun/modun_post\.php)",
                 [](const httplib::Request& request, httplib::Response& response) {
                     const std::size_t bytes = std::stoul(request.matches[1]);
                     // A rented-phones reply of that size:
                     // {"data":[["0","A","B","C","h:1","e","s"],...]}.
                     auto body = std::make_shared<std::string>("{\"data\":[");
                     const std::string record =
                         R"(["0","Samsung","A52","1","127.0.0.1:5555","2026-12-20","ok"],)";
                     // The 2 reserves room for the closing "]}". A record has 61 bytes and the
                     // opening 9, so 4194304 bytes hold 68758 records, and 56 blanks fill the rest
                     // once the last comma is gone.
                     while (body->size() + record.size() + 2 <= bytes) {
                         body->append(record);
                     }
                     // Drops the comma after the last record. This relies on at least one record
                     // having fitted; otherwise it would remove the opening bracket.
                     body->pop_back();
                     body->append(bytes - body->size() - 2, ' ');
                     body->append("]}");
                     if (request.matches[2] == "0") {
                         response.set_content(*body, "application/json");
                         return;
                     }
                     // The provider runs after this handler has returned, so it holds its own
                     // shared_ptr to keep the body alive.
                     response.set_chunked_content_provider(
                         "application/json", [body](std::size_t offset, httplib::DataSink& sink) {
                             const std::size_t size =
                                 std::min<std::size_t>(65536, body->size() - offset);
                             sink.write(body->data() + offset, size);
                             // Without a declared length, done() is what marks the end. 4194304
                             // bytes go out in 64 full pieces; one byte more takes a 65th piece of
                             // a single byte.
                             if (offset + size == body->size()) {
                                 sink.done();
                             }
                             return true;
                         });
                 });
    const std::string base = serve(server);
    const auto transport = makeCurlTransport();
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A service base URL per case, so that the lookup below reaches the same reply.
        const std::string caseBase =
            base + "/size/" + std::to_string(c.bytes) + "/" + (c.chunked ? "1" : "0") + "/";
        const HttpReply reply = transport->post(serviceUrl(caseBase), "x=1");
        EXPECT_EQ(reply.replied, c.replied) << reply.error;
        if (c.replied) {
            EXPECT_EQ(reply.body.size(), c.bytes);
        } else {
            EXPECT_EQ(reply.error, "the reply body is larger than 4 MiB");
            EXPECT_TRUE(reply.body.empty());
        }
        // A lookup that got such a reply has not heard the service refuse the token.
        const LookupResult lookup = lookUpRentedPhones(*transport, caseBase, "tok");
        if (c.replied) {
            EXPECT_TRUE(lookup.isDocument());
        } else {
            EXPECT_EQ(lookup.kind, LookupResult::Kind::Sai_Token);
            EXPECT_EQ(lookup.failure, LookupResult::Failure::NoReply);
            EXPECT_FALSE(lookup.serviceAnswered());
        }
    }
}

TEST(CurlTransport, FailsWithoutAReplyWhereNoHttpServiceAnswers) {
    const auto transport = makeCurlTransport();
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) +
            "//K7_modun/modun_post.php",
        // Only HTTP and HTTPS are spoken.
        "file:///etc/hostname",
        "ftp://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/",
        "not a url",
    };
    // The wording of the error is left open, as it differs by cause; it only has to be there.
    for (const std::string& url : urls) {
        const HttpReply reply = transport->post(url, "x=1");
        EXPECT_FALSE(reply.replied) << url;
        EXPECT_NE(reply.error, "") << url;
    }
}

// All threads share one transport. Each of the 100 bodies is unique, so a reply delivered to the
// wrong caller would not match and would not be counted.
TEST(CurlTransport, ServesManyThreadsAtOnce) {
    auto* server = new httplib::Server;
    server->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "text/plain; charset=UTF-8");
    });
    const std::string base = serve(server);
    const auto transport = makeCurlTransport();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the thread runs; the rest can be taken
        // by reference since the threads are joined before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
                const HttpReply reply = transport->post(base + "/echo", body);
                if (reply.replied && reply.body == body) {
                    ++good;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, kThreads * kEach);
}

}  // namespace
}  // namespace kavori
