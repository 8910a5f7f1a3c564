#pragma once

#include <string>

namespace kavori {

// One finished HTTP exchange. `replied` is true whenever a reply came back, whatever its status.
struct HttpReply {
    bool replied = false;
    long status = 0;
    std::string body;   // the reply body decoded as text (UTF-8), in the character set it declares
    std::string error;  // why no reply came back, when `replied` is false
};

// Sends form posts to the rental service. Implementations are safe to call from many threads at
// once; each call is a fresh exchange (no connection reuse, no cookies).
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // POSTs `body` to `url` with the header
    // "Content-Type: application/x-www-form-urlencoded; charset=UTF-8".
    // Blocks until the reply is in or the request is given up; never throws.
    virtual HttpReply post(const std::string& url, const std::string& body) = 0;
};

}  // namespace kavori
