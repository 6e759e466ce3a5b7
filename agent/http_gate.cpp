/*
 * Turns a request away with 403 when the policy does not accept its Host header, or when it
 * carries an Origin the policy refuses; an empty result lets it through. Host is judged first, so
 * a request with a wrong Host is refused whatever its Origin. Both kinds of refusal share one
 * bounded set that decides whether to log.
 */
#include "http_gate.hpp"

#include "logging.hpp"

namespace quorvane {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t max_warnings_remembered = 256;

}  // namespace

std::optional<Refusal> HttpGate::check(const HttpRequest& request) {
    const auto host = request.find(http::field::host);
    const std::string host_text = host == request.end() ? "" : std::string(host->value());
    if (!policy_.allows_host(host_text)) {
        // The size test comes first: with 256 entries held, nothing more is inserted or logged,
        // but requests are still refused.
        if (warned_.size() < max_warnings_remembered &&
            warned_.insert("host " + host_text).second) {
            log_warning("Refused a request for host \"" + host_text +
                        "\": the agent answers only requests addressed to this machine");
        }
        return Refusal{http::status::forbidden, "Forbidden: this host name is not served here.\n"};
    }

    const auto origin = request.find(http::field::origin);
    // Without an Origin header, the Host check alone decides.
    if (origin == request.end()) return std::nullopt;
    const std::string origin_text(origin->value());
    if (policy_.allows_origin(origin_text)) return std::nullopt;
    if (warned_.size() < max_warnings_remembered && warned_.insert(origin_text).second) {
        log_warning("Refused a connection from origin " + origin_text +
                    ": to allow it, start the agent with --allow-origin " + origin_text +
                    " or add it to " + allowed_origins_variable);
    }
    return Refusal{http::status::forbidden,
                   "Forbidden: pages from this origin may not use the agent.\n"};
}

}  // namespace quorvane
