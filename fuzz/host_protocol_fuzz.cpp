// What an adb server (or anything listening on its port) sends back to a host-protocol request,
// as arbitrary bytes: the reply reader gives the same items, or fails at the same point, whether
// the bytes come whole or in pieces; every payload it gives is read as a device list, as a long
// listing (host:devices-l) and as a version, which either refuse it or give back what it holds.
// The bytes after an OKAY are also taken as a whole reply of one payload (host:devices-l read to
// the end of the connection): whole exactly when the reader takes one payload that ends them.
// Seeds: fuzz/corpus/host_protocol_fuzz, the long_listing_* ones the short cases of
// tests/adb/long_listing_cases.h (adb_core_tests checks them).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "fuzz_check.h"

namespace {

using kavori::HostReplyItem;
using kavori::HostReplyReader;

struct Outcome {
    std::vector<HostReplyItem> items;
    bool broken = false;
};

// Feeds `pieces` one after the other, taking every complete item after each.
Outcome readAll(const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    HostReplyReader reader;
    for (const std::string_view piece : pieces) {
        reader.feed(piece);
        try {
            while (const std::optional<HostReplyItem> item = reader.next()) {
                outcome.items.push_back(*item);
            }
        } catch (const kavori::HostProtocolError&) {
            outcome.broken = true;
            // Broken for good: every later call throws again.
            bool throwsAgain = false;
            try {
                reader.next();
            } catch (const kavori::HostProtocolError&) {
                throwsAgain = true;
            }
            FUZZ_REQUIRE(throwsAgain);
            return outcome;
        }
    }
    return outcome;
}

void checkPayload(const std::string& payload) {
    try {
        const std::vector<kavori::TrackedDevice> devices = kavori::parseDeviceList(payload);
        // The list written back is the payload, but for a last line feed that it may lack.
        std::string written;
        for (const kavori::TrackedDevice& device : devices) {
            FUZZ_REQUIRE(!device.serial.empty());
            FUZZ_REQUIRE(device.serial.find_first_of("\t\n") == std::string::npos);
            FUZZ_REQUIRE(device.state.find('\n') == std::string::npos);
            written += device.serial + "\t" + device.state + "\n";
        }
        FUZZ_REQUIRE(written == payload || written == payload + "\n");
    } catch (const kavori::HostProtocolError&) {
        FUZZ_REQUIRE(!payload.empty());
    }
    try {
        const std::vector<kavori::LongListingLine> lines = kavori::parseLongListing(payload);
        // Each line is its serial, spaces, its state, then a space or its line feed; the lines'
        // bytes add up to the payload.
        std::size_t at = 0;
        for (const kavori::LongListingLine& line : lines) {
            FUZZ_REQUIRE(!line.serial.empty() && !line.state.empty());
            FUZZ_REQUIRE(line.serial.find_first_of(" \n") == std::string::npos);
            FUZZ_REQUIRE(line.state.find_first_of(" \n") == std::string::npos);
            FUZZ_REQUIRE(line.bytes > line.serial.size() + line.state.size() + 1);
            const std::string_view text = std::string_view(payload).substr(at, line.bytes);
            FUZZ_REQUIRE(text.size() == line.bytes && text.back() == '\n');
            FUZZ_REQUIRE(text.find('\n') == line.bytes - 1);
            FUZZ_REQUIRE(text.substr(0, line.serial.size()) == line.serial);
            const std::size_t state = text.find_first_not_of(' ', line.serial.size());
            FUZZ_REQUIRE(state > line.serial.size());
            FUZZ_REQUIRE(text.substr(state, line.state.size()) == line.state);
            const char after = text[state + line.state.size()];
            FUZZ_REQUIRE(after == ' ' || after == '\n');
            at += line.bytes;
        }
        FUZZ_REQUIRE(at == payload.size());
    } catch (const kavori::HostProtocolError&) {
        FUZZ_REQUIRE(!payload.empty());
    }
    // Beginning as a device list: the lines up to the last line feed are a device list.
    if (kavori::beginsAsDeviceList(payload)) {
        const std::size_t last = payload.rfind('\n');
        FUZZ_REQUIRE(last != std::string::npos);
        FUZZ_REQUIRE(!kavori::parseDeviceList(payload.substr(0, last + 1)).empty());
    }
    try {
        const int version = kavori::parseHostVersion(payload);
        FUZZ_REQUIRE(payload.size() == 4 && version >= 0 && version <= 0xffff);
    } catch (const kavori::HostProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Outcome whole = readAll({bytes});

    // The same bytes in pieces whose lengths come from the bytes themselves (1 to 8 long), and
    // one byte at a time.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = 1 + static_cast<std::uint8_t>(bytes[at]) % 8;
        pieces.push_back(bytes.substr(at, length));
        at += length;
    }
    std::vector<std::string_view> singles;
    for (std::size_t at = 0; at < size; ++at) {
        singles.push_back(bytes.substr(at, 1));
    }
    for (const auto& split : {pieces, singles}) {
        const Outcome pieced = readAll(split);
        FUZZ_REQUIRE(pieced.broken == whole.broken);
        FUZZ_REQUIRE(pieced.items == whole.items);
    }

    // The items come in the protocol's order: one status first, payloads only after OKAY.
    for (std::size_t i = 0; i < whole.items.size(); ++i) {
        const HostReplyItem& item = whole.items[i];
        FUZZ_REQUIRE((i == 0) == (item.kind != HostReplyItem::Kind::Payload));
        FUZZ_REQUIRE(item.text.size() <= kavori::kMaxHostPayload);
        if (item.kind == HostReplyItem::Kind::Payload) {
            FUZZ_REQUIRE(whole.items[0].kind == HostReplyItem::Kind::Okay);
            checkPayload(item.text);
        }
    }

    // After OKAY, as a whole reply of one payload: whole exactly when the reader takes one
    // payload and it ends the bytes, and then it is that payload; otherwise a reason is given.
    if (bytes.substr(0, 4) == "OKAY") {
        const std::string_view afterOkay = bytes.substr(4);
        const kavori::OnePayload read = kavori::readOnePayload(afterOkay);
        const bool onePayloadToTheEnd = !whole.broken && whole.items.size() == 2 &&
                                        whole.items[1].kind == HostReplyItem::Kind::Payload &&
                                        4 + whole.items[1].text.size() == afterOkay.size();
        FUZZ_REQUIRE(read.whole == onePayloadToTheEnd);
        if (read.whole) {
            FUZZ_REQUIRE(read.why.empty());
            FUZZ_REQUIRE(read.payload == whole.items[1].text);
        } else {
            FUZZ_REQUIRE(!read.why.empty() && read.payload.empty());
        }
    }
    return 0;
}
