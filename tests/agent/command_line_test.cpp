#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "options.hpp"
#include "processes.hpp"
#include "quorvane_version.hpp"

#include <sstream>

using namespace quorvane;
using quorvane::testing::AgentProcess;
using quorvane::testing::run_program;

namespace {

// One argument list and its outcome. A status of 0 or more is the exit status returned in place of
// options, and the fields after it are then not compared.
struct ParseCase {
    std::vector<std::string> args;
    int status;  // -1: parsed
    bool debug = false;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> port = std::nullopt;
    bool allow_other_users = false;
};

TEST(CommandLine, ParsesAsTheLauncherAndUsersWriteIt) {
    const std::vector<ParseCase> cases = {
        {{}, -1},
        {{"--debug"}, -1, true},
        {{"--deb"}, -1, true},
        {{"--host", "127.0.0.1", "--port", "9000"}, -1, false, "127.0.0.1", "9000"},
        {{"--po", "9000"}, -1, false, std::nullopt, "9000"},
        {{"--port=9000"}, -1, false, std::nullopt, "9000"},
        {{"--port", "http"}, -1, false, std::nullopt, "http"},
        {{"--port="}, -1},
        {{"--host", ""}, -1},
        {{"--port", "1", "--port", "2"}, -1, false, std::nullopt, "2"},
        {{"--allow-other-users"}, -1, false, std::nullopt, std::nullopt, true},
        {{"--allow-ot"}, -1, false, std::nullopt, std::nullopt, true},
        {{"--allow-o", "x"}, 2},  // --allow-origin or --allow-other-users
        {{"--allow-other-users=yes"}, 2},
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{"--he"}, 0},
        {{"--version"}, 0},
        {{"--vers"}, 0},
        {{"--version=1"}, 2},
        {{"--h"}, 2},
        {{"--bogus"}, 2},
        {{"extra"}, 2},
        {{"--port"}, 2},
        {{"--debug=yes"}, 2},
        {{"-x"}, 2},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const auto result = parse_command_line(c.args, out, err);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        if (c.status >= 0) {
            ASSERT_TRUE(std::holds_alternative<int>(result)) << shown;
            EXPECT_EQ(std::get<int>(result), c.status) << shown;
            if (c.status == 2) {
                EXPECT_NE(err.str().find("usage: Quorvane"), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<AgentOptions>(result)) << shown << err.str();
        const auto& options = std::get<AgentOptions>(result);
        EXPECT_EQ(options.debug, c.debug) << shown;
        EXPECT_EQ(options.host, c.host) << shown;
        EXPECT_EQ(options.port, c.port) << shown;
        EXPECT_EQ(options.allow_other_users, c.allow_other_users) << shown;
    }
}

TEST(CommandLine, BinaryHelpAndUsageErrors) {
    const auto help = run_program({AgentProcess::executable(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Quorvane"), std::string::npos);
    EXPECT_NE(help.out.find("Quorvane Agent"), std::string::npos);
    // What a user or packager sets is listed; what weakens the guard is not.
    for (const char* option : {"  --host HOST ", "  --port PORT ", "  --debug ", "  --version "}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option << help.out;
    }
    EXPECT_EQ(help.out.find("--allow-other-users"), std::string::npos);
    EXPECT_EQ(help.out.find("--allow-origin"), std::string::npos);

    const auto version = run_program({AgentProcess::executable(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvane " + std::string(quorvane_version) + "\n");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--h"}, {"nonsense"}}) {
        const auto bad = run_program({AgentProcess::executable(), args[0]});
        EXPECT_EQ(bad.status, 2) << args[0];
        EXPECT_NE(bad.err.find("usage: Quorvane"), std::string::npos);
    }
}

TEST(CommandLine, PortOptionAndDebugLogging) {
    AgentProcess agent({"--deb"});
    // The launcher's is_routine_record looks for these same "INFO:quorvane:" and "DEBUG:quorvane:"
    // prefixes, so a change of the log format has to be made there too.
    const std::string started =
        "INFO:quorvane:Quorvane Agent started on localhost:" + std::to_string(agent.port()) + "\n";
    ASSERT_TRUE(agent.wait_for_log(started)) << agent.log();
    EXPECT_NE(agent.log().find("DEBUG:quorvane:Active threads: "), std::string::npos);
}

}  // namespace
