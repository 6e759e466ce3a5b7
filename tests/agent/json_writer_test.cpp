/*
 * Pins down the exact text the agent puts on the wire. json_quote is tested first by itself, then
 * write_json on nested values, then the message builders, whose whole output is compared character
 * by character, spaces included. The last test covers sanitize_utf8, which repairs text but leaves
 * it as UTF-8 instead of escaping it.
 */
#include <gtest/gtest.h>

#include "json_writer.hpp"
#include "messages.hpp"
#include "utf8.hpp"
#include "wire_texts.hpp"

using namespace quorvane;

namespace {

struct QuoteCase {
    std::string input;
    std::string expected;
};

// The output is pure ASCII. Code points above U+FFFF become surrogate pairs: 0x1F600 - 0x10000 =
// 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00. A sequence cut short counts as
// one bad unit, but bytes that can't begin or continue a valid sequence are replaced one by one,
// hence three marks for an encoded surrogate.
TEST(JsonWriter, QuotesStringsExactly) {
    const std::vector<QuoteCase> cases = {
        {"hello", R"("hello")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"/", R"("/")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"~\x7f", R"("~\u007f")"},
        {"ol\xc3\xa1", R"("ol\u00e1")"},                        // U+00E1
        {"\xe2\x82\xac", R"("\u20ac")"},                        // U+20AC
        {"\xef\xbf\xbd", R"("\ufffd")"},                        // a real U+FFFD stays
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},              // U+1F600: surrogate pair
        {"\xff", R"("\ufffd")"},                                // invalid byte
        {"a\x80z", R"("a\ufffdz")"},                            // stray continuation
        {"\xc3", R"("\ufffd")"},                                // truncated at the end
        {"\xe2\x82z", R"("\ufffdz")"},                          // truncated sequence: one U+FFFD
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong slash
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_quote(c.input), c.expected) << "input bytes: " << c.input;
    }
}

TEST(JsonWriter, KeepsMemberOrderAndSeparators) {
    Json inner = Json::object();
    inner["id"] = -2;
    inner["value"] = 1;
    // "type" goes in before "content", the reverse of alphabetical order, so a Json type that
    // sorts its keys would fail here.
    Json message = Json::object();
    message["type"] = "input";
    message["content"] = inner;
    message["list"] = Json::array({"a", true, nullptr, Json::array(), Json::object()});
    // The blanks after colons and commas are part of the expected text; nlohmann's plain dump()
    // writes none.
    EXPECT_EQ(
        write_json(message),
        R"({"type": "input", "content": {"id": -2, "value": 1}, "list": ["a", true, null, [], {}]})");
}

TEST(Messages, WireTexts) {
    EXPECT_EQ(agent_status_message(), quorvane::testing::greeting);
    EXPECT_EQ(
        arduino_connected_message("/dev/ttyACM0"),
        R"({"type": "arduino_status", "content": "connected", "serial_port": "/dev/ttyACM0"})");
    // No ports must give an empty array, not null or a missing member.
    EXPECT_EQ(serial_scan_message({}), R"({"type": "serial_scan", "content": []})");
    // The ports stay in the order given; sorted as text, COM10 would come first.
    EXPECT_EQ(serial_scan_message({"COM9", "COM10"}),
              R"({"type": "serial_scan", "content": ["COM9", "COM10"]})");
    EXPECT_EQ(flash_result_message(true), R"({"type": "flash", "content": "success"})");
    EXPECT_EQ(input_message(3, 1), R"({"type": "input", "content": {"id": 3, "value": 1}})");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xb0C"
    // would be read as one escape.
    EXPECT_EQ(state_message("temp \xc2\xb0"
                            "C"),
              R"({"type": "state", "content": "temp \u00b0C"})");
}

TEST(Utf8, SanitizedTextIsValidAndKeepsGoodText) {
    EXPECT_EQ(sanitize_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xef\xbf\xbdz");
    // nlohmann rejects invalid UTF-8 when dumping; sanitized text must pass.
    EXPECT_NO_THROW(Json(sanitize_utf8("\xe2\x82\xc3\x28\xf0\x28\x8c\x28")).dump());
}

}  // namespace
