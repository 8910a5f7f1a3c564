/*
 * Extracts the first "data" element from a service reply, checking each level before it goes
 * deeper.
 */
#include "watchers/reply_data.h"

#include "service/reply_document.h"

namespace kavori {

std::optional<nlohmann::json> firstDataElement(const HttpReply& reply) {
    if (!reply.replied) {
        return std::nullopt;
    }
    nlohmann::json document = parseReplyDocument(reply.body);
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto data = document.find("data");
    if (data == document.end() || !data->is_array() || data->empty()) {
        return std::nullopt;
    }
    // Moving is fine because the local document is discarded on return.
    return std::move((*data)[0]);
}

}  // namespace kavori
