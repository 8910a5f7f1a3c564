#pragma once

#include <string>

namespace kavori {

// Whether a peer may use a relay: only this machine may, that is a peer on the loopback network
// (127.0.0.0/8) or on the relay's own address `localHost`. Both are dotted IPv4 texts; a text
// that is not one is never local. Pure; any thread.
bool isLocalPeer(const std::string& peerAddress, const std::string& localHost);

// A peer as the relay's diagnostic lines show it: ('127.0.0.1', 54321).
std::string peerText(const std::string& address, int port);

}  // namespace kavori
