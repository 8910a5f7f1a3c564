#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/token_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kavori {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A fresh directory for the token files of one test, removed with everything in it at the end.
class ScratchDirectory {
  public:
    // Made by this call, under a random name, so no other holds it.
    ScratchDirectory() {
        static std::mt19937_64 generator{std::random_device{}()};
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("kavori-token-" + std::to_string(generator()));
            if (fs::create_directory(candidate)) {
                m_path = candidate;
            }
        }
        if (m_path.empty()) {
            ADD_FAILURE() << "no scratch directory could be made";
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    fs::path path() const { return m_path; }
    fs::path file() const { return m_path / "token.txt"; }

  private:
    fs::path m_path;
};

// The path as the tool is given it: UTF-8, in the platform's own form (backslashes on Windows).
std::string utf8(const fs::path& path) {
    return path.u8string();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

enum class Place { File, Missing, Directory };

struct FileCase {
    const char* name;
    Place place;
    std::string bytes;           // the file's content, for Place::File
    std::optional<Lines> lines;  // nullopt: reading fails with TokenFileError
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class TokenFileTable : public ::testing::TestWithParam<FileCase> {};

TEST_P(TokenFileTable, ReadsTheLinesOrFailsOutward) {
    const FileCase& c = GetParam();
    const ScratchDirectory scratch;
    const fs::path path = scratch.file();
    if (c.place == Place::File) {
        writeFile(path, c.bytes);
    } else if (c.place == Place::Directory) {
        fs::create_directory(path);
    }
    if (c.lines) {
        EXPECT_EQ(readTokenLines(utf8(path)), *c.lines);
        EXPECT_EQ(splitTokenLines(c.bytes), *c.lines);
        return;
    }
    const TokenFileFailure kind = c.place == Place::Missing     ? TokenFileFailure::Missing
                                  : c.place == Place::Directory ? TokenFileFailure::NotRegularFile
                                                                : TokenFileFailure::NotUtf8;
    try {
        readTokenLines(utf8(path));
        ADD_FAILURE() << "no TokenFileError for " << c.name;
    } catch (const TokenFileError& error) {
        // The message names the file, so a diagnostic built from it says which file is wrong,
        // and says what kind of failure it was.
        EXPECT_EQ(error.kind(), kind);
        EXPECT_NE(std::string(error.what()).find(utf8(path)), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(tokenFileFailureText(kind)), std::string::npos)
            << error.what();
    }
    if (c.place == Place::File) {
        try {
            splitTokenLines(c.bytes);
            ADD_FAILURE() << "no TokenFileError from the bytes of " << c.name;
        } catch (const TokenFileError& error) {
            EXPECT_EQ(error.kind(), TokenFileFailure::NotUtf8);
        }
    }
}

const std::string kBom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Files, TokenFileTable,
    ::testing::Values(
        FileCase{"lf", Place::File, "abc\ndef\n", Lines{"abc\n", "def\n"}},
        FileCase{"crlf", Place::File, "abc\r\ndef\r\n", Lines{"abc\n", "def\n"}},
        FileCase{"lone cr", Place::File, "abc\rdef\r", Lines{"abc\n", "def\n"}},
        // LF CR is two line ends, CR CR LF a lone CR and then a CR LF.
        FileCase{"mixed", Place::File, "a\r\nb\rc\nd\n\re\r\r\nf",
                 Lines{"a\n", "b\n", "c\n", "d\n", "\n", "e\n", "\n", "f"}},
        FileCase{"no final line break", Place::File, "abc\ndef", Lines{"abc\n", "def"}},
        FileCase{"one line without break", Place::File, "tok", Lines{"tok"}},
        FileCase{"final cr only", Place::File, "abc\r", Lines{"abc\n"}},
        FileCase{"blank lines kept", Place::File, "\n\nabc\n\n", Lines{"\n", "\n", "abc\n", "\n"}},
        FileCase{"only a line break", Place::File, "\r\n", Lines{"\n"}},
        FileCase{"spaces and tabs kept", Place::File, " a b \t\n  \n", Lines{" a b \t\n", "  \n"}},
        // A byte-order mark at the start is no part of the first token; one further on is text.
        FileCase{"bom removed from the first token", Place::File, kBom + "tok1\r\ntok2",
                 Lines{"tok1\n", "tok2"}},
        FileCase{"bom alone", Place::File, kBom, Lines{}},
        FileCase{"bom before a blank line", Place::File, kBom + "\ntok", Lines{"\n", "tok"}},
        FileCase{"bom further on kept", Place::File, "a\n" + kBom + "b", Lines{"a\n", kBom + "b"}},
        FileCase{"two marks: the second is text", Place::File, kBom + kBom + "t",
                 Lines{kBom + "t"}},
        FileCase{"bom cut short is not UTF-8", Place::File, "\xEF\xBBtok", std::nullopt},
        FileCase{"empty file", Place::File, "", Lines{}},
        FileCase{"non-ascii and edges of the code space", Place::File,
                 "m\xC3\xA1y\n\xED\x9F\xBF\xEE\x80\x80\n\xF0\x9F\x93\xB1\xF4\x8F\xBF\xBF",
                 Lines{"m\xC3\xA1y\n", "\xED\x9F\xBF\xEE\x80\x80\n",
                       "\xF0\x9F\x93\xB1\xF4\x8F\xBF\xBF"}},
        FileCase{"nul byte kept", Place::File, std::string("a\0b\n", 4),
                 Lines{std::string("a\0b\n", 4)}},
        FileCase{"latin-1 byte", Place::File, "ok\nm\xE1y\n", std::nullopt},
        FileCase{"lone continuation byte", Place::File, "\x80", std::nullopt},
        FileCase{"overlong slash", Place::File, "\xC0\xAF", std::nullopt},
        FileCase{"overlong three bytes", Place::File, "\xE0\x80\xAF", std::nullopt},
        FileCase{"overlong four bytes", Place::File, "\xF0\x8F\xBF\xBF", std::nullopt},
        FileCase{"surrogate", Place::File, "\xED\xA0\x80", std::nullopt},
        FileCase{"above U+10FFFF", Place::File, "\xF4\x90\x80\x80", std::nullopt},
        FileCase{"F5 lead byte", Place::File, "\xF5\x80\x80\x80", std::nullopt},
        FileCase{"truncated at the end", Place::File, "tok\n\xE1\xBA", std::nullopt},
        FileCase{"truncated by a line break", Place::File, "\xE1\n\xBA\n", std::nullopt},
        FileCase{"missing file", Place::Missing, "", std::nullopt},
        FileCase{"a directory", Place::Directory, "", std::nullopt}));

TEST(TokenFile, ALineGivesItsTokenWithoutTheLineBreak) {
    // Lines as splitTokenLines gives them: CR LF and a lone CR already came back as "\n".
    const struct {
        const char* line;
        const char* token;
    } cases[] = {
        {"abc\n", "abc"},     {"abc", "abc"},     {"\n", ""},       {"", ""},
        {" a b \n", " a b "}, {"a\tb\n", "a\tb"}, {"máy\n", "máy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenOfLine(c.line), c.token) << c.line;
    }
    // Every line of a file, as the load action and the watchers take them.
    Lines tokens;
    for (const std::string& line : splitTokenLines("one\r\ntwo\rthree\n\nfour")) {
        tokens.push_back(tokenOfLine(line));
    }
    EXPECT_EQ(tokens, (Lines{"one", "two", "three", "", "four"}));
}

TEST(TokenFile, IsReadAfreshOnEveryCall) {
    const ScratchDirectory scratch;
    const fs::path path = scratch.file();
    writeFile(path, "one\n");
    EXPECT_EQ(readTokenLines(utf8(path)), Lines{"one\n"});
    writeFile(path, "one\ntwo");
    EXPECT_EQ(readTokenLines(utf8(path)), (Lines{"one\n", "two"}));
    fs::remove(path);
    EXPECT_THROW(readTokenLines(utf8(path)), TokenFileError);
    writeFile(path, "");
    EXPECT_EQ(readTokenLines(utf8(path)), Lines{});
}

TEST(TokenFile, FolderAndFileNamesBeyondAsciiAreReachedThroughTheirUtf8Path) {
    // The path travels as UTF-8 and reaches the system whole (as wide characters on Windows),
    // never through a local code page that cannot hold Vietnamese or an emoji.
    const ScratchDirectory scratch;
    const fs::path folder = scratch.path() / fs::u8path("Thư mục 📱");
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path path = folder / fs::u8path("mã thuê.txt");
    writeFile(path, "tok-1\r\ntok-2");
    const Lines expected{"tok-1\n", "tok-2"};
    EXPECT_EQ(readTokenLines(utf8(path)), expected);
    // Forward slashes are a folder separator on Windows as well.
    EXPECT_EQ(readTokenLines(utf8(folder) + "/mã thuê.txt"), expected);
#ifdef _WIN32
    EXPECT_NE(utf8(path).find('\\'), std::string::npos) << "not a Windows path: " << utf8(path);
#endif
    const std::string missing = utf8(folder / fs::u8path("không có.txt"));
    try {
        readTokenLines(missing);
        ADD_FAILURE() << "no TokenFileError for " << missing;
    } catch (const TokenFileError& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
}

TEST(TokenFile, ReadsALargeFileWhole) {
    // Many times the reader's buffer, with CR LF pairs falling across buffer edges.
    std::string bytes;
    Lines expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string token = "token-" + std::to_string(i);
        bytes += token + "\r\n";
        expected.push_back(token + "\n");
    }
    const ScratchDirectory scratch;
    const fs::path path = scratch.file();
    writeFile(path, bytes);
    EXPECT_EQ(readTokenLines(utf8(path)), expected);
}

// Reads `path` on a thread of its own, so that a reader stuck in open or read cannot hang the test:
// the result when the read ended within `limit`, nullopt when it did not.
std::optional<std::string> readOutcome(const std::string& path, std::chrono::seconds limit) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = outcome->get_future();
    std::thread([outcome, path] {
        try {
            readTokenLines(path);
            outcome->set_value("read");
        } catch (const TokenFileError& error) {
            outcome->set_value(std::string("TokenFileError: ") + error.what());
        } catch (...) {
            outcome->set_value("another exception");
        }
    }).detach();  // a reader that never returns is left behind; the test fails on it
    if (done.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return done.get();
}

TEST(TokenFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    // What may stand where the token file belongs. Each is a read failure, handled by the callers
    // as a missing file is, and returns at once: nothing waits for a writer or reads without end.
    const ScratchDirectory scratch;
    const std::string oneMebibyte(kMaxTokenFileBytes, 'a');
    struct Odd {
        const char* name;
        std::function<bool(const fs::path&)> make;
        const char* reason;
    };
    const std::vector<Odd> odds = {
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, ""},
        {"a file of 2 MiB",
         [&](const fs::path& p) {
             writeFile(p, oneMebibyte + oneMebibyte);
             return true;
         },
         "larger than 1 MiB"},
        {"one byte over 1 MiB",
         [&](const fs::path& p) {
             writeFile(p, oneMebibyte + "\n");
             return true;
         },
         "larger than 1 MiB"},
#ifndef _WIN32
        {"a FIFO without a writer", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; },
         "not a regular file"},
        {"a link to /dev/zero",
         [](const fs::path& p) {
             fs::create_symlink("/dev/zero", p);
             return true;
         },
         "not a regular file"},
        {"a link to a folder",
         [](const fs::path& p) {
             fs::create_directory_symlink(fs::temp_directory_path(), p);
             return true;
         },
         "not a regular file"},
#endif
    };
    int index = 0;
    for (const Odd& odd : odds) {
        SCOPED_TRACE(odd.name);
        const fs::path path = scratch.path() / ("token-" + std::to_string(index++) + ".txt");
        ASSERT_TRUE(odd.make(path));
        const std::optional<std::string> outcome =
            readOutcome(utf8(path), std::chrono::seconds(20));
        ASSERT_TRUE(outcome.has_value()) << "the read did not return";
        EXPECT_EQ(outcome->rfind("TokenFileError: ", 0), 0u) << *outcome;
        EXPECT_NE(outcome->find(utf8(path)), std::string::npos) << *outcome;
        EXPECT_NE(outcome->find(odd.reason), std::string::npos) << *outcome;
    }
    // The limit itself is still read.
    const fs::path largest = scratch.path() / "largest.txt";
    writeFile(largest, oneMebibyte);
    EXPECT_EQ(readTokenLines(utf8(largest)), Lines{oneMebibyte});
}

// The message of each kind of failure, in full: the file, what went wrong, and the detail that
// helps the user (the system's own words, or where the text stops being UTF-8).
TEST(TokenFile, EachFailureSaysWhatKindItIs) {
    const ScratchDirectory scratch;
    struct Kind {
        const char* name;
        std::function<bool(const fs::path&)> make;  // puts what the case needs at the path
        TokenFileFailure kind;
        std::string ending;  // what the message says after the quoted path
    };
    const auto file = [](const std::string& bytes) {
        return [bytes](const fs::path& p) {
            writeFile(p, bytes);
            return true;
        };
    };
    const std::vector<Kind> kinds = {
        {"no file", [](const fs::path&) { return true; }, TokenFileFailure::Missing,
#ifdef _WIN32
         " is missing: " + std::system_category().message(ERROR_FILE_NOT_FOUND)},
#else
         " is missing: No such file or directory"},
#endif
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); },
         TokenFileFailure::NotRegularFile, " is not a regular file"},
        {"2 MiB", file(std::string(2 * kMaxTokenFileBytes, 'a')), TokenFileFailure::TooLarge,
         " is larger than 1 MiB"},
        {"a Latin-1 byte", file("ok\nm\xE1y\n"), TokenFileFailure::NotUtf8,
         " is not valid UTF-8: bad byte at offset 4"},
        // The offset is the file's own: a byte-order mark before the bad byte counts.
        {"a lone continuation byte after the mark", file("\xEF\xBB\xBF\x80"),
         TokenFileFailure::NotUtf8, " is not valid UTF-8: bad byte at offset 3"},
