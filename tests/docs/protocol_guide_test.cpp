// Every example exchange of docs/protocol.md, replayed against the built
// agent, a virtual board running the built firmware and the real avrdude,
// so the guide cannot drift from the program. Messages are compared as
// exact wire text; in the examples /dev/ttyACM0 stands for the virtual
// board's port, and "..." in a received line for any text (exchange.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "agent_process.hpp"
#include "exchange.hpp"
#include "files.hpp"
#include "vboard_process.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {

// How a failing example is named in GoogleTest's output.
void PrintTo(const Exchange& exchange, std::ostream* out) {
    *out << exchange.name << " (docs/protocol.md line " << exchange.line << ")";
}

}  // namespace quorvane::testing

namespace {

using namespace std::chrono_literals;
using namespace quorvane::testing;

constexpr std::string_view example_port = "/dev/ttyACM0";
// The longest wait between two messages: a board lost for good is given up
// after about 10 s.
constexpr auto message_timeout = 20s;

// Read and parsed once, then shared by the replayed tests and the check of their names. An
// unreadable guide counts as empty text and so gives no exchanges, which AreThereEachNamedOnce
// reports.
const std::vector<Exchange>& guide_exchanges() {
    static const std::vector<Exchange> all = exchanges_in(read_file(PROTOCOL_GUIDE).value_or(""));
    return all;
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A frontend of the exchange, with the message it has received but not yet
// weighed.
struct GuideFrontend {
    GuideFrontend(int port, const std::optional<std::string>& origin)
        : client(port, "127.0.0.1", std::chrono::seconds(10), origin) {}
    WsClient client;
    std::optional<std::string> unread;

    // Waits for a message only when none is held, so repeated calls give the same one until take()
    // removes it. When nothing came, nothing is held, and the next call waits anew.
    std::optional<std::string> peek() {
        if (!unread) unread = client.receive(message_timeout);
        return unread;
    }
    // Goes through peek(), so a message that an optional step left unread comes before anything
    // newer.
    std::optional<std::string> take() {
        std::optional<std::string> message = peek();
        unread.reset();
        return message;
    }
};

// GoogleTest builds the fixture anew for each example, so every exchange has its own board, agent
// and set of frontends, and no state carries over from one to the next.
class ProtocolGuide : public ::testing::TestWithParam<Exchange> {
  protected:
    // Runs while the members still live, so the board can still be asked for its state.
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "vboard: " << board_.command("status") << "\nagent log:\n" << agent_.log();
        }
    }

    std::string with_port(const std::string& text) const {
        return replace_all(text, example_port, board_.link());
    }

    // Null, with a failure recorded, when no frontend of that name is connected; callers must
    // check before use. The unnamed frontend has the empty name as its key.
    GuideFrontend* frontend(const std::string& name, int line) {
        const auto found = frontends_.find(name);
        if (found != frontends_.end()) return found->second.get();
        ADD_FAILURE() << "line " << line << ": frontend \"" << name << "\" is not connected";
        return nullptr;
    }

    // Takes no message: what the agent sends to a new frontend is left for the example's own lines
    // to expect. A frontend already held under the name is replaced.
    void connect(const std::string& name, const std::optional<std::string>& origin = {}) {
        frontends_[name] = std::make_unique<GuideFrontend>(agent_.port(), origin);
    }

