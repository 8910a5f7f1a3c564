/*
 * Binds IPv4 TCP sockets for tests and reports which sockets the system holds.
 * boundLoopbackSocket() has boundSocket() bind port 0 and reads back the kernel's choice;
 * freeLoopbackPort() keeps only that number. tcpSockets() and socketInodesOf() both give inodes as
 * decimal text, so a socket's row can be matched to the process that holds it.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "file_text.h"

namespace kavori::testing {

int boundSocket(const std::string& address, int port, bool shared) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        // inet_pton() leaves errno alone for malformed text, so it is set here to keep the rule
        // that -1 comes with a reason.
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR must be set before bind() to affect it. The chain stops at the first failure,
    // whose errno is saved before close() can overwrite it.
    if (fd < 0 || (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = error;
        return -1;
    }
    return fd;
}

int boundLoopbackSocket(int& port) {
    const int fd = boundSocket("127.0.0.1", 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("bind to a free loopback port: ") +
                                 std::strerror(error));
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Nothing holds the port once this returns; a caller that must keep it needs boundLoopbackSocket()
// instead.
int freeLoopbackPort() {
    int port = 0;
    ::close(boundLoopbackSocket(port));
    return port;
}

// Makes a real connection, so the listener sees a client that leaves without sending anything.
bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

int TcpSocketRow::localPort() const {
    const std::size_t colon = local.rfind(':');
    // The tables write ports in hex: "0100007F:1F90" gives 8080.
    return colon == std::string::npos ? -1 : std::stoi(local.substr(colon + 1), nullptr, 16);
}

std::vector<TcpSocketRow> tcpSockets() {
    std::vector<TcpSocketRow> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(fileText(table));
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            TcpSocketRow row;
            std::string slot, queues, timer, retransmits, uid, timeout;
            // The inode is the tenth field, so the ones between are read only to reach it; a row
            // that ends early fails the stream and is dropped.
            fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >>
                retransmits >> uid >> timeout >> row.inode;
            if (fields) {
                rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

std::set<std::string> socketInodesOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // With the error code, a folder that cannot be opened, as when the process has ended, gives an
    // empty set instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code readError;
        const std::string target = std::filesystem::read_symlink(entry.path(), readError).string();
        if (target.rfind("socket:[", 0) == 0) {
            // Drops the eight characters of "socket:[" and the closing bracket: "socket:[12345]"
            // gives "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

}  // namespace kavori::testing
