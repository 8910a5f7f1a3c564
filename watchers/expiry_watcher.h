#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/http_transport.h"

namespace kavori {

constexpr std::chrono::seconds kExpiryPassInterval{1000};

// Reads the token file's tokens afresh (readTokens: line breaks removed); throws TokenFileError
// when it cannot.
using TokenReader = std::function<std::vector<std::string>()>;

// When the token file cannot be read, it is read again this long after that first failed read,
// once at each mark, before the watcher gives up. An editor holds the file for a moment while it
// saves, or leaves no file for a moment while it renames its new copy into place.
constexpr std::array<std::chrono::seconds, 3> kTokenFileRereads{
    std::chrono::seconds(3), std::chrono::seconds(6), std::chrono::seconds(9)};

// The expiry watcher. Each pass reads the token file through `readTokens` and asks the days left
// of every token, handing a warning to `setLabel` for a token that has
// expired or has two days or fewer; a line whose request or reply fails is skipped; then it waits
// 1000 s. When a read fails (TokenFileError, whatever its kind, a missing file included), the
// file is read again at each mark of kTokenFileRereads after that failure (waits of 3 s each,
// 9 s in all); the first read that succeeds goes on with the pass, and a later pass whose read
// fails gets its own rereads. Returns when all four reads of a pass fail (and is not started
// again); any other exception from `readTokens` passes through. Writes no diagnostic lines.
// `setLabel` is called on this thread. Blocks in `readTokens`, the transport and `clock`.
void runExpiryWatcher(HttpTransport& http, const std::string& baseUrl,
                      const TokenReader& readTokens, Clock& clock,
                      const std::function<void(const std::string&)>& setLabel);

}  // namespace kavori