    // Carries out the words of a "~" line. Each form must match the whole text, and words that fit
    // none are a failure, so a misspelt action cannot pass unnoticed.
    void act(const Step& step) {
        static const std::regex connects("([a-z0-9_]+) connects(?: from (.+))?");
        static const std::regex disconnects("([a-z0-9_]+) disconnects");
        static const std::regex key("(press|release) key ([0-7])");
        static const std::regex display("the display shows \"(.*)\"");
        std::smatch m;
        if (std::regex_match(step.text, m, connects)) {
            connect(m[1], m[2].matched ? std::optional(m[2].str()) : std::nullopt);
        } else if (step.text == "the agent stops") {
            agent_.signal(SIGTERM);
        } else if (std::regex_match(step.text, m, disconnects)) {
            // Once erased, the name is unknown to frontend(), so a later line that uses it fails
            // unless the frontend connects again.
            if (GuideFrontend* f = frontend(m[1], step.line)) f->client.close();
            frontends_.erase(m[1]);
        } else if (std::regex_match(step.text, m, key)) {
            // "press key 3" in the guide becomes the board's command "press 3".
            EXPECT_EQ(board_.command(m[1].str() + " " + m[2].str()), "ok") << step.line;
        } else if (step.text == "unplug the board") {
            EXPECT_EQ(board_.command("unplug"), "ok") << step.line;
        } else if (step.text == "plug the board back in") {
            // Only the start is compared, because more text follows the "ok " in this reply.
            EXPECT_EQ(board_.command("plug").rfind("ok ", 0), 0u) << step.line;
        } else if (std::regex_match(step.text, m, display)) {
            std::string shown = m[1];
            // The guide may leave out trailing blanks: "HI" is padded to eight places and expected
            // as "ok |HI      |". The max keeps a longer text whole, where a plain resize to 8
            // would cut it.
            shown.resize(std::max<std::size_t>(shown.size(), 8), ' ');
            const std::string want = "ok |" + shown + "|";
            EXPECT_EQ(board_.await_reply("display", want, 10s), want) << "line " << step.line;
        } else {
            ADD_FAILURE() << "line " << step.line << ": no such action: " << step.text;
        }
    }

    // Runs the steps; an optional step weighs what arrives against the step
    // after it first, so that the message that must come is never taken
    // for an optional one.
    void replay(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // Lives until the end of this pass of the loop, so a failure in any helper called for
            // the step also names its line in the guide.
            SCOPED_TRACE("docs/protocol.md line " + std::to_string(step.line));
            if (step.kind == Step::action) {
                act(step);
                continue;
            }
            GuideFrontend* f = frontend(step.frontend, step.line);
            if (!f) return;
            const std::string text = with_port(step.text);
            if (step.kind == Step::send) {
                f->client.send(text);
            } else if (step.kind == Step::receive) {
                // A message of the wrong text is used up too, and the replay goes on with the next
                // step.
                const std::optional<std::string> got = f->take();
                EXPECT_TRUE(got && matches(text, *got))
                    << "expected " << text << "\n     got " << got.value_or("(nothing)");
            } else if (step.kind == Step::close) {
                // No message first, then the close frame.
                const std::optional<std::string> got = f->take();
                // An empty take() shows only that no message came; the code and the reason show
                // that the expected close did.
                const auto closed = f->client.peer_close_reason();
                const std::string reason(closed.reason.data(), closed.reason.size());
                EXPECT_TRUE(!got && closed.code == step.code && matches(text, reason))
                    << "expected close " << step.code << " \"" << text << "\"\n     got "
                    << (got ? *got
                            : "close " + std::to_string(closed.code) + " \"" + reason + "\"");
            } else {
                const std::optional<std::string> got = f->peek();
                // There is a next step: an optional line that leads to no "<" line is an error of
                // the exchange, and exchanges with errors are not replayed.
                const Step& then = steps[i + 1];
                // The message stays unread for the next step. Nothing received also moves on,
                // which lets an optional line lead to a close.
                if (!got || (then.kind == Step::receive && matches(with_port(then.text), *got))) {
                    continue;
                }
                if (!matches(text, *got)) continue;
                f->take();
                // Cancels the loop's ++i, so the same step weighs the next message too, until one
                // does not match, belongs to the next step or does not come.
                if (step.kind == Step::any_number) --i;
            }
            if (HasFatalFailure()) return;
        }
    }

    VboardProcess board_{FIRMWARE_HEX};
    AgentProcess agent_{{"--debug"}};
    std::map<std::string, std::unique_ptr<GuideFrontend>> frontends_;
};

