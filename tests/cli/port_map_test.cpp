// The port map as the relays use it: kept ports found again by phone, fresh ports that leave every
// kept one to its phone, and a file read back as it was written.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/port_map.h"
#include "file_text.h"

namespace kavori::cli {
namespace {

RentalRecord phone(const std::string& name, const std::string& host, int port) {
    RentalRecord record;
    record.name = name;
    record.remoteHost = host;
    record.remotePort = port;
    record.remotePortText = std::to_string(port);
    return record;
}

struct MapFolder {
    MapFolder() {
        // A name of its own: the tests run as processes side by side.
        path = std::filesystem::temp_directory_path() /
               ("kavori-port-map-test-" + std::to_string(std::random_device()()) + "-" +
                std::to_string(++count));
        std::filesystem::create_directories(path);
    }
    ~MapFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file() const { return (path / "ports.json").string(); }
    std::filesystem::path path;
    static inline int count = 0;
};

// A new phone's fresh port is never one the map keeps for another phone, rented now or not,
// while the draw offers others; the ports it hands out are kept from then on.
TEST(PortMap, AFreshPortLeavesEveryKeptPortToItsPhone) {
    MapFolder folder;
    std::ofstream(folder.file()) << R"({"kavori_port_map":1,"address":"127.0.0.1","phones":[)"
                                    R"({"name":"A","remote":"10.0.0.1:5555","port":20001},)"
                                    R"({"name":"B","remote":"10.0.0.2:5555","port":20002}]})";
    std::deque<int> draws = {20001, 20002, 20001, 20003, 20003, 20004};
    const auto map = PortMap::open(folder.file(), {5037}, nullptr, [&draws] {
        const int port = draws.front();
        draws.pop_front();
        return port;
    });
    EXPECT_EQ(map->keptPort(phone("A", "10.0.0.1", 5555)), 20001);
    EXPECT_EQ(map->keptPort(phone("C", "10.0.0.3", 5555)), std::nullopt);
    EXPECT_EQ(map->freshPort(), 20003) << "20001 and 20002 stay A's and B's";
    map->portTaken(phone("C", "10.0.0.3", 5555), "127.0.0.1", 20003, "");
    EXPECT_EQ(map->freshPort(), 20004) << "20003 is C's now";
    EXPECT_TRUE(draws.empty());
    map->flush();
    const auto reread = PortMap::open(folder.file(), {5037}, nullptr);
    EXPECT_EQ(reread->keptPort(phone("C", "10.0.0.3", 5555)), 20003);
    EXPECT_EQ(reread->keptPort(phone("B", "10.0.0.2", 5555)), 20002);
}

// A draw that gives nothing but kept ports is not waited on for ever.
TEST(PortMap, ADrawOfKeptPortsAloneEnds) {
    MapFolder folder;
    std::ofstream(folder.file())
        << R"({"kavori_port_map":1,"phones":[{"name":"A","remote":"h:1","port":20001}]})";
    const auto map = PortMap::open(folder.file(), {}, nullptr, [] { return 20001; });
    EXPECT_EQ(map->freshPort(), 20001);
}

}  // namespace
}  // namespace kavori::cli
