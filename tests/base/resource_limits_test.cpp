// The malloc arena cap, as glibc itself reports its arenas (malloc_info), in a child process of
// its own so that no arena the test program made earlier counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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

}  // namespace
}  // namespace kavori
