#include "adb/adb_tracker.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "adb/adb_host_request.h"
#include "base/deadline.h"
#include "base/diagnostics.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "net/socket.h"

namespace kavori {

// The state the tracker and its threads share. Every start() begins a new generation; a thread
// acts only while its generation is the live one, so a thread left over from before a stop()
// reports nothing, whenever it wakes.
struct AdbTracker::Shared {
    Shared(int port, std::shared_ptr<Clock> clock, AdbTrackerCallbacks callbacks)
        : port(port), clock(std::move(clock)), callbacks(std::move(callbacks)) {}

    const int port;
    const std::shared_ptr<Clock> clock;
    const AdbTrackerCallbacks callbacks;

    mutable Mutex mutex;
    ConditionVariable callbackEnded;
    ConditionVariable stopped;  // wakes the gathering of lists (gather)
    bool running GUARDED_BY(mutex) = false;
    std::uint64_t generation GUARDED_BY(mutex) = 0;
    const Socket* current GUARDED_BY(mutex) = nullptr;          // the live thread's connection
    std::vector<std::thread::id> inCallback GUARDED_BY(mutex);  // one entry per callback running

    bool liveLocked(std::uint64_t gen) const REQUIRES(mutex) {
        return running && generation == gen;
    }
    bool live(std::uint64_t gen) const EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return liveLocked(gen);
    }

    // Runs `call` unless `gen` is no longer live, with no lock held, and counts it as in progress
    // for stop(). False when it was not run.
    template <typename Call>
    bool report(std::uint64_t gen, const char* what, Call&& call) EXCLUDES(mutex) {
        const auto self = std::this_thread::get_id();
        {
            MutexLock lock(mutex);
            if (!liveLocked(gen)) {
                return false;
            }
            inCallback.push_back(self);
        }
        try {
            call();
        } catch (const std::exception& error) {
            writeDiagnostic(std::string("adb tracker: ") + what +
                            " callback failed: " + error.what());
        } catch (...) {
            writeDiagnostic(std::string("adb tracker: ") + what + " callback failed");
        }
        MutexLock lock(mutex);
        inCallback.erase(std::find(inCallback.begin(), inCallback.end(), self));
        callbackEnded.notify_all();
        return true;
    }

    // Makes `socket` the connection stop() shuts down, while it lives; not when `gen` is no longer
    // live (then the caller drops the socket at once).
    class Registration {
      public:
        Registration(Shared& shared, std::uint64_t gen, const Socket& socket)
            : m_shared(shared), m_socket(socket) {
            MutexLock lock(m_shared.mutex);
            m_registered = socket.valid() && m_shared.liveLocked(gen);
            if (m_registered) {
                m_shared.current = &socket;
            }
        }
        ~Registration() {
            MutexLock lock(m_shared.mutex);
            if (m_shared.current == &m_socket) {
                m_shared.current = nullptr;
            }
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        explicit operator bool() const { return m_registered; }

      private:
        Shared& m_shared;
        const Socket& m_socket;
        bool m_registered = false;
    };

    // How one tracking connection ended.
    enum class Tracked {
        NotTaken,  // no connection, or host:track-devices was not taken: nothing was reported
        Lost,      // it ended or failed after serverAnswered: the caller reports serverLost
        Corrupt,   // a listing cut short came: listCorrupt was reported, not serverLost
        Stopped,   // the generation is no longer live
    };

