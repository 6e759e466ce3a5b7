/*
 * Starts a child through start_child and drains its two output pipes with one blocking reader
 * thread each. Readers append to the shared tail under the mutex and count themselves out twice:
 * open_pipes wakes collect_stderr, while readers_running tells the destructor when it can stop
 * cancelling reads. The destructor sets the stop flag first, then cancels until both readers are
 * done, and only then joins them.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "detached_process.hpp"
#include "spawn_windows.hpp"
#include "text_windows.hpp"

namespace quorvane {

struct DetachedProcess::Impl {
    StartedChild child;
    UniqueHandle out;
    UniqueHandle err;
    std::thread out_reader;
    std::thread err_reader;

    std::atomic<bool> stopping{false};
    // Starts at 2 rather than counting up, so the destructor also waits for a reader that has not
    // begun to run yet.
    std::atomic<int> readers_running{2};
    // Thread ids, because std::thread's native handle is not a Windows
    // handle with every runtime.
    std::atomic<DWORD> out_reader_id{0};
    // Zero until the reader has stored its own id; the destructor's OpenThread finds no thread for
    // it and tries again on the next round.
    std::atomic<DWORD> err_reader_id{0};

    std::mutex mutex;
    std::condition_variable drained_cv;
    // Guarded by the mutex, because collect_stderr waits on it through the condition variable.
    int open_pipes = 2;
    std::string stderr_tail;

    // Anonymous pipes have no overlapped reads, so each gets a blocking
    // reader; CancelSynchronousIo ends a read that waits forever.
    void read_until_closed(HANDLE pipe, bool keep, std::atomic<DWORD>& id) {
        id = GetCurrentThreadId();
        char buffer[16 * 1024];
        DWORD n = 0;
        // The read fails once the last write end is closed or the destructor cancels it; either
        // way the loop ends.
        while (!stopping && ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            if (!keep) continue;
            std::lock_guard lock(mutex);
            stderr_tail.append(buffer, n);
            if (stderr_tail.size() > STDERR_TAIL_BYTES) {
                stderr_tail.erase(0, stderr_tail.size() - STDERR_TAIL_BYTES);
            }
        }
        {
            std::lock_guard lock(mutex);
            --open_pipes;
            drained_cv.notify_all();
        }
        // Comes last: from here on the destructor stops cancelling and goes on to join.
        --readers_running;
    }
};

DetachedProcess::DetachedProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    try {
        // Both pipes live only inside the try block, so our write ends are gone before the readers
        // start. A write end still held here would keep the reads from ever ending.
        HandlePipe out = make_child_pipe();
        HandlePipe err = make_child_pipe();
        StartRequest request;
        request.application = widen(program);
        request.argv.push_back(program);
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.stdout_handle = out.write.get();
        request.stderr_handle = err.write.get();
        // Dropping our handles leaves a running child running, as on POSIX.
        request.kill_on_job_close = false;
        impl_->child = start_child(request);
        impl_->out = std::move(out.read);
        impl_->err = std::move(err.read);
    } catch (const std::system_error& e) {
        // Keeps the error code but puts the program's name into the message.
        throw std::system_error(e.code(), program);
    }
    impl_->out_reader = std::thread([impl = impl_.get()] {
        impl->read_until_closed(impl->out.get(), false, impl->out_reader_id);
    });
    impl_->err_reader = std::thread([impl = impl_.get()] {
        impl->read_until_closed(impl->err.get(), true, impl->err_reader_id);
    });
}

DetachedProcess::~DetachedProcess() {
    // A cancel only ends a read already in progress, so it is repeated until
    // both readers have seen the stop flag.
    impl_->stopping = true;
    // Cancelling just once could miss a reader that has tested the flag but not yet entered
    // ReadFile; it would then block for as long as the pipe stays open.
    while (impl_->readers_running > 0) {
        for (const std::atomic<DWORD>* id : {&impl_->out_reader_id, &impl_->err_reader_id}) {
            if (HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, id->load())) {
                CancelSynchronousIo(thread);
                CloseHandle(thread);
            }
        }
        // Gives the readers time to notice the flag instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->out_reader.join();
    impl_->err_reader.join();
}

int DetachedProcess::pid() const {
    return static_cast<int>(impl_->child.pid);
}

bool DetachedProcess::has_exited() {
    // A zero timeout only polls: the process handle is signalled once the child has ended.
    return WaitForSingleObject(impl_->child.process.get(), 0) == WAIT_OBJECT_0;
}

void DetachedProcess::kill_group() noexcept {
    // Ending the job takes the child's descendants in it along; without a job only the child
    // itself is ended.
    if (impl_->child.job) {
        TerminateJobObject(impl_->child.job.get(), 1);
    } else {
        TerminateProcess(impl_->child.process.get(), 1);
    }
    // Termination is asynchronous, so this waits for the child to be gone, but for at most five
    // seconds.
    WaitForSingleObject(impl_->child.process.get(), 5000);
}

std::optional<std::string> DetachedProcess::collect_stderr(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Needs both pipes closed, not just standard error, so a descendant holding either one can use
    // up the timeout.
    if (!impl_->drained_cv.wait_for(lock, timeout, [&] { return impl_->open_pipes == 0; })) {
        return std::nullopt;
    }
    return impl_->stderr_tail;
}

}  // namespace quorvane
