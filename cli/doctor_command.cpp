#include "cli/doctor_command.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "adb/adb_commands.h"
#include "adb/adb_host_request.h"
#include "adb/adb_limits.h"
#include "base/clock.h"
#include "base/control_escape.h"
#include "base/deadline.h"
#include "cli/cli_options.h"
#include "cli/exit_codes.h"
#include "cli/phones_command.h"
#include "net/socket.h"
#include "relay/free_port.h"
#include "relay/phone_probe.h"
#include "service/lookup.h"
#include "service/rental_record.h"
#include "service/token_file.h"
#include "service/token_mask.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr auto kServerBound = std::chrono::seconds(3);
constexpr auto kPhoneBound = std::chrono::seconds(5);
constexpr int kPortProbes = 50;

enum class Result { Ok, Warn, Fail };

const char* resultName(Result result) {
    return result == Result::Ok ? "ok" : result == Result::Warn ? "warn" : "fail";
}

// The checks' lines and the status of the first part that failed.
class Checks {
  public:
    explicit Checks(const std::function<void(const CliEvent&)>& report) : m_report(report) {}

    void say(const char* part, Result result, const std::string& text,
             ordered_json details = ordered_json::object()) {
        ordered_json fields = {{"part", part}, {"result", resultName(result)}, {"text", text}};
        for (auto& [name, value] : details.items()) {
            fields[name] = value;
        }
        m_report({"check", std::move(fields)});
    }
    void failed(int status, const char* part) {
        if (m_status == kExitClean) {
            m_status = status;
            m_failedPart = part;
        }
    }
    int status() const { return m_status; }
    const std::string& failedPart() const { return m_failedPart; }

