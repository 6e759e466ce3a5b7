#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent_reports.hpp"
#include "child_process.hpp"
#include "local_network.hpp"
#include "processes.hpp"
#include "scoped_env.hpp"
#include "subprocess_controller.hpp"
#include "test_support.hpp"
#include "wait.hpp"
#include "ws_client.hpp"

namespace {

using namespace launcher_test;
using namespace quorvane::testing;
using quorvane::ChildOptions;
using quorvane::ChildProcess;
using quorvane_gui::AgentState;
using quorvane_gui::SubprocessController;

// The escapes are the UTF-8 bytes of a single ellipsis character (U+2026), not three dots, so the
// comparison is byte for byte.
const std::string STARTING = "Starting\xE2\x80\xA6";

// Every process descended from `pid`, from /proc.
std::vector<pid_t> descendants_of(pid_t pid) {
    // The vector is result and work queue in one: children are appended while the outer loop walks
    // it, level by level. It goes by index because push_back may move the storage and would
    // invalidate iterators.
    std::vector<pid_t> found = children_of(pid);
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const pid_t child : children_of(found[i])) found.push_back(child);
    }
    return found;
}

class ControllerTest : public ::testing::Test {
  protected:
    // Runs after the test body's controllers are destroyed but before the fixture's members are,
    // so the files in dir_ can still be read here.
    void TearDown() override {
        // Nothing a test started may outlive it, whatever it asserted.
        kill_all(read_pids(dir_ / "pids"));
        // The pid file holds only descendants, so the agent's own pid comes from the record. A
        // test that never got an agent running has no "pid" entry, hence the count check. A
        // restarted agent replaces the record, so this is the latest one.
        if (const auto record = read_record(dir_ / "record"); record.count("pid") != 0) {
            kill_all({std::stoi(record.find("pid")->second)});
        }
    }

    SubprocessController controller(int port = 8765) {
        return SubprocessController(FAKE_AGENT_PATH, "127.0.0.1", port);
    }

    // Ticks like the window does until the controller reports "stopped".
    static bool tick_until_stopped(SubprocessController& ctl, std::chrono::milliseconds timeout) {
        // The tick is part of the condition, so each poll both advances the controller and checks
        // the outcome.
        return eventually(
            [&] {
                ctl.tick();
                return ctl.state() == AgentState::stopped;
            },
            timeout);
    }

    // Must stay the first member: members are initialised in order of declaration, and both
    // variables below are built from this path. It is also destroyed last.
    TempDir dir_;
    ScopedEnv record_env_{"FAKE_AGENT_RECORD", (dir_ / "record").string()};
    ScopedEnv pids_env_{"FAKE_AGENT_PIDS", (dir_ / "pids").string()};
};

TEST_F(ControllerTest, MissingExecutableFailsToStartWithTheSystemReason) {
    SubprocessController ctl((dir_ / "no-such-agent").string(), "127.0.0.1", 8765);
    EXPECT_FALSE(ctl.start());
    EXPECT_EQ(ctl.state(), AgentState::stopped);
    ASSERT_TRUE(ctl.last_error().has_value());
    // Compared with strerror's own text, so the test does not depend on how the C library words
    // the error.
    EXPECT_NE(ctl.last_error()->find(std::strerror(ENOENT)), std::string::npos)
        << *ctl.last_error();
    EXPECT_FALSE(ctl.is_running());

    // A tick without any child must not wipe the error, or the window would lose the reason at its
    // next timer event.
    ctl.tick();
    EXPECT_EQ(ctl.state(), AgentState::stopped);
    EXPECT_NE(ctl.last_error(), std::nullopt);
}

