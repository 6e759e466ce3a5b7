#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

using namespace std::chrono_literals;

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Polls `condition` until it holds or `timeout` runs out; true if it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s);

std::string read_file(const std::filesystem::path& path);
// "key value" lines of a fake agent's record; repeated keys keep every value.
std::multimap<std::string, std::string> read_record(const std::filesystem::path& path);
std::vector<int> read_pids(const std::filesystem::path& path);

// Direct children of `pid`, from /proc.
std::vector<int> children_of(int pid);

// True once the process is gone or a zombie.
bool process_ended(int pid);
void kill_all(const std::vector<int>& pids);

std::chrono::nanoseconds monotonic_now();

// Sets an environment variable for the scope (tests here are single-threaded
// while they touch the environment).
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace launcher_test
