/*
 * Converts between UTF-8 and UTF-16 and turns system error codes into text. Each conversion calls
 * the API twice, first to measure and then to fill a string of that size.
 */
#include <windows.h>

#include "text_windows.hpp"

namespace quorvane {

std::wstring widen(std::string_view text) {
    // The API treats a zero length as an error, so empty text returns early.
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

}  // namespace quorvane

namespace quorvane {

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence the LocalFree after the text is copied out. Inserts
    // are ignored because no arguments are supplied for placeholders. With no message, n is 0 and
    // code 99999 gives "error 99999".
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace quorvane
