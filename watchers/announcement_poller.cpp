/*
 * Polls the service for its announcement in an endless loop, choosing the next wait by whether a
 * text came back.
 */
#include "watchers/announcement_poller.h"

#include "base/diagnostics.h"
#include "service/service_replies.h"
#include "service/service_requests.h"

namespace kavori {

void runAnnouncementPoller(HttpTransport& http, const std::string& baseUrl, Clock& clock,
                           const std::function<void(const std::string&)>& setLabel) {
    const std::string url = serviceUrl(baseUrl);
    for (;;) {
        const std::optional<std::string> text =
            announcementText(http.post(url, announcementBody()));
        // Tests for presence, not content: an empty announcement still counts as success and gets
        // the longer wait.
        if (text) {
            writeDiagnostic(*text);
            setLabel(*text);
            clock.sleepFor(kAnnouncementInterval);
        } else {
            writeDiagnostic("Lỗi");
            setLabel(std::string());
            clock.sleepFor(kAnnouncementRetry);
        }
    }
}

}  // namespace kavori
