#include <gtest/gtest.h>

#include <atomic>

#include "base/threads.h"
#include "diagnostic_capture.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/reply_document.h"
#include "service/value_text.h"

namespace kavori {
namespace {

using nlohmann::json;

json recordWith(const json& endpoint) {
    return json::array({7, "01", "Samsung", "A52", endpoint, "2024-05-01", 1});
}

// A reply nested a hundred thousand deep, read on a thread with a worker's stack as a relay group
// reads it: it is refused before anything recurses through it (its endpoint's text alone once
// took the thread past its stack).
TEST(RentalRecord, AReplyNestedFarPastAnyRealOneIsRefusedOnAWorkerStack) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string body = R"({"data":[[0,"01","Samsung","A52",)" + deep + ",1,1]]}";
    struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<bool> refused{false};
    };
    auto* outcome = new Outcome;  // the thread may outlive a failed wait
    ASSERT_TRUE(startDetached("deep-reply", [body, outcome] {
        const LookupResult result = interpretRentedPhonesReply({true, 200, body, {}});
        if (result.isDocument()) {
            const auto data = result.document.find("data");
            for (const json& record : *data) {
                parseRentalRecord(record);
            }
        }
        outcome->refused = result.kind == LookupResult::Kind::Sai_Token;
        outcome->done = true;
    }));
    ASSERT_TRUE(testing::eventually([outcome] { return outcome->done.load(); }));
    EXPECT_TRUE(outcome->refused);
}

TEST(RentalRecord, ReadsNameEndpointExpiryAndStatus) {
    const auto record = parseRentalRecord(
        json::array({7, "01", "Samsung", "A52", "10.0.0.7:555", {{"d", 1}}, nullptr, "extra"}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Samsung-A52-01");
    EXPECT_EQ(record->remoteHost, "10.0.0.7");
    EXPECT_EQ(record->remotePort, 555);
    EXPECT_EQ(record->remoteEndpoint(), "10.0.0.7:555");
    EXPECT_EQ(record->expiry, R"({"d":1})");
    EXPECT_EQ(record->status, "null");
}

TEST(RentalRecord, PortTextIsReadAsDecimalAndWrittenBackFromItsValue) {
    struct Case {
        const char* endpoint;
        int port;
        const char* written;
    };
    const Case cases[] = {
        {"h:555", 555, "h:555"},
        {"h:0555", 555, "h:555"},   // leading zeros go
        {"h: 555 ", 555, "h:555"},  // so do blanks around the digits
        {"h:+80", 80, "h:80"},      // a sign is part of a decimal integer
        {"h:-1", -1, "h:-1"},       // out of range: accepted here, refused per connection
        {"h:-0", 0, "h:0"},
        {"h:70000", 70000, "h:70000"},
        {"h:99999999999999999999", 2147483647, "h:99999999999999999999"},
        {"phone.example:5555", 5555, "phone.example:5555"},
        {":5555", 5555, ":5555"},  // an empty host fails at connect time, not here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const auto record = parseRentalRecord(recordWith(c.endpoint));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->remotePort, c.port);
        EXPECT_EQ(record->remoteEndpoint(), c.written);
    }
}

TEST(RentalRecord, RefusesRecordsARelayCannotBeBuiltFrom) {
    const json cases[] = {
        recordWith("10.0.0.7"),                                    // no port
        recordWith("10.0.0.7:555:1"),                              // two colons
        recordWith("10.0.0.7:"),                                   // empty port text
        recordWith("10.0.0.7:5a5"),                                // not decimal
        recordWith("10.0.0.7:0x1f"),                               //
        recordWith("10.0.0.7:5 5"),                                // blank inside
        recordWith("10.0.0.7:+"),                                  // sign alone
        recordWith(5555),                                          // a number's text has no colon
        json::array({7, 1, "Samsung", "A52", "h:1", "e", "s"}),    // element 1 a number
        json::array({7, "01", nullptr, "A52", "h:1", "e", "s"}),   // element 2 null
        json::array({7, "01", "Samsung", true, "h:1", "e", "s"}),  // element 3 a boolean
        json::array({7, "01", "Samsung", "A52", "h:1", "e"}),      // status missing
        json::array(),
        json::object({{"1", "01"}}),
        json("7,01,Samsung,A52,h:1,e,s"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        EXPECT_FALSE(parseRentalRecord(c));
    }
}

// A number that nlohmann::json cannot hold as written is read as its text, but it is still a
// number: no field that must be a string takes it, and the endpoint's text has no colon.
TEST(RentalRecord, NumbersKeptAsTheirTextAreNoStrings) {
    const char* const refused[] = {
        R"([7, 18446744073709551616, "Samsung", "A52", "h:1", "e", "s"])",
        R"([7, "01", 1e400, "A52", "h:1", "e", "s"])",
        R"([7, "01", "Samsung", -9223372036854775809, "h:1", "e", "s"])",
        R"([7, "01", "Samsung", "A52", -1E+999, "e", "s"])",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const json record = parseReplyDocument(text);
        ASSERT_TRUE(record.is_array());
        EXPECT_FALSE(parseRentalRecord(record));
    }
    // Elsewhere in a record such a number is kept, and shown as written.
    const auto record = parseRentalRecord(parseReplyDocument(
        R"([1e400, "01", "Samsung", "A52", "h:1", 1e400, -18446744073709551616])"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->expiry, "1e400");
    EXPECT_EQ(record->status, "-18446744073709551616");
}

// The records handed to a relay group: each parsed in the reply's order, an unreadable one kept
// as an empty place; no list at all unless the reply is an object with a "data" list.
TEST(RentalRecord, RecordsOfALookupKeepOrderAndMarkUnreadableOnes) {
    const json good = recordWith("10.0.0.7:555");
    const auto records = rentalRecordsOf(
        LookupResult::fromDocument({{"data", json::array({good, json::array({1}), good})}}));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    EXPECT_TRUE((*records)[0]);
    EXPECT_FALSE((*records)[1]);
    ASSERT_TRUE((*records)[2]);
    EXPECT_EQ((*records)[2]->remoteEndpoint(), "10.0.0.7:555");

    const LookupResult withoutList[] = {
        LookupResult::Sai_Token(),
        LookupResult::No_re(),
        LookupResult::fromDocument({{"data", nullptr}}),
        LookupResult::fromDocument({{"data", {{"0", good}}}}),
        LookupResult::fromDocument({{"error", "invalid token"}}),
        LookupResult::fromDocument(json::array({good})),
    };
    for (const auto& result : withoutList) {
        SCOPED_TRACE(result.document.dump());
        EXPECT_FALSE(rentalRecordsOf(result));
    }
    const auto empty = rentalRecordsOf(LookupResult::fromDocument({{"data", json::array()}}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kavori
