/*
 * Flashes a board that never answers using the installed avrdude, and checks that the attempt
 * fails in bounded time and leaves nothing running. The fixture writes a small image into a
 * temporary bundle directory and sets PATH. The test sends a check first, because the flash
 * message names no port itself. Afterwards /proc is searched for leftover processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_fixture.hpp"
#include "board_link.hpp"
#include "files.hpp"
#include "requests.hpp"
#include "scoped_env.hpp"
#include "wait.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

bool avrdude_installed() {
    return ::access("/usr/bin/avrdude", X_OK) == 0;
}

// Other processes that are children of this one or whose command line
// mentions `needle`.
std::vector<pid_t> related_processes(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        const std::string stat = read_file(entry.path() / "stat").value_or("");
        // The command name in stat sits in parentheses and may hold spaces or ')', so parsing
        // starts after the last ')': "42 (a b) S 7" leaves " S 7", hence parent 7. For an
        // unreadable file rfind gives npos, npos + 1 wraps to 0, and parent stays 0.
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        const auto cmdline = read_file(entry.path() / "cmdline").value_or("");
        if (parent == ::getpid() || cmdline.find(needle) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

class RealAvrdudeTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        std::filesystem::create_directories(work_ / "firmware" / "tm1638");
        // Small, but an image the agent lets through to avrdude.
        std::ofstream(work_ / "firmware" / "tm1638" / "main.hex")
            << ":100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n";
        set_bundle_dir(work_.path());
    }

    TempDir work_{"quorvane-real-avrdude"};
    ScopedEnv path_{"PATH", "/usr/bin:/bin"};
    PtyBoard board_;
};

TEST_F(RealAvrdudeTest, SilentBoardTimesOutAndLeavesNoAvrdudeBehind) {
    if (!avrdude_installed()) GTEST_SKIP() << "avrdude is not installed";
    // A check on a board that never answers keeps its port for the flash.
    requests().check_arduino_connection("tm1638", board_.path());
    // Drops what the check produced, so the messages drained below come from the flash.
    frontend_->drain();

    const auto start = std::chrono::steady_clock::now();
    handlers_->handle_frontend_message(
        R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    const double elapsed = seconds_since(start);
    const auto messages = frontend_->drain();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"type": "flash", "content": "fail"})");
    EXPECT_GE(elapsed, 5.9);
    EXPECT_LT(elapsed, 10.0);
    // It did try the board: the bootloader's sync request reached the port.
    EXPECT_FALSE(board_.read_until("0 ", std::chrono::seconds(1)).empty());

    // Matching on the port path also finds a process that names it but is no longer a child of
    // this one.
    EXPECT_EQ(related_processes(board_.path()), std::vector<pid_t>{});
    EXPECT_FALSE(link_->reader_started());
}

}  // namespace
