#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent_process.hpp"
#include "files.hpp"
#include "http_handshake.hpp"
#include "loopback_listener.hpp"
#include "pty_board.hpp"
#include "scoped_env.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What Chromium sends with a WebSocket handshake from a page elsewhere: it
// does not decide alone (an allowed frontend is elsewhere too), the Origin
// does.
const Headers cross_site = {{"Sec-Fetch-Site", "cross-site"},
                            {"Sec-Fetch-Mode", "websocket"},
                            {"Sec-Fetch-Dest", "websocket"}};

TEST(Origins, OnlyLocalPagesAndNativeClientsAreGreeted) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::string port = std::to_string(agent.port());
    // Pages of the user's own servers; a port where nothing listens serves
    // no page of the user's.
    const LoopbackListener page, page6("::1");
    const std::string unserved = "http://localhost:" + std::to_string(free_port());
    // 101: greeted; 403: the HTTP refusal a native client reads; 40xx: a
    // page's handshake accepted and closed at once with that code.
    const struct {
        std::string host;
        std::optional<std::string> origin;
        int answer;
        Headers more = {};
    } cases[] = {
        {"localhost:" + port, std::nullopt, 101},
        {"127.0.0.1:" + port, page.origin(), 101},
        {"[::1]:" + port, "https://127.0.0.1:" + std::to_string(page.port()), 101},
        {"localhost:" + port, page6.origin("[::1]"), 101},
        {"localhost:" + port, page.origin(), 101, cross_site},
        {"localhost:" + port, unserved, 4001},
        // A file, or a sandboxed or data: URL frame that any page can make.
        {"localhost:" + port, "null", 4001},
        {"localhost:" + port, "null", 4001, cross_site},
        {"localhost:" + port, "https://evil.example", 4001},
        {"localhost:" + port, "https://evil.example", 4001, cross_site},
        {"localhost:" + port, "http://localhost.evil.example", 4001},
        {"localhost:" + port, "http://localhost:1@evil.example", 4001},
        {"localhost:" + port, "http://localhost/evil", 4001},
        // DNS rebinding: a foreign name that resolves to 127.0.0.1.
        {"evil.example:" + port, std::nullopt, 403},
        {"evil.example:" + port, "http://evil.example:" + port, 4002, cross_site},
    };
    for (const auto& c : cases) {
        const Handshake result = handshake(agent.port(), c.host, c.origin, c.more);
        const std::string what = c.host + " / " + c.origin.value_or("(no origin)");
        if (c.answer == 101) {
            EXPECT_EQ(result.status, 101) << what;
            EXPECT_EQ(result.message, greeting) << what;
            EXPECT_EQ(result.close_code, std::nullopt) << what;
        } else if (c.answer == 403) {
            EXPECT_EQ(result.status, 403) << what;
            EXPECT_EQ(result.message, std::nullopt) << what;
            EXPECT_EQ(std::count(result.body.begin(), result.body.end(), '\n'), 1) << what;
        } else {
            // Told why in one line, and nothing else: no message, not a
            // byte after the close.
            EXPECT_EQ(result.status, 101) << what;
            EXPECT_EQ(result.close_code, c.answer) << what;
            EXPECT_EQ(result.message, std::nullopt) << what;
            EXPECT_EQ(result.after_close, "") << what;
            EXPECT_EQ(result.close_reason,
                      c.answer == 4001
                          ? "pages from this origin may not use the agent; its user can allow "
                            "the origin with --allow-origin"
                          : "this host name is not served here; connect to localhost")
                << what;
        }
    }
    // One warning per refused origin, naming it and how to allow it.
    handshake(agent.port(), "localhost", "https://evil.example");
    const std::string log = agent.log();
    const std::string warning =
        "WARNING:quorvane:Refused a connection from origin https://evil.example: to allow it, "
        "start the agent with --allow-origin https://evil.example";
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

