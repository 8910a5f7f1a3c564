#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "net/socket.h"

namespace kavori::testing {

// The next connection to `listener`, or an empty socket when none comes within `timeout`.
Socket acceptWithin(const Socket& listener,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Exactly `size` bytes, or fewer when the connection ends or `timeout` passes first.
std::string readBytes(const Socket& socket, std::size_t size,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Whether the other side ends the connection within `timeout` (bytes before the end are dropped).
bool endsWithin(const Socket& socket,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

void send(const Socket& socket, const std::string& bytes);

// A host-protocol server played by the test on a loopback port of its own: it accepts the
// client's connections and checks each request before the test answers it (or does not).
class ScriptedServer {
  public:
    ScriptedServer();

    int port() const { return m_port; }
    // Closes the listener: connects are refused until listen().
    void close() { m_listener.close(); }
    // Listens on the same port again.
    void listen();

    // Takes the next connection and checks it asks `service`; empty when it does not come.
    Socket expectRequest(const std::string& service);
    // Takes the next connection and reads its request: the connection and the service it asks
    // ("host:version"); an empty socket and text when no connection or no whole request comes.
    std::pair<Socket, std::string> nextRequest();
    // Answers host:version with `reply` and ends that connection, as adb does.
    void serveVersion(const std::string& reply);
    // Takes host:track-devices and answers OKAY; the test then writes the frames.
    Socket serveTracking();
    // Whether a connection arrives within `timeout` (used to see that none does).
    bool connectionWithin(std::chrono::milliseconds timeout) const;

  private:
    Socket m_listener;
    int m_port;
};

}  // namespace kavori::testing
