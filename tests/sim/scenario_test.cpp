// Reading scenarios and command lines, and the pieces of the service's replies.
#include <gtest/gtest.h>

#include <set>

#include "base/form_decode.h"
#include "service/rental_record.h"
#include "sim/form_fields.h"
#include "sim/rental_service.h"
#include "sim/scenario.h"
#include "sim/sim_options.h"

namespace kavori::testing {
namespace {

using namespace kavori::sim;

TEST(Scenario, ReadsEveryPartOfAFullDocument) {
    const Json document = Json::parse(R"({
        "phone_count": 5,
        "announcement": {"nested": [1, 2.5]},
        "announcement_mode": "html",
        "global": {"mode": "ok", "delay_ms": 20, "http_status": 503},
        "tokens": {
            "b-token": {"phones": [{"phone": 4, "name": ["Samsung", "A52", "01"],
                                    "expiry": 3.0, "status": null}],
                        "days_left": "2", "days_status": false, "mode": "error_status"},
            "a-token": {"phones": [{"endpoint": "127.0.0.1:9"}, {"record": [1, 2]}],
                        "days_omit_status": true, "delay_ms": 0}
        },
        "phone_faults": {"0": "drop", "3": "silent", "4": "none"},
        "_comment": "ignored"
    })");
    // The 3 is the phone count for documents that name none. Here "phone_count": 5 takes its
    // place, and only that makes phone 4 and the fault keys "3" and "4" valid.
    const Scenario scenario = parseScenario(document, 3);
    EXPECT_EQ(scenario.phoneCount, 5);
    EXPECT_EQ(*scenario.announcement, document["announcement"]);
    EXPECT_EQ(scenario.announcementSettings.mode, ReplyMode::Html);
    EXPECT_EQ(scenario.global.delayMs, 20);
    EXPECT_EQ(scenario.global.httpStatus, 503);
    // Tokens keep the document's order; sorted by name, "a-token" would come first.
    EXPECT_EQ(scenarioTokens(scenario), (std::vector<std::string>{"b-token", "a-token"}));
    const TokenEntry& b = scenario.tokens[0].second;
    EXPECT_EQ(b.settings.mode, ReplyMode::ErrorStatus);
    // over() fills in what the token leaves unset: it has a mode of its own but no HTTP status, so
    // 503 comes from "global".
    EXPECT_EQ(b.settings.over(scenario.global).httpStatus, 503);
    // The values for the days reply keep their JSON type, so the string "2" does not become a
    // number. This lets a scenario make the service send odd types on purpose.
    EXPECT_EQ(b.daysLeft, Json("2"));
    EXPECT_EQ(b.daysStatus, Json(false));
    const TokenEntry& a = scenario.tokens[1].second;
    EXPECT_TRUE(a.omitDaysStatus);
    // A delay of 0 that is written down counts as set and wins over the global 20; only a missing
    // key falls through.
    EXPECT_EQ(a.settings.over(scenario.global).delayMs, 0);
    EXPECT_EQ(a.settings.over(scenario.global).mode, ReplyMode::Ok);
    // Phone 4 is absent because "none" leaves no entry in the map.
    EXPECT_EQ(scenario.faults,
              (std::map<int, FaultPlan>{{0, FaultPlan{PhoneFault::Drop, {}, {}}},
                                        {3, FaultPlan{PhoneFault::Silent, {}, {}}}}));
}

TEST(Scenario, ReadsScheduledFaultsAndLinksForEveryPhoneAndEachOne) {
    using std::chrono::milliseconds;
    const Scenario scenario = parseScenario(Json::parse(R"({
        "phone_faults": {"0": "down",
                         "1": {"fault": "down", "after_ms": 10000, "for_ms": 100000},
                         "2": {"fault": "refuse", "for_ms": 500},
                         "3": {"fault": "none", "after_ms": 5}},
        "phone_links": {"*": {"handshake_delay_ms": 100, "latency_ms": 25, "rate_bps": 100000000},
                        "2": {"latency_ms": 300},
                        "3": {"rate_bps": 0, "handshake_delay_ms": 0},
                        "_note": "comments are allowed"}
    })"),
                                            5);
    // The short form "down" has neither start nor duration, which means from the beginning and
    // without end. An object without "after_ms" starts at 0, and phone 3's "none" gives no entry
    // even with a start time.
    EXPECT_EQ(scenario.faults,
              (std::map<int, FaultPlan>{
                  {0, FaultPlan{PhoneFault::Down, {}, {}}},
                  {1, FaultPlan{PhoneFault::Down, milliseconds(10000), milliseconds(100000)}},
                  {2, FaultPlan{PhoneFault::Refuse, milliseconds(0), milliseconds(500)}}}));
    // Three different values, none of them used in the document, so that each field of a result
    // shows where it came from.
    const PhoneLink base{milliseconds(7), milliseconds(8), 9};  // the command line's
    const struct {
        int phone;
        PhoneLink link;
    } cases[] = {
        {0, {milliseconds(100), milliseconds(25), 100000000}},  // "*" over the command line
        {2, {milliseconds(100), milliseconds(300), 100000000}},
        {3, {milliseconds(0), milliseconds(25), 0}},
    };
    // Every field is looked up by itself: first the phone's own entry, then "*", then the command
    // line. Phone 3 sets its handshake delay and rate to 0, which counts as a value, and takes
    // only the latency of 25 from "*".
    for (const auto& c : cases) {
        EXPECT_TRUE(phoneLink(scenario, c.phone, base) == c.link) << c.phone;
    }
    // Without a "*" entry the gaps fall through to the command line: phone 1 keeps 7 and 9 and
    // changes just its latency to 4, while phone 0 gets the base as it is.
    const Scenario plain =
        parseScenario(Json::parse(R"({"phone_links": {"1": {"latency_ms": 4}}})"), 2);
    EXPECT_TRUE(phoneLink(plain, 0, base) == base);
    EXPECT_TRUE(phoneLink(plain, 1, base) == (PhoneLink{milliseconds(7), milliseconds(4), 9}));
}

