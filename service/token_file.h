#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

// The token file could not be read, or its text is not valid UTF-8. The message names the file
// (when there is one) and the reason.
class TokenFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest token file that is read; a larger one is a read failure.
constexpr std::size_t kMaxTokenFileBytes = 1024 * 1024;

// Splits the bytes of a token file into its lines, in file order. A UTF-8 byte-order mark at the
// start is removed first. CR LF, a lone CR and a lone LF each end a line and each is given back
// as "\n"; the last line has no "\n" when the text does not end with a line break. Nothing else
// is touched: spaces and blank lines are kept. Empty text (or a mark alone) gives no lines. Throws
// TokenFileError, naming the offset of the first bad byte, when the text is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::vector<std::string> splitTokenLines(std::string_view bytes);

// The token that a line of the token file carries: the line with every "\n" removed (its line
// break). Everything else, spaces included, is part of the token.
std::string tokenOfLine(std::string line);

// Reads the whole file at `path` (UTF-8 path) afresh and splits it as splitTokenLines does.
// Nothing is cached: every call opens, reads and closes the file. Only a regular file is read:
// what the opened handle shows to be a folder, FIFO, device or anything else, and a file larger
// than kMaxTokenFileBytes, fail at once without a byte read (a FIFO without a writer never blocks
// the caller). Blocks on the file read only; any thread may call it. Throws TokenFileError, naming
// the file, when it is missing, cannot be opened or read, is not a regular file, is too large or
// is not valid UTF-8.
std::vector<std::string> readTokenLines(const std::string& path);

}  // namespace kavori
