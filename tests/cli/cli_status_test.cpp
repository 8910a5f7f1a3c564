// kavori-cli run --status as its readers meet it: the real program against kavori-sim and a
// private adb server, its pages read over HTTP, its figures judged by Prometheus' promtool and its
// page shown in headless Chromium.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "adb_server.h"
#include "cli/fleet_status.h"
#include "cli_run_rig.h"
#include "loopback.h"
#include "session/adb_keeper.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliRun;
using testing::SimProcess;
using testing::TokenFolder;

const std::string kProgram = KAVORI_CLI_PROGRAM;
const std::string kBrowserDriver = KAVORI_BROWSER_DRIVER;
const std::string kReadme = KAVORI_README;

// The README's grid script: the python block after its "grid-script" marker.
std::string gridScript() {
    std::ifstream in(kReadme);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // A search that starts from npos finds nothing, so a missing marker or opening fence carries
    // through to the last find, and the one check below covers all three.
    const std::size_t marker = readme.find("<!-- grid-script");
    const std::size_t begin = readme.find("```python\n", marker);
    const std::size_t end = readme.find("\n```\n", begin);
    if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos) {
        return {};
    }
    // The opening fence is 10 characters long, and the length keeps the script's last newline:
    // with begin at 100 and end at 150 this takes 41 characters, positions 110 to 150.
    return readme.substr(begin + 10, end - begin - 9);
}

// What one GET brought back. A status of 0 means that no reply came at all, so a comparison with a
// real HTTP status fails on it without a separate check.
struct Page {
    int status = 0;
    std::string body;
    std::string type;
    std::string policy;
};

Page fetch(int port, const std::string& path, const std::string& host = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    httplib::Headers headers;
    if (!host.empty()) {
        headers.emplace("Host", host);
    }
    // The result is false when the connection or the read failed, and reading a status from it
    // would then be invalid, so the empty Page goes back instead.
    const auto reply = client.Get(path.c_str(), headers);
    if (!reply) {
        return {};
    }
    return {reply->status, reply->body, reply->get_header_value("Content-Type"),
            reply->get_header_value("Content-Security-Policy")};
}

// The run's status address, from its "status" event.
int statusPort(const CliRun& run) {
    int port = 0;
    // The event may not have been printed yet when this is called, so the output is read again
    // until it shows up. If it never does, port stays 0, which callers turn into a failed
    // assertion.
    testing::eventually([&] {
        const auto lines = run.linesOf("status");
        if (lines.empty()) {
            return false;
        }
        const std::string address = lines[0]["address"];
        port = std::stoi(address.substr(address.rfind(':') + 1));
        return true;
    });
    return port;
}

// The rows of /phones keyed by endpoint, so a test can look one up whatever the page's order. A
// reply other than 200 gives an empty map, which lets a polling caller try again. Two rows with
// the same endpoint would fold into one, so a size of 4 means four different endpoints.
std::map<std::string, json> phonesByEndpoint(int port) {
    std::map<std::string, json> phones;
    const Page page = fetch(port, "/phones");
    if (page.status != 200) {
        return phones;
    }
    const json document = json::parse(page.body);
    for (const json& phone : document["phones"]) {
        phones[phone["endpoint"]] = phone;
    }
    return phones;
}

// promtool's verdict on a page of figures: its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& metrics, const TokenFolder& folder) {
    const std::string file = (folder.path / "metrics.txt").string();
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before promtool opens it.
    std::ofstream(file) << metrics;
    // The shell receives the file as $0, so its path needs no quoting inside the script. With exec
    // promtool takes the shell's place, and the exit status is its own.
    const auto result = testing::runProgram(
        {"/bin/sh", "-c", "exec promtool check metrics < \"$0\" 2>&1", file}, 30000ms);
    return {result.exitCode, result.out + result.err};
}

// The value of one sample line ("name{labels} value") of a metrics page; -1 when it is missing.
double sample(const std::string& metrics, const std::string& series) {
    // The leading newline and the trailing space pin the match to a whole series at the start of a
    // line, so a longer name with the same beginning or a HELP line does not match. A sample on
    // the page's very first line has no newline before it and counts as missing.
    const std::size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) {
        return -1;
    }
    // The 2 skips the newline and the space around the series: for "\nkavori_adb_servers 2\n" the
    // number starts 20 characters on, and stod stops at the end of the line.
    return std::stod(metrics.substr(at + series.size() + 2));
}

