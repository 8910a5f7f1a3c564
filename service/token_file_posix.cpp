// The token file's bytes through POSIX: open, fstat and read.
#include "service/token_file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavori {
namespace {

std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() { ::close(fd); }
};

}  // namespace

TokenFileBytes readTokenFileBytes(const std::string& path) {
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer. The handle is
    // checked before anything is read, so a FIFO or device is never read from.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return TokenFileBytes::failed(
            error == ENOENT ? TokenFileFailure::Missing : TokenFileFailure::Unreadable,
            systemErrorText(error));
    }
    const DescriptorCloser closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return TokenFileBytes::failed(TokenFileFailure::Unreadable, systemErrorText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return TokenFileBytes::failed(TokenFileFailure::NotRegularFile);
    }
    if (status.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
        return TokenFileBytes::failed(TokenFileFailure::TooLarge);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    TokenFileBytes file;
    file.bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return TokenFileBytes::failed(TokenFileFailure::Unreadable, systemErrorText(errno));
        }
        if (count == 0) {
            return file;
        }
        file.bytes.append(buffer, static_cast<std::size_t>(count));
        // The file may grow while it is read.
        if (file.bytes.size() > kMaxTokenFileBytes) {
            return TokenFileBytes::failed(TokenFileFailure::TooLarge);
        }
    }
}

}  // namespace kavori