TEST(Scenario, AFaultScheduleIsInForceFromItsStartForItsDuration) {
    using std::chrono::milliseconds;
    const FaultPlan always{PhoneFault::Down, {}, {}};
    const FaultPlan later{PhoneFault::Down, milliseconds(100), {}};
    // In force from 100 up to but not including 150: at 149 the fault is still Drop, at 150 it is
    // None again.
    const FaultPlan spell{PhoneFault::Drop, milliseconds(100), milliseconds(50)};
    const FaultPlan none{};
    const struct {
        const FaultPlan& plan;
        int sinceStartMs;
        PhoneFault fault;
        int nextChangeMs;  // -1: none
    } cases[] = {
        {always, 0, PhoneFault::Down, -1},   {always, 999999, PhoneFault::Down, -1},
        {later, 0, PhoneFault::None, 100},   {later, 99, PhoneFault::None, 100},
        {later, 100, PhoneFault::Down, -1},  {spell, 99, PhoneFault::None, 100},
        {spell, 100, PhoneFault::Drop, 150}, {spell, 149, PhoneFault::Drop, 150},
        {spell, 150, PhoneFault::None, -1},  {none, 0, PhoneFault::None, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sinceStartMs);
        EXPECT_EQ(faultAt(c.plan, milliseconds(c.sinceStartMs)), c.fault);
        // The next change lies strictly after the given moment. At exactly 100 the start has
        // already happened, so `spell` reports its end at 150 and `later`, which has no end,
        // reports nothing.
        const auto next = nextFaultChange(c.plan, milliseconds(c.sinceStartMs));
        EXPECT_EQ(next ? int(next->count()) : -1, c.nextChangeMs);
    }
}

