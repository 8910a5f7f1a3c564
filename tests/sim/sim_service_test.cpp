// The rental service over real HTTP against a kavori-sim process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "sim/request_log.h"
#include "sim_fixture.h"

namespace kavori::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Posts form requests to the emulated rental service over loopback HTTP and compares status,
// content type and body with what a scenario calls for. The action helpers build a form body and
// hand it to post, which reduces the answer to a Reply that parsed turns into JSON. Tests start
// from the scenario kTwoTokens or a changed copy of it, given at the start or later through
// setScenario, and expect the following replies to obey it. Some also read the simulator's request
// log, waiting for the expected number of entries beforehand.
constexpr const char* kScript = "//K7_modun/modun_post.php";
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=UTF-8";

// A default Reply has status 0, which no HTTP answer carries, so a request that got no reply also
// fails the caller's status check.
struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
};

// Opens a client of its own for each call, so threads can post at the same time without sharing a
// connection. If no reply comes it records a failure and returns an empty Reply instead of
// stopping the test.
Reply post(const SimProcess& sim, const std::string& body, const std::string& path = kScript,
           const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", sim.httpPort());
    // Well above the 600 ms by which a test below holds a reply back.
    client.set_read_timeout(std::chrono::seconds(30));
    const auto reply = client.Post(path.c_str(), headers, body, kFormType);
    if (!reply) {
        ADD_FAILURE() << "no reply to " << body << ": " << httplib::to_string(reply.error());
        return {};
    }
    return {reply->status, reply->get_header_value("Content-Type"), reply->body};
}

// The token goes into the form body as it is, so a caller must pass one that needs no escaping or
// is already escaped.
Reply rentedPhones(const SimProcess& sim, const std::string& token) {
    return post(sim, "t=api-get-maythue&tokensite=" + token);
}
Reply daysLeft(const SimProcess& sim, const std::string& token) {
    return post(sim, "t=api-get-ngay&tokensite=" + token);
}
Reply announcement(const SimProcess& sim) {
    return post(sim, "t=api-get-thongbao");
}

// Throws on text that is not JSON, including the empty body of a failed post. Tests that expect
// such bodies look at the raw text instead.
json parsed(const Reply& reply) {
    return json::parse(reply.body);
}

// Bytes of ISO-8859-1 text as UTF-8.
std::string latin1ToUtf8(const std::string& latin1) {
    std::string utf8;
    for (char c : latin1) {
        // Plain char may be signed; without the cast 0xE9 would be negative, pass the test below
        // and be copied as a single byte.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            // Latin-1 values equal the first 256 code points, so two bytes are enough. For 0xE9:
            // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9, which is "é" in UTF-8.
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

// "tok" describes its phones in three ways: by the index of an emulated phone, by a literal
// endpoint and as a ready-made record. "no-phones" has no phone list at all. The values mix
// strings, numbers and null to show that types survive into the reply. The object is shared by the
// tests, which change copies of it.
const json kTwoTokens = json::parse(R"({
    "announcement": "Thông báo: bảo trì lúc 22:00",
    "tokens": {
        "tok": {"phones": [
                    {"phone": 1, "name": ["Café", "Lạc", "01"], "expiry": "2030-01-01",
                     "status": "active"},
                    {"endpoint": "127.0.0.1:9", "name": ["Oppo", "A15", "02"], "expiry": 12,
                     "status": null},
                    {"record": ["x", "y"]}],
                "days_left": "5", "days_status": "ok"},
        "no-phones": {"days_left": 2.50, "days_omit_status": true}
    }
})");

TEST(SimService, AnswersEachActionFromTheScenario) {
    auto sim = SimProcess::start(kTwoTokens);
    const std::string phone1 = sim->phoneEndpoints().at(1);
    const Reply phones = rentedPhones(*sim, "tok");
    EXPECT_EQ(phones.status, 200);
    EXPECT_EQ(phones.contentType, "application/json; charset=utf-8");
    // The endpoint is spliced in because it is known only at run time. A record puts the last part
    // of the name first: ["Café", "Lạc", "01"] becomes "01", "Café", "Lạc", between the leading 1
    // and the endpoint.
    EXPECT_EQ(parsed(phones), json::parse(R"({"data": [[1, "01", "Café", "Lạc", ")" + phone1 +
                                          R"(", "2030-01-01", "active"],
                                       [1, "02", "Oppo", "A15", "127.0.0.1:9", 12, null],
                                       ["x", "y"]]})"));
    // A known token without phones gets an empty list, unlike an unknown token, which gets an
    // error object.
    EXPECT_EQ(parsed(rentedPhones(*sim, "no-phones")), json::parse(R"({"data": []})"));
    // Element 0 of a days-left record is an id of the service's choosing.
    const json days = parsed(daysLeft(*sim, "tok"))["data"];
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].size(), 3u);
    EXPECT_EQ(days[0][1], "5");
    EXPECT_EQ(days[0][2], "ok");
    const Reply fraction = daysLeft(*sim, "no-phones");
    EXPECT_NE(fraction.body.find("2.5"), std::string::npos) << fraction.body;
    // Omitting the status shortens the record to the id and the days; it does not leave a null in
    // its place.
    EXPECT_EQ(parsed(fraction)["data"][0].size(), 2u) << "days_omit_status";
    EXPECT_EQ(parsed(fraction)["data"][0][1], 2.5);
    EXPECT_EQ(parsed(announcement(*sim)),
              json::parse(R"({"data": [{"content": "Thông báo: bảo trì lúc 22:00"}]})"));
    // An unknown token and a missing one get the same answer, an error object under status 200.
    // Only the unknown action below is refused with an HTTP error.
    for (const Reply& unknown :
         {rentedPhones(*sim, "nope"), daysLeft(*sim, "nope"), post(*sim, "t=api-get-maythue")}) {
        EXPECT_EQ(unknown.status, 200);
        EXPECT_EQ(parsed(unknown), json::parse(R"({"error": "invalid token"})"));
    }
    EXPECT_EQ(post(*sim, "t=api-do-something&tokensite=tok").status, 400);
}

