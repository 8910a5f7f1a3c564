#include "relay/connection_pump.h"

#include <memory>
#include <mutex>

#include "base/diagnostics.h"
#include "base/threads.h"

namespace kavori {
namespace {

constexpr std::size_t kChunkSize = 4096;

std::mutex& observerMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: pumps may outlive static teardown
    return *mutex;
}

PairObserver& pairObserver() {
    static auto* observer = new PairObserver;  // guarded by observerMutex()
    return *observer;
}

KeepAlive& keepAliveSettings() {
    static auto* settings = new KeepAlive;  // guarded by observerMutex()
    return *settings;
}

void notifyObserver(const PumpPair& pair) {
    std::lock_guard<std::mutex> lock(observerMutex());
    if (pairObserver()) {
        pairObserver()(pair.client().get(), pair.remote().get());
    }
}

// Starts one direction of `pair` on a thread of its own that shares the pair.
bool startPump(const std::shared_ptr<PumpPair>& pair, bool clientToRemote) {
    return startDetached("relay-pump", [pair, clientToRemote] {
        if (clientToRemote) {
            forwardData(pair->client(), pair->remote(), *pair);
        } else {
            forwardData(pair->remote(), pair->client(), *pair);
        }
    });
}

}  // namespace

bool PumpPair::end() noexcept {
    if (m_ended.exchange(true)) {
        return false;
    }
    shutdownBoth(m_client);
    shutdownBoth(m_remote);
    return true;
}

void forwardData(const Socket& source, const Socket& destination, PumpPair& pair) {
    char buffer[kChunkSize];
    try {
        for (;;) {
            const std::size_t got = receiveSome(source, buffer, sizeof buffer);
            if (got == 0) {
                break;
            }
            // With Nagle off every write leaves as a segment of its own. When a full chunk was read
            // and more bytes already wait behind it, the next write follows at once: let the system
            // join them. A short read, like any request of adb's, goes out at once.
            const bool more = got == sizeof buffer && pendingBytes(source) > 0;
            sendAll(destination, buffer, got, more);
        }
    } catch (const std::exception& error) {
        if (!pair.ended()) {
            writeDiagnostic(std::string("Error in forwarding data: ") + error.what());
        }
    }
    pair.end();
}

void handleClient(Socket client, const std::string& remoteHost, int remotePort) {
    try {
        const KeepAlive keepAlive = pairKeepAlive();
        setNoDelay(client);
        setKeepAlive(client, keepAlive);
        Socket remote = connectTcp(remoteHost, remotePort);
        setNoDelay(remote);
        setKeepAlive(remote, keepAlive);
        auto pair = std::make_shared<PumpPair>(std::move(client), std::move(remote));
        notifyObserver(*pair);
        if (!startPump(pair, true)) {
            throw SocketError("could not start a pump thread", 0);
        }
        if (!startPump(pair, false)) {
            writeDiagnostic("Error handling client: could not start a pump thread");
            pair->end();
        }
    } catch (const std::exception& error) {
        writeDiagnostic(std::string("Error handling client: ") + error.what());
    }
}

KeepAlive pairKeepAlive() {
    std::lock_guard<std::mutex> lock(observerMutex());
    return keepAliveSettings();
}

void setPairKeepAlive(const KeepAlive& settings) {
    std::lock_guard<std::mutex> lock(observerMutex());
    keepAliveSettings() = settings;
}

void setPairObserver(PairObserver observer) {
    std::lock_guard<std::mutex> lock(observerMutex());
    pairObserver() = std::move(observer);
}

}  // namespace kavori
