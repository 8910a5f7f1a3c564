#pragma once

// kavori-cli run as a script starts it: a child process with its own token file, its standard
// output and error in files that the test reads as they grow.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "diagnostic_capture.h"
#include "file_text.h"

namespace kavori::testing {

// A folder of the test's own with a token file in it, removed again at the end.
struct TokenFolder {
    explicit TokenFolder(const std::string& tokens) {
        path = std::filesystem::temp_directory_path() /
               ("kavori-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        std::filesystem::create_directories(path);
        std::ofstream(file()) << tokens;
    }
    ~TokenFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file() const { return (path / "token.txt").string(); }
    std::filesystem::path path;
    static inline int count = 0;
};

// A scenario's phone list: the phones of these indexes.
inline nlohmann::json phonesOf(std::initializer_list<int> indexes) {
    nlohmann::json phones = nlohmann::json::array();
    for (int index : indexes) {
        phones.push_back({{"phone", index}});
    }
    return phones;
}

// `count` tokens "token-0", "token-1", ... of `perToken` phones each, numbered on from one token
// to the next: the scenario's tokens and the token file's lines.
struct ManyTokens {
    ManyTokens(int count, int perToken) {
        for (int t = 0; t < count; ++t) {
            nlohmann::json phones = nlohmann::json::array();
            for (int p = 0; p < perToken; ++p) {
                phones.push_back({{"phone", t * perToken + p}});
            }
            const std::string token = "token-" + std::to_string(t);
            scenario[token] = {{"phones", phones}};
            lines += token + "\n";
        }
    }
    nlohmann::json scenario = nlohmann::json::object();
    std::string lines;
};

// One run of the program. The child is killed, if it still runs, when this ends.
class CliRun {
  public:
    CliRun(const std::vector<std::string>& arguments, const Environment& environment = {}) {
        const int out = ::open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_child = ChildProcess::spawn(arguments, environment, out, err);
        ::close(out);
        ::close(err);
    }

    ChildProcess& process() { return *m_child; }
    std::string out() const { return fileText(outPath()); }
    std::string err() const { return fileText(errPath()); }

    // Every whole line written so far, parsed (a line that is not JSON fails the test).
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) {
                break;  // not whole yet
            }
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    std::vector<nlohmann::json> linesOf(const std::string& event) const {
        std::vector<nlohmann::json> found;
        for (const auto& line : lines()) {
            if (line.value("event", "") == event) {
                found.push_back(line);
            }
        }
        return found;
    }
    // The last state adb was said to list each endpoint in.
    std::map<std::string, std::string> states() const {
        std::map<std::string, std::string> states;
        for (const auto& line : linesOf("adb_state")) {
            states[line["endpoint"]] = line["state"];
        }
        return states;
    }
    // The endpoints of the "phone" lines by the port of the adb server each names.
    std::map<int, std::vector<std::string>> endpointsByServer() const {
        std::map<int, std::vector<std::string>> byServer;
        for (const auto& phone : linesOf("phone")) {
            byServer[phone["adb_port"].get<int>()].push_back(phone["endpoint"]);
        }
        return byServer;
    }
    // Waits until the "phone" lines number `phones` and each of their endpoints was last said
    // to be "device".
    bool waitForPhonesInAdb(std::size_t phones, std::chrono::milliseconds timeout) const {
        return eventually(
            [&] {
                const auto phoneLines = linesOf("phone");
                if (phoneLines.size() != phones) {
                    return false;
                }
                const auto known = states();
                for (const auto& line : phoneLines) {
                    const auto found = known.find(line["endpoint"]);
                    if (found == known.end() || found->second != "device") {
                        return false;
                    }
                }
                return true;
            },
            timeout);
    }

  private:
    std::string outPath() const { return (m_folder.path / "out").string(); }
    std::string errPath() const { return (m_folder.path / "err").string(); }

    TokenFolder m_folder{""};
    std::unique_ptr<ChildProcess> m_child;
};

}  // namespace kavori::testing