// The launcher's window shows it: a page refused for its origin, until a
// page from an allowed one connects.
TEST(Origins, ARefusedPageIsNoticedUntilAnAllowedPageConnects) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::string host = "localhost:" + std::to_string(agent.port());
    const std::string noticed =
        "\nNOTICE:quorvane:refused_origin:A page from https://evil.example was refused: its "
        "origin is not allowed. Only if it is a frontend you trust, add it to "
        "QUORVANE_ALLOWED_ORIGINS and open this window again.\n";
    const std::string cleared = "\nNOTICE:quorvane:refused_origin:\n";
    EXPECT_EQ(handshake(agent.port(), host, "https://evil.example").close_code, 4001);
    EXPECT_TRUE(agent.wait_for_log(noticed)) << agent.log();
    const LoopbackListener page;
    EXPECT_EQ(handshake(agent.port(), host, page.origin()).status, 101);
    EXPECT_TRUE(agent.wait_for_log(cleared)) << agent.log();
    const std::string log = agent.log();
    EXPECT_LT(log.find(noticed), log.find(cleared)) << log;
}

TEST(Origins, AForeignOriginCanBeAllowed) {
    const std::string origin = "https://boards.example.org";
    const struct {
        const char* how;
        std::vector<std::string> args;
        std::string environment;
    } cases[] = {
        {"option", {"--allow-origin", origin}, ""},
        {"environment", {}, "https://other.example, " + origin},
        {"everything", {"--allow-origin=*"}, ""},
    };
    // A page opened from a file, allowed by name: any other page can still
    // make a frame with this origin, so it is never allowed unasked.
    for (const auto& args :
         {std::vector<std::string>{"--allow-origin", "null"}, std::vector<std::string>{}}) {
        ScopedEnv env("QUORVANE_ALLOWED_ORIGINS", "");
        AgentProcess agent(args);
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        EXPECT_EQ(handshake(agent.port(), "localhost", "null").message,
                  args.empty() ? std::nullopt : std::optional(greeting));
    }
    for (const auto& c : cases) {
        ScopedEnv env("QUORVANE_ALLOWED_ORIGINS", c.environment);
        AgentProcess agent(c.args);
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        EXPECT_EQ(handshake(agent.port(), "localhost", origin).message, greeting) << c.how;
        EXPECT_EQ(handshake(agent.port(), "localhost", "https://evil.example").close_code,
                  std::string(c.how) == "everything" ? std::nullopt : std::optional(4001))
            << c.how;
    }
}

TEST(Listening, BeyondLoopbackOnlyWhenAskedAndWithAWarning) {
    const std::string warning = "Listening beyond this machine (";
    AgentProcess local;
    AgentProcess everywhere({"--host", "0.0.0.0"});
    ASSERT_TRUE(local.wait_for_log("Quorvane Agent started on")) << local.log();
    ASSERT_TRUE(everywhere.wait_for_log("Quorvane Agent started on")) << everywhere.log();
    EXPECT_EQ(local.log().find(warning), std::string::npos) << local.log();
    EXPECT_NE(everywhere.log().find(warning + "0.0.0.0:" + std::to_string(everywhere.port()) +
                                    "): every machine on that network can reach the board"),
              std::string::npos)
        << everywhere.log();
}

