#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/control_escape.h"
#include "diagnostic_capture.h"
#include "service/lookup.h"
#include "service/number_text.h"
#include "service/value_text.h"

namespace kavori {
namespace {

using Kind = LookupResult::Kind;

struct ReplyCase {
    const char* name;
    HttpReply reply;
    Kind kind;
    bool writesLine;  // the body is JSON, so it is written as a diagnostic line
    // Instead, for a body refused for its nesting: the one line that says so.
    const char* refusalLine = nullptr;
    // For a body holding a number that nlohmann::json cannot hold as written: where it stands in
    // the document (a JSON pointer) and its text, which the body holds once.
    const char* keptAt = nullptr;
    const char* keptText = nullptr;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

HttpReply replyOf(std::string body, long status = 200) {
    return {true, status, std::move(body), {}};
}

class InterpretReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(InterpretReplyTable, GivesTheResultAndTheLineForJsonOnly) {
    const ReplyCase& c = GetParam();
    testing::DiagnosticCapture capture;
    const LookupResult result = interpretRentedPhonesReply(c.reply);
    EXPECT_EQ(result.kind, c.kind);
    // Only JSON that lacks a usable "data" is the service refusing the token; no reply, or a body
    // that is not JSON, is an unanswered question, whose reason travels beside the Sai_Token.
    using Failure = LookupResult::Failure;
    const Failure failure = c.kind != Kind::Sai_Token ? Failure::None
                            : c.writesLine            ? Failure::Rejected
                            : c.reply.replied         ? Failure::NotJson
                                                      : Failure::NoReply;
    EXPECT_EQ(result.failure, failure);
    EXPECT_EQ(result.serviceAnswered(), failure == Failure::None || failure == Failure::Rejected);
    EXPECT_EQ(result.failureText.empty(),
              !(failure == Failure::NotJson || failure == Failure::NoReply));
    if (c.kind == Kind::Document && c.keptAt != nullptr) {
        // The document nlohmann reads when that number is null, with the number's text there.
        std::string body = c.reply.body;
        body.replace(body.find(c.keptText), std::string(c.keptText).size(), "null");
        nlohmann::json expected = nlohmann::json::parse(body);
        const nlohmann::json::json_pointer at(c.keptAt);
        expected[at] = numberTextValue(c.keptText);
        EXPECT_EQ(result.document, expected);
        EXPECT_EQ(valueText(result.document[at]), c.keptText);
    } else if (c.kind == Kind::Document) {
        EXPECT_EQ(result.document, nlohmann::json::parse(c.reply.body));
    } else {
        EXPECT_TRUE(result.document.is_null());
    }
    if (c.writesLine) {
        // The body as one line: its line breaks (and any other control) escaped.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{escapeControls(c.reply.body)});
    } else if (c.refusalLine != nullptr) {
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.refusalLine});
    } else {
        EXPECT_TRUE(capture.lines().empty());
    }
}

// A reply whose arrays and objects nest `levels` deep: {"data":[[...]]}.
std::string nestedReply(int levels) {
    return "{\"data\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

const char* const kRecords =
    R"({"data":[[0,"01","Samsung","A52","127.0.0.1:5555","2026-12-31","ok"]]})";

const char* const kTooDeep = "Reply refused: nested deeper than 512 levels";

INSTANTIATE_TEST_SUITE_P(
    Replies, InterpretReplyTable,
    ::testing::Values(
        ReplyCase{"records", replyOf(kRecords), Kind::Document, true},
        ReplyCase{"empty data", replyOf(R"({"data": []})"), Kind::No_re, true},
        ReplyCase{"empty data among other members", replyOf(R"({"x":1,"data":[],"y":[]})"),
                  Kind::No_re, true},
        // Any "data" other than an empty list gives the document, null and {} included.
        ReplyCase{"null data", replyOf(R"({"data": null})"), Kind::Document, true},
        ReplyCase{"empty object data", replyOf(R"({"data": {}})"), Kind::Document, true},
        ReplyCase{"number data", replyOf(R"({"data": 0})"), Kind::Document, true},
        ReplyCase{"empty string data", replyOf(R"({"data": ""})"), Kind::Document, true},
        ReplyCase{"list of an empty list", replyOf(R"({"data": [[]]})"), Kind::Document, true},
        // The status is never looked at.
        ReplyCase{"error status with records", replyOf(kRecords, 500), Kind::Document, true},
        ReplyCase{"error status with empty data", replyOf(R"({"data":[]})", 404), Kind::No_re,
                  true},
        // JSON without a usable "data": the line is written, the result is Sai_Token.
        ReplyCase{"unknown token", replyOf(R"({"error": "invalid token"})"), Kind::Sai_Token, true},
        ReplyCase{"data in another case", replyOf(R"({"Data": []})"), Kind::Sai_Token, true},
        ReplyCase{"array", replyOf("[1,2]"), Kind::Sai_Token, true},
        ReplyCase{"string", replyOf(R"("data")"), Kind::Sai_Token, true},
        ReplyCase{"json null", replyOf("null"), Kind::Sai_Token, true},
        ReplyCase{"body over several lines", replyOf("{\r\n  \"data\": []\n}\n"), Kind::No_re,
                  true},
        // Numbers that nlohmann::json cannot hold as written are read as their text: one beyond
        // the range of a double (which would make nlohmann refuse the whole body), integers beyond
        // 64 bits (which it would turn into doubles).
        ReplyCase{"number beyond double range",
                  replyOf(R"({"data":[[0,"01","Samsung","A52","127.0.0.1:5555",1e400,"ok"]]})"),
                  Kind::Document, true, nullptr, "/data/0/5", "1e400"},
        ReplyCase{"integer beyond 64 bits",
                  replyOf(R"({"data":[[18446744073709551616,"01","S","A","h:1","e","ok"]]})"),
                  Kind::Document, true, nullptr, "/data/0/0", "18446744073709551616"},
        ReplyCase{"integer below int64",
                  replyOf(R"({"data":[[0,"01","S","A","h:1","e",-9223372036854775809]]})"),
                  Kind::Document, true, nullptr, "/data/0/6", "-9223372036854775809"},
        ReplyCase{"refusal holding a number beyond double range",
                  replyOf(R"({"error":"invalid token","code":-1E+999})"), Kind::Sai_Token, true},
        // Not JSON, or no reply at all: Sai_Token and no line.
        ReplyCase{"html page", replyOf("<html><body>Not here</body></html>"), Kind::Sai_Token,
                  false},
        ReplyCase{"empty body", replyOf(""), Kind::Sai_Token, false},
        ReplyCase{"json then garbage", replyOf(R"({"data":[]} x)"), Kind::Sai_Token, false},
        ReplyCase{"cut-off json", replyOf(R"({"data":[[0,"a")"), Kind::Sai_Token, false},
        // Nesting: as deep as a PHP service writes by default is a document; one level more is
        // refused like a body that is not JSON (its text and copies would recurse past a
        // worker's stack), with one line that says so, however deep or cut off the body is.
        ReplyCase{"nested to the limit", replyOf(nestedReply(512)), Kind::Document, true},
        ReplyCase{"nested past the limit", replyOf(nestedReply(513)), Kind::Sai_Token, false,
                  kTooDeep},
        ReplyCase{"nested far past the limit", replyOf(nestedReply(100000)), Kind::Sai_Token, false,
                  kTooDeep},
        ReplyCase{"nested past the limit and cut off", replyOf(nestedReply(600).substr(0, 700)),
                  Kind::Sai_Token, false, kTooDeep},
        ReplyCase{"no reply", HttpReply{false, 0, "", "Couldn't connect to server"},
                  Kind::Sai_Token, false},
        // A given-up request is a failure even when part of a JSON body had come in.
        ReplyCase{"given up with a body", HttpReply{false, 200, kRecords, "Timeout was reached"},
                  Kind::Sai_Token, false}));

}  // namespace
}  // namespace kavori
