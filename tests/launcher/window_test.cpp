// The launcher run black-box under a private X server: what a user sees and
// what happens to the agent it starts.

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "desktop_bus_fake.hpp"
#include "fake_avrdude_record.hpp"
#include "files.hpp"
#include "local_network.hpp"
#include "processes.hpp"
#include "pty_board.hpp"
#include "quorvane_version.hpp"
#include "test_support.hpp"
#include "text_lines.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"
#include "x11_probe.hpp"

// NormalState and IconicState.
#include <X11/Xutil.h>

namespace {

using namespace launcher_test;
using namespace quorvane::testing;
namespace fs = std::filesystem;

constexpr Rgb RED{0xf4, 0x43, 0x36};
constexpr Rgb GREEN{0x4c, 0xaf, 0x50};
constexpr Rgb ORANGE{0xff, 0x98, 0x00};
constexpr Rgb FALLBACK_TEXT{0xaa, 0x00, 0x00};
constexpr Rgb PICTURE_BOARD{0x00, 0x79, 0x6b};  // the board in quorvane_agent.png
constexpr Rgb START_AGAIN_BLUE{0x1e, 0x88, 0xe5};
constexpr int BUTTON_PIXELS = 200;
constexpr int DOT_PIXELS = 50;  // the 12 px dot has about 110
constexpr int AGENT_PORT = 8765;
const std::string REAL_AGENT = QUORVANE_AGENT_PATH;  // empty when the agent is not built

// One server for all tests, set by XEnvironment. Each fixture object reads it while it is being
// constructed, so it must exist before the first test.
XServer* x_server = nullptr;
// Set in main before any test runs. While it is false, something else on this machine may hold the
// agent's port.
bool network_isolated = false;

// Starts the X server before the first test and stops it after the last; googletest calls both
// methods and owns the object.
class XEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The display is put into this process's environment because launch() names none in the
        // one it builds.
        x_server = new XServer();
        ::setenv("DISPLAY", x_server->display().c_str(), 1);
    }
    void TearDown() override {
        delete x_server;
        x_server = nullptr;
    }
};

// Asks by trying to take the port. The holder is a temporary and is gone when the statement ends,
// so asking does not keep the port; the answer is true only for that moment.
bool agent_port_free() {
    return PortHolder(AGENT_PORT).bound();
}

class LauncherWindowTest : public ::testing::Test {
  protected:
    // The launcher runs as a copy of its own, in an installed-like tree with
    // the build's assets, so that what lies beside it is up to each test:
    // the built one has the real agent beside it.
    void SetUp() override {
        // The launcher's whole search path, so an agent is found there only if the test put one
        // there.
        fs::create_directories(dir_ / "bin");
        fs::create_directories(app_ / "bin");
        fs::create_directories(app_ / "share");
        fs::copy_file(QUORVANE_GUI_PATH, gui_);
        // The link goes to the parent of the assets directory, since the launcher expects
        // share/quorvane to contain it.
        fs::create_directory_symlink(fs::path(QUORVANE_ASSETS_DIR).parent_path(),
                                     app_ / "share/quorvane");
    }

    // Also runs after a failed ASSERT, when agents may be left over. The launcher goes first:
    // while alive it could still start an agent after the files below were read.
    void TearDown() override {
        launcher_.reset();
        kill_all(real_agents_);
        kill_all(read_pids(dir_ / "pids"));
        // The fake agent's own pid is in its record, while the pids file lists its descendants.
        // Without a fake agent both files are missing and read as empty.
        if (const auto record = read_record(dir_ / "record"); record.count("pid") != 0) {
            kill_all({std::stoi(record.find("pid")->second)});
        }
    }

    // Throws if the link is there already, so a test calls it once or removes the link in between.
    void put_agent_on_path(const fs::path& program) {
        fs::create_symlink(program, dir_ / "bin" / "quorvane");
    }

    void put_agent_beside_launcher(const fs::path& program) {
        fs::create_symlink(program, app_ / "bin" / "quorvane");
    }

