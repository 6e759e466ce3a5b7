/*
 * Runs a program to its end on Windows while capturing its output. run_process resolves the
 * program, starts it on two pipes and gives each pipe a reader thread, which fills one result
 * string and reports progress to the shared limits. The calling thread sleeps until the child
 * ends, an output callback fails, a cancel is raised or the deadline passes. It then kills what is
 * left, joins the readers, and only after that turns the shared state into a result or an
 * exception.
 */
#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "process.hpp"
#include "run_limits.hpp"
#include "spawn_windows.hpp"
#include "text_windows.hpp"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring find_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("no program given");
    const std::wstring wide = widen(program);
    // The colon catches drive-relative names such as C:tool, which have no slash but still name a
    // place and so skip the search.
    if (program.find_first_of("/\\:") != std::string::npos) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            throw ProcessStartError(program + ": no such executable file");
        }
        return wide;
    }
    wchar_t found[MAX_PATH];
    // The .exe suffix is added only when the name has no extension of its own.
    if (SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr) == 0) {
        throw ProcessStartError(program + ": not found on the search path");
    }
    return found;
}

// Anonymous pipes have no overlapped reads, so each stream gets a blocking
// reader thread; they meet here, under one lock.
struct Output {
    Output(const RunOptions& run_options, RunLimits& run_limits)
        : options(run_options), limits(run_limits) {}

    const RunOptions& options;
    RunLimits& limits;
    std::mutex mutex;
    std::exception_ptr failure;
    // Set when the output callback failed: the run ends at once.
    UniqueHandle failed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    void read(HANDLE pipe, OutputStream stream, std::string& text) {
        char buffer[64 * 1024];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            std::lock_guard lock(mutex);
            // The limit applies to the kept text only. With 100 bytes of room left and a chunk of
            // 300, 100 are appended while the callbacks below still see all 300.
            const std::size_t room = MAX_CAPTURED_BYTES - std::min(MAX_CAPTURED_BYTES, text.size());
            text.append(buffer, std::min<std::size_t>(room, n));
            if (!options.counts_as_progress ||
                options.counts_as_progress(std::string_view(buffer, n))) {
                limits.output_seen(Clock::now());
            }
            // After a failure the callback is not called again, but the loop keeps emptying the
            // pipe so that the child cannot block on a full one.
            if (options.on_output && !failure) {
                try {
                    options.on_output(stream, std::string_view(buffer, n));
                } catch (...) {
                    // An exception leaving a thread function would end the whole process, so it is
                    // stored here and rethrown by run_process on the calling thread.
                    failure = std::current_exception();
                    SetEvent(failed.get());
                }
            }
        }
    }
};

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            throw ProcessStartError(program + ": an argument holds a NUL character");
        }
    }
    StartRequest request;
    request.application = find_program(program);
    request.argv.push_back(narrow(request.application));
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    // The job takes the child and everything it starts, so one call kills
    // the whole tree and closing the job never leaves strays behind.
    request.kill_on_job_close = true;

    StartedChild child;
    HandlePipe out_pipe;
    HandlePipe err_pipe;
    try {
        out_pipe = make_child_pipe();
        err_pipe = make_child_pipe();
        request.stdout_handle = out_pipe.write.get();
        request.stderr_handle = err_pipe.write.get();
        child = start_child(request);
    } catch (const std::system_error& e) {
        throw ProcessStartError(
            program + ": cannot start: " + system_message(static_cast<DWORD>(e.code().value())));
    }
    // While we hold a write end ourselves, the readers never see the end of the pipe and the joins
    // below would hang.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessResult result;
    RunLimits limits(options, Clock::now());
    Output output(options, limits);
    std::thread out_reader(
        [&] { output.read(out_pipe.read.get(), OutputStream::out, result.out); });
    std::thread err_reader(
        [&] { output.read(err_pipe.read.get(), OutputStream::err, result.err); });

    // Output only ever moves a deadline later, so waiting for the process
    // until the deadline known now and then looking again is exact.
    bool timed_out = false;
    bool cancelled = false;
    // When several handles are signalled the lowest index is returned, so a child that has ended
    // wins over a cancel raised at the same moment.
    HANDLE wake[] = {child.process.get(), output.failed.get(), nullptr};
    DWORD wake_count = 2;
    if (options.cancel) {
        wake[wake_count++] = reinterpret_cast<HANDLE>(options.cancel->native_handle());
    }
    for (;;) {
        Clock::time_point deadline;
        {
            // The lock covers only the copy of the deadline; holding it during the wait would
            // block both readers.
            std::lock_guard lock(output.mutex);
            deadline = limits.deadline();
        }
        // Rounding up makes 0.4 ms left a wait of 1 ms instead of a busy loop of zero waits. The
        // upper bound stays one below INFINITE, so a distant deadline never becomes an endless
        // wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait_ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
            left.count(), 0, static_cast<std::chrono::milliseconds::rep>(INFINITE - 1)));
        const DWORD woke = WaitForMultipleObjects(wake_count, wake, FALSE, wait_ms);
        if (woke == WAIT_OBJECT_0 + 2) {
            cancelled = true;
            break;
        }
        if (woke != WAIT_TIMEOUT) break;
        std::lock_guard lock(output.mutex);
        if (Clock::now() >= limits.deadline()) {
            timed_out = true;
            break;
        }
    }
    // Also after a normal end: whatever the child left running would keep
    // the pipes open and the readers waiting.
    if (child.job) {
        TerminateJobObject(child.job.get(), 1);
    } else {
        TerminateProcess(child.process.get(), 1);
    }
    // Termination is asynchronous, and the exit code is final only once the process handle is
    // signalled.
    WaitForSingleObject(child.process.get(), INFINITE);
    out_reader.join();
    err_reader.join();
    // A cancel outranks a callback failure, which outranks a time-out. A callback that fails on
    // the last output of a child that ended normally still makes the run throw.
    if (cancelled) throw ProcessCancelled(program + " was stopped");
    if (output.failure) std::rethrow_exception(output.failure);
    if (timed_out) throw limits.timeout_error(program);
    DWORD code = 0;
    GetExitCodeProcess(child.process.get(), &code);
    result.exit_status = static_cast<int>(code);
    return result;
}

}  // namespace quorvane
