#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "child_process.hpp"
#include "child_streams.hpp"
#include "spawn_posix.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace quorvane {

namespace {

std::string reason(int err) {
    return std::strerror(err);
}

// The same search exec would make, done here so that a missing program is
// reported by name, with the reason exec would give.
std::string find_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("no program given");
    const auto usable = [](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
    };
    if (program.find('/') != std::string::npos) {
        if (const int err = usable(program); err != 0) {
            throw ProcessStartError(program + ": " + reason(err));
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
        std::string candidate = dir + "/" + program;
        if (usable(candidate) == 0) return candidate;
        if (end == path.size()) break;
        start = end + 1;
    }
    throw ProcessStartError(program + ": " + reason(ENOENT));
}

// A descriptor that becomes readable when the child ends, so that the
// reading thread notices the end in the same poll as the pipes. Kernels
// without it get -1.
int open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// How the child ended, without reaping it: unreaped, even as a zombie, it
// keeps its process id and its group's id from being reused.
std::optional<ChildExit> peek_exit(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return ChildExit{};  // ECHILD: gone, and not ours to ask about any more
    }
    if (info.si_pid != pid) return std::nullopt;
    return ChildExit{info.si_status, info.si_code != CLD_EXITED};
}

ChildExit reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {WTERMSIG(status), true};
    return {WEXITSTATUS(status), false};
}

