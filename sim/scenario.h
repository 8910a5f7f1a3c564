#pragma once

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

enum class PhoneFault { None, Drop, Refuse, Silent };

const char* phoneFaultName(PhoneFault fault);

struct Scenario {
    Json document;  // the document as read
    int phoneCount = 0;
    std::optional<Json> announcement;  // absent: the announcement reply has empty data
    ReplySettings global;
    ReplySettings announcementSettings;
    std::vector<std::pair<std::string, TokenEntry>> tokens;  // in document order
    std::map<int, PhoneFault> faults;                        // phones without a fault are absent

    // The token's entry: an exact match first, else the token without its trailing line breaks
    // (a token read from a file may still carry its "\n"). Null when neither is known.
    const TokenEntry* findToken(const std::string& token) const;
};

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
