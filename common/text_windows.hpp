#pragma once

// UTF-8 inside the agent, UTF-16 at the Windows API.

#include <string>
#include <string_view>

namespace quorvane {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view wide);

}  // namespace quorvane
