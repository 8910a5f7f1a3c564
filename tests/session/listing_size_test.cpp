// One adb server offered more phones than its listings can carry: adb writes a host reply's
// length in four hex digits, so past 65,535 bytes every client's "adb devices -l" is silently
// cut. Real parts: kavori-sim's phones (banners of a real phone's length), the real adb on a
// private server, relays on loopback, the session alone. The listings are read raw off the host
// protocol by the test's own reader, every half second by the real clock, while phones arrive and
// for 20 s after the press is set up. The session runs on the real clock too.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iomanip>

#include "adb/system_process_runner.h"
#include "adb_listing_sampler.h"
#include "adb_server.h"
#include "base/clock.h"
#include "diagnostic_capture.h"
#include "service/curl_transport.h"
#include "session/session.h"
#include "sim_fixture.h"

namespace kavori {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kPhones = 1000;
// What the tool leaves of adb's 65,535 bytes for devices of other tools.
constexpr std::size_t kOthersAllowance = 2048;
// The tool connects endpoints in batches of this many, so it stops up to one batch short.
constexpr int kBatch = 16;

class NoEvents final : public SessionEvents {
  public:
    void rowAdded(const DeviceRow&) override {}
    void announcementChanged(const std::string&) override {}
    void expiryWarning(const std::string&) override {}
};

json phonesOf(int count) {
    json phones = json::array();
    for (int i = 0; i < count; ++i) {
        phones.push_back({{"phone", i}});
    }
    return phones;
}

// How many devices whose "-l" lines run to `longest` bytes fit beside the others' allowance.
int fitting(std::size_t longest) {
    return static_cast<int>((testing::kLongestHostReply - kOthersAllowance) / longest);
}

// Each line of the long listing changes length with its state and its transport id's digits, and
// the tool counts an endpoint at the longest line it has seen for it: it may have counted a byte
// more per device than the last sample shows. That byte is worth this many devices, and one more
// for where the batch boundary fell.
int slack(std::size_t longest) {
    return fitting(longest) - fitting(longest + 1) + 1;
}

// 1,000 phones of one token for one adb server: every listing sampled is whole and within
// 65,535 bytes, the server holds all that fit but one batch, it is still the process it was, and
// the press line says why the rest were left out.
TEST(ListingSize, AThousandPhonesFillOneServerAndEveryListingStaysWhole) {
    const auto sim = testing::SimProcess::start(
        json{{"tokens", {{"tokA", {{"phones", phonesOf(kPhones)}}}}}}, kPhones);
    const auto adb = testing::AdbServer::start();
    const std::vector<int> server = testing::adbServerPids(adb->port());
    ASSERT_EQ(server.size(), 1u) << "adb servers on port " << adb->port();

    auto env = std::make_shared<Environment>();
    env->http = makeCurlTransport();
    env->processes = makeSystemProcessRunner();
    // The real clock: whatever paces the session's connects runs as it does for a user, and
    // none of its long waits (the liveness watcher's first turn is hours away) ends in the test.
    env->clock = makeSystemClock();
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    env->tokenFile = sim->folder() + "/token.txt";
    env->adb.program = adb->adbProgram();
    env->adb.firstPort = adb->port();
    env->serviceBaseUrl = sim->baseUrl();
    env->killCommand = {"true", {}, {}};
    std::ofstream(env->tokenFile) << "tokA\n";
    auto* session = new Session(env, *new NoEvents);  // kept to the end of the process

    testing::DiagnosticCapture capture;
    testing::ListingSampler sampler({adb->port()});
    session->pressLoad();
    const bool setUp = capture.waitForPrefix("Press 1: ", seconds(120));
    const auto samples = sampler.finish(setUp ? Steady::now() + seconds(20) : Steady::now());
    ASSERT_TRUE(setUp) << "no press line in 120 s";
    ASSERT_FALSE(samples.empty());

    // Every sample whole.
    const auto verdict = testing::judgeSamples(samples);
    EXPECT_EQ(verdict.bad, 0u) << verdict.bad << " of " << samples.size()
                               << " samples with a problem:\n"
                               << verdict.report;

    // Filled to within a batch of what fits, by the last whole sample's longest line.
    const auto lastWhole = std::find_if(samples.rbegin(), samples.rend(), [](const auto& sample) {
        return testing::sampleProblems(sample).empty();
    });
    ASSERT_NE(lastWhole, samples.rend()) << "no whole sample at all\n"
                                         << testing::sampleTimeline(samples);
    const std::string listing = lastWhole->full.listing();
    const std::size_t longest = testing::longestLine(listing);
    ASSERT_GT(longest, 1u) << "the last whole long listing is empty";
    const auto ours = session->registry().endpointsOf("tokA");
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(kPhones));
    const auto listed = testing::listedSerials(listing);
    const int inAdb = static_cast<int>(std::count_if(
        ours.begin(), ours.end(), [&](const std::string& e) { return listed.count(e) != 0; }));
    const int least = fitting(longest) - kBatch - slack(longest);
    EXPECT_GE(inAdb, least) << "the last whole sample (at " << std::fixed << std::setprecision(1)
                            << lastWhole->seconds << " s, " << listing.size()
                            << " bytes, longest line " << longest << " bytes) lists " << inAdb
                            << " of the tool's devices; " << fitting(longest) << " fit";

    // The same server throughout.
    EXPECT_EQ(testing::adbServerPids(adb->port()), server);

    // The press line names why the rest stayed out.
    const auto lines = capture.lines();
    const auto press = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Press 1: ", 0) == 0;
    });
    ASSERT_NE(press, lines.end());
    EXPECT_NE(press->find("size of adb's device listing"), std::string::npos)
        << press->substr(0, 300);
}

}  // namespace
}  // namespace kavori
