/*
 * Serves the simulated rental service over HTTP on the loopback address. Every routed request ends
 * up in dispatch, which answers a status query at once and otherwise logs the request, refreshes
 * the scenarios and picks the service reply, the vendor page or a 404. bind must come before
 * start, since the started thread only accepts on the socket that bind opened. Handlers run on
 * several pool threads at the same time and share the scenarios, phones, log and clock.
 */
#include "sim/http_front.h"

#include <httplib.h>
#include <sys/socket.h>

#include <stdexcept>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "sim/form_fields.h"
#include "sim/rental_service.h"
#include "sim/state_file.h"

namespace kavori::sim {
namespace {

constexpr const char* kServicePath = "/K7_modun/modun_post.php";
constexpr const char* kStatusPath = "/_kavori-sim/status";
// A reply's delay is slept out on its pool thread, so a small pool would let slow replies hold up
// other clients.
constexpr std::size_t kServerThreads = 64;
// Stack of the listening thread alone; httplib creates the pool's threads itself.
constexpr std::size_t kServeStack = 1024 * 1024;

// Headers that cpp-httplib adds to a request itself; they did not come from the client.
bool addedByServer(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// The request target without its query: the path exactly as the client sent it.
std::string rawPath(const httplib::Request& request) {
    // httplib decodes request.path, so the target is preferred: "/a%20b?x=1" gives "/a%20b".
    // Without a '?', find returns npos and substr keeps the whole text.
    const std::string& target = request.target.empty() ? request.path : request.target;
    return target.substr(0, target.find('?'));
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction below is unsigned and would wrap for a
    // text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Json optionalText(const std::map<std::string, std::string>& fields, const char* name) {
    const auto found = fields.find(name);
    // Null marks a field that was not sent, as distinct from one sent empty.
    return found == fields.end() ? Json(nullptr) : Json(found->second);
}

}  // namespace

HttpFront::HttpFront(std::shared_ptr<ScenarioSource> scenarios, std::shared_ptr<PhoneHub> phones,
                     std::shared_ptr<RequestLog> log, std::shared_ptr<Clock> clock)
    : m_scenarios(std::move(scenarios)),
      m_phones(std::move(phones)),
      m_log(std::move(log)),
      m_clock(std::move(clock)),
      m_server(std::make_unique<httplib::Server>()) {
    // Uses the member, as the parameter `phones` has been moved from. The endpoints keep the order
    // of ports() and are not read again later.
    for (int port : m_phones->ports()) {
        m_phoneEndpoints.push_back(loopbackEndpoint(port));
    }
    // httplib takes ownership of the returned pool and deletes it.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    // In this regex syntax '.' does not match a line break, which a decoded path can contain; this
    // class matches every character, so such a request also reaches dispatch and its log.
    const std::string anyPath = R"([\s\S]*)";
    m_server->Get(anyPath, handler);
    m_server->Post(anyPath, handler);
    m_server->Put(anyPath, handler);
    m_server->Patch(anyPath, handler);
    m_server->Delete(anyPath, handler);
    m_server->Options(anyPath, handler);
    // Reached when a handler throws; the client gets a fixed text and none of the exception's
    // details.
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            response.status = 500;
            response.set_content("internal error\n", "text/plain");
        });
}

// Defined where httplib.h is included, because deleting m_server needs the complete
// httplib::Server type.
HttpFront::~HttpFront() = default;

int HttpFront::bind(int port) {
    // cpp-httplib's own options add SO_REUSEPORT, which would let a second simulator share the
    // port, and it listens with a backlog of 5, which drops connections when many clients come
    // at once. Keep to SO_REUSEADDR and widen the backlog once the socket listens.
    int listener = -1;
    // httplib runs this callback while it creates the socket, so `listener` is set by the time the
    // bind call below returns.
    m_server->set_socket_options([&listener](int fd) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listener = fd;
    });
    // Port 0 lets the system choose and yields the chosen port; a fixed port yields itself.
    // Failure is -1 either way and throws below.
    const int bound = port == 0 ? m_server->bind_to_any_port("127.0.0.1")
                                : (m_server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("the rental service cannot listen on 127.0.0.1:" +
                                 std::to_string(port) + " (is the port in use?)");
    }
    if (listener >= 0) {
        ::listen(listener, SOMAXCONN);
    }
    return bound;
}

