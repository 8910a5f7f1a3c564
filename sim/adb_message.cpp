/*
 * Turns adb messages into bytes and header bytes back into fields. Words are built and read by
 * shifting, so the wire order does not depend on the machine's byte order.
 */
#include "sim/adb_message.h"

#include <cstdio>

namespace kavori::sim {
namespace {

// Lowest byte first: 0x4e584e43 is written as 43 4e 58 4e, which reads "CNXN".
void appendWord(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
    }
}

std::uint32_t readWord(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the
        // higher bytes already gathered.
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

}  // namespace

std::uint32_t adbChecksum(std::string_view payload) {
    std::uint32_t sum = 0;
    for (char c : payload) {
        sum += static_cast<unsigned char>(c);
    }
    return sum;
}

// `payload` must not point into `out`: the header words are appended first and may move its
// buffer.
void appendAdbMessage(std::string& out, std::uint32_t command, std::uint32_t arg0,
                      std::uint32_t arg1, std::string_view payload) {
    appendWord(out, command);
    appendWord(out, arg0);
    appendWord(out, arg1);
    appendWord(out, static_cast<std::uint32_t>(payload.size()));
    appendWord(out, adbChecksum(payload));
    appendWord(out, command ^ 0xffffffffu);
    out.append(payload.data(), payload.size());
}

AdbHeader decodeAdbHeader(const char* bytes) {
    AdbHeader header;
    header.command = readWord(bytes);
    header.arg0 = readWord(bytes + 4);
    header.arg1 = readWord(bytes + 8);
    header.length = readWord(bytes + 12);
    header.checksum = readWord(bytes + 16);
    header.magic = readWord(bytes + 20);
    return header;
}

std::string adbCommandName(std::uint32_t command) {
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((command >> shift) & 0xffu);
        // One byte outside A to Z drops the letters gathered so far: the value 1 gives
        // "0x00000001".
        if (c < 'A' || c > 'Z') {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", command);
            return hex;
        }
        name.push_back(c);
    }
    return name;
}

}  // namespace kavori::sim
