#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "child_process.hpp"
#include "child_streams.hpp"
#include "spawn_windows.hpp"
#include "text_windows.hpp"

namespace quorvane {

namespace {

std::wstring find_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("no program given");
    const std::wstring wide = widen(program);
    // A separator or a drive colon makes it a path, which is checked as given instead of being
    // searched for.
    if (program.find_first_of("/\\:") != std::string::npos) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            throw ProcessStartError(program + ": " + system_message(GetLastError()));
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            throw ProcessStartError(program + ": " + system_message(ERROR_ACCESS_DENIED));
        }
        return wide;
    }
    wchar_t found[MAX_PATH];
    // The extension is added only to a name that has none, so "tool" finds tool.exe.
    if (SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr) == 0) {
        throw ProcessStartError(program + ": " + system_message(ERROR_FILE_NOT_FOUND));
    }
    return found;
}

// Our environment with `overrides` put in, as a block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::string>& overrides) {
    std::vector<std::string> current;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of NUL-ended strings closed by an empty one; the + 1 steps over each
        // NUL.
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            current.push_back(narrow(entry));
        }
        FreeEnvironmentStringsW(block);
    }
    std::wstring result;
    for (const std::string& entry : environment_with(current, overrides)) {
        result += widen(entry);
        result += L'\0';
    }
    // The second NUL ends the block: A=1 and B=2 become A=1\0B=2\0\0.
    result += L'\0';
    return result;
}

UniqueHandle open_file(const std::filesystem::path& path, DWORD disposition) {
    // Inheritable, because the handle becomes one of the child's standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle file(CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw ProcessStartError(path.string() + ": " + system_message(GetLastError()));
    return file;
}

// Nothing when there is no such handle (a window program has none).
UniqueHandle inheritable_copy(HANDLE handle) {
    UniqueHandle copy;
    // A copy is made so that closing the child's end later leaves our own standard handle open.
    if (handle && handle != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.out(), 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    }
    return copy;
}

// What differs on Windows in wiring the child's streams: handles, which the
// start passes to the child in a list of its own, inheritable for that.
struct Primitives {
    using Handle = UniqueHandle;
    static UniqueHandle null_output() { return open_file(L"NUL", OPEN_EXISTING); }
    static UniqueHandle create_file(const std::filesystem::path& path) {
        return open_file(path, CREATE_ALWAYS);
    }
    static UniqueHandle own_output(OutputStream stream) {
        return inheritable_copy(
            GetStdHandle(stream == OutputStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
    }
    static EndPair<UniqueHandle> pipe_into_child() {
        HandlePipe pipe = make_child_pipe();
        // The child reads; our end must not be inherited.
        SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, 0);
        return {std::move(pipe.read), std::move(pipe.write)};
    }
    static EndPair<UniqueHandle> pipe_out_of_child() {
        HandlePipe pipe = make_child_pipe();
        return {std::move(pipe.write), std::move(pipe.read)};
    }
    static std::intptr_t release(UniqueHandle& handle) {
        HANDLE h = handle.release();
        return h ? reinterpret_cast<std::intptr_t>(h) : -1;
    }
};

}  // namespace

struct ChildProcess::System {
    StartedChild child;
    ChildStreams<Primitives> streams;  // its drained ends each read by a thread below
    UniqueHandle stop_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Set by stop() to ask the child to end (ChildOptions::stop_event).
    UniqueHandle child_stop_event;
    std::thread readers[2];
    std::thread exit_watcher;
    // Thread ids, because std::thread's native handle is not a Windows
    // handle with every runtime.
    std::atomic<DWORD> reader_ids[2] = {0, 0};
    std::atomic<int> readers_running{0};
    std::atomic<bool> stopping{false};

    // Without a job only the child itself is reached. What is killed here ends with code 1, which
    // exit() reports like any other status.
    void kill_job() const {
        if (child.job) {
            TerminateJobObject(child.job.get(), 1);
        } else {
            TerminateProcess(child.process.get(), 1);
        }
    }

    // Anonymous pipes have no overlapped reads, so each stream gets a
    // blocking reader; CancelSynchronousIo ends a read that waits forever.
    void read_all(ChildProcess& owner, int index) {
        reader_ids[index] = GetCurrentThreadId();
        char buffer[64 * 1024];
        DWORD n = 0;
        while (!stopping &&
               ReadFile(streams.drained[index].get(), buffer, sizeof buffer, &n, nullptr) &&
               n > 0) {
            owner.deliver(index == 0 ? OutputStream::out : OutputStream::err, buffer, n);
        }
        owner.stream_closed();
        --readers_running;
    }