// The demo's phones through a run with --status on a port the system picks, with an adb server
// of its own.
struct DemoWithStatus {
    // The order of these members matters, as each is built from those above it: the simulator is
    // given the token file's path, and the run needs that file, the simulator's address and the
    // adb server's port. They are destroyed in reverse, so the run goes before what it talks to.
    TokenFolder folder{""};
    std::shared_ptr<SimProcess> sim = SimProcess::startDemo({"--write-token-file", folder.file()});
    std::shared_ptr<testing::AdbServer> adb = testing::AdbServer::start();
    CliRun run{{kProgram, "run", "--json", "--tokens", folder.file(), "--service-url",
                sim->baseUrl(), "--adb-port", std::to_string(adb->port()), "--status",
                "127.0.0.1:0"}};
};

// What the pages make of the session's events, whatever their order: a state told before its
// phone's row, a move, endpoints left out and let in, reconnects of every reason and one of none
// known, odd text in a name and in the version; promtool takes the figures.
TEST(FleetStatus, ThePagesFollowTheEventsInAnyOrder) {
    cli::FleetStatus status({5037, 5038});
    status.adbState("127.0.0.1:2002", 5037, "device");  // before its row
    status.phoneAdded({"Phone \"A\"\n\xff", "127.0.0.1:2001", "2027-02-01", "Đang thuê",
                       "token-abcdefghijkl", 2, 5037});
    status.phoneAdded({"B", "127.0.0.1:2002", "2027-02-01", "ok", "token-abcdefghijkl", 1, 5037});
    status.phoneAdded({"C", "127.0.0.1:2003", "2027-02-01", "ok", "token-abcdefghijkl", 1, 5037});
    // Both endpoints are left out here, but only 2003 is moved afterwards. 2001 keeps its reason,
    // which shows that a move clears the mark for the moved phone alone.
    status.leftOut({"127.0.0.1:2001", "127.0.0.1:2003"}, LeftOutReason::ListingSize);
    status.moved("127.0.0.1:2003", 5038);
    status.adbState("127.0.0.1:2003", 5038, "offline");
    status.reconnected("127.0.0.1:2002", reconnect_reason::kServerRestarted);
    status.reconnected("127.0.0.1:2002", reconnect_reason::kPhoneAnswers);
    // A reason outside the known set still adds to the phone's own count, making it 3, and the
    // metrics put it under "other".
    status.reconnected("127.0.0.1:2002", "something new");
    for (const char* result : {"phones", "phones", "refused"}) {
        status.lookedUp(result);
    }
    // The JSON and the metrics are both made from this one snapshot, so their figures can be
    // compared with each other.
    const cli::FleetSnapshot snapshot = status.snapshot();

    const json phones = json::parse(cli::phonesJson(snapshot));
    EXPECT_EQ(phones["v"], 1);
    ASSERT_EQ(phones["phones"].size(), 3u);
    std::vector<std::string> order;
    for (const json& phone : phones["phones"]) {
        order.push_back(phone["endpoint"]);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"127.0.0.1:2002", "127.0.0.1:2003", "127.0.0.1:2001"}))
        << "by line, then as set up";
    const json& a = phones["phones"][2];
    EXPECT_EQ(a["name"], "Phone \"A\"\n\xef\xbf\xbd") << "a byte that is not UTF-8 is replaced";
    EXPECT_EQ(a["token"], "\u2026ijkl");
    // No state was ever told for this endpoint, and a row without one reads "absent".
    EXPECT_EQ(a["adb_state"], "absent");
    EXPECT_EQ(a["left_out"], "listing_size");
    const json& b = phones["phones"][0];
    EXPECT_EQ(b["adb_state"], "device") << "the state told before the row is kept";
    EXPECT_EQ(b["reconnects"], 3);
    const json& c = phones["phones"][1];
    EXPECT_TRUE(c["left_out"].is_null()) << "moved to a server with room";
    EXPECT_EQ(c["adb_port"], 5038);
    EXPECT_EQ(c["adb_state"], "offline");

    const std::string metrics = cli::metricsText(snapshot, "1.0.0 \"odd\\");
    TokenFolder folder("");
    const auto [verdict, said] = promtoolCheck(metrics, folder);
    EXPECT_EQ(verdict, 0) << said << metrics;
    // Silence is asked for as well as exit status 0, so a mere remark from promtool fails the test
    // too.
    EXPECT_EQ(said, "") << metrics;
    // The zeros are real expectations: sample gives -1 for a missing series, so a reason or result
    // that never occurred must still be written out as 0. On 5037 only 2002 counts as an endpoint,
    // because 2001 is left out. On 5038 the one phone counts as a device although it is offline.
    for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
             {"kavori_build_info{version=\"1.0.0 \\\"odd\\\\\"}", 1},
             {"kavori_phones{adb_state=\"device\"}", 1},
             {"kavori_phones{adb_state=\"offline\"}", 1},
             {"kavori_phones{adb_state=\"absent\"}", 1},
             {"kavori_endpoints_left_out{reason=\"listing_size\"}", 1},
             {"kavori_endpoints_left_out{reason=\"device_count\"}", 0},
             {"kavori_reconnects_total{reason=\"server_restarted\"}", 1},
             {"kavori_reconnects_total{reason=\"phone_answers\"}", 1},
             {"kavori_reconnects_total{reason=\"other\"}", 1},
             {"kavori_reconnects_total{reason=\"room_freed\"}", 0},
             {"kavori_token_lookups_total{result=\"phones\"}", 2},
             {"kavori_token_lookups_total{result=\"refused\"}", 1},
             {"kavori_token_lookups_total{result=\"unanswered\"}", 0},
             {"kavori_adb_servers", 2},
             {"kavori_adb_server_endpoints{adb_port=\"5037\"}", 1},
             {"kavori_adb_server_endpoints{adb_port=\"5038\"}", 1},
             {"kavori_adb_server_devices{adb_port=\"5037\"}", 1},
             {"kavori_adb_server_devices{adb_port=\"5038\"}", 1},
         }) {
        EXPECT_EQ(sample(metrics, series), value) << series << "\n" << metrics;
    }
}

