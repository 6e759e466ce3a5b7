// quorvane_demo: the whole system at work without a board. A virtual board
// runs the delivered firmware, the agent serves on a loopback port, and this
// program plays the frontend through a typical exchange, printing every
// message both ways and what the board's display shows.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "quorvane_version.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;

// Escape codes go to a terminal only; redirected output stays plain text.
const bool colour = isatty(STDOUT_FILENO);

std::string paint(const char* code, const std::string& text) {
    return colour ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}

void step(const std::string& title, const std::string& note) {
    std::this_thread::sleep_for(700ms);  // a moment to read the previous step
    std::cout << "\n" << paint("1", title) << "\n" << paint("2", "   " + note) << "\n";
}

class Frontend {
  public:
    explicit Frontend(int port) : ws_(port, "127.0.0.1", 15s) {}

    void send(const std::string& json) {
        std::cout << paint("36", "   frontend -> agent  ") << json << "\n";
        ws_.send(json);
    }

    // Prints what arrives until `wanted` has come. A message that tells the
    // exchange went wrong ends the demo.
    void await(const std::string& wanted) {
        for (;;) {
            // The 20 s start anew with each message, so a long flash may take longer in all as
            // long as progress keeps arriving.
            const std::optional<std::string> got = ws_.receive(20s);
            if (!got) throw std::runtime_error("no answer from the agent; expected " + wanted);
            // Progress is drawn and passed over before the comparison, so it can never be the
            // awaited message.
            if (show_progress(*got)) continue;
            std::cout << paint("33", "   agent -> frontend  ") << *got << "\n";
            // The whole text is compared, so key order and spacing count. This comes before the
            // search for bad words, so that a caller could also wait for one of those messages.
            if (*got == wanted) return;
            // The quotes belong to the search text: "fail" matches as a complete JSON string, not
            // as the start of a longer word.
            for (const char* bad : {"\"disconnected\"", "\"wrong_firmware\"", "\"fail\""}) {
                if (got->find(bad) != std::string::npos) {
                    throw std::runtime_error("the agent answered " + *got);
                }
            }
        }
    }

  private:
    // Draws a "flash_progress" message as a bar that grows in place.
    static bool show_progress(const std::string& message) {
        if (!message.starts_with(R"({"type": "flash_progress")")) return false;
        const auto field = [&](const std::string& name) {
            // Skips the name, its two quotes, the colon and the space: for percent that is 7 + 4 =
            // 11 characters. The value then runs to the next comma or brace, so it must contain
            // neither.
            const auto at = message.find("\"" + name + "\": ") + name.size() + 4;
            return message.substr(at, message.find_first_of(",}", at) - at);
        };
        std::string phase = field("phase");
        // The phase is a JSON string and loses its quotes here; percent is a bare number.
        phase = phase.substr(1, phase.size() - 2);
        const int percent = std::stoi(field("percent"));
        // Twenty cells of 5 % each, rounded down: 47 gives 9 marks and 11 spaces. A percent from 0
        // to 100 keeps both counts from going negative.
        const std::string bar = std::string(percent / 5, '#') + std::string(20 - percent / 5, ' ');
        // The carriage return draws over the previous bar, the trailing spaces cover the rest of a
        // slightly longer one, and the flush shows a line that has no newline yet.
        std::cout << "\r" << paint("33", "   agent -> frontend  ") << "flash_progress  " << phase
                  << " [" << bar << "] " << percent << "%   " << std::flush;
        if (percent == 100) std::cout << "\n";
        return true;
    }

    quorvane::testing::WsClient ws_;
};

std::string status(const std::string& content) {
    return R"({"type": "arduino_status", "content": ")" + content + R"("})";
}

// Waits briefly for the display to settle on `expected`, then shows it.
void show_board(demo::Vboard& board, const std::string& expected = {}) {
    // Without `expected` the display is read once, as it is. Otherwise it is polled for up to 3 s,
    // and a text that still differs is shown rather than reported as an error.
    const std::string shown = expected.empty()
                                  ? board.command("display")
                                  : board.await_reply("display", "ok |" + expected + "|", 3s);
    const std::string leds = board.command("leds");
    // Keeps what stands between the bars: "ok |HELL0   |" has 13 characters, so 8 are taken from
    // position 4. The LED reply only loses its "ok ".
    std::cout << paint("32", "   board display  [" + shown.substr(4, shown.size() - 5) + "]") +
                     "   LEDs " + leds.substr(3) + "\n";
}

