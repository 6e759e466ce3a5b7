#include <gtest/gtest.h>

#include "origin_policy.hpp"

using namespace quorvane;

namespace {

using Kind = OriginPolicy::Decision::Kind;

bool allows(const OriginPolicy& policy, std::optional<std::string_view> origin) {
    return policy.check_origin(origin).kind == Kind::allowed;
}

// A page from this machine is allowed only once the port it came from is
// found to be served by the user's own program: the policy names that port.
TEST(OriginPolicy, LocalPagesAreJudgedByTheirPortAndNativeClientsAreAllowed) {
    const OriginPolicy policy({}, "localhost");
    constexpr int allowed = -1, refused = 0;
    const struct {
        std::optional<std::string_view> origin;
        int outcome;  // allowed, refused, or the port whose server decides
    } cases[] = {
        {std::nullopt, allowed},
        // Any page can make a frame of its own with this origin.
        {"null", refused},
        {"http://localhost", 80},
        {"https://localhost", 443},
        {"http://localhost:5173", 5173},
        {"https://127.0.0.1:8443", 8443},
        {"http://[::1]:3000", 3000},
        {"HTTP://LocalHost:80", 80},
        {"http://localhost:0", refused},
        {"http://localhost:65536", refused},
        {"https://evil.example", refused},
        {"http://localhost.evil.example", refused},
        {"http://127.0.0.1.nip.io", refused},
        {"file://", refused},
        {"ws://localhost", refused},
        {"", refused},
        {"http://", refused},
        // Only scheme://host[:port]: whatever else a parser might skip over.
        {"http://localhost:1@evil.example", refused},
        {"http://user@localhost", refused},
        {"http://localhost/", refused},
        {"http://localhost/evil", refused},
        {"http://localhost?evil", refused},
        {"http://localhost#evil", refused},
        {"http://localhost:", refused},
        {"http://localhost:80x", refused},
        {"http://localhost:123456", refused},
        {" http://localhost", refused},
        {"http://localhost\n", refused},
        {"http://[::1", refused},
        {"http://[::1]x", refused},
    };
    for (const auto& c : cases) {
        const auto decision = policy.check_origin(c.origin);
        const int outcome = decision.kind == Kind::allowed   ? allowed
                            : decision.kind == Kind::refused ? refused
                                                             : decision.port;
        EXPECT_EQ(outcome, c.outcome) << c.origin.value_or("(absent)");
    }
    // Allowed by name, a local page needs no look at its server.
    EXPECT_TRUE(
        allows(OriginPolicy({"http://localhost:5173"}, "localhost"), "http://localhost:5173"));
}

TEST(OriginPolicy, ExtraOriginsMatchSchemeHostAndPort) {
    const OriginPolicy policy({"https://App.example.org/", "http://lab.example:8080"}, "localhost");
    EXPECT_TRUE(allows(policy, "https://app.example.org"));
    EXPECT_FALSE(allows(policy, "http://app.example.org"));
    EXPECT_FALSE(allows(policy, "https://app.example.org:444"));
    EXPECT_TRUE(allows(policy, "http://lab.example:8080"));
    EXPECT_FALSE(allows(policy, "http://lab.example"));
    EXPECT_FALSE(allows(policy, "https://evil.example"));

    EXPECT_TRUE(allows(OriginPolicy({"*"}, "localhost"), "https://evil.example"));
}

TEST(OriginPolicy, FilesAndMalformedEntries) {
    const OriginPolicy files({"null", "https://ok.example/", "https://a@b.example", "nonsense"},
                             "localhost");
    EXPECT_TRUE(allows(files, "null"));
    EXPECT_TRUE(allows(files, "https://ok.example"));
    EXPECT_FALSE(allows(files, "https://b.example"));
    EXPECT_EQ(files.ignored_origins(),
              (std::vector<std::string>{"https://a@b.example", "nonsense"}));

    // Every origin means every origin a browser can send, not every text.
    const OriginPolicy all({"*"}, "localhost");
    EXPECT_TRUE(allows(all, "null"));
    EXPECT_FALSE(allows(all, "http://localhost:1@evil.example"));
}

TEST(OriginPolicy, HostMustBeLoopbackOrTheListeningHost) {
    // The "*" is there to show that it has no effect on hosts: evil.example is refused below all
    // the same.
    const OriginPolicy policy({"*"}, "Board-PC.local");
    // Case doesn't matter, the port is optional and may be any number, and ::1 is accepted with or
    // without brackets.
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
        EXPECT_FALSE(allows(policy, c.origin)) << c.origin << " before listening";
        policy.allow_own_pages(c.port);
        EXPECT_EQ(allows(policy, c.origin), c.allowed) << c.origin;
    }
}

TEST(OriginPolicy, OriginListsSplitOnBlanksAndCommas) {
    // Blanks, tabs and commas separate alike, and a run of them counts as one, so no empty entries
    // appear between, before or after the origins.
    EXPECT_EQ(
        split_origin_list(" https://a.example, http://b.example:8080\thttps://c "),
        (std::vector<std::string>{"https://a.example", "http://b.example:8080", "https://c"}));
    EXPECT_TRUE(split_origin_list(" , ").empty());
}

}  // namespace
