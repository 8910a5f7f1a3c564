/*
 * Appends JSON entries to a log file and supplies two text helpers, base64 and a UTC timestamp.
 * The file is opened once by the constructor and shared by all callers of append, which take turns
 * under the mutex.
 */
#include "sim/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/diagnostics.h"

namespace kavori::sim {

RequestLog::RequestLog(const std::string& path) : m_path(path) {
    m_fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!m_fd.valid()) {
        throw std::runtime_error("cannot open the log " + path + ": " + std::strerror(errno));
    }
}

void RequestLog::append(const Json& entry) {
    std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    // The line is complete, newline included, before the lock is taken, so threads wait for each
    // other's writes but not for each other's formatting.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!writeAll(m_fd.get(), line)) {
        writeDiagnostic("kavori-sim: cannot write to the log " + m_path + ": " +
                        std::strerror(errno));
    }
}

// Three bytes become four characters. A remainder is padded with zero bits on the right: "M" gives
// "TQ==" and "Ma" gives "TWE=". Empty input gives an empty string.
std::string base64Encode(std::string_view bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string isoTimeNow() {
    using namespace std::chrono;
    // The clock is read once, so the seconds and the milliseconds belong to the same instant.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

}  // namespace kavori::sim
