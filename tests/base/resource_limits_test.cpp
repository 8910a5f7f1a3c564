// The malloc arena cap, as glibc itself reports its arenas (malloc_info), in a child process of
// its own so that no arena the test program made earlier counts; and the descriptor table made
// room for at once, as the kernel reports its size, in a child whose table has not grown yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/resource_limits.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#define KAVORI_GLIBC_MALLOC 1
#endif
#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kavori {
namespace {

#ifdef KAVORI_GLIBC_MALLOC
// The arenas malloc_info lists now.
int arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int count = 0;
    for (std::size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

// In a child: the arenas there at first, then after 32 threads have each held allocations at
// once; the exit status is the number of arenas the threads added (capped at 100).
int arenasAddedByThreads(bool capped) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (capped && !capMallocArenas()) {
            ::_exit(101);
        }
        const int before = arenas();
        std::vector<std::thread> threads;
        std::vector<void*> held(32);
        std::atomic<int> holding{0};
        for (int i = 0; i < 32; ++i) {
            threads.emplace_back([&, i] {
                held[i] = std::malloc(1000);
                holding.fetch_add(1);
                while (holding.load() < 32) {
                    std::this_thread::yield();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const int added = arenas() - before;
        ::_exit(added < 0 ? 0 : std::min(added, 100));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// With the cap, threads that allocate at once share what is there, up to kMallocArenas arenas;
// without it, glibc gives them arenas of their own (the machine has more than one core).
TEST(MallocArenas, ThreadsShareAtMostTheCappedArenas) {
#ifndef KAVORI_GLIBC_MALLOC
    GTEST_SKIP() << "not glibc's malloc";
#else
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one core: glibc makes few arenas anyway";
    }
    EXPECT_GT(arenasAddedByThreads(false), kMallocArenas) << "the uncapped baseline";
    EXPECT_LE(arenasAddedByThreads(true), kMallocArenas - 1) << "the main arena is one of them";
#endif
}

#ifdef __linux__
// The descriptor table's size ("FDSize:" in /proc/self/status), or -1.
long tableSize() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("FDSize:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

long openDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}
#endif

// In a fresh child, whose table holds what a test program starts with, the table is made room
// for at once, up to the limit asked for or kReservedDescriptors, and no descriptor is left open
// for it.
TEST(DescriptorTable, IsMadeRoomForAtOnceUpToTheReserveOrTheLimit) {
#ifndef __linux__
    GTEST_SKIP() << "the descriptor table is the Linux kernel's";
#else
    struct Case {
        long limit;
        long atLeast;
    };
    for (const Case c :
         {Case{-1, kReservedDescriptors}, Case{4096, 4096}, Case{1L << 20, kReservedDescriptors}}) {
        const pid_t child = ::fork();
        if (child == 0) {
            const long before = tableSize();
            const long open = openDescriptors();
            const long reported = reserveDescriptorTable(c.limit);
            const long after = tableSize();
            int status = 0;
            if (before < 0 || before >= c.atLeast) {
                status = 10;  // already that large: the child shows nothing
            } else if (after < c.atLeast || reported != after) {
                status = 11;
            } else if (c.limit >= 0 && c.limit < kReservedDescriptors && after > 2 * c.limit) {
                status = 12;  // past the limit asked for
            } else if (openDescriptors() != open) {
                status = 13;
            }
            ::_exit(status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 10) {
            GTEST_SKIP() << "this test program's table is already " << c.atLeast << " or more";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "limit " << c.limit
                                          << " (10: grown before, 11: too small or misreported, "
                                             "12: past the limit, 13: a descriptor left open)";
    }
#endif
}

}  // namespace
}  // namespace kavori
