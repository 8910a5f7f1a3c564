/*
 * Turns one form post into a reply in two steps: the action picks the normal JSON document, then
 * shapeReply turns that document into a body, status, content type and delay as the scenario's
 * settings say. A token is looked up only for the two actions that need one, and a failed lookup
 * is itself a document shaped by the global settings. Nothing is kept between calls except one
 * constant document, so the arguments alone decide the result.
 */
#include "sim/rental_service.h"

#include <cstdio>

namespace kavori::sim {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kLatin1JsonType = "application/json; charset=ISO-8859-1";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

const Json& invalidTokenDocument() {
    // Created on the first call and never freed, so the reference stays valid even while static
    // objects are being destroyed at exit.
    static const Json* document = new Json{{"error", "invalid token"}};
    return *document;
}

// Gives compact text with non-ASCII characters left as raw UTF-8, which jsonTextToLatin1 depends
// on. Bytes that are not valid UTF-8 become U+FFFD, where the default handler would throw.
std::string dumpJson(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply for `normal` (the document the action gives) shaped by `settings`.
ServiceReply shapeReply(const Json& normal, const ReplySettings& settings) {
    ServiceReply reply;
    reply.contentType = kJsonType;
    reply.delay = std::chrono::milliseconds(settings.delayMs.value_or(0));
    switch (settings.mode.value_or(ReplyMode::Ok)) {
        case ReplyMode::Ok:
            reply.body = dumpJson(normal);
            break;
        case ReplyMode::Empty:
            reply.body = R"({"data":[]})";
            break;
        case ReplyMode::NullData:
            reply.body = R"({"data":null})";
            break;
        case ReplyMode::NoData:
            reply.body = R"({"message":"no data"})";
            break;
        case ReplyMode::NotObject:
            reply.body = "[1,2]";
            break;
        // The page speaks of 503 but the status stays 200, so a client that checks only the status
        // takes this for a success.
        case ReplyMode::Html:
            reply.contentType = kHtmlType;
            reply.body =
                "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n"
                "<body><h1>Service Unavailable</h1><p>The server is temporarily unable to "
                "service your request.</p></body></html>\n";
            break;
        case ReplyMode::NotJson:
            reply.body =
                "<br />\n<b>Warning</b>:  mysqli_connect(): Too many connections in "
                "<b>/var/www/K7_modun/modun_post.php</b> on line <b>3</b><br />\n" +
                dumpJson(normal);
            break;
        // The one mode that reads httpStatus: 503 set with mode ok still gives 200, while
        // error_status without a number gives 500.
        case ReplyMode::ErrorStatus:
            reply.status = settings.httpStatus.value_or(500);
            reply.body = dumpJson(normal);
            break;
        case ReplyMode::Unknown:
            reply.body = dumpJson(invalidTokenDocument());
            break;
        case ReplyMode::Latin1:
            reply.contentType = kLatin1JsonType;
            reply.body = jsonTextToLatin1(dumpJson(normal));
            break;
    }
    return reply;
}

Json rentedPhonesDocument(const TokenEntry& token, const std::vector<std::string>& endpoints) {
    Json records = Json::array();
    for (std::size_t i = 0; i < token.records.size(); ++i) {
        records.push_back(buildRecord(token.records[i], static_cast<int>(i), endpoints));
    }
    return Json{{"data", records}};
}

Json daysLeftDocument(const TokenEntry& token) {
    Json entry = Json::array({token.id, token.daysLeft});
    // Without the status the entry has two elements, such as [1, 30], instead of three, such as
    // [1, 30, "active"].
    if (!token.omitDaysStatus) {
        entry.push_back(token.daysStatus);
    }
    return Json{{"data", Json::array({entry})}};
}

Json announcementDocument(const Scenario& scenario) {
    if (!scenario.announcement) {
        return Json{{"data", Json::array()}};
    }
    return Json{{"data", Json::array({Json{{"content", *scenario.announcement}}})}};
}

void appendCodeUnitEscape(std::string& out, unsigned unit) {
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u%04x", unit);
    out += escape;
}

}  // namespace

Json buildRecord(const RecordEntry& record, int position,
                 const std::vector<std::string>& phoneEndpoints) {
    switch (record.kind) {
        case RecordEntry::Kind::Raw:
            return record.raw;
        case RecordEntry::Kind::Phone: {
            // A negative index becomes a huge unsigned value, so the single comparison below
            // covers both ends; an index outside the list gives a null endpoint.
            const auto index = static_cast<std::size_t>(record.phone);
            const Json endpoint =
                index < phoneEndpoints.size() ? Json(phoneEndpoints[index]) : Json(nullptr);
            // Names are stored as maker, model, number but sent with the number first: ["Oppo",
            // "A15", "04"] goes out as "04", "Oppo", "A15".
            return Json::array({record.phone, record.name[2], record.name[0], record.name[1],
                                endpoint, record.expiry, record.status});
        }
        case RecordEntry::Kind::Endpoint:
            break;
    }
    return Json::array({position, record.name[2], record.name[0], record.name[1], record.endpoint,
                        record.expiry, record.status});
}

ServiceReply answerServicePost(const Scenario& scenario,
                               const std::vector<std::string>& phoneEndpoints,
                               const std::optional<std::string>& action,
                               const std::optional<std::string>& token) {
    const std::string name = action.value_or("");
    if (name == kAnnouncementAction) {
        return shapeReply(announcementDocument(scenario),
                          scenario.announcementSettings.over(scenario.global));
    }
    // Tested before the token, so an unknown or absent action gets a plain 400 that no mode or
    // delay of the scenario alters.
    if (name != kRentedPhonesAction && name != kDaysLeftAction) {
        ServiceReply reply;
        reply.status = 400;
        reply.contentType = kJsonType;
        reply.body = dumpJson(Json{{"error", "unknown action"}});
        return reply;
    }
    const TokenEntry* entry = token ? scenario.findToken(*token) : nullptr;
    if (entry == nullptr) {
        return shapeReply(invalidTokenDocument(), scenario.global);
    }
    const Json normal = name == kRentedPhonesAction ? rentedPhonesDocument(*entry, phoneEndpoints)
                                                    : daysLeftDocument(*entry);
    return shapeReply(normal, entry->settings.over(scenario.global));
}

std::string jsonTextToLatin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        unsigned point = length == 1   ? lead
                         : length == 2 ? lead & 0x1Fu
                         : length == 3 ? lead & 0x0Fu
                                       : lead & 0x07u;
        // The size test keeps a sequence cut off at the end of the text from being read past the
        // end.
        for (int k = 1; k < length && i + k < utf8.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        i += length;
        if (point <= 0xFF) {
            out.push_back(static_cast<char>(point));
        } else if (point <= 0xFFFF) {
            appendCodeUnitEscape(out, point);
        } else {
            // U+1F600 leaves the offset 0xF600, whose upper bits give D83D and lower ten bits
            // DE00.
            const unsigned offset = point - 0x10000;
            appendCodeUnitEscape(out, 0xD800 + (offset >> 10));
            appendCodeUnitEscape(out, 0xDC00 + (offset & 0x3FF));
        }
    }
    return out;
}

}  // namespace kavori::sim
