#pragma once

#include <string>
#include <vector>

namespace kavori {

// What becomes of a child's standard output. Its error output is always discarded.
enum class ChildOutput {
    Capture,      // read whole and returned
    PassThrough,  // copied to the tool's own standard output
    Discard,
};

struct ProcessResult {
    bool started = false;  // false: the program is missing or could not be started
    std::string output;    // standard output, when captured
    std::string error;     // why it could not be started
};

// Runs a program with separate arguments (never through a shell), no standard input, hidden
// (no console window on Windows), and waits for it to end. The exit status is not looked at.
// Safe to call from many plain threads at once; never throws.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                              ChildOutput output) = 0;
};

}  // namespace kavori
