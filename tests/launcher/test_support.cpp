/*
 * Turns the files a fake agent leaves behind into maps and lists, where a file that cannot be read
 * gives an empty result so that tests can poll for it, and reads the clock for timing checks.
 */
#include "test_support.hpp"

#include <sstream>

namespace launcher_test {

using quorvane::testing::read_file;

std::multimap<std::string, std::string> read_record(const std::filesystem::path& path) {
    std::multimap<std::string, std::string> record;
    std::istringstream lines(read_file(path).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // A line without a space becomes a key with an empty value: substr up to npos takes all of
        // it.
        const auto space = line.find(' ');
        record.emplace(line.substr(0, space),
                       space == std::string::npos ? "" : line.substr(space + 1));
    }
    return record;
}

std::vector<int> read_pids(const std::filesystem::path& path) {
    std::vector<int> pids;
    std::istringstream lines(read_file(path).value_or(""));
    for (int pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
}

std::chrono::nanoseconds monotonic_now() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace launcher_test