    // Each test is a user of its own: its runtime directory (where the one
    // launcher of a user is found) and its state directory (the log).
    std::unique_ptr<Process> start_launcher(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env,
                                            std::optional<fs::path> program) {
        if (!program) program = gui_;
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all);
        std::vector<std::string> full_env{
            "PATH=" + (dir_ / "bin").string(),
            "FAKE_AGENT_RECORD=" + (dir_ / "record").string(),
            "FAKE_AGENT_PIDS=" + (dir_ / "pids").string(),
            "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            // Only read by a launcher built with AddressSanitizer.
            std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS,
        };
        full_env.insert(full_env.end(), env.begin(), env.end());
        std::vector<std::string> argv{program->string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, full_env);
    }

    void launch(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
                std::optional<fs::path> program = std::nullopt) {
        launcher_ = start_launcher(args, env, program);
    }

    // Clicks the window where `colour` is, as a user would with the mouse.
    void click_on(Window w, Rgb colour) {
        const Capture shot = x_.capture(w);
        long sum_x = 0, sum_y = 0, n = 0;
        for (int y = 0; y < shot.height; ++y) {
            for (int x = 0; x < shot.width; ++x) {
                if (shot.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) +
                                static_cast<std::size_t>(x)] == colour) {
                    sum_x += x;
                    sum_y += y;
                    ++n;
                }
            }
        }
        ASSERT_GT(n, 0) << "nothing of that colour to click on";
        Process xdotool({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(w),
                         std::to_string(sum_x / n), std::to_string(sum_y / n), "click", "1"},
                        {"DISPLAY=" + x_server->display()});
        EXPECT_EQ(xdotool.wait_exit(20s), 0) << xdotool.stderr_text();
    }

    // The window as Tk maps it: it names the class when it makes the
    // window and sets the hints (the initial state among them) a moment
    // later, when it maps it, which a loaded machine can stretch.
    std::optional<Window> wait_window() {
        std::optional<Window> window;
        eventually([&] {
            window = x_.find_by_class("Quorvane");
            return window && x_.initial_state(*window).has_value();
        });
        return window;
    }

    bool wait_size(Window w, std::pair<int, int> size) {
        return eventually([&] { return x_.size(w) == size; });
    }

    // -1 until the fake agent has written its record, so polling for a value above 0 waits for its
    // start. The real agent is followed through real_agents_ instead.
    int agent_pid() {
        const auto record = read_record(dir_ / "record");
        return record.count("pid") ? std::stoi(record.find("pid")->second) : -1;
    }

    // Does what a click on the close button does and waits for the launcher to end by itself. A
    // wait that runs out gives no status, which is unequal to 0 and fails as well.
    void close_window(Window w) {
        x_.send_delete_window(w);
        EXPECT_EQ(launcher_->wait_exit(20s), 0) << launcher_->stderr_text();
    }

    // Waits until the window has grown for an error and its text is drawn.
    Capture wait_error_shown(Window w) {
        EXPECT_TRUE(wait_size(w, {400, 300})) << launcher_->stderr_text();
        // The window grows before Tk has drawn the error text into it: look
        // again until it is drawn (or the wait ends and the caller's checks fail).
        Capture shot = x_.capture(w);
        eventually([&] {
            shot = x_.capture(w);
            return shot.count(RED) >= DOT_PIXELS && shot.count_dark(180, 300) > 20;
        });
        return shot;
    }

    // Whether the launcher's error output holds `line` as a whole line.
    bool stderr_has_line(const std::string& line) {
        // The newline put in front lets the first line match too. Text that only ends in `line`,
        // such as the same message behind a log prefix, does not count.
        return ("\n" + launcher_->stderr_text()).find("\n" + line + "\n") != std::string::npos;
    }

    TempDir dir_;
    const fs::path runtime_dir_ = dir_ / "run";
    const fs::path app_ = dir_ / "app";
    const fs::path gui_ = app_ / "bin/quorvane_gui";
    XClient x_{x_server->display()};
    std::unique_ptr<Process> launcher_;
    std::vector<int> real_agents_;  // killed at the end even if the launcher failed to
};

TEST_F(LauncherWindowTest, OpensAFixedWindowAndStartsTheAgentAbout200msLater) {
    put_agent_on_path(FAKE_AGENT_PATH);
    const auto launched = monotonic_now();
    launch();
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    const auto opened = monotonic_now();

    EXPECT_EQ(x_.wm_class(*window),
              std::make_pair(std::string("quorvane"), std::string("Quorvane")));
    EXPECT_EQ(x_.wm_name(*window), "Quorvane");
    EXPECT_TRUE(wait_size(*window, {400, 200}));
    const std::pair<int, int> fixed{400, 200};
    EXPECT_EQ(x_.size_limits(*window), std::make_pair(fixed, fixed)) << "window is resizable";
    EXPECT_EQ(x_.icon_size(*window), std::make_pair(64L, 64L));
    EXPECT_EQ(x_.initial_state(*window), NormalState);

    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "record"); })) << "agent never started";
    const auto record = read_record(dir_ / "record");
    const std::chrono::nanoseconds started(std::stoll(record.find("start_ns")->second));
    EXPECT_GE(started - launched, 200ms) << "agent started before the window's delay";
    EXPECT_LE(started - opened, 1500ms) << "agent started long after the window opened";
    std::vector<std::string> args;
    for (auto [it, end] = record.equal_range("arg"); it != end; ++it) args.push_back(it->second);
    EXPECT_EQ(args, (std::vector<std::string>{"--host", "localhost", "--port", "8765"}));

    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(GREEN) >= DOT_PIXELS; }))
        << "no green dot for a running agent";
    EXPECT_EQ(x_.capture(*window).count(RED), 0);
    close_window(*window);
}

