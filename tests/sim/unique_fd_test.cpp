// The simulator's descriptor handle: every descriptor is closed exactly once, whoever ends up
// holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "sim/unique_fd.h"

namespace kavori::sim {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe's two ends; the test owns them raw until a case hands one to a handle.
std::pair<int, int> makePipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    return {ends[0], ends[1]};
}

TEST(UniqueFd, ClosesExactlyOnceWhereverItIsMoved) {
    const auto [a, b] = makePipe();
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        UniqueFd third;
        third = std::move(second);
        third = std::move(third);  // a self-move keeps the descriptor
        EXPECT_TRUE(isOpen(a));
        EXPECT_EQ(third.get(), a);
    }
    EXPECT_FALSE(isOpen(a));

    // Assigning over a handle closes what it held; release() gives up ownership.
    const auto [c, d] = makePipe();
    {
        UniqueFd holder(b);
        holder = UniqueFd(c);
        EXPECT_FALSE(isOpen(b));
        EXPECT_EQ(holder.release(), c);
        EXPECT_FALSE(holder.valid());
    }
    EXPECT_TRUE(isOpen(c));

    // close() reports close()'s own result once, and holding nothing is not an error.
    UniqueFd last(c);
    EXPECT_EQ(last.close(), 0);
    EXPECT_FALSE(isOpen(c));
    EXPECT_EQ(last.close(), 0);
    last.reset(d);
    last.reset();
    EXPECT_FALSE(isOpen(d));
}

// More than a pipe holds, so the writes come back short and the loop must go on; the reader
// thread drains the pipe meanwhile.
TEST(WriteAll, WritesEveryByteThroughShortWritesAndReportsAFailedWrite) {
    const auto [readEnd, writeEnd] = makePipe();
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    std::string got;
    std::thread reader([&got, readEnd = readEnd] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(writeAll(writeEnd, bytes));
    ::close(writeEnd);
    reader.join();
    EXPECT_EQ(got, bytes);

    // A descriptor that cannot be written: false, with the system's reason in errno.
    errno = 0;
    EXPECT_FALSE(writeAll(readEnd, "x"));
    EXPECT_EQ(errno, EBADF);
    ::close(readEnd);
}

}  // namespace
}  // namespace kavori::sim