TEST_F(ControllerTest, FollowsARunningAgentAndStopEndsItWhole) {
    // Depth 2 and width 2: two children with two children each, 2 + 4 = 6 descendants.
    ScopedEnv tree("FAKE_AGENT_TREE", "2,2");
    auto ctl = controller(9123);
    EXPECT_EQ(ctl.status_text_color(),
              std::make_pair(std::string("Stopped"), std::string("#f44336")));

    ASSERT_TRUE(ctl.start());
    EXPECT_EQ(ctl.state(), AgentState::starting);
    EXPECT_EQ(ctl.status_text_color(), std::make_pair(STARTING, std::string("#ff9800")));
    // The agent writes its record before it builds the tree, so six pids also mean that the record
    // read below is complete.
    ASSERT_TRUE(eventually([&] { return read_pids(dir_ / "pids").size() == 6; }));

    const auto record = read_record(dir_ / "record");
    std::vector<std::string> args;
    for (auto [it, end] = record.equal_range("arg"); it != end; ++it) args.push_back(it->second);
    EXPECT_EQ(args, (std::vector<std::string>{"--host", "127.0.0.1", "--port", "9123"}));
    const int pid = std::stoi(record.find("pid")->second);
    EXPECT_EQ(ctl.pid(), pid);
    // A session's id is the pid of the process that created it, so equal numbers show that the
    // agent leads its own session.
    EXPECT_EQ(record.find("sid")->second, std::to_string(pid)) << "not in a session of its own";

    ctl.tick();
    EXPECT_EQ(ctl.state(), AgentState::running);
    EXPECT_EQ(ctl.status_text_color(),
              std::make_pair(std::string("Running"), std::string("#4caf50")));

    EXPECT_TRUE(ctl.start()) << "a running agent counts as started";
    EXPECT_EQ(ctl.pid(), pid) << "a second agent was started";

    ctl.stop();
    EXPECT_EQ(ctl.state(), AgentState::running) << "stop leaves the state to tick";
    EXPECT_TRUE(process_gone(pid, true)) << "the started process itself must end";
    for (int descendant : read_pids(dir_ / "pids")) EXPECT_TRUE(process_gone(descendant, true));

    // stop() has ended the processes, but only a tick notices that and moves the state to stopped,
    // dropping the pid.
    ASSERT_TRUE(tick_until_stopped(ctl, 10s));
    EXPECT_EQ(ctl.pid(), std::nullopt);
    EXPECT_EQ(ctl.last_error(), std::nullopt) << "an agent we stopped has no error to show";
}

TEST_F(ControllerTest, SaysWhyAnExitedAgentEnded) {
    // One way for the agent to end: the "NAME=value" settings that bring it about and the exact
    // last_error() expected from it.
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::optional<std::string> expected;
    };
    // The line before "ended on an unhandled error" is taken as the reason. Without that closing
    // line, stderr text is not trusted as a report: the second case prints an error line yet
    // expects the plain exit status. Status 0 after a start-up record, with no stop() from this
    // side, is put down to another program.
    const Case cases[] = {
        {"fatal report",
         {"FAKE_AGENT_STDERR=INFO:quorvane:up\nListenError: cannot resolve nowhere:8765: Host "
          "not found\nQuorvane Agent ended on an unhandled error.\n",
          "FAKE_AGENT_EXIT=1"},
         "ListenError: cannot resolve nowhere:8765: Host not found"},
        {"no report of its own",
         {"FAKE_AGENT_STDERR=ERROR:quorvane:x\n\tForged error\n", "FAKE_AGENT_EXIT=1"},
         "Quorvane Agent exited with status 1"},
        {"silent exit", {"FAKE_AGENT_EXIT=3"}, "Quorvane Agent exited with status 3"},
        {"only its start-up record",
         {"FAKE_AGENT_STDERR=INFO:quorvane:Quorvane Agent started on localhost:8765\n",
          "FAKE_AGENT_EXIT=0"},
         "Quorvane Agent was ended by another program"},
        {"silent crash",
         {"FAKE_AGENT_ABORT=1"},
         "Quorvane Agent was killed by signal " + std::to_string(SIGABRT) + " (" +
             ::strsignal(SIGABRT) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the settings for one round of the loop. It is declared before the controller, so
        // the controller is destroyed first and the variables go after it, leaving nothing for the
        // next case.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& setting : c.env) {
            // Split at the first '=' only, so a value may contain further ones.
            const auto equals = setting.find('=');
            env.push_back(
                std::make_unique<ScopedEnv>(setting.substr(0, equals), setting.substr(equals + 1)));
        }
        auto ctl = controller();
        ASSERT_TRUE(ctl.start());
        ASSERT_TRUE(tick_until_stopped(ctl, 10s));
        EXPECT_EQ(ctl.last_error(), c.expected);
        EXPECT_EQ(ctl.status_text_color().first, "Stopped");
    }
}