// Field by field: the structure has padding that memcmp would compare too.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// A pseudo-terminal that is the controlling terminal of a running session,
// as a user's shell has.
class SessionTerminal {
  public:
    SessionTerminal() {
        char name[64];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path_ = name;
        child_ = ::fork();
        if (child_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            // Nothing else of the test's stays open here: a board's master
            // kept by this process would hide the board's unplugging.
            ::dup2(slave_, 0);
            ::close_range(1, ~0U, 0);
            for (;;) ::pause();
        }
    }
    ~SessionTerminal() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        ::close(slave_);
        ::close(master_);
    }
    const std::string& path() const { return path_; }
    termios settings() const {
        termios tio{};
        ::tcgetattr(slave_, &tio);
        return tio;
    }
    // What the agent wrote to the terminal, if anything.
    std::string written() const {
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    // tcgetsid() answers only for the caller's own terminal: ask /proc.
    bool is_controlling_terminal() const {
        return eventually(
            [&] {
                const auto stat = read_file("/proc/" + std::to_string(child_) + "/stat");
                if (!stat) return false;
                std::istringstream fields(stat->substr(stat->rfind(')') + 1));
                std::string state, ppid, pgrp, session;
                long tty = 0;
                return static_cast<bool>(fields >> state >> ppid >> pgrp >> session >> tty) &&
                       tty != 0;
            },
            5s);
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    pid_t child_ = -1;
    std::string path_;
};

// `port` goes into the JSON text as it is: it may hold escapes.
std::string check_on(const std::string& port) {
    return R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port +
           "\"}";
}
const std::string flash = R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})";

// Points `link` at `target`, replacing whatever it pointed at in one step.
void point(const std::filesystem::path& link, const std::filesystem::path& target) {
    const auto next = link.parent_path() / (link.filename().string() + ".next");
    std::filesystem::create_symlink(target, next);
    std::filesystem::rename(next, link);
}

// Skips the scan a flash without a port makes; the reply after it.
std::optional<std::string> reply_after_scans(WsClient& client) {
    std::optional<std::string> reply;
    while ((reply = client.receive(5s)) && reply->find("serial_scan") != std::string::npos) {
    }
    return reply;
}

class PortNames : public ::testing::Test {
  protected:
    TempDir work_{"quorvane-port-names"};
    ScopedEnv record_{"FAKE_AVRDUDE_RECORD", (work_ / "record").string()};
    AgentProcess agent_{{}, FAKE_AVRDUDE_DIR};

    void SetUp() override {
        std::filesystem::create_directories(work_ / "record");
        ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
    }

    // Flashes the bundled image; once the flash succeeded, the arguments
    // avrdude was given, one a line.
    std::optional<std::string> flashed_with(WsClient& client) {
        client.send(flash);
        std::optional<std::string> reply;
        while ((reply = client.receive()) && *reply != flash_success) {
        }
        EXPECT_EQ(reply, flash_success) << agent_.log();
        if (reply != flash_success) return std::nullopt;
        return read_file(work_ / "record" / "args");
    }
};

