#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// An environment variable's value as UTF-8 (on Windows read in UTF-16, so
// that a value holding a user's name survives); none when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace quorvane