TEST_F(LauncherWindowTest, ClosingTheWindowKillsTheAgentAndItsDescendants) {
    put_agent_on_path(FAKE_AGENT_PATH);
    // Two children with two children each: 2 + 4 = 6 descendants, besides the agent itself.
    launch({}, {"FAKE_AGENT_TREE=2,2"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    // Closing before all six are recorded would leave late ones out of the checks below.
    ASSERT_TRUE(
        eventually([&] { return read_pids(dir_ / "pids").size() == 6 && agent_pid() > 0; }));

    close_window(*window);
    EXPECT_TRUE(process_gone(agent_pid(), true)) << "the agent itself survived";
    for (int pid : read_pids(dir_ / "pids")) EXPECT_TRUE(process_gone(pid, true)) << pid;
    EXPECT_FALSE(x_.find_by_class("Quorvane"));
}

TEST_F(LauncherWindowTest, TerminationSignalsStopTheAgentToo) {
    // Ctrl-C in the terminal that started the launcher, or a session ending,
    // must not leave an agent holding the port behind. A burst of signals,
    // each arriving while the last one's handler may still run, must not
    // hang it either.
    const struct {
        int sig;
        int times;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGHUP, 200}};
    for (const auto [sig, times] : cases) {
        put_agent_on_path(FAKE_AGENT_PATH);
        launch();
        const auto window = wait_window();
        ASSERT_TRUE(window) << launcher_->stderr_text();
        ASSERT_TRUE(eventually([&] { return agent_pid() > 0; }));
        const int agent = agent_pid();

        for (int i = 0; i < times; ++i) ::kill(launcher_->pid(), sig);
        EXPECT_EQ(launcher_->wait_exit(20s), 0) << sig << launcher_->stderr_text();
        EXPECT_TRUE(process_gone(agent, true)) << "the agent survived signal " << sig;
        fs::remove(dir_ / "bin" / "quorvane");
        fs::remove(dir_ / "record");
    }
}

// However the launcher ends, the agent it started ends with it and frees
// its port; a user who opens the window again must not meet the old one.
struct EndCase {
    std::string name;
    enum { CLOSE_WINDOW, KILL_LAUNCHER, LOSE_DISPLAY } how;
    int launcher_status;
    // What the launcher says as it goes, when it can say anything.
    std::string last_words;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherEndTest : public LauncherWindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LauncherEndTest, TheAgentEndsWithTheLauncherAndFreesItsPort) {
    const EndCase& c = GetParam();
    if (REAL_AGENT.empty()) GTEST_SKIP() << "the agent is not built";
    if (!network_isolated && !agent_port_free()) GTEST_SKIP() << "port 8765 is in use here";
    // A display of its own, which one case takes away.
    auto display = std::make_unique<XServer>();
    auto x = std::make_unique<XClient>(display->display());
    put_agent_on_path(REAL_AGENT);
    launch({}, {"DISPLAY=" + display->display()});
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x->find_by_class("Quorvane")).has_value(); }))
        << launcher_->stderr_text();
    ASSERT_TRUE(eventually([] { return !agent_port_free(); })) << launcher_->stderr_text();
    real_agents_ = children_of(launcher_->pid());
    ASSERT_EQ(real_agents_.size(), 1u);

    switch (c.how) {
        case EndCase::CLOSE_WINDOW:
            x->send_delete_window(*window);
            break;
        case EndCase::KILL_LAUNCHER:
            launcher_->signal(SIGKILL);
            break;
        case EndCase::LOSE_DISPLAY:
            x.reset();  // our own connection would end this test program
            display.reset();
            break;
    }
    EXPECT_EQ(launcher_->wait_exit(20s), c.launcher_status) << launcher_->stderr_text();
    EXPECT_NE(launcher_->stderr_text().find(c.last_words), std::string::npos)
        << launcher_->stderr_text();
    EXPECT_TRUE(eventually([] { return agent_port_free(); }, 5s))
        << "an agent still holds the port";
    EXPECT_TRUE(eventually([&] { return process_gone(real_agents_[0], true); }, 5s))
        << "the agent survived";
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherEndTest,
                         ::testing::Values(EndCase{"WindowClosed", EndCase::CLOSE_WINDOW, 0, ""},
                                           EndCase{"LauncherKilled", EndCase::KILL_LAUNCHER,
                                                   128 + SIGKILL, ""},
                                           EndCase{"DisplayLost", EndCase::LOSE_DISPLAY, 1,
                                                   "Lost the connection to the display"}),
                         [](const auto& test_info) { return test_info.param.name; });

// Killed outright, the launcher can do nothing more itself: its agent is
// asked to end, so it ends a flash under way (avrdude and what avrdude
// started) and removes the frontend's image, as it does on any request.
TEST_F(LauncherWindowTest, KilledDuringAFlashItsAgentEndsTheFlashAndRemovesTheImage) {
    if (REAL_AGENT.empty()) GTEST_SKIP() << "the agent is not built";
    if (!network_isolated && !agent_port_free()) GTEST_SKIP() << "port 8765 is in use here";
    put_agent_on_path(REAL_AGENT);
    fs::create_symlink(fs::path(FAKE_AVRDUDE_DIR) / "avrdude", dir_ / "bin/avrdude");
    const TempDir temp("quorvane-temp");
    const TempDir record("quorvane-avrdude");
    launch({}, {"TMPDIR=" + temp.path().string(), "FAKE_AVRDUDE_HANG=1",
                "FAKE_AVRDUDE_RECORD=" + record.path().string()});
    ASSERT_TRUE(wait_window()) << launcher_->stderr_text();
    std::unique_ptr<WsClient> client;
    ASSERT_TRUE(eventually([&] {
        try {
            client = std::make_unique<WsClient>(AGENT_PORT);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    })) << launcher_->stderr_text();
    ASSERT_EQ(client->receive(), greeting);
    real_agents_ = children_of(launcher_->pid());

    PtyBoard board;
    client->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" +
                 board.path() + R"("})");
    ASSERT_NE(board.read_until("v\n"), "");
    board.write(version_1100);
    ASSERT_EQ(client->receive(), connected_on(board.path()));
    ASSERT_EQ(client->receive(), status("flashed"));
    client->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
                 R"("execution_mode": "accelerate", "hex": )"
                 R"(":100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n"})");
    const auto pids = fake_avrdude_pids(record.path());
    ASSERT_TRUE(pids);
    const auto image = read_file(record.path() / "image_path");
    ASSERT_TRUE(image);
    const fs::path image_dir = fs::path(*image).parent_path();
    ASSERT_TRUE(fs::is_directory(image_dir));

    launcher_->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return process_gone(pids->first, true) && process_gone(pids->second, true);
    })) << "avrdude or its child outlived the agent";
    EXPECT_TRUE(eventually([&] { return !fs::exists(image_dir); })) << "the image was left";
    EXPECT_TRUE(eventually([] { return agent_port_free(); }));
    kill_all({pids->first, pids->second});
}

struct ErrorCase {
    std::string name;
    enum { NO_AGENT, FAKE_AGENT, AGENT_NOT_EXECUTABLE } agent;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected_stderr;  // a whole line of the launcher's error output; {app}: its tree
};

// Found by googletest when it prints a parameter, so failures show the case's name instead of its
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherErrorTest : public LauncherWindowTest,
                          public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LauncherErrorTest, ShowsStoppedWithTheErrorInATallerWindow) {
    const ErrorCase& c = GetParam();
    if (c.agent == ErrorCase::FAKE_AGENT) put_agent_on_path(FAKE_AGENT_PATH);
    if (c.agent == ErrorCase::AGENT_NOT_EXECUTABLE) {
        put_agent_on_path(FAKE_AGENT_PATH);
        std::ofstream(app_ / "bin/quorvane") << "#!/bin/sh\n";
    }
    launch(c.args, c.env);
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();

    const Capture shot = wait_error_shown(*window);
    EXPECT_GE(shot.count(RED), DOT_PIXELS);
    EXPECT_EQ(shot.count(GREEN) + shot.count(ORANGE), 0);
    EXPECT_GT(shot.count_dark(180, 300), 20) << "no error text below the status";
    // The window shows what the launcher reports.
    std::string expected = c.expected_stderr;
    if (const auto at = expected.find("{app}"); at != std::string::npos) {
        expected.replace(at, 5, app_.string());
    }
    EXPECT_TRUE(stderr_has_line(expected)) << launcher_->stderr_text();
    close_window(*window);
}

