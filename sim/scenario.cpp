/*
 * Reads a scenario from JSON, checking it strictly, and answers questions about the result: which
 * token matches, which fault holds at a given time, which link and model a phone has. Parsing runs
 * top down through small readers that each take a "where" path, so a ScenarioError names the exact
 * spot. The phone count must be settled before tokens, faults and links are read, because their
 * phone indexes are checked against it. Optional fields stay unset when absent, and the over()
 * methods later fill them from a more general level. demoScenario goes the other way and builds a
 * document in the same format.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace kavori::sim {
namespace {

// Bounds both the phone count and, as a first coarse check, the phone index in a record. This and
// the two millisecond limits below fit in an int, which readInteger relies on when it narrows its
// result.
constexpr int kMaxPhones = 10000;
constexpr int kMaxDelayMs = 600000;
constexpr int kMaxScheduleMs = 86400000;                 // a day
constexpr std::uint64_t kMaxRateBps = 1000000000000ULL;  // 1 Tbit/s

struct ModeName {
    ReplyMode mode;
    const char* name;
};

// A mode can be named in a scenario only if it is listed here. The order is also the order in
// which parseReplyMode lists the names in its error message.
constexpr ModeName kModeNames[] = {
    {ReplyMode::Ok, "ok"},
    {ReplyMode::Empty, "empty"},
    {ReplyMode::NullData, "null_data"},
    {ReplyMode::NoData, "no_data"},
    {ReplyMode::NotObject, "not_object"},
    {ReplyMode::Html, "html"},
    {ReplyMode::NotJson, "not_json"},
    {ReplyMode::ErrorStatus, "error_status"},
    {ReplyMode::Unknown, "unknown"},
    {ReplyMode::Latin1, "latin1"},
};

// Being noreturn, it lets the readers below end in a call to it without a return statement after
// it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where + ": " + what);
}

// Writes the key as a JSON string, so quotes and line breaks in it appear escaped and an error
// message stays on one line.
std::string quoted(const std::string& key) {
    return Json(key).dump();
}

// Rejects keys that the object may not hold; keys beginning with "_" are comments.
void checkKeys(const Json& object, const std::string& where, std::set<std::string> allowed) {
    // Looks only at this object's own keys; nested objects are checked by the readers that handle
    // them. Failing on an unknown key means a misspelt option is reported instead of being
    // silently ignored.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.key().empty() && it.key()[0] == '_') {
            continue;
        }
        if (allowed.count(it.key()) == 0) {
            fail(where, "unknown key " + quoted(it.key()));
        }
    }
}

void requireObject(const Json& value, const std::string& where) {
    if (!value.is_object()) {
        fail(where, "must be a JSON object, not " + value.dump());
    }
}

// Both bounds are inclusive. A number with a fraction or exponent, such as 5.0, is refused because
// JSON parsing stores it as floating point. The range is tested in long long before the cast to
// int, so a large value is reported and not cut down to one that looks valid.
int readInteger(const Json& value, const std::string& where, long min, long max) {
    if (!value.is_number_integer()) {
        fail(where, "must be an integer, not " + value.dump());
    }
    const auto number = value.get<long long>();
    if (number < min || number > max) {
        fail(where,
             value.dump() + " is outside " + std::to_string(min) + ".." + std::to_string(max));
    }
    return static_cast<int>(number);
}

ReplyMode readMode(const Json& value, const std::string& where) {
    if (!value.is_string()) {
        fail(where, "must be a mode name, not " + value.dump());
    }
    // parseReplyMode does not know where the name stood, so its error is caught and thrown again
    // with the path in front.
    try {
        return parseReplyMode(value.get<std::string>());
    } catch (const ScenarioError& error) {
        fail(where, error.what());
    }
}

// Reads "mode", "delay_ms" and "http_status" of `object` (those that are present).
ReplySettings readSettings(const Json& object, const std::string& where) {
    // Absent keys leave their fields unset rather than at a default, which is how over() tells
    // "not given" from an explicit "ok" or 0.
    ReplySettings settings;
    if (object.contains("mode")) {
        settings.mode = readMode(object["mode"], where + ".mode");
    }
    if (object.contains("delay_ms")) {
        settings.delayMs = readInteger(object["delay_ms"], where + ".delay_ms", 0, kMaxDelayMs);
    }
    if (object.contains("http_status")) {
        settings.httpStatus = readInteger(object["http_status"], where + ".http_status", 100, 599);
    }
    return settings;
}

void readName(const Json& entry, RecordEntry& record, const std::string& where,
              const std::string& fallbackNumber) {
    if (!entry.contains("name")) {
        // For a phone record the fallback number is the phone's index, so phone 3 is named
        // ["Kavori", "Phone", "3"]. Joined by serviceDeviceName, that equals defaultPhoneModel(3).
        record.name = Json::array({"Kavori", "Phone", fallbackNumber});
        return;
    }
    const Json& name = entry["name"];
    // Only the shape is checked. The three values may be of other types than string, in which case
    // serviceDeviceName finds no model name in them.
    if (!name.is_array() || name.size() != 3) {
        fail(where + ".name",
             "must be an array of three values (maker, model, number), not " + name.dump());
    }
    record.name = name;
}

RecordEntry readRecord(const Json& entry, const std::string& where, int phoneCount, int position) {
    requireObject(entry, where);
    RecordEntry record;
    // Each present key counts as one, so a sum of 0 means no form was given and 2 or 3 means that
    // several were mixed.
    const int forms = int(entry.contains("phone")) + int(entry.contains("endpoint")) +
                      int(entry.contains("record"));
    if (forms != 1) {
        fail(where, "needs exactly one of \"phone\", \"endpoint\" or \"record\"");
    }
    // A raw record is sent exactly as written, so "name", "expiry" and "status" would have no
    // effect and are refused beside it.
    if (entry.contains("record")) {
        checkKeys(entry, where, {"record"});
        if (!entry["record"].is_array()) {
            fail(where + ".record", "must be a JSON array, not " + entry["record"].dump());
        }
        record.kind = RecordEntry::Kind::Raw;
        record.raw = entry["record"];
        return record;
    }
    checkKeys(entry, where, {"phone", "endpoint", "name", "expiry", "status"});
    if (entry.contains("phone")) {
        record.kind = RecordEntry::Kind::Phone;
        record.phone = readInteger(entry["phone"], where + ".phone", 0, kMaxPhones);
        // The range check above only knows the general limit; this one compares with the phones
        // really configured. With four phones, index 3 passes and 4 fails.
        if (record.phone >= phoneCount) {
            fail(where + ".phone", std::to_string(record.phone) +
                                       " is not a phone of this simulator (it runs " +
                                       std::to_string(phoneCount) + ")");
        }
    } else {
        record.kind = RecordEntry::Kind::Endpoint;
        // Taken as any JSON value, so a scenario can also send an endpoint that is not a string.
        record.endpoint = entry["endpoint"];
    }
    const int number = record.kind == RecordEntry::Kind::Phone ? record.phone : position;
    readName(entry, record, where, std::to_string(number));
    // The defaults apply only when the key is absent. A value of any type, null included, is kept
    // and sent as it is.
    record.expiry = entry.value("expiry", Json("2099-12-31"));
    record.status = entry.value("status", Json("active"));
    return record;
}

TokenEntry readToken(const Json& entry, const std::string& where, int phoneCount, int id) {
    requireObject(entry, where);
    checkKeys(entry, where,
              {"phones", "days_left", "days_status", "days_omit_status", "mode", "delay_ms",
               "http_status"});
    TokenEntry token;
    // This number becomes the first element of the token's days-left entry.
    token.id = id;
    // A token without "phones" is still valid; its rented-phones reply then holds an empty list.
    if (entry.contains("phones")) {
        const Json& phones = entry["phones"];
        if (!phones.is_array()) {
            fail(where + ".phones", "must be a JSON array, not " + phones.dump());
        }
        for (std::size_t i = 0; i < phones.size(); ++i) {
            token.records.push_back(readRecord(phones[i],
                                               where + ".phones[" + std::to_string(i) + "]",
                                               phoneCount, static_cast<int>(i)));
        }
    }
    token.daysLeft = entry.value("days_left", Json(30));
    token.daysStatus = entry.value("days_status", Json("active"));
    if (entry.contains("days_omit_status")) {
        if (!entry["days_omit_status"].is_boolean()) {
            fail(where + ".days_omit_status", "must be true or false");
        }
        token.omitDaysStatus = entry["days_omit_status"].get<bool>();
    }
    token.settings = readSettings(entry, where);
    return token;
}

PhoneFault readFaultName(const Json& value, const std::string& where) {
    // Compares with phoneFaultName, so reading and printing share one spelling. None is not in the
    // list, since it may be written either as "none" or as null.
    for (PhoneFault fault :
         {PhoneFault::Drop, PhoneFault::Refuse, PhoneFault::Silent, PhoneFault::Down}) {
        if (value.is_string() && value.get<std::string>() == phoneFaultName(fault)) {
            return fault;
        }
    }
    if (value.is_null() || (value.is_string() && value.get<std::string>() == "none")) {
        return PhoneFault::None;
    }
    fail(where,
         "must be \"drop\", \"refuse\", \"silent\", \"down\" or \"none\", not " + value.dump());
}

// A fault as a name ("down"), or as {"fault": NAME, "after_ms": N, "for_ms": N}.
FaultPlan readFault(const Json& value, const std::string& where) {
    FaultPlan plan;
    // The short form leaves the schedule at its defaults. Only the object form can carry times,
    // and there "fault" is required, so a schedule without a fault is an error.
    if (!value.is_object()) {
        plan.fault = readFaultName(value, where);
        return plan;
    }
    checkKeys(value, where, {"fault", "after_ms", "for_ms"});
    if (!value.contains("fault")) {
        fail(where, "needs \"fault\"");
    }
    plan.fault = readFaultName(value["fault"], where + ".fault");
    if (value.contains("after_ms")) {
        plan.after = std::chrono::milliseconds(
            readInteger(value["after_ms"], where + ".after_ms", 0, kMaxScheduleMs));
    }
    // An unset duration means the fault never ends by itself, which differs from 0: that makes it
    // end at the moment it begins.
    if (value.contains("for_ms")) {
        plan.duration = std::chrono::milliseconds(
            readInteger(value["for_ms"], where + ".for_ms", 0, kMaxScheduleMs));
    }
    return plan;
}

// A phone index as a key of "phone_faults" or "phone_links".
int readPhoneKey(const std::string& key, const std::string& where, int phoneCount) {
    std::size_t used = 0;
    int index = -1;
    try {
        index = std::stoi(key, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole key must be used up by the number: "7x" converts to 7 but uses one of two
    // characters and is refused. A key that is no number, or too large for an int, arrives here
    // with used at 0.
    if (used == 0 || used != key.size() || index < 0 || index >= phoneCount) {
        fail(where, "the key must be the index of a phone, 0.." + std::to_string(phoneCount - 1));
    }
    return index;
}

void readFaults(const Json& faults, Scenario& scenario) {
    requireObject(faults, "phone_faults");
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        const std::string where = "phone_faults." + quoted(it.key());
        const int index = readPhoneKey(it.key(), where, scenario.phoneCount);
        const FaultPlan plan = readFault(it.value(), where);
        // A "none" entry is still checked for errors but not stored, so a phone missing from the
        // map and a phone set to "none" are the same thing to later code.
        if (plan.fault != PhoneFault::None) {
            scenario.faults[index] = plan;
        }
    }
}

std::uint64_t readRate(const Json& value, const std::string& where) {
    // Needs its own reader because the limit does not fit in an int. Parsed non-negative integers
    // are stored as unsigned, so -1 and 1.5 fail the first test, and the value is fetched only
    // after that test has passed.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxRateBps) {
        fail(where, "must be a whole number of bits per second from 0 (no limit) to " +
                        std::to_string(kMaxRateBps) + ", not " + value.dump());
    }
    return value.get<std::uint64_t>();
}

PhoneLinkSettings readLink(const Json& value, const std::string& where) {
    requireObject(value, where);
    checkKeys(value, where, {"handshake_delay_ms", "latency_ms", "rate_bps"});
    PhoneLinkSettings link;
    if (value.contains("handshake_delay_ms")) {
        link.handshakeDelay = std::chrono::milliseconds(readInteger(
            value["handshake_delay_ms"], where + ".handshake_delay_ms", 0, kMaxDelayMs));
    }
    if (value.contains("latency_ms")) {
        link.latency = std::chrono::milliseconds(
            readInteger(value["latency_ms"], where + ".latency_ms", 0, kMaxDelayMs));
    }
    if (value.contains("rate_bps")) {
        link.rateBps = readRate(value["rate_bps"], where + ".rate_bps");
    }
    return link;
}

void readLinks(const Json& links, Scenario& scenario) {
    requireObject(links, "phone_links");
    for (auto it = links.begin(); it != links.end(); ++it) {
        const std::string where = "phone_links." + quoted(it.key());
        // "*" sets the level that lies between the base link and a phone's own entry. It is tested
        // first because readPhoneKey would refuse it as an index.
        if (it.key() == "*") {
            scenario.allLinks = readLink(it.value(), where);
        } else if (it.key().empty() || it.key()[0] != '_') {
            const int index = readPhoneKey(it.key(), where, scenario.phoneCount);
            scenario.phoneLinks[index] = readLink(it.value(), where);
        }
    }
}

void readTokens(const Json& tokens, Scenario& scenario) {
    requireObject(tokens, "tokens");
    // Ids count from 1 in the order the JSON object is walked, so adding a token can shift the ids
    // of those after it.
    int id = 1;
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        scenario.tokens.emplace_back(
            it.key(), readToken(it.value(), "tokens." + quoted(it.key()), scenario.phoneCount, id));
        ++id;
    }
}

std::string localDate(int daysFromToday) {
    std::time_t when = std::time(nullptr) + static_cast<std::time_t>(daysFromToday) * 86400;
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

}  // namespace

ReplyMode parseReplyMode(const std::string& name) {
    // Collects the names passed over so far; by the time the loop ends without a match it is the
    // complete list for the error message. The comparison is exact, case included.
    std::string known;
    for (const auto& entry : kModeNames) {
        if (name == entry.name) {
            return entry.mode;
        }
        known += known.empty() ? "" : ", ";
        known += entry.name;
    }
    throw ScenarioError("unknown mode " + quoted(name) + " (modes: " + known + ")");
}

// Each field is chosen separately. A token with only mode error_status over a global delay of 200
// and status 503 gives a 503 after 200 ms. An explicit "ok" on the token also wins over a global
// "html".
ReplySettings ReplySettings::over(const ReplySettings& fallback) const {
    ReplySettings merged;
    merged.mode = mode ? mode : fallback.mode;
    merged.delayMs = delayMs ? delayMs : fallback.delayMs;
    merged.httpStatus = httpStatus ? httpStatus : fallback.httpStatus;
    return merged;
}

const char* phoneFaultName(PhoneFault fault) {
    switch (fault) {
        case PhoneFault::Drop:
            return "drop";
        case PhoneFault::Refuse:
            return "refuse";
        case PhoneFault::Silent:
            return "silent";
        case PhoneFault::Down:
            return "down";
        case PhoneFault::None:
            break;
    }
    return "none";
}

// The fault holds from "after" up to but not including "after" plus the duration. With 1000 and
// 500 it is in force at 1000 and 1499 ms and gone at 1500; without a duration it stays.
PhoneFault faultAt(const FaultPlan& plan, std::chrono::milliseconds sinceStart) {
    const bool begun = sinceStart >= plan.after;
    const bool over = plan.duration && sinceStart >= plan.after + *plan.duration;
    return begun && !over ? plan.fault : PhoneFault::None;
}

// Returns a time counted from the plan's start, not from now, so the caller must subtract the time
// already passed. With after 1000 and duration 500, the answer is 1000 at time 0, 1500 at time
// 1000 and nothing from 1500 on. The boundaries match those in faultAt; if they differed, a caller
// could wake at a change and find none.
std::optional<std::chrono::milliseconds> nextFaultChange(const FaultPlan& plan,
                                                         std::chrono::milliseconds sinceStart) {
    if (plan.fault == PhoneFault::None) {
        return std::nullopt;
    }
    if (sinceStart < plan.after) {
        return plan.after;
    }
    if (plan.duration && sinceStart < plan.after + *plan.duration) {
        return plan.after + *plan.duration;
    }
    return std::nullopt;
}

// An explicit 0 counts as given, so a rate of 0 (no limit) or a latency of 0 can cancel a slower
// fallback.
PhoneLink PhoneLinkSettings::over(const PhoneLink& fallback) const {
    PhoneLink merged = fallback;
    merged.handshakeDelay = handshakeDelay.value_or(fallback.handshakeDelay);
    merged.latency = latency.value_or(fallback.latency);
    merged.rateBps = rateBps.value_or(fallback.rateBps);
    return merged;
}

// Three levels, the most specific last: base, then "*", then the phone's own entry. If base has
// latency 10, "*" sets 50 and the phone sets only a rate, the phone gets its rate and latency 50.
PhoneLink phoneLink(const Scenario& scenario, int phone, const PhoneLink& base) {
    const PhoneLink all = scenario.allLinks.over(base);
    const auto own = scenario.phoneLinks.find(phone);
    return own == scenario.phoneLinks.end() ? all : own->second.over(all);
}

// An exact match anywhere in the list beats one that needs trailing line breaks removed, so
// "abc\n" finds the token "abc" only if no token "abc\n" exists. The pointer refers into this
// scenario and is valid only as long as its token list is unchanged.
const TokenEntry* Scenario::findToken(const std::string& token) const {
    std::string trimmed = token;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
        trimmed.pop_back();
    }
    const TokenEntry* loose = nullptr;
    for (const auto& [text, entry] : tokens) {
        if (text == token) {
            return &entry;
        }
        if (loose == nullptr && text == trimmed) {
            loose = &entry;
        }
    }
    return loose;
}

Scenario parseScenario(const Json& document, int defaultPhoneCount) {
    requireObject(document, "scenario");
    checkKeys(document, "scenario",
              {"phone_count", "announcement", "announcement_mode", "global", "tokens",
               "phone_faults", "phone_links"});
    Scenario scenario;
    scenario.document = document;
    // Read before everything else that names phones, since those readers compare their indexes
    // with scenario.phoneCount.
    scenario.phoneCount = document.contains("phone_count")
                              ? readInteger(document["phone_count"], "phone_count", 0, kMaxPhones)
                              : defaultPhoneCount;
    if (document.contains("announcement")) {
        scenario.announcement = document["announcement"];
    }
    if (document.contains("announcement_mode")) {
        // Only the mode can be set for announcements; their delay and status therefore come from
        // the global settings.
        scenario.announcementSettings.mode =
            readMode(document["announcement_mode"], "announcement_mode");
    }
    if (document.contains("global")) {
        requireObject(document["global"], "global");
        checkKeys(document["global"], "global", {"mode", "delay_ms", "http_status"});
        scenario.global = readSettings(document["global"], "global");
    }
    if (document.contains("tokens")) {
        readTokens(document["tokens"], scenario);
    }
    if (document.contains("phone_faults")) {
        readFaults(document["phone_faults"], scenario);
    }
    if (document.contains("phone_links")) {
        readLinks(document["phone_links"], scenario);
    }
    return scenario;
}

Scenario parseScenarioText(const std::string& text, const std::string& origin,
                           int defaultPhoneCount) {
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw ScenarioError(origin + " is not JSON: " + error.what());
    }
    // Adds the origin in front of the path, giving messages such as: origin:
    // tokens."abc".phones[0].phone: must be an integer, not "x".
    try {
        return parseScenario(document, defaultPhoneCount);
    } catch (const ScenarioError& error) {
        throw ScenarioError(origin + ": " + error.what());
    }
}

// When the file cannot be opened, text keeps its old content, so callers must go by the return
// value and not by whether text is empty.
bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.bad()) {
            return true;
        }
    }
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
}

Json demoScenario(int phones) {
    // At least four phones, because the first token takes phones 0 to 2 and the second needs at
    // least one more.
    const int count = std::max(phones, 4);
    const std::string inThirtyDays = localDate(30);
    const std::string tomorrow = localDate(1);
    const Json names[] = {Json::array({"Samsung", "A52", "01"}),
                          Json::array({"Samsung", "A52", "02"}),
                          Json::array({"Xiaomi", "Redmi Note 10", "03"})};
    Json threePhones = Json::array();
    for (int i = 0; i < 3; ++i) {
        threePhones.push_back(
            {{"phone", i}, {"name", names[i]}, {"expiry", inThirtyDays}, {"status", "Đang thuê"}});
    }
    Json lastDay = Json::array();
    for (int i = 3; i < count; ++i) {
        char number[16];
        // Phone indexes start at 0 but the shown numbers at 1, so index 3 becomes "04" and follows
        // the "03" of the first token.
        std::snprintf(number, sizeof number, "%02d", i + 1);
        lastDay.push_back({{"phone", i},
                           {"name", Json::array({"Oppo", "A15", number})},
                           {"expiry", tomorrow},
                           {"status", "Sắp hết hạn"}});
    }
    Json document;
    document["phone_count"] = count;
    document["announcement"] =
        "Chào mừng bạn đến với dịch vụ thuê điện thoại (bản thử của kavori-sim).";
    document["tokens"]["demo-three-phones"] = {
        {"phones", threePhones}, {"days_left", 30}, {"days_status", "Đang thuê"}};
    document["tokens"]["demo-last-day"] = {
        {"phones", lastDay}, {"days_left", 1}, {"days_status", "Sắp hết hạn"}};
    return document;
}

std::vector<std::string> scenarioTokens(const Scenario& scenario) {
    std::vector<std::string> tokens;
    for (const auto& entry : scenario.tokens) {
        tokens.push_back(entry.first);
    }
    return tokens;
}

// Joins maker, model and number with hyphens: ["Oppo", "A15", "04"] gives "Oppo-A15-04". Anything
// but three strings gives no name, and the caller then falls back to a default.
std::optional<std::string> serviceDeviceName(const Json& name) {
    if (!name.is_array() || name.size() != 3 || !name[0].is_string() || !name[1].is_string() ||
        !name[2].is_string()) {
        return std::nullopt;
    }
    return name[0].get<std::string>() + "-" + name[1].get<std::string>() + "-" +
           name[2].get<std::string>();
}

std::string defaultPhoneModel(int index) {
    return "Kavori-Phone-" + std::to_string(index);
}

// Walks the tokens in order, and the first record that yields a name settles a phone's model;
// later ones are ignored. A record whose name is not three strings leaves the phone open for a
// later record.
std::vector<std::string> phoneModels(const Scenario& scenario) {
    std::vector<std::optional<std::string>> named(
        static_cast<std::size_t>(std::max(scenario.phoneCount, 0)));
    for (const auto& [token, entry] : scenario.tokens) {
        for (const RecordEntry& record : entry.records) {
            const auto phone = static_cast<std::size_t>(record.phone);
            // The kind is tested first because the phone index has a meaning only in phone
            // records.
            if (record.kind == RecordEntry::Kind::Phone && phone < named.size() && !named[phone]) {
                named[phone] = serviceDeviceName(record.name);
            }
        }
    }
    std::vector<std::string> models;
    for (std::size_t phone = 0; phone < named.size(); ++phone) {
        // Phones that no record named get their default here, so the result has exactly one model
        // per phone.
        models.push_back(named[phone].value_or(defaultPhoneModel(static_cast<int>(phone))));
    }
    return models;
}

}  // namespace kavori::sim
