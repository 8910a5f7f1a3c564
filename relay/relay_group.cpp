#include "relay/relay_group.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/diagnostics.h"
#include "base/threads.h"
#include "net/socket.h"
#include "relay/connection_pump.h"
#include "relay/free_port.h"
#include "relay/peer_check.h"

namespace kavori {
namespace {

constexpr int kListenBacklog = 5;
constexpr auto kServeWait = std::chrono::milliseconds(1000);
constexpr auto kExhaustedPause = std::chrono::milliseconds(100);
// More draws than there are ports: past this, every port of the address is taken.
constexpr int kMaxPortDraws = 65536;
// While a group sets up, it takes the connections waiting on its listeners after every few
// records: each look waits on every listener opened so far.
constexpr std::size_t kRecordsBetweenServes = 8;

// One listener of the group and its relay as registered, which says the phone it leads to.
struct ListenerEntry {
    Socket listener;
    RelayEndpoint relay;
};

// One running group. Used by the group's thread alone; its listeners close with it.
class RelayGroup {
  public:
    RelayGroup(std::string localHost, Clock& clock, const RelayHooks& hooks,
               const RelaySeams& seams)
        : m_localHost(std::move(localHost)), m_clock(clock), m_hooks(hooks), m_seams(seams) {}

    // Sets up every record in order; false when one fails (the caller then drops the group).
    // After every kRecordsBetweenServes records it takes the connections already waiting on the
    // listeners opened so far: adb connects a record's relay as soon as it is queued, not once
    // the whole group is up.
    bool setUp(const std::vector<std::optional<RentalRecord>>& records) {
        bool serving = true;
        for (std::size_t index = 0; index < records.size(); ++index) {
            if (!setUpRecord(index, records[index])) {
                return false;
            }
            m_handles.push_back(m_listeners.back().listener.get());
            if (serving && (index % kRecordsBetweenServes == kRecordsBetweenServes - 1 ||
                            index + 1 == records.size())) {
                serving = serveWaiting(std::chrono::milliseconds(0));
            }
        }
        return true;
    }

    // Serves the listeners until the wait or an accept fails.
    void serve() {
        while (serveWaiting(kServeWait)) {
        }
    }

  private:
    // Accepts what waits on the listeners within `wait`; false when serving must end.
    bool serveWaiting(std::chrono::milliseconds wait) {
        for (std::size_t index : waitReadable(m_handles, wait)) {
            if (!acceptOne(m_listeners[index])) {
                return false;
            }
        }
        return true;
    }

    // Sets up the record at `index` of the group's records.
    bool setUpRecord(std::size_t index, const std::optional<RentalRecord>& parsed) {
        if (!parsed) {
            return false;
        }
        int port = 0;
        std::string whyNotKept;
        std::optional<Socket> kept;
        if (m_hooks.keptPort) {
            if (const std::optional<int> wanted = m_hooks.keptPort(*parsed)) {
                try {
                    kept.emplace(openListener(m_localHost, *wanted, kListenBacklog));
                    port = *wanted;
                } catch (const SocketError& error) {
                    whyNotKept = error.addressInUse() ? "in use" : error.what();
                }
            }
        }
        Socket listener = kept ? std::move(*kept) : listenOnFreePort(port);
        if (m_hooks.portTaken) {
            m_hooks.portTaken(*parsed, m_localHost, port, whyNotKept);
        }
        const RelayEndpoint relay{index, m_localHost + ":" + std::to_string(port),
                                  parsed->remoteHost, parsed->remotePort};
        m_listeners.push_back({std::move(listener), relay});

        if (m_hooks.registerEndpoint) {
            m_hooks.registerEndpoint(relay);
        }
        writeDiagnostic(relay.endpoint + "  -  " + parsed->remoteEndpoint());
        if (m_hooks.connectAdb) {
            m_hooks.connectAdb(relay);  // queued: the group never waits for adb
        }
        if (m_hooks.appendRow) {
            m_hooks.appendRow(parsed->name, relay.endpoint, parsed->expiry, parsed->status);
        }
        return true;
    }

