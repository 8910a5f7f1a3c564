// kavori-cli's command line: what each form asks for, and the usage errors.
#include <gtest/gtest.h>

#include "cli/cli_options.h"

namespace kavori::cli {
namespace {

using Args = std::vector<std::string>;
// The highest --per-server value the parser may accept, passed to every call below. The expected
// texts spell it out ("from 1 to 900", "at most 900"), so a change here means changing them and
// the 900 and 901 cases too.
constexpr int kLimit = 900;

TEST(CliOptions, EachFormAsksForWhatItSays) {
    // No arguments at all is a request for help, not a usage error.
    const CliOptions help = parseCliOptions({}, kLimit);
    EXPECT_EQ(help.command, CliOptions::Command::Help);
    // --help wins even after a command and another option have been read.
    EXPECT_EQ(parseCliOptions({"run", "--json", "--help"}, kLimit).command,
              CliOptions::Command::Help);

    // Mixes "--name value" with "--name=value", since both spellings must give the same result.
    // Three servers from port 5040 take 5040 to 5042, well inside the port range.
    const CliOptions run =
        parseCliOptions({"run", "--tokens", "t.txt", "--json", "--adb-port=5040", "--service-url",
                         "https://example.test/x", "--adb-servers", "3", "--per-server=500"},
                        kLimit);
    EXPECT_EQ(run.command, CliOptions::Command::Run);
    EXPECT_EQ(run.tokenFile, "t.txt");
    EXPECT_TRUE(run.json);
    EXPECT_EQ(run.adbPort, 5040);
    EXPECT_EQ(run.serviceUrl, "https://example.test/x/");  // the missing "/" is added
    EXPECT_EQ(run.adbServers, 3);
    EXPECT_EQ(run.perServer, 500);

    const CliOptions bare = parseCliOptions({"run"}, kLimit);
    // Options that were not given stay unset, so a caller can tell them from given ones and choose
    // its own default.
    EXPECT_FALSE(bare.tokenFile || bare.adbPort || bare.serviceUrl || bare.perServer || bare.json);
    // The server count has a default instead of an unset state.
    EXPECT_EQ(bare.adbServers, 1);

    const CliOptions phones =
        parseCliOptions({"phones", "--service-url=http://127.0.0.1:8787/", "--json"}, kLimit);
    EXPECT_EQ(phones.command, CliOptions::Command::Phones);
    // An address that already ends in "/" does not get a second one.
    EXPECT_EQ(phones.serviceUrl, "http://127.0.0.1:8787/");
    // The limit itself is allowed. --per-server comes before --adb-servers here, so whether the
    // two go together can only be judged once all arguments are read.
    EXPECT_EQ(
        parseCliOptions({"run", "--per-server", "900", "--adb-servers", "2"}, kLimit).perServer,
        900);

    const CliOptions status = parseCliOptions({"run", "--status", "127.0.0.1:8080"}, kLimit);
    EXPECT_EQ(status.statusAddress, "127.0.0.1");
    EXPECT_EQ(status.statusPort, 8080);
    // Any 127.x.x.x address counts as loopback, and port 0 is valid here, unlike for --adb-port,
    // which starts at 1.
    const CliOptions anyPort = parseCliOptions({"run", "--status=127.1.2.3:0"}, kLimit);
    EXPECT_EQ(anyPort.statusAddress, "127.1.2.3");
    EXPECT_EQ(anyPort.statusPort, 0);
    EXPECT_FALSE(bare.statusAddress);

    // doctor shares these four options with run, while --port-map and --status are refused for it
    // in the table below.
    const CliOptions doctor = parseCliOptions({"doctor", "--tokens", "t.txt", "--adb-port", "5040",
                                               "--json", "--service-url", "http://127.0.0.1:8787"},
                                              kLimit);
    EXPECT_EQ(doctor.command, CliOptions::Command::Doctor);
    EXPECT_EQ(doctor.tokenFile, "t.txt");
    EXPECT_EQ(doctor.adbPort, 5040);
    EXPECT_TRUE(doctor.json);
    EXPECT_EQ(doctor.serviceUrl, "http://127.0.0.1:8787/");
}

TEST(CliOptions, AnythingElseIsAUsageErrorThatSaysWhy) {
    // Each row pairs arguments with a fragment that the error text must contain. The port rows
    // count consecutive servers: two from 65535 would need 65536, and 61000 from 5037 would end at
    // 66036. That pair of options is tried in both orders because the sum must not depend on which
    // comes first. 99999999999 does not fit in 32 bits and must be refused, not wrapped into
    // range.
    const struct {
        Args arguments;
        const char* says;
    } cases[] = {
        {{"start"}, "unknown command \"start\""},
        {{"run", "--verbose"}, "unknown option \"--verbose\""},
        {{"run", "-j"}, "unknown option \"-j\""},
        {{"run", "extra"}, "unknown option \"extra\""},
        {{"run", "--tokens"}, "--tokens needs a value"},
        {{"run", "--tokens="}, "--tokens needs a file name"},
        {{"run", "--json=yes"}, "--json takes no value"},
        {{"run", "--json", "--json"}, "--json is given twice"},
        {{"run", "--adb-port", "0"}, "--adb-port takes a whole number from 1 to 65535, not \"0\""},
        {{"run", "--adb-port", "65536"}, "from 1 to 65535"},
        {{"run", "--adb-port", "50 37"}, "not \"50 37\""},
        {{"run", "--adb-port", "-5"}, "not \"-5\""},
        {{"run", "--adb-port", "99999999999"}, "not \"99999999999\""},
        {{"run", "--adb-servers", "0"}, "--adb-servers takes a whole number from 1"},
        {{"run", "--adb-servers", "2", "--per-server", "901"},
         "--per-server takes a whole number from 1 to 900, not \"901\""},
        {{"run", "--per-server", "10"}, "--per-server goes with --adb-servers"},
        {{"run", "--adb-port", "65535", "--adb-servers", "2"}, "runs past port 65535"},
        {{"run", "--adb-servers", "2", "--adb-port", "65535"}, "runs past port 65535"},
        // Without --adb-port, counted from the port the run would use (5037 here).
        {{"run", "--adb-servers", "61000"}, "--adb-servers 61000 from port 5037 runs past"},
        {{"run", "--service-url", "ftp://x/"}, "--service-url takes an http:// or https://"},
        {{"run", "--service-url", "http://"}, "--service-url takes an http:// or https://"},
        {{"phones", "--adb-port", "5037"}, "--adb-port belongs to run, not to phones"},
        {{"phones", "--adb-servers", "2"}, "--adb-servers belongs to run"},
        {{"phones", "--status", "127.0.0.1:1"}, "--status belongs to run, not to phones"},
        {{"doctor", "--port-map", "m.json"}, "--port-map belongs to run, not to doctor"},
        {{"doctor", "--status", "127.0.0.1:1"}, "--status belongs to run, not to doctor"},
        // The pages name every phone: never on an address other machines reach.
        {{"run", "--status", "0.0.0.0:8080"}, "--status takes a loopback address and a port"},
        {{"run", "--status", "192.168.1.5:8080"}, "not \"192.168.1.5:8080\""},
        {{"run", "--status", "localhost:8080"}, "--status takes a loopback address"},
        {{"run", "--status", "127.0.0.01:8080"}, "--status takes a loopback address"},
        {{"run", "--status", "127.0.0.1"}, "--status takes a loopback address"},
        {{"run", "--status", "127.0.0.256:80"}, "--status takes a loopback address"},
        {{"run", "--status", "127.0.0.1:65536"}, "--status's port takes a whole number from 0"},
        {{"run", "--status", "127.0.0.1:"}, "--status's port takes"},
        {{"run", "--status", "[::1]:8080"}, "--status takes a loopback address"},
    };
    for (const auto& c : cases) {
        // Rows have no names, so the joined arguments identify the failing one in the messages.
        std::string all;
        for (const auto& argument : c.arguments) {
            all += argument + " ";
        }
        try {
            parseCliOptions(c.arguments, kLimit);
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << all << "was taken";
        } catch (const UsageError& error) {
            // Another exception type is not caught here and would end the test at that row.
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
                << all << "said: " << error.what();
        }
    }
}

TEST(CliOptions, HelpNamesEveryOptionAndExitStatus) {
    // The help is built from the same limit as the parser, which is how 900 gets into its text.
    const std::string help = cliHelpText(kLimit);
    for (const char* part :
         {"run", "phones", "--tokens", "--json", "--adb-port", "--service-url", "--adb-servers",
          "--per-server", "at most 900", "0  a clean end", "6  the service refused every token",
          "doctor", "--status 127.0.0.1:PORT", "7  doctor: the relay address",
          "8  doctor: the first rented phone", "9  the --status address"}) {
        // A missing part does not stop the loop, so one run lists all that are absent.
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace kavori::cli
