// Stands in for avrdude in the flashing tests. Behaviour comes from the
// environment the agent passes on:
//   FAKE_AVRDUDE_RECORD  directory to record into: "args" (one argument a
//                        line), "image_path", "image" (a copy of the file
//                        named by -U flash:w:<path>:i), "image_dir_mode" and
//                        "fds" (the descriptors it was started with)
//   FAKE_AVRDUDE_STDERR  text written to standard error, with "{image}"
//                        standing for the path given with -U
//   FAKE_AVRDUDE_FLOOD   bytes written to standard error, then to standard
//                        output (a reader that drains one pipe at a time
//                        deadlocks on this)
//   FAKE_AVRDUDE_PROGRESS_SECONDS  a progress bar on standard error that
//                        grows for this many seconds (before any hang)
//   FAKE_AVRDUDE_HANG    when set: start a child that hangs too, record both
//                        process ids in "pids", then hang
//   FAKE_AVRDUDE_SIGNAL  a signal it then ends itself with
//   FAKE_AVRDUDE_EXIT    exit status (default 0)
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fake_avrdude_call.hpp"

namespace {

// The descriptors open at start, one a line in ascending order.
std::string open_descriptors() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return "(unknown)\n";
    std::set<int> open;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(fds)) open.insert(fd);
    }
    ::closedir(fds);
    std::string text;
    for (const int fd : open) text += std::to_string(fd) + "\n";
    return text;
}

void record(const std::filesystem::path& dir, int argc, char** argv) {
    // Taken first: nothing of ours is open yet.
    const std::string fds = open_descriptors();
    std::ofstream(dir / "fds") << fds;
    quorvane::testing::record_call(dir, argc, argv, [&dir](const std::string& path) {
        struct stat st {};
        if (::stat(std::filesystem::path(path).parent_path().c_str(), &st) == 0) {
            std::ofstream(dir / "image_dir_mode") << (st.st_mode & 07777);
        }
    });
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// `text` with each "{image}" replaced by the image path avrdude was given.
std::string with_image_path(std::string text, int argc, char** argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("flash:w:", 0) == 0 && arg.size() >= 10)
            path = arg.substr(8, arg.size() - 10);
    }
    const std::string placeholder = "{image}";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + path.size())) {
        text.replace(at, placeholder.size(), path);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = std::getenv("FAKE_AVRDUDE_RECORD")) record(dir, argc, argv);
    if (const char* flood = std::getenv("FAKE_AVRDUDE_FLOOD")) {
        const std::string bytes(std::strtoul(flood, nullptr, 10), 'x');
        write_all(STDERR_FILENO, bytes);
        write_all(STDOUT_FILENO, bytes);
    }
    if (const char* text = std::getenv("FAKE_AVRDUDE_STDERR")) {
        write_all(STDERR_FILENO, with_image_path(text, argc, argv));
    }
    if (const char* seconds = std::getenv("FAKE_AVRDUDE_PROGRESS_SECONDS")) {
        write_all(STDERR_FILENO, "Writing | ");
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
        while (std::chrono::steady_clock::now() < end) {
            write_all(STDERR_FILENO, "#");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        write_all(STDERR_FILENO, " | 100%\n");
    }
    if (const char* signal = std::getenv("FAKE_AVRDUDE_SIGNAL")) {
        ::signal(std::atoi(signal), SIG_DFL);
        ::raise(std::atoi(signal));
    }
    if (std::getenv("FAKE_AVRDUDE_HANG")) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        if (const char* dir = std::getenv("FAKE_AVRDUDE_RECORD")) {
            const std::filesystem::path base(dir);
            std::ofstream(base / "pids.partial") << ::getpid() << ' ' << child;
            std::filesystem::rename(base / "pids.partial", base / "pids");
        }
        for (;;) ::pause();
    }
    const char* status = std::getenv("FAKE_AVRDUDE_EXIT");
    return status ? std::atoi(status) : 0;
}
