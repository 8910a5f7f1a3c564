#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/reply_text.h"

// Reply bodies made text in the character set their Content-Type declares, without HTTP: the
// transport's own tests send a few of these cases over loopback as well.

namespace kavori {
namespace {

using namespace std::string_literals;

TEST(ReplyText, FindsTheDeclaredCharsetInAContentTypeValue) {
    struct Case {
        const char* contentType;
        const char* charset;
    };
    const Case cases[] = {
        {"text/html; charset=\"ISO-8859-1\"", "ISO-8859-1"},
        {"text/plain;CHARSET=latin1", "latin1"},  // the parameter's name in any case
        {"text/plain; format=flowed ;  charset = utf-8 ", "utf-8"},
        {"text/plain; xcharset=a; charset=b", "b"},
        {"text/plain; charset=a; charset=b", "a"},  // the first one counts
        {"text/plain; charset=\"\"", ""},
        {"text/plain; charset=", ""},
        {"text/plain; charset", ""},  // a name without a value
        {"charset=utf-8", ""},        // the media type itself is no parameter
        {"application/json", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(declaredCharset(c.contentType), c.charset) << c.contentType;
    }
}

TEST(ReplyText, DecodesTheBodyFromTheDeclaredCharsetIntoUtf8) {
    struct Case {
        const char* contentType;
        std::string body;
        std::string text;  // UTF-8
    };
    const std::vector<Case> cases = {
        // UTF-8, declared, taken when nothing is declared, or when the reply has no Content-Type.
        {"application/json; charset=utf-8", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"application/json", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"", "{\"data\":[]}", "{\"data\":[]}"},
        {"application/json", "", ""},
        // Other declared charsets.
        {"application/json; charset=ISO-8859-1", "m\xE1y", "m\xC3\xA1y"},
        {"text/html;CHARSET=\"latin1\"", "\xC0\xE9", "\xC3\x80\xC3\xA9"},
        {"application/json; charset=windows-1258", "HA\xF2N", "HA\xCC\xA3N"},  // combining dot
        {"text/plain; charset=UTF-16LE", "d\0\xE1\0"s, "d\xC3\xA1"},
        // The declared charset counts even when the bytes would be UTF-8 too.
        {"application/json; charset=ISO-8859-1", "m\xC3\xA1y", "m\xC3\x83\xC2\xA1y"},
        // A charset nobody knows, or an empty one: UTF-8.
        {"application/json; charset=no-such-set", "m\xC3\xA1y", "m\xC3\xA1y"},
        {"application/json; charset=no-such-set", "a\xFF", "a\xEF\xBF\xBD"},
        {"application/json; format=x; charset=", "m\xC3\xA1y", "m\xC3\xA1y"},
        // Bytes that are not UTF-8 become U+FFFD, and the rest stays.
        {"text/plain", "a\xFF", "a\xEF\xBF\xBD"},
        {"text/plain; charset=UTF-8",
         "\xFE"
         "b\xC3\xA1",
         "\xEF\xBF\xBD"
         "b\xC3\xA1"},
        // A byte-order mark at the start is dropped, whichever way the body is decoded; one
        // further in is a character of the text.
        {"application/json", "\xEF\xBB\xBF{}", "{}"},
        {"application/json", "\xEF\xBB\xBF", ""},
        {"application/json; charset=utf-8",
         "\xEF\xBB\xBF"
         "a\xFF",
         "a\xEF\xBF\xBD"},
        {"application/json", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"text/plain; charset=UTF-16",
         "\xFF\xFE"
         "d\0"s,
         "d"},
        // In a single-byte charset those bytes are three letters.
        {"text/plain; charset=ISO-8859-1", "\xEF\xBB\xBF{}", "\xC3\xAF\xC2\xBB\xC2\xBF{}"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(replyText(c.body, c.contentType), c.text)
            << "case " << i << ", Content-Type \"" << c.contentType << "\"";
    }
}

TEST(ReplyText, AUtf8BodyBecomesTheTextWithoutACopy) {
    // Large enough that the string's bytes live in a buffer of their own, which a move hands on.
    const std::string content = "{\"data\":[\"m\xC3\xA1y\"]}" + std::string(100000, ' ');
    for (const std::string& body : {content, "\xEF\xBB\xBF" + content}) {
        std::string sent = body;
        const char* buffer = sent.data();
        const std::string text = replyText(std::move(sent), "application/json; charset=UTF-8");
        EXPECT_EQ(text, content);
        EXPECT_EQ(static_cast<const void*>(text.data()), static_cast<const void*>(buffer))
            << "the body was copied" << (body.size() > content.size() ? " (with a BOM)" : "");
    }
}

}  // namespace
}  // namespace kavori
