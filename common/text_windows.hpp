#pragma once

// UTF-8 inside the agent, UTF-16 at the Windows API.

#include <cstdint>
#include <string>

#include <string_view>

namespace quorvane {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view wide);

// The system's text for an error code (GetLastError's), without the trailing
// line break; "error <code>" when the system has none. UTF-8, not the
// console code page, since it may reach a frontend or a window.
std::string system_message(std::uint32_t code);

}  // namespace quorvane
