#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "sim/phone_hub.h"
#include "sim/request_log.h"
#include "sim/scenario_source.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kavori::sim {

// The rental service over HTTP on 127.0.0.1:
//   POST on any path ending in "/K7_modun/modun_post.php"  the service (answerServicePost);
//   GET "/"                                                  a small vendor page;
//   GET "/_kavori-sim/status"                                the simulator's own state, for its
//                                                            test fixture (not logged);
//   anything else                                            404.
// Every request but the status one is appended to the log (when there is one) as it arrives,
// before any delay. The scenario is refreshed from its file before every reply. The status reply
// is ScenarioSource::status() plus "connections": the open connections of each phone,
// "accepted": the connections each phone has accepted since the start, and "pushed_bytes": the
// file bytes each phone has received by "adb push".
// Requests are served by a pool of 64 threads; every member is set at construction, and what
// they point to is safe to use from many threads.
class HttpFront {
  public:
    // `log` may be null. The phones' endpoints are those of `phones`.
    HttpFront(std::shared_ptr<ScenarioSource> scenarios, std::shared_ptr<PhoneHub> phones,
              std::shared_ptr<RequestLog> log, std::shared_ptr<Clock> clock);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and listens on 127.0.0.1:port (0: the kernel picks) and returns the port. Throws
    // std::runtime_error when it cannot.
    int bind(int port);

    // Serves on a detached thread (which holds `self`) until stop().
    void start(const std::shared_ptr<HttpFront>& self);

    // Stops serving: no new requests are taken. Any thread.
    void stop();

  private:
    void dispatch(const httplib::Request& request, httplib::Response& response);
    void logRequest(const httplib::Request& request, const std::string& path);
    void answerService(const httplib::Request& request, httplib::Response& response);
    void answerStatus(httplib::Response& response);

    const std::shared_ptr<ScenarioSource> m_scenarios;
    const std::shared_ptr<PhoneHub> m_phones;
    const std::shared_ptr<RequestLog> m_log;
    const std::shared_ptr<Clock> m_clock;
    std::vector<std::string> m_phoneEndpoints;  // fixed at construction
    std::unique_ptr<httplib::Server> m_server;
};

// The vendor page served at "/".
std::string vendorPage();

}  // namespace kavori::sim
