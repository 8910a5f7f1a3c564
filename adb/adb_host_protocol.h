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
//   host:devices         "OKAY" "0045" "127.0.0.1:40127\tdevice\n..." (one payload, then the
//                                                                    server closes; so too
//                                                                    host:devices-l)
//
// adb writes every length with "%04x", so a payload past kMaxHostPayload bytes gets 5 hex digits
// (a listing of ~650 devices for host:devices-l, ~2,800 for host:devices and track-devices).
// What adb 29 wrote for host:devices-l with 703 devices (74,765 bytes, 0x1240d):
//
//   "OKAY" "1240d" "127.0.0.1:32773        device product:kavori_558 ..."
//
// A client takes "1240" as the length: 4,672 bytes ("d127.0.0.1:32773 ...", cut inside a line),
// then 70,094 bytes that are no length prefix. readOnePayload and the tracker's rule (AdbTracker)
// tell such a listing from a device list.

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

// Whether `payload` begins as a device list does: it holds at least one line that ends at a line
// feed, and every such line reads as parseDeviceList reads one (SERIAL<tab>STATE, the serial not
// empty). The text after the last line feed is not looked at. Pure. AdbTracker takes a
// host:track-devices frame that begins so and then ends inside a line, or is followed by bytes that
// are not a length prefix, as a listing cut short: see AdbTracker.
bool beginsAsDeviceList(std::string_view payload);

// What followed OKAY in the reply to a service that sends one payload and then closes the
// connection (host:devices, host:devices-l), read to the connection's end: whole when it is
// exactly one 4-hex-digit length and that many bytes. Otherwise a client would read a part of the
// listing as if it were all of it (a 5-hex-digit length, a reply cut short) or what is not a
// length at all.
struct OnePayload {
    bool whole = false;
    std::string_view payload;  // when whole: the payload, a view into the bytes given
    std::string why;           // when not whole: what was read, with the byte counts, e.g.
                               // "the length \"1240\" says 4672 bytes and 74766 follow it (as 5
                               // hex digits, \"1240d\" = 74765, the length fits: a payload past
                               // 65535 bytes)"
};
// Pure; never throws for any bytes.
OnePayload readOnePayload(std::string_view afterOkay);

// One line of host:devices-l as the server wrote it: the serial (the text before the first
// space), the state (the next word), and the line's length in bytes with its line feed.
struct LongListingLine {
    std::string serial;
    std::string state;
    std::size_t bytes = 0;
    bool operator==(const LongListingLine& other) const {
        return serial == other.serial && state == other.state && bytes == other.bytes;
    }
};

// host:devices-l's payload as lines in listing order. adb writes each line as the serial padded
// with spaces to 22 characters (a longer one followed by one space), the state, what the device
// told of itself and the transport's id, and a line feed; as adb 29 wrote it for a kavori-sim
// phone:
//
//   "127.0.0.1:40127        device product:kavori_2 model:Kavori_Phone_2 device:kavori_2 "
//   "transport_id:3\n"                       -> {"127.0.0.1:40127", "device", 99}
//
// The serial is the text before a line's first space; the state the word after the spaces that
// follow it (up to the next space or the line's end: a state of several words, such as "no
// permissions (...)", gives its first word, and "(no serial number)" gives the serial "(no").
// The empty payload is no line. Pure; throws HostProtocolError for a line that does not end at a
// line feed (a listing cut short), an empty serial (an empty line, or one that begins with a
// space) or no state.
std::vector<LongListingLine> parseLongListing(std::string_view payload);

}  // namespace kavori