// The demo's four phones in adb through a run with --status on a port the system picks: the
// pages name them all with their state, the figures pass promtool and count them, a request for
// any other Host is refused, and once a user takes a phone out of adb, /phones and /metrics say so.
TEST(CliStatus, ThePhonesAndTheirFiguresAreServedOnLoopback) {
    DemoWithStatus demo;
    TokenFolder& folder = demo.folder;
    const auto& adb = demo.adb;
    CliRun& run = demo.run;
    ASSERT_TRUE(run.waitForPhonesInAdb(4, 30s)) << run.out() << run.err();
    const int port = statusPort(run);
    ASSERT_GT(port, 0) << run.out();
    EXPECT_EQ(run.lines().front()["event"], "status") << "said before the first lookup";
    EXPECT_EQ(run.linesOf("status")[0]["url"], "http://127.0.0.1:" + std::to_string(port) + "/");

    std::map<std::string, json> phones;
    ASSERT_TRUE(testing::eventually([&] {
        phones = phonesByEndpoint(port);
        // The size is checked first because all_of is true for an empty map, which is what a
        // failed fetch gives.
        return phones.size() == 4 && std::all_of(phones.begin(), phones.end(), [](const auto& p) {
                   return p.second["adb_state"] == "device";
               });
    })) << fetch(port, "/phones").body;
    const std::regex isoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // Each phone the run printed is held against its row on the page, so the two outputs must
    // agree field by field. An endpoint missing from the page makes at() throw, which fails the
    // test.
    for (const auto& line : run.linesOf("phone")) {
        SCOPED_TRACE(line.dump());
        const json& phone = phones.at(line["endpoint"]);
        for (const char* field : {"token", "line", "name", "adb_port", "expiry", "status"}) {
            EXPECT_EQ(phone[field], line[field]) << field;
        }
        EXPECT_TRUE(phone["left_out"].is_null());
        EXPECT_EQ(phone["reconnects"], 0);
        EXPECT_TRUE(std::regex_match(phone["changed_at"].get<std::string>(), isoTime));
    }
    const Page phonesPage = fetch(port, "/phones");
    EXPECT_EQ(phonesPage.type, "application/json");
    for (const char* token : {"demo-three-phones", "demo-last-day"}) {
        EXPECT_EQ(phonesPage.body.find(token), std::string::npos) << "a token shown whole";
    }

    Page metrics = fetch(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
    const auto [verdict, said] = promtoolCheck(metrics.body, folder);
    EXPECT_EQ(verdict, 0) << said << metrics.body;
    EXPECT_EQ(said, "") << metrics.body;
    const std::string server = "{adb_port=\"" + std::to_string(adb->port()) + "\"}";
    EXPECT_EQ(sample(metrics.body, "kavori_phones{adb_state=\"device\"}"), 4) << metrics.body;
    // This counts lookups and not phones, so it is 2 while four phones are listed.
    EXPECT_EQ(sample(metrics.body, "kavori_token_lookups_total{result=\"phones\"}"), 2);
    EXPECT_EQ(sample(metrics.body, "kavori_adb_servers"), 1);
    EXPECT_EQ(sample(metrics.body, "kavori_adb_server_devices" + server), 4);
    // Only a lower bound is given, one open pair for each phone, since a phone may have more than
    // one.
    EXPECT_GE(sample(metrics.body, "kavori_relay_pairs_open"), 4);
    EXPECT_GT(sample(metrics.body, "kavori_relay_bytes_total{direction=\"from_phone\"}"), 0);
    EXPECT_GT(sample(metrics.body, "kavori_relay_bytes_total{direction=\"to_phone\"}"), 0);
    EXPECT_EQ(sample(metrics.body, "kavori_endpoints_left_out{reason=\"listing_size\"}"), 0);

    const Page page = fetch(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_NE(page.policy.find("default-src 'none'"), std::string::npos) << page.policy;
    // The search is for the bare letters, so any absolute address in the page fails this, even one
    // in a comment or a plain link.
    EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page loads nothing from outside";
    for (const char* path : {"/", "/phones", "/metrics"}) {
        EXPECT_EQ(fetch(port, path, "attacker.example:" + std::to_string(port)).status, 421)
            << path;
    }
    // An unknown path under the right Host gives 404, which sets it apart from the 421 for a wrong
    // Host.
    EXPECT_EQ(fetch(port, "/other").status, 404);

    // The README's grid recipe against this live /phones: a capability set and a relay node's
    // stereotype for every phone in "device", in TOML that tomllib reads.
    const std::string script = gridScript();
    ASSERT_FALSE(script.empty()) << "no grid script in " << kReadme;
    std::ofstream(folder.path / "grid.py") << script;
    // The script runs inside the folder, where the test then looks for the two files it writes. $0
    // is that folder and $1 the address of the live status pages.
    const auto grid = testing::runProgram(
        {"/bin/sh", "-c", "cd \"$0\" && exec python3 grid.py \"$1\" http://127.0.0.1:4723",
         folder.path.string(), "http://127.0.0.1:" + std::to_string(port)},
        30000ms);
    ASSERT_EQ(grid.exitCode, 0) << grid.out << grid.err;
    EXPECT_EQ(grid.out, "4 phones in capabilities.json and node.toml\n");
    std::ifstream capabilitiesFile(folder.path / "capabilities.json");
    const json capabilities = json::parse(capabilitiesFile);
    // Python reads the TOML and prints it as JSON, so the same json type can compare both files.
    // tomllib accepts only a file opened in binary mode.
    const auto node = testing::runProgram(
        {"python3", "-c",
         "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
         (folder.path / "node.toml").string()},
        30000ms);
    ASSERT_EQ(node.exitCode, 0) << node.err;
    const json toml = json::parse(node.out);
    EXPECT_EQ(toml["relay"]["url"], "http://127.0.0.1:4723");
    const json& configs = toml["relay"]["configs"];
    // The list is flat and holds two entries for each phone, a count and then a stereotype, so
    // four phones make 8.
    ASSERT_EQ(configs.size(), 8u) << toml;
    ASSERT_EQ(capabilities.size(), 4u);
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        const json& capability = capabilities[i];
        SCOPED_TRACE(capability.dump());
        const json& phone = phones.at(capability["appium:udid"]);
        EXPECT_EQ(capability["appium:adbPort"], phone["adb_port"]);
        EXPECT_EQ(capability["appium:deviceName"], phone["name"]);
        EXPECT_EQ(capability["appium:suppressKillServer"], true);
        EXPECT_EQ(capability["platformName"], "Android");
        EXPECT_EQ(configs[2 * i], "1");
        // The stereotype is JSON text inside a TOML string and is parsed before comparing, so
        // spacing and key order do not matter. For i = 1 the pair is configs[2] and configs[3].
        EXPECT_EQ(json::parse(configs[2 * i + 1].get<std::string>()), capability);
    }

    // A user takes one phone out of adb: the keeper leaves it out, and the pages follow.
    const std::string out = run.linesOf("phone")[0]["endpoint"];
    adb->run({"disconnect", out});
    EXPECT_TRUE(testing::eventually([&] {
        return phonesByEndpoint(port)[out].value("adb_state", "") == "absent";
    })) << fetch(port, "/phones").body;
    // The metrics are fetched again only after /phones has shown the change. The phone moves from
    // one state to the other and stays counted: 3 and 1 still make 4.
    metrics = fetch(port, "/metrics");
    EXPECT_EQ(sample(metrics.body, "kavori_phones{adb_state=\"device\"}"), 3) << metrics.body;
    EXPECT_EQ(sample(metrics.body, "kavori_phones{adb_state=\"absent\"}"), 1) << metrics.body;

    run.process().sendSignal(SIGINT);
    ASSERT_TRUE(run.process().waitFor(20s)) << run.err();
    EXPECT_EQ(run.process().exitCode(), 0) << run.err();
}

// The page in a real browser against a live run: every phone's name shows, each state in its own
// colour, and a phone taken out of adb shows its new state within 5 s.
TEST(CliStatus, APageInABrowserShowsEveryPhoneAndFollowsAChange) {
    DemoWithStatus demo;
    const auto& adb = demo.adb;
    CliRun& run = demo.run;
    ASSERT_TRUE(run.waitForPhonesInAdb(4, 30s)) << run.out() << run.err();
    const int port = statusPort(run);
    ASSERT_GT(port, 0);
    // CliRun serves here as a plain process runner: the driver prints what it sees in the page as
    // JSON lines, which are read the same way as the run's events.
    CliRun browser(
        {"python3", kBrowserDriver, "http://127.0.0.1:" + std::to_string(port) + "/", "90"});
    const auto rowsOf = [](const json& seen) {
        std::map<std::string, json> rows;
        for (const json& row : seen["rows"]) {
            rows[row["endpoint"]] = row;
        }
        return rows;
    };
    // The newest view of the page, or a null json while the driver has printed nothing yet, which
    // callers that poll must allow for.
    const auto lastSeen = [&] {
        const auto lines = browser.lines();
        return lines.empty() ? json() : lines.back();
    };
    ASSERT_TRUE(testing::eventually(
        [&] {
            // One copy is taken for the whole check, so the row count and the states come from the
            // same view even if the driver prints another meanwhile.
            const json seen = lastSeen();
            return !seen.is_null() && seen["rows"].size() == 4 &&
                   std::all_of(seen["rows"].begin(), seen["rows"].end(),
                               [](const json& row) { return row["cells"][3] == "device"; });
        },
        60s))
        << browser.out() << browser.err();
    std::set<std::string> names;
    for (const auto& [endpoint, row] : rowsOf(lastSeen())) {
        names.insert(row["cells"][0].get<std::string>());
        EXPECT_EQ(row["cells"][1], endpoint);
        EXPECT_EQ(row["state_class"], "state state-device");
    }
    EXPECT_EQ(names, (std::set<std::string>{"Samsung-A52-01", "Samsung-A52-02",
                                            "Xiaomi-Redmi Note 10-03", "Oppo-A15-04"}));
    // The summary line has to agree with the rows: the total first, then the count by state.
    EXPECT_NE(lastSeen()["note"].get<std::string>().find("4 phones: 4 device"), std::string::npos)
        << lastSeen();

    const std::string out = run.linesOf("phone")[0]["endpoint"];
    adb->run({"disconnect", out});
    // The clock starts once the disconnect command has returned, so the time adb itself takes is
    // not charged to the page.
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::eventually(
        [&] {
            const auto rows = rowsOf(lastSeen());
            const auto found = rows.find(out);
            return found != rows.end() && found->second["cells"][3] == "absent" &&
                   found->second["state_class"] == "state state-absent";
        },
        10s))
        << browser.out();
    // The wait above allows 10 s, longer than this limit, so a change that comes late fails here
    // and one that never comes fails there.
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s) << browser.out();

    browser.process().sendSignal(SIGTERM);  // it ends Chromium, then itself
    EXPECT_TRUE(browser.process().waitFor(20s)) << browser.err();
    // The run is stopped after the browser, so its page is still being served for as long as the
    // browser has it open.
    run.process().sendSignal(SIGINT);
    ASSERT_TRUE(run.process().waitFor(20s)) << run.err();
}

}  // namespace
}  // namespace kavori
