#include "spawn_windows.hpp"

#include <system_error>

#include "text_windows.hpp"
#include "windows_command_line.hpp"

namespace quorvane {

namespace {

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Only the listed handles reach the child, whatever else is inheritable.
class HandleList {
  public:
    // The first call only reports the bytes needed, which size storage_; the second builds the
    // list in that buffer.
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw_last_error("InitializeProcThreadAttributeList");
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            // The code is saved first because the cleanup call may change it. The list is deleted
            // by hand because a destructor does not run when its constructor throws.
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list_);
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "UpdateProcThreadAttribute");
        }
    }
    ~HandleList() { DeleteProcThreadAttributeList(list_); }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    // The attribute list keeps pointers to this array rather than a copy, so it must live
    // unchanged until the process is created.
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

UniqueHandle make_job(bool kill_on_close) {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job && kill_on_close) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    return job;
}

}  // namespace

HandlePipe make_child_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HandlePipe pipe;
    if (!CreatePipe(pipe.read.out(), pipe.write.out(), &inherit, 0)) {
        throw_last_error("CreatePipe");
    }
    // CreatePipe gives both ends the same inherit flag, so the read end has it removed afterwards.
    // A caller must also close its own write end once the child runs, or reading never reaches end
    // of file.
    SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

StartedChild start_child(const StartRequest& request) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle null_input;
    HANDLE input = request.stdin_handle;
    if (!input) {
        null_input.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
        if (!null_input) throw_last_error("NUL");
        input = null_input.get();
    }
    std::vector<HANDLE> handles{input, request.stdout_handle, request.stderr_handle};
    handles.insert(handles.end(), request.also_inherited.begin(), request.also_inherited.end());
    const HandleList inherited(std::move(handles));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = request.stdout_handle;
    startup.StartupInfo.hStdError = request.stderr_handle;
    startup.lpAttributeList = inherited.get();

    std::wstring line = widen(windows_command_line(request.argv));
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts escapes it.
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    void* environment = nullptr;
    if (!request.environment.empty()) {
        flags |= CREATE_UNICODE_ENVIRONMENT;
        environment = const_cast<wchar_t*>(request.environment.c_str());
    }
    if (!CreateProcessW(request.application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment, nullptr, &startup.StartupInfo, &info)) {
        throw_last_error("CreateProcessW");
    }
    StartedChild child;
    child.process.reset(info.hProcess);
    const UniqueHandle thread(info.hThread);
    child.pid = info.dwProcessId;
    child.job = make_job(request.kill_on_job_close);
    if (child.job && !AssignProcessToJobObject(child.job.get(), child.process.get())) {
        child.job.reset();
    }
    ResumeThread(thread.get());
    return child;
}

}  // namespace quorvane
