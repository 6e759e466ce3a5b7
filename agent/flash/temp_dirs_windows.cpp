/*
 * Tells on Windows whether a process still runs, and removes a leftover directory after checking
 * it. Kind and owner are read from a handle opened on the object itself, while listing and
 * deletion go by path. The directory is judged first, then the names in it, then the image; only
 * after that is anything deleted, the image before the directory, because RemoveDirectoryW takes
 * only an empty one.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <string>
#include <vector>

#include "temp_dirs.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane {

namespace {

// The current user's SID, in `buffer`.
PSID own_sid(std::vector<char>& buffer) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return nullptr;
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it is made for the size it stores.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return nullptr;
    }
    // The SID lies inside the buffer, so the caller must keep the buffer alive and unchanged while
    // using it.
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

bool owned_by_us(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<char> buffer;
    const PSID self = own_sid(buffer);
    const bool ours = owner && self && EqualSid(owner, self);
    // The owner SID points into the descriptor, so this may be freed only after the comparison.
    LocalFree(descriptor);
    return ours;
}

// `path` itself, never what a link or junction there leads to.
UniqueHandle open_itself(const std::filesystem::path& path) {
    // Backup semantics are what let CreateFileW open a directory. Sharing delete access lets the
    // directory be removed while remove_if_own_leftover still holds its handle.
    return UniqueHandle(
        CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool plain(HANDLE object, bool directory) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(object, &info)) return false;
    const DWORD attributes = info.dwFileAttributes;
    return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

}  // namespace

long this_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool process_runs(long pid) {
    // SYNCHRONIZE is the right that the wait below needs; its zero timeout only polls.
    const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // No such process; denied access means one runs.
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    // Ended, but someone still holds a handle to it.
    return WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
}

bool remove_if_own_leftover(const std::filesystem::path& path) {
    const UniqueHandle dir = open_itself(path);
    if (!dir || !plain(dir.get(), true) || !owned_by_us(dir.get())) return false;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((path / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool has_image = false;
    bool only_image = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // The comparison is case-sensitive, so a differently cased name counts as foreign; one
        // foreign name ends the search and keeps the directory.
        if (name != std::filesystem::path(temp_image_name).wstring()) {
            only_image = false;
        } else {
            has_image = true;
        }
    } while (only_image && FindNextFileW(search, &found));
    FindClose(search);
    if (!only_image) return false;
    if (has_image) {
        const auto image = path / temp_image_name;
        {
            // The inner scope closes this handle before the deletion: a file still open can keep
            // its name in the directory, and RemoveDirectoryW would then fail.
            const UniqueHandle file = open_itself(image);
            if (!file || !plain(file.get(), false) || !owned_by_us(file.get())) return false;
        }
        if (!DeleteFileW(image.c_str())) return false;
    }
    // Only an empty directory goes, whatever may be there by now.
    return RemoveDirectoryW(path.c_str()) != 0;
}

}  // namespace quorvane
