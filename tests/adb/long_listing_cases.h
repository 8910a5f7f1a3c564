#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "adb/adb_host_protocol.h"

// Replies to host:devices-l, captured from adb 29 and cut, and what reading them gives: the pure
// reader's tests (built for every platform) and the fuzz seeds share them. Each case that names a
// seed is, with "OKAY" before it, the file fuzz/corpus/host_protocol_fuzz/<seed> (a test checks
// it); the long ones are past the fuzzer's input length and are no seed.
namespace kavori::testing {

// A length as adb writes it ("%04x"): 5 hex digits past 0xffff.
inline std::string adbLength(std::size_t size) {
    char text[24];
    std::snprintf(text, sizeof text, "%04zx", size);
    return text;
}

// One host:devices-l line as adb 29 writes it for kavori-sim's phone `index` on `port`: the
// serial padded to 22 characters, the state, the device's own properties and the transport id.
inline std::string longListingLine(int index, int port, const std::string& state = "device") {
    std::string serial = "127.0.0.1:" + std::to_string(port);
    serial.resize(22, ' ');
    const std::string i = std::to_string(index);
    return serial + " " + state + " product:kavori_" + i + " model:Kavori_Phone_" + i +
           " device:kavori_" + i + " transport_id:" + std::to_string(index + 1) + "\n";
}

// A listing of such lines of exactly `size` bytes (at least 100): whole lines, the last one's
// model name padded with "x" to the size. `lines` gets what parseLongListing reads from it.
inline std::string longListingOfSize(std::size_t size, std::vector<LongListingLine>* lines) {
    std::string payload;
    for (int index = 0;; ++index) {
        const int port = 32768 + index;
        std::string line = longListingLine(index, port);
        if (payload.size() + line.size() + 200 > size) {
            const std::string i = std::to_string(index);
            const std::string model = " model:Kavori_Phone_" + i;
            line.insert(line.find(model) + model.size(),
                        std::string(size - payload.size() - line.size(), 'x'));
        }
        payload += line;
        if (lines) {
            lines->push_back({"127.0.0.1:" + std::to_string(port), "device", line.size()});
        }
        if (payload.size() == size) {
            return payload;
        }
    }
}

struct LongListingCase {
    const char* what;
    const char* seed;       // the fuzz seed's file name, or null
    std::string afterOkay;  // what the server sent after OKAY, to the end of the connection
    bool whole;             // exactly one length prefix and that many bytes
    std::vector<LongListingLine> lines;  // when whole: what parseLongListing reads
};

// As adb 29 wrote it for three kavori-sim phones (297 bytes).
inline const std::string kThreePhones =
    "127.0.0.1:40127        device product:kavori_2 model:Kavori_Phone_2 device:kavori_2 "
    "transport_id:3\n"
    "127.0.0.1:40789        device product:kavori_1 model:Kavori_Phone_1 device:kavori_1 "
    "transport_id:2\n"
    "127.0.0.1:42857        device product:kavori_0 model:Kavori_Phone_0 device:kavori_0 "
    "transport_id:1\n";

inline const std::vector<LongListingLine> kThreePhonesLines = {
    {"127.0.0.1:40127", "device", 99},
    {"127.0.0.1:40789", "device", 99},
    {"127.0.0.1:42857", "device", 99},
};

inline std::vector<LongListingCase> longListingCases() {
    std::vector<LongListingCase> cases = {
        {"three phones, as adb 29 wrote them", "long_listing_three.bin", "0129" + kThreePhones,
         true, kThreePhonesLines},
        {"no device", "long_listing_empty.bin", "0000", true, {}},
        {"other states, a serial of 22 characters and one longer",
         "long_listing_states.bin",
         adbLength(189) + "emulator-5554          offline transport_id:7\n"
                          "0123456789abcdef012345 unauthorized usb:1-1 transport_id:8\n"
                          "a-serial-longer-than-22-characters device product:p model:m device:d "
                          "transport_id:9\n",
         true,
         {{"emulator-5554", "offline", 46},
          {"0123456789abcdef012345", "unauthorized", 59},
          {"a-serial-longer-than-22-characters", "device", 84}}},
        {"cut short inside the payload: the server closed early",
         "long_listing_cut.bin",
         "0129" + kThreePhones.substr(0, 250),
         false,
         {}},
        {"cut short inside the length", "long_listing_cut_length.bin", "01", false, {}},
        {"nothing after OKAY", nullptr, "", false, {}},
        {"a second payload after the first",
         "long_listing_two_payloads.bin",
         "0129" + kThreePhones + "0000",
         false,
         {}},
        {"a byte after the payload",
         "long_listing_extra_byte.bin",
         "0129" + kThreePhones + "\n",
         false,
         {}},
        {"a length that is not hex", "long_listing_not_hex.bin", "01x9" + kThreePhones, false, {}},
    };

    // At the edge: 65535 bytes still take 4 digits.
    std::vector<LongListingLine> lines;
    std::string payload = longListingOfSize(0xffff, &lines);
    cases.push_back({"65535 bytes: the longest 4 digits tell", nullptr,
                     adbLength(payload.size()) + payload, true, lines});
    // One byte more: "10000". A client reads 0x1000 = 4096 bytes and 61441 are left over.
    payload = longListingOfSize(0x10000, nullptr);
    cases.push_back(
        {"65536 bytes: 5 hex digits", nullptr, adbLength(payload.size()) + payload, false, {}});
    // Like what adb 29 sent with 703 kavori-sim phones connected (74765 bytes, "1240d").
    payload.clear();
    for (int index = 0; index < 703; ++index) {
        payload += longListingLine(index, 32773 + index);
    }
    cases.push_back({"703 phones: 5 hex digits, as adb 29 wrote them",
                     nullptr,
                     adbLength(payload.size()) + payload,
                     false,
                     {}});
    cases.push_back({"703 phones, cut short",
                     nullptr,
                     adbLength(payload.size()) + payload.substr(0, 1000),
                     false,
                     {}});
    return cases;
}

}  // namespace kavori::testing
