// Stands in for the agent in launcher tests. What it does is set through
// environment variables, because the launcher always passes the same
// arguments:
//   FAKE_AGENT_RECORD       file to write "start_ns", "pid", "sid", "argv0", "arg",
//                           "fd" (each open descriptor) and "log_file" (the
//                           QUORVANE_LOG_FILE it was given) lines to
//   FAKE_AGENT_FLOOD_BYTES  bytes to write to both stdout and stderr first
//   FAKE_AGENT_STDERR       text to write to stderr
//   FAKE_AGENT_LATER_FILE   when that file appears, write FAKE_AGENT_LATER_STDERR
//                           to stderr (looked for every 20 ms), then go on
//   FAKE_AGENT_TREE         "depth,width": a tree of descendants that sleep
//   FAKE_AGENT_PIDS         file each descendant appends its pid to
//   FAKE_AGENT_ORPHAN       when set: start a grandchild whose parent exits at
//                           once, so no parent link leads to it any more
//   FAKE_AGENT_ABORT        when set: crash (abort) after the above, saying nothing
//   FAKE_AGENT_EXIT         exit with this status; without it, sleep until killed
// Every process gives up after two minutes, so a failed test leaks nothing.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* env(const char* name) {
    return std::getenv(name);
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void record(int argc, char** argv) {
    const char* path = env("FAKE_AGENT_RECORD");
    if (!path) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::string text = "start_ns " + std::to_string(std::chrono::nanoseconds(now).count()) + "\n" +
                       "pid " + std::to_string(::getpid()) + "\n" + "sid " +
                       std::to_string(::getsid(0)) + "\n" + "argv0 " + argv[0] + "\n";
    for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
    if (const char* log = env("QUORVANE_LOG_FILE")) text += "log_file " + std::string(log) + "\n";
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
            text += "fd " + name + "\n";
        }
        ::closedir(fds);
    }
    // Written aside and renamed, so a reader never sees half of it.
    const std::string temp = std::string(path) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(fd, text);
    ::close(fd);
    ::rename(temp.c_str(), path);
}

void flood() {
    const char* bytes = env("FAKE_AGENT_FLOOD_BYTES");
    if (!bytes) return;
    const std::string chunk(4095, 'x');
    for (long left = std::atol(bytes); left > 0; left -= 4096) {
        write_all(1, chunk + "\n");
        write_all(2, chunk + "\n");
    }
}

void write_later() {
    const char* file = env("FAKE_AGENT_LATER_FILE");
    if (!file) return;
    while (::access(file, F_OK) != 0) ::usleep(20 * 1000);
    if (const char* text = env("FAKE_AGENT_LATER_STDERR")) write_all(2, text);
}

[[noreturn]] void sleep_until_killed() {
    for (;;) ::pause();
}

void record_pid() {
    if (const char* pids = env("FAKE_AGENT_PIDS")) {
        const int fd = ::open(pids, O_WRONLY | O_CREAT | O_APPEND, 0644);
        write_all(fd, std::to_string(::getpid()) + "\n");
        ::close(fd);
    }
}

void spawn_orphan() {
    if (::fork() != 0) return;
    if (::fork() == 0) {
        record_pid();
        sleep_until_killed();
    }
    ::_exit(0);
}

void spawn_tree(int depth, int width) {
    for (int i = 0; i < width; ++i) {
        if (::fork() != 0) continue;
        record_pid();
        if (depth > 1) spawn_tree(depth - 1, width);
        sleep_until_killed();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::alarm(120);
    record(argc, argv);
    flood();
    if (const char* text = env("FAKE_AGENT_STDERR")) write_all(2, text);
    write_later();
    if (env("FAKE_AGENT_ORPHAN")) spawn_orphan();
    if (const char* tree = env("FAKE_AGENT_TREE")) {
        int depth = 0;
        int width = 0;
        if (std::sscanf(tree, "%d,%d", &depth, &width) == 2) spawn_tree(depth, width);
    }
    if (env("FAKE_AGENT_ABORT")) {
        const rlimit no_core{0, 0};  // a crash on purpose leaves no core file
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    }
    if (const char* status = env("FAKE_AGENT_EXIT")) return std::atoi(status);
    sleep_until_killed();
}
