/*
 * Asks Windows for the running module's path, doubling the buffer until it fits.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "executable_path.hpp"

namespace quorvane {

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A cut-off path reports the whole buffer size: 260 of 260 means another try with 520.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quorvane
