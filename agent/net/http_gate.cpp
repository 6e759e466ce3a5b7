#include "http_gate.hpp"

#include "agent_reports.hpp"
#include "logging.hpp"

namespace quorvane {

namespace http = boost::beast::http;

namespace {

std::string origin_warning(const std::string& origin) {
    if (origin == "null") {
        return "Refused a connection from origin null: pages opened from a file have it, and so "
               "does any frame a page makes sandboxed or from a data: URL. If your frontend is "
               "a local file, start the agent with --allow-origin null or add null to " +
               std::string(allowed_origins_variable);
    }
    // The policy refuses an origin that does not parse even when all are allowed, so this text
    // does not suggest the option, which could not help.
    if (!parse_origin(origin)) {
        return "Refused a connection from origin " + origin +
               ": a browser sends an origin as scheme://host[:port] and nothing else";
    }
    return "Refused a connection from origin " + origin +
           ": to allow it, start the agent with --allow-origin " + origin + " or add it to " +
           allowed_origins_variable;
}

// A page of this machine that another account (or nobody known) serves.
std::string page_server_warning(const std::string& origin, const std::string& why) {
    return "Refused a connection from origin " + origin + ": " + why +
           ", and a page is only as trusted as whoever serves it. If it is a frontend you "
           "trust, start the agent with --allow-origin " +
           origin + " or add it to " + allowed_origins_variable;
}

// For the launcher's window, whose user cannot pass options: only the
// variable can allow an origin there. A page made up by an attacker lands
// here too, so the words say to allow only a trusted frontend.
std::string refused_origin_notice(const std::string& origin,
                                  const std::optional<PageServer>& server) {
    std::string shown;
    for (const char c : origin.substr(0, 120)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    const std::string why = server ? server->why : "its origin is not allowed";
    return "A page from " + shown + " was refused: " + why +
           ". Only if it is a frontend you trust, add it to " +
           std::string(allowed_origins_variable) + " and open this window again.";
}

}  // namespace

bool fetch_metadata_allows_page(const HttpRequest& request) {
    // A header that is absent reads as empty.
    const auto site = request["Sec-Fetch-Site"];
    const auto mode = request["Sec-Fetch-Mode"];
    const auto dest = request["Sec-Fetch-Dest"];
    // All three must be missing: a request with only "Sec-Fetch-Site: cross-site" goes on to the
    // tests below and is refused.
    if (site.empty() && mode.empty() && dest.empty()) return true;
    if (site == "same-origin") return true;
    // Both are needed: a frame also navigates, but its destination is "iframe", not "document".
    return mode == "navigate" && dest == "document";
}

std::optional<Refusal> HttpGate::check(const HttpRequest& request, bool websocket,
                                       const PageServerLookup& page_server) {
    const std::string host(request[http::field::host]);
    if (!policy_.allows_host(host)) {
        note_refusal("host " + host,
                     "Refused a request for host \"" + host +
                         "\": the agent answers only requests addressed to this machine");
        return Refusal{http::status::forbidden, "Forbidden: this host name is not served here.\n",
                       websocket ? std::chrono::milliseconds{0} : REFUSED_PAGE_HOLD,
                       PageRefusal{CloseCode::host_refused, std::string(HOST_REFUSED_REASON)}};
    }
    // Checked before the origin: a page elsewhere that loads ours as an
    // image or a script, over and over, costs a header comparison and
    // leaves no trace in the log.
    if (!websocket && !fetch_metadata_allows_page(request)) {
        return Refusal{http::status::forbidden,
                       "Forbidden: the agent's pages open only as pages of their own.\n",
                       REFUSED_PAGE_HOLD};
    }

    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return std::nullopt;
    const std::string origin_text(origin->value());
    const auto decision = policy_.check_origin(origin_text);
    using Kind = OriginPolicy::Decision::Kind;
    std::optional<PageServer> server;
    if (decision.kind == Kind::if_served_by_own) server = page_server(decision.port);
    if (decision.kind == Kind::allowed || (server && server->trusted)) {
        if (websocket && origin_noticed_) {
            origin_noticed_ = false;
            write_notice(NOTICE_REFUSED_ORIGIN, {});
        }
        return std::nullopt;
    }
    // A hostile page can make up origins without end: only those logged in
    // full, which the log's own limit keeps few, reach the window.
    const std::string warning =
        server ? page_server_warning(origin_text, server->why) : origin_warning(origin_text);
    if (note_refusal("origin " + origin_text, warning) && websocket) {
        origin_noticed_ = true;
        write_notice(NOTICE_REFUSED_ORIGIN, refused_origin_notice(origin_text, server));
    }
    const bool other_account = server && server->other_account;
    return Refusal{
        http::status::forbidden, "Forbidden: pages from this origin may not use the agent.\n",
        websocket ? std::chrono::milliseconds{0} : REFUSED_PAGE_HOLD,
        other_account
            ? PageRefusal{CloseCode::other_account, std::string(PAGE_OF_OTHER_ACCOUNT_REASON)}
            : PageRefusal{CloseCode::origin_refused, std::string(ORIGIN_REFUSED_REASON)}};
}

bool HttpGate::note_refusal(const std::string& what, const std::string& first_warning) {
    // A header may be kilobytes long; what the log and the page keep is not.
    const bool first = refusals_.note(log_excerpt(what, 256));
    if (first) log_warning(first_warning);
    if (auto summary = refusals_.summary()) log_warning(*summary);
    return first;
}

}  // namespace quorvane
