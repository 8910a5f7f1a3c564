#pragma once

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

// Splits the bytes of a token file into its lines, in file order. CR LF, a lone CR and a lone LF
// each end a line and each is given back as "\n"; the last line has no "\n" when the text does
// not end with a line break. Nothing else is touched: spaces, blank lines and a byte-order mark
// at the start (which stays the first character of the first line) are kept. Empty text gives no
// lines. Throws TokenFileError, naming the offset of the first bad byte, when the text is not
// valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::vector<std::string> splitTokenLines(std::string_view bytes);

// Reads the whole file at `path` (UTF-8 path) afresh and splits it as splitTokenLines does.
// Nothing is cached: every call opens, reads and closes the file. Blocks on the file read; any
// thread may call it. Throws TokenFileError when the file is missing, cannot be opened or read,
// or is not valid UTF-8.
std::vector<std::string> readTokenLines(const std::string& path);

}  // namespace kavori
