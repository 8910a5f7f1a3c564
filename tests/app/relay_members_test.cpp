// The controller's entry points to the pump: handle_client joins an accepted connection to its
// phone, forward_data carries one direction of a joined pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "app/ui_mainwindow.h"
#include "app_rig.h"
#include "relay/connection_pump.h"
#include "relay_test_support.h"

namespace kavori {
namespace {

using testing::readExactly;
using testing::readUntilClosed;
using testing::TestPhone;

// Both ends of one loopback connection.
struct Connected {
    Socket near;
    Socket far;
};
Connected connectedPair() {
    TestPhone listener;
    Connected pair;
    pair.near = testing::connectToEndpoint(listener.endpoint());
    pair.far = listener.accept();
    return pair;
}

void send(const Socket& socket, const std::string& bytes) {
    sendAll(socket, bytes.data(), bytes.size());
}

TEST(ControllerRelayMembers, HandleClientAndForwardDataCarryBytesBetweenAdbAndThePhone) {
    // The controller lives to the end of the process, as every controller does.
    auto* ui =
        new Ui_MainWindow(testing::quietEnvironment(std::make_shared<testing::ManualClock>()));

    // handle_client: adb's accepted connection joined to the phone, both ways, until adb leaves.
    TestPhone phone;
    Connected adb = connectedPair();
    ui->handle_client(std::move(adb.far), "127.0.0.1", phone.port());
    const Socket phoneSide = phone.accept();
    ASSERT_TRUE(phoneSide.valid());
    std::string got;
    send(adb.near, "host::features\n");
    ASSERT_TRUE(readExactly(phoneSide, 15, got));
    EXPECT_EQ(got, "host::features\n");
    got.clear();
    send(phoneSide, "CNXN");
    ASSERT_TRUE(readExactly(adb.near, 4, got));
    EXPECT_EQ(got, "CNXN");
    adb.near.close();
    EXPECT_TRUE(readUntilClosed(phoneSide));

    // forward_data: one direction of a pair, from the client connection to the remote one; the
    // source's end ends the whole pair.
    Connected from = connectedPair();
    Connected to = connectedPair();
    PumpPair pair(std::move(from.far), std::move(to.near));
    std::thread pump([&] { ui->forward_data(pair.client(), pair.remote(), pair); });
    const std::string bytes = testing::randomBytes(3 * 4096 + 17, 5);
    send(from.near, bytes);
    got.clear();
    ASSERT_TRUE(readExactly(to.far, bytes.size(), got));
    EXPECT_EQ(got, bytes);
    from.near.close();
    pump.join();
    EXPECT_TRUE(pair.ended());
    EXPECT_TRUE(readUntilClosed(to.far));
}

}  // namespace
}  // namespace kavori
