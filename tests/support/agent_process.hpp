#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "processes.hpp"

namespace quorvane::testing {

// The built agent, started as a child on a free loopback port.
class AgentProcess {
  public:
    // Starts `quorvane --port <free port> <extra...>`, with `path_prefix`
    // put in front of PATH when given.
    explicit AgentProcess(std::vector<std::string> extra = {}, std::string path_prefix = {});
    // The same on `port`, for a test that must know it before the agent runs.
    AgentProcess(int port, std::vector<std::string> extra, const std::string& path_prefix = {});

    int port() const { return port_; }
    int pid() const { return process_.pid(); }
    // Waits until the log holds `needle`.
    bool wait_for_log(const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Its error output so far.
    std::string log() const { return process_.stderr_text(); }
    // Waits for the process to end; its exit status, or none on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return process_.wait_exit(timeout);
    }
    void signal(int sig) { process_.signal(sig); }

    static std::string executable();

  private:
    int port_;
    Process process_;
};

}  // namespace quorvane::testing
