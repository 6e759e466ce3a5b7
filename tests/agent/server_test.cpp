#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "agent_process.hpp"
#include "agent_reports.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

using namespace std::chrono_literals;
using quorvane::testing::AgentProcess;
using quorvane::testing::greeting;
using quorvane::testing::WsClient;

namespace {

const std::string disconnected = quorvane::testing::status("disconnected");
// A request with a visible reply that needs no board: the named port does
// not exist, so the agent answers "disconnected".
const std::string probe =
    R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "/nonexistent/tty"})";

// Four bytes a record, lines ending in CRLF, as JSON string content.
std::string full_image_in_short_records() {
    std::string hex;
    for (unsigned address = 0; address < 32 * 1024; address += 4) {
        char record[32];
        const unsigned sum = 4 + (address >> 8) + (address & 0xff);
        std::snprintf(record, sizeof record, ":04%04X0000000000%02X\\r\\n", address,
                      (0x100 - (sum & 0xff)) & 0xff);
        hex += record;
    }
    return hex + R"(:00000001FF\r\n)";
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
    }
    AgentProcess agent_{{"--debug"}};
};

TEST_F(ServerTest, GreetsOnBothLoopbackAddresses) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        WsClient client(agent_.port(), host);
        EXPECT_EQ(client.receive(), greeting) << host;
    }
}

TEST_F(ServerTest, UnknownTypesAreIgnoredInOrder) {
    WsClient client(agent_.port());
    ASSERT_EQ(client.receive(), greeting);
    client.send(R"({"type": "ping"})");
    client.send(R"({"type": 5, "content": null})");
    client.send(R"({"type": "Check", "content": {"firmware": "tm1638"}})");
    client.send(probe, /*binary=*/true);
    EXPECT_EQ(client.receive(), disconnected);
    EXPECT_TRUE(agent_.wait_for_log("DEBUG:quorvane:Unknown message type: ping\n"));
    EXPECT_TRUE(agent_.wait_for_log("DEBUG:quorvane:Unknown message type: 5\n"));
    EXPECT_TRUE(agent_.wait_for_log("DEBUG:quorvane:[FRONTEND] {\"type\": \"ping\"}\n"));
}

TEST_F(ServerTest, MalformedMessagesCloseOnlyTheirConnection) {
    const std::string deep(100000, '[');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"not json", false},
        {"[]", false},
        {R"({"content": "no type"})", false},
        {R"({"type": "output", "content": 5})", false},
        {R"({"type": "output"})", false},
        {R"({"type": "check"})", false},
        {R"({"type": "check", "content": {}})", false},
        {R"({"type": "check", "content": "tm1638"})", false},
        {R"({"type": "run", "content": "tm1638"})", false},
        {R"({"type": "flash", "content": {"firmware": "tm1638"}})", false},
        {R"({"type": "flash", "content": {"model": "uno"}})", false},
        {deep, false},
        {"\xff\xfe garbage", true},
        {std::string(5 * 1024 * 1024, ' '), false},
    };
    WsClient bystander(agent_.port());
    ASSERT_EQ(bystander.receive(), greeting);
    for (const auto& [text, binary] : cases) {
        WsClient client(agent_.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(text, binary);
        EXPECT_TRUE(client.closed_by_peer()) << text.substr(0, 60);
    }
    // Invalid UTF-8 in a text frame is refused by the WebSocket layer itself.
    {
        WsClient client(agent_.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(R"({"type": "output", "content": ")" + std::string("\xc3\x28") + "\"}");
        EXPECT_TRUE(client.closed_by_peer());
    }
    // The agent still serves, and the older connection is still open.
    WsClient next(agent_.port());
    EXPECT_EQ(next.receive(), greeting);
    next.send(probe);
    EXPECT_EQ(next.receive(), disconnected);
    bystander.send(R"({"type": "ping"})");
    EXPECT_FALSE(bystander.closed_by_peer(300ms));
}

