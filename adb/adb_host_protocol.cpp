/*
 * Encodes requests to an adb server and decodes its replies, working on bytes the caller has
 * moved. A reply can be read in two ways: HostReplyReader takes it piece by piece, going from the
 * status to a series of payloads or through FAIL's message to the end, while readOnePayload judges
 * a reply already read to its close. The payload text then goes to the parser for its service.
 * Malformed bytes raise HostProtocolError, except in readOnePayload and beginsAsDeviceList, which
 * answer through their return value.
 */
#include "adb/adb_host_protocol.h"

#include <algorithm>
#include <cstdio>

#include "base/form_decode.h"

namespace kavori {
namespace {

// The size of a length prefix and also of the status words OKAY and FAIL, so the reader uses it
// for both.
constexpr std::size_t kHeaderSize = 4;

// Bytes as an error message shows them: printable ASCII as is, others as \xNN, cut after 64.
std::string shown(std::string_view bytes) {
    constexpr std::size_t kShownBytes = 64;
    std::string text = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Quotes and backslashes are escaped as well, so a quote inside the bytes (shown as \x22)
        // cannot be taken for the closing one.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the terminating zero. The unsigned char above matters
            // here: a negative char would widen to eight hex digits and be cut to the wrong two.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    text += bytes.size() > kShownBytes ? "\"..." : "\"";
    return text;
}

}  // namespace

std::string encodeHostRequest(std::string_view service) {
    // "%04x" sets a least width, not a greatest: 65536 would print as "10000", and the reader of
    // the request would take its last digit for service text.
    if (service.size() > kMaxHostPayload) {
        throw std::invalid_argument("adb host request longer than 65535 bytes");
    }
    char length[kHeaderSize + 1];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(service.size()));
    return std::string(length, kHeaderSize) + std::string(service);
}

// Each digit shifts the value by 16, so "0029" goes 0, 0, 2, 2 * 16 + 9 = 41. With the size fixed
// at 4 the result lies in 0 to 65535 and cannot overflow.
int parseHex4(std::string_view text) {
    if (text.size() != kHeaderSize) {
        throw HostProtocolError("not 4 hex digits: " + shown(text));
    }
    int value = 0;
    for (const char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            throw HostProtocolError("not 4 hex digits: " + shown(text));
        }
        value = value * 16 + digit;
    }
    return value;
}

int parseHostVersion(std::string_view payload) {
    try {
        return parseHex4(payload);
    } catch (const HostProtocolError&) {
        // Thrown anew so that the message says which value was wrong, not just that some digits
        // were.
        throw HostProtocolError("adb server version is not 4 hex digits: " + shown(payload));
    }
}

void HostReplyReader::feed(std::string_view bytes) {
    // Bytes are not checked on arrival; malformed ones come to light in next().
    m_buffer.append(bytes.data(), bytes.size());
}

// Keeps the message so that each later next() throws the same one, and drops the buffered bytes,
// since no state after Broken reads them.
void HostReplyReader::breakWith(const std::string& message) {
    m_state = State::Broken;
    m_brokenBecause = message;
    m_buffer.clear();
    throw HostProtocolError(message);
}

// Nothing leaves the buffer until the whole item is there, so an incomplete call can simply be
// repeated after more bytes. With "000400" buffered, 6 bytes are fewer than 4 + 4 and the result
// is nothing; once "29" follows, it is "0029". A length of "0000" gives an empty string, which is
// an item and not the same as nothing.
std::optional<std::string> HostReplyReader::takeLengthPrefixed() {
    if (m_buffer.size() < kHeaderSize) {
        return std::nullopt;
    }
    int length = 0;
    try {
        length = parseHex4(std::string_view(m_buffer).substr(0, kHeaderSize));
    } catch (const HostProtocolError&) {
        // The prefix is judged as soon as its 4 bytes are in, without waiting for a payload of
        // unknown length.
        breakWith("adb host reply: length is not 4 hex digits: " +
                  shown(std::string_view(m_buffer).substr(0, kHeaderSize)));
    }
    const std::size_t size = static_cast<std::size_t>(length);
    if (m_buffer.size() < kHeaderSize + size) {
        return std::nullopt;
    }
    std::string text = m_buffer.substr(kHeaderSize, size);
    m_buffer.erase(0, kHeaderSize + size);
    return text;
}

std::optional<HostReplyItem> HostReplyReader::next() {
    switch (m_state) {
        case State::Broken:
            throw HostProtocolError(m_brokenBecause);
        case State::Done:
            // An empty buffer is the normal end of a refused request, so repeated calls go on
            // giving nothing.
            if (!m_buffer.empty()) {
                breakWith("adb host reply: bytes after FAIL's message: " + shown(m_buffer));
            }
            return std::nullopt;
        case State::Status: {
            if (m_buffer.size() < kHeaderSize) {
                return std::nullopt;
            }
            const std::string status = m_buffer.substr(0, kHeaderSize);
            if (status == "OKAY") {
                m_buffer.erase(0, kHeaderSize);
                m_state = State::Payload;
                return HostReplyItem{HostReplyItem::Kind::Okay, {}};
            }
            if (status == "FAIL") {
                m_buffer.erase(0, kHeaderSize);
                m_state = State::FailMessage;
                // FAIL is not reported by itself: the call goes on to the message, which may
                // already be buffered, and the item comes out once that is complete.
                return next();
            }
            breakWith("adb host reply: status is neither OKAY nor FAIL: " + shown(status));
        }
        case State::FailMessage: {
            auto message = takeLengthPrefixed();
            if (!message) {
                return std::nullopt;
            }
            m_state = State::Done;
            return HostReplyItem{HostReplyItem::Kind::Fail, std::move(*message)};
        }
        case State::Payload: {
            auto payload = takeLengthPrefixed();
            if (!payload) {
                return std::nullopt;
            }
            // The state stays Payload, so a tracking service can send one list after another.
            return HostReplyItem{HostReplyItem::Kind::Payload, std::move(*payload)};
        }
    }
    return std::nullopt;
}

