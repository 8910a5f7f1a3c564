#pragma once

#include <cstdint>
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

// Runs `command` (what follows "shell:" in a service name) on emulated phone `phoneIndex`:
//   echo WORDS...           the words and a line feed
//   getprop [NAME]          one property's value and a line feed ("" for an unknown one), or
//                           every property as "[name]: [value]" lines
//   true                    nothing
//   kavori-bulk N           N bytes of the bulk pattern (see bulkPattern)
//   anything else           mksh's "not found" line
// Single and double quotes group words as a shell's would.
ShellOutput runShellCommand(std::string_view command, int phoneIndex);

// The command's words, quotes removed.
std::vector<std::string> splitShellWords(std::string_view command);

}  // namespace kavori::sim
