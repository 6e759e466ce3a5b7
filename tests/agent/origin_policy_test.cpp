#include <gtest/gtest.h>

#include "origin_policy.hpp"

using namespace quorvane;

namespace {

TEST(OriginPolicy, LocalPagesAndNativeClientsOnlyByDefault) {
    const OriginPolicy policy({}, "localhost");
    const struct {
        std::optional<std::string_view> origin;
        bool allowed;
    } cases[] = {
        {std::nullopt, true},
        // Any page can make a frame of its own with this origin.
        {"null", false},
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:3000", true},
        {"HTTP://LocalHost:80", true},
        {"https://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.nip.io", false},
        {"file://", false},
        {"ws://localhost", false},
        {"", false},
        {"http://", false},
        // Only scheme://host[:port]: whatever else a parser might skip over.
        {"http://localhost:1@evil.example", false},
        {"http://user@localhost", false},
        {"http://localhost/", false},
        {"http://localhost/evil", false},
        {"http://localhost?evil", false},
        {"http://localhost#evil", false},
        {"http://localhost:", false},
        {"http://localhost:80x", false},
        {"http://localhost:123456", false},
        {" http://localhost", false},
        {"http://localhost\n", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.allows_origin(c.origin), c.allowed) << c.origin.value_or("(absent)");
    }
}

TEST(OriginPolicy, ExtraOriginsMatchSchemeHostAndPort) {
    const OriginPolicy policy({"https://App.example.org/", "http://lab.example:8080"}, "localhost");
    EXPECT_TRUE(policy.allows_origin("https://app.example.org"));
    EXPECT_FALSE(policy.allows_origin("http://app.example.org"));
    EXPECT_FALSE(policy.allows_origin("https://app.example.org:444"));
    EXPECT_TRUE(policy.allows_origin("http://lab.example:8080"));
    EXPECT_FALSE(policy.allows_origin("http://lab.example"));
    EXPECT_FALSE(policy.allows_origin("https://evil.example"));

    EXPECT_TRUE(OriginPolicy({"*"}, "localhost").allows_origin("https://evil.example"));
}

TEST(OriginPolicy, FilesAndMalformedEntries) {
    const OriginPolicy files({"null", "https://ok.example/", "https://a@b.example", "nonsense"},
                             "localhost");
    EXPECT_TRUE(files.allows_origin("null"));
    EXPECT_TRUE(files.allows_origin("https://ok.example"));
    EXPECT_FALSE(files.allows_origin("https://b.example"));
    EXPECT_EQ(files.ignored_origins(),
              (std::vector<std::string>{"https://a@b.example", "nonsense"}));

    // Every origin means every origin a browser can send, not every text.
    const OriginPolicy all({"*"}, "localhost");
    EXPECT_TRUE(all.allows_origin("null"));
    EXPECT_FALSE(all.allows_origin("http://localhost:1@evil.example"));
}

TEST(OriginPolicy, HostMustBeLoopbackOrTheListeningHost) {
    const OriginPolicy policy({"*"}, "Board-PC.local");
    for (const char* host : {"localhost", "localhost:8765", "127.0.0.1", "127.0.0.1:9", "[::1]",
                             "[::1]:8765", "LOCALHOST:8765", "board-pc.local:8765", "::1"}) {
        EXPECT_TRUE(policy.allows_host(host)) << host;
    }
    for (const char* host :
         {"", "evil.example:8765", "evil.example", "localhost.evil.example", "127.0.0.2",
          "[::2]:8765", "[::1", "localhost:1@evil.example", "localhost/x", "localhost:"}) {
        EXPECT_FALSE(policy.allows_host(host)) << host;
    }
}

// The agent's own pages come from whatever host it listens on, at its port.
TEST(OriginPolicy, OwnPagesAtTheListeningHostAndPort) {
    const struct {
        const char* listen_host;
        unsigned short port;
        const char* origin;
        bool allowed;
    } cases[] = {
        {"Board-PC.local", 8765, "http://board-pc.local:8765", true},
        {"Board-PC.local", 8765, "http://board-pc.local:8766", false},
        {"Board-PC.local", 8765, "https://board-pc.local:8765", false},
        {"Board-PC.local", 8765, "http://board-pc.local", false},
        {"Board-PC.local", 8765, "http://other.local:8765", false},
        {"192.168.1.5", 80, "http://192.168.1.5", true},
        {"fd00::5", 8765, "http://[fd00::5]:8765", true},
    };
    for (const auto& c : cases) {
        OriginPolicy policy({}, c.listen_host);
        EXPECT_FALSE(policy.allows_origin(c.origin)) << c.origin << " before listening";
        policy.allow_own_pages(c.port);
        EXPECT_EQ(policy.allows_origin(c.origin), c.allowed) << c.origin;
    }
}

TEST(OriginPolicy, OriginListsSplitOnBlanksAndCommas) {
    EXPECT_EQ(
        split_origin_list(" https://a.example, http://b.example:8080\thttps://c "),
        (std::vector<std::string>{"https://a.example", "http://b.example:8080", "https://c"}));
    EXPECT_TRUE(split_origin_list(" , ").empty());
}

}  // namespace