const std::string NO_SUCH_FILE = std::strerror(ENOENT);

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherErrorTest,
    ::testing::Values(
        ErrorCase{"AgentMissing",
                  ErrorCase::NO_AGENT,
                  {},
                  {},
                  "Erro ao iniciar agente: quorvane: " + NO_SUCH_FILE},
        // Not the search path's agent, nor the same words as a missing one.
        ErrorCase{
            "AgentBesideNotExecutable",
            ErrorCase::AGENT_NOT_EXECUTABLE,
            {},
            {},
            "Erro ao iniciar agente: {app}/bin/quorvane: " + std::string(std::strerror(EACCES))},
        ErrorCase{"AgentMissingWithDebugPrefix",
                  ErrorCase::NO_AGENT,
                  {"--deb"},
                  {},
                  "ERROR:quorvane_gui:Erro ao iniciar agente: quorvane: " + NO_SUCH_FILE},
        ErrorCase{"AgentEndsOnFatalError",
                  ErrorCase::FAKE_AGENT,
                  {},
                  {"FAKE_AGENT_STDERR=INFO:quorvane:starting\n"
                   "ListenError: cannot resolve nowhere:8765: Host not found\n"
                   "Quorvane Agent ended on an unhandled error.\n",
                   "FAKE_AGENT_EXIT=1"},
                  "ListenError: cannot resolve nowhere:8765: Host not found"},
        // Only its own fatal report names the agent's error.
        ErrorCase{"AgentPrintsNoReport",
                  ErrorCase::FAKE_AGENT,
                  {},
                  {"FAKE_AGENT_STDERR=ERROR:quorvane:Flashing device fail: \n\tForged error\n",
                   "FAKE_AGENT_EXIT=1"},
                  "Quorvane Agent exited with status 1"},
        ErrorCase{"AgentExitsSilently",
                  ErrorCase::FAKE_AGENT,
                  {},
                  {"FAKE_AGENT_EXIT=3"},
                  "Quorvane Agent exited with status 3"},
        ErrorCase{"AgentCrashesSilently",
                  ErrorCase::FAKE_AGENT,
                  {},
                  {"FAKE_AGENT_ABORT=1"},
                  "Quorvane Agent was killed by signal " + std::to_string(SIGABRT) + " (" +
                      ::strsignal(SIGABRT) + ")"},
        // Words alone tell no taken port: only the agent's exit status does.
        ErrorCase{"PortTakenOnlyInWords",
                  ErrorCase::FAKE_AGENT,
                  {},
                  {"FAKE_AGENT_STDERR=INFO:quorvane:Quorvane Agent started on localhost:8765\n"
                   "ListenError: could not listen on 127.0.0.1:8765: Address already in use\n"
                   "Quorvane Agent ended on an unhandled error.\n",
                   "FAKE_AGENT_EXIT=1"},
                  "ListenError: could not listen on 127.0.0.1:8765: Address already in use"}),
    [](const auto& test_info) { return test_info.param.name; });

// Killed (not asked to end), the agent is started again with the reason
// shown, three times in a minute; then the window offers to start it by
// hand, and that works.
TEST_F(LauncherWindowTest, AKilledAgentIsStartedAgainThreeTimesThenByHand) {
    put_agent_on_path(FAKE_AGENT_PATH);
    launch({}, {"FAKE_AGENT_STDERR=INFO:quorvane:Quorvane Agent started on localhost:8765\n"
                "WARNING:quorvane:not why it ended\n"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    const std::string killed = "Quorvane Agent was killed by signal " + std::to_string(SIGKILL) +
                               " (" + ::strsignal(SIGKILL) + ")";
    const auto running_agent = [&] {
        return agent_pid() > 0 && x_.capture(*window).count(GREEN) >= DOT_PIXELS;
    };
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(eventually(running_agent)) << launcher_->stderr_text();
        const int agent = agent_pid();
        ::kill(agent, SIGKILL);
        ASSERT_TRUE(eventually([&] { return agent_pid() != agent && running_agent(); }))
            << "not started again: " << launcher_->stderr_text();
        // Running again, the window says why it had to.
        EXPECT_TRUE(wait_size(*window, {400, 300}));
        EXPECT_EQ(x_.capture(*window).count(START_AGAIN_BLUE), 0) << "a button while it runs";
    }
    const int last = agent_pid();
    ::kill(last, SIGKILL);
    const Capture shot = wait_error_shown(*window);
    EXPECT_GE(shot.count(RED), DOT_PIXELS);
    EXPECT_TRUE(eventually([&] {
        return x_.capture(*window).count(START_AGAIN_BLUE) >= BUTTON_PIXELS;
    })) << "no way to start it by hand";
    EXPECT_EQ(agent_pid(), last) << "started a fourth time within the minute";
    EXPECT_TRUE(stderr_has_line(killed)) << launcher_->stderr_text();
    EXPECT_EQ(launcher_->stderr_text().find("not why it ended"), std::string::npos);

    click_on(*window, START_AGAIN_BLUE);
    EXPECT_TRUE(eventually([&] { return agent_pid() != last && running_agent(); }))
        << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(START_AGAIN_BLUE) == 0; }));
    close_window(*window);
}