TEST_F(ControllerTest, PortTakenByAnotherProgramIsWaitedForAndTakenOver) {
    const int port = free_port();
    auto holder = std::make_unique<PortHolder>(port);  // listens, never answers
    ASSERT_TRUE(holder->bound());
    auto ctl = controller(port);
    {
        // Confined to this block: the first agent exits with the status for a taken port, which
        // sends the controller to waiting. Once the block ends the variable is gone, so the agent
        // started later keeps running.
        ScopedEnv status("FAKE_AGENT_EXIT", std::to_string(quorvane::EXIT_STATUS_ADDRESS_IN_USE));
        ASSERT_TRUE(ctl.start());
        // Who holds it is said once a look that runs beside the window is done.
        ASSERT_TRUE(eventually([&] {
            ctl.tick();
            return ctl.state() == AgentState::waiting && ctl.last_error();
        }));
    }
    EXPECT_EQ(ctl.last_error(), "Port " + std::to_string(port) +
                                    " is in use by another program. This window starts the agent "
                                    "once the port is free.");
    EXPECT_EQ(ctl.status_text_color(),
              std::make_pair("Waiting\xE2\x80\xA6" + std::string(), std::string("#ff9800")));
    // Clears the first agent's record; if the file turns up again, another agent was started.
    std::filesystem::remove(dir_ / "record");
    // Still taken: no new agent, however often the window ticks.
    for (int i = 0; i < 5; ++i) {
        ctl.tick();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "record")) << "started while the port was taken";
    EXPECT_EQ(ctl.state(), AgentState::waiting);

    // Gives up the port. From here the ticks alone must bring an agent up, with no further call to
    // start().
    holder.reset();
    ASSERT_TRUE(eventually([&] {
        ctl.tick();
        return ctl.state() == AgentState::running;
    })) << "did not take over the free port";
    EXPECT_EQ(ctl.last_error(), std::nullopt);
    ctl.stop();
}

TEST_F(ControllerTest, NoticesLastUntilTheAgentClearsThem) {
    // A notice line carries a kind and then its text. A later line of the same kind replaces the
    // earlier text, and an empty text withdraws the notice.
    const std::string access = "NOTICE:quorvane:board_access:";
    const std::string origin = "NOTICE:quorvane:refused_origin:";
    ScopedEnv text("FAKE_AGENT_STDERR", "INFO:quorvane:Quorvane Agent started on localhost:8765\n" +
                                            origin + "A page was refused\n" + access +
                                            "Unplug the board\n" + access + "Unplug it, João\n");
    // The agent holds back its second batch of output until this file exists, so the test can look
    // at both notices before one is cleared.
    ScopedEnv later_file("FAKE_AGENT_LATER_FILE", (dir_ / "later").string());
    // An empty board_access text, which clears that kind, followed by an ordinary log line that
    // must not show up as a notice.
    ScopedEnv later("FAKE_AGENT_LATER_STDERR", access + "\nWARNING:quorvane:x\n");
    auto ctl = controller();
    ASSERT_TRUE(ctl.start());
    // Three notice lines leave two entries: "Unplug the board" has given way to the later text of
    // its kind. The refused_origin notice was written first but is expected second.
    const std::vector<std::string> both{"Unplug it, João", "A page was refused"};
    EXPECT_TRUE(eventually([&] {
        ctl.tick();
        return ctl.notices() == both;
    })) << ::testing::PrintToString(ctl.notices());
    // Creating the file is the signal, its content does not matter. The temporary stream closes at
    // the end of the statement.
    std::ofstream(dir_ / "later") << "";
    EXPECT_TRUE(eventually([&] {
        ctl.tick();
        return ctl.notices() == std::vector<std::string>{"A page was refused"};
    })) << ::testing::PrintToString(ctl.notices());
    EXPECT_EQ(ctl.state(), AgentState::running);

    // Nothing the agent noticed outlives it.
    ctl.stop();
    ASSERT_TRUE(tick_until_stopped(ctl, 10s));
    EXPECT_TRUE(ctl.notices().empty());
}

