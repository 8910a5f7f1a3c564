// The real adb (Debian's adb package) against the emulated phones, each test with an adb server
// of its own on a private port.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "diagnostic_capture.h"
#include "loopback.h"
#include "service/curl_transport.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "sim_fixture.h"

namespace kavori::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Runs the installed adb program as separate processes against phones emulated by a SimProcess,
// then checks both what adb prints and what the simulator has counted. A test starts the simulator
// first and a PrivateAdbServer second, connects the phones' endpoints through that server and
// polls with eventually, because adb and the simulator take note of changes in their own time. As
// the server object is declared later it is destroyed first, so adb is told to stop while the
// simulator is still held. bulkPattern rebuilds the bytes that a bulk shell must deliver, for
// comparison in full.
std::string bulkPattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // 251 is prime, so a lost or repeated block of a power-of-two size shifts the pattern:
        // 4096 % 251 = 80, and the bytes after the gap no longer match. The values 0 to 250 also
        // include zero and newline, which a text conversion on the way would spoil.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// An adb server on a free port of its own, killed at the end of the test.
class PrivateAdbServer {
  public:
    // If the start fails, the constructor throws and the destructor does not run, so no
    // kill-server is sent for a server that did not come up.
    PrivateAdbServer() : m_port(freeLoopbackPort()) {
        const ProgramResult started = run({"start-server"});
        if (started.exitCode != 0) {
            throw std::runtime_error("adb start-server failed: " + started.err);
        }
    }
    // The result is dropped: a nonzero exit code from the shutdown does not fail the test.
    ~PrivateAdbServer() { run({"kill-server"}); }

    // Puts -P and the port ahead of the caller's arguments, since adb takes global options before
    // the subcommand. Without them a command would go to the machine's default adb server and its
    // devices. The method only reads m_port, so several threads may call it at once.
    ProgramResult run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {"adb", "-P", std::to_string(m_port)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram(command, milliseconds(60000));
    }
    // Returns standard output alone. The exit code and the error text are lost, so a failed
    // command shows up as empty or different text in the caller's comparison.
    std::string shell(const std::string& endpoint, const std::string& command) const {
        return run({"-s", endpoint, "shell", command}).out;
    }
    // Serial -> the rest of its `adb devices -l` line (state first).
    std::map<std::string, std::string> devices() const {
        std::map<std::string, std::string> listed;
        std::istringstream lines(run({"devices", "-l"}).out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string serial;
            std::string rest;
            // Skips the "List of devices attached" heading, blank lines and a serial with nothing
            // after it. std::ws eats the padding, so the stored text starts with the state, as in
            // "device product:kavori_1 ...", which listedAsDevice relies on.
            if (words >> serial && serial != "List" && std::getline(words >> std::ws, rest)) {
                listed[serial] = rest;
            }
        }
        return listed;
    }
    bool listedAsDevice(const std::string& endpoint) const {
        const auto all = devices();
        const auto found = all.find(endpoint);
        // A prefix test with the blank included: the state must be exactly "device" with details
        // after it. An entry such as "offline ..." counts as not listed, just like a missing one.
        return found != all.end() && found->second.rfind("device ", 0) == 0;
    }

  private:
    int m_port;
};

