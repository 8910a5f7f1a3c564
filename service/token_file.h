#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

// Why the token file could not be read.
enum class TokenFileFailure {
    Missing,         // no file at the path (nor, on Windows, its folder)
    NotRegularFile,  // a folder, FIFO, device or anything else that is not a plain file
    TooLarge,        // larger than kMaxTokenFileBytes
    Unreadable,      // there, but it could not be opened or read (the system's reason follows)
    NotUtf8,         // read whole, but the text is not valid UTF-8
};

// How a message states the failure, e.g. "is missing", "could not be read".
const char* tokenFileFailureText(TokenFileFailure failure);

// The token file could not be read, or its text is not valid UTF-8. kind() says which; the
// message names the file (when there is one), states the kind in the words of
// tokenFileFailureText, and adds the detail: the system's error text, or the offset of the first
// byte that is not UTF-8. For example
//   token file "/opt/kavori/bin/token.txt" is missing: No such file or directory
//   token file "/opt/kavori/bin/token.txt" could not be read: Permission denied
//   token file "/opt/kavori/bin/token.txt" is not valid UTF-8: bad byte at offset 17
class TokenFileError : public std::runtime_error {
  public:
    TokenFileError(TokenFileFailure kind, const std::string& message)
        : std::runtime_error(message), m_kind(kind) {}

    TokenFileFailure kind() const noexcept { return m_kind; }

  private:
    TokenFileFailure m_kind;
};

// The largest token file that is read; a larger one is a read failure.
constexpr std::size_t kMaxTokenFileBytes = 1024 * 1024;

// Splits the bytes of a token file into its lines, in file order. A UTF-8 byte-order mark at the
// start is removed first. CR LF, a lone CR and a lone LF each end a line and each is given back
// as "\n"; the last line has no "\n" when the text does not end with a line break. Nothing else
// is touched: spaces and blank lines are kept. Empty text (or a mark alone) gives no lines. Throws
// TokenFileError (NotUtf8), naming the offset of the first bad byte, when the text is not valid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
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
// is not valid UTF-8; its kind() says which. A file that an editor holds while it saves (a sharing
// violation on Windows) or has deleted to rename its new copy into place (Windows: access denied
// while the delete is pending) is Unreadable or Missing for that moment; the callers decide
// whether to read again.
std::vector<std::string> readTokenLines(const std::string& path);

// The tokens of the file at `path`: its lines as readTokenLines gives them, each with its line
// break removed (tokenOfLine). What the load action and the watchers use. Throws as
// readTokenLines does.
std::vector<std::string> readTokens(const std::string& path);

}  // namespace kavori