TEST_F(ServerTest, MessagesWithinTheirTypesLimitAreHandled) {
    WsClient client(agent_.port());
    ASSERT_EQ(client.receive(), greeting);
    client.send(R"({"type": "output", "content": ")" + std::string(15 * 1024, 'A') + "\"}");
    // A frontend's own image filling the 32 KiB board in short records: about
    // 170 KiB of HEX text (a full image in the usual 16-byte records takes
    // about 90 KiB), well within a flash's limit. A valid image, so the board
    // is looked for; there is none, so the answer is "disconnected", after the
    // scan's list when the machine has ports.
    client.send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
                R"("execution_mode": "accelerate", "hex": ")" +
                full_image_in_short_records() + "\"}");
    auto reply = client.receive();
    if (reply && reply->starts_with(R"({"type": "serial_scan")")) reply = client.receive();
    EXPECT_EQ(reply, disconnected);
    client.send(probe);
    EXPECT_EQ(client.receive(), disconnected);
}

TEST_F(ServerTest, OverLongAndMalformedMessagesAreClosedWithTheirReason) {
    const std::string pad(9 * 1024, ' ');
    const struct {
        std::string text;
        int code;
        std::string reason;
    } cases[] = {
        {R"({"type": "output", "content": ")" + std::string(17 * 1024, 'A') + "\"}", 1009,
         "output message too big: 17441 bytes, at most 16384"},
        {R"({"type": "check", "content": {"firmware": "tm1638"}})" + pad, 1009,
         "check message too big"},
        {R"({"type": "ping")" + pad + "}", 1009, "ping message too big"},
        {std::string(300 * 1024, ' '), 1009, "message too big: over 256 KiB"},
        {std::string(5 * 1024 * 1024, ' '), 1009, "message too big: over 256 KiB"},
        {"not json", 1008, "message is not JSON"},
        {R"({"type": "check"})", 1008, "message lacks \"content\""},
    };
    for (const auto& c : cases) {
        WsClient client(agent_.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(c.text);
        ASSERT_TRUE(client.closed_by_peer()) << c.reason;
        const auto frame = client.peer_close_reason();
        EXPECT_EQ(frame.code, c.code) << c.reason;
        const std::string reason(frame.reason.data(), frame.reason.size());
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
        EXPECT_LE(reason.size(), 123u);
        EXPECT_TRUE(agent_.wait_for_log(c.reason)) << agent_.log();
    }
}

// Features are asked for per connection; the answer lists those the agent
// has. A connection that never asks gets the basic messages, byte for byte.
TEST_F(ServerTest, FeaturesAreOptInPerConnection) {
    WsClient asking(agent_.port());
    ASSERT_EQ(asking.receive(), greeting);
    asking.send(R"({"type": "features", "content": ["reasons", "teleport"]})");
    EXPECT_EQ(asking.receive(), R"({"type": "features", "content": ["reasons"]})");
    asking.send(probe);
    const auto reply = asking.receive();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(R"({"type": "arduino_status", "content": "disconnected", )"
                                   R"("reason": "could not open port /nonexistent/tty: )"))
        << *reply;

    WsClient plain(agent_.port());
    ASSERT_EQ(plain.receive(), greeting);
    plain.send(probe);
    EXPECT_EQ(plain.receive(), disconnected);
}

TEST_F(ServerTest, RepliesGoToTheNewestFrontend) {
    WsClient first(agent_.port());
    ASSERT_EQ(first.receive(), greeting);
    WsClient second(agent_.port());
    ASSERT_EQ(second.receive(), greeting);

    first.send(probe);  // asked on the older connection, answered on the current one
    EXPECT_EQ(second.receive(), disconnected);

    // An older tab closing leaves the current frontend alone.
    first.close();
    second.send(probe);
    EXPECT_EQ(second.receive(), disconnected);

    // The current one closing leaves no frontend until another connects.
    WsClient third(agent_.port());
    ASSERT_EQ(third.receive(), greeting);
    WsClient fourth(agent_.port());
    ASSERT_EQ(fourth.receive(), greeting);
    fourth.close();
    third.send(probe);
    EXPECT_EQ(third.receive(500ms), std::nullopt);
}

