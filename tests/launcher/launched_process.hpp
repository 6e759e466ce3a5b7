#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

// A program run black-box: its output goes to files that can be read at any
// time, and it is killed if still running when the object goes away.
class LaunchedProcess {
  public:
    LaunchedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, const std::filesystem::path& dir);
    ~LaunchedProcess();
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    int pid() const { return pid_; }
    // Exit status once it has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::string stdout_text() const;
    std::string stderr_text() const;

  private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

}  // namespace launcher_test
