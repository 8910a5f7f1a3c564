#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/plain_write.h"
#include "cli/standard_streams.h"

namespace kavori::cli {

void openClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one, as those below it are open by now.
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::close(opened);  // cannot happen, but never leave a stray descriptor
            }
        }
    }
}

bool writeStandardOutput(std::string_view bytes) {
    return writeWhole(1, bytes);
}

bool writeStandardError(std::string_view bytes) {
    return writeWhole(2, bytes);
}

void failWritesToClosedOutput() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kavori::cli
