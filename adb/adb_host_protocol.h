#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// adb's host protocol, the one an adb server speaks to its clients on 127.0.0.1:PORT: encoding
// requests and reading replies, with no I/O (the caller moves the bytes). A request is its
// length as 4 hex digits, then the service text:
//
//   "000chost:version"            "0012host:track-devices"
//
// A reply begins with a status, "OKAY" or "FAIL"; FAIL is followed by one length-prefixed
// message ("FAIL" "0010" "unknown host service"), OKAY by whatever the service gives, for the
// services read here a series of length-prefixed payloads:
//
//   host:version         "OKAY" "0004" "0029"                      (one payload: 0x29 = 41)
//   host:track-devices   "OKAY" "0018" "127.0.0.1:5555\tdevice\n"  (a payload now and at each
//                        "0000"                                      change; empty: no device)

namespace kavori {

// The bytes do not follow the host protocol (unknown status, a length that is not 4 hex digits,
// a device line without a tab, a version that is not hex). what() says what was read.
class HostProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The longest service text or payload a 4-hex-digit length can announce.
constexpr std::size_t kMaxHostPayload = 0xffff;

// One request: the service text's length as 4 lowercase hex digits, then the text. Pure; throws
// std::invalid_argument when the text is longer than kMaxHostPayload.
std::string encodeHostRequest(std::string_view service);

// One item of a reply, in the order the server sends them.
struct HostReplyItem {
    enum class Kind {
        Okay,     // the request was taken; payloads may follow
        Fail,     // the request was refused; `text` is the server's message; nothing follows
        Payload,  // one length-prefixed payload after OKAY; `text` is its bytes
    };
    Kind kind = Kind::Okay;
    std::string text;
    bool operator==(const HostReplyItem& other) const {
        return kind == other.kind && text == other.text;
    }
};

// Reads one reply incrementally: feed() the bytes as they arrive, in any pieces, and take the
// items with next(). Expects a status first; after OKAY, any number of payloads; after FAIL and
// its message, nothing. Holds at most one unfinished item (at most 4 + 4 + kMaxHostPayload bytes
// beyond what has been fed and not yet taken). One thread at a time.
class HostReplyReader {
  public:
    // Appends received bytes.
    void feed(std::string_view bytes);
    // The next complete item, or nothing while more bytes are needed. Throws HostProtocolError
    // when the bytes are malformed or come after FAIL's message; the reader then stays broken
    // and throws again on every call.
    std::optional<HostReplyItem> next();
    // Whether a FAIL and its message have been taken: the reply is over.
    bool failed() const { return m_state == State::Done; }

  private:
    enum class State { Status, FailMessage, Payload, Done, Broken };
    // A 4-hex-digit length at the front of the buffer followed by that many bytes, taken off the
    // buffer; nothing when incomplete.
    std::optional<std::string> takeLengthPrefixed();
    [[noreturn]] void breakWith(const std::string& message);

    std::string m_buffer;
    State m_state = State::Status;
    std::string m_brokenBecause;
};

// The value of 4 hex digits (either case), as in a length prefix or host:version's payload.
// Pure; throws HostProtocolError when `text` is not exactly 4 hex digits.
int parseHex4(std::string_view text);

// host:version's payload ("0029") as a number (41). Pure; throws HostProtocolError when it is
// not 4 hex digits.
int parseHostVersion(std::string_view payload);

// One device as the server lists it: its serial and its state, both as the server wrote them
// ("device", "offline", "unauthorized", "connecting", "authorizing", "no permissions (...); see
// [...]", ...; the state text is kept whole).
struct TrackedDevice {
    std::string serial;
    std::string state;
    bool operator==(const TrackedDevice& other) const {
        return serial == other.serial && state == other.state;
    }
    bool operator!=(const TrackedDevice& other) const { return !(*this == other); }
};

// A device-list payload, lines of "SERIAL\tSTATE\n", as devices in listing order:
//
//   "127.0.0.1:5555\tdevice\nemulator-5554\toffline\n" -> {127.0.0.1:5555, device},
//                                                          {emulator-5554, offline}
//
// The serial is the text before a line's first tab, the state all after it. The empty payload
// is the empty list; a last line without its line feed is still read. Pure; throws
// HostProtocolError for a line without a tab or with an empty serial (an empty line included).
std::vector<TrackedDevice> parseDeviceList(std::string_view payload);

}  // namespace kavori
