#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service/token_file.h"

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
    try {
        readTokenLines(utf8(path));
        ADD_FAILURE() << "no TokenFileError for " << c.name;
    } catch (const TokenFileError& error) {
        // The message names the file, so a diagnostic built from it says which file is wrong.
        EXPECT_NE(std::string(error.what()).find(utf8(path)), std::string::npos) << error.what();
    }
    if (c.place == Place::File) {
        EXPECT_THROW(splitTokenLines(c.bytes), TokenFileError);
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
        FileCase{"bom kept as first character", Place::File, kBom + "tok1\r\ntok2",
                 Lines{kBom + "tok1\n", "tok2"}},
        FileCase{"bom alone", Place::File, kBom, Lines{kBom}},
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

}  // namespace
}  // namespace kavori
