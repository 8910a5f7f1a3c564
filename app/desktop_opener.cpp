#include "app/desktop_opener.h"

#include <QDir>
#include <QString>

#ifdef _WIN32
// <windows.h> first: <objbase.h> and <shellapi.h> use its types and macros without including it.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#else
#include <QProcess>
#include <QStringList>
#endif

namespace kavori {
namespace {

#ifdef _WIN32
// ShellExecuteW may hand the request to a shell extension that uses COM, so the calling thread
// initialises COM as a single-threaded apartment first, without OLE1 DDE, as the ShellExecute
// documentation asks. The callers are fresh worker threads that have not touched COM; on a thread
// already in the multithreaded apartment (RPC_E_CHANGED_MODE) the request is still made. Returns
// once the shell has taken the request; the opened program runs on without a console window of
// ours (the shell starts it, not this process).
void openWithSystem(const QString& target) {
    const std::wstring wide = target.toStdWString();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}
#else
// xdg-open runs the desktop's handler; started detached so the caller does not wait for it.
void openWithSystem(const QString& target) {
    QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{target});
}
#endif

}  // namespace

// Texts arrive as UTF-8. A document's path may mix separators (the program's folder, then
// "/bin/token.txt"); the shell is given it with the platform's own.
void openDocumentWithSystem(const std::string& path) {
    openWithSystem(QDir::toNativeSeparators(QString::fromStdString(path)));
}

void openUrlWithSystem(const std::string& url) {
    openWithSystem(QString::fromStdString(url));
}

}  // namespace kavori
