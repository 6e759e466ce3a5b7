#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "process.hpp"

extern char** environ;

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) {
    return std::generic_category().message(err);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The same search exec would make, done here so that a missing program is
// reported by name instead of as a bare errno from the spawn.
std::string find_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("no program given");
    if (program.find('/') != std::string::npos) {
        if (!is_executable_file(program)) {
            throw ProcessStartError(program + ": no such executable file");
        }
        return program;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (end == path.size()) break;
        start = end + 1;
    }
    throw ProcessStartError(program + ": not found on the search path");
}

// A descriptor that becomes readable when the child ends, so the wait can sit
// in one poll together with the pipes. Kernels without it get -1.
int open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// True once the child has ended; it stays unreaped, so its process group
// cannot be reused while we still signal it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

struct Capture {
    Fd fd;
    std::string* text;
    bool done = false;

    void drain() {
        char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room =
                    MAX_CAPTURED_BYTES - std::min(MAX_CAPTURED_BYTES, text->size());
                text->append(buffer, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            done = true;  // end of file, or a read error that will not go away
            fd.reset();
            return;
        }
    }
};

// Owns the started child until it is reaped: whatever path leaves the run
// (the deadline, an exception), no process and no zombie is left behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) {
            kill_group();
            (void)reap(pid_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The child leads its own process group, so this reaches anything it
    // started too. Safe while the child is unreaped, even as a zombie.
    void kill_group() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    int wait() {
        reaped_ = true;
        return reap(pid_);
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw ProcessStartError("cannot create a pipe: " + os_error(errno));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

pid_t spawn(const std::string& path, const std::string& program,
            const std::vector<std::string>& args, int out_fd, int err_fd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // Our own group so the deadline can kill the whole tree; default signal
    // handling because the agent ignores SIGPIPE and exec would pass that on.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw ProcessStartError(program + ": cannot start: " + os_error(rc));
    return pid;
}

std::string describe(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
    return std::to_string(timeout.count()) + " ms";
}

int poll_timeout_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            throw ProcessStartError(program + ": an argument holds a NUL character");
        }
    }
    const std::string path = find_program(program);

    ProcessResult result;
    Capture out{Fd(), &result.out};
    Capture err{Fd(), &result.err};
    Fd out_write;
    Fd err_write;
    make_pipe(out.fd, out_write);
    make_pipe(err.fd, err_write);

    const auto deadline = Clock::now() + timeout;
    Child child(spawn(path, program, args, out_write.get(), err_write.get()));
    out_write.reset();
    err_write.reset();
    Fd exit_watch(open_exit_watch(child.pid()));

    bool ended = false;
    while (!(ended && out.done && err.done) && Clock::now() < deadline) {
        pollfd fds[3];
        Capture* owners[3] = {};
        nfds_t count = 0;
        for (Capture* capture : {&out, &err}) {
            if (capture->done) continue;
            owners[count] = capture;
            fds[count++] = pollfd{capture->fd.get(), POLLIN, 0};
        }
        const bool watch_exit = !ended && exit_watch.get() >= 0;
        if (watch_exit) fds[count++] = pollfd{exit_watch.get(), POLLIN, 0};

        int wait_ms = poll_timeout_ms(deadline);
        // Without an exit descriptor, a child that closed its pipes early is
        // only noticed by looking now and then.
        if (!ended && !watch_exit) wait_ms = std::min(wait_ms, 10);
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        } else if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }

        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] && fds[i].revents) owners[i]->drain();
        }
        if (!ended && (watch_exit ? (fds[count - 1].revents != 0) : has_ended(child.pid()))) {
            ended = true;
            // Anything the child left behind would hold the pipes open.
            child.kill_group();
        }
    }

    if (!ended && !has_ended(child.pid())) {
        child.kill_group();
        (void)child.wait();
        throw ProcessTimeout(program + " did not finish within " + describe(timeout) +
                             " and was killed");
    }
    child.kill_group();
    result.exit_status = child.wait();
    return result;
}

}  // namespace quorvane
