#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvane::testing {

// The built agent, started as a child with its error output in a file.
class AgentProcess {
  public:
    // Starts `quorvane --port <free port> <extra...>`, with `path_prefix`
    // put in front of PATH when given.
    explicit AgentProcess(std::vector<std::string> extra = {}, std::string path_prefix = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    // Waits until the log holds `needle`.
    bool wait_for_log(const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string log() const;
    // Waits for the process to end; its exit status, or none on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);

    static std::string executable();
    static int free_port();

  private:
    int port_ = 0;
    int pid_ = -1;
    std::string log_path_;
    std::optional<int> status_;
};

// Runs a program to its end; returns (exit status, stdout, stderr).
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args);

// A frontend over a real WebSocket.
class WsClient {
  public:
    explicit WsClient(int port, const std::string& host = "127.0.0.1");
    void send(const std::string& text, bool binary = false);
    // The next message, or none when the time-out ends or the connection closes.
    std::optional<std::string> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the agent has closed the connection (waits up to the time-out).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace quorvane::testing
