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

namespace {

// The token file's lines, read again at each mark of kTokenFileRereads after a failed read;
// nothing when every read failed.
std::optional<std::vector<std::string>> readWithRereads(const TokenReader& readTokens,
                                                        Clock& clock) {
    std::chrono::seconds sinceFirstFailure{0};
    for (std::size_t reread = 0;; ++reread) {
        try {
            return readTokens();
        } catch (const TokenFileError&) {
            if (reread == kTokenFileRereads.size()) {
                return std::nullopt;
            }
        }
        clock.sleepFor(kTokenFileRereads[reread] - sinceFirstFailure);
        sinceFirstFailure = kTokenFileRereads[reread];
    }
}

}  // namespace

void runExpiryWatcher(HttpTransport& http, const std::string& baseUrl,
                      const TokenReader& readTokens, Clock& clock,
                      const std::function<void(const std::string&)>& setLabel) {
    const std::string url = serviceUrl(baseUrl);
    for (;;) {
        const std::optional<std::vector<std::string>> lines = readWithRereads(readTokens, clock);
        if (!lines) {
            return;
        }
        for (const std::string& line : *lines) {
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
