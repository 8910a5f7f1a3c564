// Child processes as the tool runs them on Windows: QProcess with CREATE_NO_WINDOW, the adb
// commands through the adb stand-in to a real adb server, taskkill, and the shell's open verb.
#include <windows.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adb/adb_commands.h"
#include "adb/process_killer.h"
#include "adb/qt_process_runner.h"
#include "app/desktop_opener.h"
#include "diagnostic_capture.h"
#include "tests/windows/wine_rig.h"

namespace kavori {
namespace {

using std::chrono::seconds;

// Long enough for any probe run under a loaded wine; the deadline test uses its own.
constexpr std::chrono::milliseconds kRunDeadline = seconds(60);

const std::string kProbe = testing::windowsPath(KAVORI_CHILD_PROBE);
const std::string kAdbStandIn = testing::windowsPath(KAVORI_ADB_STAND_IN);

// A Windows program's line, without the CR of its CR LF ending.
std::string withoutCr(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(withoutCr(line));
    }
    return result;
}

std::wstring wide(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdWString();
}

std::string fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST(WindowsRunner, ArgumentsReachTheChildAsTheyAre) {
    // Each is one argument: Windows has no argument vector, so the runner must quote them into
    // one command line that the child's parser splits back exactly.
    const std::vector<std::string> arguments = {
        "plain",
        "two words",
        "",                            // an empty text stays an argument
        "a&b|c>d^e",                   // cmd.exe's operators: no shell sees them
        "quote\"inside",               // a quote inside an argument
        "ends with backslash\\",       // a backslash before the closing quote
        "127.0.0.1:5555",              // a device endpoint
        "Thiết bị điện thoại",         // beyond ASCII: the command line is UTF-16
        "C:\\Thư mục\\tệp token.txt",  // a Windows path with spaces
    };
    std::vector<std::string> command = {"echo"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult result =
        makeQtProcessRunner()->run(kProbe, command, ChildOutput::Capture, kRunDeadline);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(lines(result.output), arguments);
}

TEST(WindowsRunner, ErrorOutputIsDroppedAndPassedOnOutputBecomesDiagnosticLines) {
    testing::DiagnosticCapture capture;
    const ProcessResult result = makeQtProcessRunner()->run(kProbe, {"echo", "first", "second"},
                                                            ChildOutput::PassThrough, kRunDeadline);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.output.empty());
    ASSERT_TRUE(
        capture.waitFor([](const std::string& line) { return line.rfind("second", 0) == 0; }));
    std::vector<std::string> seen;
    for (const std::string& line : capture.lines()) {
        seen.push_back(withoutCr(line));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(WindowsRunner, AMissingProgramIsNotStarted) {
    const ProcessResult result = makeQtProcessRunner()->run(
        "Z:\\nowhere\\kavori-missing.exe", {"connect", "x"}, ChildOutput::Capture, kRunDeadline);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.error.empty());
}

TEST(WindowsRunner, AChildPastItsDeadlineIsKilledAndNamed) {
    testing::DiagnosticCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result =
        makeQtProcessRunner()->run(kProbe, {"wait", "60"}, ChildOutput::Capture, seconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(took, seconds(30)) << "the child was waited for instead of killed";
    EXPECT_TRUE(capture.waitFor([](const std::string& line) {
        return line.find("wait 60") != line.npos;
    })) << "no diagnostic line names the killed command";
}

// The adb commands through ADB\adb.exe's stand-in to a real adb server and a phone of kavori-sim.
TEST(WindowsAdb, ConnectListAndDisconnectReachTheAdbServer) {
    const std::string port = testing::requiredEnvironment("ANDROID_ADB_SERVER_PORT");
    const std::string phone = testing::requiredEnvironment("KAVORI_TEST_SIM_PHONE");
    ASSERT_FALSE(port.empty() || phone.empty());
    const AdbCommands adb(makeQtProcessRunner(), kAdbStandIn);
    testing::DiagnosticCapture capture;
    adb.connectDevice(phone);
    EXPECT_TRUE(capture.waitFor([&](const std::string& line) {
        return line.find("connected to " + phone) != line.npos;
    })) << "adb's answer to connect was not passed on";
    auto listed = [&] {
        const std::vector<std::string> devices = adb.listTcpDevices();
        return std::find(devices.begin(), devices.end(), phone) != devices.end();
    };
    EXPECT_TRUE(testing::eventually(listed, seconds(20))) << phone << " never listed as device";
    adb.disconnectDevice(phone);
    EXPECT_TRUE(testing::eventually([&] { return !listed(); }, seconds(20)))
        << phone << " still listed after disconnect";
}

TEST(WindowsAdb, AnAdbServerThatIsNotThereGivesAnEmptyListing) {
    // The stand-in, like adb, fails when no server answers; the listing is then empty.
    const AdbCommands adb(makeQtProcessRunner(), kAdbStandIn);
    qputenv("ANDROID_ADB_SERVER_PORT", "9");  // discard: nothing answers adb's protocol there
    const std::vector<std::string> devices = adb.listTcpDevices();
    qputenv("ANDROID_ADB_SERVER_PORT",
            testing::requiredEnvironment("ANDROID_ADB_SERVER_PORT").c_str());
    EXPECT_TRUE(devices.empty());
}

// Starts `program` with `arguments` (already quoted) and returns its process handle. The child has
// no console and its standard handles are NUL: nothing of it (no console host either) can hold
// CTest's output pipe open after this test program has ended.
HANDLE startProgram(const std::wstring& program, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS, nullptr, nullptr, &startup, &info);
    CloseHandle(nul);
    if (!started) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

TEST(WindowsKill, TaskkillEndsEveryProcessOfTheImageNameAndNoOther) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString target = QDir::toNativeSeparators(folder.filePath("kavori-kill-target.exe"));
    const QString other = QDir::toNativeSeparators(folder.filePath("kavori-kill-target2.exe"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(kProbe), target));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(kProbe), other));
    const HANDLE first = startProgram(target.toStdWString(), L"wait 60");
    const HANDLE second = startProgram(target.toStdWString(), L"wait 60");
    const HANDLE bystander = startProgram(other.toStdWString(), L"wait 60");
    ASSERT_TRUE(first != nullptr && second != nullptr && bystander != nullptr);

