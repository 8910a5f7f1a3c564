// A days-left or announcement reply body, as any server could send it, through what the expiry
// watcher and the announcement poller read of it: the readers give the value that sits where the
// watcher looks, or nothing when it is not there, and the expiry rules judge any value they give.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "json_nesting.h"
#include "service/reply_document.h"
#include "service/service_replies.h"
#include "service/value_text.h"
#include "watchers/expiry_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    const kavori::HttpReply reply{
        true, 200, std::string(reinterpret_cast<const char*>(data), size), {}};
    const json document = kavori::parseReplyDocument(reply.body);
    FUZZ_REQUIRE(document.is_discarded() || jsonNesting(document) <= kavori::kMaxReplyNesting);

    // Where both readers look: element 0 of the "data" list.
    const json* first = nullptr;
    if (!document.is_discarded() && document.is_object()) {
        const auto found = document.find("data");
        if (found != document.end() && found->is_array() && !found->empty()) {
            first = &(*found)[0];
        }
    }

    const std::optional<json> days = kavori::daysLeftValue(reply);
    const bool hasDays = first != nullptr && first->is_array() && first->size() >= 3;
    FUZZ_REQUIRE(days.has_value() == hasDays);
    if (days) {
        FUZZ_REQUIRE(*days == (*first)[1]);
        const std::string text = kavori::valueText(*days);
        const kavori::ExpiryVerdict verdict = kavori::judgeDaysLeft("abcd1234wxyz", *days);
        using Kind = kavori::ExpiryVerdict::Kind;
        FUZZ_REQUIRE((verdict.kind == Kind::Expired) == (text.find('-') != std::string::npos));
        if (verdict.kind == Kind::Expired || verdict.kind == Kind::EndingSoon) {
            FUZZ_REQUIRE(verdict.message.rfind("[…wxyz:", 0) == 0);
        } else {
            FUZZ_REQUIRE(verdict.message.empty());
        }
    }

    const std::optional<std::string> announcement = kavori::announcementText(reply);
    const bool hasContent =
        first != nullptr && first->is_object() && first->find("content") != first->end();
    FUZZ_REQUIRE(announcement.has_value() == hasContent);
    if (announcement) {
        FUZZ_REQUIRE(*announcement == kavori::valueText((*first)["content"]));
    }

    // Nothing is read from a reply that did not come.
    const kavori::HttpReply none{false, 0, reply.body, "no reply"};
    FUZZ_REQUIRE(!kavori::daysLeftValue(none) && !kavori::announcementText(none));
    return 0;
}
