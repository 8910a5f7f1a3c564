#include "watchers/announcement_poller.h"

#include "base/diagnostics.h"
#include "service/service_requests.h"
#include "service/value_text.h"
#include "watchers/reply_data.h"

namespace kavori {

std::optional<std::string> announcementText(const HttpReply& reply) {
    const std::optional<nlohmann::json> first = firstDataElement(reply);
    if (!first || !first->is_object()) {
        return std::nullopt;
    }
    const auto content = first->find("content");
    if (content == first->end()) {
        return std::nullopt;
    }
    return valueText(*content);
}

void runAnnouncementPoller(HttpTransport& http, const std::string& baseUrl, Clock& clock,
                           const std::function<void(const std::string&)>& setLabel) {
    const std::string url = serviceUrl(baseUrl);
    for (;;) {
        const std::optional<std::string> text =
            announcementText(http.post(url, announcementBody()));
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
