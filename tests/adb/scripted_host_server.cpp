#include "scripted_host_server.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "adb/adb_host_protocol.h"

namespace kavori::testing {

Socket acceptWithin(const Socket& listener, std::chrono::milliseconds timeout) {
    if (waitReadable({listener.get()}, timeout).empty()) {
        return Socket();
    }
    return std::move(acceptConnection(listener).socket);
}

std::string readBytes(const Socket& socket, std::size_t size, std::chrono::milliseconds timeout) {
    std::string text;
    char buffer[256];
    while (text.size() < size && !waitReadable({socket.get()}, timeout).empty()) {
        const std::size_t received =
            receiveSome(socket, buffer, std::min(sizeof buffer, size - text.size()));
        if (received == 0) {
            break;
        }
        text.append(buffer, received);
    }
    return text;
}

bool endsWithin(const Socket& socket, std::chrono::milliseconds timeout) {
    char buffer[256];
    try {
        while (!waitReadable({socket.get()}, timeout).empty()) {
            if (receiveSome(socket, buffer, sizeof buffer) == 0) {
                return true;
            }
        }
    } catch (const SocketError&) {
        return true;
    }
    return false;
}

void send(const Socket& socket, const std::string& bytes) {
    sendAll(socket, bytes.data(), bytes.size());
}

ScriptedServer::ScriptedServer()
    : m_listener(openListener("127.0.0.1", 0, 8)), m_port(localPort(m_listener)) {}

void ScriptedServer::listen() {
    m_listener = openListener("127.0.0.1", m_port, 8);
}

Socket ScriptedServer::expectRequest(const std::string& service) {
    Socket connection = acceptWithin(m_listener);
    EXPECT_TRUE(connection.valid()) << "no connection asking " << service;
    if (connection.valid()) {
        const std::string request = encodeHostRequest(service);
        EXPECT_EQ(readBytes(connection, request.size()), request);
    }
    return connection;
}

std::pair<Socket, std::string> ScriptedServer::nextRequest() {
    Socket connection = acceptWithin(m_listener);
    if (!connection.valid()) {
        return {};
    }
    // Four hex digits of length, then the service.
    const std::string length = readBytes(connection, 4);
    std::size_t size = 0;
    try {
        size = length.size() == 4 ? std::stoul(length, nullptr, 16) : 0;
    } catch (const std::exception&) {
        return {};
    }
    std::string service = readBytes(connection, size);
    if (size == 0 || service.size() != size) {
        return {};
    }
    return {std::move(connection), std::move(service)};
}

void ScriptedServer::serveVersion(const std::string& reply) {
    send(expectRequest("host:version"), reply);
}

Socket ScriptedServer::serveTracking() {
    Socket connection = expectRequest("host:track-devices");
    send(connection, "OKAY");
    return connection;
}

bool ScriptedServer::connectionWithin(std::chrono::milliseconds timeout) const {
    return !waitReadable({m_listener.get()}, timeout).empty();
}

}  // namespace kavori::testing
