#include "service/lookup.h"

#include "service/service_replies.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/diagnostics.h"
#include "service/reply_document.h"
#include "service/service_requests.h"

namespace kavori {

LookupResult interpretRentedPhonesReply(const HttpReply& reply) {
    using Failure = LookupResult::Failure;
    if (!reply.replied) {
        return LookupResult::unanswered(Failure::NoReply, reply.error);
    }
    nlohmann::json document = parseReplyDocument(reply.body);
    if (document.is_discarded()) {
        return LookupResult::unanswered(
            Failure::NotJson, "the reply (HTTP " + std::to_string(reply.status) + ", " +
                                  std::to_string(reply.body.size()) + " bytes) is not JSON");
    }
    writeDiagnostic(reply.body);
    const nlohmann::json* data = replyData(document);
    if (data == nullptr) {
        return LookupResult::Sai_Token();
    }
    if (data->is_array() && data->empty()) {
        return LookupResult::No_re();
    }
    return LookupResult::fromDocument(std::move(document));
}

LookupResult lookUpRentedPhones(HttpTransport& transport, const std::string& baseUrl,
                                const std::string& token) {
    try {
        return interpretRentedPhonesReply(
            transport.post(serviceUrl(baseUrl), rentedPhonesBody(token)));
    } catch (...) {
        // The transport promises not to throw; running out of memory is the one way left, and it
        // is a failed lookup like any other, and says nothing about the token.
        return LookupResult::unanswered(LookupResult::Failure::NoReply,
                                        "out of memory while handling the reply");
    }
}

}  // namespace kavori