// Whether a process of the group still runs. Zombies have ended: orphans
// among them stay until the system's init reaps them, which some inits take
// their time over. Without /proc, any member counts.
bool group_runs(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    if (ec) return true;
    for (const auto& entry : entries) {
        std::ifstream file(entry.path() / "stat");
        std::string line;
        if (!std::getline(file, line)) continue;
        // After the command name, which may hold anything, in parentheses:
        // state, parent, group.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

// A killed process is gone only once the system has dealt with the signal;
// what the child started is not ours to reap, so it is watched by its group.
void await_group_end(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (group_runs(group) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

UniqueFd open_file(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        throw ProcessStartError(path.string() + ": " + reason(err),
                                std::error_code(err, std::generic_category()));
    }
    return fd;
}

// What differs on POSIX in wiring the child's streams: descriptors, all
// closed on exec, which the start puts in the child's place with dup2.
struct Primitives {
    using Handle = UniqueFd;
    static UniqueFd null_output() { return open_file("/dev/null", O_WRONLY); }
    static UniqueFd create_file(const std::filesystem::path& path) {
        return open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    static UniqueFd own_output(OutputStream stream) {
        return UniqueFd(::fcntl(stream == OutputStream::out ? 1 : 2, F_DUPFD_CLOEXEC, 0));
    }
    static EndPair<UniqueFd> pipe_into_child() {
        Pipe pipe = make_pipe();
        return {std::move(pipe.read), std::move(pipe.write)};
    }
    static EndPair<UniqueFd> pipe_out_of_child() {
        Pipe pipe = make_pipe();
        return {std::move(pipe.write), std::move(pipe.read)};
    }
    static std::intptr_t release(UniqueFd& fd) { return fd.release(); }
};

}  // namespace

struct ChildProcess::System {
    ChildStreams<Primitives> streams;  // its drained ends read by the thread below
    UniqueFd exit_watch;
    Pipe wake = make_pipe();
    std::thread reader;
    // Under the owner's mutex_: once reaped, the ids are no longer ours.
    bool reaped = false;
    ChildExit exit;

    void read_all(ChildProcess& child);
    void kill_group(pid_t pid) const {
        if (reaped) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
};

void ChildProcess::System::read_all(ChildProcess& child) {
    bool ended = false;
    char buffer[64 * 1024];
    while (true) {
        pollfd fds[4];
        int roles[4];  // 0, 1: a stream; 2: wake; 3: exit
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (streams.drained[i]) {
                roles[count] = i;
                fds[count++] = {streams.drained[i].get(), POLLIN, 0};
            }
        }
        if (ended && count == 0) return;
        roles[count] = 2;
        fds[count++] = {wake.read.get(), POLLIN, 0};
        if (!ended && exit_watch) {
            roles[count] = 3;
            fds[count++] = {exit_watch.get(), POLLIN, 0};
        }
        // Without an exit descriptor the end is only noticed by looking.
        const int timeout = !ended && !exit_watch ? 10 : -1;
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) return;
        bool exited = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (roles[i] == 2) return;  // the owner is done with us
            if (roles[i] == 3) {
                exited = true;
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                child.deliver(roles[i] == 0 ? OutputStream::out : OutputStream::err, buffer,
                              static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams.drained[roles[i]].reset();
                child.stream_closed();
            }
        }
        if (!ended && (exited || (!exit_watch && peek_exit(child.pid_)))) {
            ended = true;
            if (child.options_.end_leftovers_on_exit) {
                std::lock_guard lock(child.mutex_);
                kill_group(child.pid_);
            }
            child.note_exit();
        }
    }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : options_(std::move(options)), system_(std::make_unique<System>()) {
    prepare(program, args);

    SpawnRequest request;
    request.path = find_program(program);
    request.argv.push_back(program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    if (!options_.environment.empty()) {
        std::vector<std::string> current;
        for (char** entry = environ; *entry; ++entry) current.emplace_back(*entry);
        request.environment = environment_with(current, options_.environment);
    }
    request.detach = options_.own_session ? Detach::session : Detach::process_group;
    if (options_.die_with_us) {
        request.parent_death_signal = options_.asked_to_end_when_we_die ? SIGTERM : SIGKILL;
    }

    try {
        ChildStreams<Primitives>& streams = system_->streams;
        streams.wire(options_);
        open_streams_ = streams.drained_count;
        request.stdin_fd = streams.child[0].get();
        request.stdout_fd = streams.child[1].get();
        request.stderr_fd = streams.child[2].get();
        pid_ = spawn_child(request);
        streams.close_child_ends();
    } catch (const std::system_error& e) {
        throw ProcessStartError(program + ": " + e.code().message(), e.code());
    }
    system_->exit_watch.reset(open_exit_watch(pid_));
    system_->reader = std::thread([this] { system_->read_all(*this); });
}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard lock(mutex_);
        system_->kill_group(pid_);
    }
    const char stop = 1;
    while (::write(system_->wake.write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    system_->reader.join();
    if (!system_->reaped) (void)reap(pid_);
}

std::optional<ChildExit> ChildProcess::exit() {
    std::lock_guard lock(mutex_);
    if (system_->reaped) return system_->exit;
    return peek_exit(pid_);
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!wait_ended(Clock::now() + timeout)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!system_->reaped) {
        system_->exit = reap(pid_);
        system_->reaped = true;
    }
    return system_->exit;
}

ChildExit ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
    if (grace.count() > 0 && !has_exited()) {
        {
            std::lock_guard lock(mutex_);
            if (!system_->reaped) ::kill(-pid_, SIGTERM);
        }
        (void)wait_ended(Clock::now() + grace);
    }
    std::unique_lock lock(mutex_);
    if (!system_->reaped) {
        // Also after the child ended on the request: what it started may not have.
        system_->kill_group(pid_);
        system_->exit = reap(pid_);
        system_->reaped = true;
        lock.unlock();
        await_group_end(pid_);
        lock.lock();
    }
    return system_->exit;
}

void ChildProcess::signal(int signal) {
    std::lock_guard lock(mutex_);
    if (!system_->reaped) ::kill(pid_, signal);
}

std::intptr_t ChildProcess::take_input() {
    return system_->streams.hand_over(0);
}

std::intptr_t ChildProcess::take_output(OutputStream stream) {
    return system_->streams.hand_over(stream == OutputStream::out ? 1 : 2);
}

}  // namespace quorvane
