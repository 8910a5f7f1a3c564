/*
 * Starts a simulator process from a JSON scenario and sends it requests through the curl
 * transport, checking both ends of the exchange. One test reads the simulator's request log
 * afterwards and compares path, headers, body bytes and the token the simulator extracted. The
 * parameterised test runs one lookup per table row and checks the result kind, the diagnostic
 * lines and, for documents, the records. The scenario builders and the expected-data builder
 * describe the same phones from opposite sides, so a change to one needs the matching change in
 * the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostic_capture.h"
#include "loopback.h"
#include "service/curl_transport.h"
#include "service/lookup.h"
#include "service/service_requests.h"
#include "sim_fixture.h"

// The service client against kavori-sim's rental service over real HTTP on loopback.

namespace kavori {
namespace {

using nlohmann::json;
using testing::SimProcess;

// Each character adds six bits, and a byte is taken off as soon as eight are waiting. For "TWFu",
// T (19) and W (22) give 1238 with count 12; count drops to 4 and 1238 >> 4 is 77, the letter M.
std::string decodeBase64(const std::string& text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string::npos) {
            continue;  // padding
        }
        // Bits already emitted are never cleared: they move up and finally out of the unsigned
        // value, and the 0xFF mask below hides them meanwhile.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Fewer than eight leftover bits are dropped: "TQ==" yields the one byte M and leaves four
    // bits over.
    return bytes;
}

std::string lowered(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char holding a UTF-8 byte can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The values of every header called `name` (any case) in a log entry.
std::vector<std::string> headerValues(const json& entry, const std::string& name) {
    // A list rather than one value, so that a missing header (empty) and a repeated one (two
    // entries) both show up in a comparison.
    std::vector<std::string> values;
    for (const json& header : entry.at("headers")) {
        if (lowered(header.at(0).get<std::string>()) == lowered(name)) {
            values.push_back(header.at(1).get<std::string>());
        }
    }
    return values;
}

// The letter after \x90 is written \x61 because a hex escape takes every hex digit that follows; a
// plain "a" there would be read as part of it.
const char* const kStatus = "\xC4\x90\x61ng thu\xC3\xAA";

// The third name part counts from one: index 0 gives "01", which is the text expectedData spells
// out.
json phone(int index, const char* model) {
    return {{"phone", index},
            {"name", {"Samsung", model, "0" + std::to_string(index + 1)}},
            {"expiry", "2026-12-31"},
            {"status", kStatus}};
}

TEST(ServiceOverHttp, RequestsArriveWithTheExactPathHeaderAndBodies) {
    // Holds the characters that have a meaning in a form body: unescaped, the & would end the
    // token after "a", and + would be read as a space.
    const std::string oddToken = "a&b+c=d%20 m\xC3\xA1y";
    const auto sim = SimProcess::start({{"tokens",
                                         {{"AbC123", {{"phones", {phone(0, "A52")}}}},
                                          {oddToken, {{"phones", {phone(1, "S21")}}}}}}});
    const auto transport = makeCurlTransport();
    const std::string base = sim->baseUrl();
    const std::string url = serviceUrl(base);

    // These five calls run one after another, and the table below lists them in the same order,
    // since log entries are matched by position.
    EXPECT_TRUE(lookUpRentedPhones(*transport, base, "AbC123").isDocument());
    EXPECT_TRUE(transport->post(url, daysLeftBody("AbC123")).replied);
    EXPECT_TRUE(transport->post(url, announcementBody()).replied);
    const LookupResult odd = lookUpRentedPhones(*transport, base, oddToken);
    EXPECT_TRUE(transport->post(url, daysLeftBody(oddToken)).replied);

    struct Expected {
        std::string body, action;
        // A json value, so that null can stand for a request that carries no token.
        json token;
    };
    // The token's own "%20" must arrive as "%2520", its percent sign escaped once, while its real
    // space becomes "%20".
    const std::vector<Expected> expected = {
        {"t=api-get-maythue&tokensite=AbC123", "api-get-maythue", "AbC123"},
        {"t=api-get-ngay&tokensite=AbC123", "api-get-ngay", "AbC123"},
        {"t=api-get-thongbao", "api-get-thongbao", nullptr},
        {"t=api-get-maythue&tokensite=a%26b%2Bc%3Dd%2520%20m%C3%A1y", "api-get-maythue", oddToken},
        {"t=api-get-ngay&tokensite=a%26b%2Bc%3Dd%2520%20m%C3%A1y", "api-get-ngay", oddToken},
    };
    ASSERT_TRUE(sim->waitForLogCount(expected.size(), std::chrono::seconds(10)));
    const std::vector<json> log = sim->logEntries();
    // Asserted, because the loop indexes the log by the positions of the expected list.
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& entry = log[i];
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(entry.at("method"), "POST");
        // The two leading slashes are compared as they are, so a client that collapses them fails
        // here.
        EXPECT_EQ(entry.at("path"), "//K7_modun/modun_post.php");
        EXPECT_EQ(headerValues(entry, "Content-Type"),
                  std::vector<std::string>{"application/x-www-form-urlencoded; charset=UTF-8"});
        EXPECT_TRUE(headerValues(entry, "Cookie").empty());
        // libcurl can add "Expect: 100-continue" to a POST by itself; an empty list shows that
        // none was sent.
        EXPECT_TRUE(headerValues(entry, "Expect").empty());
        EXPECT_EQ(decodeBase64(entry.at("body_base64").get<std::string>()), expected[i].body);
        EXPECT_EQ(entry.at("action"), expected[i].action);
        EXPECT_EQ(entry.at("token"), expected[i].token);
    }
    // The service looked up the whole token, not a piece of it: the odd token's own phone came.
    ASSERT_TRUE(odd.isDocument());
    EXPECT_EQ(odd.document.at("data").at(0).at(3), "S21");
}

// One lookup case: a token of the scenario below (or a place where no service answers) and what
// the lookup must give.
// How the lookup reaches the service: as the tool does, with a whole-request limit (300 ms) far
// below the simulator's delay, or at a loopback port where nothing listens.
enum class Reach { Normal, ShortLimit, ClosedPort };

struct LookupCase {
    const char* name;
    const char* token;
    LookupResult::Kind kind;
    bool writesLine;  // the reply was JSON, so its text is written as one diagnostic line
    Reach reach;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookupCase.
void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.name;
}

// Members of `extra` replace those of the same name: the latin1 token passes its own "phones" and
// so has one phone, not the two given here.
json modeToken(const char* mode, json extra = json::object()) {
    json token = {{"phones", {phone(0, "A52"), phone(1, "S21")}}, {"mode", mode}};
    token.update(extra);
    return token;
}

// Every case starts the simulator with this whole scenario and picks a behaviour by its token. The
// latin1 phone has its own texts and a numeric status, since kStatus begins with U+0110, a letter
// ISO-8859-1 does not have.
json lookupScenario() {
    return {{"tokens",
             {{"records", modeToken("ok")},
              {"empty", modeToken("empty")},
              {"null-data", modeToken("null_data")},
              {"no-data", modeToken("no_data")},
              {"not-object", modeToken("not_object")},
              {"html", modeToken("html")},
              {"not-json", modeToken("not_json")},
              {"unknown", modeToken("unknown")},
              {"error-status", modeToken("error_status", {{"http_status", 503}})},
              {"latin1", modeToken("latin1", {{"phones",
                                               {{{"phone", 0},
                                                 {"name", {"M\xC3\xA1y", "\xC3\x89p", "01"}},
                                                 {"expiry", "h\xC3\xB4m nay"},
                                                 {"status", 1}}}}})},
              {"slow", modeToken("ok", {{"delay_ms", 20000}})},
              {"no-phones", {{"phones", json::array()}}}}}};
}

// The "data" that the scenario's document cases must give, records as the tool reads them:
// [index, third name part, first, second, endpoint, expiry, status].
json expectedData(const std::string& token, const std::vector<std::string>& endpoints) {
    // A null "data" still counts as a document, unlike an absent one, so it has an expected value
    // here.
    if (token == "null-data") {
        return nullptr;
    }
    if (token == "latin1") {
        return {{0, "01", "M\xC3\xA1y", "\xC3\x89p", endpoints.at(0), "h\xC3\xB4m nay", 1}};
    }
    return {{0, "01", "Samsung", "A52", endpoints.at(0), "2026-12-31", kStatus},
            {1, "02", "Samsung", "S21", endpoints.at(1), "2026-12-31", kStatus}};
}

class LookupOverHttp : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupOverHttp, GivesTheResultForEachKindOfReply) {
    const LookupCase& c = GetParam();
    const auto sim = SimProcess::start(lookupScenario());
    const auto transport =
        c.reach == Reach::ShortLimit
            ? makeCurlTransport(std::chrono::seconds(10), std::chrono::milliseconds(300))
            : makeCurlTransport();
    std::string base = sim->baseUrl();
    // The simulator runs in this case too; only the address changes, so the token "records", which
    // gives a document elsewhere, gives Sai_Token.
    if (c.reach == Reach::ClosedPort) {
        base = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/";
    }
    testing::DiagnosticCapture capture;
    const LookupResult result = lookUpRentedPhones(*transport, base, c.token);
    EXPECT_EQ(result.kind, c.kind);
    const std::vector<std::string> lines = capture.lines();
    if (!c.writesLine) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    // With exceptions off, text that is not JSON gives a discarded value, which the next check
    // reports together with the line.
    const json written = json::parse(lines[0], nullptr, false);
    EXPECT_FALSE(written.is_discarded()) << lines[0];
    if (result.isDocument()) {
        // Compared as parsed values, so spacing and member order in the written line do not
        // matter.
        EXPECT_EQ(written, result.document);
        EXPECT_EQ(result.document.at("data"), expectedData(c.token, sim->phoneEndpoints()));
    }
}

// The HTTP status does not decide the kind: a 503 with records is still a document. An empty list
// gives No_re, while a missing "data" member, a body that is not JSON and a failed request all
// give Sai_Token; of these, only the first writes a line.
INSTANTIATE_TEST_SUITE_P(
    Modes, LookupOverHttp,
    ::testing::Values(
        LookupCase{"records", "records", LookupResult::Kind::Document, true, Reach::Normal},
        LookupCase{"empty data", "empty", LookupResult::Kind::No_re, true, Reach::Normal},
        LookupCase{"no phones rented", "no-phones", LookupResult::Kind::No_re, true, Reach::Normal},
        LookupCase{"null data", "null-data", LookupResult::Kind::Document, true, Reach::Normal},
        LookupCase{"error status with records", "error-status", LookupResult::Kind::Document, true,
                   Reach::Normal},
        LookupCase{"latin-1 body", "latin1", LookupResult::Kind::Document, true, Reach::Normal},
        LookupCase{"no data member", "no-data", LookupResult::Kind::Sai_Token, true, Reach::Normal},
        LookupCase{"json array", "not-object", LookupResult::Kind::Sai_Token, true, Reach::Normal},
        LookupCase{"unknown token", "unknown", LookupResult::Kind::Sai_Token, true, Reach::Normal},
        LookupCase{"token the service never issued", "not-in-the-scenario",
                   LookupResult::Kind::Sai_Token, true, Reach::Normal},
        LookupCase{"html page", "html", LookupResult::Kind::Sai_Token, false, Reach::Normal},
        LookupCase{"not json", "not-json", LookupResult::Kind::Sai_Token, false, Reach::Normal},
        LookupCase{"reply slower than the limit", "slow", LookupResult::Kind::Sai_Token, false,
                   Reach::ShortLimit},
        LookupCase{"unreachable port", "records", LookupResult::Kind::Sai_Token, false,
                   Reach::ClosedPort}));

}  // namespace
}  // namespace kavori
