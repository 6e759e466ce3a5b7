/*
 * Starts a child in its own session and drains its two output pipes on one background thread. The
 * constructor spawns the child before it starts the thread, which then polls both pipes and a wake
 * pipe until the two have ended or the destructor writes to the wake pipe. The mutex guards the
 * kept tail and the drained flag, which the thread shares with collect_stderr; the process id and
 * the reaped flag are used by the owner's thread alone.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "detached_process.hpp"
#include "spawn_posix.hpp"
#include "unique_fd.hpp"

namespace quorvane {

struct DetachedProcess::Impl {
    pid_t pid = -1;
    // Once true, the process id may belong to another process, so nothing may signal it or wait
    // for it.
    bool reaped = false;
    UniqueFd out;
    UniqueFd err;
    Pipe wake = make_pipe();
    std::thread drainer;

    std::mutex mutex;
    std::condition_variable drained_cv;
    bool drained = false;
    std::string stderr_tail;

    void drain();
    void keep_stderr(const char* data, std::size_t size);
    void reap();
};

void DetachedProcess::Impl::keep_stderr(const char* data, std::size_t size) {
    std::lock_guard lock(mutex);
    stderr_tail.append(data, size);
    if (stderr_tail.size() > STDERR_TAIL_BYTES) {
        // Drops from the front: 65,636 bytes held against a limit of 65,536 lose their first 100.
        stderr_tail.erase(0, stderr_tail.size() - STDERR_TAIL_BYTES);
    }
}

void DetachedProcess::Impl::drain() {
    // The order matters: index 1 is standard error, the one kept below, and index 2 is the wake
    // pipe.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
    char buffer[16 * 1024];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Leaves drained false, which no one waits for, since only the destructor writes to the
        // wake pipe.
        if (fds[2].revents != 0) return;  // asked to stop
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up without data shows up as end
            // of file there.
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
    drained = true;
    drained_cv.notify_all();
}

void DetachedProcess::Impl::reap() {
    int status = 0;
    // Blocks until the child ends, so callers either know that it has exited or have just killed
    // it. Any error but EINTR ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
}

DetachedProcess::DetachedProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    // The write ends stay in these locals and go with the constructor; one kept open here would
    // hold back end of file for good.
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    SpawnRequest request;
    request.path = program;
    request.argv.push_back(program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.stdout_fd = out.write.get();
    request.stderr_fd = err.write.get();
    request.detach = Detach::session;
    request.search_path = true;
    impl_->pid = spawn_child(request);

    impl_->out = std::move(out.read);
    impl_->err = std::move(err.read);
    // Captures the address of the Impl, which stays put on the heap until the destructor has
    // joined the thread.
    impl_->drainer = std::thread([impl = impl_.get()] { impl->drain(); });
}

DetachedProcess::~DetachedProcess() {
    const char stop = 1;
    while (::write(impl_->wake.write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    impl_->drainer.join();
    // The has_exited check keeps the blocking wait in reap from hanging on a child that still
    // runs.
    if (!impl_->reaped && has_exited()) impl_->reap();
}

int DetachedProcess::pid() const {
    return impl_->pid;
}

bool DetachedProcess::has_exited() {
    if (impl_->reaped) return true;
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: the process id cannot be reused by
    // an unrelated process while we may still kill by it.
    if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD: someone else reaped it; it is gone either way.
        impl_->reaped = errno == ECHILD;
        return impl_->reaped;
    }
    // With WNOHANG a child that still runs also gives success, and si_pid then stays at the zero
    // set above.
    return info.si_pid != 0;
}

void DetachedProcess::kill_group() noexcept {
    if (impl_->reaped) return;
    // The child leads its session and the process group in it; unreaped, even
    // as a zombie, it keeps that group's id from being reused.
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    impl_->reap();
}

std::optional<std::string> DetachedProcess::collect_stderr(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // The predicate is tested before waiting, so pipes that ended earlier give an answer at once,
    // even with a zero timeout.
    if (!impl_->drained_cv.wait_for(lock, timeout, [&] { return impl_->drained; })) {
        return std::nullopt;
    }
    return impl_->stderr_tail;
}

}  // namespace quorvane
