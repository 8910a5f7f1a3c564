// A stand-in for adb.exe on Windows test machines that have no Android platform tools: it takes
// the commands that kavori runs (start-server, connect, disconnect, devices) and forwards each to a
// real adb server on 127.0.0.1 through adb's host protocol, printing what adb itself would print.
// The server's port comes from "-P PORT" before the command, else ANDROID_ADB_SERVER_PORT, as for
// adb (default 5037). The stand-in never starts a server: start-server only checks that one
// answers. "version" needs no server and says the version of Debian's adb, which it stands in for.
//
// The host protocol, per request on a fresh connection:
//   client: "000chost:version"                  (4 lower-case hex digits: the request's length)
//   server: "OKAY" "0004" "0029"                (or "FAIL" + 4 hex digits + a message)
// host:connect:HOST:PORT, host:disconnect:SERIAL and host:devices answer OKAY and one
// length-prefixed text, which is the command's output.
//
// Exit status: 0 when the server answered OKAY, 1 on FAIL, 2 on a usage error, 3 when no server
// answers. Error texts go to standard error.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/socket.h"

namespace {

constexpr int kDefaultServerPort = 5037;
constexpr int kUsageStatus = 2;
constexpr int kNoServerStatus = 3;

struct Reply {
    bool okay = false;
    std::string text;
};

// A protocol failure: the server closed early or sent what adb would not.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

int portOf(const char* text, const char* what) {
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || port < 1 || port > 65535) {
        throw std::invalid_argument(std::string(what) + " is not a port: " + text);
    }
    return static_cast<int>(port);
}

int serverPort() {
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (text == nullptr || *text == '\0') {
        return kDefaultServerPort;
    }
    return portOf(text, "ANDROID_ADB_SERVER_PORT");
}

std::string readExactly(const kavori::Socket& socket, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = kavori::receiveSome(socket, &bytes[done], size - done);
        if (got == 0) {
            throw ProtocolError("the adb server closed the connection early");
        }
        done += got;
    }
    return bytes;
}

std::size_t readLength(const kavori::Socket& socket) {
    const std::string hex = readExactly(socket, 4);
    std::size_t length = 0;
    for (const char c : hex) {
        const int digit = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0) {
            throw ProtocolError("the adb server sent a bad length \"" + hex + "\"");
        }
        length = length * 16 + static_cast<std::size_t>(digit);
    }
    return length;
}

// Sends one request on a fresh connection and reads the status and the one text after it.
// Throws kavori::SocketError when no server answers.
Reply ask(int port, const std::string& request) {
    if (request.size() > 0xffff) {
        throw std::invalid_argument("request too long for adb's host protocol");
    }
    const kavori::Socket socket = kavori::connectTcp("127.0.0.1", port);
    char prefix[5];
    std::snprintf(prefix, sizeof prefix, "%04zx", request.size());
    const std::string message = std::string(prefix, 4) + request;
    kavori::sendAll(socket, message.data(), message.size());
    const std::string status = readExactly(socket, 4);
    if (status != "OKAY" && status != "FAIL") {
        throw ProtocolError("the adb server answered \"" + status + "\"");
    }
    Reply reply;
    reply.okay = status == "OKAY";
    reply.text = readExactly(socket, readLength(socket));
    return reply;
}

void printOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int usage(const std::string& message) {
    std::fprintf(stderr, "adb stand-in: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: adb [-P PORT] start-server | connect HOST[:PORT] | disconnect [SERIAL] | "
                 "devices | version\n");
    return kUsageStatus;
}

int run(std::vector<std::string> args) {
    int port = 0;
    if (args.size() >= 2 && args[0] == "-P") {
        port = portOf(args[1].c_str(), "-P");
        args.erase(args.begin(), args.begin() + 2);
    } else {
        port = serverPort();
    }
    if (args.empty()) {
        return usage("no command");
    }
    const std::string& command = args[0];
    Reply reply;
    if (command == "version" && args.size() == 1) {
        printOut("Android Debug Bridge version 1.0.41\n");
        return 0;
    }
    if (command == "start-server" && args.size() == 1) {
        reply = ask(port, "host:version");
        reply.text.clear();  // the version is not shown, as with adb
    } else if (command == "connect" && args.size() == 2) {
        reply = ask(port, "host:connect:" + args[1]);
        reply.text += '\n';
    } else if (command == "disconnect" && args.size() <= 2) {
        reply = ask(port, "host:disconnect:" + (args.size() == 2 ? args[1] : std::string()));
        reply.text += '\n';
    } else if (command == "devices" && args.size() == 1) {
        reply = ask(port, "host:devices");
        if (reply.okay) {
            reply.text = "List of devices attached\n" + reply.text + "\n";
        }
    } else {
        return usage("unsupported command line");
    }
    if (!reply.okay) {
        std::fprintf(stderr, "adb: error: %s\n", reply.text.c_str());
        return 1;
    }
    printOut(reply.text);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kavori::SocketError& error) {
        std::fprintf(stderr, "adb stand-in: cannot reach the adb server: %s\n", error.what());
        return kNoServerStatus;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "adb stand-in: %s\n", error.what());
        return kNoServerStatus;
    }
}
