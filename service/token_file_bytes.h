#pragma once

// Reading the token file's bytes, private to service/token_file*.cpp. One file defines
// readTokenFileBytes per platform and the build takes one: token_file_posix.cpp (open, fstat and
// read) or token_file_windows.cpp (the wide-character API, the UTF-8 path made UTF-16). What a
// line is, the UTF-8 check and the messages are written once, in token_file.cpp.

#include <optional>
#include <string>
#include <utility>

#include "service/token_file.h"

namespace kavori {

// The whole token file, or why it could not be read.
struct TokenFileBytes {
    std::string bytes;                        // the file's bytes, when failure is empty
    std::optional<TokenFileFailure> failure;  // why it could not be read
    std::string detail;                       // the system's reason, when there is one

    static TokenFileBytes failed(TokenFileFailure kind, std::string detail = std::string()) {
        return {std::string(), kind, std::move(detail)};
    }
};

// Reads the whole file at `path` (UTF-8 path) as readTokenLines documents: a fresh open, read and
// close; what the opened handle shows is not a regular file (NotRegularFile) and a file larger
// than kMaxTokenFileBytes, also one that grows past it while it is read (TooLarge), fail without
// its bytes being read on; a FIFO is never waited on. Missing when the file (or its folder) is
// not there; Unreadable, with the system's error text, when it cannot be opened or read. Never
// throws (but std::bad_alloc); the bytes are not checked. Blocks on the file read only; any
// thread.
TokenFileBytes readTokenFileBytes(const std::string& path);

}  // namespace kavori
