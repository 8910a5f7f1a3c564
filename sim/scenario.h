#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavori::sim {

using Json = nlohmann::ordered_json;

// A scenario document that cannot be used; the message names the offending place, e.g.
// `tokens."abc".phones[1].phone: 7 is not a phone of this simulator (it runs 3)`.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How the service shapes one reply.
enum class ReplyMode {
    Ok,           // the normal reply
    Empty,        // {"data": []}
    NullData,     // {"data": null}
    NoData,       // a JSON object without "data"
    NotObject,    // the JSON array [1,2]
    Html,         // an HTML page, text/html
    NotJson,      // a body that is not JSON
    ErrorStatus,  // the normal body with HTTP status `httpStatus`
    Unknown,      // the reply to an unknown token
    Latin1,       // the normal body in ISO-8859-1, declared as such
};

// The mode that scenario files spell `name` ("ok", "null_data", ...). Throws ScenarioError for a
// name that is not a mode.
ReplyMode parseReplyMode(const std::string& name);

// Reply settings of one level (global, announcement, token); unset fields fall back to the level
// above.
struct ReplySettings {
    std::optional<ReplyMode> mode;
    std::optional<int> delayMs;
    std::optional<int> httpStatus;

    // These settings with every unset field taken from `fallback`.
    ReplySettings over(const ReplySettings& fallback) const;
};

// One rented-phones record of a token, in one of three forms.
struct RecordEntry {
    enum class Kind { Phone, Endpoint, Raw };
    Kind kind = Kind::Phone;
    int phone = 0;  // Kind::Phone: index of one of the simulator's phones
    Json endpoint;  // Kind::Endpoint: the endpoint value as given
    Json name;      // three values: maker, model, number
    Json expiry;
    Json status;
    Json raw;  // Kind::Raw: the record itself
};

struct TokenEntry {
    int id = 0;  // first element of the days-left record
    std::vector<RecordEntry> records;
    Json daysLeft;
    Json daysStatus;
    bool omitDaysStatus = false;
    ReplySettings settings;
};

enum class PhoneFault { None, Drop, Refuse, Silent, Down };

const char* phoneFaultName(PhoneFault fault);

// A phone's fault and when it is in force, counted from the moment the phone hub takes the
// scenario in ("start"): from start + after until start + after + duration, or for good when
// there is no duration. A phone whose plan is the same in the next scenario keeps its start, so
// rewriting the scenario for other reasons does not restart its schedule.
struct FaultPlan {
    PhoneFault fault = PhoneFault::None;
    std::chrono::milliseconds after{0};
    std::optional<std::chrono::milliseconds> duration;  // absent: until the scenario changes

    bool operator==(const FaultPlan& other) const {
        return fault == other.fault && after == other.after && duration == other.duration;
    }
    bool operator!=(const FaultPlan& other) const { return !(*this == other); }
};

// The fault that `plan` puts in force `sinceStart` after its start.
PhoneFault faultAt(const FaultPlan& plan, std::chrono::milliseconds sinceStart);

// How long after its start `plan` next changes the fault in force, counting from `sinceStart`
// on (the moment itself excluded); nothing when it never changes again.
std::optional<std::chrono::milliseconds> nextFaultChange(const FaultPlan& plan,
                                                         std::chrono::milliseconds sinceStart);

// The emulated link of a phone: how late it answers adb's CNXN, and the shape of each direction
// (the same latency and rate apply to each way on its own).
struct PhoneLink {
    std::chrono::milliseconds handshakeDelay{0};
    std::chrono::milliseconds latency{0};  // one-way
    std::uint64_t rateBps = 0;             // each way; 0: no limit

    bool operator==(const PhoneLink& other) const {
        return handshakeDelay == other.handshakeDelay && latency == other.latency &&
               rateBps == other.rateBps;
    }
};

// Link settings of one level ("*" or one phone); unset fields fall back to the level below.
struct PhoneLinkSettings {
    std::optional<std::chrono::milliseconds> handshakeDelay;
    std::optional<std::chrono::milliseconds> latency;
    std::optional<std::uint64_t> rateBps;

