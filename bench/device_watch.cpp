#include "device_watch.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "adb/adb_host_protocol.h"
#include "base/clock.h"
#include "base/threads.h"
#include "net/socket.h"

namespace kavori::bench {

using Steady = std::chrono::steady_clock;

struct DeviceWatch::Shared {
    explicit Shared(int serverPort) : port(serverPort) {}
    const int port;
    SystemClock clock;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    WatchedList list;                 // guarded by mutex
    bool stopped = false;             // guarded by mutex
    std::shared_ptr<Socket> current;  // guarded by mutex: the tracking connection

    void publish(const std::vector<TrackedDevice>& listed) {
        const auto now = Steady::now();
        std::lock_guard<std::mutex> lock(mutex);
        DeviceMap next;
        for (const TrackedDevice& device : listed) {
            const auto old = list.devices.find(device.serial);
            const bool same = old != list.devices.end() && old->second.state == device.state;
            // An unchanged state keeps its old time: "device" first seen at 3 s still reads 3 s in
            // a frame at 5 s. A serial missing from one frame loses its time.
            next[device.serial] = same ? old->second : WatchedDevice{device.state, now};
        }
        list.devices = std::move(next);
        changed.notify_all();
    }

    // One tracking connection, to its end. False once stopped.
    bool follow() {
        auto socket = std::make_shared<Socket>(
            connectTcpWithin("127.0.0.1", port, std::chrono::milliseconds(1000)));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the lock that stores the socket: the destructor either finds it in
            // current or has set stopped before this test.
            if (stopped) {
                return false;
            }
            current = socket;
        }
        const std::string request = encodeHostRequest("host:track-devices");
        sendAll(*socket, request.data(), request.size());
        HostReplyReader reader;
        char buffer[65536];
        for (;;) {
            const std::size_t got = receiveSome(*socket, buffer, sizeof buffer);
            if (got == 0) {
                return true;
            }
            reader.feed(std::string_view(buffer, got));
            while (const auto item = reader.next()) {
                if (item->kind == HostReplyItem::Kind::Fail) {
                    return true;
                }
                // Comes ahead of the first list frame, so answeredAt can be set while devices is
                // still empty.
                if (item->kind == HostReplyItem::Kind::Okay) {
                    std::lock_guard<std::mutex> lock(mutex);
                    list.answeredAt = Steady::now();
                    changed.notify_all();
                }
                if (item->kind == HostReplyItem::Kind::Payload) {
                    publish(parseDeviceList(item->text));
                }
            }
        }
    }

    void run() {
        for (;;) {
            try {
                if (!follow()) {
                    return;
                }
            } catch (const std::exception&) {
                // No server, or the connection failed: the list is empty until one answers.
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                current.reset();
                // Clears the times too, so a device listed again after a reconnect counts as new.
                list = WatchedList();
                changed.notify_all();
                if (stopped) {
                    return;
                }
            }
            clock.sleepFor(std::chrono::milliseconds(20));
        }
    }
};

DeviceWatch::DeviceWatch(int port) : m_shared(std::make_shared<Shared>(port)) {
    auto shared = m_shared;
    if (!startDetached("device-watch", [shared] { shared->run(); })) {
        throw std::runtime_error("cannot start the device watch's thread");
    }
}

DeviceWatch::~DeviceWatch() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stopped = true;
    // Wakes a receive that is blocked; without it the thread would wait for the next frame.
    if (m_shared->current) {
        shutdownBoth(*m_shared->current);
    }
}

bool DeviceWatch::waitUntil(const std::function<bool(const WatchedList&)>& condition,
                            std::chrono::milliseconds timeout, WatchedList* seen) const {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    const bool held =
        m_shared->changed.wait_for(lock, timeout, [&] { return condition(m_shared->list); });
    // Copied before the lock is released, so it is the very list the last check used, also on a
    // timeout.
    if (seen != nullptr) {
        *seen = m_shared->list;
    }
    return held;
}

}  // namespace kavori::bench
