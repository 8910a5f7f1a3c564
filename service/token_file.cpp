#include "service/token_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavori {
namespace {

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes there are not
// one. The ranges are those of the Unicode standard's table of well-formed byte sequences.
std::size_t sequenceLength(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong three-byte forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong four-byte forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;  // a continuation byte, C0, C1 or F5..FF cannot begin a sequence
    }
    if (bytes.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void requireUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, at);
        if (length == 0) {
            throw TokenFileError("the text is not valid UTF-8 (bad byte at offset " +
                                 std::to_string(at) + ")");
        }
        at += length;
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

File openForReading(const std::string& path) {
#ifdef _WIN32
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                               static_cast<int>(path.size()), nullptr, 0);
    if (wideLength <= 0 && !path.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    std::wstring widePath(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), widePath.data(),
                        wideLength);
    return File(_wfopen(widePath.c_str(), L"rb"));
#else
    return File(std::fopen(path.c_str(), "rb"));
#endif
}

}  // namespace

std::vector<std::string> splitTokenLines(std::string_view bytes) {
    requireUtf8(bytes);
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

std::vector<std::string> readTokenLines(const std::string& path) {
    errno = 0;
    const File file = openForReading(path);
    if (!file) {
        throw TokenFileError("cannot open the token file \"" + path +
                             "\": " + systemErrorText(errno));
    }
    std::string bytes;
    char buffer[16384];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.append(buffer, count);
    }
    if (std::ferror(file.get())) {
        throw TokenFileError("cannot read the token file \"" + path +
                             "\": " + systemErrorText(errno));
    }
    try {
        return splitTokenLines(bytes);
    } catch (const TokenFileError& error) {
        throw TokenFileError("token file \"" + path + "\": " + error.what());
    }
}

}  // namespace kavori