TEST(SimService, EachModeShapesTheReply) {
    auto sim = SimProcess::start(kTwoTokens);
    // Taken before any mode is set, as the yardstick for modes that keep the normal data.
    const json normal = parsed(rentedPhones(*sim, "tok"));
    const auto isJson = [](const std::string& body) { return json::accept(body); };
    const struct {
        const char* mode;
        int status;
        const char* contentType;
        // Works on the raw text, because the "html" and "not_json" modes give bodies that
        // json::parse would throw on.
        std::function<bool(const std::string&)> bodyIsRight;
    } cases[] = {
        {"ok", 200, "application/json", [&](auto& b) { return json::parse(b) == normal; }},
        {"empty", 200, "application/json",
         [](auto& b) { return json::parse(b) == json::parse(R"({"data": []})"); }},
        {"null_data", 200, "application/json",
         [](auto& b) { return json::parse(b) == json::parse(R"({"data": null})"); }},
        {"no_data", 200, "application/json",
         [](auto& b) { return json::parse(b).is_object() && !json::parse(b).contains("data"); }},
        {"not_object", 200, "application/json",
         [](auto& b) { return json::parse(b) == json::parse("[1,2]"); }},
        {"html", 200, "text/html",
         [&](auto& b) { return b.rfind("<!DOCTYPE html>", 0) == 0 && !isJson(b); }},
        {"not_json", 200, "application/json", [&](auto& b) { return !isJson(b); }},
        {"error_status", 502, "application/json",
         [&](auto& b) { return json::parse(b) == normal; }},
        {"unknown", 200, "application/json",
         [](auto& b) { return json::parse(b) == json::parse(R"({"error": "invalid token"})"); }},
        {"latin1", 200, "application/json; charset=ISO-8859-1",
         [&](auto& b) {
             return b.find("Caf\xe9") != std::string::npos &&
                    b.find("L\\u1ea1c") != std::string::npos &&
                    json::parse(latin1ToUtf8(b)) == normal;
         }},
    };
    for (const auto& c : cases) {
        // A fresh copy each round, so that no mode carries over to the next case.
        json scenario = kTwoTokens;
        scenario["tokens"]["tok"]["mode"] = c.mode;
        // Set in all cases, though only "error_status" may use it; the others must still answer
        // 200.
        scenario["tokens"]["tok"]["http_status"] = 502;
        sim->setScenario(scenario);
        const Reply reply = rentedPhones(*sim, "tok");
        EXPECT_EQ(reply.status, c.status) << c.mode;
        // Tests the beginning only, so the short entries in the table also accept a charset after
        // the type.
        EXPECT_EQ(reply.contentType.rfind(c.contentType, 0), 0u) << c.mode << reply.contentType;
        EXPECT_TRUE(c.bodyIsRight(reply.body)) << c.mode << ": " << reply.body;
        // The other token keeps the normal reply.
        EXPECT_EQ(parsed(daysLeft(*sim, "no-phones"))["data"][0][1], 2.5);
    }
}

