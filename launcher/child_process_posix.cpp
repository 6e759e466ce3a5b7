/*
 * Starts a program with posix_spawnp, its standard output and error on two pipes, and drains both
 * from one thread. The constructor prepares pipes and spawn settings, moves the read ends into
 * Impl and starts the thread last. That thread shares the error tail and the drained flag with
 * collect_stderr under one mutex, and a condition variable announces the end of both pipes. A
 * third pipe lets the destructor wake the thread out of poll; only after joining it is an exited
 * child reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.hpp"

extern char** environ;

namespace quorvane_gui {
namespace {

// Owns one descriptor, with -1 meaning none. The move operations empty their source, and declaring
// them rules out copying, so a descriptor is closed by one owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of spawned programs; the copies made by dup2 lack
    // the flag and so survive as the child's 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// The posix_spawn setup calls return their error number instead of setting errno, so rc itself
// goes into the exception.
void check_spawn_call(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        check_spawn_call(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        if (int rc = posix_spawnattr_init(&attr); rc != 0) {
            // A constructor that throws gets no destructor call, so what was already initialised
            // is released by hand.
            posix_spawn_file_actions_destroy(&actions);
            throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    bool reaped = false;
    Fd out;
    Fd err;
    Pipe wake = make_pipe();
    std::thread drainer;

    std::mutex mutex;
    std::condition_variable drained_cv;
    // Guarded by the mutex, like stderr_tail. It stays false when the drainer is stopped through
    // the wake pipe.
    bool drained = false;
    std::string stderr_tail;

    void drain();
    void keep_stderr(const char* data, std::size_t size);
};

void ChildProcess::Impl::keep_stderr(const char* data, std::size_t size) {
    std::lock_guard lock(mutex);
    stderr_tail.append(data, size);
    if (stderr_tail.size() > STDERR_TAIL_BYTES) {
        // With 65,536 bytes kept and 100 more appended, the size is 65,636 and the oldest 100 go.
        stderr_tail.erase(0, stderr_tail.size() - STDERR_TAIL_BYTES);
    }
}

void ChildProcess::Impl::drain() {
    // The order matters below: index 1 is the stream that is kept, index 2 the request to stop.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
    char buffer[16 * 1024];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) return;  // asked to stop
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read then returns the 0 that marks its end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (i == 1) keep_stderr(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of file; poll ignores negative descriptors
            }
        }
    }
    std::lock_guard lock(mutex);
    // Set under the lock, so a waiter cannot test the flag, miss the notification and then sleep
    // through it.
    drained = true;
    drained_cv.notify_all();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    // The write ends stay in these locals and close when the constructor returns. If we kept one
    // open, the drainer would never see end of file.
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    SpawnSetup setup;
    check_spawn_call(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
                     "posix_spawn_file_actions_addopen");
    check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1),
                     "posix_spawn_file_actions_adddup2");
    check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2),
                     "posix_spawn_file_actions_adddup2");

    // A session of its own detaches the child from our terminal and process
    // group, so a Ctrl-C meant for the launcher does not reach the agent.
    // Signal dispositions and the mask are reset because the child should not
    // inherit whatever the window toolkit chose for itself.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself, but ignored ones stay ignored unless they are listed
    // here.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    check_spawn_call(
        posix_spawnattr_setflags(
            &setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");
    check_spawn_call(posix_spawnattr_setsigmask(&setup.attr, &empty), "posix_spawnattr_setsigmask");
    check_spawn_call(posix_spawnattr_setsigdefault(&setup.attr, &defaults),
                     "posix_spawnattr_setsigdefault");

    // The pointers borrow from program and args, which outlive the spawn call; the list must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp reports a failed exec (missing file, no permission) as its
    // result, so a missing agent is an error here and not a child that dies.
    const int rc =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), program);

    impl_->pid = pid;
    // Both read ends must be in place before the thread starts, because drain copies the
    // descriptor numbers once, at its start.
    impl_->out = std::move(out.read);
    impl_->err = std::move(err.read);
    impl_->drainer = std::thread([impl = impl_.get()] { impl->drain(); });
}

ChildProcess::~ChildProcess() {
    const char stop = 1;
    while (::write(impl_->wake.write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    // Joined before Impl goes away, since the thread uses its members and destroying a joinable
    // std::thread terminates the program.
    impl_->drainer.join();
    // has_exited leaves the zombie in place, so this waitpid collects it without blocking.
    if (!impl_->reaped && has_exited()) {
        int status = 0;
        while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int ChildProcess::pid() const {
    return impl_->pid;
}

bool ChildProcess::has_exited() {
    if (impl_->reaped) return true;
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: the process id cannot be reused by
    // an unrelated process while we may still kill by it.
    if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD: someone else reaped it; it is gone either way.
        impl_->reaped = errno == ECHILD;
        return impl_->reaped;
    }
    // With WNOHANG, waitid also succeeds while the child still runs; si_pid then stays 0, which
    // tells the two cases apart.
    return info.si_pid != 0;
}

std::optional<std::string> ChildProcess::collect_stderr(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // The condition is tested before any waiting, so pipes that are already drained give an answer
    // at once. The wait releases the mutex, which lets the drainer go on appending.
    if (!impl_->drained_cv.wait_for(lock, timeout, [&] { return impl_->drained; })) {
        return std::nullopt;
    }
    return impl_->stderr_tail;
}

}  // namespace quorvane_gui
