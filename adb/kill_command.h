#pragma once

#include <string>
#include <vector>

namespace kavori {

// How every process with a given image name is ended: `program`, then `argumentsBefore`, the
// image name, then `argumentsAfter` (Windows: taskkill /IM NAME /F; Linux: pkill ... -x NAME).
struct KillCommand {
    std::string program;
    std::vector<std::string> argumentsBefore;
    std::vector<std::string> argumentsAfter;
    // The program reads the name as a pattern (pkill): it is passed escaped, to match exactly.
    bool nameIsPattern = false;
};

}  // namespace kavori
