// The status page of the built agent, spoken to in raw HTTP as a browser or
// a hostile page would: what it shows, and everything it refuses.

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <map>

#include "agent_process.hpp"
#include "http_handshake.hpp"
#include "loopback_listener.hpp"
#include "quorvane_version.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One answer from the agent, flattened so that tests can compare it field by field after the
// connection is gone. A header sent twice keeps only its last value, because send() assigns into
// the map.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed_after = false;  // the agent closed the connection after answering

    // Looks up the exact name, so callers must give it in lower case. An absent header reads as
    // "", the same as an empty one, so comparing with a non-empty text also checks that the header
    // is there.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One request as a test describes it, before send() turns it into HTTP. The defaults make it a GET
// of the root; the host has no default and goes into the Host header exactly as given.
struct Request {
    http::verb method = http::verb::get;
    std::string target = "/";
    std::string host;
    std::optional<std::string> origin;
    // Asks for a WebSocket, but with no key: a handshake the WebSocket
    // layer itself turns down.
    bool clumsy_upgrade = false;
    // What a browser says of where the request comes from: Sec-Fetch-Site,
    // -Mode and -Dest; none when empty.
    std::vector<std::string> fetch;
};

// Builds a request without Sec-Fetch headers, as a client that is no browser would send it;
// from_browser() adds them to the result.
Request request(http::verb method, std::string target, std::string host,
                std::optional<std::string> origin = std::nullopt, bool clumsy_upgrade = false) {
    return Request{method, std::move(target), std::move(host), std::move(origin), clumsy_upgrade,
                   {}};
}

// Works on its own copy and returns it, so it can wrap a request() call inside a table. It sets
// all three values together because send() reads three entries as soon as the list is not empty; a
// shorter list would throw there.
Request from_browser(Request r, std::string site, std::string mode, std::string dest) {
    r.fetch = {std::move(site), std::move(mode), std::move(dest)};
    return r;
}

Reply send(int port, const Request& r) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream.expires_after(10s);
    // 11 stands for HTTP/1.1, where a connection stays open unless one side says otherwise. No
    // Connection: close is asked for here, so a close seen afterwards is the agent's own choice.
    http::request<http::empty_body> request{r.method, r.target, 11};
    request.set(http::field::host, r.host);
    if (r.origin) request.set(http::field::origin, *r.origin);
    if (!r.fetch.empty()) {
        request.set("Sec-Fetch-Site", r.fetch.at(0));
        request.set("Sec-Fetch-Mode", r.fetch.at(1));
        request.set("Sec-Fetch-Dest", r.fetch.at(2));
    }
    if (r.clumsy_upgrade) {
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
    }
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body above 4 MiB (4194304 bytes) makes the read throw instead of filling memory.
    parser.body_limit(4 * 1024 * 1024);
    // An answer to HEAD announces the length of a body that never follows. Without this the parser
    // would go on waiting for those bytes and the read would end in an error.
    if (r.method == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    Reply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        // The detour through unsigned char matters: std::tolower is undefined for a negative char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    beast::error_code ec;
    char byte;
    // With the answer complete, one more read tells whether the connection ended: it returns when
    // the agent closes or sends something further. End of file and a reset both count as closed;
    // if a byte arrives, ec stays clear and closed_after is false.
    stream.socket().read_some(asio::buffer(&byte, 1), ec);
    reply.closed_after = ec == asio::error::eof || ec == asio::error::connection_reset;
    return reply;
}

// The port is pasted into the JSON text unescaped, so a quote or backslash in it must already be
// escaped by the caller. Angle brackets and slashes need no escape.
std::string check_on(const std::string& port) {
    return R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port +
           "\"}";
}

// GoogleTest builds a new fixture for each test, so each one has an agent of its own, with an
// empty log and no earlier refusals. The exact refusal count checked below depends on that.
class StatusPageServed : public ::testing::Test {
  protected:
    void SetUp() override {
        // Waits for the start message before the first request is sent. A failed assertion here
        // keeps the test body from running.
        ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
    }
    std::string port() const { return std::to_string(agent_.port()); }
    std::string host() const { return "localhost:" + port(); }
    // Fetches the page anew on every call, so polling it shows the agent's state as it changes.
    std::string page() const {
        return send(agent_.port(), request(http::verb::get, "/", host())).body;
    }

    AgentProcess agent_;
};

