// A real browser as the frontend: headless Chromium loads a test page, once
// from a file and once from a server on localhost, and the page drives a
// session against the built agent and the virtual board. The page reports
// every message it receives; the test checks them, moves the board's keys,
// and then opens the agent's status page in the browser as a user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "devtools_page.hpp"
#include "files.hpp"
#include "page_server.hpp"
#include "processes.hpp"
#include "vboard_process.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::testing::AgentProcess;
using quorvane::testing::connected_on;
using quorvane::testing::DevtoolsPage;
using quorvane::testing::eventually;
using quorvane::testing::flash_success;
using quorvane::testing::greeting;
using quorvane::testing::input;
using quorvane::testing::PageServer;
using quorvane::testing::Process;
using quorvane::testing::read_file;
using quorvane::testing::run_program;
using quorvane::testing::status;
using quorvane::testing::TempDir;
using quorvane::testing::VboardProcess;

// Headless, with a profile of its own. The sandbox is off: Chromium refuses
// it to root, which CI runs as, and a container may not grant the user
// namespaces it needs otherwise; the pages are the test's and the agent's own.
std::vector<std::string> chromium(const TempDir& profile, std::vector<std::string> more) {
    std::vector<std::string> argv = {CHROMIUM_PROGRAM,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--user-data-dir=" + profile.path().string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

std::vector<std::string> with(std::vector<std::string> list, std::string more) {
    list.push_back(std::move(more));
    return list;
}

// A browser showing one page until it goes away.
class Browser {
  public:
    explicit Browser(const std::string& url, std::vector<std::string> flags = {})
        : process_(chromium(profile_, with(std::move(flags), url))) {}
    ~Browser() {
        process_.signal(SIGTERM);
        process_.wait_exit(10s);  // else the process object kills it
    }
    std::string log() const { return process_.stderr_text(); }

  private:
    TempDir profile_{"quorvane-chromium"};
    Process process_;
};

// The page at `url` as the browser's DOM after loading it.
std::string dom_of(const std::string& url) {
    const TempDir profile("quorvane-chromium");
    return run_program(chromium(profile, {"--dump-dom", url}), 60s).out;
}

// Percent-encodes all but unreserved characters and '/', for paths and query values.
std::string url_encoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_progress(const std::string& message) {
    return message.starts_with(R"({"type": "flash_progress")");
}

// Progress the page saw: each message in the documented form, each phase
// counting up, writing reaching 100.
void expect_sound_progress(const std::vector<std::string>& progress) {
    ASSERT_FALSE(progress.empty()) << "no flash_progress message";
    std::map<std::string, int> last;
    for (const std::string& text : progress) {
        const auto message = nlohmann::json::parse(text);
        const auto& content = message.at("content");
        const std::string phase = content.at("phase");
        const int percent = content.at("percent");
        EXPECT_TRUE(phase == "writing" || phase == "reading") << text;
        EXPECT_GE(percent, last.contains(phase) ? last[phase] : 0) << text;
        EXPECT_LE(percent, 100) << text;
        last[phase] = percent;
    }
    EXPECT_EQ(last["writing"], 100);
}

struct PageOrigin {
    const char* name;
    bool from_file;
};

std::map<std::string, std::string> test_pages() {
    std::map<std::string, std::string> pages;
    for (const auto& [path, file] :
         {std::pair{"/session.html", SESSION_PAGE}, std::pair{"/hostile.html", HOSTILE_PAGE},
          std::pair{"/client_test.html", CLIENT_TEST_PAGE},
          std::pair{"/client_test.js", CLIENT_TEST_SCRIPT}, std::pair{"/quorvane.js", CLIENT}}) {
        pages[path] = read_file(file).value_or("");
        EXPECT_FALSE(pages[path].empty()) << file;
    }
    return pages;
}

TEST(Browser, APageDrivesASessionFromEachOriginAndTheStatusPageShowsIt) {
    PageServer server(test_pages());

    const PageOrigin origins[] = {{"page from a file", true}, {"page from localhost", false}};
    for (const PageOrigin& origin : origins) {
        SCOPED_TRACE(origin.name);
        server.clear();
        VboardProcess board{FIRMWARE_HEX};
        // A frontend opened from a file must be allowed by name.
        AgentProcess agent{origin.from_file
                               ? std::vector<std::string>{"--debug", "--allow-origin", "null"}
                               : std::vector<std::string>{"--debug"}};
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();

        const std::string query = "?agent=" + std::to_string(agent.port()) +
                                  "&report=" + std::to_string(server.port()) +
                                  "&serial=" + url_encoded(board.link());
        const std::string page_url =
            origin.from_file
                ? "file://" + url_encoded(SESSION_PAGE) + query
                : "http://localhost:" + std::to_string(server.port()) + "/session.html" + query;
        const std::string page_origin =
            origin.from_file ? "null" : "http://localhost:" + std::to_string(server.port());

        Browser browser(page_url);
        const auto what_happened = [&] {
            return "page reported:\n" + server.transcript() + "agent log:\n" + agent.log() +
                   "browser log:\n" + browser.log();
        };
        // Chromium's start, the board's settling time and a flash each take
        // seconds; the time-outs leave room for a busy machine.
        ASSERT_TRUE(server.await_report("step", "output sent", 60s)) << what_happened();
        EXPECT_EQ(board.await_reply("display", "ok |HELL0 42|", 10s), "ok |HELL0 42|");
        ASSERT_TRUE(server.await_report("step", "waiting for a key", 10s)) << what_happened();
        ASSERT_EQ(board.command("press 3"), "ok");
        ASSERT_TRUE(server.await_report("step", "done", 60s)) << what_happened();

        std::vector<std::string> received, progress;
        for (const auto& report : server.reports()) {
            if (report.kind != "received") continue;
            (is_progress(report.text) ? progress : received).push_back(report.text);
        }
        // Freeing the port for avrdude may show as one "reconnecting" first.
        if (const auto it = std::find(received.begin(), received.end(), status("reconnecting"));
            it != received.end() && it + 1 != received.end() && *(it + 1) == flash_success)
            received.erase(it);
        const std::vector<std::string> expected = {
            greeting,
            R"({"type": "features", "content": ["flash_progress", "reasons"]})",
            connected_on(board.link()),
            status("flashed"),
            R"({"type": "state", "content": "running"})",
            input(3, 1),
            flash_success,
            status("connected"),
            status("flashed"),
        };
        EXPECT_EQ(received, expected) << what_happened();
        expect_sound_progress(progress);

        SCOPED_TRACE("status page");
        const std::string dom = dom_of("http://localhost:" + std::to_string(agent.port()) + "/");
        EXPECT_NE(dom.find("<dt>Origin</dt><dd><code>" + page_origin + "</code></dd>"),
                  std::string::npos)
            << dom;
        EXPECT_NE(dom.find("<dt>Port</dt><dd><code>" + board.link() + "</code></dd>"),
                  std::string::npos)
            << dom;
    }
}

// Pages the agent does not allow learn that they are refused, and why, from
// the close of their WebSocket, and get nothing else: a page from a file
// (origin "null") unless the agent was told so, and a page from elsewhere,
// neither itself nor through frames of its own whose origin is "null". What
// they send is not acted on.
TEST(Browser, PagesThatAreNotAllowedGetNothing) {
    PageServer server(test_pages());
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::string query =
        "?agent=" + std::to_string(agent.port()) + "&report=" + std::to_string(server.port());
    const auto what_happened = [&] {
        return "pages reported:\n" + server.transcript() + "agent log:\n" + agent.log();
    };
    const std::string refused =
        "4001 pages from this origin may not use the agent; its user can allow the origin with "
        "--allow-origin";
    {
        Browser from_file("file://" + url_encoded(SESSION_PAGE) + query + "&serial=auto_scan");
        EXPECT_TRUE(server.await_report("closed", refused, 60s)) << what_happened();
    }
    {
        // The browser takes the made-up name for a site of its own, served
        // by the test's server.
        const std::string site = "evil.example:" + std::to_string(server.port());
        Browser elsewhere("http://" + site + "/hostile.html" + query,
                          {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
        for (const char* who : {"top", "srcdoc", "data"}) {
            EXPECT_TRUE(server.await_report("closed", who + (" " + refused), 60s))
                << who << "\n"
                << what_happened();
        }
        EXPECT_TRUE(agent.wait_for_log("Refused a connection from origin http://" + site))
            << what_happened();
    }
    const auto reports = server.reports();
    EXPECT_FALSE(std::any_of(reports.begin(), reports.end(), [](const auto& report) {
        return report.kind == "received";
    })) << what_happened();
    // The check each page sent once its socket opened was never made.
    EXPECT_EQ(agent.log().find("No Arduino device found"), std::string::npos) << what_happened();
    // The frames' handshakes reached the agent and were turned away there.
    EXPECT_TRUE(agent.wait_for_log(
        "Refused a connection from origin null: pages opened from a file have it"))
        << what_happened();
}

// The reports of one kind, in order.
std::vector<std::string> reported(const PageServer& server, const std::string& kind) {
    std::vector<std::string> texts;
    for (const auto& report : server.reports()) {
        if (report.kind == kind) texts.push_back(report.text);
    }
    return texts;
}

// The JavaScript client's rules against an agent the page scripts itself:
// back-off, and how each request settles.
TEST(Browser, TheClientKeepsItsRules) {
    PageServer server(test_pages());
    Browser browser("http://localhost:" + std::to_string(server.port()) +
                    "/client_test.html?report=" + std::to_string(server.port()));
    ASSERT_TRUE(server.await_report("step", "units done", 60s))
        << server.transcript() << "browser log:\n"
        << browser.log();
    const auto units = reported(server, "unit");
    EXPECT_FALSE(units.empty());
    for (const auto& unit : units) EXPECT_EQ(unit.rfind("ok ", 0), 0u) << unit;
}

// The client against the agent and the board, in a real browser: a request
// made before the agent is up, each request settling on its outcome, the
// board model through check, loss, return and flash, a request given up, the
// closes that say why (an unknown firmware, a message too big), and the
// agent's going while it checks the board.
TEST(Browser, TheClientDrivesASessionAndSeesTheAgentGo) {
    PageServer server(test_pages());
    VboardProcess board{FIRMWARE_HEX};
    const int agent_port = quorvane::testing::free_port();
    Browser browser("http://localhost:" + std::to_string(server.port()) +
                    "/client_test.html?report=" + std::to_string(server.port()) + "&agent=" +
                    std::to_string(agent_port) + "&serial=" + url_encoded(board.link()));
    std::optional<AgentProcess> agent;
    const auto what_happened = [&] {
        return "page reported:\n" + server.transcript() + "agent log:\n" +
               (agent ? agent->log() : "(not started)") + "browser log:\n" + browser.log();
    };
    ASSERT_TRUE(server.await_report("step", "waiting for the agent", 60s)) << what_happened();
    agent.emplace(agent_port, std::vector<std::string>{"--debug"});
    ASSERT_TRUE(agent->wait_for_log("Quorvane Agent started on")) << agent->log();
    ASSERT_TRUE(server.await_report("step", "output sent", 60s)) << what_happened();
    EXPECT_EQ(board.await_reply("display", "ok |HELL0 42|", 10s), "ok |HELL0 42|");
    ASSERT_EQ(board.command("press 3"), "ok");
    ASSERT_TRUE(server.await_report("step", "unplug the board", 60s)) << what_happened();
    ASSERT_EQ(board.command("unplug"), "ok");
    ASSERT_TRUE(server.await_report("boardstate", "reconnecting", 30s)) << what_happened();
    ASSERT_EQ(board.command("plug").rfind("ok ", 0), 0u);
    ASSERT_TRUE(server.await_report("step", "checking", 120s)) << what_happened();
    agent->signal(SIGTERM);
    ASSERT_TRUE(server.await_report("step", "done", 60s)) << what_happened();

    const auto only = [&](const std::string& kind) {
        const auto texts = reported(server, kind);
        return texts.size() == 1 ? texts.front() : "(" + std::to_string(texts.size()) + " reports)";
    };
    EXPECT_NE(only("features").find("flash_progress reasons"), std::string::npos)
        << what_happened();
    EXPECT_EQ(only("check"), board.link() + " tm1638");
    EXPECT_EQ(only("run"), "null");  // the board was verified: no check before the start
    EXPECT_EQ(only("key"), "3 true");
    EXPECT_EQ(only("gave up"), "timeout");
    EXPECT_EQ(only("check again"), board.link());
    EXPECT_NE(only("flash").find("\"writing 100\""), std::string::npos) << what_happened();
    // A refused image fails with its fault in words, and the board runs on.
    EXPECT_EQ(only("reason").rfind("bad_image: ", 0), 0u) << what_happened();
    EXPECT_NE(only("reason").find("line 1"), std::string::npos) << what_happened();
    EXPECT_EQ(only("flash failed"), "flash_failed") << what_happened();
    EXPECT_EQ(only("unknown firmware"), "protocol 1008 unknown firmware: tm9999")
        << what_happened();
    EXPECT_EQ(only("too big").rfind("too_big 1009 features message too big: ", 0), 0u)
        << what_happened();
    EXPECT_EQ(only("second page"), "unverified restarted reopened ready") << what_happened();
    EXPECT_EQ(only("stopped").rfind("agent_lost ", 0), 0u) << what_happened();
    const std::vector<std::string> states = {
        "checking",     "ready",                  // the check made before the agent was up
        "checking",     "ready",                  // the check given up, answered late
        "checking",     "ready",                  // the next one
        "reconnecting", "ready",                  // unplugged and back
        "flashing",     "just_flashed", "ready",  // flashed and reopened
        "flashing",     "ready",                  // a refused image
        "flashing",     "no_board",               // a failed flash
        "checking",     "no_board",               // an unknown firmware, the connection closed
        "checking",     "ready",                  // taken back and checked
        "flashing",     "just_flashed",           // flashed, the reopen heard by a second page
        "no_board",                               // taken back from it
        "checking",     "no_board",               // the agent stopped
    };
    EXPECT_EQ(reported(server, "boardstate"), states) << what_happened();
    EXPECT_EQ(reported(server, "restarted"),
              (std::vector<std::string>{"reopened " + board.link(), "flashed " + board.link()}))
        << what_happened();
    const auto running = reported(server, "state");
    EXPECT_NE(std::find(running.begin(), running.end(), "running"), running.end())
        << what_happened();
    EXPECT_TRUE(reported(server, "error").empty()) << what_happened();
    EXPECT_EQ(only("handover"), "told") << what_happened();
}

// A refusal reaches the client as what it is, with its reason, in a real
// browser: a page from an origin the agent does not allow is accepted and
// closed at once with 4001, unlike a port where nothing answers.
TEST(Browser, TheClientTellsARefusalFromAnAbsentAgent) {
    PageServer server(test_pages());
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::string why =
        "pages from this origin may not use the agent; its user can allow the origin with "
        "--allow-origin";
    const int nothing_there = quorvane::testing::free_port();
    // The browser takes the made-up name for a site of its own, served by
    // the test's server.
    Browser browser("http://evil.example:" + std::to_string(server.port()) +
                        "/client_test.html?report=" + std::to_string(server.port()) + "&refused=" +
                        std::to_string(agent.port()) + "&absent=" + std::to_string(nothing_there),
                    {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
    ASSERT_TRUE(server.await_report("step", "done", 60s)) << server.transcript() << browser.log();
    const auto only = [&](const std::string& kind) {
        const auto texts = reported(server, kind);
        return texts.size() == 1 ? texts.front() : "(" + std::to_string(texts.size()) + " reports)";
    };
    EXPECT_EQ(only("connect"), "refused 4001 " + why);
    EXPECT_EQ(only("request"), "refused 4001 " + why);
    EXPECT_EQ(reported(server, "refused"),
              (std::vector<std::string>{"4001 " + why, "4001 " + why}));
    EXPECT_EQ(only("events"), "refused refused");  // never a retry
    EXPECT_TRUE(agent.wait_for_log("Refused a connection from origin http://evil.example"))
        << agent.log();
    EXPECT_EQ(only("absent"), "retry retry");
    EXPECT_TRUE(reported(server, "error").empty()) << server.transcript();
}

// The console as a user drives it: a port typed in, buttons clicked, a file
// chosen; what the page then shows. Any page can open it, so it takes the
// board from the frontend that has it only when its button is pressed.
TEST(Browser, TheConsoleChecksRunsAndFlashesTheBoard) {
    VboardProcess board{FIRMWARE_HEX};
    AgentProcess agent{{"--debug"}};
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    quorvane::testing::WsClient frontend(agent.port());
    ASSERT_EQ(frontend.receive(), greeting);
    frontend.send(R"({"type": "features", "content": ["handover"]})");
    ASSERT_EQ(frontend.receive(), R"({"type": "features", "content": ["handover"]})");
    const std::string url = "http://localhost:" + std::to_string(agent.port()) + "/console";
    Browser browser(url, {"--remote-debugging-port=0"});
    ASSERT_TRUE(eventually(
        [&] { return quorvane::testing::devtools_port(browser.log()).has_value(); }, 60s))
        << browser.log();
    std::unique_ptr<DevtoolsPage> page;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                page = std::make_unique<DevtoolsPage>(
                    *quorvane::testing::devtools_port(browser.log()), url);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        60s))
        << browser.log();

    const auto element = [](const std::string& id) {
        return "document.getElementById(" + nlohmann::json(id).dump() + ")";
    };
    const auto text = [&](const std::string& id) {
        // Empty while the page is still loading.
        return page->evaluate(element(id) + "?.textContent ?? ''").get<std::string>();
    };
    const auto what_happened = [&] {
        return "outcome: " + text("outcome") + "\nevents:\n" + text("events") + "\nmessages:\n" +
               text("messages") + "\nagent log:\n" + agent.log();
    };
    const auto shows = [&](const std::string& id, const std::string& wanted,
                           std::chrono::milliseconds timeout) {
        return eventually([&] { return text(id).find(wanted) != std::string::npos; }, timeout);
    };
    const auto click = [&](const std::string& id) { page->evaluate(element(id) + ".click()"); };

    // Loaded and waiting: it says what connecting does, and the frontend
    // that has the board is still served.
    ASSERT_TRUE(eventually([&] {
        return page->evaluate(element("check") + "?.disabled === true").get<bool>();
    })) << what_happened();
    EXPECT_EQ(text("agent-status"), "not connected");
    EXPECT_NE(text("take-board").find("takes the board from the page that has it"),
              std::string::npos)
        << text("take-board");
    frontend.send(R"({"type": "features", "content": ["handover"]})");
    EXPECT_EQ(frontend.receive(), R"({"type": "features", "content": ["handover"]})");

    click("connect");
    ASSERT_TRUE(shows("agent-status", "connected: version", 30s)) << what_happened();
    EXPECT_EQ(frontend.receive(), R"({"type": "handover", "content": "newer_frontend"})");
    // An empty text would blank the display while the field shows its
    // placeholder: Send waits for a text.
    const auto is_true = [&](const std::string& script) {
        return page->evaluate(script).get<bool>();
    };
    EXPECT_TRUE(is_true(element("send") + ".disabled")) << what_happened();
    EXPECT_FALSE(is_true(element("clear") + ".disabled")) << what_happened();
    // What the page offers for the client and the second firmware.
    EXPECT_TRUE(is_true(element("client-download") + ".hasAttribute('download')"));
    EXPECT_NE(text("firmware-help").find("bread"), std::string::npos);

    page->evaluate(element("port") + ".value = " + nlohmann::json(board.link()).dump());
    click("check");
    ASSERT_TRUE(shows("outcome", "Board on " + board.link() + " runs tm1638.", 30s))
        << what_happened();
    EXPECT_TRUE(shows("board-status", "ready: runs tm1638 (" + board.link() + ")", 10s))
        << text("board-status") << "\n"
        << what_happened();
    click("run");
    ASSERT_TRUE(shows("outcome", "The program was started.", 30s)) << what_happened();
    EXPECT_TRUE(shows("events", "state: running", 10s)) << what_happened();

    // Typed as a user types: the field's input event enables Send.
    page->evaluate(element("output") + ".value = 'HELLO 42'; " + element("output") +
                   ".dispatchEvent(new Event('input'))");
    click("send");
    EXPECT_EQ(board.await_reply("display", "ok |HELL0 42|", 10s), "ok |HELL0 42|");

    // The key strip lights a key while it is held, and only that one.
    const auto lit_keys = [&] {
        return page
            ->evaluate(
                "[...document.querySelectorAll('#keys .pressed')].map(k => k.textContent)"
                ".join(' ')")
            .get<std::string>();
    };
    ASSERT_EQ(board.command("press 3"), "ok");
    EXPECT_TRUE(shows("events", "key 3 pressed", 10s)) << what_happened();
    EXPECT_EQ(lit_keys(), "3");
    ASSERT_EQ(board.command("press 6"), "ok");
    EXPECT_TRUE(eventually([&] { return lit_keys() == "3 6"; }, 10s)) << lit_keys();
    ASSERT_EQ(board.command("release 3"), "ok");
    ASSERT_EQ(board.command("release 6"), "ok");
    EXPECT_TRUE(eventually([&] { return lit_keys().empty(); }, 10s)) << lit_keys();

    // The Board line follows the flash, never "ready" while it runs.
    click("flash");
    EXPECT_TRUE(shows("board-status", "flashing", 30s)) << text("board-status");
    ASSERT_TRUE(shows("outcome", "The board was flashed", 60s)) << what_happened();
    EXPECT_EQ(page->evaluate(element("flash-progress") + ".value").get<double>(), 100.0);
    EXPECT_TRUE(shows("board-status", "ready: runs tm1638", 30s)) << text("board-status");
    EXPECT_TRUE(shows("events", "the board restarted (flashed)", 10s)) << what_happened();

    // A chosen file that is no image: its kind, and the reason naming its fault.
    const TempDir files("quorvane-console");
    const auto bad_image = files / "não é imagem.hex";
    std::ofstream(bad_image) << "this is no image\n";
    page->choose_file("#hex-file", bad_image.string());
    click("flash");
    ASSERT_TRUE(shows("outcome", "Flashing failed: bad_image", 30s)) << what_happened();
    EXPECT_NE(text("outcome").find("line 1"), std::string::npos) << what_happened();
    EXPECT_TRUE(shows("board-status", "ready: runs tm1638", 10s)) << text("board-status");

    EXPECT_EQ(text("messages").find("blocked by the page's policy"), std::string::npos)
        << what_happened();
}

}  // namespace
