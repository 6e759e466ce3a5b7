/*
 * Turns a Json value into wire text by walking it recursively and appending to a single string
 * owned by the public function. Containers write their own punctuation, while member names and
 * string values share one quoting routine and so follow the same escaping rules. Numbers, booleans
 * and null are left to the library's own text.
 */
#include "json_writer.hpp"

#include "utf8.hpp"

namespace quorvane {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                // The quote and the backslash were taken by cases above, so the rest of this range
                // can go out as it is.
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp > 0xFFFF) {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out, cp);
                }
        }
    }
    out += '"';
}

void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                // Written before each member but the first, so an empty object is just {}.
                if (!first) out += ", ";
                first = false;
                append_quoted(out, key);
                out += ": ";
                append_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, element);
            }
            out += ']';
            break;
        }
        // Strings must not reach the default branch: dump() throws on ill-formed UTF-8 and leaves
        // non-ASCII text unescaped.
        case Json::value_t::string:
            append_quoted(out, value.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null have one canonical text already.
            out += value.dump();
    }
}

}  // namespace

std::string write_json(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace quorvane