std::vector<TrackedDevice> parseDeviceList(std::string_view payload) {
    std::vector<TrackedDevice> devices;
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t end = payload.find('\n', start);
        if (end == std::string_view::npos) {
            end = payload.size();
        }
        const std::string_view line = payload.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) {
            throw HostProtocolError("adb device list: line is not SERIAL<tab>STATE: " +
                                    shown(line));
        }
        devices.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
        // For a last line without a line feed this is size() + 1, which also ends the loop.
        start = end + 1;
    }
    return devices;
}

bool beginsAsDeviceList(std::string_view payload) {
    const std::size_t lastLineFeed = payload.rfind('\n');
    if (lastLineFeed == std::string_view::npos) {
        return false;
    }
    try {
        // Cut after the last line feed because parseDeviceList also reads an unfinished last line:
        // "a\tdevice\nb" would throw for "b", though its first line is good. The parsed list is
        // dropped; only whether it throws counts.
        parseDeviceList(payload.substr(0, lastLineFeed + 1));
        return true;
    } catch (const HostProtocolError&) {
        return false;
    }
}

OnePayload readOnePayload(std::string_view afterOkay) {
    OnePayload read;
    if (afterOkay.size() < kHeaderSize) {
        read.why = "the reply ends inside its length " + shown(afterOkay);
        return read;
    }
    const std::string_view prefix = afterOkay.substr(0, kHeaderSize);
    std::size_t length = 0;
    try {
        length = static_cast<std::size_t>(parseHex4(prefix));
    } catch (const HostProtocolError&) {
        read.why = "the length is not 4 hex digits: " + shown(prefix);
        return read;
    }
    const std::size_t follow = afterOkay.size() - kHeaderSize;
    // Both too few and too many bytes make the reply not whole; a longer one is not trimmed to its
    // length.
    if (follow == length) {
        read.whole = true;
        read.payload = afterOkay.substr(kHeaderSize);
        return read;
    }
    read.why = "the length " + shown(prefix) + " says " + std::to_string(length) + " bytes and " +
               std::to_string(follow) + " follow it";
    // adb's own way past 0xffff: "%04x" gives 5 digits, and the payload then fits them exactly.
    if (afterOkay.size() > kHeaderSize && hexDigitValue(afterOkay[kHeaderSize]) >= 0) {
        // Reads the byte after the prefix as a fifth digit: "1240" and "d" give 4672 * 16 + 13 =
        // 74765.
        const std::size_t wide =
            length * 16 + static_cast<std::size_t>(hexDigitValue(afterOkay[kHeaderSize]));
        // `follow` still counts the fifth digit, hence the minus one: 74766 - 1 = 74765. A value
        // up to 65535 is ruled out because "%04x" would have printed it in 4 digits. A match only
        // adds to the explanation; the reply stays not whole.
        if (wide > kMaxHostPayload && follow - 1 == wide) {
            read.why += " (as 5 hex digits, " + shown(afterOkay.substr(0, kHeaderSize + 1)) +
                        " = " + std::to_string(wide) +
                        ", the length fits: a payload past 65535 bytes)";
        }
    }
    return read;
}

std::vector<LongListingLine> parseLongListing(std::string_view payload) {
    std::vector<LongListingLine> lines;
    std::size_t start = 0;
    while (start < payload.size()) {
        const std::size_t end = payload.find('\n', start);
        if (end == std::string_view::npos) {
            // Stricter than parseDeviceList, which accepts a last line without its line feed.
            throw HostProtocolError("adb long device list: the last line has no line feed: " +
                                    shown(payload.substr(start)));
        }
        const std::string_view line = payload.substr(start, end - start);
        const std::size_t space = line.find(' ');
        // With no space in the line, line.size() is only a filler: the test below rejects that
        // line anyway. A serial followed by nothing but spaces gives npos here and is rejected
        // too.
        const std::size_t stateStart =
            space == std::string_view::npos ? line.size() : line.find_first_not_of(' ', space);
        if (space == 0 || line.empty() || space == std::string_view::npos ||
            stateStart == std::string_view::npos) {
            throw HostProtocolError("adb long device list: line is not SERIAL STATE ...: " +
                                    shown(line));
        }
        // When the state ends the line, find gives npos, the largest size_t, and std::min turns it
        // into the line's end.
        const std::size_t stateEnd = std::min(line.find(' ', stateStart), line.size());
        // The byte count includes the line feed, so "ab  device\n" counts 11, and the counts of
        // all lines add up to the payload's size.
        lines.push_back({std::string(line.substr(0, space)),
                         std::string(line.substr(stateStart, stateEnd - stateStart)),
                         end + 1 - start});
        start = end + 1;
    }
    return lines;
}

}  // namespace kavori