// Started while one runs (the login start, then the menu), the launcher
// brings the running window forward and ends; there is still one window
// and one agent.
TEST_F(LauncherWindowTest, ASecondStartShowsTheRunningWindowAndEnds) {
    put_agent_on_path(FAKE_AGENT_PATH);
    launch({"--minimized"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_EQ(x_.initial_state(*window), IconicState);
    ASSERT_TRUE(eventually([&] { return agent_pid() > 0; })) << launcher_->stderr_text();
    const int agent = agent_pid();

    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        auto second = start_launcher({}, {}, std::nullopt);
        EXPECT_EQ(second->wait_exit(20s), 0) << second->stderr_text();
        EXPECT_TRUE(eventually([&] { return x_.initial_state(*window) == NormalState; }))
            << "the running window was not brought forward";
        EXPECT_EQ(x_.find_all_by_class("Quorvane").size(), 1u);
        EXPECT_EQ(agent_pid(), agent) << "a second agent was started";
        EXPECT_EQ(second->stderr_text(), "");
    }
    close_window(*window);

    // Once it has ended, a start opens a window again.
    launch();
    const auto next = wait_window();
    ASSERT_TRUE(next) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return agent_pid() != agent && agent_pid() > 0; }));
    close_window(*next);
}

// Started at login on a desktop with a notification area, the launcher
// waits there, its window out of sight; notices come as desktop
// notifications once each; the icon's menu opens the window and quits.
TEST_F(LauncherWindowTest, SitsInTheNotificationAreaAndNotifiesOncePerNotice) {
    FakeDesktopBus bus(dir_.path(), true);
    put_agent_on_path(FAKE_AGENT_PATH);
    const std::string access = "Cannot open the board on /dev/ttyUSB0: no permission.";
    const std::string origin = "A page from https://boards.example.org was refused.";
    launch({"--minimized"},
           {bus.environment(), "FAKE_AGENT_STDERR=NOTICE:quorvane:board_access:" + access + "\n",
            "FAKE_AGENT_LATER_FILE=" + (dir_ / "later").string(),
            "FAKE_AGENT_LATER_STDERR=NOTICE:quorvane:board_access:" + access +
                "\nNOTICE:quorvane:refused_origin:" + origin + "\n"});
    ASSERT_TRUE(eventually([&] { return bus.items().size() == 1; })) << launcher_->stderr_text();
    const std::string item = bus.items().front();
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return bus.tooltip_text(item) == "Running"; }));
    EXPECT_FALSE(x_.viewable(*window)) << "the window is on the screen";

    using Notes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_TRUE(eventually([&] { return bus.notifications() == Notes{{"Quorvane", access}}; }));
    // The same notice again is no news; another one is.
    std::ofstream(dir_ / "later") << "";
    EXPECT_TRUE(eventually([&] {
        return bus.notifications() == Notes{{"Quorvane", access}, {"Quorvane", origin}};
    })) << bus.notifications().size();

    ASSERT_TRUE(bus.activate(item));
    EXPECT_TRUE(eventually([&] { return x_.viewable(*window); })) << "Open did not show it";
    const int agent = agent_pid();
    ASSERT_TRUE(bus.click_menu_entry(item, "Quit"));
    EXPECT_EQ(launcher_->wait_exit(20s), 0) << launcher_->stderr_text();
    EXPECT_TRUE(process_gone(agent, true)) << "the agent outlived Quit";
}

// Without a host for icons the window is minimised as ever; an agent that
// stops for good is still told once; a host that comes later gets the icon.
TEST_F(LauncherWindowTest, WithoutANotificationAreaItIsMinimisedAndStillNotifies) {
    FakeDesktopBus bus(dir_.path(), false);
    put_agent_on_path(FAKE_AGENT_PATH);
    const std::string error = "ListenError: cannot resolve nowhere:8765: Host not found";
    launch({"--minimized"},
           {bus.environment(),
            "FAKE_AGENT_STDERR=" + error + "\nQuorvane Agent ended on an unhandled error.\n",
            "FAKE_AGENT_EXIT=1"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_EQ(x_.initial_state(*window), IconicState);
    using Notes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_TRUE(eventually([&] {
        return bus.notifications() == Notes{{"Quorvane Agent stopped", error}};
    })) << bus.notifications().size();
    EXPECT_TRUE(bus.items().empty());
    // Told once, however many heartbeats pass: the window's Start again
    // button shows after the same tick that told it.
    EXPECT_TRUE(
        eventually([&] { return x_.capture(*window).count(START_AGAIN_BLUE) >= BUTTON_PIXELS; }));
    EXPECT_EQ(bus.notifications().size(), 1u);

    // A panel that comes up later gets the icon all the same.
    bus.start_watcher();
    EXPECT_TRUE(eventually([&] { return bus.items().size() == 1; })) << launcher_->stderr_text();
    close_window(*window);
}

// The agent's records and the launcher's story of the agent go to a file in
// the user's state directory, which the agent is told of for its status page.
TEST_F(LauncherWindowTest, KeepsTheAgentsLogInTheStateDirectory) {
    put_agent_on_path(FAKE_AGENT_PATH);
    const std::string started = "INFO:quorvane:Quorvane Agent started on localhost:8765";
    const std::string warning = "WARNING:quorvane:Jo\xC3\xA3o's board is slow";
    launch({}, {"FAKE_AGENT_STDERR=" + started + "\n" + warning + "\n"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    const fs::path log = dir_ / "state/quorvane/agent.log";
    const auto has_line_ending = [&](const std::string& end) {
        const auto text = read_file(log);
        return text && text->find(end + "\n") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return has_line_ending(" " + warning); }))
        << read_file(log).value_or("(no log file)");
    EXPECT_TRUE(has_line_ending(" " + started));
    const auto record = read_record(dir_ / "record");
    ASSERT_EQ(record.count("log_file"), 1u);
    EXPECT_EQ(record.find("log_file")->second, log.string());

    ::kill(agent_pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return has_line_ending(" ERROR:quorvane_gui:Quorvane Agent was killed by signal " +
                               std::to_string(SIGKILL) + " (" + ::strsignal(SIGKILL) + ")");
    })) << read_file(log).value_or("(no log file)");
    // Every line starts with the local date and time.
    const auto text = read_file(log).value_or("");
    for (const auto line : quorvane::split_lines(text)) {
        if (line.empty()) continue;
        EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[13] == ':')
            << line;
    }
    close_window(*window);
}

