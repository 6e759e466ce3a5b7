#pragma once

// Windows programs run under Wine for the tests, each through wine_run.sh
// in a prefix of its own (or one the test shares between its runs).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processes.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {

// A new prefix alone takes some 5 to 20 s, and a prefix with a COM port or
// a file put into it needs Wine started three times before the program: a
// busy machine (builds beside the tests) once did not get that far in two
// minutes.
inline constexpr std::chrono::seconds wine_start{240};

// The command that runs `program` (a Windows program and its arguments)
// under wine_run.sh with its `options`; new prefixes go to the build tree
// unless the options say otherwise.
std::vector<std::string> wine_run_command(const std::vector<std::string>& options,
                                          const std::vector<std::string>& program);

// A Windows program running under Wine until the test ends with it. Ending
// it (or the object going away) stops the prefix's Wine server too. The
// agent serves every account (QUORVANE_ALLOW_OTHER_USERS=1) unless `env`
// says otherwise.
class WineProcess {
  public:
    WineProcess(const std::vector<std::string>& options, const std::vector<std::string>& program,
                const std::vector<std::string>& env = {});
    ~WineProcess();
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;

    // wine_run.sh's exit status: the program's, 124 at its time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Ends the program and Wine with it, if still running; its exit status.
    std::optional<int> stop();
    // The program's output, complete once it has ended.
    std::string stdout_text() const { return process_.stdout_text(); }
    std::string stderr_text() const { return process_.stderr_text(); }

  private:
    Process process_;
};

// Runs a Windows program under Wine to its end.
RunResult run_under_wine(const std::vector<std::string>& options,
                         const std::vector<std::string>& program,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(600));

// Whether `port` on 127.0.0.1 is free for an agent to listen on.
// Connections of an earlier test still waiting out their close do not
// count: the agent binds over them.
bool loopback_port_free(int port);

// Connects once the agent under Wine listens.
std::unique_ptr<WsClient> connect_when_listening(int port, const std::string& host);

// The name a Windows program gives a file of this machine (through Wine's
// drive Z:, which is the root directory).
std::string windows_path(const std::filesystem::path& path);

// The file of the prefix `prefix` that a Windows program names
// `windows_path` on drive C:; empty for any other drive.
std::filesystem::path unix_path(const std::filesystem::path& prefix, std::string windows_path);

// Where COM`n` of the prefix leads, link by link, for a failure message:
// "com5 -> /tmp/x/port -> /dev/pts/3", with "(missing)" where it breaks.
std::string com_port_chain(const std::filesystem::path& prefix, int n);

// The Linux processes that run a Windows program whose command line holds
// `program` in the Wine prefix `prefix` (as given to wine_run.sh --prefix).
std::vector<pid_t> wine_processes_of(const std::filesystem::path& prefix,
                                     const std::string& program);

// Lines of a program's output, without their line ends (LF or CR LF).
std::vector<std::string> output_lines(const std::string& text);

}  // namespace quorvane::testing
