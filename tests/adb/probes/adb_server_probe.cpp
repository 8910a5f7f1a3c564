// Starts a private adb server, prints its port and ends at once, without any destructor running:
// what a crashed or killed test process leaves behind.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "adb_server.h"

int main() {
    try {
        const auto server = kavori::testing::AdbServer::start();
        std::printf("port=%d\n", server->port());
    } catch (const std::exception& error) {
        std::printf("error=%s\n", error.what());
    }
    std::fflush(stdout);
    std::_Exit(0);
}
