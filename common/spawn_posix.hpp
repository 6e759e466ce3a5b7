#pragma once

// Starting a child on POSIX systems: the system part of ChildProcess.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane {

// What the child leads, so that one kill reaches it and what it starts.
enum class Detach {
    process_group,  // its own group, still in our session and terminal
    session,        // its own session: no controlling terminal, so a Ctrl-C
                    // meant for us does not reach it
};

struct SpawnRequest {
    std::string path;               // the program's path, not looked up
    std::vector<std::string> argv;  // argv[0] included
    // The child's environment; ours when empty.
    std::vector<std::string> environment;
    int stdin_fd = -1;  // the null device when not given
    int stdout_fd = -1;
    int stderr_fd = -1;
    Detach detach = Detach::process_group;
    // The signal the child gets when the thread that started it ends, so
    // that it never outlives us, even when we are killed outright (Linux
    // only; the caller still ends it on every orderly path). 0: none.
    int parent_death_signal = 0;
};

// Starts the child with its standard streams on the given descriptors and no other descriptor of
// ours, default signal handling and an empty signal mask (what we chose for ourselves, such as
// ignoring SIGPIPE, is not the child's business). Returns its process id; throws std::system_error
// with the system's reason, also when the program cannot be executed.
pid_t spawn_child(const SpawnRequest& request);

}  // namespace quorvane
