#include "service/token_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "service/utf8.h"

namespace kavori {
namespace {

[[noreturn]] void fail(const std::string& subject, TokenFileFailure kind,
                       const std::string& detail = std::string()) {
    std::string message = subject + " " + tokenFileFailureText(kind);
    if (!detail.empty()) {
        message += ": " + detail;
    }
    throw TokenFileError(kind, message);
}

std::string fileSubject(const std::string& path) {
    return "token file \"" + path + "\"";
}

// Splits `bytes` as splitTokenLines documents; `subject` heads the message when the text is not
// UTF-8 (the file, or "the text" when there is none).
std::vector<std::string> splitLines(std::string_view bytes, const std::string& subject) {
    // Editors on Windows save "UTF-8 with BOM"; the mark is no part of the first token.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::size_t skipped = 0;
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bytes.remove_prefix(kByteOrderMark.size());
        skipped = kByteOrderMark.size();
    }
    const std::size_t bad = invalidUtf8Offset(bytes);
    if (bad != std::string_view::npos) {
        // The offset is the file's own, the mark included.
        fail(subject, TokenFileFailure::NotUtf8,
             "bad byte at offset " + std::to_string(skipped + bad));
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c != '\r' && c != '\n') {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
            ++at;  // CR LF is one line end
        }
        line.push_back('\n');
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

#ifdef _WIN32
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

std::string windowsErrorText(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

std::string readRegularFile(const std::string& path) {
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                               static_cast<int>(path.size()), nullptr, 0);
    if (wideLength <= 0) {
        fail(fileSubject(path), TokenFileFailure::Unreadable, "the path is not valid UTF-8");
    }
    std::wstring widePath(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), widePath.data(),
                        wideLength);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    const HANDLE raw = CreateFileW(widePath.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder is refused with access denied; so is a file whose delete is pending while an
        // editor renames its new copy into place, which, like a sharing violation (an editor
        // holding the file), is a file that could not be read.
        const DWORD attributes =
            error == ERROR_ACCESS_DENIED ? GetFileAttributesW(widePath.c_str()) : 0;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            fail(fileSubject(path), TokenFileFailure::NotRegularFile);
        }
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        fail(fileSubject(path), missing ? TokenFileFailure::Missing : TokenFileFailure::Unreadable,
             windowsErrorText(error));
    }
    const FileHandle file(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(raw) != FILE_TYPE_DISK || !GetFileInformationByHandle(raw, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        fail(fileSubject(path), TokenFileFailure::NotRegularFile);
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxTokenFileBytes) {
        fail(fileSubject(path), TokenFileFailure::TooLarge);
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(raw, buffer, sizeof buffer, &count, nullptr)) {
            fail(fileSubject(path), TokenFileFailure::Unreadable, windowsErrorText(GetLastError()));
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, count);
        if (bytes.size() > kMaxTokenFileBytes) {
            fail(fileSubject(path), TokenFileFailure::TooLarge);
        }
    }
}
#else
std::string systemErrorText(int error) {
    return std::generic_category().message(error);
}

struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() { ::close(fd); }
};

std::string readRegularFile(const std::string& path) {
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer. The handle is
    // checked before anything is read, so a FIFO or device is never read from.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        fail(fileSubject(path),
             error == ENOENT ? TokenFileFailure::Missing : TokenFileFailure::Unreadable,
             systemErrorText(error));
    }
    const DescriptorCloser closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        fail(fileSubject(path), TokenFileFailure::Unreadable, systemErrorText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        fail(fileSubject(path), TokenFileFailure::NotRegularFile);
    }
    if (status.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
        fail(fileSubject(path), TokenFileFailure::TooLarge);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            fail(fileSubject(path), TokenFileFailure::Unreadable, systemErrorText(errno));
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The file may grow while it is read.
        if (bytes.size() > kMaxTokenFileBytes) {
            fail(fileSubject(path), TokenFileFailure::TooLarge);
        }
    }
}
#endif

}  // namespace

const char* tokenFileFailureText(TokenFileFailure failure) {
    switch (failure) {
        case TokenFileFailure::Missing:
            return "is missing";
        case TokenFileFailure::NotRegularFile:
            return "is not a regular file";
        case TokenFileFailure::TooLarge:
            return "is larger than 1 MiB";
        case TokenFileFailure::Unreadable:
            break;
        case TokenFileFailure::NotUtf8:
            return "is not valid UTF-8";
    }
    return "could not be read";
}

std::vector<std::string> splitTokenLines(std::string_view bytes) {
    return splitLines(bytes, "the text");
}

std::vector<std::string> readTokenLines(const std::string& path) {
    return splitLines(readRegularFile(path), fileSubject(path));
}

std::string tokenOfLine(std::string line) {
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    return line;
}

std::vector<std::string> readTokens(const std::string& path) {
    std::vector<std::string> tokens = readTokenLines(path);
    for (std::string& token : tokens) {
        token = tokenOfLine(std::move(token));
    }
    return tokens;
}

}  // namespace kavori
