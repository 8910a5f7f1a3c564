#include "relay/connection_pump.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "relay/relay_traffic.h"

namespace kavori {
namespace {

constexpr std::size_t kChunkSize = 4096;

// The process's relay figures (relayTraffic()).
std::atomic<std::uint64_t> g_pairsOpen{0};
std::atomic<std::uint64_t> g_pairsJoined{0};
std::atomic<std::uint64_t> g_bytesToPhone{0};
std::atomic<std::uint64_t> g_bytesFromPhone{0};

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

// Turns Nagle's algorithm off and keep-alive on for one connection of a pair. Neither is needed
// to carry the bytes, so a failure adds "without <option> on the <side> connection (<error>)" to
// `missing` and the connection goes on without that option.
void setPairOptions(const Socket& connection, const char* side, const KeepAlive& keepAlive,
                    const SocketOptionSetter& setOption, std::vector<std::string>& missing) {
    const auto note = [&](const char* option, const SocketError& error) {
        missing.push_back(std::string("without ") + option + " on the " + side + " connection (" +
                          error.what() + ")");
    };
    try {
        setNoDelay(connection, setOption);
    } catch (const SocketError& error) {
        note("TCP_NODELAY", error);
    }
    try {
        setKeepAlive(connection, keepAlive, setOption);
    } catch (const SocketError& error) {
        note("TCP keep-alive", error);
    }
}

std::string missingOptionsLine(const std::string& remoteHost, int remotePort,
                               const std::vector<std::string>& missing) {
    std::string line = "Pair to " + remoteHost + ":" + std::to_string(remotePort) + " goes on ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        line += (i == 0 ? "" : "; ") + missing[i];
    }
    return line;
}

// Reports a phone-side failure; an exception from the report is dropped: the pair's end does not
// depend on it.
void reportPhoneFailure(const PhoneFailure& phoneFailed) noexcept {
    if (!phoneFailed) {
        return;
    }
    try {
        phoneFailed();
    } catch (...) {
    }
}

}  // namespace

PumpPair::PumpPair(Socket client, Socket remote, PhoneFailure phoneFailed)
    : m_client(std::move(client)),
      m_remote(std::move(remote)),
      m_phoneFailed(std::move(phoneFailed)) {
    g_pairsOpen.fetch_add(1, std::memory_order_relaxed);
    g_pairsJoined.fetch_add(1, std::memory_order_relaxed);
}

PumpPair::~PumpPair() {
    g_pairsOpen.fetch_sub(1, std::memory_order_relaxed);
}

RelayTraffic relayTraffic() {
    RelayTraffic traffic;
    traffic.pairsOpen = g_pairsOpen.load(std::memory_order_relaxed);
    traffic.pairsJoined = g_pairsJoined.load(std::memory_order_relaxed);
    traffic.bytesToPhone = g_bytesToPhone.load(std::memory_order_relaxed);
    traffic.bytesFromPhone = g_bytesFromPhone.load(std::memory_order_relaxed);
    return traffic;
}

bool PumpPair::end() noexcept {
    if (m_ended.exchange(true)) {
        return false;
    }
    shutdownBoth(m_client);
    shutdownBoth(m_remote);
    return true;
}

void PumpPair::endBecauseOf(Side side) noexcept {
    if (end() && side == Side::Remote) {
        reportPhoneFailure(m_phoneFailed);
    }
}

void forwardData(const Socket& source, const Socket& destination, PumpPair& pair) {
    char buffer[kChunkSize];
    // The side that stops this direction: the source, unless a write fails.
    const Socket* stopper = &source;
    std::atomic<std::uint64_t>& carried =
        pair.sideOf(source) == PumpPair::Side::Remote ? g_bytesFromPhone : g_bytesToPhone;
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
            stopper = &destination;
            sendAll(destination, buffer, got, more);
            carried.fetch_add(got, std::memory_order_relaxed);
            stopper = &source;
        }
    } catch (const std::exception& error) {
        if (!pair.ended()) {
            writeDiagnostic(std::string("Error in forwarding data: ") + error.what());
        }
    }
    pair.endBecauseOf(pair.sideOf(*stopper));
}

void handleClient(Socket client, const std::string& remoteHost, int remotePort,
                  const PairSeams& seams, PhoneFailure phoneFailed) {
    try {
        const SocketOptionSetter setOption =
            seams.setOption ? seams.setOption : SocketOptionSetter(setSocketOption);
        std::vector<std::string> missing;
        setPairOptions(client, "client", seams.keepAlive, setOption, missing);
        Socket remote;
        try {
            remote = connectTcp(remoteHost, remotePort);
        } catch (const SocketError& error) {
            writeDiagnostic(std::string("Error handling client: ") + error.what());
            client.close();
            reportPhoneFailure(phoneFailed);
            return;
        }
        setPairOptions(remote, "phone", seams.keepAlive, setOption, missing);
        auto pair = std::make_shared<PumpPair>(std::move(client), std::move(remote),
                                               std::move(phoneFailed));
        if (!missing.empty()) {
            writeDiagnostic(missingOptionsLine(remoteHost, remotePort, missing));
        }
        if (seams.observePair) {
            seams.observePair(pair->client().get(), pair->remote().get());
        }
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

}  // namespace kavori
