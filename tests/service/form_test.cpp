#include <gtest/gtest.h>

#include <string>

#include "service/form.h"
#include "service/service_requests.h"

namespace kavori {
namespace {

struct EncodeCase {
    std::string value;
    std::string encoded;
};

// Named by the encoded text, which is plain ASCII whatever the value holds.
void PrintTo(const EncodeCase& c, std::ostream* out) {
    *out << '"' << c.encoded << '"';
}

class FormEncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncodeTable, EncodesAndDecodesBack) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(formEncode(c.value), c.encoded);
    EXPECT_EQ(formDecode(c.encoded), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormEncodeTable,
    ::testing::Values(
        EncodeCase{"", ""},
        // Letters, digits and "-._~" stay as they are: such tokens go out unchanged.
        EncodeCase{"AZaz09-._~", "AZaz09-._~"},
        // Everything that means something in a form body is escaped, with upper-case hex.
        EncodeCase{"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"}, EncodeCase{"a b", "a%20b"},
        EncodeCase{"tok\n", "tok%0A"}, EncodeCase{"\r\n\t", "%0D%0A%09"},
        EncodeCase{"/?#[]@!$'()*,;:", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
        // Non-ASCII goes byte by byte: the UTF-8 bytes of "á", of a BOM, and raw high bytes.
        EncodeCase{"m\xC3\xA1y", "m%C3%A1y"}, EncodeCase{"\xEF\xBB\xBFtok", "%EF%BB%BFtok"},
        EncodeCase{std::string("\0\x7F\xFF", 3), "%00%7F%FF"}));

TEST(FormEncode, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::string encoded = formEncode(all);
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    EXPECT_EQ(formDecode(encoded), all);
}

TEST(FormDecode, ReadsPlusAsSpaceLowerCaseHexAndKeepsBrokenEscapes) {
    EXPECT_EQ(formDecode("a+b"), "a b");
    EXPECT_EQ(formDecode("%c3%a1%2b"), "\xC3\xA1+");
    EXPECT_EQ(formDecode("100%"), "100%");
    EXPECT_EQ(formDecode("%4"), "%4");
    EXPECT_EQ(formDecode("%zz%4g"), "%zz%4g");
    EXPECT_EQ(formDecode("%%41"), "%A");
}

TEST(ServiceRequests, UrlAndBodiesOfTheThreeActions) {
    EXPECT_EQ(serviceUrl("http://127.0.0.1:8787/"),
              "http://127.0.0.1:8787//K7_modun/modun_post.php");
    // Tokens of letters and digits give the plain bodies byte for byte.
    EXPECT_EQ(rentedPhonesBody("AbC123"), "t=api-get-maythue&tokensite=AbC123");
    EXPECT_EQ(daysLeftBody("AbC123"), "t=api-get-ngay&tokensite=AbC123");
    EXPECT_EQ(announcementBody(), "t=api-get-thongbao");
    // Anything else cannot add fields or change characters.
    EXPECT_EQ(rentedPhonesBody("a&t=api-get-thongbao"),
              "t=api-get-maythue&tokensite=a%26t%3Dapi-get-thongbao");
    EXPECT_EQ(daysLeftBody("a+b%20\n"), "t=api-get-ngay&tokensite=a%2Bb%2520%0A");
    EXPECT_EQ(rentedPhonesBody(""), "t=api-get-maythue&tokensite=");
}

}  // namespace
}  // namespace kavori
