#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "service/http_transport.h"

namespace kavori {

constexpr std::chrono::seconds kAnnouncementInterval{600};
constexpr std::chrono::seconds kAnnouncementRetry{100};

// The announcement poller; never returns. Asks the service for its announcement, writes the text
// as a diagnostic line and hands it to `setLabel`, then waits 600 s; on any failure writes "Lỗi",
// hands it "" and asks again after 100 s. `setLabel` is called on this thread (post to the GUI
// from it). Blocks in the transport and in `clock`.
[[noreturn]] void runAnnouncementPoller(HttpTransport& http, const std::string& baseUrl,
                                        Clock& clock,
                                        const std::function<void(const std::string&)>& setLabel);

}  // namespace kavori
