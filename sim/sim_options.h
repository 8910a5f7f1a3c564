#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavori::sim {

// A command line that cannot be used; the message says why.
class SimOptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SimOptions {
    int port = 8787;  // the rental service's; 0: the kernel picks every port
    int phones = 3;
    std::string scenarioPath;   // empty: the demo scenario
    std::string stateFilePath;  // empty: none written
    std::string logPath;        // empty: no log
    std::string tokenFilePath;  // empty: none written
    // Every phone's link unless the scenario's "phone_links" say otherwise (PhoneLink).
    std::chrono::milliseconds handshakeDelay{0};
    std::chrono::milliseconds linkLatency{0};
    std::uint64_t linkRateBps = 0;  // 0: no limit
    bool help = false;
};

// Reads the arguments after the program name. Options take their value as the next argument or
// after "=" ("--port 0", "--port=0"). Throws SimOptionError on an unknown option, a missing or
// bad value, or ports that do not fit.
SimOptions parseSimOptions(const std::vector<std::string>& arguments);

// The text that --help prints.
std::string simHelpText();

}  // namespace kavori::sim
