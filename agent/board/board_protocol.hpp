#pragma once

// What the agent and the board firmware say to each other over the serial
// line, as pure functions: no port, no thread, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "board_profile.hpp"

namespace quorvane {

// What is known of the board's firmware: nothing, a version read from the
// board, or the name of a firmware just written to it.
using KnownFirmware = std::variant<std::monostate, FirmwareVersion, std::string>;

// The firmware table, by name (see board_profile.hpp).
const std::map<std::string, FirmwareVersion>& firmware_version();
// The firmware whose version `version` is; empty when none is.
std::string firmware_named(const FirmwareVersion& version);

// Looks up a firmware's expected version; an unknown name is a
// MalformedMessage.
FirmwareVersion expected_version(const std::string& firmware);

// True only for a version with the same four numbers.
bool matches(const KnownFirmware& known, const FirmwareVersion& expected);
bool is_known(const KnownFirmware& known);

// A version as people read it: "1.1.0.0".
std::string firmware_version_text(const FirmwareVersion& version);

// The version in a 5-byte reply to "v", if it is one.
std::optional<FirmwareVersion> version_from_reply(std::string_view reply);
// Where the 5-byte reply to "v" starts in the bytes that came after the
// request: at a "v" that begins them or follows a line feed, for the board
// may still be finishing lines of its own (a key pressed just then) before
// it answers. None until all five bytes are there.
std::optional<std::size_t> find_version_reply(std::string_view received);
// The debug record of a 5-byte reply: its bytes, then how they read.
std::string describe_version_reply(std::string_view reply);

// The bytes that pass frontend text to the board: one "o" command per line
// of the text (LF, CR and CR LF all end a line), so that no text can make a
// line of its own that the board would take for another command.
std::string output_commands(std::string_view text);

// One board line, already framed by its line feed.
struct InputEvent {
    std::int64_t id;
    std::int64_t value;
};
struct StateReport {
    std::string text;
};
struct OtherLine {};
struct EmptyLine {};
// An input line whose number does not parse: line noise or a wrong speed,
// not a lost board.
struct MalformedLine {
    std::string reason;
};
using BoardLine = std::variant<EmptyLine, InputEvent, StateReport, OtherLine, MalformedLine>;

// Decodes and classifies a line (without its line feed).
BoardLine parse_board_line(std::string_view raw, std::string* decoded = nullptr);

}  // namespace quorvane
