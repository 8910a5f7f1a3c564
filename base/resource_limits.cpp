#include "base/resource_limits.h"

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fstream>
#include <stdexcept>
#include <string>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavori {

long raiseOpenFileLimit() {
#ifdef _WIN32
    return -1;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<long>(limit.rlim_cur);
#endif
}

#ifdef __linux__
namespace {

// The descriptor table's size as the kernel reports it ("FDSize:" in /proc/self/status), or -1.
long descriptorTableSize() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("FDSize:", 0) == 0) {
            try {
                return std::stol(line.substr(7));
            } catch (const std::exception&) {
                return -1;
            }
        }
    }
    return -1;
}

}  // namespace
#endif

long reserveDescriptorTable(long limit) {
#ifdef __linux__
    const long wanted = limit < 0 ? kReservedDescriptors : std::min(limit, kReservedDescriptors);
    // A copy of a standard stream at the highest descriptor wanted makes the kernel size the
    // table for it; the copy goes again at once, the room stays.
    for (int source = 0; source < 3 && wanted > 1; ++source) {
        const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(wanted - 1));
        if (copy >= 0) {
            ::close(copy);
            break;
        }
    }
    return descriptorTableSize();
#else
    (void)limit;
    return -1;
#endif
}

bool capMallocArenas() {
#if defined(__GLIBC__)
    return mallopt(M_ARENA_MAX, kMallocArenas) == 1;
#else
    return false;
#endif
}

void prepareProcessLimits() {
    capMallocArenas();
    reserveDescriptorTable(raiseOpenFileLimit());
}

}  // namespace kavori
