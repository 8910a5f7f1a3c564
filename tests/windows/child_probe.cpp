// A child program for the Windows process tests. Its arguments arrive as UTF-16 and are written
// back as UTF-8, so a test can see exactly what reached the child.
//
//   child_probe echo ARG...       each argument on a line of its own on standard output;
//                                 "noise" on standard error
//   child_probe record FILE TEXT  appends TEXT and a line feed to FILE (for the shell's open
//                                 verb, which names the document or address as TEXT)
//   child_probe wait SECONDS      sleeps, then exits with status 0 (for ending by image name)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) {
        WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    }
    return bytes;
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(utf8(wide[i]));
    }
    if (!args.empty() && args[0] == "echo") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            writeOut(args[i] + "\n");
        }
        std::fputs("noise\n", stderr);
        return 0;
    }
    if (args.size() == 3 && args[0] == "record") {
        FILE* file = _wfopen(wide[2], L"ab");
        if (file == nullptr) {
            return 1;
        }
        const std::string line = args[2] + "\n";
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
        return 0;
    }
    if (args.size() == 2 && args[0] == "wait") {
        Sleep(static_cast<DWORD>(std::stoi(args[1])) * 1000);
        return 0;
    }
    std::fputs("usage: child_probe echo ARG... | record FILE TEXT | wait SECONDS\n", stderr);
    return 2;
}