  private:
    const std::function<void(const CliEvent&)>& m_report;
    int m_status = kExitClean;
    std::string m_failedPart;
};

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string millisecondsText(Steady::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

// 1. The token file. Returns its tokens (empty when it failed).
std::vector<std::string> checkTokenFile(const std::string& path, Checks& checks) {
    std::vector<std::string> lines;
    try {
        lines = readTokenLines(path);
    } catch (const TokenFileError& error) {
        checks.say("token_file", Result::Fail, error.what(), {{"file", path}});
        checks.failed(kExitTokenFile, "token_file");
        return {};
    }
    std::vector<std::string> tokens;
    for (const std::string& line : lines) {
        tokens.push_back(tokenOfLine(line));
    }
    const std::size_t nonEmpty = static_cast<std::size_t>(std::count_if(
        tokens.begin(), tokens.end(), [](const std::string& token) { return !token.empty(); }));
    std::string text = path + ": found and readable, " + plural(nonEmpty, "token", "tokens") +
                       " in " + plural(lines.size(), "line", "lines");
    Result result = Result::Ok;
    bool othersRead = false;
#ifdef _WIN32
    text += "; who else may read it is not looked at on Windows";
#else
    struct stat about {};
    if (::stat(path.c_str(), &about) == 0 && (about.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        othersRead = true;
        result = Result::Warn;
        text += "; other users of this machine can read its tokens (chmod 600 \"" + path +
                "\" keeps them to you)";
    } else {
        text += "; only its owner can read it";
    }
#endif
    if (nonEmpty == 0) {
        checks.say("token_file", Result::Fail, path + ": holds no token", {{"file", path}});
        checks.failed(kExitTokenFile, "token_file");
        return {};
    }
    checks.say("token_file", result, text,
               {{"file", path},
                {"tokens", nonEmpty},
                {"lines", lines.size()},
                {"others_can_read", othersRead}});
    return tokens;
}

// 2. The service: one lookup per token line. Returns the first rented phone's record.
std::optional<RentalRecord> checkService(const Environment& env,
                                         const std::vector<std::string>& tokens, Checks& checks) {
    struct Answer {
        std::string token;
        int line;
        const char* outcome;
        std::vector<std::string> phones;
        std::string reason;
    };
    std::vector<Answer> answers;
    std::optional<RentalRecord> first;
    int answered = 0;
    int accepted = 0;
    bool gaveUp = false;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        if (gaveUp) {
            answers.push_back({tokens[index],
                               static_cast<int>(index) + 1,
                               "not asked",
                               {},
                               "the service did not answer the one before"});
            continue;
        }
        const LookupResult result =
            lookUpRentedPhones(*env.http, env.serviceBaseUrl, tokens[index]);
        // A service that does not answer at all would take each token's whole time-out again.
        gaveUp = result.failure == LookupResult::Failure::NoReply;
        Answer answer{tokens[index],
                      static_cast<int>(index) + 1,
                      lookupOutcome(result.kind, result.serviceAnswered()),
                      {},
                      result.failureText};
        if (const auto records = rentalRecordsOf(result)) {
            for (const auto& record : *records) {
                if (record) {
                    answer.phones.push_back(record->name);
                    if (!first) {
                        first = *record;
                    }
                }
            }
        }
        answered += result.serviceAnswered() ? 1 : 0;
        accepted += result.kind != LookupResult::Kind::Sai_Token ? 1 : 0;
        answers.push_back(std::move(answer));
    }
    const std::string count = std::to_string(tokens.size());
    if (answered == 0) {
        checks.say("service", Result::Fail,
                   env.serviceBaseUrl + " could not be asked about any of the " + count +
                       (tokens.size() == 1 ? " token" : " tokens"),
                   {{"url", env.serviceBaseUrl}, {"answered", answered}});
        checks.failed(kExitServiceUnasked, "service");
    } else if (accepted == 0) {
        checks.say("service", Result::Fail,
                   env.serviceBaseUrl + " answered and refused every token",
                   {{"url", env.serviceBaseUrl}, {"answered", answered}});
        checks.failed(kExitAllRefused, "service");
    } else {
        const bool whole = accepted == static_cast<int>(tokens.size());
        checks.say("service", whole ? Result::Ok : Result::Warn,
                   env.serviceBaseUrl + " answered " + std::to_string(answered) + " of " + count +
                       (tokens.size() == 1 ? " token" : " tokens") + " and took " +
                       std::to_string(accepted),
                   {{"url", env.serviceBaseUrl}, {"answered", answered}});
    }
    for (const Answer& answer : answers) {
        std::string text = "token " + maskToken(answer.token) + " (line " +
                           std::to_string(answer.line) + "): " + answer.outcome;
        if (!answer.phones.empty()) {
            text += ", " + plural(answer.phones.size(), "phone", "phones") + ": ";
            for (std::size_t i = 0; i < answer.phones.size(); ++i) {
                text += (i == 0 ? "" : ", ") + answer.phones[i];
            }
        }
        if (!answer.reason.empty()) {
            text += " (" + answer.reason + ")";
        }
        const bool fine =
            std::string(answer.outcome) == "phones" || std::string(answer.outcome) == "none";
        checks.say("service", fine ? Result::Ok : Result::Warn, text,
                   {{"token", maskToken(answer.token)},
                    {"line", answer.line},
                    {"answer", answer.outcome},
                    {"phones", answer.phones}});
    }
    return first;
}

// 3. adb: the program, then the server on the port, asked through the host protocol alone.
void checkAdb(const Environment& env, const DoctorSettings& settings, Checks& checks) {
    const std::string& looked = settings.adbPlacesLooked;
    const ProcessResult version = env.processes->run(
        env.adb.program, {"version"}, ChildOutput::Capture, env.childDeadlines.devices);
    const std::optional<int> clientVersion =
        version.started && !version.timedOut ? adbClientVersion(version.output) : std::nullopt;
    if (!clientVersion) {
        checks.say("adb", Result::Fail,
                   "the adb program " + env.adb.program +
                       (version.started ? " did not say its version"
                                        : " could not be started: " + version.error) +
                       (looked.empty() ? "" : " (looked for it: " + looked + ")"),
                   {{"program", env.adb.program}});
        checks.failed(kExitAdbMissing, "adb");
    } else {
        std::string firstLine = version.output.substr(0, version.output.find('\n'));
        if (!firstLine.empty() && firstLine.back() == '\r') {
            firstLine.pop_back();
        }
        checks.say("adb", Result::Ok, "the adb program " + env.adb.program + ": " + firstLine,
                   {{"program", env.adb.program}, {"version", *clientVersion}});
    }
    const int port = env.adb.firstPort;
    const std::string server = "the adb server on 127.0.0.1:" + std::to_string(port);
    const Deadline until(realClock(), kServerBound);
    const std::optional<HostAnswer> hostVersion = askAdbServer(port, "host:version", until);
    if (!hostVersion || !hostVersion->okay) {
        checks.say("adb", Result::Warn,
                   "no adb server answers on 127.0.0.1:" + std::to_string(port) +
                       " (kavori-cli run starts one there)",
                   {{"adb_port", port}, {"server", false}});
        return;
    }
    int serverVersion = 0;
    try {
        serverVersion = parseHostVersion(hostVersion->text);
    } catch (const HostProtocolError&) {
    }
    const std::optional<HostAnswer> shortListing = askAdbServer(port, "host:devices", until);
    const LongListing longListing = askLongListing(port, until);
    std::size_t devices = 0;
    std::size_t shortBytes = 0;
    if (shortListing && shortListing->okay) {
        shortBytes = shortListing->text.size();
        devices = static_cast<std::size_t>(
            std::count(shortListing->text.begin(), shortListing->text.end(), '\n'));
    }
    Result result = Result::Ok;
    std::string text = server + ": version " + std::to_string(serverVersion) + ", " +
                       plural(devices, "device", "devices") + " (the tool lets one server hold " +
                       std::to_string(env.adb.deviceLimit) + ")";
    if (longListing.read == LongListing::Read::Whole) {
        text += "; its listings take " + std::to_string(shortBytes) + " and " +
                std::to_string(longListing.bytes) + " bytes (devices, devices -l) of the " +
                std::to_string(kAdbListingBytes) + " a client can read";
        const std::size_t largest = std::max(shortBytes, longListing.bytes);
        if (largest * 10 >= kAdbListingBytes * 9 ||
            devices * 10 >= static_cast<std::size_t>(env.adb.deviceLimit) * 9) {
            result = Result::Warn;
            text += ": nearly full";
        }
    } else {
        result = Result::Warn;
        text += longListing.read == LongListing::Read::Corrupt
                    ? "; its long listing (devices -l) is cut short: past what a client can read"
                    : "; its long listing (devices -l) did not come";
    }
    checks.say("adb", result, text,
               {{"adb_port", port},
                {"server", true},
                {"server_version", serverVersion},
                {"devices", devices},
                {"listing_bytes", shortBytes},
                {"long_listing_bytes", longListing.bytes},
                {"long_listing_whole", longListing.read == LongListing::Read::Whole}});
}

// 4. The relay address, and a free port on it. Returns it, or nothing when it failed.
std::optional<std::string> checkRelayAddress(const Environment& env, Checks& checks) {
    const ResolvedAddress own = env.resolver->ownAddress();
    if (!own.ok) {
        checks.say("relay_address", Result::Fail,
                   "the machine's own name does not resolve to an IPv4 address: " + own.error);
        checks.failed(kExitRelayAddress, "relay_address");
        return std::nullopt;
    }
    const bool loopback = isLoopbackAddress(own.address);
    std::optional<int> freePort;
    std::string why;
    for (int probe = 0; probe < kPortProbes && !freePort; ++probe) {
        const int port = drawRandomPort();
        if (!isRelayPort(port)) {
            continue;
        }
        try {
            if (probeBind(own.address, port)) {
                freePort = port;
            }
        } catch (const SocketError& error) {
            why = error.what();
            break;
        }
    }
    const ordered_json details = {{"address", own.address},
                                  {"loopback", loopback},
                                  {"free_port", freePort ? ordered_json(*freePort) : nullptr}};
    if (!freePort) {
        checks.say("relay_address", Result::Fail,
                   "relays would listen on " + own.address + ", where no port could be bound" +
                       (why.empty() ? " in " + std::to_string(kPortProbes) + " tries" : ": " + why),
                   details);
        checks.failed(kExitRelayAddress, "relay_address");
        return std::nullopt;
    }
    checks.say("relay_address", Result::Ok,
               "relays listen on " + own.address + " (the host name's address, " +
                   (loopback ? "a loopback address: only this machine reaches them"
                             : "a LAN address: it changes when the network gives another") +
                   "); port " + std::to_string(*freePort) + " was free there",
               details);
    return own.address;
}

// 5. The first rented phone's remote endpoint.
void checkPhone(const std::optional<RentalRecord>& first, bool serviceTookAToken, Checks& checks) {
    if (!first) {
        checks.say("phone", Result::Warn,
                   serviceTookAToken ? "no phone is rented under these tokens: nothing to reach"
                                     : "not tried: the service named no phone");
        return;
    }
    const Steady::time_point began = Steady::now();
    const bool answers = phoneAnswers(first->remoteHost, first->remotePort, kPhoneBound);
    const Steady::duration took = Steady::now() - began;
    const ordered_json details = {
        {"name", first->name},
        {"remote", first->remoteEndpoint()},
        {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}};
    if (answers) {
        checks.say("phone", Result::Ok,
                   first->name + " at " + first->remoteEndpoint() + " takes a connection (in " +
                       millisecondsText(took) + ")",
                   details);
        return;
    }
    checks.say("phone", Result::Fail,
               first->name + " at " + first->remoteEndpoint() + " takes no connection (tried for " +
                   millisecondsText(took) + ")",
               details);
    checks.failed(kExitNoPhoneAnswers, "phone");
}

}  // namespace