TEST(RealAdb, ConnectsListsRunsShellsAndMovesBulkDataWhole) {
    auto sim = SimProcess::start(json::object(), 2);
    const std::vector<std::string> phones = sim->phoneEndpoints();
    PrivateAdbServer adb;
    for (const std::string& phone : phones) {
        EXPECT_NE(adb.run({"connect", phone}).out.find("connected to " + phone), std::string::npos);
    }
    // Stops the test if a phone is absent, because the at() lookups below would throw.
    ASSERT_TRUE(
        eventually([&] { return adb.listedAsDevice(phones[0]) && adb.listedAsDevice(phones[1]); }));
    const auto listed = adb.devices();
    // The list shows underscores where the shell below answers "Kavori-Phone-1" with hyphens;
    // asAdbListsTheModel below models that difference.
    EXPECT_NE(listed.at(phones[1]).find("product:kavori_1 model:Kavori_Phone_1 device:kavori_1"),
              std::string::npos)
        << listed.at(phones[1]);

    EXPECT_EQ(adb.shell(phones[0], "echo hi"), "hi\n");
    EXPECT_EQ(adb.shell(phones[1], "getprop ro.product.model"), "Kavori-Phone-1\n");
    // 8388625 bytes: the extra 17 leave a short last piece whatever power-of-two block size above
    // 16 the transfer uses.
    constexpr std::size_t kBulk = 8 * 1024 * 1024 + 17;
    const std::string bulk = adb.shell(phones[0], "kavori-bulk " + std::to_string(kBulk));
    EXPECT_EQ(bulk.size(), kBulk);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(bulk == bulkPattern(kBulk)) << "the bulk bytes differ";

    // Several commands at once travel as streams of the one connection per phone.
    constexpr std::size_t kEach = 3 * 1024 * 1024;
    const std::string expected = bulkPattern(kEach);
    // Sized before the threads start, so the elements stay where they are and each thread writes
    // to its own. They are read only after the joins.
    std::vector<std::string> outputs(4);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The index is captured by value because the loop changes i while earlier threads are
        // still running.
        runs.emplace_back([&, i] {
            outputs[i] = i == 3 ? adb.shell(phones[0], "echo side by side")
                                : adb.shell(phones[0], "kavori-bulk " + std::to_string(kEach));
        });
    }
    for (auto& run : runs) {
        run.join();
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(outputs[i] == expected) << "stream " << i << ": " << outputs[i].size();
    }
    EXPECT_EQ(outputs[3], "side by side\n");
    // One connection per phone, although many adb processes have run: they all go through the
    // server, which owns the link.
    EXPECT_EQ(sim->status()["connections"], json::array({1, 1}));

    adb.run({"disconnect", phones[0]});
    // Waits for the entry to vanish altogether, which is stricter than !listedAsDevice: an offline
    // phone would still be counted here.
    EXPECT_TRUE(eventually([&] { return adb.devices().count(phones[0]) == 0; }));
    EXPECT_TRUE(adb.listedAsDevice(phones[1]));
    EXPECT_TRUE(eventually([&] { return sim->status()["connections"][0] == 0; }));
}

// adb's own rule for the model in `adb devices -l`: every byte that is not an ASCII letter or
// digit is printed as "_".
std::string asAdbListsTheModel(std::string model) {
    for (char& c : model) {
        // Spelled-out ASCII ranges do not depend on the locale and also work for bytes above 127,
        // which are negative where char is signed.
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = letterOrDigit ? c : '_';
    }
    return model;
}