    // The probe checks the loopback address while the listener binds the own address, which may
    // differ (127.0.1.1, a network address): a port found taken there is drawn again. So is an
    // emulator port from a drawPort seam (the probe never gives one); any other port that cannot
    // be bound fails the record.
    Socket listenOnFreePort(int& port) {
        int emulator = 0;  // emulator ports drawn in a row
        for (int draw = 1;; ++draw) {
            port = m_seams.drawPort
                       ? m_seams.drawPort()
                       : findFreePort(m_hooks.freshPorts ? m_hooks.freshPorts : m_seams.portSource);
            if (isEmulatorPort(port)) {
                if (++emulator >= kMaxFailedPortDraws) {
                    throw SocketError("listen on " + m_localHost + ": " + std::to_string(emulator) +
                                          " draws in a row gave only emulator ports",
                                      0);
                }
                continue;
            }
            emulator = 0;
            try {
                return openListener(m_localHost, port, kListenBacklog);
            } catch (const SocketError& error) {
                if (!error.addressInUse() || draw >= kMaxPortDraws) {
                    throw;
                }
            }
        }
    }

    // Takes one connection from `entry`; false when serving must end.
    bool acceptOne(const ListenerEntry& entry) {
        Accepted accepted = acceptConnection(entry.listener);
        if (!accepted.socket.valid()) {
            switch (classifyAcceptError(accepted.error)) {
                case AcceptFailure::SkipConnection:
                    return true;
                case AcceptFailure::PauseThenContinue:
                    m_clock.sleepFor(kExhaustedPause);
                    return true;
                case AcceptFailure::EndServing:
                    return false;
            }
        }
        const std::string peer = peerText(accepted.peerAddress, accepted.peerPort);
        const bool allowed = m_seams.peerAllowed
                                 ? m_seams.peerAllowed(accepted.peerAddress, m_localHost)
                                 : isLocalPeer(accepted.peerAddress, m_localHost);
        if (!allowed) {
            writeDiagnostic("Refused connection from " + peer);
            return true;
        }
        writeDiagnostic("New connection from " + peer);
        // std::function needs a copyable body: the connection travels in a shared holder.
        auto client = std::make_shared<Socket>(std::move(accepted.socket));
        const std::string host = entry.relay.remoteHost;
        const int port = entry.relay.remotePort;
        // Copies: the handler may outlive the group, and with it the caller's seams and hooks.
        const PairSeams pairSeams = m_seams.pair;
        PhoneFailure phoneFailed;
        if (m_hooks.phoneFailed) {
            phoneFailed = [report = m_hooks.phoneFailed, device = entry.relay.endpoint] {
                report(device);
            };
        }
        if (!startDetached("relay-handler", [client, host, port, pairSeams, phoneFailed] {
                handleClient(std::move(*client), host, port, pairSeams, phoneFailed);
            })) {
            client->close();
            writeDiagnostic("Error handling client: could not start a handler thread");
        }
        return true;
    }

    const std::string m_localHost;
    Clock& m_clock;
    const RelayHooks& m_hooks;
    const RelaySeams& m_seams;
    std::vector<ListenerEntry> m_listeners;
    std::vector<NativeSocket> m_handles;  // the listeners' own, in the same order
};

}  // namespace

void runRelayGroup(const std::vector<std::optional<RentalRecord>>& records, HostResolver& resolver,
                   Clock& clock, const RelayHooks& hooks, const RelaySeams& seams) {
    bool reported = false;
    const auto setUpDone = [&](bool ok) {
        if (reported) {
            return;
        }
        reported = true;
        if (hooks.setUpDone) {
            try {
                hooks.setUpDone(ok);
            } catch (...) {
            }
        }
    };
    try {
        const ResolvedAddress own = resolver.ownAddress();
        if (!own.ok) {
            setUpDone(false);
            return;
        }
        if (records.empty()) {
            setUpDone(true);  // nothing to open, and so nothing to serve
            return;
        }
        std::optional<RelayGroup> group(std::in_place, own.address, clock, hooks, seams);
        bool ok = false;
        try {
            ok = group->setUp(records);
        } catch (...) {
        }
        if (!ok) {
            group.reset();  // its listeners close before the report
            setUpDone(false);
            return;
        }
        setUpDone(true);
        group->serve();
    } catch (...) {
        // A failed set-up or serve: the group's listeners are closed with it, and the group
        // writes no line of its own for it.
        setUpDone(false);
    }
}

}  // namespace kavori
