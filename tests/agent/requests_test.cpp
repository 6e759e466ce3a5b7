/*
 * Checks how parse_request turns a message's JSON text into one of several request types, or
 * throws MalformedMessage. parsed() flattens either outcome into one line of text, so the tests
 * are plain tables of message and expected line. The first table covers defaults and tolerated
 * oddities, the second what is refused.
 */
#include <gtest/gtest.h>

#include "requests.hpp"

using namespace quorvane;

namespace {

// The request a message becomes, as one line of text, or "malformed".
std::string parsed(const std::string& text) {
    // std::visit needs an overload for every type the request can be, so adding a request type
    // breaks the build here until it is described.
    struct Describe {
        std::string operator()(const OutputRequest& r) const { return "output " + r.text; }
        std::string operator()(const CheckRequest& r) const {
            // "(none)" means the field holds no value, which is not the same as leaving it out of
            // the message: without serial_port the request says auto_scan, with null it says
            // (none).
            return "check " + r.firmware + " " + r.serial_port.value_or("(none)");
        }
        std::string operator()(const RunRequest& r) const { return "run " + r.firmware; }
        std::string operator()(const FlashRequest& r) const {
            // Without the optional fields a flash request reads "remote v2 (none)". A programmer
            // that isn't a string, such as 7, becomes (none) instead of falling back to v2.
            return "flash " + r.firmware + " " + r.execution_mode.value_or("(none)") + " " +
                   r.programmer.value_or("(none)") + " " + r.hex.value_or("(none)");
        }
        std::string operator()(const FeaturesRequest& r) const {
            std::string text = "features";
            // Only the strings of the list arrive here: from ["reasons", 3, null,
            // "flash_progress"] two names are left.
            for (const auto& name : r.names) text += " " + name;
            return text;
        }
        std::string operator()(const UnknownRequest& r) const { return "unknown " + r.type; }
    };
    try {
        // Other exceptions are not caught, so a JSON library error that escapes parse_request
        // fails the test instead of passing as malformed.
        return std::visit(Describe{}, parse_request(text));
    } catch (const MalformedMessage&) {
        return "malformed";
    }
}

TEST(ParseRequest, FieldsAndTheirDefaults) {
    const struct {
        const char* message;
        const char* request;
    } cases[] = {
        {R"({"type": "output", "content": "hi"})", "output hi"},
        {R"({"type": "check", "content": {"firmware": "tm1638"}})", "check tm1638 auto_scan"},
        {R"({"type": "check", "content": {"firmware": "x"}, "serial_port": "/dev/ttyUSB3"})",
         "check x /dev/ttyUSB3"},
        {R"({"type": "check", "content": {"firmware": "x"}, "serial_port": null})",
         "check x (none)"},
        // A non-string firmware names no firmware; the table lookup refuses it later.
        {R"({"type": "run", "content": {"firmware": 5}})", "run 5"},
        {R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})",
         "flash tm1638 remote v2 (none)"},
        {R"({"type": "flash", "content": {"model": 1, "firmware": "a"}, "execution_mode":
            "accelerate", "programmer": 7, "hex": ":00"})",
         "flash a accelerate (none) :00"},
        // What old agents ignore as a whole is never malformed here.
        {R"({"type": "features", "content": ["reasons", 3, null, "flash_progress"]})",
         "features reasons flash_progress"},
        {R"({"type": "features", "content": "reasons"})", "features"},
        {R"({"type": "features"})", "features"},
        {R"({"type": "hello"})", "unknown hello"},
        {R"({"type": 42})", "unknown 42"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.message), c.request) << c.message;
}

// Required fields must be present, though not always of the right type: the last message lacks
// "model" and is refused, while a numeric model passes in the table above.
TEST(ParseRequest, MalformedMessages) {
    for (const char* message : {
             "not json",
             "[1, 2]",
             R"({"content": "no type"})",
             R"({"type": "output"})",
             R"({"type": "output", "content": 5})",
             R"({"type": "check", "content": "tm1638"})",
             R"({"type": "check", "content": {}})",
             R"({"type": "check", "content": {"firmware": "x"}, "serial_port": 3})",
             R"({"type": "run", "content": {"firm": "x"}})",
             R"({"type": "flash", "content": {"firmware": "tm1638"}})",
         }) {
        EXPECT_EQ(parsed(message), "malformed") << message;
    }
    // Balanced brackets, so this is valid JSON, but 200 levels deep. It must end in the same
    // MalformedMessage as other bad input.
    EXPECT_EQ(parsed(std::string(200, '[') + std::string(200, ']')), "malformed");
}

}  // namespace
