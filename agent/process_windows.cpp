/*
 * Runs a program to its end or to a timeout and returns its exit status with what it wrote to
 * standard output and error. run_process resolves the program, builds one quoted command line,
 * starts the child suspended and puts it in a job before letting it run. Two threads drain the
 * pipes while the caller waits; then the job is killed and the threads are joined before the
 * result is used. A failed start throws ProcessStartError, a timeout ProcessTimeout.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <thread>

#include "process.hpp"
#include "text_windows.hpp"

namespace quorvane {

namespace {

std::string system_message(DWORD code) {
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    // The text is copied out before LocalFree releases the buffer that FormatMessageA allocated; a
    // code without a system text still yields its number.
    std::string text = n ? std::string(buffer, n) : "error " + std::to_string(code);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Owns one handle and closes it once, hence no copying. CreateFileW reports failure as
// INVALID_HANDLE_VALUE and other calls as null; both are kept as null, so one test covers them.
class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_;
};

// Quotes one argument so that the child's C runtime splits it back exactly.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An empty argument must be written as "" or it would vanish from the child's argument list.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // Backslashes are special only in front of a quote: one backslash and a quote become three
        // backslashes and a quote, while those before other characters stay as they are.
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

std::wstring find_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("no program given");
    const std::wstring wide = widen(program);
    // A name with a separator or drive colon is taken as a path and must exist exactly as given; a
    // bare name is searched for, with .exe added if it has no extension.
    if (program.find_first_of("/\\:") != std::string::npos) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            throw ProcessStartError(program + ": no such executable file");
        }
        return wide;
    }
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr) == 0) {
        throw ProcessStartError(program + ": not found on the search path");
    }
    return found;
}

void drain(HANDLE pipe, std::string& text) {
    char buffer[64 * 1024];
    DWORD n = 0;
    // Reading goes on after the cap is reached and the surplus is dropped, since a child facing a
    // full pipe would block. The loop ends once every write end is closed.
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        const std::size_t room = MAX_CAPTURED_BYTES - std::min(MAX_CAPTURED_BYTES, text.size());
        text.append(buffer, std::min<std::size_t>(room, n));
    }
}

void make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
        throw ProcessStartError("cannot create a pipe: " + system_message(GetLastError()));
    }
    // Both ends are created inheritable, but only the write end is meant for a child.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
    // The command line is a NUL-terminated string, so an embedded NUL would silently cut off the
    // rest.
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            throw ProcessStartError(program + ": an argument holds a NUL character");
        }
    }
    const std::wstring path = find_program(program);
    std::wstring line;
    append_quoted(line, path);
    for (const auto& arg : args) append_quoted(line, widen(arg));

    Handle out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));

    // Only these three handles reach the child, even when other threads
    // create processes at the same time.
    HANDLE inherited[] = {null_input.get(), out_write.get(), err_write.get()};
    SIZE_T size = 0;
    // This first call only asks for the size of the list, which then lives in `storage`. The list
    // refers to `inherited` without copying it, so both must outlast CreateProcessW.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        throw ProcessStartError("cannot prepare the child: " + system_message(GetLastError()));
    }

    // The job takes the child and everything it starts, so one call kills
    // the whole tree and closing the job never leaves strays behind.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    // Starting suspended lets the child join the job before it can start processes of its own.
    // CreateProcessW may write to the command line, hence the mutable line.data().
    const BOOL started =
        CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &info);
    // Saved at once, because the cleanup call that follows may overwrite the last error.
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started)
        throw ProcessStartError(program + ": cannot start: " + system_message(start_error));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    // The parent's copies of the write ends must go, or the readers would never see the end of the
    // pipes.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    ProcessResult result;
    std::thread out_reader(drain, out_read.get(), std::ref(result.out));
    std::thread err_reader(drain, err_read.get(), std::ref(result.err));
    // A negative timeout becomes 0, and a huge one stops just below INFINITE, so the wait stays
    // bounded.
    const auto wait_ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, static_cast<std::chrono::milliseconds::rep>(INFINITE - 1)));
    const bool timed_out = WaitForSingleObject(process.get(), wait_ms) == WAIT_TIMEOUT;
    // Also after a normal end: whatever the child left running would keep
    // the pipes open and the readers waiting.
    TerminateJobObject(job.get(), 1);
    // Termination is asynchronous; the exit code is final only once the process has really ended.
    // A child that had already finished keeps its own code, not the 1 given to the job.
    WaitForSingleObject(process.get(), INFINITE);
    out_reader.join();
    err_reader.join();
    if (timed_out) {
        throw ProcessTimeout(program + " did not finish within " + std::to_string(timeout.count()) +
                             " ms and was killed");
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.exit_status = static_cast<int>(code);
    return result;
}

}  // namespace quorvane
