#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kavori::sim {

// Owns one raw descriptor from the moment it exists and closes it exactly once: when the handle is
// destroyed, reset or assigned over. Move-only; a moved-from handle holds nothing. release() hands
// the descriptor back without closing it. Not synchronised: one owner at a time.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

    // Gives the descriptor up without closing it; the handle then holds nothing.
    int release() noexcept { return std::exchange(m_fd, -1); }

    // Closes what the handle holds (if anything) and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

    // Closes now and returns close()'s own result (0, or -1 with errno set): for files whose
    // last write may only fail there. Holding nothing gives 0.
    int close() noexcept {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

  private:
    int m_fd = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. False when a
// write fails (errno tells why) or writes nothing; some of the bytes may have been written then.
inline bool writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kavori::sim
