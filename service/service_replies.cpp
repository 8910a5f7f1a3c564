#include "service/service_replies.h"

#include "service/reply_document.h"
#include "service/value_text.h"

namespace kavori {

const nlohmann::json* replyData(const nlohmann::json& document) {
    if (!document.is_object()) {
        return nullptr;
    }
    const auto data = document.find("data");
    // The pointer refers into the document, so it is valid only while that lives.
    return data != document.end() ? &*data : nullptr;
}

std::optional<nlohmann::json> firstDataElement(const HttpReply& reply) {
    if (!reply.replied) {
        return std::nullopt;
    }
    nlohmann::json document = parseReplyDocument(reply.body);
    // The cast lets the element be moved out rather than copied; document is a non-const local. A
    // discarded parse is no object and gives nullptr.
    nlohmann::json* data = const_cast<nlohmann::json*>(replyData(document));
    if (data == nullptr || !data->is_array() || data->empty()) {
        return std::nullopt;
    }
    return std::move((*data)[0]);
}

std::optional<nlohmann::json> daysLeftValue(const HttpReply& reply) {
    std::optional<nlohmann::json> first = firstDataElement(reply);
    if (!first || !first->is_array() || first->size() < 3) {
        return std::nullopt;
    }
    return std::move((*first)[1]);
}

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

}  // namespace kavori
