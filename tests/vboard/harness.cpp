/*
 * Drives a virtual board in a child process from two sides: control lines over its standard input
 * and output, and raw bytes through the serial port that a symlink names. VboardProcess makes a
 * temporary directory, spawns the board and waits for the link; its commands skip event lines to
 * find the reply. SerialPort reads one byte at a time, so bytes a call does not return stay in the
 * terminal for the next. Running a program to its end uses the same spawn and reap helpers.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vboard_test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // A deadline already past gives 0, which makes poll a mere check; a negative value would wait
    // without limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

// posix_spawn does not search PATH, so args[0] must be a path. The copies made by dup2 drop
// close-on-exec, so the child keeps its three streams while originals opened with O_CLOEXEC close.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error(args[0] + ": " + std::strerror(rc));
    return pid;
}

// Waits for the child; kills it when the deadline passes. Returns the exit status or -1.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal gives -1 too, the same as the time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

VboardProcess::VboardProcess(const std::string& firmware) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/vboard-test-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    link_ = dir_ + "/port";
    int in[2], out[2];
    // Without O_CLOEXEC the board would inherit the write end of its own input and never see that
    // input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({VBOARD_EXE, "--firmware", firmware, "--link", link_}, in[0], out[1], 2);
    // The parent drops the child's ends; if it kept out[1], reading from the board would never
    // report the end of output.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // The symlink exists once the port is up.
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::is_symlink(link_) && Clock::now() < deadline) read_line(20ms);
}

VboardProcess::~VboardProcess() {
    // The board is told to quit and then loses its input, before reap allows it 5 s and kills it.
    if (to_child_ >= 0) {
        const char quit[] = "quit\n";
        (void)::write(to_child_, quit, sizeof quit - 1);
        close(to_child_);
    }
    if (pid_ > 0) reap(pid_, Clock::now() + 5s);
    // Closed after the reap, since a board still printing would otherwise write to a pipe with no
    // reader.
    if (from_child_ >= 0) close(from_child_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::optional<std::string> VboardProcess::read_line(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            // One read may bring several lines: "ok\nevent a\n" returns "ok" and keeps "event a\n"
            // for the next call.
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd p{from_child_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string VboardProcess::command(const std::string& line, Millis timeout) {
    const std::string text = line + "\n";
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "error: vboard is gone";
    }
    // One deadline covers all lines read, so events do not extend the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::optional<std::string> reply = read_line(Millis(remaining_ms(deadline)));
        if (!reply) return "error: no reply";
        if (reply->rfind("event ", 0) != 0) return *reply;  // events interleave with replies
    }
}

std::string VboardProcess::await_reply(const std::string& line, const std::string& want,
                                       Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string reply;
    // Asks at least once, even when the time-out is zero.
    do {
        reply = command(line);
        if (reply == want) break;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return reply;
}

int VboardProcess::resets() {
    const std::string status = command("status");
    const size_t at = status.find(" resets=");
    // The number starts 8 characters after the match: " resets=12" gives 12.
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

bool VboardProcess::await_application(int min_resets, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        const std::string status = command("status");
        const size_t at = status.find(" resets=");
        // Both fields come from one reply, so they describe the same moment; asking twice could
        // mix the states before and after a reset.
        if (status.find(" core=application ") != std::string::npos && at != std::string::npos &&
            std::atoi(status.c_str() + at + 8) >= min_resets) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return false;
}

SerialPort::SerialPort(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the test's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    termios t{};
    tcgetattr(fd_, &t);
    // Raw mode turns off echo, line buffering and the CR and LF translations, which would hold
    // back or change binary replies.
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) close(fd_);
}

void SerialPort::write(const std::string& bytes) {
    // A short write throws as well; the rest is not retried.
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("write to the board failed");
    }
}

std::string SerialPort::read_bytes(size_t n, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    // A result shorter than n means that the time ran out, the data ended or a read failed; what
    // came before is still returned.
    while (got.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char c;
        if (::read(fd_, &c, 1) != 1) break;
        got += c;
    }
    return got;
}

std::string SerialPort::read_line(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    // The line feed is part of the result, so text without one at its end is an incomplete line.
    while (got.empty() || got.back() != '\n') {
        std::string c = read_bytes(1, Millis(remaining_ms(deadline)));
        if (c.empty()) break;
        got += c;
    }
    return got;
}

std::string SerialPort::read_until_quiet(Millis quiet, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (Clock::now() < deadline) {
        // Each byte starts a new quiet period, cut to the time left overall: with `quiet` at 300
        // ms and 100 ms left, it waits 100 ms.
        std::string c = read_bytes(1, std::min(quiet, Millis(remaining_ms(deadline))));
        if (c.empty()) break;
        got += c;
    }
    return got;
}

CommandResult run_program(const std::vector<std::string>& argv, Millis timeout) {
    char path[] = "/tmp/vboard-test-out-XXXXXX";
    // Output goes to a file because the parent reads it after the child has ended; a full pipe
    // would block the child until the time-out.
    const int out = mkstemp(path);
    if (out < 0) throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file alive, so nothing is left to delete on any later path.
    unlink(path);
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard output and error share one file offset, so their text lands in the order it was
    // written.
    const pid_t pid = spawn(argv, null_in, out, out);
    close(null_in);
    CommandResult r{reap(pid, Clock::now() + timeout), {}};
    // The child's writes moved that shared offset to the end, so reading must start with a rewind.
    lseek(out, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0)
        r.output.append(buffer, static_cast<size_t>(n));
    close(out);
    return r;
}

}  // namespace vboard_test