    endProcessesByImageName(*makeQtProcessRunner(), defaultKillCommand(), "kavori-kill-target.exe",
                            seconds(30));

    EXPECT_EQ(WaitForSingleObject(first, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(bystander, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a process with a longer image name was ended too";
    TerminateProcess(bystander, 0);
    WaitForSingleObject(bystander, 20000);
    for (HANDLE process : {first, second, bystander}) {
        CloseHandle(process);
    }
}

// Sets the text value `name` (nullptr: the key's default value) of HKEY_CLASSES_ROOT\`key`.
void setValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

// Registers a document type and an address scheme whose "open" verb runs the probe, which appends
// what it was given to `resultFile`. Written to HKEY_CLASSES_ROOT itself: wine's shell does not
// merge a user's own classes (HKCU\Software\Classes) into it. The wine prefix is the test run's
// own.
void registerOpener(const std::wstring& key, const std::wstring& resultFile) {
    setValue(key + L"\\shell\\open\\command", nullptr,
             L"\"" + wide(kProbe) + L"\" record \"" + resultFile + L"\" \"%1\"");
}

TEST(WindowsOpeners, TheDocumentAndTheAddressReachTheirRegisteredPrograms) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString results = QDir::toNativeSeparators(folder.filePath("opened.txt"));
    setValue(L".kavoriprobe", nullptr, L"KavoriProbe.Document");
    registerOpener(L"KavoriProbe.Document", results.toStdWString());
    setValue(L"kavori-probe", nullptr, L"URL:kavori probe");
    setValue(L"kavori-probe", L"URL Protocol", L"");
    registerOpener(L"kavori-probe", results.toStdWString());

    // A token file in a folder whose name has spaces and Vietnamese letters, as a user's may.
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("Thư mục của tôi/bin")));
    // As the tool names it: the program's folder (native separators), then "/bin/...".
    const std::string programFolder =
        QDir::toNativeSeparators(folder.filePath(QStringLiteral("Thư mục của tôi"))).toStdString();
    const std::string tokenFile = programFolder + "/bin/token.kavoriprobe";
    const QString document = QDir::toNativeSeparators(QString::fromStdString(tokenFile));
    {
        QFile file(document);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const std::string address = "kavori-probe://vendor/?a=1&b=2";

    // Each request from a fresh thread, as the tool's action workers make them.
    std::thread([&] { openDocumentWithSystem(tokenFile); }).join();
    ASSERT_TRUE(
        testing::eventually([&] { return lines(fileText(results)).size() >= 1; }, seconds(30)))
        << "the document's program never ran";
    std::thread([&] { openUrlWithSystem(address); }).join();
    ASSERT_TRUE(
        testing::eventually([&] { return lines(fileText(results)).size() >= 2; }, seconds(30)))
        << "the address's program never ran";
    const std::vector<std::string> opened = lines(fileText(results));
    EXPECT_EQ(QString::fromStdString(opened[0]).compare(document, Qt::CaseInsensitive), 0)
        << opened[0];
    EXPECT_EQ(opened[1], address);
}

}  // namespace
}  // namespace kavori
