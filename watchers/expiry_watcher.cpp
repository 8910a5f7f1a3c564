#include "watchers/expiry_watcher.h"

#include "service/service_requests.h"
#include "service/token_file.h"
#include "watchers/expiry_rules.h"
#include "watchers/reply_data.h"

namespace kavori {

std::optional<nlohmann::json> daysLeftValue(const HttpReply& reply) {
    const std::optional<nlohmann::json> first = firstDataElement(reply);
    if (!first || !first->is_array() || first->size() < 3) {
        return std::nullopt;
    }
    return (*first)[1];
}

void runExpiryWatcher(HttpTransport& http, const std::string& baseUrl, const std::string& tokenFile,
                      Clock& clock, const std::function<void(const std::string&)>& setLabel) {
    const std::string url = serviceUrl(baseUrl);
    for (;;) {
        std::vector<std::string> lines;
        try {
            lines = readTokenLines(tokenFile);
        } catch (const TokenFileError&) {
            return;
        }
        for (const std::string& line : lines) {
            const std::string token = tokenOfLine(line);
            const std::optional<nlohmann::json> days =
                daysLeftValue(http.post(url, daysLeftBody(token)));
            if (!days) {
                continue;
            }
            const ExpiryVerdict verdict = judgeDaysLeft(token, *days);
            if (!verdict.message.empty()) {
                setLabel(verdict.message);
            }
        }
        clock.sleepFor(kExpiryPassInterval);
    }
}

}  // namespace kavori