#ifndef _WIN32
        {"a link to itself",
         [](const fs::path& p) {
             fs::create_symlink(p.filename(), p);
             return true;
         },
         TokenFileFailure::Unreadable, " could not be read: Too many levels of symbolic links"},
#endif
    };
    int index = 0;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const fs::path path = scratch.path() / ("token-" + std::to_string(index++) + ".txt");
        ASSERT_TRUE(k.make(path));
        try {
            readTokenLines(utf8(path));
            ADD_FAILURE() << "no TokenFileError";
        } catch (const TokenFileError& error) {
            EXPECT_EQ(error.kind(), k.kind);
            EXPECT_EQ(std::string(error.what()), "token file \"" + utf8(path) + "\"" + k.ending);
        }
    }
    // Without a file, the text itself is named.
    try {
        splitTokenLines("ab\xC0\xAF");
        ADD_FAILURE() << "no TokenFileError for an overlong form";
    } catch (const TokenFileError& error) {
        EXPECT_EQ(error.kind(), TokenFileFailure::NotUtf8);
        EXPECT_EQ(std::string(error.what()), "the text is not valid UTF-8: bad byte at offset 2");
    }
}

#ifdef _WIN32
TEST(TokenFile, AFileThatAnEditorHoldsCannotBeReadForThatMoment) {
    // An editor that opened the file without sharing it while it saves: a sharing violation, in
    // the system's words. Once the editor lets go, the file reads as before.
    const ScratchDirectory scratch;
    const fs::path path = scratch.file();
    writeFile(path, "tok\n");
    HANDLE held = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    try {
        readTokenLines(utf8(path));
        ADD_FAILURE() << "the held file was read";
    } catch (const TokenFileError& error) {
        EXPECT_EQ(error.kind(), TokenFileFailure::Unreadable);
        EXPECT_EQ(std::string(error.what()),
                  "token file \"" + utf8(path) + "\" could not be read: " +
                      std::system_category().message(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(held);
    EXPECT_EQ(readTokenLines(utf8(path)), Lines{"tok\n"});
}
#endif

}  // namespace
}  // namespace kavori