TEST(SimService, GlobalAndAnnouncementModesApplyWhereTheTokenSaysNothing) {
    json scenario = kTwoTokens;
    scenario["global"] = {{"mode", "error_status"}};  // default status 500
    scenario["announcement_mode"] = "null_data";
    scenario["tokens"]["no-phones"]["mode"] = "ok";
    auto sim = SimProcess::start(scenario);
    const Reply phones = rentedPhones(*sim, "tok");
    EXPECT_EQ(phones.status, 500);
    // The failing status comes with the full normal data, so a client cannot tell the failure from
    // the body.
    EXPECT_EQ(parsed(phones)["data"].size(), 3u);
    // The token's own "ok" wins over the global mode.
    EXPECT_EQ(rentedPhones(*sim, "no-phones").status, 200);
    // A token outside the scenario has no mode of its own, so the global one applies to it too.
    EXPECT_EQ(rentedPhones(*sim, "nope").status, 500);
    EXPECT_EQ(parsed(rentedPhones(*sim, "nope")), json::parse(R"({"error": "invalid token"})"));
    EXPECT_EQ(parsed(announcement(*sim)), json::parse(R"({"data": null})"));
}

TEST(SimService, ADelayHoldsOneReplyBackWithoutHoldingOthers) {
    json scenario = kTwoTokens;
    scenario["tokens"]["tok"]["delay_ms"] = 600;
    auto sim = SimProcess::start(scenario);
    // Taken before the thread starts, so the time measured includes the whole delay.
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<long long> slowDoneMs{0};
    std::thread slow([&] {
        EXPECT_EQ(parsed(rentedPhones(*sim, "tok"))["data"].size(), 3u);
        slowDoneMs =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
    });
    // Waits until the slow request is in the log, so that the next one is sent while the first is
    // being held back.
    ASSERT_TRUE(sim->waitForLogCount(1));
    EXPECT_EQ(parsed(daysLeft(*sim, "no-phones"))["data"][0][1], json(2.5));
    // The value stays 0 until the slow reply has been checked, so 0 means that it is still
    // outstanding.
    EXPECT_EQ(slowDoneMs.load(), 0) << "the fast reply waited for the slow one";
    slow.join();
    EXPECT_GE(slowDoneMs.load(), 600);
}

TEST(SimService, TheLogRecordsPathHeadersAndRawBodyUnaltered) {
    auto sim = SimProcess::start(kTwoTokens);
    // The token holds an escaped "&" and a "+" for a blank, and the unrelated field d a malformed
    // escape. The log must give the token decoded, "a&b c", and the body byte for byte.
    const std::string body = "t=api-get-maythue&tokensite=a%26b+c&d=%zz";
    post(*sim, body, kScript, {{"X-Probe", "one  two"}});
    httpGet(sim->httpPort(), "/");
    post(*sim, "t=api-get-thongbao", "/de%65per/K7_modun/modun_post.php?x=1");
    ASSERT_TRUE(sim->waitForLogCount(3));
    const auto entries = sim->logEntries();
    ASSERT_EQ(entries.size(), 3u);
    const json& first = entries[0];
    EXPECT_EQ(first["method"], "POST");
    // The doubled slash at the start of kScript must survive in the log.
    EXPECT_EQ(first["path"], kScript);
    EXPECT_EQ(first["body_base64"], sim::base64Encode(body));
    EXPECT_EQ(first["action"], "api-get-maythue");
    EXPECT_EQ(first["token"], "a&b c");
    EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // The log holds headers as name and value pairs; the map makes them easy to look up by name.
    std::map<std::string, std::string> headers;
    for (const auto& pair : first["headers"]) {
        headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
    }
    EXPECT_EQ(headers["Content-Type"], kFormType);
    EXPECT_EQ(headers["X-Probe"], "one  two");
    EXPECT_EQ(headers["Content-Length"], std::to_string(body.size()));
    // The client sent no such header, so none may be logged. count is used because operator[]
    // would add the missing name.
    EXPECT_EQ(headers.count("REMOTE_ADDR"), 0u);
    EXPECT_EQ(entries[1]["method"], "GET");
    EXPECT_EQ(entries[1]["path"], "/");
    EXPECT_TRUE(entries[1]["action"].is_null());
    EXPECT_TRUE(entries[1]["token"].is_null());
    // The query "?x=1" is left out of the logged path.
    EXPECT_EQ(entries[2]["path"], "/de%65per/K7_modun/modun_post.php");  // not decoded
    EXPECT_EQ(entries[2]["action"], "api-get-thongbao");
    EXPECT_TRUE(entries[2]["token"].is_null());
}

