#pragma once

#include <chrono>

namespace kavori {

// How long each kind of child may run before it is killed. The real values suit a far phone
// (an "adb connect" across the world can take ~10 s); tests shorten them.
struct ChildDeadlines {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds disconnect{30000};
    std::chrono::milliseconds devices{10000};
    std::chrono::milliseconds startServer{20000};
    std::chrono::milliseconds kill{10000};  // the commands that end processes by name
};

}  // namespace kavori
