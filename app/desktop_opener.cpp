#include "app/desktop_opener.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>

#include <QString>
#else
#include <QProcess>
#include <QString>
#include <QStringList>
#endif

namespace kavori {
namespace {

void openWithSystem(const std::string& target) {
#ifdef _WIN32
    // ShellExecuteW opens through the file type's association without a console window.
    const std::wstring wide = QString::fromStdString(target).toStdWString();
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // xdg-open runs the desktop's handler; started detached so the caller does not wait for it.
    QProcess::startDetached(QStringLiteral("xdg-open"),
                            QStringList{QString::fromStdString(target)});
#endif
}

}  // namespace

void openDocumentWithSystem(const std::string& path) {
    openWithSystem(path);
}

void openUrlWithSystem(const std::string& url) {
    openWithSystem(url);
}

}  // namespace kavori