TEST_F(LauncherWindowTest, LongErrorsWrapAndKeepTheirEnd) {
    struct Case {
        const char* name;
        std::string error;
        bool whole;  // shown as it is, or its start given up for its end
    };
    std::string endless = "ListenError:";
    for (int i = 0; i < 60; ++i) endless += " something went wrong somewhere deep inside;";
    const Case cases[] = {
        {"wraps over lines",
         "ListenError: could not listen on [::1]:8765 because something else in the system "
         "refused the address that was asked for, the end",
         true},
        {"too long for the window", endless + " the end", false},
    };
    put_agent_on_path(FAKE_AGENT_PATH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launch({"--debug"},
               {"FAKE_AGENT_STDERR=" + c.error + "\nQuorvane Agent ended on an unhandled error.\n",
                "FAKE_AGENT_EXIT=1"});
        const auto window = wait_window();
        ASSERT_TRUE(window) << launcher_->stderr_text();
        const Capture shot = wait_error_shown(*window);

        const std::string shown_prefix = "DEBUG:quorvane_gui:Error shown: ";
        const std::string err = launcher_->stderr_text();
        const auto at = err.find(shown_prefix);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string shown =
            err.substr(at + shown_prefix.size(), err.find('\n', at) - at - shown_prefix.size());
        if (c.whole) {
            EXPECT_EQ(shown, c.error);
        } else {
            EXPECT_TRUE(shown.starts_with("\xE2\x80\xA6")) << shown;
            EXPECT_TRUE(shown.ends_with("deep inside; the end")) << shown;
            EXPECT_LT(shown.size(), c.error.size() / 2) << shown;
        }
        EXPECT_GT(shot.count_dark(180, 300), 200) << "no lines of text below the status";
        close_window(*window);
        fs::remove(dir_ / "record");
    }
}

TEST_F(LauncherWindowTest, StartsTheAgentBesideItBeforeOneOnTheSearchPath) {
    // What the search path offers would show as an error: it exits at once.
    std::ofstream(dir_ / "bin/quorvane") << "#!/bin/sh\nexit 7\n";
    // Without the execute permission the script would be no rival to the agent beside the
    // launcher.
    fs::permissions(dir_ / "bin/quorvane", fs::perms::owner_all);
    put_agent_beside_launcher(FAKE_AGENT_PATH);
    launch();
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent_pid() > 0; })) << launcher_->stderr_text();
    // The path it was started by tells which of the two agents ran.
    EXPECT_EQ(read_record(dir_ / "record").find("argv0")->second, (app_ / "bin/quorvane").string());
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(GREEN) >= DOT_PIXELS; }))
        << launcher_->stderr_text();
    close_window(*window);
}

struct LayoutCase {
    std::string name;
    std::vector<std::string> assets;
    std::optional<Rgb> shown;  // nothing: the launcher must refuse to start
    std::string expected_stderr;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherLayoutTest : public LauncherWindowTest,
                           public ::testing::WithParamInterface<LayoutCase> {};

// Builds a second installed tree and runs the launcher from there, not from the fixture's copy, so
// that single assets can be left out. No agent is put in place, as only the start and the picture
// matter.
TEST_P(LauncherLayoutTest, FindsItsAssetsBesideAnInstalledExecutable) {
    const LayoutCase& c = GetParam();
    const fs::path prefix = dir_ / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/quorvane/assets");
    fs::copy_file(QUORVANE_GUI_PATH, prefix / "bin/quorvane_gui");
    fs::permissions(prefix / "bin/quorvane_gui", fs::perms::owner_all);
    for (const auto& asset : c.assets) {
        fs::copy_file(fs::path(QUORVANE_ASSETS_DIR) / asset,
                      prefix / "share/quorvane/assets" / asset);
    }
    launch({}, {}, prefix / "bin/quorvane_gui");

    // Without its icon the launcher has to end by itself, with a failure status and an error that
    // names the file.
    if (!c.shown) {
        const auto status = launcher_->wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << "the launcher started without its icon";
        EXPECT_NE(*status, 0);
        EXPECT_NE(launcher_->stderr_text().find(c.expected_stderr), std::string::npos)
            << launcher_->stderr_text();
        return;
    }
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(*c.shown) >= 20; }));
    // The text must replace the picture, not stand beside it.
    if (*c.shown == FALLBACK_TEXT) {
        EXPECT_EQ(x_.capture(*window).count(PICTURE_BOARD), 0);
    }
    close_window(*window);
}

// The picture can be done without and gives way to text; the icon cannot.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherLayoutTest,
    ::testing::Values(
        LayoutCase{"Complete", {"quorvane.png", "quorvane_agent.png"}, PICTURE_BOARD, ""},
        LayoutCase{"PictureMissing", {"quorvane.png"}, FALLBACK_TEXT, ""},
        LayoutCase{"IconMissing", {"quorvane_agent.png"}, std::nullopt, "quorvane.png"}),
    [](const auto& test_info) { return test_info.param.name; });

// The rows a colour spans in a capture; {-1, -1} when it is not there.
std::pair<int, int> rows_of(const Capture& shot, Rgb colour) {
    std::pair<int, int> rows{-1, -1};
    for (int y = 0; y < shot.height; ++y) {
        if (shot.count(colour, y, y + 1) == 0) continue;
        if (rows.first < 0) rows.first = y;
        rows.second = y;
    }
    return rows;
}

// What the launcher logged with --debug as the text below the status.
std::vector<std::string> shown_texts(const std::string& err) {
    const std::string prefix = "DEBUG:quorvane_gui:Error shown: ";
    std::vector<std::string> shown;
    for (auto at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
        const auto start = at + prefix.size();
        shown.push_back(err.substr(start, err.find('\n', start) - start));
    }
    return shown;
}

