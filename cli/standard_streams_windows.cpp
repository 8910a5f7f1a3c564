/*
 * Writes the program's output through Win32 handles and reads its arguments from the UTF-16
 * command line. Standard output goes through WriteConsoleW when its handle is a console and
 * through WriteFile, byte for byte, when it is not; standard error takes the WriteFile path in
 * both cases.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <string>

#include "base/wide_text.h"
#include "cli/standard_streams.h"

namespace kavori::cli {
namespace {

// The console of a standard handle, when it is one; null when it is a file or a pipe.
HANDLE consoleOf(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so its success is the test; the mode
    // itself is not used.
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode)
               ? handle
               : nullptr;
}

bool writeConsole(HANDLE console, std::string_view text) {
    const std::wstring wide = wideFromUtf8(text);
    DWORD written = 0;
    return ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) != 0;
}

bool writeHandle(HANDLE handle, std::string_view bytes) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return false;
    }
    // WriteFile may take fewer bytes than it was given, so the rest goes round again. A write of
    // zero bytes counts as a failure, or the loop might never end.
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

void openClosedStandardStreams() {}

bool writeStandardOutput(std::string_view bytes) {
    // Looked up once, at the first call, and kept for the life of the process.
    static const HANDLE console = consoleOf(STD_OUTPUT_HANDLE);
    if (console != nullptr) {
        return writeConsole(console, bytes);
    }
    return writeHandle(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

bool writeStandardError(std::string_view bytes) {
    return writeHandle(::GetStdHandle(STD_ERROR_HANDLE), bytes);
}

void failWritesToClosedOutput() {}

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> arguments;
    // Starts at 1 to skip the program's name. The strings are copied before LocalFree releases the
    // one block that holds them all.
    for (int i = 1; i < count; ++i) {
        arguments.push_back(utf8FromWide(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

}  // namespace kavori::cli
