#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "net/socket.h"
#include "net/socket_options.h"

namespace kavori {

// Called once when a pair's phone side failed (see handleClient), on the thread that saw it.
using PhoneFailure = std::function<void()>;

// One joined pair: the client connection (accepted by a relay listener, adb's side) and the
// remote connection (to the phone). Shared by the two pumps (and, until it returns, the handler):
// the last owner's release closes both connections, so each is closed exactly once, after both
// pumps have stopped. There is no half-close: whoever ends the pair shuts both connections down in
// both directions, which wakes the other pump at its next (or current) read or write.
class PumpPair {
  public:
    // The two connections of a pair.
    enum class Side { Client, Remote };

    // Counted in relayTraffic() as open from here to its destruction.
    PumpPair(Socket client, Socket remote, PhoneFailure phoneFailed = PhoneFailure());
    ~PumpPair();
    PumpPair(const PumpPair&) = delete;
    PumpPair& operator=(const PumpPair&) = delete;

    const Socket& client() const { return m_client; }
    const Socket& remote() const { return m_remote; }
    // Which connection `socket` is (the remote one only for remote() itself).
    Side sideOf(const Socket& socket) const {
        return &socket == &m_remote ? Side::Remote : Side::Client;
    }

    // Shuts both connections down both ways. Any thread; never throws. Returns true for the call
    // that ended the pair, false when it had already been ended.
    bool end() noexcept;
    // Ends the pair because `side` ended or failed: as end(), and when this call ended the pair
    // and `side` is the phone's (Remote), then calls the pair's PhoneFailure (an exception from it
    // is dropped). So the phone's failure is reported at most once, and never once the client's
    // side has ended the pair. Any thread; never throws.
    void endBecauseOf(Side side) noexcept;
    bool ended() const { return m_ended.load(); }

  private:
    Socket m_client;
    Socket m_remote;
    const PhoneFailure m_phoneFailed;
    std::atomic<bool> m_ended{false};
};

// Copies bytes from `source` to `destination` until either ends: reads of at most 4096 bytes,
// each chunk written whole before the next read. Stops when the read gives no bytes (the peer
// closed, or the pair was shut down) or a read or write fails; a failure writes the line
// "Error in forwarding data: " and the error's text, unless the pair had already been ended by
// the other direction. On stopping, for whatever reason, it ends the whole pair, naming the side
// that stopped it (endBecauseOf): the source for the end of its stream or a failed read, the
// destination for a failed write. Every byte written is counted in relayTraffic(). Blocks for the
// life of that direction; runs on a pump thread of its own. Never throws.
void forwardData(const Socket& source, const Socket& destination, PumpPair& pair);

// Called on the handler thread for a pair once both connections are set up and before its pumps
// start, with the pair's client and remote sockets (open for the whole call). Handler threads of
// several pairs may call it at once.
using PairObserver = std::function<void(NativeSocket client, NativeSocket remote)>;

// What a pair is set up with. The defaults are the tool's own; tests set their own, as they set
// a relay group's hooks.
struct PairSeams {
    // Sets the options of both connections (setNoDelay, setKeepAlive); empty: setSocketOption.
    SocketOptionSetter setOption;
    // The keep-alive settings of both connections: by default about a minute idle, then a probe
    // every 10 s, 6 probes.
    KeepAlive keepAlive;
    // Sees every pair before its pumps start; empty: nothing does.
    PairObserver observePair;
};

// Joins an accepted connection to the phone at `remoteHost` (dotted address or name, resolved
// now) and `remotePort`: connects (blocking, the system's connect time-out), turns Nagle's
// algorithm off and TCP keep-alive on (seams.keepAlive) on both connections, so that a path that
// vanishes without a reset ends its pair within about two minutes, and starts two pump threads,
// client to remote first, then remote to client. Returns as soon as both are started; the pumps
// then own the pair.
// Those two options are wanted, not needed: when either cannot be set on either connection, the
// pair goes on without it, and one line per pair names what is missing and why, e.g.
//   Pair to 10.0.0.7:5555 goes on without TCP keep-alive on the client connection (turn TCP
//   keep-alive on: Invalid argument)
// (one line; several missing options are joined by "; " in it), written once the phone's
// connection is made and before the pumps start; seams.observePair then sees the pair.
// When anything else fails it writes "Error handling client: " and the error's text and closes the
// client connection and the remote one, if made (when only the second pump cannot start, the pair
// is ended and the running pump closes it). Runs on the handler thread that the relay group
// starts for the connection; never throws.
// `phoneFailed` (when set) is called once when the phone's side failed: on this thread, after the
// line and with the client connection closed, when the connect to the phone fails (refused, timed
// out, unreachable, name not resolved, port out of range); or later on a pump thread, once the
// pair is shut down, when the phone's connection ended the pair (see PumpPair::endBecauseOf). It
// is never called when adb's side ended the pair first. The pair keeps it to its end.
void handleClient(Socket client, const std::string& remoteHost, int remotePort,
                  const PairSeams& seams = PairSeams(), PhoneFailure phoneFailed = PhoneFailure());

}  // namespace kavori
