#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavori::sim {

// adb's transport messages. Every message is a 24-byte header of six little-endian 32-bit words
// followed by `length` payload bytes:
//
//   command  arg0  arg1  length  checksum  magic
//   "CNXN"   version maxdata   banner length, sum of the banner's bytes, command ^ 0xffffffff
//
// The checksum is the plain sum of the payload bytes; hosts from protocol 0x01000001 on neither
// send nor check it, older ones do both, so it is always filled in here.
constexpr std::uint32_t kAdbCnxn = 0x4e584e43;
constexpr std::uint32_t kAdbOpen = 0x4e45504f;
constexpr std::uint32_t kAdbOkay = 0x59414b4f;
constexpr std::uint32_t kAdbClse = 0x45534c43;
constexpr std::uint32_t kAdbWrte = 0x45545257;
constexpr std::uint32_t kAdbAuth = 0x48545541;

constexpr std::size_t kAdbHeaderSize = 24;

struct AdbHeader {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t length = 0;
    std::uint32_t checksum = 0;
    std::uint32_t magic = 0;

    bool magicMatches() const { return magic == (command ^ 0xffffffffu); }
};

// Sum of the payload's bytes, modulo 2^32.
std::uint32_t adbChecksum(std::string_view payload);

// Appends one whole message (header and payload) to `out`.
void appendAdbMessage(std::string& out, std::uint32_t command, std::uint32_t arg0,
                      std::uint32_t arg1, std::string_view payload = {});

// Reads a header from 24 bytes.
AdbHeader decodeAdbHeader(const char* bytes);

// The command as its four letters ("CNXN"), or its value in hex when it is not one.
std::string adbCommandName(std::uint32_t command);

}  // namespace kavori::sim