// The steps build on each other over one connection: the check names the port, the run and flash
// messages rely on it, and flashing ends the running program, so step 7 has to check and run
// again.
void tour(demo::Vboard& board, const std::string& port_link, int agent_port) {
    std::cout << "Agent on ws://127.0.0.1:" << agent_port << ", virtual board on " << port_link
              << "\n";
    show_board(board, "rEAdY   ");

    step("1. The frontend connects", "the agent greets it with its version");
    Frontend frontend(agent_port);
    frontend.await(R"({"type": "agent_status", "content": "", "version": ")" +
                   std::string(quorvane::quorvane_version) + R"("})");
    // Asking for more than the basic protocol: progress while flashing and
    // reasons when something fails.
    frontend.send(R"({"type": "features", "content": ["flash_progress", "reasons"]})");
    // The agent confirms by sending the same list back; a shorter list would not match, and the
    // wait would end in an error.
    frontend.await(R"({"type": "features", "content": ["flash_progress", "reasons"]})");

    step("2. Check the board",
         "the agent opens the port (the board resets), waits 2 s and asks for the version");
    const std::string check =
        R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port_link +
        R"("})";
    frontend.send(check);
    frontend.await(status("flashed"));

    step("3. Run the program", "the board clears its display and reports its state");
    frontend.send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    frontend.await(R"({"type": "state", "content": "running"})");
    show_board(board, "        ");

    step("4. Output text", "the text goes to the board's seven-segment display");
    frontend.send(R"({"type": "output", "content": "HELLO"})");
    // On seven segments the letter O is drawn as a zero, so the expected text differs from the one
    // sent. It is padded to all eight digits because the whole reply is compared.
    show_board(board, "HELL0   ");

    step("5. A key on the board", "key 3 is pressed and released; each edge is one input event");
    std::cout << paint("32", "   board          press 3") << "\n";
    // The key is pressed through the board's control pipe, but the event comes back through the
    // serial port and the agent, so the wait covers the whole path.
    board.command("press 3");
    frontend.await(R"({"type": "input", "content": {"id": 3, "value": 1}})");
    show_board(board);
    std::cout << paint("32", "   board          release 3") << "\n";
    board.command("release 3");
    frontend.await(R"({"type": "input", "content": {"id": 3, "value": 0}})");

    step("6. Flash the firmware",
         "avrdude writes the delivered image through the bootloader, the frontend shows its "
         "progress; the agent reconnects");
    frontend.send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    frontend.await(R"({"type": "flash", "content": "success"})");
    // Success tells that the writing is over; only this status shows that the agent has reached
    // the board again and found the firmware.
    frontend.await(status("flashed"));
    show_board(board, "rEAdY   ");

    step("7. Check and run again",
         "the new firmware is checked first; the virtual board's port must be named, as an "
         "automatic scan looks for USB boards");
    frontend.send(check);
    frontend.await(status("flashed"));
    frontend.send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    frontend.await(R"({"type": "state", "content": "running"})");
    frontend.send(R"({"type": "output", "content": "bYE"})");
    show_board(board, "bYE     ");
}

std::string tail(const std::string& path, std::size_t lines) {
    std::ifstream in(path);
    std::string line, out;
    std::vector<std::string> kept;
    while (std::getline(in, line)) {
        kept.push_back(line);
        // Dropping the oldest line keeps at most `lines` of them in memory: with 15, the sixteenth
        // pushes out the first. A file that cannot be opened gives an empty text.
        if (kept.size() > lines) kept.erase(kept.begin());
    }
    for (const std::string& l : kept) out += "   " + l + "\n";
    return out;
}

}  // namespace

int main() {
    demo::stop_children_on_signals();
    // Declared outside the try block for the handler; still empty there if making the directory
    // failed.
    std::string log_path;
    try {
        const std::string dir = demo::make_work_dir();
        log_path = dir + "/agent.log";
        std::cout << paint("1", "quorvane demo") << ": a virtual tm1638 board, the agent, and this "
                  << "program as the frontend.\n"
                  << "   frontend -> agent and agent -> frontend are the WebSocket messages.\n";
        const std::string link = dir + "/board";
        // Returns once the board has announced its port, so the link is ready before the agent and
        // the tour use it.
        demo::Vboard board(DEMO_VBOARD, DEMO_FIRMWARE, link);
        const int port = quorvane::testing::free_port();
        demo::start_agent(DEMO_AGENT, port, log_path);
        tour(board, link, port);
    } catch (const std::exception& e) {
        // A stop signal ends the children while the tour is still talking to them, so the
        // exception is only a result of that.
        if (demo::interrupted()) {
            demo::stop_children();  // returns once the signal's clean-up is done
            // The signal thread is about to end the process with its own status; waiting here
            // keeps main from reporting a failure or returning 1 first.
            pause();
        }
        std::cerr << "\ndemo failed: " << e.what() << "\n";
        // The log must be read before stop_children(), which removes the directory it lies in.
        if (!log_path.empty())
            std::cerr << "last lines of the agent's log:\n" << tail(log_path, 15);
        demo::stop_children();
        return 1;
    }
    std::cout << "\nDone: stopping the agent and the virtual board.\n";
    demo::stop_children();
    return 0;
}