TEST(Scenario, RecordsCarryTheNameInTheServicesOrderAndThePhonesEndpoint) {
    const Scenario scenario = parseScenario(Json::parse(R"({"tokens": {"t": {"phones": [
        {"phone": 1, "name": ["Samsung", "A52", "01"], "expiry": "2025-01-01", "status": 7},
        {"endpoint": "10.0.0.1:5555", "name": ["X", "Y", 3]},
        {"record": ["raw", [1], null]},
        {"phone": 2}]}}})"),
                                            3);
    // Indexed by phone, not by the record's position: the record for phone 1 stands first in the
    // list and takes the second endpoint.
    const std::vector<std::string> endpoints = {"127.0.0.1:1000", "127.0.0.1:1001",
                                                "127.0.0.1:1002"};
    const auto& records = scenario.tokens[0].second.records;
    // The name's third part goes before the other two, so ["X", "Y", 3] becomes 3, "X", "Y", with
    // the number still a number. The first field is the phone's index, or the record's position
    // for one with its own endpoint. A "record" goes out unchanged, and missing keys get the
    // defaults seen in the last line.
    const Json expected = Json::parse(R"([
        [1, "01", "Samsung", "A52", "127.0.0.1:1001", "2025-01-01", 7],
        [1, 3, "X", "Y", "10.0.0.1:5555", "2099-12-31", "active"],
        ["raw", [1], null],
        [2, "2", "Kavori", "Phone", "127.0.0.1:1002", "2099-12-31", "active"]])");
    // The position is passed in as well because an endpoint record has no phone index to use as
    // its first field.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(buildRecord(records[i], static_cast<int>(i), endpoints), expected[i]) << i;
    }
}

TEST(Scenario, RefusesBadDocumentsNamingThePlace) {
    const struct {
        const char* document;
        const char* message;
    } cases[] = {
        {"[1]", "scenario: must be a JSON object"},
        {R"({"tokenz": {}})", "unknown key \"tokenz\""},
        {R"({"phone_count": -1})", "phone_count: -1 is outside 0..10000"},
        {R"({"phone_count": "3"})", "phone_count: must be an integer"},
        {R"({"global": {"mode": "fast"}})", "global.mode: unknown mode \"fast\""},
        {R"({"global": {"delay_ms": 1.5}})", "global.delay_ms: must be an integer"},
        {R"({"announcement_mode": 1})", "announcement_mode: must be a mode name"},
        {R"({"tokens": {"t": {"phones": [{"phone": 3}]}}})",
         "tokens.\"t\".phones[0].phone: 3 is not a phone of this simulator (it runs 3)"},
        {R"({"tokens": {"t": {"phones": [{"phone": 0, "endpoint": "a:1"}]}}})",
         "needs exactly one of"},
        {R"({"tokens": {"t": {"phones": [{"phone": 0, "name": ["a", "b"]}]}}})",
         "tokens.\"t\".phones[0].name: must be an array of three values"},
        {R"({"tokens": {"t": {"phones": [{"record": {"a": 1}}]}}})",
         "phones[0].record: must be a JSON array"},
        {R"({"tokens": {"t": {"http_status": 99}}})", "tokens.\"t\".http_status: 99 is outside"},
        {R"({"tokens": {"t": {"days_omit_status": 1}}})", "must be true or false"},
        {R"({"tokens": {"t": []}})", "tokens.\"t\": must be a JSON object"},
        {R"({"phone_faults": {"7": "drop"}})", "phone_faults.\"7\": the key must be the index"},
        {R"({"phone_faults": {"x": "drop"}})", "the key must be the index of a phone, 0..2"},
        {R"({"phone_faults": {"1": "explode"}})", "phone_faults.\"1\": must be \"drop\""},
        {R"({"phone_faults": {"1": {"after_ms": 5}}})", "phone_faults.\"1\": needs \"fault\""},
        {R"({"phone_faults": {"1": {"fault": "down", "for_ms": -1}}})",
         "phone_faults.\"1\".for_ms: -1 is outside"},
        {R"({"phone_faults": {"1": {"fault": "down", "at_ms": 1}}})", "unknown key \"at_ms\""},
        {R"({"phone_faults": {"1": {"fault": "off"}}})", "phone_faults.\"1\".fault: must be"},
        {R"({"phone_links": {"3": {}}})", "phone_links.\"3\": the key must be the index"},
        {R"({"phone_links": {"*": {"latency": 5}}})", "phone_links.\"*\": unknown key"},
        {R"({"phone_links": {"*": {"rate_bps": -5}}})", "phone_links.\"*\".rate_bps: must be"},
        {R"({"phone_links": {"0": {"latency_ms": 600001}}})", "latency_ms: 600001 is outside"},
        {R"({"phone_links": []})", "phone_links: must be a JSON object"},
    };
    // All documents are read for three phones, so index 3 is the first that must be refused. The
    // messages are matched as parts of the full text, which makes the place named in them count
    // without fixing every word.
    for (const auto& c : cases) {
        // Only ScenarioError is caught. An exception of the JSON library that got through, say for
        // a wrong type, would fail the test instead of passing as a refusal.
        try {
            parseScenario(Json::parse(c.document), 3);
            ADD_FAILURE() << "accepted " << c.document;
        } catch (const ScenarioError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.document << " gave: " << error.what();
        }
    }
    // Text that is not valid JSON at all has to be reported with the same exception type as a bad
    // document.
    EXPECT_THROW(parseScenarioText("{\"tokens\": ", "s.json", 3), ScenarioError);
}

