#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kavori {

// Writes one diagnostic line to standard output: the text and a line feed in a single write,
// under a process-wide lock, flushed at once, so lines from many threads never interleave.
// Any thread may call it; it never throws.
void writeDiagnostic(std::string_view line);

// Test seam: while a tap is set, every line is also handed to it (under the same lock, so the
// tap sees lines in the order they were written). Pass an empty function to remove it.
void setDiagnosticTap(std::function<void(const std::string&)> tap);

}  // namespace kavori