TEST(RealAdb, ListsEachPhoneWithTheNameThatKavorisTableGivesIt) {
    // The three parts of a name come back joined by "-". The parts themselves hold blanks,
    // punctuation and a non-ASCII letter, so that the names differ from their listed form in
    // several ways.
    const json scenario = {{"tokens",
                            {{"tok",
                              {{"phones",
                                {{{"phone", 0}, {"name", {"Samsung", "A52", "01"}}},
                                 {{"phone", 1}, {"name", {"Xiaomi", "Redmi Note 10", "03"}}},
                                 {{"phone", 2}, {"name", {"Máy", "A;B=C:D", "07"}}}}}}}}}};
    auto sim = SimProcess::start(scenario, 3);
    // The names as the tool reads them from the service's reply, in its table's order.
    auto http = makeCurlTransport();
    const auto records = rentalRecordsOf(lookUpRentedPhones(*http, sim->baseUrl(), "tok"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3u);
    std::vector<std::string> names;
    for (const auto& record : *records) {
        // The list and each record in it are separately optional, so both are checked before they
        // are dereferenced.
        ASSERT_TRUE(record.has_value());
        names.push_back(record->name);
    }
    ASSERT_EQ(names, (std::vector<std::string>{"Samsung-A52-01", "Xiaomi-Redmi Note 10-03",
                                               "Máy-A;B=C:D-07"}));

    const std::vector<std::string> phones = sim->phoneEndpoints();
    PrivateAdbServer adb;
    for (const std::string& phone : phones) {
        adb.run({"connect", phone});
    }
    ASSERT_TRUE(eventually([&] {
        return adb.listedAsDevice(phones[0]) && adb.listedAsDevice(phones[1]) &&
               adb.listedAsDevice(phones[2]);
    }));
    const auto listed = adb.devices();
    // Written out by hand rather than computed, so the loop can check asAdbListsTheModel and adb's
    // own output against the same literal.
    const std::vector<std::string> shown = {"Samsung_A52_01", "Xiaomi_Redmi_Note_10_03",
                                            "M__y_A_B_C_D_07"};  // "á" is two bytes
    // One index serves all three lists, because the scenario names phones 0, 1 and 2 in that
    // order.
    for (std::size_t i = 0; i < phones.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(asAdbListsTheModel(names[i]), shown[i]);
        // The blanks on both sides make the whole model match, not just the beginning of a longer
        // one.
        EXPECT_NE(listed.at(phones[i]).find(" model:" + shown[i] + " "), std::string::npos)
            << listed.at(phones[i]);
        // The phone itself answers with the name whole, as the table shows it.
        EXPECT_EQ(adb.shell(phones[i], "getprop ro.product.model"), names[i] + "\n");
    }
    // adb finds a phone by the model it lists.
    EXPECT_EQ(adb.run({"-s", "model:" + shown[1], "shell", "echo", "found"}).out, "found\n");
}

TEST(RealAdb, ADroppedPhoneIsNoLongerListedAsADevice) {
    auto sim = SimProcess::start(json::object(), 2);
    const std::vector<std::string> phones = sim->phoneEndpoints();
    PrivateAdbServer adb;
    adb.run({"connect", phones[0]});
    adb.run({"connect", phones[1]});
    ASSERT_TRUE(
        eventually([&] { return adb.listedAsDevice(phones[0]) && adb.listedAsDevice(phones[1]); }));
    // Phones are keyed by their index as a string, since JSON object keys cannot be numbers.
    sim->setScenario({{"phone_faults", {{"0", "drop"}}}});
    EXPECT_TRUE(eventually([&] { return !adb.listedAsDevice(phones[0]); }));
    EXPECT_TRUE(adb.listedAsDevice(phones[1]));
    EXPECT_EQ(adb.shell(phones[1], "echo still"), "still\n");
    // Back again once the fault is lifted.
    sim->setScenario(json::object());
    // Clears any stale entry first; adb may otherwise answer that it is already connected to this
    // endpoint and make no new connection.
    adb.run({"disconnect", phones[0]});
    adb.run({"connect", phones[0]});
    EXPECT_TRUE(eventually([&] { return adb.listedAsDevice(phones[0]); }));
}

TEST(RealAdb, PushesAFileAndRunsShellsOverASlowFarLink) {
    const json scenario = {
        {"phone_links",
         {{"*", {{"handshake_delay_ms", 300}, {"latency_ms", 20}, {"rate_bps", 50000000}}}}}};
    auto sim = SimProcess::start(scenario, 2);
    const std::string phone = sim->phoneEndpoints()[0];
    // 1048699 bytes: sixteen full chunks of 65536 and a last one of 123.
    constexpr std::size_t kFileSize = 1024 * 1024 + 123;  // more than one 64 KiB chunk
    const std::string file = sim->folder() + "/push.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << bulkPattern(kFileSize);
        // Flushing here turns a failed write into a failure at this spot instead of a wrong byte
        // count later. The block then closes the file before adb reads it.
        ASSERT_TRUE(out.flush());
    }
    PrivateAdbServer adb;
    EXPECT_NE(adb.run({"connect", phone}).out.find("connected to " + phone), std::string::npos);
    ASSERT_TRUE(eventually([&] { return adb.listedAsDevice(phone); }));
    EXPECT_EQ(adb.shell(phone, "echo hi"), "hi\n");

    const ProgramResult pushed = adb.run({"-s", phone, "push", file, "/data/local/tmp/x"});
    EXPECT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
    EXPECT_NE((pushed.out + pushed.err).find("1 file pushed"), std::string::npos)
        << pushed.out << pushed.err;
    EXPECT_EQ(adb.shell(phone, "kavori-pushed"), std::to_string(kFileSize) + "\n");
    // The second phone stays at 0 because the count is kept per phone.
    EXPECT_EQ(sim->status()["pushed_bytes"], json::array({kFileSize, 0}));
    // Into a folder, under the file's own name: the count goes on.
    EXPECT_EQ(adb.run({"-s", phone, "push", file, "/data/local/tmp/"}).exitCode, 0);
    // The counter adds up over pushes: 2 * 1048699 = 2097398.
    EXPECT_EQ(adb.shell(phone, "kavori-pushed"), std::to_string(2 * kFileSize) + "\n");
}

TEST(RealAdb, ARefusingPhoneCannotBeConnected) {
    auto sim = SimProcess::start({{"phone_faults", {{"0", "refuse"}}}}, 1);
    const std::string phone = sim->phoneEndpoints()[0];
    PrivateAdbServer adb;
    const ProgramResult refused = adb.run({"connect", phone});
    // Both streams are searched, so the check does not depend on which one adb uses for the
    // message.
    EXPECT_NE((refused.out + refused.err).find("failed to connect"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_FALSE(adb.listedAsDevice(phone));
    sim->setScenario(json::object());
    // The endpoint read before the fault was lifted still holds, as a scenario change does not
    // move the phone.
    EXPECT_NE(adb.run({"connect", phone}).out.find("connected to " + phone), std::string::npos);
    EXPECT_TRUE(eventually([&] { return adb.listedAsDevice(phone); }));
}

}  // namespace
}  // namespace kavori::testing
