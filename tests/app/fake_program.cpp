#include "fake_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "diagnostic_capture.h"

namespace kavori::testing {
namespace {

// Inside single quotes the shell takes all but the quote itself literally, so a quote closes, adds
// an escaped one and reopens: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The folders makeTempFolder made, removed once the test program's tests have run (its main ends
// through _Exit, so no static destructor would).
class TempFolders final : public ::testing::Environment {
  public:
    static TempFolders& made() {
        static TempFolders* const folders = [] {
            auto* registered = new TempFolders;  // gtest owns it
            ::testing::AddGlobalTestEnvironment(registered);
            return registered;
        }();
        return *folders;
    }
    void add(const std::string& folder) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_folders.push_back(folder);
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& folder : m_folders) {
            std::error_code ignored;  // a child still writing there: what is left stays
            std::filesystem::remove_all(folder, ignored);
        }
        m_folders.clear();
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_folders;
};

// Registered before main runs the tests.
[[maybe_unused]] const TempFolders& kTempFolders = TempFolders::made();

}  // namespace

std::string makeTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    TempFolders::made().add(pattern);
    return pattern;
}

FakeProgram::FakeProgram(const std::string& folder, const std::string& name)
    : m_folder(folder),
      m_path(folder + "/" + name),
      m_log(folder + "/" + name + ".runs"),
      m_releaseFile(folder + "/" + name + ".release") {
    std::string command = "mkdir -p " + shellQuote(folder);
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot create " + folder);
    }
    writeScript();
}

void FakeProgram::setOutput(const std::string& firstArgument, const std::string& output) {
    m_outputs.emplace_back(firstArgument, output);
    writeScript();
}

void FakeProgram::holdRunsOf(const std::string& firstArgument) {
    m_held.push_back(firstArgument);
    writeScript();
}

void FakeProgram::release() {
    // The file stays, so later runs of held arguments pass straight through as well.
    std::ofstream(m_releaseFile).put('\n');
}

// Each run appends one record: its arguments, each followed by a 0x1f unit separator, then a
// 0x1e record separator, in one write so that records of concurrent runs never interleave.
// printf %s keeps every byte as it was given.
void FakeProgram::writeScript() const {
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "record=$(printf '%s\\037' \"$@\"; printf '\\036')\n"
           << "printf '%s' \"$record\" >> " << shellQuote(m_log) << "\n";
    for (const auto& [argument, output] : m_outputs) {
        const std::string file =
            m_path + ".out." + std::to_string(std::hash<std::string>{}(argument));
        std::ofstream(file, std::ios::binary) << output;
        script << "if [ \"$1\" = " << shellQuote(argument) << " ]; then cat " << shellQuote(file)
               << "; fi\n";
    }
    for (const std::string& argument : m_held) {
        // Held until released, or until its folder is gone with the test that made it.
        script << "if [ \"$1\" = " << shellQuote(argument) << " ]; then while [ ! -e "
               << shellQuote(m_releaseFile) << " ] && [ -d " << shellQuote(m_folder)
               << " ]; do sleep 0.02; done; fi\n";
    }
    const std::string temp = m_path + ".tmp";
    std::ofstream(temp) << script.str();
    chmod(temp.c_str(), 0755);
    rename(temp.c_str(), m_path.c_str());
}

// A missing log gives no runs, and a record without its 0x1e yet is left out.
std::vector<std::vector<std::string>> FakeProgram::runs() const {
    std::ifstream in(m_log, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> current;
    std::string field;
    for (char c : all) {
        if (c == '\x1f') {
            current.push_back(field);
            field.clear();
        } else if (c == '\x1e') {
            // A run with "start-server" as its sole argument is dropped, so counts and positions
            // cover the other commands only.
            if (current != std::vector<std::string>{"start-server"}) {
                runs.push_back(current);
            }
            current.clear();
        } else {
            field.push_back(c);
        }
    }
    return runs;
}

bool FakeProgram::waitForRuns(size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return runs().size() >= count; }, timeout);
}

}  // namespace kavori::testing
