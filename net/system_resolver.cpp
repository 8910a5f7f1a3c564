#include "net/system_resolver.h"

#include <string>

#include "net/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kavori {
namespace {

class SystemResolver final : public HostResolver {
  public:
    ResolvedAddress ownAddress() override {
        ResolvedAddress result;
        initializeSockets();
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) {
            result.error = "read the host name: " + socketErrorText(lastSocketError());
            return result;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(name, nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            result.error =
                std::string("resolve the host name \"") + name + "\": " + resolveErrorText(rc);
            return result;
        }
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
                  sizeof dotted);
        freeaddrinfo(found);
        result.ok = true;
        result.address = dotted;
        return result;
    }
};

}  // namespace

std::shared_ptr<HostResolver> makeSystemResolver() {
    return std::make_shared<SystemResolver>();
}

}  // namespace kavori
