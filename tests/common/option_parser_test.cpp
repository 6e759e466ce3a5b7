/*
 * Checks the option parser by turning the items it hands out into one line of text and comparing
 * that with a table. Each row is parsed twice, under the default syntax and the extended one, with
 * a fresh parser each time. Two further tests look at what the text form hides: when an error is
 * thrown, and what the error object holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "option_parser.hpp"

namespace {

using quorvane::OptionError;
using quorvane::OptionParser;
using quorvane::OptionSpec;
using quorvane::OptionSyntax;

// The '\0' stands for no short name, so that takes_value can follow it. The abbreviation cases
// depend on "help" and "host" sharing an h: "--he" and "--ho" each match one name, "--h" matches
// both.
constexpr OptionSpec OPTIONS[] = {
    {"help", 'h'}, {"debug"}, {"host", '\0', true}, {"port", '\0', true}, {"verbose", 'v'}};

// Every item as "name=value" (switches as "name", positionals as "<text>"),
// or "error: <what()>" for the first error.
std::string parse(const std::vector<std::string>& args, OptionSyntax syntax) {
    std::string items;
    try {
        OptionParser parser(OPTIONS, args, syntax);
        while (const auto item = parser.next()) {
            if (!items.empty()) items += ' ';
            // An item without an option is a positional argument.
            if (!item->option) {
                items += "<" + item->value + ">";
            } else {
                items += item->option->name;
                // The "=" is written even for an empty value, so "--port=" shows as "port=" and
                // cannot be taken for a switch.
                if (item->option->takes_value) items += "=" + item->value;
            }
        }
    } catch (const OptionError& e) {
        // Items read before the error are dropped from the result, so a row that fails shows the
        // message alone.
        return "error: " + std::string(e.what());
    }
    return items;
}

// The two expectations differ in just two rows: "-hv -vv", where groups are split into letters,
// and the one with "--", after which "--port" and "-h" become positionals.
struct Case {
    std::vector<std::string> args;
    std::string plain;     // with the default syntax
    std::string extended;  // with short groups and "--" (the agent's)
};

TEST(OptionParser, ReadsLongShortAndPositionalArguments) {
    // The message gives the full name even when the argument was the abbreviation "--po".
    const std::string missing_port = "error: the required argument for option '--port' is missing";
    const Case cases[] = {
        {{}, "", ""},
        {{"--debug", "-h", "x"}, "debug help <x>", "debug help <x>"},
        {{"--deb", "--he", "--ho", "a", "--po", "1"},
         "debug help host=a port=1",
         "debug help host=a port=1"},
        // Exact names win over longer names they are a prefix of.
        {{"--port=1", "--port", "2", "--port="}, "port=1 port=2 port=", "port=1 port=2 port="},
        {{"--host=a=b"}, "host=a=b", "host=a=b"},
        // A value is the next argument whatever it looks like...
        {{"--port", "--debug", "--host", "-", "--port", "-hv"},
         "port=--debug host=- port=-hv",
         "port=--debug host=- port=-hv"},
        {{"--port", ""}, "port=", "port="},
        // ...unless it is a short option as written.
        {{"--port", "-h"}, missing_port, missing_port},
        {{"--po"}, missing_port, missing_port},
        {{"--h"},
         "error: option '--h' is ambiguous and matches '--help', and '--host'",
         "error: option '--h' is ambiguous and matches '--help', and '--host'"},
        {{"--bogus=1"},
         "error: unrecognised option '--bogus=1'",
         "error: unrecognised option '--bogus=1'"},
        {{"--Debug"},
         "error: unrecognised option '--Debug'",
         "error: unrecognised option '--Debug'"},
        {{"---port"},
         "error: unrecognised option '---port'",
         "error: unrecognised option '---port'"},
        {{"--=x"}, "error: unrecognised option '--=x'", "error: unrecognised option '--=x'"},
        {{"--debug=yes"},
         "error: option '--debug' does not take any arguments",
         "error: option '--debug' does not take any arguments"},
        {{"-x"}, "error: unrecognised option '-x'", "error: unrecognised option '-x'"},
        {{"-", ""}, "<-> <>", "<-> <>"},
        {{"-hv", "-vv"}, "error: unrecognised option '-hv'", "help verbose verbose verbose"},
        {{"-hx"}, "error: unrecognised option '-hx'", "error: unrecognised option '-hx'"},
        {{"-h=1"}, "error: unrecognised option '-h=1'", "error: unrecognised option '-h=1'"},
        {{"--debug", "--", "--port", "-h"},
         "error: unrecognised option '--'",
         "debug <--port> <-h>"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The quotes make empty arguments visible when a row fails.
        for (const auto& arg : c.args) shown += "'" + arg + "' ";
        EXPECT_EQ(parse(c.args, {}), c.plain) << shown;
        EXPECT_EQ(parse(c.args, {.short_groups = true, .end_of_options = true}), c.extended)
            << shown;
    }
}

TEST(OptionParser, HandsOutItemsBeforeAnErrorSoCallersCanStopEarly) {
    const std::vector<std::string> args = {"-h", "--bogus"};
    OptionParser parser(OPTIONS, args);
    const auto first = parser.next();
    // Both the item and its option must be present before the name is read through them.
    ASSERT_TRUE(first && first->option);
    EXPECT_EQ(first->option->name, "help");
    try {
        // The bad argument is met only by this second call. A parser that checked everything up
        // front would have thrown before "-h" was handed out.
        parser.next();
        FAIL() << "--bogus was accepted";
    } catch (const OptionError& e) {
        EXPECT_EQ(e.kind(), OptionError::Kind::unknown);
        // The argument is kept as written, dashes included.
        EXPECT_EQ(e.argument(), "--bogus");
    }
}

TEST(OptionError, AmbiguityListsEveryCandidateInOrder) {
    // The candidates go in as port, pin, path and are listed alphabetically, so the order comes
    // from the error and not from its caller. No option is passed, as none was settled on.
    const OptionError three(OptionError::Kind::ambiguous, "--p", nullptr, {"port", "pin", "path"});
    EXPECT_STREQ(three.what(),
                 "option '--p' is ambiguous and matches '--path', '--pin', and '--port'");
    EXPECT_EQ(three.candidates().size(), 3u);
}

}  // namespace