TEST_F(StatusPageServed, ShowsTheAgentAndEscapesWhatComesFromOutside) {
    // A port name that is also markup: it must come back from the page as text. The path does not
    // exist, so the check fails and the name lands in a warning.
    const std::string hostile = "/nonexistent/<script>x</script>";
    {
        WsClient client(agent_.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(check_on(hostile));
        // Receiving this reply means the check has been dealt with before the page is fetched.
        ASSERT_EQ(client.receive(), status("disconnected"));
    }
    // The log holds the name as it was sent; the escaping looked for below belongs to the page
    // alone.
    ASSERT_TRUE(agent_.wait_for_log("WARNING:quorvane:Could not connect to Arduino on " + hostile))
        << agent_.log();

    const Reply reply = send(agent_.port(), request(http::verb::get, "/", host()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.closed_after);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The header loops use the same test the other way round.
    EXPECT_EQ(reply.header("content-security-policy").rfind("default-src 'none';", 0), 0u)
        << reply.header("content-security-policy");
    // Without an Access-Control-Allow-Origin header a browser does not let a script of another
    // origin read the answer.
    for (const auto& [name, value] : reply.headers) {
        EXPECT_NE(name.rfind("access-control-", 0), 0u) << name << ": " << value;
    }

    const std::string& body = reply.body;
    EXPECT_NE(body.find("<small>" + std::string(quorvane::quorvane_version) + "</small>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<code>127.0.0.1:" + port() + "</code>"), std::string::npos) << body;
    EXPECT_NE(body.find("Could not connect to Arduino on /nonexistent/&lt;script&gt;x&lt;/"
                        "script&gt;"),
              std::string::npos)
        << body;
    // Searches the whole page, so this fails on any script tag at all, not just on the one from
    // the port name.
    EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    // The port was refused, so the board has none.
    EXPECT_NE(body.find("none chosen"), std::string::npos) << body;
}

TEST_F(StatusPageServed, NamesTheCurrentFrontendAndItsOrigin) {
    // Polls instead of looking once: the agent learns of a connection or its end at its own pace,
    // so the page may lag behind what the test just did.
    const auto shows = [&](const std::string& text) {
        return eventually([&] { return page().find(text) != std::string::npos; });
    };
    const std::string none_connected = "<dt>Connected</dt><dd class=\"no\">no</dd>";
    EXPECT_TRUE(shows(none_connected));
    {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> from_page(io);
        from_page.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                     static_cast<unsigned short>(agent_.port())));
        // Must stay open during the handshake: a localhost origin whose port nobody listens on is
        // refused.
        const LoopbackListener server;
        const std::string origin = server.origin();
        // Adds the Origin header that a browser would send; the WebSocket client sends none by
        // itself. The lambda holds origin by reference, so the string has to outlive the
        // handshake.
        from_page.set_option(websocket::stream_base::decorator(
            [&origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        from_page.handshake(host(), "/");
        EXPECT_TRUE(shows("<dt>Origin</dt><dd><code>" + origin + "</code>"));
        {
            // The newest connection is the current frontend.
            WsClient native(agent_.port());
            ASSERT_EQ(native.receive(), greeting);
            EXPECT_TRUE(shows("<dt>Origin</dt><dd>none "));
        }
        // The native client is gone but from_page is still in scope, and yet nothing is shown as
        // connected: the page does not fall back to the earlier connection.
        EXPECT_TRUE(shows(none_connected));
    }
}

TEST_F(StatusPageServed, AnswersOnlyAPlainReadOfTheRootAddressedToThisMachine) {
    const LoopbackListener server;
    const std::string local_page = server.origin();
    // Exactly two cases below send this origin, the GET and the preflight, and the page is
    // expected to count 2 at the end. Another case with this origin changes that number.
    const std::string foreign_page = "https://evil.example";
    using http::verb;
    // The table also fixes which refusal wins. A foreign host asking for /x gets 403 and not 404,
    // and OPTIONS gets 403 from a foreign page but 405 from a local one: who is asking is judged
    // before the path and the method.
    const struct {
        const char* what;
        Request sent;
        int status;
    } cases[] = {
        {"GET", request(verb::get, "/", host()), 200},
        {"GET by IPv6 address", request(verb::get, "/", "[::1]:" + port()), 200},
        {"GET with a query", request(verb::get, "/?again", "127.0.0.1:" + port()), 200},
        {"GET from a local page", request(verb::get, "/", host(), local_page), 200},
        {"HEAD", request(verb::head, "/", host()), 200},
        {"a foreign host", request(verb::get, "/", "evil.example:" + port()), 403},
        {"a foreign host, another path", request(verb::get, "/x", "evil.example"), 403},
        {"a foreign origin", request(verb::get, "/", host(), foreign_page), 403},
        {"a CORS preflight from a foreign page", request(verb::options, "/", host(), foreign_page),
         403},
        {"another path", request(verb::get, "/status", host()), 404},
        {"a file", request(verb::get, "/index.html", host()), 404},
        {"POST", request(verb::post, "/", host()), 405},
        {"PUT", request(verb::put, "/", host()), 405},
        {"DELETE", request(verb::delete_, "/", host()), 405},
        {"OPTIONS from a local page", request(verb::options, "/", host(), local_page), 405},
        // What a browser says of the request's source: only a page of its
        // own, or the page asking for itself, is worth the work.
        {"typed into the address bar",
         from_browser(request(verb::get, "/", host()), "none", "navigate", "document"), 200},
        {"a link followed from another site",
         from_browser(request(verb::get, "/", host()), "cross-site", "navigate", "document"), 200},
        {"the page itself",
         from_browser(request(verb::get, "/", host()), "same-origin", "cors", "empty"), 200},
        {"a no-cors fetch from another site",
         from_browser(request(verb::get, "/", host()), "cross-site", "no-cors", "empty"), 403},
        {"an image on another site",
         from_browser(request(verb::get, "/", host()), "cross-site", "no-cors", "image"), 403},
        {"a script of a page on another port",
         from_browser(request(verb::get, "/", host()), "same-site", "no-cors", "script"), 403},
        {"a frame on another site",
         from_browser(request(verb::get, "/", host()), "cross-site", "navigate", "iframe"), 403},
        {"another path, fetched from another site",
         from_browser(request(verb::get, "/x", host()), "cross-site", "no-cors", "empty"), 403},
    };
    for (const auto& c : cases) {
        const Reply reply = send(agent_.port(), c.sent);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_TRUE(reply.closed_after) << c.what;
        for (const auto& [name, value] : reply.headers) {
            EXPECT_NE(name.rfind("access-control-", 0), 0u) << c.what << ": " << name;
        }
        const bool is_page =
            reply.body.find("<title>Quorvane Agent status</title>") != std::string::npos;
        // The page's title must be there for a GET answered with 200 and must be missing
        // otherwise, so a refusal that still carried the page would fail here, whatever its
        // status.
        EXPECT_EQ(is_page, c.status == 200 && c.sent.method == verb::get) << c.what;
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD") << c.what;
        }
        if (c.sent.method == verb::head) {
            EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
            // The length announced is that of the page a GET would bring, hence well above zero.
            // If the header were missing, std::stoul would throw on the empty text and fail the
            // test.
            EXPECT_GT(std::stoul(reply.header("content-length")), 1000u);
            EXPECT_TRUE(reply.body.empty());
        }
    }
    const std::string log = agent_.log();
    // The host is quoted with its port, just as the request gave it. The other foreign host in the
    // table has no port and would not match.
    EXPECT_NE(log.find("Refused a request for host \"evil.example:" + port() + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Refused a connection from origin " + foreign_page), std::string::npos)
        << log;
    // The page lists whom it refused lately, and how often.
    EXPECT_NE(page().find("<code>origin " + foreign_page + "</code></td><td class=\"num\">2</td>"),
              std::string::npos)
        << page();
}

TEST_F(StatusPageServed, WebSocketHandshakesGoOnAsBefore) {
    // A page is served first, to show that answering plain HTTP does not get in the way of the
    // handshakes that follow.
    ASSERT_EQ(send(agent_.port(), request(http::verb::get, "/", host())).status, 200);
    const Handshake upgrade = handshake(agent_.port(), host(), std::nullopt);
    EXPECT_EQ(upgrade.status, 101);
    EXPECT_EQ(upgrade.message, greeting);
    const LoopbackListener server;
    const Handshake from_page = handshake(agent_.port(), host(), server.origin("127.0.0.1"));
    EXPECT_EQ(from_page.status, 101);
    EXPECT_EQ(from_page.message, greeting);

    // What asks for a WebSocket without the means still gets the WebSocket
    // layer's answer, not the page.
    const Reply clumsy =
        send(agent_.port(), request(http::verb::get, "/", host(), std::nullopt, true));
    EXPECT_EQ(clumsy.status, 400);
    EXPECT_EQ(clumsy.body.find("<html"), std::string::npos) << clumsy.body;
}

// The test console: a fixed set of files under a policy that lets the page
// run only the agent's own scripts and styles, and be framed by no one.
TEST_F(StatusPageServed, ServesTheConsoleFilesOnlyAndUnderAStrictPolicy) {
    using http::verb;
    // Targets go out exactly as written. A browser would resolve "/console/../firmware" before
    // sending it, so only a raw client like send() can put the dots, plain or encoded, in front of
    // the agent. The content type is left empty for refusals, where it is not compared.
    const struct {
        const char* what;
        Request sent;
        int status;
        const char* content_type;  // of a 200
    } cases[] = {
        {"the console", request(verb::get, "/console", host()), 200, "text/html; charset=utf-8"},
        {"its script", request(verb::get, "/console/console.js", host()), 200,
         "text/javascript; charset=utf-8"},
        {"its style", request(verb::get, "/console/console.css", host()), 200,
         "text/css; charset=utf-8"},
        {"the client", request(verb::get, "/console/quorvane.js", host()), 200,
         "text/javascript; charset=utf-8"},
        {"the client, for the page itself",
         from_browser(request(verb::get, "/console/quorvane.js", host()), "same-origin", "cors",
                      "script"),
         200, "text/javascript; charset=utf-8"},
        {"the console with a query", request(verb::get, "/console?port=x", host()), 200,
         "text/html; charset=utf-8"},
        {"a file's own name", request(verb::get, "/console/console.html", host()), 404, ""},
        {"a directory", request(verb::get, "/console/", host()), 404, ""},
        {"a way out", request(verb::get, "/console/../firmware/tm1638/main.hex", host()), 404, ""},
        {"a way out, encoded", request(verb::get, "/console/%2e%2e/firmware", host()), 404, ""},
        {"POST", request(verb::post, "/console", host()), 405, ""},
        {"a foreign origin", request(verb::get, "/console", host(), "https://evil.example"), 403,
         ""},
        {"the client as a script of another site",
         from_browser(request(verb::get, "/console/quorvane.js", host()), "cross-site", "no-cors",
                      "script"),
         403, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = send(agent_.port(), c.sent);
        EXPECT_EQ(reply.status, c.status) << c.what;
        for (const auto& [name, value] : reply.headers) {
            EXPECT_NE(name.rfind("access-control-", 0), 0u) << c.what << ": " << name;
        }
        // Refusals are checked only for their status and for the absence of CORS headers; what
        // follows applies to served files.
        if (c.status != 200) continue;
        EXPECT_EQ(reply.header("content-type"), c.content_type) << c.what;
        EXPECT_FALSE(reply.body.empty()) << c.what;
        EXPECT_EQ(reply.header("x-frame-options"), "DENY") << c.what;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.what;
        EXPECT_EQ(reply.header("cache-control"), "no-store") << c.what;
        const std::string policy = reply.header("content-security-policy");
        // Each directive is searched for by itself, so their order is free and the policy may hold
        // others too.
        for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                      "frame-ancestors 'none'"}) {
            EXPECT_NE(policy.find(directive), std::string::npos) << c.what << ": " << policy;
        }
        // One search covers both 'unsafe-inline' and 'unsafe-eval', either of which would undo the
        // strictness checked above.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.what << ": " << policy;
    }

    // Every script of the page is a file of the agent's; none is inline.
    const std::string console = send(agent_.port(), request(verb::get, "/console", host())).body;
    // Also makes sure that the loop below has at least one tag to look at; on a page without
    // scripts it would pass unseen.
    EXPECT_NE(console.find("<script type=\"module\" src=\"/console/console.js\"></script>"),
              std::string::npos)
        << console;
    // Visits each script tag, stepping one character past the last match to find the next. Only
    // the text from "<script" up to the first ">" is examined, so the src has to be in the opening
    // tag itself. Were the ">" missing, substr would simply take the rest of the page.
    for (auto at = console.find("<script"); at != std::string::npos;
         at = console.find("<script", at + 1)) {
        EXPECT_NE(console.substr(at, console.find('>', at) - at).find(" src=\"/console/"),
                  std::string::npos)
            << console.substr(at, 80);
    }
    // The policy's style-src 'self' makes a browser ignore style attributes, so one on the page
    // would have no effect.
    EXPECT_EQ(console.find(" style="), std::string::npos);
    EXPECT_NE(page().find("<a href=\"/console\">"), std::string::npos)
        << "the status page links to the console";
}

}  // namespace