    void run(std::uint64_t gen);
    std::optional<int> askVersion(std::uint64_t gen);
    // Lets the lists of the next kListGather gather in the connection, in real time whatever the
    // tracker's clock; false once `gen` is no longer live (stop() ends the wait).
    bool gather(std::uint64_t gen) EXCLUDES(mutex);
    // One tracking connection; serverAnswered is reported unless `answered` (it was, and no
    // serverLost since).
    Tracked track(std::uint64_t gen, int version, bool answered);
    // A list cut short was told in a line and no whole list has come since: a server whose list
    // stays too long gets that line once, not once per try (the tracker's own thread alone).
    bool cutShortTold = false;
    // Why `frame` is a listing cut short: one that begins as a device list and ends inside a
    // line; empty when it is not.
    static std::string cutShort(const HostReplyItem& frame);
    // Why bytes that are not a length prefix, after `frame`, make it a listing cut short: when it
    // begins as a device list; empty when they do not (no frame, or one that does not).
    static std::string corruptAfter(const std::optional<HostReplyItem>& frame,
                                    const HostProtocolError& error);
    Socket connect() const;
};

bool AdbTracker::Shared::gather(std::uint64_t gen) {
    MutexLock lock(mutex);
    const Deadline until(realClock(), kListGather);
    while (liveLocked(gen) && !until.passed()) {
        until.wait(stopped, lock);
    }
    return liveLocked(gen);
}

Socket AdbTracker::Shared::connect() const {
    try {
        return connectTcp("127.0.0.1", port);
    } catch (const SocketError&) {
        return Socket();  // no server (on loopback a refusal comes at once)
    }
}

std::optional<int> AdbTracker::Shared::askVersion(std::uint64_t gen) {
    const Socket socket = connect();
    const Registration registration(*this, gen, socket);
    if (!registration) {
        return std::nullopt;
    }
    try {
        // One deadline for the whole exchange, however slowly the server writes.
        const Deadline until(*clock, kReplyTimeout);
        sendRequest(socket, "host:version");
        HostReplyReader reader;
        const auto status = receiveItem(socket, reader, until);
        if (!status || status->kind != HostReplyItem::Kind::Okay) {
            return std::nullopt;
        }
        const auto payload = receiveItem(socket, reader, until);
        if (!payload) {
            return std::nullopt;
        }
        return parseHostVersion(payload->text);
    } catch (const std::exception&) {
        return std::nullopt;  // refused, reset, or not the host protocol: the next try will tell
    }
}

AdbTracker::Shared::Tracked AdbTracker::Shared::track(std::uint64_t gen, int version,
                                                      bool answered) {
    const Socket socket = connect();
    const Registration registration(*this, gen, socket);
    if (!registration) {
        return Tracked::NotTaken;
    }
    HostReplyReader reader;
    try {
        sendRequest(socket, "host:track-devices");
        const auto status = receiveItem(socket, reader, Deadline(*clock, kReplyTimeout));
        if (!status || status->kind != HostReplyItem::Kind::Okay) {
            return Tracked::NotTaken;
        }
    } catch (const std::exception&) {
        return Tracked::NotTaken;
    }
    // On a connection made again after a corrupt list the server never went away: it was told.
    if (!answered && !report(gen, "serverAnswered", [&] {
            if (callbacks.serverAnswered) {
                callbacks.serverAnswered(version);
            }
        })) {
        return Tracked::Stopped;
    }
    // Why the frames stopped being device lists, when it is a listing cut short (see the header).
    std::string corrupt;
    try {
        // No bound: the server writes only when its list changes; stop() wakes this read.
        std::optional<HostReplyItem> frame;
        for (;;) {
            try {
                frame = receiveItem(socket, reader, std::nullopt);
            } catch (const HostProtocolError& error) {
                corrupt = corruptAfter(frame, error);
                throw;
            }
            if (!frame) {
                break;
            }
            corrupt = cutShort(*frame);
            // Lists that came meanwhile: only the newest tells how things stand (a busy server
            // sends one per change, each whole).
            while (corrupt.empty()) {
                std::optional<HostReplyItem> newer;
                try {
                    newer =
                        receiveItem(socket, reader, Deadline(*clock, std::chrono::milliseconds(0)));
                } catch (const HostProtocolError& error) {
                    corrupt = corruptAfter(frame, error);
                    throw;
                }
                if (!newer) {
                    break;
                }
                frame = std::move(newer);
                corrupt = cutShort(*frame);
            }
            if (!corrupt.empty()) {
                break;
            }
            auto devices = parseDeviceList(frame->text);
            cutShortTold = false;
            if (!report(gen, "listChanged",
                        [&] {
                            if (callbacks.listChanged) {
                                callbacks.listChanged(std::move(devices));
                            }
                        }) ||
                !gather(gen)) {
                return Tracked::Stopped;
            }
        }
    } catch (const std::exception&) {
        // the connection failed or the server sent what is not a device list: the server is lost,
        // unless what came is a listing cut short
    }
    if (!corrupt.empty()) {
        if (!cutShortTold) {
            writeDiagnostic("adb tracker: the adb server on port " + std::to_string(port) +
                            " sent a device list cut short (" + corrupt +
                            "), as a list past 65535 bytes is with its 5-hex-digit length: not "
                            "read as a list, and tracking again (said once until a whole list "
                            "comes)");
            cutShortTold = true;
        }
        if (!report(gen, "listCorrupt", [&] {
                if (callbacks.listCorrupt) {
                    callbacks.listCorrupt();
                }
            })) {
            return Tracked::Stopped;
        }
        return Tracked::Corrupt;
    }
    return Tracked::Lost;
}

std::string AdbTracker::Shared::cutShort(const HostReplyItem& frame) {
    const std::string& text = frame.text;
    if (!text.empty() && text.back() != '\n' && beginsAsDeviceList(text)) {
        return "a frame of " + std::to_string(text.size()) + " bytes that ends inside a line";
    }
    return {};
}

std::string AdbTracker::Shared::corruptAfter(const std::optional<HostReplyItem>& frame,
                                             const HostProtocolError& error) {
    if (frame && beginsAsDeviceList(frame->text)) {
        return "a frame of " + std::to_string(frame->text.size()) +
               " bytes followed by bytes that are not a length prefix: " + error.what();
    }
    return {};
}

void AdbTracker::Shared::run(std::uint64_t gen) {
    // serverAnswered was reported for this thread and no serverLost since.
    bool answered = false;
    int answeredVersion = 0;
    int quickTries = 0;  // pauses still kQuickRetryPause since the last loss
    const auto lose = [&] {
        answered = false;
        quickTries = kQuickRetries;
        return report(gen, "serverLost", [&] {
            if (callbacks.serverLost) {
                callbacks.serverLost();
            }
        });
    };
    while (live(gen)) {
        const auto version = askVersion(gen);
        // After a corrupt list the server was not reported lost: when the next try does not find
        // the same server tracking again, it is lost now.
        if (answered && (!version || *version != answeredVersion) && !lose()) {
            return;
        }
        if (version) {
            switch (track(gen, *version, answered)) {
                case Tracked::Stopped:
                    return;
                case Tracked::NotTaken:
                    if (answered && !lose()) {
                        return;
                    }
                    break;
                case Tracked::Lost:
                    if (!lose()) {
                        return;
                    }
                    break;
                case Tracked::Corrupt:
                    answered = true;
                    answeredVersion = *version;
                    break;
            }
        } else {
            report(gen, "noServer", [&] {
                if (callbacks.noServer) {
                    callbacks.noServer();
                }
            });
        }
        if (!live(gen)) {
            return;
        }
        if (quickTries > 0) {
            --quickTries;
            clock->sleepFor(kQuickRetryPause);
        } else {
            clock->sleepFor(kRetryPause);
        }
    }
}

AdbTracker::AdbTracker(int port, std::shared_ptr<Clock> clock, AdbTrackerCallbacks callbacks)
    : m_shared(std::make_shared<Shared>(port, std::move(clock), std::move(callbacks))) {}

AdbTracker::~AdbTracker() {
    stop();
}

bool AdbTracker::start() {
    MutexLock lock(m_shared->mutex);
    if (m_shared->running) {
        return true;
    }
    const std::uint64_t gen = ++m_shared->generation;
    m_shared->running = true;
    auto shared = m_shared;
    if (!startDetached("adb-tracker", [shared, gen] { shared->run(gen); })) {
        m_shared->running = false;
        writeDiagnostic("adb tracker: could not start its thread for the adb server on port " +
                        std::to_string(m_shared->port));
        return false;
    }
    return true;
}

void AdbTracker::stop() {
    MutexLock lock(m_shared->mutex);
    if (m_shared->running) {
        m_shared->running = false;
        ++m_shared->generation;
        if (m_shared->current != nullptr) {
            shutdownBoth(*m_shared->current);
        }
        m_shared->stopped.notify_all();
    }
    // A callback of the calling thread is its own caller: waiting for it would never end.
    const auto self = std::this_thread::get_id();
    const auto other = [&](std::thread::id id) { return id != self; };
    while (std::any_of(m_shared->inCallback.begin(), m_shared->inCallback.end(), other)) {
        m_shared->callbackEnded.wait(lock);
    }
}

bool AdbTracker::running() const {
    MutexLock lock(m_shared->mutex);
    return m_shared->running;
}

}  // namespace kavori
