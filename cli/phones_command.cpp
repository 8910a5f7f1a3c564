#include "cli/phones_command.h"

#include <algorithm>
#include <optional>

#include "base/diagnostics.h"
#include "cli/exit_codes.h"
#include "service/lookup.h"
#include "service/number_text.h"
#include "service/rental_record.h"
#include "service/service_replies.h"
#include "service/service_requests.h"
#include "service/token_file.h"
#include "service/token_mask.h"
#include "service/value_text.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;

// The days left under `token`: the whole number the service gives, or null.
ordered_json daysLeftOf(HttpTransport& http, const std::string& baseUrl, const std::string& token) {
    const std::optional<nlohmann::json> value =
        daysLeftValue(http.post(serviceUrl(baseUrl), daysLeftBody(token)));
    // Either null here still leaves "days_left" in the event, as a JSON null.
    if (!value) {
        return nullptr;
    }
    const std::optional<long long> whole = wholeNumberValue(*value);
    return whole ? ordered_json(*whole) : ordered_json(nullptr);
}

}  // namespace

const char* lookupOutcome(LookupResult::Kind kind, bool serviceAnswered) {
    if (kind == LookupResult::Kind::Document) {
        return "phones";
    }
    if (kind == LookupResult::Kind::No_re) {
        return "none";
    }
    return serviceAnswered ? "refused" : "unanswered";
}

int runPhonesCommand(HttpTransport& http, const std::string& baseUrl, const std::string& tokenFile,
                     const std::function<void(const CliEvent&)>& report) {
    std::vector<std::string> tokens;
    try {
        tokens = readTokens(tokenFile);
    } catch (const TokenFileError& error) {
        writeDiagnostic(std::string("kavori-cli: ") + error.what());
        return kExitTokenFile;
    }
    if (std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); })) {
        writeDiagnostic("kavori-cli: the token file " + tokenFile + " has no token");
        return kExitTokenFile;
    }
    int accepted = 0;
    int refused = 0;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        const std::string& token = tokens[index];
        const LookupResult result = lookUpRentedPhones(http, baseUrl, token);
        const int line = static_cast<int>(index) + 1;
        int phones = 0;
        if (const auto records = rentalRecordsOf(result); records && !records->empty()) {
            const ordered_json daysLeft = daysLeftOf(http, baseUrl, token);
            for (const auto& record : *records) {
                if (!record) {
                    continue;  // a record the relay set-up could not use either
                }
                ++phones;
                report({"rented",
                        {{"token", maskToken(token)},
                         {"line", line},
                         {"name", record->name},
                         {"expiry", record->expiry},
                         {"status", record->status},
                         {"days_left", daysLeft}}});
            }
        }
        const char* outcome = lookupOutcome(result.kind, result.serviceAnswered());
        ordered_json fields = {
            {"token", maskToken(token)}, {"line", line}, {"result", outcome}, {"phones", phones}};
        if (!result.failureText.empty()) {
            fields["reason"] = result.failureText;
        }
        report({"token", std::move(fields)});
        accepted += result.kind != LookupResult::Kind::Sai_Token ? 1 : 0;
        refused += result.kind == LookupResult::Kind::Sai_Token && result.serviceAnswered() ? 1 : 0;
    }
    if (accepted > 0) {
        return kExitClean;
    }
    return refused > 0 ? kExitAllRefused : kExitServiceUnasked;
}

}  // namespace kavori::cli
