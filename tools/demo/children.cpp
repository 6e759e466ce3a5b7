/*
 * Keeps the demo's two children in file-wide slots under one mutex, so that the normal end, an
 * error and the signal thread clean up through the same stop_children(). Stopping is final: once
 * the flag is set, start() throws, and no child can slip in behind the clean-up. The signals must
 * be blocked and the work directory made before the board and the agent start.
 */
#include "children.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace demo {

namespace {

std::mutex stop_mutex;
// Under stop_mutex.
bool stopped = false;
std::unique_ptr<quorvane::ChildProcess> vboard_child;
std::unique_ptr<quorvane::ChildProcess> agent_child;
std::atomic<bool> signalled{false};
std::string work_dir;  // set once before any child starts

// The child lives in its own process group, so that the demo alone decides
// when it ends, and dies with the demo if the demo is killed outright.
quorvane::ChildProcess& start(std::unique_ptr<quorvane::ChildProcess>& slot, const std::string& exe,
                              const std::vector<std::string>& args,
                              quorvane::ChildOptions options) {
    std::lock_guard lock(stop_mutex);
    if (stopped) throw std::runtime_error("stopping");
    // Created under the lock, so that a concurrent stop finds either no child or a complete one.
    slot = std::make_unique<quorvane::ChildProcess>(exe, args, std::move(options));
    return *slot;
}

// Asks politely first: both children free the board port when asked.
void end_child(std::unique_ptr<quorvane::ChildProcess>& child) {
    if (child) (void)child->stop(std::chrono::seconds(5));
    child.reset();
}

}  // namespace

std::string make_work_dir() {
    // mkdtemp() writes the final name over the six X, so this must be a writable array.
    char dir[] = "/tmp/quorvane-demo-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    work_dir = dir;
    return work_dir;
}

Vboard::Vboard(const std::string& exe, const std::string& firmware, const std::string& link) {
    quorvane::ChildOptions options;
    options.input_pipe = true;
    options.out = quorvane::ChildOptions::Output::handover;
    options.err = quorvane::ChildOptions::Output::inherit;
    auto& child = start(vboard_child, exe, {"--firmware", firmware, "--link", link}, options);
    // The control gets both pipe ends; the process stays in vboard_child, where stop_children()
    // ends it.
    control_ = std::make_unique<quorvane::testing::VboardControl>(
        static_cast<int>(child.take_input()),
        static_cast<int>(child.take_output(quorvane::OutputStream::out)));
    // The board announces its port once it is plugged in.
    for (;;) {
        // Earlier lines are skipped, and each may take up to ten seconds.
        const std::optional<std::string> line = control_->read_line(std::chrono::seconds(10));
        if (!line) throw std::runtime_error("the virtual board did not start");
        if (line->rfind("event port ", 0) == 0) break;
    }
}

std::string Vboard::command(const std::string& line) {
    const std::optional<std::string> reply = control_->command(line);
    if (!reply) throw std::runtime_error("the virtual board did not answer " + line);
    return *reply;
}

std::string Vboard::await_reply(const std::string& line, const std::string& want,
                                std::chrono::milliseconds timeout) {
    const std::optional<std::string> reply = control_->await_reply(line, want, timeout);
    if (!reply) throw std::runtime_error("the virtual board did not answer " + line);
    return *reply;
}

void start_agent(const std::string& exe, int port, const std::string& log_path) {
    quorvane::ChildOptions options;
    options.out = quorvane::ChildOptions::Output::discard;
    options.err = quorvane::ChildOptions::Output::file;
    options.err_file = log_path;
    start(agent_child, exe, {"--debug", "--port", std::to_string(port)}, options);
}

void stop_children() {
    // A second caller waits until the first has finished.
    std::lock_guard lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    // The agent goes first, while the board whose port it may hold is still there; the directory
    // with the link and the log goes last.
    end_child(agent_child);
    end_child(vboard_child);
    if (!work_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir, ignored);
    }
}

bool interrupted() {
    return signalled;
}

void stop_children_on_signals() {
    // Static, as the detached thread uses the set after this function has returned.
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Threads started later inherit this mask, so the signals stay pending for sigwait(); an
    // unblocked thread would let the default action end the demo without clean-up.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int sig = 0;
        sigwait(&signals, &sig);
        // Set before the clean-up, so that main can tell calls that fail because the children are
        // ending from real errors.
        signalled = true;
        static const char note[] = "\nInterrupted: stopping the agent and the board.\n";
        (void)!write(2, note, sizeof note - 1);
        stop_children();
        // Leaves without running static destructors, as the main thread may still be at work.
        // SIGINT, number 2, gives status 130, as in a shell.
        _exit(128 + sig);
    }).detach();
}

}  // namespace demo
