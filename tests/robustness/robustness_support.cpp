#include "robustness_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

std::string check_request(const std::string& port) {
    return R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port +
           R"("})";
}

std::string flash_request() {
    return R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})";
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

std::size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

bool attach_board(WsClient& client, PtyBoard& board) {
    client.send(check_request(board.path()));
    if (board.read_until("v\n").empty()) return false;
    board.write(version_1100);
    return client.receive() == connected_on(board.path()) && client.receive() == status("flashed");
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

}  // namespace

AgentProcess agent_with_hanging_avrdude(const std::filesystem::path& record) {
    // The agent takes the environment at its start; the variables go again
    // once it has.
    const ScopedEnv hang("FAKE_AVRDUDE_HANG", "1");
    const ScopedEnv record_to("FAKE_AVRDUDE_RECORD", record.string());
    return AgentProcess({"--debug"}, FAKE_AVRDUDE_DIR);
}

std::optional<std::pair<pid_t, pid_t>> hanging_avrdude_pids(const std::filesystem::path& record) {
    std::optional<std::string> text;
    if (!eventually([&] { return (text = read_file(record / "pids")).has_value(); })) {
        return std::nullopt;
    }
    std::pair<pid_t, pid_t> pids{0, 0};
    std::istringstream(*text) >> pids.first >> pids.second;
    return pids;
}

SlowAvrdude::SlowAvrdude(double seconds) {
    dir_ = make_temp_dir("quorvane-slow-avrdude");
    const auto script = dir_ / "avrdude";
    std::ofstream(script) << "#!/bin/sh\n"
                          << ": > '" << (dir_ / "started").string() << "'\n"
                          << "sleep " << seconds << "\n"
                          << ": > '" << (dir_ / "finished").string() << "'\n";
    ::chmod(script.c_str(), 0755);
}

SlowAvrdude::~SlowAvrdude() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quorvane::testing
