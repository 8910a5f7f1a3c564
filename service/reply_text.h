#pragma once

#include <string>

namespace kavori {

// The charset parameter of a Content-Type value, its quotes removed
// ("text/html; charset=\"ISO-8859-1\"" gives "ISO-8859-1"; the parameter's name in any case), or
// "" when it has none. Pure; any thread.
std::string declaredCharset(const std::string& contentType);

// A reply body as UTF-8 text, decoded from the character set that `contentType` (the reply's
// Content-Type value, "" when it has none) declares:
//  - none declared, or one that is not known: UTF-8;
//  - UTF-8 (so declared or taken): a body that is valid UTF-8 becomes the text itself, without a
//    copy (the returned string holds `body`'s buffer), only a leading byte-order mark dropped;
//    invalid bytes become U+FFFD, as in any decoding;
//  - any other: decoded through Qt's text codec of that name (a byte-order mark its decoder
//    knows at the start is dropped).
// Pure: no I/O, nothing kept; any thread (each call decodes with a decoder of its own). Never
// throws but for memory.
std::string replyText(std::string body, const std::string& contentType);

}  // namespace kavori
