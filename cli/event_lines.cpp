#include "cli/event_lines.h"

#include <algorithm>

#include "base/control_escape.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;

// JSON's writer leaves DEL as it is (the grammar allows it); it is written as \u007f here, so
// that no line holds a control but its own line feed.
std::string asciiJson(const ordered_json& value) {
    std::string json = value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    for (std::size_t at = json.find('\x7f'); at != std::string::npos; at = json.find('\x7f', at)) {
        json.replace(at, 1, "\\u007f");
    }
    return json;
}

// The string with every invalid UTF-8 sequence replaced by U+FFFD, through the JSON writer's own
// replacement.
std::string validUtf8(const std::string& text) {
    return ordered_json::parse(
               ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        .get<std::string>();
}

std::string textValue(const ordered_json& value) {
    if (value.is_null()) {
        return "-";
    }
    if (!value.is_string()) {
        return value.is_primitive() ? value.dump() : asciiJson(value);
    }
    const std::string text = validUtf8(value.get<std::string>());
    // Tab is the one control holdsControls lets by.
    const bool plain =
        !text.empty() && !holdsControls(text) && std::none_of(text.begin(), text.end(), [](char c) {
            return c == '\t' || c == ' ' || c == '"' || c == '=';
        });
    if (plain) {
        return text;
    }
    std::string quoted;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else {
            quoted += c;
        }
    }
    // The other controls (C0, DEL, C1) as \xHH and \u00HH.
    return "\"" + escapeControls(quoted) + "\"";
}

}  // namespace

std::string jsonLine(const CliEvent& event) {
    ordered_json line = ordered_json::object();
    line["v"] = kEventVersion;
    line["event"] = event.name;
    for (const auto& [key, value] : event.fields.items()) {
        // A field named "v" or "event" would replace the value set above.
        line[key] = value;
    }
    return asciiJson(line) + "\n";
}

std::string textLine(const CliEvent& event) {
    std::string line = event.name;
    for (const auto& [key, value] : event.fields.items()) {
        line += "  " + key + "=" + textValue(value);
    }
    return line + "\n";
}

}  // namespace kavori::cli
