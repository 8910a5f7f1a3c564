// A whole load through the session core alone, with no widget anywhere: kavori-sim's service and
// phones, the real adb on a private server, relays on loopback, the watchers on a manual clock.
// What a face would show arrives through SessionEvents.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "adb/system_process_runner.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "manual_clock.h"
#include "net/system_resolver.h"
#include "service/curl_transport.h"
#include "session/session.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Notes every report, as a face would receive it.
class RecordingEvents final : public SessionEvents {
  public:
    void rowAdded(const DeviceRow& row) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rows.push_back(row);
    }
    void announcementChanged(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_announcements.push_back(text);
    }
    void expiryWarning(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_warnings.push_back(text);
    }
    std::vector<DeviceRow> rows() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rows;
    }
    std::vector<std::string> announcements() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_announcements;
    }
    std::vector<std::string> warnings() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warnings;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<DeviceRow> m_rows;             // guarded by m_mutex
    std::vector<std::string> m_announcements;  // guarded by m_mutex
    std::vector<std::string> m_warnings;       // guarded by m_mutex
};

json phone(int index, const char* model) {
    return {{"phone", index},
            {"name", {"Samsung", model, std::to_string(index)}},
            {"expiry", "2026-12-" + std::to_string(20 + index)},
            {"status", index}};
}

TEST(Session, CarriesAWholeLoadFromLookupToAdbAndItsWatchersWithoutWidgets) {
    json tokens = {{"tokA", {{"phones", {phone(0, "A52"), phone(1, "S21")}}, {"days_left", 1}}}};
    const auto sim =
        testing::SimProcess::start(json{{"announcement", "Bảo trì lúc 22h"}, {"tokens", tokens}});
    const auto adb = testing::AdbServer::start();
    auto clock = std::make_shared<testing::ManualClock>();
    auto env = std::make_shared<Environment>();
    env->http = makeCurlTransport();
    env->processes = makeSystemProcessRunner();
    env->clock = clock;
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->tokenFile = sim->folder() + "/token.txt";
    env->adb.program = adb->adbProgram();
    env->serviceBaseUrl = sim->baseUrl();
    env->killCommand = {"true", {}, {}};
    std::ofstream(env->tokenFile) << "tokA\r\n";
    auto* events = new RecordingEvents;         // like every session, kept to the end of the
    auto* session = new Session(env, *events);  // process: its threads hold it

    session->startAnnouncementPoller();
    session->startExpiryWatcher();
    session->pressLoad();

    // Rows, registry and adb: every rented phone, each through its own relay.
    ASSERT_TRUE(testing::eventually([&] { return events->rows().size() == 2; }, seconds(20)));
    std::vector<DeviceRow> rows = events->rows();
    std::sort(rows.begin(), rows.end(),
              [](const DeviceRow& a, const DeviceRow& b) { return a.name < b.name; });
    const std::vector<std::string> endpoints = session->registry().endpointsOf("tokA");
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(rows[0].name, "Samsung-A52-0");
    EXPECT_EQ(rows[0].expiry, "2026-12-20");
    EXPECT_EQ(rows[0].status, "0");
    EXPECT_EQ(rows[1].name, "Samsung-S21-1");
    EXPECT_EQ(rows[1].status, "1");
    for (const std::string& endpoint : endpoints) {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [&](const DeviceRow& row) { return row.endpoint == endpoint; }));
        EXPECT_TRUE(testing::eventually(
            [&] { return adb->devicesOutput().find(endpoint + "\tdevice") != std::string::npos; },
            seconds(20)))
            << endpoint << "\n"
            << adb->devicesOutput();
        EXPECT_EQ(adb->run({"-s", endpoint, "shell", "echo", "hi"}), "hi\n");
    }

    // The watchers reported through the events: the announcement and the one-day warning.
    EXPECT_TRUE(testing::eventually([&] {
        const auto a = events->announcements();
        return !a.empty() && a.back() == "Bảo trì lúc 22h";
    }));
    EXPECT_TRUE(testing::eventually([&] {
        const auto w = events->warnings();
        return !w.empty() && w.back() == "[…kA:SẮP HẾT HẠN, CÒN 1 NGÀY]";
    })) << (events->warnings().empty() ? "no warning" : events->warnings().back());

    // The press's liveness watcher: tokA revoked, its phones leave adb at its next turn.
    ASSERT_TRUE(testing::eventually([&] {
        const auto w = clock->pendingWaits();
        return std::count(w.begin(), w.end(), seconds(18000)) == 1;
    }));
    tokens["tokA"]["mode"] = "unknown";
    sim->setScenario(json{{"tokens", tokens}});
    clock->advance(seconds(18000));
    EXPECT_TRUE(adb->waitUntilUnlisted(endpoints, seconds(20))) << adb->devicesOutput();
    EXPECT_EQ(session->registry().endpointsOf("tokA"), endpoints);
}

}  // namespace
}  // namespace kavori