TEST(Scenario, ATokenMatchesExactlyOrWithoutItsTrailingLineBreak) {
    const Scenario scenario =
        parseScenario(Json::parse(R"({"tokens": {"abc": {"days_left": 1}, "abc\n": {"days_left": 2},
                                   " spaced ": {"days_left": 3}}})"),
                      0);
    const struct {
        std::string token;
        int daysLeft;  // 0: unknown
    } cases[] = {{"abc", 1},    {"abc\n", 2},      {"abc\r\n", 1}, {" spaced ", 3},
                 {"spaced", 0}, {" spaced \n", 3}, {"ab", 0},      {"", 0}};
    // An exact match is tried first, so "abc\n" finds its own entry with 2 and not the one for
    // "abc". Otherwise a trailing line break is dropped: "abc\r\n" has no entry and finds "abc".
    // Spaces belong to the token, so "spaced" finds nothing while " spaced \n" does.
    for (const auto& c : cases) {
        const TokenEntry* found = scenario.findToken(c.token);
        // 0 can stand for "not found" because no token in the document has 0 days left.
        EXPECT_EQ(found ? found->daysLeft.get<int>() : 0, c.daysLeft) << Json(c.token).dump();
    }
}

TEST(Scenario, TheDemoHasTwoTokensAndFourPhonesAtLeast) {
    for (int phones : {0, 3, 6}) {
        // The demo document must state its own phone count: for 0 it is read with a default of 0
        // and still has to give four phones.
        const Scenario demo = parseScenario(demoScenario(phones), phones);
        EXPECT_EQ(demo.phoneCount, std::max(phones, 4));
        ASSERT_EQ(demo.tokens.size(), 2u);
        EXPECT_EQ(demo.tokens[0].second.records.size(), 3u);
        EXPECT_EQ(demo.tokens[1].second.daysLeft, Json(1));
        // The first token always rents three phones and the second the rest, so the counts are 1,
        // 1 and 3 for 0, 3 and 6 phones.
        EXPECT_EQ(demo.tokens[1].second.records.size(), std::size_t(demo.phoneCount - 3));
        ASSERT_TRUE(demo.announcement.has_value());
        EXPECT_TRUE(demo.announcement->is_string());
    }
}