    // `fallback` with every field that these settings set replaced.
    PhoneLink over(const PhoneLink& fallback) const;
};

// A scenario document is one JSON object; keys beginning with "_" are comments. The phones' part:
//
//   "phone_faults": {"0": "drop", "2": {"fault": "down", "after_ms": 10000, "for_ms": 100000}}
//       by phone index, a fault (PhoneHub says what each does): "drop", "refuse", "silent",
//       "down" or "none" (null too). Given as an object, it is scheduled: in force from
//       "after_ms" (default 0) after the scenario is taken in, and lifted by itself "for_ms"
//       later (default: never). A phone whose entry is unchanged in the next scenario keeps its
//       schedule; a changed entry starts over when that scenario is taken in.
//   "phone_links": {"*": {"handshake_delay_ms": 100, "latency_ms": 25, "rate_bps": 100000000},
//                   "3": {"latency_ms": 300}}
//       the emulated link: "handshake_delay_ms" (how late the phone answers adb's CNXN),
//       "latency_ms" (added one-way, each way) and "rate_bps" (bits per second, each way; 0: no
//       limit). "*" applies to every phone, over the simulator's --link-* options; a phone's own
//       entry sets single fields over that. Everything 0 by default: no shaping. A change applies
//       to bytes sent after it (and to later handshakes) on open connections too.
struct Scenario {
    Json document;  // the document as read
    int phoneCount = 0;
    std::optional<Json> announcement;  // absent: the announcement reply has empty data
    ReplySettings global;
    ReplySettings announcementSettings;
    std::vector<std::pair<std::string, TokenEntry>> tokens;  // in document order
    std::map<int, FaultPlan> faults;                         // phones without a fault are absent
    PhoneLinkSettings allLinks;                              // "phone_links" "*"
    std::map<int, PhoneLinkSettings> phoneLinks;             // "phone_links" by phone index

    // The token's entry: an exact match first, else the token without its trailing line breaks
    // (a token read from a file may still carry its "\n"). Null when neither is known.
    const TokenEntry* findToken(const std::string& token) const;
};

// Phone `phone`'s link: its own settings over the scenario's "*" over `base` (the simulator's
// command line).
PhoneLink phoneLink(const Scenario& scenario, int phone, const PhoneLink& base);

// Checks and reads a scenario document. `defaultPhoneCount` is used when the document has no
// "phone_count". Throws ScenarioError naming the first problem found.
Scenario parseScenario(const Json& document, int defaultPhoneCount);

// Parses the text of a scenario file; `origin` (the file's path) heads every message. Throws
// ScenarioError when the text is not JSON or not a valid scenario.
Scenario parseScenarioText(const std::string& text, const std::string& origin,
                           int defaultPhoneCount);

// Reads the whole file into `text`. Returns false, with `error` set, when it cannot.
bool readWholeFile(const std::string& path, std::string& text, std::string& error);

// The scenario used when none is given: one token renting three phones for 30 days, one renting
// the remaining phones with one day left, and an announcement. It needs four phones, so its
// "phone_count" is max(phones, 4). Expiry dates count from today's local date.
Json demoScenario(int phones);

// The tokens of a scenario, in document order.
std::vector<std::string> scenarioTokens(const Scenario& scenario);

// The name that kavori's table gives the phone of a record whose "name" is `name` (maker, model,
// number): maker + "-" + model + "-" + number, e.g. "Samsung-A52-01", when all three are JSON
// strings. Nothing otherwise: kavori shows no row for such a record.
std::optional<std::string> serviceDeviceName(const Json& name);

// The model of phone `index` when no record names it: "Kavori-Phone-N", the name that a record
// renting that phone without a "name" gives it.
std::string defaultPhoneModel(int index);

// The model each phone reports to adb, by phone index (phoneCount entries): the name the service
// gives the phone (serviceDeviceName) in the first record that rents it by "phone" and names it
// with three strings, tokens and their records taken in document order; defaultPhoneModel for a
// phone that no such record names. Records given by "endpoint" or "record" name no phone.
std::vector<std::string> phoneModels(const Scenario& scenario);

}  // namespace kavori::sim
