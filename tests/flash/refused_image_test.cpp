// The built agent refuses a bad image before avrdude or the board's port are
// touched.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "files.hpp"
#include "pty_board.hpp"
#include "scoped_env.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

using namespace quorvane::testing;

namespace {

// The hex text goes into the JSON as it stands, so a caller passes it already escaped: the raw
// literals hold a backslash and an n, which JSON parsing turns into a line break.
std::string accelerate_flash(const std::string& hex_json) {
    return R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
           R"("execution_mode": "accelerate", "hex": ")" +
           hex_json + "\"}";
}

// The whole reply is compared as text, so key order and spacing count. A firmware without an image
// is expected with the same kind as malformed hex.
std::string fail_because(const std::string& reason) {
    return R"({"type": "flash", "content": "fail", "reason": ")" + reason +
           R"(", "kind": "bad_image"})";
}

TEST(RefusedImage, FailsWithItsReasonWithoutAvrdudeAndTheBoardStaysAttached) {
    // Locals are destroyed in reverse order, so the directory and the variable naming it outlive
    // the agent.
    const TempDir record("quorvane-refused-image");
    // The agent takes the environment at its start.
    const ScopedEnv record_to("FAKE_AVRDUDE_RECORD", record.path().string());
    AgentProcess agent({"--debug"}, FAKE_AVRDUDE_DIR);
    PtyBoard board;
    WsClient client(agent.port());
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    ASSERT_EQ(client.receive(), greeting);
    client.send(R"({"type": "features", "content": ["reasons"]})");
    ASSERT_EQ(client.receive(), R"({"type": "features", "content": ["reasons"]})");
    client.send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" +
                board.path() + "\"}");
    ASSERT_EQ(board.read_until("v\n"), "v\n");
    board.write(version_1100);
    ASSERT_EQ(client.receive(), connected_on(board.path())) << agent.log();
    ASSERT_EQ(client.receive(), status("flashed"));

    // In the second case the end record's bytes sum to 0x01, so its checksum must be 0xFF. In the
    // third, 16 bytes from 0x7FF8 would run to 0x8007, while 32 KiB end at 0x7FFF; that record's
    // own checksum is right, so only the address can be refused.
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {accelerate_flash(R"(:00000001FF\n)"), fail_because("bad image: no data records")},
        {accelerate_flash(R"(:100000000C9434000C943E000C943E000C943E0082\r\n)"
                          R"(:00000001FE\r\n)"),
         fail_because("bad image: line 2: checksum mismatch (0xFE given, 0xFF expected)")},
        {accelerate_flash(R"(:100000000C9434000C943E000C943E000C943E0082\n)"
                          R"(:107FF800000102030405060708090A0B0C0D0E0F01\n:00000001FF\n)"),
         fail_because("bad image: line 2: address 0x8000 is outside the 32 KiB flash")},
        {accelerate_flash("anything at all"),
         fail_because("bad image: line 1: a record starts with ':', not 'a'")},
        // A firmware the agent knows, whose image is not shipped.
        {R"({"type": "flash", "content": {"model": "uno", "firmware": "bread"}})",
         fail_because("no image for firmware bread")},
    };
    for (const auto& c : cases) {
        client.send(c.request);
        EXPECT_EQ(client.receive(), c.reply) << c.request << "\n" << agent.log();
        // The record is shared by the cases: a file left by one would also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(record / "args")) << c.request;
        // The reader still relays the board, on the port it never closed:
        // no "reconnecting" or "connected" comes first.
        board.write("i7\n");
        EXPECT_EQ(client.receive(), input(3, 1)) << c.request;
    }

    // The same agent does start this avrdude for a good image.
    client.send(accelerate_flash(R"(:100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n)"));
    // Messages ahead of the flash reply are skipped. A receive that yields nothing ends the loop
    // too, and the empty optional then fails the comparison.
    std::optional<std::string> reply;
    while ((reply = client.receive()) && !reply->starts_with(R"({"type": "flash")")) {
    }
    EXPECT_EQ(reply, flash_success) << agent.log();
    // Gives the absence checks in the loop their meaning: this avrdude does leave a record when it
    // runs.
    EXPECT_TRUE(std::filesystem::exists(record / "args"));
}

}  // namespace
