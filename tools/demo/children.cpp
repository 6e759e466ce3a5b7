#include "children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

namespace demo {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<pid_t> vboard_pid{-1};
std::atomic<pid_t> agent_pid{-1};
std::mutex stop_mutex;
bool stopped = false;  // under stop_mutex
std::atomic<bool> signalled{false};
std::string work_dir;  // set once before any child starts

// The child lives in its own process group, so that the demo alone decides
// when it ends, and dies with the demo if the demo is killed outright.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Asks politely first: both children free the board port on SIGTERM.
void end_child(std::atomic<pid_t>& slot) {
    const pid_t pid = slot.exchange(-1);
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string make_work_dir() {
    char dir[] = "/tmp/quorvane-demo-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    work_dir = dir;
    return work_dir;
}

Vboard::Vboard(const std::string& exe, const std::string& firmware, const std::string& link) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    vboard_pid = spawn({exe, "--firmware", firmware, "--link", link}, in[0], out[1], 2);
    close(in[0]);
    close(out[1]);
    control_ = std::make_unique<quorvane::testing::VboardControl>(in[1], out[0]);
    // The board announces its port once it is plugged in.
    for (;;) {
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
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (log < 0 || null < 0) throw std::runtime_error(log_path + ": " + std::strerror(errno));
    agent_pid = spawn({exe, "--debug", "--port", std::to_string(port)}, null, null, log);
    close(log);
    close(null);
}

void stop_children() {
    // A second caller waits until the first has finished.
    std::lock_guard lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    end_child(agent_pid);
    end_child(vboard_pid);
    if (!work_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir, ignored);
    }
}

bool interrupted() {
    return signalled;
}

void stop_children_on_signals() {
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int sig = 0;
        sigwait(&signals, &sig);
        signalled = true;
        static const char note[] = "\nInterrupted: stopping the agent and the board.\n";
        (void)!write(2, note, sizeof note - 1);
        stop_children();
        _exit(128 + sig);
    }).detach();
}

}  // namespace demo
