#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace kavori::testing {

// Sees every open of the files it watches (inotify, IN_OPEN), by any thread of any process. Linux.
class OpenWatch {
  public:
    OpenWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // False when the file cannot be watched.
    bool watch(const std::string& path) {
        const int wd = inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
        if (wd < 0) {
            return false;
        }
        m_paths[wd] = path;
        return true;
    }
    // The watched files opened since the last call, in the order seen (a file once per open).
    std::vector<std::string> opened() {
        std::vector<std::string> files;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                return files;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) {
                    files.push_back(m_paths[event->wd]);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int m_fd;
    std::map<int, std::string> m_paths;
};

}  // namespace kavori::testing
