#pragma once

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace kavori::sim {

// Replaces `path` with `content` in one step: the bytes go to a temporary file in the same folder,
// which is then renamed over `path`, so a reader sees the old file or the whole new one. Throws
// std::runtime_error naming the path and the system's reason on failure (the temporary file is
// removed). The new file gets `mode` (permission bits), whatever the process's umask.
void writeFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);

// The product and device name of phone `index` in its adb banner and properties: "kavori_N".
std::string phoneSerialName(int index);

// The state document that scripts and tests read, written once everything listens:
// {"pid": 123, "http_port": 8787, "base_url": "http://127.0.0.1:8787/",
//  "phones": [{"index": 0, "endpoint": "127.0.0.1:8788", "port": 8788,
//              "serial_name": "kavori_0", "model": "Samsung-A52-01"}, ...]}
// "model" is the phone's model (phoneModels) under the scenario in force when it was written; a
// scenario taken in later may rename phones. `models` is by phone index; a phone beyond its end
// gets defaultPhoneModel.
Json stateDocument(int pid, int httpPort, const std::vector<int>& phonePorts,
                   const std::vector<std::string>& models);

// "http://127.0.0.1:PORT/"
std::string baseUrlFor(int httpPort);

// "127.0.0.1:PORT"
std::string loopbackEndpoint(int port);

}  // namespace kavori::sim