TEST(SimService, AScenarioChangeTakesEffectWithoutARestart) {
    auto sim = SimProcess::start(kTwoTokens);
    ASSERT_EQ(parsed(daysLeft(*sim, "tok"))["data"][0][1], "5");
    json changed = kTwoTokens;
    // A number where the scenario had the string "5": the reply must follow the change of type as
    // well.
    changed["tokens"]["tok"]["days_left"] = 1;
    changed["announcement"] = 42;
    changed["tokens"].erase("no-phones");
    sim->setScenario(changed);
    EXPECT_EQ(parsed(daysLeft(*sim, "tok"))["data"][0][1], 1);
    EXPECT_EQ(parsed(announcement(*sim))["data"][0]["content"], 42);
    EXPECT_EQ(parsed(rentedPhones(*sim, "no-phones")), json::parse(R"({"error":"invalid token"})"));

    // A refused document leaves the one in force.
    json broken = changed;
    broken["tokens"]["tok"]["mode"] = "sometimes";
    // setScenario reports a refused document by throwing, and the status then names the cause.
    EXPECT_THROW(sim->setScenario(broken), std::runtime_error);
    EXPECT_NE(sim->status()["error"].get<std::string>().find("unknown mode \"sometimes\""),
              std::string::npos);
    EXPECT_EQ(parsed(daysLeft(*sim, "tok"))["data"][0][1], 1);
    json recount = changed;
    recount["phone_count"] = 7;
    // A running simulator does not take on another number of phones.
    EXPECT_THROW(sim->setScenario(recount), std::runtime_error);

    // A file written in place, by hand, is read before the next reply too.
    { std::ofstream(sim->scenarioPath(), std::ios::trunc) << kTwoTokens.dump(); }
    EXPECT_EQ(parsed(daysLeft(*sim, "tok"))["data"][0][1], "5");
    // Accepting a good document also clears the error left by the refused ones.
    EXPECT_TRUE(sim->status()["error"].is_null());
}

TEST(SimService, ServesAVendorPageAndNothingElse) {
    auto sim = SimProcess::start(kTwoTokens);
    httplib::Client client("127.0.0.1", sim->httpPort());
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<h1>Kavori"), std::string::npos);
    // The script's path answers POST only.
    EXPECT_EQ(client.Get("/K7_modun/modun_post.php")->status, 404);
    // The action is a valid one, so the 404 can come only from the path. The next check does the
    // same for a name that merely begins like the script's.
    EXPECT_EQ(post(*sim, "t=api-get-thongbao", "/K7_modun/other.php").status, 404);
    EXPECT_EQ(post(*sim, "t=api-get-thongbao", "/K7_modun/modun_post.phpx").status, 404);
}

TEST(SimService, ManyClientsAtOnceAllGetTheirAnswers) {
    auto sim = SimProcess::start(kTwoTokens);
    constexpr int kClients = 24;
    constexpr int kEach = 10;
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                // Neighbouring clients start with different actions and each alternates, giving
                // 120 requests of either kind.
                const bool phones = (c + i) % 2 == 0;
                const Reply reply = phones ? rentedPhones(*sim, "tok") : daysLeft(*sim, "tok");
                // Parses without exceptions, since one that escaped from a thread would end the
                // whole test program.
                const json document = json::parse(reply.body, nullptr, false);
                // is_object comes first because looking up "data" in another kind of value throws.
                // A missing "data" reads as null with size 0 and is not counted.
                if (reply.status == 200 && document.is_object() &&
                    document["data"].size() == (phones ? 3u : 1u)) {
                    ++right;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(right.load(), kClients * kEach);
    EXPECT_TRUE(sim->waitForLogCount(kClients * kEach));
    // The wait above shows that the 240 entries have arrived, this check that there are no more
    // than that.
    EXPECT_EQ(sim->logEntries().size(), std::size_t(kClients * kEach));
}

}  // namespace
}  // namespace kavori::testing
