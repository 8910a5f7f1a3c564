/*
 * Checks every token's remaining days in repeated passes and reports warnings through setLabel.
 * Each pass gets its tokens from readWithRereads, asks the service about them one by one and lets
 * judgeDaysLeft decide; the loop ends once a pass cannot get its tokens.
 */
#include "watchers/expiry_watcher.h"

#include "service/service_replies.h"
#include "service/service_requests.h"
#include "service/token_file.h"
#include "watchers/expiry_rules.h"

namespace kavori {
namespace {

// The token file's tokens, read again at each mark of kTokenFileRereads after a failed read;
// nothing when every read failed.
std::optional<std::vector<std::string>> readWithRereads(const TokenReader& readTokens,
                                                        Clock& clock) {
    std::chrono::seconds sinceFirstFailure{0};
    for (std::size_t reread = 0;; ++reread) {
        try {
            return readTokens();
        } catch (const TokenFileError&) {
            // True after the fourth failed read; it also keeps the index below within the array.
            if (reread == kTokenFileRereads.size()) {
                return std::nullopt;
            }
        }
        // The marks count from the first failure, so each wait is the difference to the previous
        // mark: 3-0, 6-3, 9-6.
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
        const std::optional<std::vector<std::string>> tokens = readWithRereads(readTokens, clock);
        if (!tokens) {
            return;
        }
        for (const std::string& token : *tokens) {
            const std::optional<nlohmann::json> days =
                daysLeftValue(http.post(url, daysLeftBody(token)));
            if (!days) {
                continue;
            }
            const ExpiryVerdict verdict = judgeDaysLeft(token, *days);
            // Only Expired and EndingSoon carry a message; the other verdicts leave the label
            // untouched.
            if (!verdict.message.empty()) {
                setLabel(verdict.message);
            }
        }
        clock.sleepFor(kExpiryPassInterval);
    }
}

}  // namespace kavori
