#pragma once

#include <nlohmann/json.hpp>
#include <utility>

namespace kavori {

// What one rented-phones lookup gives: the reply document, No_re (no phone rented under the
// token: "data" is an empty list), or Sai_Token (the lookup failed for any reason).
struct LookupResult {
    enum class Kind { Document, No_re, Sai_Token };

    Kind kind = Kind::Sai_Token;
    nlohmann::json document;  // the parsed reply, for Kind::Document only

    static LookupResult Sai_Token() { return {}; }
    static LookupResult No_re() { return {Kind::No_re, {}}; }
    static LookupResult fromDocument(nlohmann::json doc) {
        return {Kind::Document, std::move(doc)};
    }

    bool isDocument() const { return kind == Kind::Document; }
};

}  // namespace kavori