struct PortTakenCase {
    std::string name;
    enum { AGENT_BY_HAND, PLAIN_LISTENER } holder;
    std::string expected_stderr;
};

void PrintTo(const PortTakenCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherPortTakenTest : public LauncherWindowTest,
                              public ::testing::WithParamInterface<PortTakenCase> {};

// Whoever holds the port, the window says who in plain words, waits without
// a dead red dot, and starts its own agent once the port is free.
TEST_P(LauncherPortTakenTest, SaysWhoHoldsThePortAndTakesOverWhenItIsFree) {
    const PortTakenCase& c = GetParam();
    if (REAL_AGENT.empty()) GTEST_SKIP() << "the agent is not built";
    if (!network_isolated && !agent_port_free()) GTEST_SKIP() << "port 8765 is in use here";
    put_agent_on_path(REAL_AGENT);

    std::unique_ptr<Process> by_hand;
    std::vector<std::unique_ptr<PortHolder>> held;
    if (c.holder == PortTakenCase::AGENT_BY_HAND) {
        by_hand = std::make_unique<Process>(std::vector<std::string>{REAL_AGENT});
        ASSERT_TRUE(eventually([&] { return !agent_port_free(); })) << by_hand->stderr_text();
        real_agents_.push_back(by_hand->pid());
    } else {
        held.push_back(std::make_unique<PortHolder>(AGENT_PORT, AF_INET));
        held.push_back(std::make_unique<PortHolder>(AGENT_PORT, AF_INET6));
        ASSERT_TRUE(held.front()->bound());
    }

    launch({"--debug"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_TRUE(wait_size(*window, {400, 300})) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] {
        return stderr_has_line("ERROR:quorvane_gui:" + c.expected_stderr);
    })) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(ORANGE) >= DOT_PIXELS; }));
    EXPECT_EQ(x_.capture(*window).count(RED), 0) << "a dead red window";
    // The window says what it shows once it has drawn it, which on a loaded
    // machine may come after the dot.
    const auto last_shown = [&] {
        const auto shown = shown_texts(launcher_->stderr_text());
        return shown.empty() ? std::string() : shown.back();
    };
    EXPECT_TRUE(eventually([&] { return last_shown() == c.expected_stderr; }))
        << "last shown: \"" << last_shown() << "\"";

    // The holder goes: the waiting window starts its own agent.
    if (by_hand) {
        by_hand->signal(SIGTERM);
        EXPECT_TRUE(by_hand->wait_exit(20s).has_value());
    }
    held.clear();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count(GREEN) >= DOT_PIXELS; }, 20s))
        << launcher_->stderr_text();
    EXPECT_TRUE(wait_size(*window, {400, 200})) << "the message outlived its cause";
    EXPECT_TRUE(eventually([] { return !agent_port_free(); })) << "no agent of ours listens";
    for (const int pid : children_of(launcher_->pid())) real_agents_.push_back(pid);
    close_window(*window);
    EXPECT_TRUE(agent_port_free());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherPortTakenTest,
    ::testing::Values(PortTakenCase{"AnAgentStartedByHand", PortTakenCase::AGENT_BY_HAND,
                                    "Another Quorvane Agent is already running on port 8765. This "
                                    "window starts its own once that one ends."},
                      PortTakenCase{"PlainListener", PortTakenCase::PLAIN_LISTENER,
                                    "Port 8765 is in use by another program. This window starts "
                                    "the agent once the port is free."}),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(LauncherWindowTest, ShowsNoticesWholeUnderTheStatus) {
    // The longest the agent gives, shown whole: one in the taller window,
    // two in one taller still.
    const std::string access =
        "Cannot open the board on /dev/ttyUSB0: no permission. Unplug it and plug it in again. If "
        "that does not help, join the 'dialout' group with: sudo usermod -aG dialout jo\xC3\xA3o "
        "and then log out and back in for it to count.";
    const std::string origin =
        "A page from https://boards.example.org was refused: its origin is not allowed. Only if "
        "it is a frontend you trust, add it to QUORVANE_ALLOWED_ORIGINS and open this window "
        "again.";
    put_agent_on_path(FAKE_AGENT_PATH);
    launch({"--debug"},
           {"FAKE_AGENT_STDERR=NOTICE:quorvane:board_access:" + access + "\n",
            "FAKE_AGENT_LATER_FILE=" + (dir_ / "later").string(),
            "FAKE_AGENT_LATER_STDERR=NOTICE:quorvane:refused_origin:" + origin + "\n"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();

    EXPECT_TRUE(wait_size(*window, {400, 300})) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] {
        const Capture shot = x_.capture(*window);
        return shot.count(GREEN) >= DOT_PIXELS && shot.count_dark(180, 300) > 200;
    })) << "no notice under a running agent";
    EXPECT_EQ(shown_texts(launcher_->stderr_text()), std::vector<std::string>{access});

    std::ofstream(dir_ / "later") << "";
    EXPECT_TRUE(eventually([&] { return shown_texts(launcher_->stderr_text()).size() == 2; }))
        << launcher_->stderr_text();
    // The log escapes the line feed between them.
    EXPECT_EQ(shown_texts(launcher_->stderr_text()).back(), access + "\\n" + origin);
    const auto [width, height] = x_.size(*window);
    EXPECT_EQ(width, 400);
    EXPECT_GT(height, 300);
    EXPECT_EQ(x_.capture(*window).count_dark(height - 6, height), 0) << "cut off at the bottom";
    close_window(*window);
}

