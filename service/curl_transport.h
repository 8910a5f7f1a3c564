#pragma once

#include <chrono>
#include <memory>

#include "service/http_transport.h"

namespace kavori {

// The HTTP transport over libcurl. Every post is a fresh exchange on its own easy handle: a new
// connection closed afterwards, no cookie engine, no redirects followed, HTTP and HTTPS only. The
// one header of its own is "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"
// (curl's "Expect: 100-continue" is suppressed). A connect that takes longer than `connectLimit`
// or an exchange that takes longer than `wholeLimit` is given up and comes back with
// replied == false, and so does a reply whose body is larger than 4 MiB (declared or as it comes;
// the error says so). The reply status is recorded but never judged: any reply counts. The body is
// made text by replyText (service/reply_text.h): decoded from the character set that the reply's
// Content-Type declares (UTF-8 when it declares none or one that is not known) and handed over as
// UTF-8; a UTF-8 body is handed over as it came, not copied, so a reply is held once.
//
// post() blocks the calling thread for the exchange and may be called from many threads at once;
// it never throws. The first transport made also initialises libcurl for the process, once.
std::shared_ptr<HttpTransport> makeCurlTransport(
    std::chrono::milliseconds connectLimit = std::chrono::seconds(10),
    std::chrono::milliseconds wholeLimit = std::chrono::seconds(60));

}  // namespace kavori
