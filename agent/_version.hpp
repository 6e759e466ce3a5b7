/*
 * Defines the agent's version text as one constant for every includer.
 */
#pragma once

#include <string_view>

namespace quorvane {

inline constexpr std::string_view quorvane_version = "0.2.0";

}  // namespace quorvane
