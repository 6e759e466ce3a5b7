#pragma once

// Files and directories in tests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// The whole file; none when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Lines without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "quorvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace quorvane::testing
