#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "temp_dirs.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane {

long this_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool process_runs(long pid) {
    const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // No such process; denied access means one runs.
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    // Ended, but someone still holds a handle to it.
    return WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
}

bool own_directory(const std::filesystem::path& path) {
    // The user's temporary directory is the user's own; a link or junction
    // planted there is not followed.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace quorvane
