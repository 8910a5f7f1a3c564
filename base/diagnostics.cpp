#include "base/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace kavori {
namespace {

std::mutex& diagnosticMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: detached threads may still write
    return *mutex;
}

std::function<void(const std::string&)>& diagnosticTap() {
    static auto* tap = new std::function<void(const std::string&)>;  // guarded by diagnosticMutex
    return *tap;
}

}  // namespace

void writeDiagnostic(std::string_view line) {
    try {
        std::string text(line);
        text.push_back('\n');
        std::lock_guard<std::mutex> lock(diagnosticMutex());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (diagnosticTap()) {
            text.pop_back();
            diagnosticTap()(text);
        }
    } catch (...) {
        // A diagnostic must never take its caller down.
    }
}

void setDiagnosticTap(std::function<void(const std::string&)> tap) {
    std::lock_guard<std::mutex> lock(diagnosticMutex());
    diagnosticTap() = std::move(tap);
}

}  // namespace kavori