void HttpFront::start(const std::shared_ptr<HttpFront>& self) {
    const bool started = startDetached(
        "http",
        [self] {
            // Blocks for as long as the server runs. The captured `self` keeps this object alive
            // until then, which the handlers need because they hold a bare `this`.
            if (!self->m_server->listen_after_bind()) {
                writeDiagnostic("kavori-sim: the rental service stopped listening");
            }
        },
        kServeStack);
    if (!started) {
        throw std::runtime_error("cannot start the rental service's thread");
    }
}

void HttpFront::stop() {
    m_server->stop();
}

void HttpFront::dispatch(const httplib::Request& request, httplib::Response& response) {
    const std::string path = rawPath(request);
    // Answered before logRequest, so polling the status leaves no trace in the log. Another method
    // on this path is logged and gets the 404.
    if (path == kStatusPath && request.method == "GET") {
        answerStatus(response);
        return;
    }
    logRequest(request, path);
    m_scenarios->refresh();
    // Matched by suffix, so any prefix before the service path is accepted, while the vendor page
    // needs exactly "/".
    if (request.method == "POST" && endsWith(path, kServicePath)) {
        answerService(request, response);
    } else if (request.method == "GET" && path == "/") {
        response.set_content(vendorPage(), "text/html; charset=utf-8");
    } else {
        response.status = 404;
        response.set_content("not found\n", "text/plain; charset=utf-8");
    }
}

void HttpFront::logRequest(const httplib::Request& request, const std::string& path) {
    if (!m_log) {
        return;
    }
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers) {
        if (!addedByServer(name)) {
            // Kept as pairs because a header sent twice gives two entries, where a JSON object
            // would hold only one per name.
            headers.push_back(Json::array({name, value}));
        }
    }
    const auto fields = parseFormFields(request.body);
    m_log->append(Json{{"time", isoTimeNow()},
                       {"method", request.method},
                       {"path", path},
                       {"headers", headers},
                       {"body_base64", base64Encode(request.body)},
                       {"action", optionalText(fields, "t")},
                       {"token", optionalText(fields, "tokensite")}});
}

void HttpFront::answerService(const httplib::Request& request, httplib::Response& response) {
    const auto fields = parseFormFields(request.body);
    std::optional<std::string> action;
    std::optional<std::string> token;
    if (auto found = fields.find("t"); found != fields.end()) {
        action = found->second;
    }
    if (auto found = fields.find("tokensite"); found != fields.end()) {
        token = found->second;
    }
    const ServiceReply reply =
        answerServicePost(*m_scenarios->current(), m_phoneEndpoints, action, token);
    // The wait goes through m_clock, so the Clock given to the constructor decides how it passes.
    // It holds up this request's thread only.
    if (reply.delay.count() > 0) {
        m_clock->sleepFor(reply.delay);
    }
    response.status = reply.status;
    response.set_content(reply.body, reply.contentType.c_str());
}

void HttpFront::answerStatus(httplib::Response& response) {
    // dispatch returns before its own refresh for a status query, so it is done here.
    m_scenarios->refresh();
    Json status = m_scenarios->status();
    status["connections"] = m_phones->connectionCounts();
    status["accepted"] = m_phones->acceptedCounts();
    status["pushed_bytes"] = m_phones->pushedByteCounts();
    // With `replace`, invalid UTF-8 in a status text becomes a replacement character; the default
    // handler would throw and turn the answer into a 500.
    response.set_content(status.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

// The service path in the text is written out by hand and has to be changed together with
// kServicePath.
std::string vendorPage() {
    return R"(<!DOCTYPE html>
<html lang="vi">
<head><meta charset="utf-8"><title>Kavori — thuê điện thoại Android</title></head>
<body>
<h1>Kavori — thuê điện thoại Android</h1>
<p>Dịch vụ thử của kavori-sim: điện thoại Android cho thuê, điều khiển qua adb.</p>
<p>This is the vendor page of the kavori simulator. Its rental service answers form posts at
<code>/K7_modun/modun_post.php</code>.</p>
</body>
</html>
)";
}

}  // namespace kavori::sim
