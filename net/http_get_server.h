#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavori {

// What a route answers: the status (200, 404, ...), the body's media type and the body.
struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // More header lines, each "Name: value" without the line end.
    std::vector<std::string> headers;
};

// The routes of a server: the answer for a GET of `path` (the request target without its query),
// called on the server's thread, one request at a time.
using HttpRoutes = std::function<HttpAnswer(const std::string& path)>;

// A small HTTP/1.1 server for read-only pages on this machine: GET and HEAD only, one request per
// connection (every answer closes it), served by one thread of its own that waits on every
// connection at once with poll (WSAPoll), never blocking on one.
//  - A request's head (request line and header lines) may hold 8 KiB; a longer one gets 431. A
//    request body is not read (a request that announces one gets 400).
//  - A connection gets 5 s from its accept to its answer's last byte; one that takes longer is
//    closed. At most 64 connections are served at once; more wait in the listener's backlog.
//  - The Host header must name the listening address and port exactly ("127.0.0.1:8080"): a
//    request for any other name gets 421, so that a page of another site that had its name
//    resolve to this machine (DNS rebinding) reads nothing. A request without one is refused too.
//  - Other methods get 405, a request that is not HTTP 400. Every answer carries its length,
//    "Cache-Control: no-store", "X-Content-Type-Options: nosniff" and "Connection: close".
class HttpGetServer {
  public:
    // Listens on `address` (dotted IPv4) and `port` (0: a free one the system picks). Throws
    // SocketError when it cannot.
    HttpGetServer(const std::string& address, int port, HttpRoutes routes);
    ~HttpGetServer();
    HttpGetServer(const HttpGetServer&) = delete;
    HttpGetServer& operator=(const HttpGetServer&) = delete;

    // The port it listens on, and "address:port", which a request's Host must name.
    int port() const;
    const std::string& authority() const;

    // Starts serving on a thread of its own; false when the thread cannot be started. The thread
    // shares what it serves, so it goes on serving whatever becomes of this object; the process's
    // end ends it. Call once.
    bool start();

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace kavori
