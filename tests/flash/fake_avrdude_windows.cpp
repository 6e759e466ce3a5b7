// Stands in for avrdude in the Wine tests, where the agent runs it from the
// install directory. It reads the same variables as the Linux fake
// (fake_avrdude.cpp), as far as they make sense on Windows:
//   FAKE_AVRDUDE_RECORD  directory to record into (a Windows path): "args"
//                        (one argument a line), "image_path" and "image" (a
//                        copy of the file named by -U flash:w:<path>:i)
//   FAKE_AVRDUDE_STDERR  text written to standard error
//   FAKE_AVRDUDE_HANG    when set: start a copy of itself that hangs, write
//                        "hanging" into the record directory, and hang too
//                        (after any progress bar)
//   FAKE_AVRDUDE_PROGRESS_SECONDS  a progress bar on standard error that
//                        grows for this many seconds
//   FAKE_AVRDUDE_EXIT    exit status (default 0)
// The hanging copy is started with the single argument "--hang-child", so
// that it can be told apart from its parent in a process listing.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_avrdude_call.hpp"

namespace {

void write_stderr(const std::string& text) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    std::size_t done = 0;
    while (done < text.size()) {
        if (!WriteFile(err, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr)) {
            std::exit(3);
        }
        done += written;
    }
}

// A copy of this program that only waits; it ends with its parent only when
// someone ends the whole tree.
void start_hanging_child() {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) std::exit(4);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --hang-child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::exit(4);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--hang-child") {
        Sleep(INFINITE);
        return 0;
    }
    const char* record_dir = std::getenv("FAKE_AVRDUDE_RECORD");
    if (record_dir) quorvane::testing::record_call(record_dir, argc, argv);
    if (const char* text = std::getenv("FAKE_AVRDUDE_STDERR")) write_stderr(text);
    const bool hang = std::getenv("FAKE_AVRDUDE_HANG") != nullptr;
    if (hang) {
        start_hanging_child();
        if (record_dir) std::ofstream(std::filesystem::path(record_dir) / "hanging") << "yes\n";
    }
    if (const char* seconds = std::getenv("FAKE_AVRDUDE_PROGRESS_SECONDS")) {
        write_stderr("Writing | ");
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
        while (std::chrono::steady_clock::now() < end) {
            write_stderr("#");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        write_stderr(" | 100%\n");
    }
    if (hang) Sleep(INFINITE);
    const char* status = std::getenv("FAKE_AVRDUDE_EXIT");
    return status ? std::atoi(status) : 0;
}
