#pragma once

#include <optional>
#include <string>

#include "json_writer.hpp"

namespace quorvane {

// Parses one frontend message and runs its handler to completion. Throws
// MalformedMessage (or whatever the handler throws) when the connection
// must be closed as failed.
void handle_frontend_message(const std::string& text);

// Parses a frontend message: one JSON value, nested at most a sane depth.
Json parse_frontend_message(const std::string& text);

// Reading fields of a request; a missing or mistyped required field is
// malformed.
const Json& required_field(const Json& object, const char* name);
const Json& required_object(const Json& message, const char* name);
// A firmware field as text. Non-string values become a text that names no
// firmware, so they fail where the firmware table is consulted.
std::string firmware_field(const Json& content);
// An optional string field; absent gives `fallback`, other types give none.
std::optional<std::string> optional_string(const Json& message, const char* name,
                                           std::optional<std::string> fallback);

}  // namespace quorvane
