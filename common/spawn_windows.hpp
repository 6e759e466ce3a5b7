#pragma once

// Starting a child on Windows, shared by the two process front ends.

#include <string>
#include <vector>

#include "unique_handle_windows.hpp"

namespace quorvane {

// The system's text for an error code, without the trailing line break.
std::string system_message(DWORD code);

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
    HANDLE stdout_handle = nullptr;
    HANDLE stderr_handle = nullptr;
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

// Starts the child without a console window, standard input from NUL and
// only its three standard handles inherited, even when other threads start
// processes at the same time. The child runs no code before it is in its job.
// Throws std::system_error with the system's error code.
StartedChild start_child(const StartRequest& request);

}  // namespace quorvane
