#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kavori::bench {

// A device in an adb server's list: its state, and when the list frame that first showed it in
// that state arrived.
struct WatchedDevice {
    std::string state;
    std::chrono::steady_clock::time_point since;
};

// Serial -> device, as the server lists them now.
using DeviceMap = std::map<std::string, WatchedDevice>;

// What the watch knows now.
struct WatchedList {
    // When the current tracking connection's server took host:track-devices; nothing while no
    // server answers.
    std::optional<std::chrono::steady_clock::time_point> answeredAt;
    DeviceMap devices;  // empty while no server answers
};

// Follows the device list of the adb server on 127.0.0.1:`port` through host:track-devices on a
// thread of its own (no adb client: it never starts a server). When no server answers, or the
// tracking connection ends, the list is empty and it tries again 20 ms later, so a restarted
// server's list is seen from its first frame.
class DeviceWatch {
  public:
    // Starts the thread and returns. Throws std::runtime_error when it cannot be started.
    explicit DeviceWatch(int port);
    // Ends the thread's connection and lets the thread wind down on its own.
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Blocks until `condition` holds for the list as it is now or after a later frame, or
    // `timeout` has passed; true when it held. `seen` (when given) gets the list it was last
    // checked on. Any thread.
    bool waitUntil(const std::function<bool(const WatchedList&)>& condition,
                   std::chrono::milliseconds timeout, WatchedList* seen = nullptr) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace kavori::bench
