#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "process.hpp"
#include "run_limits.hpp"
#include "spawn_posix.hpp"
#include "unique_fd.hpp"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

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
    UniqueFd fd;
    OutputStream stream;
    std::string* text;
    bool done = false;

    // Returns whether anything arrived that counts as progress.
    bool drain(const RunOptions& options) {
        char buffer[64 * 1024];
        bool got = false;
        while (true) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                const auto size = static_cast<std::size_t>(n);
                const std::size_t room =
                    MAX_CAPTURED_BYTES - std::min(MAX_CAPTURED_BYTES, text->size());
                text->append(buffer, std::min(room, size));
                const std::string_view chunk(buffer, size);
                if (options.on_output) options.on_output(stream, chunk);
                if (!options.counts_as_progress || options.counts_as_progress(chunk)) got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
            done = true;  // end of file, or a read error that will not go away
            fd.reset();
            return got;
        }
    }
};

// Owns the started child until it is reaped: whatever path leaves the run
// (a time limit, an exception), no process and no zombie is left behind.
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

Pipe make_capture_pipe() {
    try {
        Pipe pipe = make_pipe();
        ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
        return pipe;
    } catch (const std::system_error& e) {
        throw ProcessStartError(std::string("cannot create a pipe: ") + e.code().message());
    }
}

int poll_timeout_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            throw ProcessStartError(program + ": an argument holds a NUL character");
        }
    }
    SpawnRequest request;
    request.path = find_program(program);
    request.argv.push_back(program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.die_with_parent = true;

    ProcessResult result;
    Pipe out_pipe = make_capture_pipe();
    Pipe err_pipe = make_capture_pipe();
    Capture out{std::move(out_pipe.read), OutputStream::out, &result.out};
    Capture err{std::move(err_pipe.read), OutputStream::err, &result.err};
    request.stdout_fd = out_pipe.write.get();
    request.stderr_fd = err_pipe.write.get();

    RunLimits limits(options, Clock::now());
    pid_t pid = -1;
    try {
        pid = spawn_child(request);
    } catch (const std::system_error& e) {
        throw ProcessStartError(program + ": cannot start: " + e.code().message());
    }
    Child child(pid);
    out_pipe.write.reset();
    err_pipe.write.reset();
    UniqueFd exit_watch(open_exit_watch(child.pid()));

    bool ended = false;
    while (!(ended && out.done && err.done) && Clock::now() < limits.deadline()) {
        if (options.cancel && options.cancel->is_raised()) {
            child.kill_group();
            (void)child.wait();
            throw ProcessCancelled(program + " was stopped");
        }
        pollfd fds[4];
        Capture* owners[4] = {};
        nfds_t count = 0;
        for (Capture* capture : {&out, &err}) {
            if (capture->done) continue;
            owners[count] = capture;
            fds[count++] = pollfd{capture->fd.get(), POLLIN, 0};
        }
        if (options.cancel) {
            fds[count++] = pollfd{static_cast<int>(options.cancel->native_handle()), POLLIN, 0};
        }
        const bool watch_exit = !ended && exit_watch;
        if (watch_exit) fds[count++] = pollfd{exit_watch.get(), POLLIN, 0};

        int wait_ms = poll_timeout_ms(limits.deadline());
        // Without an exit descriptor, a child that closed its pipes early is
        // only noticed by looking now and then.
        if (!ended && !watch_exit) wait_ms = std::min(wait_ms, 10);
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        } else if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }

        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] && fds[i].revents && owners[i]->drain(options)) {
                limits.output_seen(Clock::now());
            }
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
        throw limits.timeout_error(program);
    }
    child.kill_group();
    result.exit_status = child.wait();
    return result;
}

}  // namespace quorvane
