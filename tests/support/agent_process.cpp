#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUORVANE_AGENT_EXE
#error "QUORVANE_AGENT_EXE must name the built agent"
#endif

extern char** environ;

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> environment_with_path(const std::string& prefix) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!prefix.empty() && entry.rfind("PATH=", 0) == 0)
            entry = "PATH=" + prefix + ":" + entry.substr(5);
        env.push_back(entry);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string AgentProcess::executable() {
    return QUORVANE_AGENT_EXE;
}

int AgentProcess::free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

AgentProcess::AgentProcess(std::vector<std::string> extra, std::string path_prefix) {
    port_ = free_port();
    char tmpl[] = "/tmp/quorvane-agent-log-XXXXXX";
    const int log_fd = ::mkstemp(tmpl);
    if (log_fd < 0) throw std::runtime_error("mkstemp failed");
    log_path_ = tmpl;

    std::vector<std::string> args = {executable(), "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto argv = pointers(args);
    auto env_strings = environment_with_path(path_prefix);
    auto envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(log_fd);
    if (rc != 0) throw std::runtime_error("cannot start the agent");
    pid_ = pid;
}

AgentProcess::~AgentProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(log_path_.c_str());
}

std::string AgentProcess::log() const {
    return read_file(log_path_);
}

bool AgentProcess::wait_for_log(const std::string& needle,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log().find(needle) != std::string::npos;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void AgentProcess::signal(int sig) {
    ::kill(pid_, sig);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args) {
    char out_path[] = "/tmp/quorvane-run-out-XXXXXX";
    char err_path[] = "/tmp/quorvane-run-err-XXXXXX";
    const int out_fd = ::mkstemp(out_path);
    const int err_fd = ::mkstemp(err_path);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = pointers(all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fd);
    ::close(err_fd);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    RunResult result{rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path),
                     read_file(err_path)};
    ::unlink(out_path);
    ::unlink(err_path);
    return result;
}

WsClient::WsClient(int port, const std::string& host) : ws_(io_) {
    tcp::resolver resolver(io_);
    const auto results = resolver.resolve(host, std::to_string(port));
    // The agent may still be binding; retry briefly.
    for (int attempt = 0;; ++attempt) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(results, ec);
        if (!ec) break;
        if (attempt > 500) throw std::runtime_error("cannot connect: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ws_.handshake(host, "/");
}

void WsClient::send(const std::string& text, bool binary) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    std::optional<std::string> result;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (!ec) result = beast::buffers_to_string(buffer.data());
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
        // Abandon the read: the stream is unusable afterwards, which is fine
        // for a test that expected a message.
        beast::get_lowest_layer(ws_).cancel();
        io_.restart();
        io_.run();
    }
    return result;
}

bool WsClient::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        beast::flat_buffer buffer;
        beast::error_code result;
        bool done = false;
        ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            done = true;
            result = ec;
        });
        io_.restart();
        io_.run_for(left);
        if (!done) {
            beast::get_lowest_layer(ws_).cancel();
            io_.restart();
            io_.run();
            return false;
        }
        if (result) return true;
    }
}

void WsClient::close() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
}

}  // namespace quorvane::testing