TEST_F(LauncherWindowTest, ANoticeGoesOnceTheAgentClearsIt) {
    put_agent_on_path(FAKE_AGENT_PATH);
    launch({}, {"FAKE_AGENT_STDERR=NOTICE:quorvane:board_access:Unplug the board.\n",
                "FAKE_AGENT_LATER_FILE=" + (dir_ / "later").string(),
                "FAKE_AGENT_LATER_STDERR=NOTICE:quorvane:board_access:\n"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_TRUE(wait_size(*window, {400, 300})) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count_dark(180, 300) > 20; }));

    std::ofstream(dir_ / "later") << "";
    EXPECT_TRUE(wait_size(*window, {400, 200})) << launcher_->stderr_text();
    EXPECT_TRUE(eventually([&] { return x_.capture(*window).count_dark(180, 200) == 0; }))
        << "the notice stayed";
    EXPECT_GE(x_.capture(*window).count(GREEN), DOT_PIXELS);
    close_window(*window);
}

// A display that scales (Xvfb -dpi) gets a window scaled alike: the dot, the
// status beside it and the whole error inside it, nothing running off its
// bottom edge. At 96 dpi the sizes are the ones the window always had.
TEST_F(LauncherWindowTest, WindowFollowsTheDisplayScaling) {
    const std::string error =
        "ListenError: cannot resolve nowhere:8765: Host not found, and "
        "this line is long enough to wrap over two lines of the window";
    int picture_at_96 = 0;
    for (const int dpi : {96, 192}) {
        SCOPED_TRACE(dpi);
        const int s = dpi / 96;
        XServer server(dpi);
        XClient x(server.display());
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(fails ? "error" : "running");
            fs::remove(dir_ / "bin/quorvane");
            put_agent_on_path(FAKE_AGENT_PATH);
            std::vector<std::string> env{"DISPLAY=" + server.display()};
            if (fails) {
                env.push_back("FAKE_AGENT_STDERR=" + error +
                              "\nQuorvane Agent ended on an unhandled error.\n");
                env.push_back("FAKE_AGENT_EXIT=1");
            }
            launch({"--debug"}, env);
            std::optional<Window> window;
            ASSERT_TRUE(eventually([&] {
                return (window = x.find_by_class("Quorvane")).has_value();
            })) << launcher_->stderr_text();
            const Rgb dot = fails ? RED : GREEN;
            const std::pair<int, int> size{400 * s, (fails ? 300 : 200) * s};
            EXPECT_TRUE(eventually([&] { return x.size(*window) == size; }))
                << x.size(*window).first << "x" << x.size(*window).second;
            Capture shot;
            EXPECT_TRUE(eventually([&] {
                shot = x.capture(*window);
                return shot.count(dot) >= DOT_PIXELS * s * s &&
                       (!fails || shot.count_dark(shot.height / 2, shot.height) > 100 * s);
            })) << "the status dot is cut off";
            if (!fails && s == 1) picture_at_96 = shot.count(PICTURE_BOARD);
            if (!fails && s == 2) {
                EXPECT_GT(picture_at_96, 0);
                EXPECT_GE(shot.count(PICTURE_BOARD), 3 * picture_at_96)
                    << "the picture stayed small";
            }
            const auto [top, bottom] = rows_of(shot, dot);
            EXPECT_GT(shot.count_dark(top, bottom + 1), 20 * s) << "no status text beside the dot";
            EXPECT_EQ(shot.count_dark(shot.height - 6 * s, shot.height), 0)
                << "something runs off the bottom edge";
            if (fails) {
                EXPECT_EQ(shown_texts(launcher_->stderr_text()), std::vector<std::string>{error})
                    << "the error was shortened";
                EXPECT_GT(shot.count_dark(bottom + 1, shot.height), 100 * s) << "no error shown";
            }
            x.send_delete_window(*window);
            EXPECT_EQ(launcher_->wait_exit(20s), 0) << launcher_->stderr_text();
            kill_all(read_pids(dir_ / "pids"));
            fs::remove(dir_ / "record");
        }
    }
}

// As started at login: iconified from the first moment, the agent started
// all the same.
TEST_F(LauncherWindowTest, MinimizedStartsIconifiedAndStartsTheAgent) {
    put_agent_on_path(FAKE_AGENT_PATH);
    launch({"--minimized"});
    const auto window = wait_window();
    ASSERT_TRUE(window) << launcher_->stderr_text();
    EXPECT_EQ(x_.initial_state(*window), IconicState);
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "record"); })) << "agent never started";
    close_window(*window);
}

TEST_F(LauncherWindowTest, CommandLineHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_stdout;
        std::string in_stderr;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Quorvane Agent", ""},
        {{"--help"}, 0, "  --minimized ", ""},
        {{"--help"}, 0, "  --version ", ""},
        {{"--help"}, 0, "  --debug ", ""},
        {{"-h"}, 0, "usage: Quorvane", ""},
        {{"--he"}, 0, "usage: Quorvane", ""},
        {{"--bogus"}, 2, "", "usage: Quorvane"},
        {{"--version"}, 0, "quorvane_gui " + std::string(quorvane::quorvane_version) + "\n", ""},
        {{"--version=1"}, 2, "", "usage: Quorvane"},
        {{"--debug=yes"}, 2, "", "usage: Quorvane"},
        {{"stray"}, 2, "", "usage: Quorvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        launch(c.args);
        EXPECT_EQ(launcher_->wait_exit(20s), c.status);
        EXPECT_NE(launcher_->stdout_text().find(c.in_stdout), std::string::npos);
        EXPECT_NE(launcher_->stderr_text().find(c.in_stderr), std::string::npos);
    }
}

// The launcher always uses port 8765. A private network namespace keeps these
// tests from meeting an agent that runs on this machine, or each other; test
// discovery only lists them and needs none.
void isolate_network(char** argv) {
    // Looks through the arguments by hand because googletest has not read them yet. Comparing 18
    // characters also matches the form with a value after "=".
    for (char** a = argv; *a; ++a) {
        if (std::strncmp(*a, "--gtest_list_tests", 18) == 0) return;
    }
    network_isolated = enter_private_network(argv);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because InitGoogleTest removes the options it knows from argv, and the network
    // step needs the full command line.
    isolate_network(argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XEnvironment);
    return RUN_ALL_TESTS();
}
