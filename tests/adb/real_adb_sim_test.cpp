// The system's adb, driven through the tool's commands, against a kavori-sim phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "adb/adb_commands.h"
#include "adb/system_process_runner.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using Strings = std::vector<std::string>;

bool holds(const Strings& devices, const std::string& device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

TEST(RealAdbWithPhone, ConnectListsThePhoneAndDisconnectAllRemovesIt) {
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), 2);
    const auto server = testing::AdbServer::start();
    const AdbCommands adb(makeSystemProcessRunner(), server->adbProgram());
    const Strings phones = sim->phoneEndpoints();
    ASSERT_EQ(phones.size(), 2u);

    testing::DiagnosticCapture capture;
    for (const auto& phone : phones) {
        adb.connectDevice(phone);
    }
    for (const auto& phone : phones) {
        EXPECT_TRUE(holds(capture.lines(), "connected to " + phone)) << "adb's answer, passed on";
    }
    // adb lists a phone once the phone has answered its handshake.
    Strings devices;
    EXPECT_TRUE(testing::eventually(
        [&] {
            devices = adb.listTcpDevices();
            return holds(devices, phones[0]) && holds(devices, phones[1]);
        },
        std::chrono::seconds(20)))
        << server->devicesOutput();
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_TRUE(holds(capture.lines(), phones[0] + "\tdevice"));

    adb.disconnectAll();
    EXPECT_TRUE(
        testing::eventually([&] { return adb.listTcpDevices().empty(); }, std::chrono::seconds(20)))
        << server->devicesOutput();
    for (const auto& phone : phones) {
        EXPECT_TRUE(capture.waitFor(
            [&](const std::string& line) { return line == "disconnected " + phone; }));
    }
}

// A relay group starts one connect per phone at once, often before adb's server runs: every phone
// must still end up in adb, not only the one whose client won the race to start the server.
TEST(RealAdbWithPhone, ConnectsStartedTogetherWithNoServerRunningAllArrive) {
    constexpr int kPhones = 6;
    const auto sim = testing::SimProcess::start(nlohmann::json::object(), kPhones);
    const auto server = testing::AdbServer::start();
    server->kill();  // the private port, with no server behind it
    const Strings phones = sim->phoneEndpoints();
    ASSERT_EQ(phones.size(), static_cast<size_t>(kPhones));
    auto runner = makeSystemProcessRunner();
    const std::string program = server->adbProgram();
    std::vector<std::thread> connects;
    for (const auto& phone : phones) {
        connects.emplace_back([&, phone] { AdbCommands(runner, program).connectDevice(phone); });
    }
    for (auto& connect : connects) {
        connect.join();
    }
    const AdbCommands adb(runner, program);
    Strings devices;
    EXPECT_TRUE(testing::eventually(
        [&] {
            devices = adb.listTcpDevices();
            return devices.size() == static_cast<size_t>(kPhones);
        },
        std::chrono::seconds(20)))
        << server->devicesOutput();
    for (const auto& phone : phones) {
        EXPECT_TRUE(holds(devices, phone)) << phone;
    }
}

}  // namespace
}  // namespace kavori
