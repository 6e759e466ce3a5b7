#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "origin_policy.hpp"
#include "refusal_log.hpp"

namespace quorvane {

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// How a refused page is told. A browser hides the HTTP answer to a refused
// WebSocket handshake from the page (it sees a failed connection, as if no
// agent ran), so a WebSocket request that carries an Origin is accepted
// and closed at once with this code and a one-line reason instead.
struct PageRefusal {
    CloseCode code;
    std::string reason;  // English, short, and nothing about the machine
};

// Why a request is turned away, as the HTTP answer it gets.
struct Refusal {
    boost::beast::http::status status;
    std::string body;  // one line of plain text
    // How long the answer is held back. A page elsewhere can make the
    // browser request the agent's pages in a loop; a browser opens only a
    // few connections to one host, so a slow answer slows the whole loop.
    std::chrono::milliseconds hold{0};
    // What a WebSocket request from a page is told instead; none: the HTTP
    // answer whatever asks.
    std::optional<PageRefusal> page = std::nullopt;
};

// What refused pages are told, by why.
inline constexpr std::string_view ORIGIN_REFUSED_REASON =
    "pages from this origin may not use the agent; its user can allow the origin with "
    "--allow-origin";
inline constexpr std::string_view HOST_REFUSED_REASON =
    "this host name is not served here; connect to localhost";
inline constexpr std::string_view OTHER_ACCOUNT_REASON =
    "this agent serves only the user who started it";
inline constexpr std::string_view PAGE_OF_OTHER_ACCOUNT_REASON =
    "this page is not served by the agent's user; that user can allow its origin with "
    "--allow-origin";

// Who serves the pages of a loopback port: `trusted` when it is the agent's
// own user or the machine, else `why` not, in words.
struct PageServer {
    bool trusted = false;
    std::string why;
    // Another account serves them, or one that cannot be told (rather than
    // nobody, or nobody known).
    bool other_account = false;
};
using PageServerLookup = std::function<PageServer(unsigned short port)>;

// The hold of a refused request for a page: a loop of them then costs the
// agent a few requests a second, not hundreds.
inline constexpr std::chrono::milliseconds REFUSED_PAGE_HOLD{500};

// Decides, before anything else is answered, whether a request may be served:
// its Host must name this machine and its Origin must be allowed; a request
// for one of the agent's own pages must also come from a top-level
// navigation, the page itself or a client that is no browser. A page from
// this machine must be served by the agent's user (see PageServer). Refused origins
// and hosts are logged (see RefusalLog) with how to allow an origin.
// Used by the io thread only.
class HttpGate {
  public:
    explicit HttpGate(OriginPolicy policy) : policy_(std::move(policy)) {}

    // `websocket`: the request asks for a WebSocket rather than a page.
    // `page_server` is asked about the port of a page from this machine.
    std::optional<Refusal> check(const HttpRequest& request, bool websocket,
                                 const PageServerLookup& page_server);
    const OriginPolicy& policy() const { return policy_; }
    // Once listening: pages the agent serves may use it (OriginPolicy).
    void allow_own_pages(unsigned short port) { policy_.allow_own_pages(port); }
    // Most recent first, for the status page.
    std::vector<RefusedRequest> recent_refusals() const { return refusals_.recent(); }

  private:
    // True when the refusal was logged in full, as the first of its kind.
    bool note_refusal(const std::string& what, const std::string& first_warning);

    OriginPolicy policy_;
    RefusalLog refusals_;
    // A refused page's origin is being noticed to the launcher, until a page
    // from an allowed origin connects.
    bool origin_noticed_ = false;
};

// Whether a browser's fetch metadata (Sec-Fetch-Site, -Mode, -Dest) allows
// answering a request for a page of the agent: a top-level navigation, a
// request from the agent's own pages, or a client that sends none (no
// browser, or one too old to say). Anything else is a page elsewhere making
// the agent work (an image, a script, a no-cors fetch, a frame).
bool fetch_metadata_allows_page(const HttpRequest& request);

}  // namespace quorvane
