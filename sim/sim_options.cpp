/*
 * Turns the words of the command line into one SimOptions, and holds the text that describes them.
 * A single pass from left to right splits each option from its value, then matches the name and
 * has the value checked and converted. The first bad word throws SimOptionError, so a caller gets
 * a complete result or none. An option given twice keeps its last value.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <cctype>

namespace kavori::sim {
namespace {

constexpr int kMaxPhones = 10000;
constexpr int kMaxDelayMs = 600000;
constexpr std::uint64_t kMaxRateBps = 1000000000000ULL;

// Checks the characters before converting, so signs, spaces and trailing letters are refused:
// "-1", "+5" and "5x" all throw. At most nine characters reach std::stoi, and 999999999 fits an
// int, so it cannot overflow. Leading zeros count towards the nine: "007" gives 7, "0000000007"
// throws.
int readNumber(const std::string& option, const std::string& text, int min, int max) {
    const bool digits =
        !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    const int value = digits ? std::stoi(text) : -1;
    if (!digits || value < min || value > max) {
        throw SimOptionError("option " + option + " needs a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
                             text + "\"");
    }
    return value;
}

// Works as readNumber does, in 64 bits: thirteen digits reach at most 9999999999999, so
// std::stoull cannot overflow and the limit is checked afterwards. "1000000000000" passes and
// "1000000000001" throws.
std::uint64_t readRate(const std::string& option, const std::string& text) {
    const bool digits =
        !text.empty() && text.size() <= 13 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    const std::uint64_t value = digits ? std::stoull(text) : 0;
    if (!digits || value > kMaxRateBps) {
        throw SimOptionError("option " + option +
                             " needs bits per second as a whole number from 0 (no limit) to " +
                             std::to_string(kMaxRateBps) + ", not \"" + text + "\"");
    }
    return value;
}

// An empty path in SimOptions means that the option was not given, so "--log=" is refused here
// instead of quietly leaving the log off.
void requireText(const std::string& option, const std::string& value) {
    if (value.empty()) {
        throw SimOptionError("option " + option + " needs a file name");
    }
}

}  // namespace

SimOptions parseSimOptions(const std::vector<std::string>& arguments) {
    SimOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        // Parsing goes on after a help request, so a bad option later on the line still throws.
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        std::string value;
        const std::size_t equals = option.find('=');
        // The first "=" divides the word, so a value may contain more of them: "--log=a=b" gives
        // "--log" and "a=b". The value is copied before resize cuts it off.
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        } else if (option == "--port" || option == "--phones" || option == "--scenario" ||
                   option == "--state-file" || option == "--log" ||
                   option == "--write-token-file" || option == "--handshake-delay-ms" ||
                   option == "--link-latency-ms" || option == "--link-rate-bps") {
            // The next argument is the value whatever it looks like: "--log --help" names a file
            // "--help".
            if (i + 1 >= arguments.size()) {
                throw SimOptionError("option " + option + " needs a value");
            }
            value = arguments[++i];
        }
        // A name that takes a separate value must be in the list above as well as in this chain;
        // one found only here would get an empty value from "--name value".
        if (option == "--port") {
            options.port = readNumber(option, value, 0, 65535);
        } else if (option == "--phones") {
            options.phones = readNumber(option, value, 0, kMaxPhones);
        } else if (option == "--scenario") {
            requireText(option, value);
            options.scenarioPath = value;
        } else if (option == "--state-file") {
            requireText(option, value);
            options.stateFilePath = value;
        } else if (option == "--log") {
            requireText(option, value);
            options.logPath = value;
        } else if (option == "--write-token-file") {
            requireText(option, value);
            options.tokenFilePath = value;
        } else if (option == "--handshake-delay-ms") {
            options.handshakeDelay =
                std::chrono::milliseconds(readNumber(option, value, 0, kMaxDelayMs));
        } else if (option == "--link-latency-ms") {
            options.linkLatency =
                std::chrono::milliseconds(readNumber(option, value, 0, kMaxDelayMs));
        } else if (option == "--link-rate-bps") {
            options.linkRateBps = readRate(option, value);
        } else {
            // Here i still points at the option itself, since it moves only for the names listed
            // above, so the message quotes the whole word with any "=value".
            throw SimOptionError("unknown option \"" + arguments[i] + "\"");
        }
    }
    return options;
}

// The raw string is returned as it stands, line breaks included, and ends at the first closing
// parenthesis followed by a quote. The defaults named in it repeat those of SimOptions and must be
// changed together with them.
std::string simHelpText() {
    return R"(Usage: kavori-sim [OPTION]...
A phone-rental service and emulated Android phones on 127.0.0.1, for kavori's tests and demo.

  --port N              port of the rental service (default 8787); the phones listen on the
                        ports after it (N+1, N+2, ...). 0: the kernel picks every port.
  --phones N            number of emulated phones (default 3); a scenario's "phone_count"
                        takes precedence.
  --scenario FILE       scenario (JSON): tokens and their phones, days left, the announcement,
                        reply modes, phone faults (at once or scheduled) and phone links.
                        Re-read whenever it changes on disk.
                        Without it, a demo scenario runs: a token renting three phones, one
                        whose rental ends tomorrow (with at least one phone of its own, so at
                        least four phones run), and an announcement.
  --state-file FILE     once everything listens, write the process id, the service's port and
                        base URL and every phone's endpoint to FILE (JSON, replaced atomically);
                        removed again on a clean stop.
  --log FILE            append every HTTP request (time, method, exact path, headers, raw body
                        in base64, action and token) to FILE, one JSON object per line.
  --write-token-file F  write the scenario's tokens to F as a token file, one per line.
  --handshake-delay-ms N
                        every phone answers adb's CNXN N ms late (default 0).
  --link-latency-ms N   every phone's link adds N ms each way (default 0).
  --link-rate-bps N     every phone's link carries N bits per second each way (default 0: no
                        limit). The scenario's "phone_links" ("*" for every phone, or a
                        phone's index) override these three, field by field.
  -h, --help            show this text.

The service answers POST on any path ending in "/K7_modun/modun_post.php" (form field "t":
api-get-maythue, api-get-ngay or api-get-thongbao; "tokensite": the token) and serves a vendor
page at "/". Each phone speaks adb's device-side protocol: "adb connect 127.0.0.1:PORT", then
"adb shell echo ...", "getprop", "true", "kavori-bulk N" (N bytes, byte i = i % 251) and
"kavori-pushed" (the file bytes received by "adb push" so far); "adb push FILE PATH" works
(the bytes are counted and dropped).
SIGINT or SIGTERM ends it cleanly.
)";
}

}  // namespace kavori::sim