// The model a phone reports is the name that kavori's table gives it: the tool's own reading of
// the record that the service sends for the phone.
TEST(Scenario, EachPhoneIsModelledOnTheNameTheServiceGivesIt) {
    const Scenario scenario = parseScenario(Json::parse(R"({"phone_count": 7, "tokens": {
        "first": {"phones": [
            {"phone": 0, "name": ["Samsung", "A52", "01"]},
            {"phone": 1, "name": ["Xiaomi", "Redmi Note 10", "03"]},
            {"phone": 2, "name": [1, "A15", "02"]},
            {"phone": 3},
            {"endpoint": "127.0.0.1:9", "name": ["Not", "A", "Phone"]},
            {"phone": 5, "name": ["Máy", "A;B=C:D", "07"]}]},
        "second": {"phones": [
            {"phone": 0, "name": ["Later", "Name", "00"]},
            {"phone": 2, "name": ["Oppo", "A15", "04"]}]}}})"),
                                            7);
    const struct {
        int phone;
        const char* model;
        const char* why;
    } cases[] = {
        {0, "Samsung-A52-01", "the first record that names it wins"},
        {1, "Xiaomi-Redmi Note 10-03", "spaces are kept"},
        {2, "Oppo-A15-04", "a name that is not three strings gives no row: the next record's"},
        {3, "Kavori-Phone-3", "a record without a name: the service's default name"},
        {4, "Kavori-Phone-4", "rented by no record (an endpoint record names no phone)"},
        {5, "Máy-A;B=C:D-07", "unchanged here; each way out says what it replaces"},
        {6, "Kavori-Phone-6", "rented by no record"},
    };
    // One model per phone, with the phone's index as position, including phones that no token
    // rents.
    const std::vector<std::string> models = phoneModels(scenario);
    ASSERT_EQ(models.size(), 7u);
    for (const auto& c : cases) {
        EXPECT_EQ(models[static_cast<std::size_t>(c.phone)], c.model) << c.why;
    }
    // Every record of a phone whose name kavori can read gives the row that name; the first of
    // each phone gives its model.
    std::vector<std::string> endpoints;
    // The addresses only have to be there for buildRecord(); nothing below compares them.
    for (int phone = 0; phone < 7; ++phone) {
        endpoints.push_back("127.0.0.1:" + std::to_string(2000 + phone));
    }
    std::set<int> seen;
    for (const auto& [token, entry] : scenario.tokens) {
        for (std::size_t i = 0; i < entry.records.size(); ++i) {
            const RecordEntry& record = entry.records[i];
            // Goes the whole way that a name takes: the simulator writes the record in the
            // service's order and the tool's own parser reads it back. A change to the field order
            // on one side alone would show here.
            const auto row = parseRentalRecord(buildRecord(record, static_cast<int>(i), endpoints));
            // The insert must stay last. It then marks a phone as seen only for a record whose
            // name can be read; placed earlier, phone 2's first record, with a number in its name,
            // would use up the phone and its readable record in the second token would be skipped.
            if (record.kind != RecordEntry::Kind::Phone || !row ||
                !seen.insert(record.phone).second) {
                continue;
            }
            EXPECT_EQ(row->name, models[static_cast<std::size_t>(record.phone)]) << token << i;
        }
    }
    // Makes sure that the comparison above really ran, once for each of the five phones with a
    // readable record. Phones 4 and 6 are rented by none.
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 5}));
    // With no tokens at all, each phone falls back to the default name built from its index.
    EXPECT_EQ(phoneModels(parseScenario(Json::object(), 2)),
              (std::vector<std::string>{"Kavori-Phone-0", "Kavori-Phone-1"}));
    EXPECT_EQ(phoneModels(parseScenario(demoScenario(4), 4)),
              (std::vector<std::string>{"Samsung-A52-01", "Samsung-A52-02",
                                        "Xiaomi-Redmi Note 10-03", "Oppo-A15-04"}));
}

TEST(ReplyPieces, FormFieldsDecodeAsAPhpServiceSeesThem) {
    // '+' is a space and hex digits may be lower case. An escape that is not valid, such as %zz or
    // the cut-off %4, stays in the text as it is.
    EXPECT_EQ(formDecode("a+b%26c%3d%zz%4"), "a b&c=%zz%4");
    // The body is split at '&' and '=' before decoding. Of a repeated name the last value wins, so
    // "tokensite" is "x\n" and not "a". Names are decoded too, giving "b c"; a piece without '='
    // has an empty value, and "=v" has an empty name.
    const auto fields = parseFormFields("t=api-get-ngay&tokensite=a&b+c&tokensite=x%0A&flag&&=v");
    EXPECT_EQ(fields.at("t"), "api-get-ngay");
    EXPECT_EQ(fields.at("tokensite"), "x\n");
    EXPECT_EQ(fields.at("b c"), "");
    EXPECT_EQ(fields.at("flag"), "");
    EXPECT_EQ(fields.at(""), "v");
}

