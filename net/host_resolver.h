#pragma once

#include <string>
#include <utility>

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

// Gives one fixed address as the machine's own: tests and benchmarks keep relays on loopback.
class FixedAddressResolver final : public HostResolver {
  public:
    explicit FixedAddressResolver(std::string address) : m_address(std::move(address)) {}
    ResolvedAddress ownAddress() override { return {true, m_address, {}}; }

  private:
    std::string m_address;
};

}  // namespace kavori
