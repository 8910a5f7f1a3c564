// The command line that ends every process of an image name, as the platform's command gets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "adb/process_killer.h"

namespace kavori {
namespace {

constexpr auto kLong = std::chrono::milliseconds(60000);

using Strings = std::vector<std::string>;

// Records every run and starts nothing.
class RecordingRunner final : public ProcessRunner {
  public:
    ProcessResult run(const std::string& program, const Strings& arguments, ChildOutput output,
                      std::chrono::milliseconds) override {
        Strings call{program};
        call.insert(call.end(), arguments.begin(), arguments.end());
        calls.push_back(call);
        outputs.push_back(output);
        return {true, false, false, {}, {}};
    }
    void endChildren(std::chrono::milliseconds) override {}
    void shutDown(std::chrono::milliseconds) override {}
    std::vector<Strings> calls;
    std::vector<ChildOutput> outputs;
};

TEST(KillCommand, NamesTheImageToThePlatformsCommand) {
    struct Case {
        std::string imageName;
        Strings commandLine;
    };
#ifdef _WIN32
    // taskkill takes the image name as it stands; it is the system folder's, by its whole path.
    const char* root = std::getenv("SystemRoot");
    ASSERT_NE(root, nullptr);
    std::string taskkill = std::string(root) + "\\System32\\taskkill.exe";
    const std::string program = defaultKillCommand().program;
    ASSERT_TRUE(program.size() == taskkill.size() &&
                std::equal(program.begin(), program.end(), taskkill.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        << program;
    taskkill = program;  // the folder's spelling as Windows gives it
    const Case cases[] = {
        {"adb.exe", {taskkill, "/IM", "adb.exe", "/F"}},
        {"kavori.exe", {taskkill, "/IM", "kavori.exe", "/F"}},
        {"a very long image name.exe", {taskkill, "/IM", "a very long image name.exe", "/F"}},
    };
#else
    // pkill reads a pattern matched against the kernel's 15-byte process name.
    const std::string uid = std::to_string(::getuid());
    const Case cases[] = {
        {"adb", {"pkill", "-KILL", "-x", "-U", uid, "adb"}},
        {"kavori", {"pkill", "-KILL", "-x", "-U", uid, "kavori"}},
        {"a.b+c", {"pkill", "-KILL", "-x", "-U", uid, "a\\.b\\+c"}},
        {"a-very-long-image-name", {"pkill", "-KILL", "-x", "-U", uid, "a-very-long-ima"}},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imageName);
        RecordingRunner runner;
        endProcessesByImageName(runner, defaultKillCommand(), c.imageName, kLong);
        ASSERT_EQ(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0], c.commandLine);
        EXPECT_EQ(runner.outputs[0], ChildOutput::Discard);
    }
}

TEST(KillCommand, EmptyImageNameRunsNothing) {
    RecordingRunner runner;
    endProcessesByImageName(runner, defaultKillCommand(), "", kLong);
    EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace kavori
