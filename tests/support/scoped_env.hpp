#pragma once

#include <optional>
#include <string>

namespace quorvane::testing {

// Sets an environment variable for the scope and puts back what was there
// before. The environment is process-wide: set it while no other thread of
// the test reads it (a child started meanwhile takes it at its start).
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

}  // namespace quorvane::testing