// Killed by someone else, the agent is started again with the reason kept,
// MAX_RESTARTS times within the minute; then it stays stopped, and a start
// by hand begins the count afresh.
TEST_F(ControllerTest, StartsAKilledAgentAgainAFewTimesAndSaysWhichSignal) {
    ScopedEnv text("FAKE_AGENT_STDERR", "INFO:quorvane:Quorvane Agent started on localhost:8765\n");
    const std::string killed = "Quorvane Agent was killed by signal " + std::to_string(SIGKILL) +
                               " (" + ::strsignal(SIGKILL) + ")";
    auto ctl = controller();
    ASSERT_TRUE(ctl.start());
    // An ASSERT in here returns from the lambda only; the test is marked as failed but carries on
    // after the call. The lambda comes back once a tick has seen the agent's end, so the caller
    // can check the state that follows.
    const auto kill_running_agent = [&] {
        ctl.tick();
        ASSERT_EQ(ctl.state(), AgentState::running);
        const int pid = *ctl.pid();
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] {
            ctl.tick();
            return ctl.state() != AgentState::running;
        }));
    };
    for (std::size_t restart = 1; restart <= SubprocessController::MAX_RESTARTS; ++restart) {
        SCOPED_TRACE(restart);
        kill_running_agent();
        // While the restart is pending, the reason is in last_error(). Once the new agent runs, it
        // has moved to restart_note() and last_error() is empty again.
        EXPECT_EQ(ctl.state(), AgentState::restarting);
        EXPECT_EQ(ctl.last_error(), killed);
        EXPECT_EQ(ctl.status_text_color().first, "Starting\xE2\x80\xA6");
        ASSERT_TRUE(eventually([&] {
            ctl.tick();
            return ctl.state() == AgentState::running;
        }));
        EXPECT_EQ(ctl.restart_note(), killed);
        EXPECT_EQ(ctl.last_error(), std::nullopt);
    }
    // One kill more than MAX_RESTARTS: this time the state goes to stopped, not restarting, and
    // the reason stays in last_error().
    kill_running_agent();
    EXPECT_EQ(ctl.state(), AgentState::stopped);
    EXPECT_EQ(ctl.last_error(), killed);

    ASSERT_TRUE(ctl.start_again());
    EXPECT_EQ(ctl.restart_note(), "");
    kill_running_agent();
    EXPECT_EQ(ctl.state(), AgentState::restarting) << "the count did not begin afresh";
    ctl.stop();
}

TEST_F(ControllerTest, StopWithoutALiveAgentDoesNothing) {
    auto never_started = controller();
    never_started.stop();
    EXPECT_EQ(never_started.state(), AgentState::stopped);

    ScopedEnv status("FAKE_AGENT_EXIT", "0");
    auto exited = controller();
    ASSERT_TRUE(exited.start());
    const int pid = *exited.pid();
    // The agent has ended, but no tick has seen it yet. stop() must then leave state and pid as
    // they are, so that the next tick still handles the exit.
    ASSERT_TRUE(eventually([&] { return process_gone(pid, true); }));
    exited.stop();
    EXPECT_EQ(exited.state(), AgentState::starting);
    EXPECT_EQ(exited.pid(), pid);
    ASSERT_TRUE(tick_until_stopped(exited, 10s));
}

TEST_F(ControllerTest, ChattyAgentIsNeverBlockedByAFullPipe) {
    // Far more than a pipe holds; an undrained agent would hang on it forever.
    ScopedEnv flood("FAKE_AGENT_FLOOD_BYTES", std::to_string(8 * 1024 * 1024));
    // Written after the flood, so the reason can only be found if the end of a long output is
    // kept.
    ScopedEnv text("FAKE_AGENT_STDERR",
                   "listen failed: port taken\nQuorvane Agent ended on an unhandled error.\n");
    ScopedEnv status("FAKE_AGENT_EXIT", "3");
    auto ctl = controller();
    ASSERT_TRUE(ctl.start());
    const int pid = *ctl.pid();
    // Only watched, not ticked: draining must not depend on the window's timer.
    ASSERT_TRUE(eventually([&] { return process_gone(pid, true); }, 60s))
        << "agent blocked on a pipe";
    ASSERT_TRUE(tick_until_stopped(ctl, 10s));
    EXPECT_EQ(ctl.last_error(), "listen failed: port taken");
}