// A frontend that asked for handover hears once that a newer one took over;
// one that did not ask hears nothing, as ever.
TEST_F(ServerTest, OnlyAFrontendThatAskedIsToldOfItsHandover) {
    const std::string handover = R"({"type": "handover", "content": "newer_frontend"})";
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "did not ask");
        WsClient older(agent_.port());
        ASSERT_EQ(older.receive(), greeting);
        if (asked) {
            older.send(R"({"type": "features", "content": ["handover"]})");
            ASSERT_EQ(older.receive(), R"({"type": "features", "content": ["handover"]})");
        }
        WsClient newer(agent_.port());
        ASSERT_EQ(newer.receive(), greeting);
        if (asked) {
            EXPECT_EQ(older.receive(), handover);
        }
        // Its requests are still carried out, with the answers going to the
        // newer one; a third frontend is no news to it any more.
        older.send(probe);
        EXPECT_EQ(newer.receive(), disconnected);
        WsClient third(agent_.port());
        ASSERT_EQ(third.receive(), greeting);
        EXPECT_EQ(older.receive(500ms), std::nullopt);
        EXPECT_EQ(newer.receive(500ms), std::nullopt);
    }
}

TEST_F(ServerTest, PortInUseIsFatalWithItsReasonSecondToLast) {
    AgentProcess second({"--port", std::to_string(agent_.port())});
    const auto status = second.wait_exit();
    ASSERT_TRUE(status);
    // The launcher tells a taken port by this status, not by the words.
    EXPECT_EQ(*status, quorvane::EXIT_STATUS_ADDRESS_IN_USE);
    std::string log = second.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), '\n');
    log.pop_back();
    const auto last = log.rfind('\n');
    ASSERT_NE(last, std::string::npos) << log;
    const auto before = log.rfind('\n', last - 1);
    const std::string second_to_last =
        log.substr(before == std::string::npos ? 0 : before + 1,
                   last - (before == std::string::npos ? 0 : before + 1));
    EXPECT_NE(second_to_last.find("Address already in use"), std::string::npos) << log;
    EXPECT_EQ(log.substr(last + 1), "Quorvane Agent ended on an unhandled error.");
}

TEST_F(ServerTest, TerminationIsClean) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        AgentProcess other;
        ASSERT_TRUE(other.wait_for_log("Quorvane Agent started on"));
        WsClient client(other.port());
        ASSERT_EQ(client.receive(), greeting);
        other.signal(sig);
        EXPECT_EQ(other.wait_exit(), 0) << other.log();
    }
}

// The port logged is the port listened on: a number the resolver would wrap
// around ends the agent, and port 0 gets one port for both addresses.
TEST(ListeningPort, OutOfRangeIsFatalAndZeroIsOnePortForBoth) {
    for (const std::string port : {"65536", "99999", "123456789012"}) {
        AgentProcess agent({"--port", port});
        EXPECT_EQ(agent.wait_exit(), 1) << port;
        EXPECT_NE(agent.log().find("ListenError: cannot resolve localhost:" + port +
                                   ": port number out of range\n"
                                   "Quorvane Agent ended on an unhandled error.\n"),
                  std::string::npos)
            << agent.log();
    }

    AgentProcess agent({"--port", "0"});
    const std::string started = "Quorvane Agent started on localhost:";
    ASSERT_TRUE(agent.wait_for_log(started)) << agent.log();
    const std::string log = agent.log();
    const int port = std::stoi(log.substr(log.find(started) + started.size()));
    EXPECT_NE(port, 0);
    for (const char* host : {"127.0.0.1", "::1"}) {
        WsClient client(port, host);
        EXPECT_EQ(client.receive(), greeting) << host;
    }
}

}  // namespace
