/*
 * Answers an emulated phone's shell commands from memory, without starting a process.
 * runShellCommand splits the command line into words, branches on the first one and returns a
 * ShellOutput, which holds either finished text or just a length whose bytes are computed on
 * demand. The caller drains it through take() until finished() holds; the count already sent is
 * where the next piece continues, so pieces may differ in size.
 */
#include "sim/shell_command.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "sim/state_file.h"

namespace kavori::sim {
namespace {

constexpr std::size_t kPatternPeriod = 251;

// The order here is the order of a bare getprop's listing. The model goes through propertyLineText
// because a line break in it would split its listing line.
std::vector<std::pair<std::string, std::string>> phoneProperties(const PhoneIdentity& phone) {
    return {
        {"ro.build.version.release", "11"},
        {"ro.build.version.sdk", "30"},
        {"ro.product.brand", "Kavori"},
        {"ro.product.device", phoneSerialName(phone.index)},
        {"ro.product.manufacturer", "Kavori"},
        {"ro.product.model", propertyLineText(phone.model)},
        {"ro.product.name", phoneSerialName(phone.index)},
        {"ro.serialno", phoneSerialName(phone.index)},
    };
}

ShellOutput getprop(const std::vector<std::string>& words, const PhoneIdentity& phone) {
    const auto properties = phoneProperties(phone);
    if (words.size() < 2) {
        std::string listing;
        for (const auto& [name, value] : properties) {
            listing += "[" + name + "]: [" + value + "]\n";
        }
        return ShellOutput::text(listing);
    }
    for (const auto& [name, value] : properties) {
        if (name == words[1]) {
            return ShellOutput::text(value + "\n");
        }
    }
    // A third word is the default for an unknown name: "getprop no.such x" gives "x", and without
    // the x an empty line.
    return ShellOutput::text(words.size() > 2 ? words[2] + "\n" : "\n");
}

ShellOutput bulk(const std::vector<std::string>& words) {
    // The empty check matters because all_of accepts an empty word, on which stoull would throw.
    // Eighteen digits stay below 2^64, so stoull cannot overflow either.
    const bool digitsOnly = words.size() == 2 && !words[1].empty() && words[1].size() <= 18 &&
                            std::all_of(words[1].begin(), words[1].end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                            });
    if (!digitsOnly) {
        return ShellOutput::text("kavori-bulk: usage: kavori-bulk BYTE_COUNT\n");
    }
    return ShellOutput::pattern(std::stoull(words[1]));
}

}  // namespace

ShellOutput ShellOutput::text(std::string text) {
    ShellOutput output;
    output.m_size = text.size();
    output.m_text = std::move(text);
    return output;
}

ShellOutput ShellOutput::pattern(std::uint64_t count) {
    ShellOutput output;
    output.m_isPattern = true;
    output.m_size = count;
    return output;
}

std::size_t ShellOutput::take(std::string& out, std::size_t max) {
    // Compared in 64 bits, since a pattern's remainder may not fit size_t. With size 10, 8 sent
    // and max 5 this gives 2; once finished it gives 0.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(max, m_size - m_sent));
    if (m_isPattern) {
        appendBulkPattern(out, m_sent, count);
    } else {
        out.append(m_text, static_cast<std::size_t>(m_sent), count);
    }
    m_sent += count;
    return count;
}

void appendBulkPattern(std::string& out, std::uint64_t offset, std::size_t count) {
    // Two periods back to back let a piece of up to 251 bytes start at any phase without wrapping:
    // the furthest index is 250 + 250 = 500, below 502. The string is never deleted, so it stays
    // usable during static destruction.
    static const std::string* period = [] {
        auto* bytes = new std::string(2 * kPatternPeriod, '\0');
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            (*bytes)[i] = static_cast<char>(i % kPatternPeriod);
        }
        return bytes;
    }();
    out.reserve(out.size() + count);
    // Offset 500 with count 300 starts at phase 249: one piece of 251, after which the phase is
    // 249 again, then one of 49.
    std::size_t phase = static_cast<std::size_t>(offset % kPatternPeriod);
    for (std::size_t left = count; left > 0;) {
        const std::size_t piece = std::min(left, kPatternPeriod);
        out.append(*period, phase, piece);
        phase = (phase + piece) % kPatternPeriod;
        left -= piece;
    }
}

std::vector<std::string> splitShellWords(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : command) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word.push_back(c);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            // Set at the quote itself, so that '' still yields an empty word. Quoted and bare
            // parts that touch join: a"b c"d is the one word "ab cd".
            inWord = true;
        } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

std::string propertyLineText(std::string_view value) {
    std::string text(value);
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // UTF-8 text would turn into underscores.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; }, '_');
    return text;
}

ShellOutput runShellCommand(std::string_view command, const PhoneIdentity& phone) {
    const std::vector<std::string> words = splitShellWords(command);
    if (words.empty() || words[0] == "true") {
        return ShellOutput::text("");
    }
    if (words[0] == "echo") {
        std::string line;
        for (std::size_t i = 1; i < words.size(); ++i) {
            line += (i > 1 ? " " : "") + words[i];
        }
        return ShellOutput::text(line + "\n");
    }
    if (words[0] == "getprop") {
        return getprop(words, phone);
    }
    if (words[0] == "kavori-bulk") {
        return bulk(words);
    }
    if (words[0] == "kavori-pushed") {
        return ShellOutput::text(std::to_string(phone.counters->pushedBytes.load()) + "\n");
    }
    return ShellOutput::text("/system/bin/sh: " + words[0] + ": inaccessible or not found\n");
}

}  // namespace kavori::sim
