#pragma once

#include <unistd.h>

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

}  // namespace kavori::sim