    void watch_exit(ChildProcess& owner) {
        HANDLE handles[] = {child.process.get(), stop_event.get()};
        // The lowest signalled index is returned, so the child's end wins when both handles are
        // set. On the stop event alone nothing is noted, as the owner is being destroyed.
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        // Done before the end is announced: whoever wakes from the wait finds the leftovers
        // already told to die, and the readers can reach the end of their pipes.
        if (owner.options_.end_leftovers_on_exit) kill_job();
        owner.note_exit();
    }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : options_(std::move(options)), system_(std::make_unique<System>()) {
    prepare(program, args);

    StartRequest request;
    request.application = find_program(program);
    request.argv.push_back(narrow(request.application));
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    if (options_.stop_event) {
        // Unnamed, so that no other process can open it, set it or make it
        // first; the child alone inherits it (the handle list below) and
        // finds it by its handle's value.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        system_->child_stop_event.reset(CreateEventW(&inherit, TRUE, FALSE, nullptr));
        if (system_->child_stop_event) {
            request.also_inherited.push_back(system_->child_stop_event.get());
            options_.environment.push_back(
                std::string(STOP_EVENT_VARIABLE) + "=" +
                std::to_string(reinterpret_cast<std::uintptr_t>(system_->child_stop_event.get())));
        }
    }
    if (!options_.environment.empty())
        request.environment = environment_block(options_.environment);
    // The job takes the child and everything it starts, so one call kills
    // the whole tree; closing our handle to it ends them only when they are
    // to die with us.
    request.kill_on_job_close = options_.die_with_us;

    try {
        ChildStreams<Primitives>& streams = system_->streams;
        streams.wire(options_);
        open_streams_ = streams.drained_count;
        request.stdin_handle = streams.child[0].get();
        request.stdout_handle = streams.child[1].get();
        request.stderr_handle = streams.child[2].get();
        system_->child = start_child(request);
        streams.close_child_ends();
        // The child has its copy; no later child may inherit ours.
        if (system_->child_stop_event) {
            SetHandleInformation(system_->child_stop_event.get(), HANDLE_FLAG_INHERIT, 0);
        }
    } catch (const std::system_error& e) {
        throw ProcessStartError(program + ": " +
                                system_message(static_cast<DWORD>(e.code().value())));
    }
    pid_ = static_cast<int>(system_->child.pid);
    for (int i = 0; i < 2; ++i) {
        if (!system_->streams.drained[i]) continue;
        ++system_->readers_running;
        system_->readers[i] = std::thread([this, i] { system_->read_all(*this, i); });
    }
    system_->exit_watcher = std::thread([this] { system_->watch_exit(*this); });
}

ChildProcess::~ChildProcess() {
    system_->kill_job();
    SetEvent(system_->stop_event.get());
    // The watcher goes first; it may still be inside note_exit(), which needs the owner's mutex.
    system_->exit_watcher.join();
    // A cancel only ends a read already in progress, so it is repeated until
    // both readers have seen the stop flag.
    system_->stopping = true;
    while (system_->readers_running > 0) {
        for (const auto& id : system_->reader_ids) {
            // An id still 0 belongs to no thread, so nothing is opened for a stream without a
            // reader or a reader yet to store its id.
            if (HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, id.load())) {
                CancelSynchronousIo(thread);
                CloseHandle(thread);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& reader : system_->readers) {
        if (reader.joinable()) reader.join();
    }
}

std::optional<ChildExit> ChildProcess::exit() {
    // The handle is polled because the exit code alone cannot tell: a running process reports 259,
    // which a child may also return.
    if (WaitForSingleObject(system_->child.process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(system_->child.process.get(), &code);
    // Widened from unsigned, so 0xC0000005 stays 3221225477 here; status() narrows it to
    // -1073741819.
    return ChildExit{static_cast<long long>(code), false};
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // Wakes on the watcher's note_exit(). Nothing is reaped: the process handle stays open, so
    // exit() can be asked again.
    if (!wait_ended(Clock::now() + timeout)) return std::nullopt;
    return exit();
}

ChildExit ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
    if (grace.count() > 0 && system_->child_stop_event && !has_exited()) {
        SetEvent(system_->child_stop_event.get());
        (void)wait_ended(Clock::now() + grace);
    }
    // Also after the child ended on the request: what it started may not have.
    system_->kill_job();
    WaitForSingleObject(system_->child.process.get(), INFINITE);
    return exit().value_or(ChildExit{});
}

void ChildProcess::signal(int) {}

std::intptr_t ChildProcess::take_input() {
    return system_->streams.hand_over(0);
}

std::intptr_t ChildProcess::take_output(OutputStream stream) {
    return system_->streams.hand_over(stream == OutputStream::out ? 1 : 2);
}

}  // namespace quorvane
