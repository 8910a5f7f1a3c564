#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::sim {

// What a phone's shell command writes, handed out piece by piece so that a bulk output of any
// size costs no more memory than one piece.
class ShellOutput {
  public:
    // Output of fixed text.
    static ShellOutput text(std::string text);
    // `count` bytes where byte i is i % 251.
    static ShellOutput pattern(std::uint64_t count);

    bool finished() const { return m_sent >= m_size; }
    // Appends up to `max` of the next bytes to `out`; returns how many.
    std::size_t take(std::string& out, std::size_t max);

  private:
    std::string m_text;  // the text, unless this is a pattern
    bool m_isPattern = false;
    std::uint64_t m_size = 0;
    std::uint64_t m_sent = 0;
};

// Appends `count` bytes of the bulk pattern, from byte `offset` on, to `out`: byte i is i % 251.
void appendBulkPattern(std::string& out, std::uint64_t offset, std::size_t count);

// What a phone keeps across its connections. Read from any thread; written by the phones' loop.
struct PhoneCounters {
    std::atomic<std::uint64_t> pushedBytes{0};  // file bytes received by "adb push" (DATA)
};

// What an emulated phone says about itself.
struct PhoneIdentity {
    int index = 0;
    std::string model;  // ro.product.model: the name the service gives the phone (phoneModels)
    std::shared_ptr<PhoneCounters> counters = std::make_shared<PhoneCounters>();
};

// A property's value as getprop writes it: every ASCII control character (a line break among
// them) as "_", so that the value is one line; everything else, non-ASCII included, unchanged.
std::string propertyLineText(std::string_view value);

// Runs `command` (what follows "shell:" in a service name) on emulated phone `phone`:
//   echo WORDS...           the words and a line feed
//   getprop [NAME]          one property's value (propertyLineText) and a line feed ("" for an
//                           unknown one), or every property as "[name]: [value]" lines;
//                           ro.product.model is the phone's model, the names ro.product.name,
//                           ro.product.device and ro.serialno are "kavori_N"
//   true                    nothing
//   kavori-bulk N           N bytes of the bulk pattern (see bulkPattern)
//   kavori-pushed           the file bytes this phone has received by "adb push" so far, over
//                           all its connections (PhoneCounters), in decimal and a line feed
//   anything else           mksh's "not found" line
// Single and double quotes group words as a shell's would.
ShellOutput runShellCommand(std::string_view command, const PhoneIdentity& phone);

// The command's words, quotes removed.
std::vector<std::string> splitShellWords(std::string_view command);

}  // namespace kavori::sim