TEST_P(ProtocolGuide, ExampleHoldsAgainstTheAgent) {
    const Exchange& exchange = GetParam();
    // Each error is reported before the assertion below ends the test, so one run shows them all.
    for (const std::string& error : exchange.errors) ADD_FAILURE() << error;
    ASSERT_TRUE(exchange.errors.empty());
    ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
    // Actions are left out because their frontend is always empty. An exchange whose messages all
    // name a frontend starts with no connection.
    const bool greeted_first =
        std::any_of(exchange.steps.begin(), exchange.steps.end(),
                    [](const Step& s) { return s.kind != Step::action && s.frontend.empty(); });
    if (greeted_first) {
        connect("");
        // Taken here so that the example's first "<" line meets what comes after the greeting.
        ASSERT_EQ(frontends_[""]->take(), greeting);
    }
    replay(exchange.steps);
}

// GoogleTest takes only letters, digits and underscores in a test name: "key-press 2" becomes
// "key_press_2". Names that differ only in punctuation would therefore clash here. An exchange
// without a name goes by its line, as in "line_12".
std::string test_name(const ::testing::TestParamInfo<Exchange>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name.empty() ? "line_" + std::to_string(info.param.line) : name;
}

INSTANTIATE_TEST_SUITE_P(Guide, ProtocolGuide, ::testing::ValuesIn(guide_exchanges()), test_name);

// A guide whose examples vanished, or whose names clash, would test nothing.
TEST(ProtocolGuideExamples, AreThereEachNamedOnce) {
    ASSERT_FALSE(guide_exchanges().empty()) << "no exchanges in " << PROTOCOL_GUIDE;
    std::set<std::string> names;
    for (const Exchange& exchange : guide_exchanges()) {
        EXPECT_TRUE(names.insert(exchange.name).second) << exchange.name;
    }
}

// Tests the parser and the patterns on fixed text, since a fault there could make the replayed
// examples pass or fail wrongly.
TEST(ExchangeFormat, StepsOptionalRunsAndPatterns) {
    const auto parsed = exchanges_in(
        "text\n```exchange one\n> {\"a\": 1}\n# a comment\n\n<? {\"b\": ...}\n< {\"c\": 3}\n"
        "~ press key 3\nold< {\"d\": 4}\nold<? {}\nold< close 4001 \"why: ...\"\n```\n"
        "```json\n> not an exchange\n```\n"
        "```exchange two\n<* {}\n> {}\nnonsense\n```\n");
    // Two, not three: the json block between them is no exchange. An assertion, as the lines below
    // index into the result.
    ASSERT_EQ(parsed.size(), 2u);
    const auto& one = parsed[0];
    EXPECT_EQ(one.name, "one");
    EXPECT_TRUE(one.errors.empty());
    ASSERT_EQ(one.steps.size(), 7u);
    EXPECT_EQ(one.steps[1].kind, Step::maybe);
    EXPECT_EQ(one.steps[1].line, 6);
    EXPECT_EQ(one.steps[3].kind, Step::action);
    EXPECT_EQ(one.steps[3].text, "press key 3");
    EXPECT_EQ(one.steps[4].frontend, "old");
    // A close, which an optional line may lead to.
    EXPECT_EQ(one.steps[6].kind, Step::close);
    EXPECT_EQ(one.steps[6].code, 4001);
    EXPECT_EQ(one.steps[6].text, "why: ...");
    // An optional line that leads to a send, and a line of no form.
    EXPECT_EQ(parsed[1].errors.size(), 2u);

    EXPECT_TRUE(matches(R"({"percent": ...})", R"({"percent": 42})"));
    EXPECT_TRUE(matches("a...b...c", "aXbYbZc"));
    // The text after the last "..." is tied to the end, so a "b" further forward is not enough.
    EXPECT_FALSE(matches("a...b", "ab-c"));
    EXPECT_FALSE(matches("exact", "exactly"));
}

}  // namespace
