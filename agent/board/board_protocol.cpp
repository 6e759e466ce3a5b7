/*
 * Translates between the serial line's bytes and the agent's typed values. For the version
 * handshake, find_version_reply gives the offset of the five bytes that version_from_reply
 * decodes, and the result is compared with the table built from BOARD. Text for the board leaves
 * through output_commands, and its lines come in through parse_board_line.
 */
#include "board_protocol.hpp"

#include <charconv>

#include "malformed_message.hpp"
#include "text_lines.hpp"
#include "utf8.hpp"

namespace quorvane {

namespace {

// Compared by hand because std::isspace follows the locale and is undefined for negative char
// values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Takes one optional sign and then digits up to the end: " -5 " gives -5, while "", "+", "5x" and
// "+-5" give none.
std::optional<std::int64_t> parse_input_number(std::string_view text) {
    std::string_view rest = strip(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    const bool digits_only = !rest.empty() && end == rest.data() + rest.size() &&
                             rest.front() != '+' && rest.front() != '-';
    // The limit of 2^62 keeps both the cast to a signed number and the negation below from
    // overflowing.
    if (ec != std::errc{} || !digits_only || magnitude > (std::uint64_t{1} << 62)) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::string bytes_repr(std::string_view bytes) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string out = "b'";
    for (const char c : bytes) {
        // Without the unsigned step, a byte from 0x80 up could be negative and index outside
        // HEX_DIGITS.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += HEX_DIGITS[u >> 4];
            out += HEX_DIGITS[u & 0xF];
        }
    }
    return out + "'";
}

}  // namespace

// Built on the first call and kept for the life of the program, so references into it stay valid.
// Of two entries with the same name, emplace keeps the first.
const std::map<std::string, FirmwareVersion>& firmware_version() {
    static const std::map<std::string, FirmwareVersion> table = [] {
        std::map<std::string, FirmwareVersion> by_name;
        for (const FirmwareEntry& entry : BOARD.firmware) {
            by_name.emplace(entry.name, entry.version);
        }
        return by_name;
    }();
    return table;
}

// An unlisted version gives an empty string.
std::string firmware_named(const FirmwareVersion& version) {
    for (const FirmwareEntry& entry : BOARD.firmware) {
        if (entry.version == version) return std::string(entry.name);
    }
    return {};
}

FirmwareVersion expected_version(const std::string& firmware) {
    const auto& table = firmware_version();
    const auto it = table.find(firmware);
    if (it == table.end()) throw MalformedMessage("unknown firmware: " + firmware);
    return it->second;
}

// A firmware known by name only never matches, which is why a run right after a flash checks the
// board again.
bool matches(const KnownFirmware& known, const FirmwareVersion& expected) {
    const auto* version = std::get_if<FirmwareVersion>(&known);
    return version && *version == expected;
}

bool is_known(const KnownFirmware& known) {
    return !std::holds_alternative<std::monostate>(known);
}

std::string firmware_version_text(const FirmwareVersion& version) {
    std::string text;
    for (const auto part : version) {
        if (!text.empty()) text += '.';
        text += std::to_string(part);
    }
    return text;
}

// Looks for 'v' only at the start of a line, so a 'v' inside other output is not taken for a
// reply. With "i5\n" before the reply, the offset is 3.
std::optional<std::size_t> find_version_reply(std::string_view received) {
    for (std::size_t start = 0; start < received.size();) {
        if (received[start] == 'v') {
            // Counted in bytes, not up to a newline, because a version byte may itself be 10. Too
            // few bytes gives none, the same as no reply at all.
            if (received.size() - start < 5) return std::nullopt;
            return start;
        }
        const std::size_t end = received.find('\n', start);
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<FirmwareVersion> version_from_reply(std::string_view reply) {
    if (reply.size() != 5 || reply[0] != 'v') return std::nullopt;
    FirmwareVersion version{};
    // The four bytes are raw values, not digits: 'v' followed by bytes 1, 1, 0, 0 gives {1, 1, 0,
    // 0}.
    for (std::size_t i = 0; i < 4; ++i) version[i] = static_cast<std::uint8_t>(reply[i + 1]);
    return version;
}

std::string describe_version_reply(std::string_view reply) {
    std::string text = bytes_repr(reply) + " --(converted)-->";
    if (reply.empty()) return text;
    text += ' ';
    text += reply[0];
    // The cast makes byte 200 read "200" rather than a negative number where char is signed.
    for (const char c : reply.substr(1)) {
        text += ' ' + std::to_string(static_cast<unsigned char>(c));
    }
    return text;
}

// Every line gets its own prefix and newline, so the lines "a" and "b" become "oa\nob\n".
std::string output_commands(std::string_view text) {
    std::string commands;
    for (const std::string_view line : split_lines(text)) {
        commands += 'o';
        commands += line;
        commands += '\n';
    }
    return commands;
}

BoardLine parse_board_line(std::string_view raw, std::string* decoded) {
    const std::string text = sanitize_utf8(raw);
    const std::string_view line = strip(text);
    // Filled before the line is judged, so the caller has the text of empty and malformed lines
    // too. It must be a copy, as `line` points into the local `text`.
    if (decoded) *decoded = std::string(line);
    if (line.empty()) return EmptyLine{};
    if (line.front() == 'i') {
        // "i13" gives 6 and 1; "i-3" gives -2 and 1.
        const std::optional<std::int64_t> n = parse_input_number(line.substr(1));
        if (!n)
            return MalformedLine{"invalid input event number: '" + std::string(line.substr(1)) +
                                 "'"};
        // Floor division by two and the low bit, also for negative numbers.
        return InputEvent{*n >> 1, *n & 1};
    }
    if (line.front() == 's') return StateReport{std::string(line.substr(1))};
    return OtherLine{};
}

}  // namespace quorvane
