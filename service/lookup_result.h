#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace kavori {

// What one rented-phones lookup gives: the reply document, No_re (no phone rented under the
// token: "data" is an empty list), or Sai_Token (the lookup failed for any reason). A caller that
// only needs to know whether phones came back looks at `kind` alone; `failure` says why a
// Sai_Token came about, for the caller that must tell an outage from a refused token.
struct LookupResult {
    enum class Kind { Document, No_re, Sai_Token };

    // Why a lookup gave Sai_Token.
    enum class Failure {
        None,      // not Sai_Token
        Rejected,  // the service answered in JSON, and the answer is not an object or has no
                   // "data": it speaks its API and refuses the token
        NoReply,   // the request could not be made, timed out, was cut off or was given up
        NotJson,   // a reply came back whose body is not JSON (a maintenance or proxy page)
    };

    Kind kind = Kind::Sai_Token;
    Failure failure = Failure::Rejected;
    nlohmann::json document;  // the parsed reply, for Kind::Document only
    std::string failureText;  // for NoReply and NotJson: what went wrong, for a diagnostic line

    static LookupResult Sai_Token() { return {}; }
    static LookupResult unanswered(Failure why, std::string text) {
        return {Kind::Sai_Token, why, {}, std::move(text)};
    }
    static LookupResult No_re() { return {Kind::No_re, Failure::None, {}, {}}; }
    static LookupResult fromDocument(nlohmann::json doc) {
        return {Kind::Document, Failure::None, std::move(doc), {}};
    }

    bool isDocument() const { return kind == Kind::Document; }
    // Whether the service could be asked at all: false when no reply came back or the reply was
    // not the service's JSON, so a Sai_Token of that kind says nothing about the token.
    bool serviceAnswered() const {
        return failure != Failure::NoReply && failure != Failure::NotJson;
    }
};

}  // namespace kavori
