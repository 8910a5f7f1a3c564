// The libcurl transport (Schannel build) and the service client, as Windows programs, against
// kavori-sim running on the build machine (scripts/test-windows starts it with
// tests/windows/sim_scenario.json and passes its address, log file and first phone).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/curl_transport.h"
#include "service/lookup.h"
#include "service/service_requests.h"
#include "tests/windows/wine_rig.h"

namespace kavori {
namespace {

using nlohmann::json;

struct LookupCase {
    const char* token;
    LookupResult::Kind kind;
    std::vector<std::string> texts;  // found among the document's values (phone 0: "{phone}")
};

std::vector<std::string> allTexts(const json& value) {
    std::vector<std::string> texts;
    if (value.is_string()) {
        texts.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
        for (const json& item : value) {
            for (std::string& text : allTexts(item)) {
                texts.push_back(std::move(text));
            }
        }
    } else {
        texts.push_back(value.dump());
    }
    return texts;
}

TEST(WindowsService, LookupsAgainstTheSimulator) {
    const std::string base = testing::requiredEnvironment("KAVORI_TEST_SIM_URL");
    const std::string phone0 = testing::requiredEnvironment("KAVORI_TEST_SIM_PHONE");
    ASSERT_FALSE(base.empty() || phone0.empty());
    const LookupCase cases[] = {
        // two phones, UTF-8 reply: every text arrives as sent
        {"win-two-phones",
         LookupResult::Kind::Document,
         {"Samsung", "A52", "01", "{phone}", "2026-12-30", "Đang thuê", "Redmi Note 10"}},
        // a token with form characters, answered in ISO-8859-1: decoded into UTF-8
        {"win&token=latin1", LookupResult::Kind::Document, {"Café", "Crème", "Não"}},
        // no phone rented
        {"win-none", LookupResult::Kind::No_re, {}},
        // a token the service does not know
        {"not-a-token", LookupResult::Kind::Sai_Token, {}},
    };
    const auto transport = makeCurlTransport();
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.token);
        const LookupResult result = lookUpRentedPhones(*transport, base, c.token);
        EXPECT_EQ(result.kind, c.kind);
        const std::vector<std::string> texts = allTexts(result.document);
        for (std::string expected : c.texts) {
            if (expected == "{phone}") {
                expected = phone0;
            }
            EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end())
                << expected << " not in " << result.document.dump();
        }
    }
}

TEST(WindowsService, TheServiceSeesTheRequestsAsSent) {
    const std::string base = testing::requiredEnvironment("KAVORI_TEST_SIM_URL");
    const std::string log = testing::requiredEnvironment("KAVORI_TEST_SIM_LOG");
    ASSERT_FALSE(base.empty() || log.empty());
    const auto transport = makeCurlTransport();

    const HttpReply announcement = transport->post(serviceUrl(base), announcementBody());
    ASSERT_TRUE(announcement.replied) << announcement.error;
    EXPECT_EQ(announcement.status, 200);
    EXPECT_EQ(json::parse(announcement.body).at("data").at(0).at("content"),
              "Thông báo: bảo trì máy chủ lúc 22:00");

    const HttpReply days = transport->post(serviceUrl(base), daysLeftBody("win-two-phones"));
    ASSERT_TRUE(days.replied) << days.error;
    EXPECT_EQ(json::parse(days.body).at("data").at(0).at(1), 5);

    const HttpReply odd = transport->post(serviceUrl(base), daysLeftBody("win&token=latin1"));
    ASSERT_TRUE(odd.replied) << odd.error;

    // The three requests in the log, in the order sent: the path with its two slashes, the action
    // and the token as the service decoded them from the form. Other tests share the simulator,
    // so their requests may stand between.
    std::ifstream in(log);
    std::vector<json> entries;
    for (std::string line; std::getline(in, line);) {
        entries.push_back(json::parse(line));
    }
    // The last entry before `before` with `action` (and `token`, when given); entries.size() when
    // there is none.
    const auto lastBefore = [&](std::size_t before, const std::string& action,
                                const std::string& token) {
        for (std::size_t i = before; i > 0; --i) {
            const json& entry = entries[i - 1];
            if (entry.value("action", "") == action &&
                (token.empty() || entry.value("token", "") == token)) {
                return i - 1;
            }
        }
        return entries.size();
    };
    const std::size_t oddAt = lastBefore(entries.size(), "api-get-ngay", "win&token=latin1");
    ASSERT_LT(oddAt, entries.size()) << "the last request is not in the log";
    const std::size_t daysAt = lastBefore(oddAt, "api-get-ngay", "win-two-phones");
    ASSERT_LT(daysAt, oddAt);
    const std::size_t announcementAt = lastBefore(daysAt, "api-get-thongbao", "");
    ASSERT_LT(announcementAt, daysAt);
    EXPECT_EQ(entries[announcementAt].at("path"), "//K7_modun/modun_post.php");
}

TEST(WindowsService, NoServiceGivesNoReplyWithAReason) {
    // Port 9 (discard) on loopback: nothing listens there during the tests.
    const HttpReply reply = makeCurlTransport()->post("http://127.0.0.1:9/x", announcementBody());
    EXPECT_FALSE(reply.replied);
    EXPECT_FALSE(reply.error.empty());
}

}  // namespace
}  // namespace kavori