TEST(ReplyPieces, Latin1KeepsWhatItCanAndEscapesTheRest) {
    const struct {
        std::string utf8;
        std::string latin1;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xe9"},
        {"\xc3\xbf", "\xff"},
        {"\xe1\xba\xa1", "\\u1ea1"},             // U+1EA1, Vietnamese "ạ"
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},  // U+1F600
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonTextToLatin1(c.utf8), c.latin1) << c.utf8;
    }
}

TEST(SimOptions, ReadsEveryOptionInBothSpellings) {
    // Options with their value in the next argument and options joined by '=' are mixed, so
    // neither form may swallow its neighbour.
    const SimOptions options = parseSimOptions(
        {"--port", "0", "--phones=1000", "--scenario", "s.json", "--state-file=st.json", "--log",
         "l", "--write-token-file", "tokens.txt", "--handshake-delay-ms", "100",
         "--link-latency-ms=25", "--link-rate-bps", "1000000000000"});
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.phones, 1000);
    EXPECT_EQ(options.scenarioPath, "s.json");
    EXPECT_EQ(options.stateFilePath, "st.json");
    EXPECT_EQ(options.logPath, "l");
    EXPECT_EQ(options.tokenFilePath, "tokens.txt");
    EXPECT_EQ(options.handshakeDelay.count(), 100);
    EXPECT_EQ(options.linkLatency.count(), 25);
    // The largest rate allowed, and too large for 32 bits: a narrower type on the way would change
    // the number.
    EXPECT_EQ(options.linkRateBps, 1000000000000u);
    EXPECT_FALSE(options.help);
    // An empty command line is valid. A rate and a latency of 0 leave the links unshaped.
    const SimOptions defaults = parseSimOptions({});
    EXPECT_EQ(defaults.port, 8787);
    EXPECT_EQ(defaults.phones, 3);
    EXPECT_EQ(defaults.linkRateBps, 0u);
    EXPECT_EQ(defaults.linkLatency.count(), 0);
    EXPECT_TRUE(parseSimOptions({"--help"}).help);
}

TEST(SimOptions, RefusesBadCommandLinesSayingWhy) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--frob"}, "unknown option \"--frob\""},
        {{"extra"}, "unknown option \"extra\""},
        {{"--port"}, "option --port needs a value"},
        {{"--port", "65536"}, "--port needs a whole number from 0 to 65535, not \"65536\""},
        {{"--port=-1"}, "not \"-1\""},
        {{"--phones", "many"}, "--phones needs a whole number from 0 to 10000"},
        {{"--phones", "10001"}, "not \"10001\""},
        {{"--scenario="}, "--scenario needs a file name"},
        {{"--log"}, "option --log needs a value"},
        {{"--link-rate-bps", "1000000000001"}, "--link-rate-bps needs bits per second"},
        {{"--link-rate-bps=1e6"}, "not \"1e6\""},
        {{"--link-latency-ms", "600001"}, "--link-latency-ms needs a whole number from 0"},
        {{"--handshake-delay-ms"}, "option --handshake-delay-ms needs a value"},
    };
    // Several cases lie just one above a limit, such as 65536 for the port and 10001 for the
    // phones, so a bound that is off by one is noticed. An empty value, as in "--scenario=", gets
    // another message than a missing one, and "1e6" is refused because only plain digits count as
    // a number.
    for (const auto& c : cases) {
        try {
            parseSimOptions(c.arguments);
            ADD_FAILURE() << "accepted " << c.arguments[0];
        } catch (const SimOptionError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace kavori::testing
