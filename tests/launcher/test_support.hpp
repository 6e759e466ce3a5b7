#pragma once

// What the launcher tests read from the fake agent; the general helpers
// (temporary directories, waiting, processes, environment) are the shared
// ones in tests/support.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.hpp"

namespace launcher_test {

using namespace std::chrono_literals;
// Under its old name here too, for the tests that still name it so.
using quorvane::testing::TempDir;

// "key value" lines of a fake agent's record; repeated keys keep every value.
std::multimap<std::string, std::string> read_record(const std::filesystem::path& path);
std::vector<int> read_pids(const std::filesystem::path& path);

std::chrono::nanoseconds monotonic_now();

}  // namespace launcher_test
