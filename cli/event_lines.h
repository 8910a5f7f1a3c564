#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavori::cli {

// The version every JSON line carries as "v". Later versions only add events and fields.
constexpr int kEventVersion = 1;

// One event for a script: its name and its fields, in the order they are written.
struct CliEvent {
    std::string name;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

// {"v":1,"event":NAME,FIELDS...} and a line feed. Printable ASCII only: every control (DEL
// included) and every other character is written as \uXXXX (a surrogate pair beyond U+FFFF), so
// any console reads Vietnamese names right, and bytes that are not UTF-8 become U+FFFD.
std::string jsonLine(const CliEvent& event);

// The readable form: the name, then "field=value" for each field, separated by two spaces, and a
// line feed. Strings stand as they are (invalid UTF-8 becomes U+FFFD), quoted when they are empty
// or hold a blank, a quote, "=" or a control. Inside quotes, '"' and '\\' are escaped with '\\',
// line feed and tab are "\n" and "\t", the other C0 controls and DEL "\xHH", the C1 controls
// (U+0080-U+009F) "\u00HH"; everything else stays. Numbers and true/false as JSON writes them,
// arrays and objects as jsonLine's JSON; null as "-". So the only control a line holds is its
// line feed, at its end.
std::string textLine(const CliEvent& event);

}  // namespace kavori::cli
