#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvane {

using Json = nlohmann::ordered_json;

// Writes the exact wire text frontends receive: members in insertion order,
// ", " and ": " separators, and every character outside space..tilde escaped
// (\uXXXX in lower-case hex, surrogate pairs above U+FFFF). Strings may hold
// arbitrary bytes; ill-formed UTF-8 is written as \ufffd.
std::string write_json(const Json& value);

// A JSON string literal for `text`, quotes included.
std::string json_quote(std::string_view text);

}  // namespace quorvane
