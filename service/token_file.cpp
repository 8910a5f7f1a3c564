#include "service/token_file.h"

#include <algorithm>

#include "service/token_file_bytes.h"
#include "service/utf8.h"

namespace kavori {
namespace {

[[noreturn]] void fail(const std::string& subject, TokenFileFailure kind,
                       const std::string& detail = std::string()) {
    std::string message = subject + " " + tokenFileFailureText(kind);
    if (!detail.empty()) {
        message += ": " + detail;
    }
    throw TokenFileError(kind, message);
}

std::string fileSubject(const std::string& path) {
    return "token file \"" + path + "\"";
}

// Splits `bytes` as splitTokenLines documents; `subject` heads the message when the text is not
// UTF-8 (the file, or "the text" when there is none).
std::vector<std::string> splitLines(std::string_view bytes, const std::string& subject) {
    // Editors on Windows save "UTF-8 with BOM"; the mark is no part of the first token.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::size_t skipped = 0;
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bytes.remove_prefix(kByteOrderMark.size());
        skipped = kByteOrderMark.size();
    }
    const std::size_t bad = invalidUtf8Offset(bytes);
    if (bad != std::string_view::npos) {
        // The offset is the file's own, the mark included.
        fail(subject, TokenFileFailure::NotUtf8,
             "bad byte at offset " + std::to_string(skipped + bad));
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c != '\r' && c != '\n') {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
            ++at;  // CR LF is one line end
        }
        line.push_back('\n');
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

const char* tokenFileFailureText(TokenFileFailure failure) {
    switch (failure) {
        case TokenFileFailure::Missing:
            return "is missing";
        case TokenFileFailure::NotRegularFile:
            return "is not a regular file";
        case TokenFileFailure::TooLarge:
            return "is larger than 1 MiB";
        case TokenFileFailure::Unreadable:
            break;
        case TokenFileFailure::NotUtf8:
            return "is not valid UTF-8";
    }
    return "could not be read";
}

std::vector<std::string> splitTokenLines(std::string_view bytes) {
    return splitLines(bytes, "the text");
}

std::vector<std::string> readTokenLines(const std::string& path) {
    const TokenFileBytes file = readTokenFileBytes(path);
    if (file.failure) {
        fail(fileSubject(path), *file.failure, file.detail);
    }
    return splitLines(file.bytes, fileSubject(path));
}

std::string tokenOfLine(std::string line) {
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    return line;
}

std::vector<std::string> readTokens(const std::string& path) {
    std::vector<std::string> tokens = readTokenLines(path);
    for (std::string& token : tokens) {
        token = tokenOfLine(std::move(token));
    }
    return tokens;
}

}  // namespace kavori
