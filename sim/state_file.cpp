/*
 * Builds the JSON description of a running simulator, and replaces files so that a reader cannot
 * meet a half-written one. The document is assembled in memory from ports and models, with small
 * helpers forming its addresses and names. The writer knows nothing of that content and takes any
 * text.
 */
#include "sim/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/unique_fd.h"

namespace kavori::sim {
namespace {

[[noreturn]] void failWith(const std::string& what, const std::string& temporary) {
    // Copied first, because unlink may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw std::runtime_error(what + ": " + reason);
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    // Opened for the owner alone, so that other users cannot read it before the requested mode is
    // set.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    }
    // Unlike the mode given to open, fchmod's is not cut down by the umask.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        failWith("cannot set the permissions of " + temporary, temporary);
    }
    // The close comes before the rename because a delayed write error may show only there, and
    // path must stay untouched then.
    if (!writeAll(fd.get(), content) || fd.close() != 0) {
        failWith("cannot write " + temporary, temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        failWith("cannot rename " + temporary + " to " + path, temporary);
    }
}

std::string phoneSerialName(int index) {
    return "kavori_" + std::to_string(index);
}

std::string baseUrlFor(int httpPort) {
    return "http://127.0.0.1:" + std::to_string(httpPort) + "/";
}

std::string loopbackEndpoint(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

Json stateDocument(int pid, int httpPort, const std::vector<int>& phonePorts,
                   const std::vector<std::string>& models) {
    Json phones = Json::array();
    for (std::size_t i = 0; i < phonePorts.size(); ++i) {
        const int index = static_cast<int>(i);
        // A phone's position in phonePorts is its index, so models must follow the same order.
        phones.push_back({{"index", index},
                          {"endpoint", loopbackEndpoint(phonePorts[i])},
                          {"port", phonePorts[i]},
                          {"serial_name", phoneSerialName(index)},
                          {"model", i < models.size() ? models[i] : defaultPhoneModel(index)}});
    }
    return Json{{"pid", pid},
                {"http_port", httpPort},
                {"base_url", baseUrlFor(httpPort)},
                {"phones", phones}};
}

}  // namespace kavori::sim