TEST_F(PortNames, WhatIsNoSerialPortIsRefusedAndNeverReachesAvrdude) {
    std::ofstream(work_ / "file") << "x";
    ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(work_ / "dir");
    const SessionTerminal shell;
    ASSERT_TRUE(shell.is_controlling_terminal());
    const termios before = shell.settings();
    // A terminal nobody works in, which would be served as a board: only the
    // rest of the name gets it refused.
    PtyBoard board;
    std::filesystem::create_symlink(board.path(), work_ / "board\x01");

    const std::string not_serial = "not a serial port";
    const std::string own_or_console = "it is the agent's own terminal or a console";
    const std::string control = "the name holds control characters";
    const struct {
        std::string name;    // as it goes into the JSON text
        std::string logged;  // as the log shows it
        std::string reason;  // none: any refusal will do
    } cases[] = {
        {(work_ / "file").string(), (work_ / "file").string(), not_serial},
        {(work_ / "fifo").string(), (work_ / "fifo").string(), not_serial},
        {(work_ / "dir").string(), (work_ / "dir").string(), not_serial},
        {"/dev/null", "/dev/null", not_serial},
        {"net:127.0.0.1:19999", "", ""},
        {shell.path(), shell.path(), "it is the terminal of a running session"},
        // Refused by device number, whether or not the agent could open them.
        {"/dev/tty", "/dev/tty", own_or_console},
        {"/dev/console", "/dev/console", own_or_console},
        {"/dev/tty0", "/dev/tty0", own_or_console},
        {"/dev/ptmx", "/dev/ptmx", "it is the pseudo-terminal multiplexer"},
        // The system would see the name end at the NUL: the board's name.
        {board.path() + "\\u0000-not-a-board", board.path() + "\\x00-not-a-board", control},
        {(work_ / "board\\u0001").string(), (work_ / "board\\x01").string(), control},
        {board.path() + "\\n", board.path() + "\\n", control},
    };
    for (const auto& c : cases) {
        if (c.name.starts_with("/dev/") && !std::filesystem::exists(c.name)) continue;
        WsClient client(agent_.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(check_on(c.name));
        EXPECT_EQ(client.receive(), status("disconnected")) << c.name;
        // The name is not kept: a flash now has no port of its own to use.
        client.send(flash);
        EXPECT_EQ(reply_after_scans(client), status("disconnected")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(work_ / "record" / "args")) << c.name;
        if (!c.reason.empty()) {
            EXPECT_TRUE(agent_.wait_for_log("Refusing to use " + c.logged +
                                            " as the board port: " + c.reason))
                << agent_.log();
        }
    }
    const termios after = shell.settings();
    EXPECT_TRUE(same_settings(before, after)) << "the terminal's settings changed";
    EXPECT_EQ(shell.written(), "");
    EXPECT_EQ(board.read_until("\n", 200ms), "") << "the agent wrote to the board";
}

// The name is only looked at before the board is opened: the device the
// agent opens is judged again at every open, and before avrdude is given a
// name to open. A symlink re-pointed in between never leads the agent into a
// session's terminal.
class RepointedLink : public PortNames {
  protected:
    PtyBoard board_;
    const SessionTerminal shell_;
    termios before_ = shell_.settings();
    // Where udev puts a board's stable name.
    std::filesystem::path link_ = work_ / "serial" / "by-id" / "usb-Quorvane_Board-if00";

    void SetUp() override {
        PortNames::SetUp();
        ASSERT_TRUE(shell_.is_controlling_terminal());
        std::filesystem::create_directories(link_.parent_path());
        std::filesystem::create_symlink(board_.path(), link_);
        ASSERT_EQ(client_.receive(), greeting);
        client_.send(check_on(link_.string()));
        ASSERT_EQ(client_.receive(), connected_on(link_.string())) << agent_.log();
        ASSERT_FALSE(board_.read_until("v\n").empty());
        board_.write(version_1100);
        ASSERT_EQ(client_.receive(), status("flashed")) << agent_.log();
    }

    void expect_shell_untouched() {
        const termios after = shell_.settings();
        EXPECT_TRUE(same_settings(before_, after)) << "the terminal's settings changed";
        EXPECT_EQ(shell_.written(), "");
        EXPECT_TRUE(agent_.wait_for_log("Refusing to use " + link_.string() +
                                        " as the board port: it is the terminal of a running "
                                        "session"))
            << agent_.log();
    }

    WsClient client_{agent_.port()};
};

TEST_F(RepointedLink, BeforeTheReaderReopensTheBoard) {
    board_.unplug();
    point(link_, shell_.path());
    EXPECT_EQ(client_.receive(), status("reconnecting")) << agent_.log();
    EXPECT_EQ(client_.receive(15s), status("disconnected")) << agent_.log();
    expect_shell_untouched();
}

TEST_F(RepointedLink, BeforeAvrdudeOpensTheBoard) {
    point(link_, shell_.path());
    client_.send(flash);
    std::optional<std::string> reply;
    while ((reply = client_.receive(10s)) && *reply == status("reconnecting")) {
    }
    EXPECT_EQ(reply, status("disconnected")) << agent_.log();
    EXPECT_FALSE(std::filesystem::exists(work_ / "record" / "args"));
    expect_shell_untouched();
}

// Its own stable name (as under /dev/serial/by-id) is how the frontend knows
// the board; avrdude is given the device itself, which no user can re-point.
TEST_F(RepointedLink, NeitherWhileTheBoardStays) {
    const auto args = flashed_with(client_);
    ASSERT_TRUE(args);
    const std::string device = std::filesystem::canonical(board_.path()).string();
    EXPECT_TRUE(device.starts_with("/dev/")) << device;
    EXPECT_NE(args->find("-P\n" + device + "\n"), std::string::npos) << *args;
    // The reader comes back on the name the frontend gave.
    EXPECT_EQ(client_.receive(), status("connected")) << agent_.log();
}

TEST_F(PortNames, AvrdudeInheritsOnlyItsStandardStreams) {
    PtyBoard board;
    WsClient client(agent_.port());
    ASSERT_EQ(client.receive(), greeting);
    client.send(check_on(board.path()));
    ASSERT_EQ(client.receive(), connected_on(board.path()));
    ASSERT_EQ(client.receive(), status("wrong_firmware"));
    const auto args = flashed_with(client);
    ASSERT_TRUE(args);
    const std::string device = std::filesystem::canonical(board.path()).string();
    EXPECT_NE(args->find("-P\n" + device + "\n"), std::string::npos) << *args;
    EXPECT_EQ(read_file(work_ / "record" / "fds"), "0\n1\n2\n");
}

// An agent run by a user who may not open the board says what that user can
// do, as a notice for the launcher's window, until a check opens the board.
TEST(BoardAccess, AUserWithoutPermissionIsToldWhatToDoUntilTheBoardOpens) {
    const struct group* dialout = ::getgrnam("dialout");
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !dialout || !nobody) GTEST_SKIP() << "needs root, dialout and nobody";
    PtyBoard board;
    const std::string device = std::filesystem::canonical(board.path()).string();
    ASSERT_EQ(::chown(device.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
    const int port = free_port();
    Process agent({"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                   AgentProcess::executable(), "--port", std::to_string(port)});
    const auto logged = [&](const std::string& text) {
        return eventually([&] { return agent.stderr_text().find(text) != std::string::npos; });
    };
    ASSERT_TRUE(logged("Quorvane Agent started on")) << agent.stderr_text();

    WsClient client(port);
    ASSERT_EQ(client.receive(), greeting);
    client.send(check_on(device));
    EXPECT_EQ(client.receive(), status("disconnected"));
    const std::string noticed =
        "\nNOTICE:quorvane:board_access:Cannot open the board on " + device +
        ": no permission. Unplug it and plug it in again. If that does not help, join the "
        "'dialout' group with: sudo usermod -aG dialout " +
        nobody->pw_name + " and then log out and back in for it to count.\n";
    EXPECT_TRUE(logged(noticed)) << agent.stderr_text();

    ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
    client.send(check_on(device));
    EXPECT_EQ(client.receive(), connected_on(device));
    EXPECT_TRUE(logged("\nNOTICE:quorvane:board_access:\n")) << agent.stderr_text();
}

}  // namespace

namespace {

// What a frontend sends may be quoted in the log, but never on a line of its
// own: a line feed and a tab would read as the continuation of the record
// before, which the status page folds and a reader takes for the agent's.
TEST(ForgedLogLines, AFrontendsLineBreaksStayEscapedInTheRecordThatQuotesThem) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    WsClient frontend(agent.port());
    ASSERT_EQ(frontend.receive(), greeting);
    frontend.send(
        R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "/tmp/x\n\tForged port\r\nERROR:quorvane:forged"})");
    frontend.send(
        R"({"type": "flash", "content": {"model": "uno", "firmware": "x\n\tForged firmware"}})");
    ASSERT_TRUE(agent.wait_for_log("/tmp/x\\n\\tForged port\\r\\nERROR:quorvane:forged"))
        << agent.log();
    ASSERT_TRUE(agent.wait_for_log("x\\n\\tForged firmware")) << agent.log();
    std::istringstream lines(agent.log());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("\t")) << line;
        EXPECT_FALSE(line.starts_with("ERROR:quorvane:forged")) << line;
    }
}

}  // namespace
