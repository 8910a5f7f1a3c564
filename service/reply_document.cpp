#include "service/reply_document.h"

namespace kavori {

nlohmann::json parseReplyDocument(const std::string& body) {
    using nlohmann::json;
    // The callback sees every container as it opens, with the number of containers around it;
    // the parts past the limit are dropped as they come, and the whole document with them.
    bool tooDeep = false;
    const json::parser_callback_t limitNesting = [&tooDeep](int depth, json::parse_event_t event,
                                                            json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxReplyNesting) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json document = json::parse(body, limitNesting, /*allow_exceptions=*/false);
    if (tooDeep) {
        return json(json::value_t::discarded);
    }
    return document;
}

}  // namespace kavori