TEST_F(ControllerTest, DescendantHoldingThePipesDelaysTickAtMostTwoSeconds) {
    // One sleeping child, which inherits stdout and stderr. It keeps the pipes open after the
    // agent exits, so reading them does not reach the end.
    ScopedEnv tree("FAKE_AGENT_TREE", "1,1");
    ScopedEnv text("FAKE_AGENT_STDERR", "fatal\nQuorvane Agent ended on an unhandled error.\n");
    ScopedEnv status("FAKE_AGENT_EXIT", "1");
    auto ctl = controller();
    ASSERT_TRUE(ctl.start());
    const int pid = *ctl.pid();
    // The agent must be gone and its child up before the clock starts; otherwise the tick would
    // not meet an ended agent with open pipes.
    ASSERT_TRUE(eventually(
        [&] { return process_gone(pid, true) && read_pids(dir_ / "pids").size() == 1; }));

    const auto before = std::chrono::steady_clock::now();
    ctl.tick();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(ctl.state(), AgentState::stopped);
    // The lower bound shows that tick() did wait for the rest of the output, the upper one that it
    // gave up. Both leave slack around two seconds for timer precision and a busy machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
    // Its output is incomplete while the pipes are open; how it ended is known.
    EXPECT_EQ(ctl.last_error(), "Quorvane Agent exited with status 1");
}

TEST_F(ControllerTest, StoppingTheAgentProcessEndsEveryDescendantAndItself) {
    const char* trees[] = {"3,2", "0,0"};
    // Descendants in each tree: depth 3 and width 2 give 2 + 4 + 8 = 14, while width 0 starts
    // none.
    const std::size_t sizes[] = {14, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(trees[i]);
        // Descendants append to this file, so pids left from the previous round would spoil the
        // count.
        std::filesystem::remove(dir_ / "pids");
        ScopedEnv tree("FAKE_AGENT_TREE", trees[i]);
        ChildOptions options;
        options.own_session = true;
        ChildProcess parent(FAKE_AGENT_PATH, {}, options);
        ASSERT_TRUE(eventually([&] { return read_pids(dir_ / "pids").size() == sizes[i]; }));
        const auto descendants = read_pids(dir_ / "pids");

        (void)parent.stop(1s);
        for (int pid : descendants) EXPECT_TRUE(process_gone(pid, true)) << pid;
        EXPECT_TRUE(process_gone(parent.pid(), false));
        EXPECT_TRUE(parent.has_exited());
    }
}

TEST_F(ControllerTest, StopAlsoEndsWhatNoParentLinkLeadsToAnyMore) {
    // The agent forks a middle process that forks the stray and exits at once. Neither calls
    // setsid(), so the stray remains in the agent's session although its parent is gone.
    ScopedEnv orphan("FAKE_AGENT_ORPHAN", "1");
    auto ctl = controller();
    ASSERT_TRUE(ctl.start());
    const int pid = *ctl.pid();
    ASSERT_TRUE(eventually([&] { return read_pids(dir_ / "pids").size() == 1; }));
    const int stray = read_pids(dir_ / "pids").front();
    // Its parent has exited: walking down from the agent no longer finds it.
    ASSERT_TRUE(eventually([&] {
        const auto found = descendants_of(pid);
        return std::find(found.begin(), found.end(), stray) == found.end();
    }));

    ctl.stop();
    EXPECT_TRUE(process_gone(pid, true));
    EXPECT_TRUE(eventually([&] { return process_gone(stray, true); })) << stray;
    ASSERT_TRUE(tick_until_stopped(ctl, 10s));
}

TEST_F(ControllerTest, AgentInheritsOnlyItsStandardStreams) {
    // As a library might open one: without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto ctl = controller();
    // Kept and asserted only after the close, so the descriptor is released even when the start
    // fails.
    const bool started = ctl.start();
    ::close(leaked);
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return read_record(dir_ / "record").count("pid") == 1; }));
    const auto record = read_record(dir_ / "record");
    std::vector<std::string> fds;
    for (auto [it, end] = record.equal_range("fd"); it != end; ++it) fds.push_back(it->second);
    // The agent lists its descriptors in directory order, which is not fixed. It leaves out the
    // one it uses for the listing itself.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ctl.stop();
}

}  // namespace
