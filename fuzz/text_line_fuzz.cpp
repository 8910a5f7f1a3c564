// kavori-cli's readable line, for events whose fields hold any bytes: the line holds one line
// feed, at its end, and no other control but tab (no C0, no DEL, no C1), and reading it back
// gives each field's name and text (invalid UTF-8 as U+FFFD, as the writer promises).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/event_lines.h"
#include "fuzz_check.h"

namespace {

// The text as the writer keeps it: invalid UTF-8 replaced by U+FFFD, by the JSON writer.
std::string validUtf8(const std::string& text) {
    using nlohmann::json;
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// One value of a readable line from `at`: a quoted text with its escapes, or the text up to the
// next blank. Moves `at` past it; nothing when the quoting is malformed.
std::optional<std::string> readValue(std::string_view line, std::size_t& at) {
    std::string value;
    if (at >= line.size() || line[at] != '"') {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        value = std::string(line.substr(at, stop - at));
        at = stop;
        return value;
    }
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return value;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++at >= line.size()) {
            return std::nullopt;
        }
        const char kind = line[at];
        if (kind == '"' || kind == '\\') {
            value += kind;
        } else if (kind == 'n') {
            value += '\n';
        } else if (kind == 't') {
            value += '\t';
        } else if (kind == 'x' && at + 2 < line.size()) {
            const int high = hexValue(line[at + 1]);
            const int low = hexValue(line[at + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            value += static_cast<char>(high * 16 + low);
            at += 2;
        } else if (kind == 'u' && line.substr(at + 1, 2) == "00" && at + 4 < line.size()) {
            const int high = hexValue(line[at + 3]);
            const int low = hexValue(line[at + 4]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // A code point U+0080-U+009F, as UTF-8.
            value += static_cast<char>(0xc2);
            value += static_cast<char>(high * 16 + low);
            at += 4;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input's pieces between NUL bytes are the fields' texts: f0, f1, ...
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    kavori::cli::CliEvent event{"event", nlohmann::ordered_json::object()};
    std::vector<std::pair<std::string, std::string>> expected;
    std::size_t start = 0;
    for (int index = 0; start <= input.size() && index < 64; ++index) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        const std::string text(input.substr(start, end - start));
        const std::string name = "f" + std::to_string(index);
        event.fields[name] = text;
        expected.emplace_back(name, validUtf8(text));
        start = end + 1;
    }
    const std::string line = kavori::cli::textLine(event);

    FUZZ_REQUIRE(!line.empty() && line.back() == '\n');
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        FUZZ_REQUIRE(byte >= 0x20 || byte == '\t');
        FUZZ_REQUIRE(byte != 0x7f);
        FUZZ_REQUIRE(!(byte == 0xc2 && (static_cast<unsigned char>(line[i + 1]) & 0xe0) == 0x80));
    }

    // Read back: the name, then "  NAME=VALUE" per field.
    const std::string_view body(line.data(), line.size() - 1);
    FUZZ_REQUIRE(body.rfind("event", 0) == 0);
    std::size_t at = 5;
    for (const auto& [name, text] : expected) {
        const std::string head = "  " + name + "=";
        FUZZ_REQUIRE(body.substr(at, head.size()) == head);
        at += head.size();
        const std::optional<std::string> value = readValue(body, at);
        FUZZ_REQUIRE(value && *value == text);
    }
    FUZZ_REQUIRE(at == body.size());
    return 0;
}
