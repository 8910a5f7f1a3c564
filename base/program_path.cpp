#include "base/program_path.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "base/wide_text.h"
#else
#include <unistd.h>

#include <climits>
#endif

namespace kavori {
namespace {

std::string stripLastComponent(const std::string& fullPath) {
    auto pos = fullPath.find_last_of("/\\");
    return pos == std::string::npos ? std::string() : fullPath.substr(0, pos);
}

}  // namespace

std::string executableDirectory() {
#ifdef _WIN32
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            return stripLastComponent(utf8FromWide(std::wstring_view(buffer.data(), n)));
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return stripLastComponent(std::string(buffer.data(), static_cast<size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

std::string tokenFilePath(const std::string& programDirectory) {
    return programDirectory + "/bin/token.txt";
}

}  // namespace kavori
