#pragma once

// Starting a child on Windows: the system part of ChildProcess.

#include <string>
#include <vector>

#include "unique_handle_windows.hpp"

namespace quorvane {

// A pipe whose write end the child may inherit; the read end stays ours.
struct HandlePipe {
    UniqueHandle read;
    UniqueHandle write;
};
// Throws std::system_error.
HandlePipe make_child_pipe();

struct StartRequest {
    std::wstring application;       // the executable's path
    std::vector<std::string> argv;  // argv[0] included
    // The child's environment block; ours when empty.
    std::wstring environment;
    HANDLE stdin_handle = nullptr;  // the null device when not given
    HANDLE stdout_handle = nullptr;
    HANDLE stderr_handle = nullptr;
    // Inheritable handles the child gets besides its standard ones.
    std::vector<HANDLE> also_inherited;
    // The job's last handle closing kills everything in it.
    bool kill_on_job_close = false;
};

struct StartedChild {
    UniqueHandle process;
    // Holds the child and whatever it starts; empty when the system refused
    // to put the child in a job of ours.
    UniqueHandle job;
    DWORD pid = 0;
};

// Starts the child without a console window and with only its three
// standard handles inherited, even when other threads start
// processes at the same time. The child runs no code before it is in its job.
// Throws std::system_error with the system's error code.
StartedChild start_child(const StartRequest& request);

}  // namespace quorvane
