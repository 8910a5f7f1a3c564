#pragma once

#include <string>

namespace kavori {

struct ResolvedAddress {
    bool ok = false;
    std::string address;  // dotted IPv4
    std::string error;
};

// Resolves the machine's own host name to its first IPv4 address. A seam so tests can place the
// relay on a chosen loopback address. Safe from any thread; never throws.
class HostResolver {
  public:
    virtual ~HostResolver() = default;
    virtual ResolvedAddress ownAddress() = 0;
};

}  // namespace kavori
