#include <windows.h>

#include "environment.hpp"
#include "text_windows.hpp"

namespace quorvane {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = widen(name);
    // The size may change between the two calls when another thread sets it.
    for (DWORD size = 256;;) {
        std::wstring value(size, L'\0');
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < size) {
            value.resize(n);
            return narrow(value);
        }
        size = n;
    }
}

}  // namespace quorvane