int runDoctorCommand(const Environment& env, const DoctorSettings& settings,
                     const std::function<void(const CliEvent&)>& report) {
    report({"version", {{"text", settings.version}}});
    Checks checks(report);
    const std::vector<std::string> tokens = checkTokenFile(env.tokenFile, checks);
    std::optional<RentalRecord> first;
    bool serviceTookAToken = false;
    if (tokens.empty()) {
        checks.say("service", Result::Warn, "not asked: no token to ask about");
    } else {
        const int before = checks.status();
        first = checkService(env, tokens, checks);
        serviceTookAToken = checks.status() == before;
    }
    checkAdb(env, settings, checks);
    checkRelayAddress(env, checks);
    checkPhone(first, serviceTookAToken, checks);
    report({"doctor",
            {{"status", checks.status()},
             {"failed", checks.failedPart().empty() ? ordered_json(nullptr)
                                                    : ordered_json(checks.failedPart())}}});
    return checks.status();
}

std::string doctorTextLine(const CliEvent& event) {
    if (event.name == "version") {
        return event.fields.value("text", "") + "\n";
    }
    if (event.name == "doctor") {
        const int status = event.fields.value("status", 0);
        if (status == kExitClean) {
            return "every check holds\n";
        }
        return "the first part that failed: " + event.fields.value("failed", "") +
               " (exit status " + std::to_string(status) + ")\n";
    }
    std::string result = event.fields.value("result", "");
    std::string part = event.fields.value("part", "");
    std::replace(part.begin(), part.end(), '_', ' ');
    result.resize(6, ' ');
    part.resize(std::max<std::size_t>(part.size() + 1, 14), ' ');
    // The texts carry the service's names: no control of theirs reaches the console.
    return result + part + escapeControls(event.fields.value("text", "")) + "\n";
}

}  // namespace kavori::cli
