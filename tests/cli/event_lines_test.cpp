// The event lines kavori-cli writes: JSON in ASCII only, and the readable form.
#include <gtest/gtest.h>

#include "cli/event_lines.h"

namespace kavori::cli {
namespace {

using nlohmann::ordered_json;

TEST(EventLines, JsonLinesAreOneAsciiObjectWithTheVersionAndEventFirst) {
    const CliEvent event{"rented",
                         {{"name", "Điện thoại 😀"},
                          {"status", std::string("bad \xff byte")},
                          {"line", 2},
                          {"days_left", nullptr}}};
    const std::string line = jsonLine(event);
    // The emoji U+1F600 lies above U+FFFF, so its escape is a surrogate pair: 0x1F600 - 0x10000 =
    // 0xF600, which gives d83d and de00. The remaining fields keep the order in which the event
    // lists them.
    EXPECT_EQ(line,
              "{\"v\":1,\"event\":\"rented\",\"name\":\"\\u0110i\\u1ec7n tho\\u1ea1i "
              "\\ud83d\\ude00\",\"status\":\"bad \\ufffd byte\",\"line\":2,\"days_left\":null}\n");
    for (const char c : line) {
        EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    // What a script reads back is the text, with U+FFFD for the byte that was not UTF-8.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["name"], "Điện thoại 😀");
    EXPECT_EQ(parsed["status"], "bad \xEF\xBF\xBD byte");
}

TEST(EventLines, TextLinesQuoteWhatWouldSplitTheLine) {
    const CliEvent event{"phone",
                         {{"name", "Xiaomi-Redmi Note 10-03"},
                          {"endpoint", "127.0.0.1:40001"},
                          {"status", "Đang thuê"},
                          {"empty", ""},
                          {"tricky", "a=\"b\"\\\n\tc\x01"},
                          {"adb_port", 5037},
                          {"days_left", nullptr},
                          {"broken", std::string("x\xc3")}}};
    // A space, a quote or an empty value brings quotes; the colon in the endpoint does not. Inside
    // quotes, control characters are escaped, 0x01 as \x01, while Vietnamese letters stay UTF-8,
    // unlike in the JSON form. Null prints as a dash, and the cut-off byte 0xC3 becomes U+FFFD.
    EXPECT_EQ(textLine(event),
              "phone  name=\"Xiaomi-Redmi Note 10-03\"  endpoint=127.0.0.1:40001  "
              "status=\"Đang thuê\"  empty=\"\"  tricky=\"a=\\\"b\\\"\\\\\\n\\tc\\x01\"  "
              "adb_port=5037  days_left=-  broken=x\xEF\xBF\xBD\n");
    // Without fields, no separator follows the event name.
    EXPECT_EQ(textLine({"lost", {}}), "lost\n");
}

}  // namespace
}  // namespace kavori::cli
