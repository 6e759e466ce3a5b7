/*
 * Starts the built agent as a child process and follows it through its captured error output. The
 * public constructor picks a free port and delegates to the private one, so the stored port and
 * the command line agree. Log waits search the whole text again at each poll, so a line written
 * before the call also counts.
 */
#include "agent_process.hpp"

#include <cstdlib>

#include "wait.hpp"
#include "ws_client.hpp"

#ifndef QUORVANE_AGENT_EXE
#error "QUORVANE_AGENT_EXE must name the built agent"
#endif

namespace quorvane::testing {

namespace {

std::vector<std::string> agent_command(int port, std::vector<std::string> extra) {
    std::vector<std::string> args = {AgentProcess::executable(), "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> path_with(const std::string& prefix) {
    const char* path = std::getenv("PATH");
    if (prefix.empty() || !path) return {};
    // Prefix "/tmp/bin" with PATH "/usr/bin" gives "PATH=/tmp/bin:/usr/bin", so programs in the
    // prefix are found first.
    return {"PATH=" + prefix + ":" + path};
}

}  // namespace

std::string AgentProcess::executable() {
    return QUORVANE_AGENT_EXE;
}

AgentProcess::AgentProcess(std::vector<std::string> extra, std::string path_prefix)
    : AgentProcess(free_port(), std::move(extra), path_prefix) {}

AgentProcess::AgentProcess(int port, std::vector<std::string> extra, const std::string& path_prefix)
    : port_(port), process_(agent_command(port, std::move(extra)), path_with(path_prefix)) {}

bool AgentProcess::wait_for_log(const std::string& needle,
                                std::chrono::milliseconds timeout) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
}

}  // namespace quorvane::testing
