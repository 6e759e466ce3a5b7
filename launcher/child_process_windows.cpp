/*
 * Starts a program with CreateProcessW and drains its standard output and error through two
 * anonymous pipes, each read by a thread of its own. The constructor quotes the arguments into one
 * command line, passes the write ends to the child and closes our copies, then starts the readers.
 * They share the error tail and the count of open pipes with collect_stderr under a mutex. The
 * destructor sets a stop flag and cancels blocked reads until both readers are done, and only then
 * joins them and closes the handles.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "child_process.hpp"

namespace quorvane_gui {
namespace {

// Converts in two calls, the first only measuring. Empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// Quotes one argument so that the child's C runtime splits it back unchanged.
void append_quoted(std::wstring& command_line, const std::wstring& arg) {
    if (!command_line.empty()) command_line += L' ';
    // An empty argument still needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += arg;
        return;
    }
    command_line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: two of them and a quote become five and the
        // quote, which the child reads back as two and a literal quote.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        command_line.append(backslashes, L'\\');
        backslashes = 0;
        command_line += c;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}

// Call it right after the failing function, before another call replaces the thread's error code.
[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

struct PipeEnds {
    HANDLE read = nullptr;
    HANDLE write = nullptr;  // inheritable: it becomes the child's stdout or stderr
};

PipeEnds make_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    PipeEnds ends;
    if (!CreatePipe(&ends.read, &ends.write, &inherit, 0)) throw_last_error("CreatePipe");
    // Only the write end may be inherited; the read end stays ours alone.
    SetHandleInformation(ends.read, HANDLE_FLAG_INHERIT, 0);
    return ends;
}

}  // namespace

struct ChildProcess::Impl {
    PROCESS_INFORMATION info{};
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    std::thread out_reader;
    std::thread err_reader;

    std::atomic<bool> stopping{false};
    // Starts at 2, before either thread runs, so a reader that has not begun yet is not taken for
    // a finished one.
    std::atomic<int> readers_running{2};
    // Thread ids, because std::thread's native handle is not a Windows
    // handle with every runtime.
    std::atomic<DWORD> out_reader_id{0};
    // Holds 0 until the reader stores its own id.
    std::atomic<DWORD> err_reader_id{0};

    std::mutex mutex;
    std::condition_variable drained_cv;
    // Guarded by the mutex, unlike readers_running, because collect_stderr waits on it.
    int open_pipes = 2;
    std::string stderr_tail;

    // Anonymous pipes have no overlapped reads, so each gets a blocking
    // reader; CancelSynchronousIo ends a read that waits forever.
    void read_until_closed(HANDLE pipe, bool keep, std::atomic<DWORD>& id) {
        id = GetCurrentThreadId();
        char buffer[16 * 1024];
        DWORD n = 0;
        // ReadFile fails once every write end is closed and the pipe is empty, which is the normal
        // way out.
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
        // Lowered last, after the lock is released: at zero the destructor stops cancelling and
        // moves on to the joins.
        --readers_running;
    }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    PipeEnds out = make_pipe();
    PipeEnds err = make_pipe();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);

    std::wstring command_line;
    append_quoted(command_line, widen(program));
    for (const std::string& arg : args) append_quoted(command_line, widen(arg));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    // Naming the program separately means Windows neither searches the path for it nor guesses
    // where its name ends in the command line, which repeats it as the first argument.
    const std::wstring application = widen(program);
    // No console window: the agent runs behind the launcher's window.
    const BOOL created =
        CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &impl_->info);
    // Saved at once, since the CloseHandle calls below may overwrite it.
    const DWORD error = GetLastError();
    // The child has its own copies by now. While ours stayed open, the readers would never see the
    // pipes close.
    CloseHandle(out.write);
    CloseHandle(err.write);
    if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
    if (!created) {
        CloseHandle(out.read);
        CloseHandle(err.read);
        throw std::system_error(static_cast<int>(error), std::system_category(), program);
    }
    // The thread handle is not needed, but the process handle is kept: has_exited waits on it, and
    // it keeps the process id from being reused.
    CloseHandle(impl_->info.hThread);
    impl_->out = out.read;
    impl_->err = err.read;
    impl_->out_reader = std::thread(
        [impl = impl_.get()] { impl->read_until_closed(impl->out, false, impl->out_reader_id); });
    impl_->err_reader = std::thread(
        [impl = impl_.get()] { impl->read_until_closed(impl->err, true, impl->err_reader_id); });
}

ChildProcess::~ChildProcess() {
    // A cancel only ends a read already in progress, so it is repeated until
    // both readers have seen the stop flag.
    impl_->stopping = true;
    while (impl_->readers_running > 0) {
        for (const std::atomic<DWORD>* id : {&impl_->out_reader_id, &impl_->err_reader_id}) {
            // CancelSynchronousIo requires the THREAD_TERMINATE right. If the id is still 0 the
            // open fails, and the next round tries again.
            if (HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, id->load())) {
                CancelSynchronousIo(thread);
                CloseHandle(thread);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->out_reader.join();
    impl_->err_reader.join();
    CloseHandle(impl_->out);
    CloseHandle(impl_->err);
    // Closing the handle does not end the process, so a running child carries on.
    CloseHandle(impl_->info.hProcess);
}

int ChildProcess::pid() const {
    return static_cast<int>(impl_->info.dwProcessId);
}

bool ChildProcess::has_exited() {
    // A zero timeout only polls; a process handle becomes signaled when the process ends.
    return WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_OBJECT_0;
}

std::optional<std::string> ChildProcess::collect_stderr(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // True only when both readers have finished. The tail is returned as a copy, so a later call
    // can get it again.
    if (!impl_->drained_cv.wait_for(lock, timeout, [&] { return impl_->open_pipes == 0; })) {
        return std::nullopt;
    }
    return impl_->stderr_tail;
}

}  // namespace quorvane_gui
