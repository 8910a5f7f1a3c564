// The token file's bytes through Windows' wide-character API: the UTF-8 path made UTF-16,
// CreateFileW and ReadFile.
#include "service/token_file_bytes.h"

#include <windows.h>

#include <memory>
#include <system_error>

namespace kavori {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

std::string windowsErrorText(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

// Why CreateFileW refused `widePath` with `error`.
TokenFileBytes openFailure(const std::wstring& widePath, DWORD error) {
    // A folder is refused with access denied; so is a file whose delete is pending while an
    // editor renames its new copy into place, which, like a sharing violation (an editor holding
    // the file), is a file that could not be read.
    const DWORD attributes =
        error == ERROR_ACCESS_DENIED ? GetFileAttributesW(widePath.c_str()) : 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return TokenFileBytes::failed(TokenFileFailure::NotRegularFile);
    }
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return TokenFileBytes::failed(
        missing ? TokenFileFailure::Missing : TokenFileFailure::Unreadable,
        windowsErrorText(error));
}

}  // namespace

TokenFileBytes readTokenFileBytes(const std::string& path) {
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                               static_cast<int>(path.size()), nullptr, 0);
    if (wideLength <= 0) {
        return TokenFileBytes::failed(TokenFileFailure::Unreadable, "the path is not valid UTF-8");
    }
    std::wstring widePath(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), widePath.data(),
                        wideLength);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    const HANDLE raw = CreateFileW(widePath.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return openFailure(widePath, GetLastError());
    }
    const FileHandle handle(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(raw) != FILE_TYPE_DISK || !GetFileInformationByHandle(raw, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return TokenFileBytes::failed(TokenFileFailure::NotRegularFile);
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxTokenFileBytes) {
        return TokenFileBytes::failed(TokenFileFailure::TooLarge);
    }
    TokenFileBytes file;
    file.bytes.reserve(static_cast<std::size_t>(size));
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(raw, buffer, sizeof buffer, &count, nullptr)) {
            return TokenFileBytes::failed(TokenFileFailure::Unreadable,
                                          windowsErrorText(GetLastError()));
        }
        if (count == 0) {
            return file;
        }
        file.bytes.append(buffer, count);
        // The file may grow while it is read.
        if (file.bytes.size() > kMaxTokenFileBytes) {
            return TokenFileBytes::failed(TokenFileFailure::TooLarge);
        }
    }
}

}  // namespace kavori
