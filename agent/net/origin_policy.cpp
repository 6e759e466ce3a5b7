/*
 * Decides which browser origins and which Host values are accepted, by parsing them strictly and
 * comparing text. The constructor sorts the configured entries into an allow-all flag, a list of
 * normalised origins and a list of unusable ones. Incoming origins pass through the same parser,
 * so both sides of a comparison have one spelling. Host values share the authority half of that
 * parser. Pages on the agent's own port match only after allow_own_pages() has run, while loopback
 * pages on other ports are left for the caller to settle.
 */
#include "origin_policy.hpp"

#include <algorithm>
#include <cctype>

#ifndef QUORVANE_ALLOWED_ORIGINS
#define QUORVANE_ALLOWED_ORIGINS ""
#endif

namespace quorvane {

namespace {

// Takes each character as unsigned char, because std::tolower is undefined for negative values,
// which bytes above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True for empty text, so callers that need at least one character must test for that themselves.
bool all_of(std::string_view text, bool (*test)(unsigned char)) {
    return std::all_of(text.begin(), text.end(), test);
}

bool is_scheme_char(unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
}
bool is_name_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}
bool is_v6_char(unsigned char c) {
    return std::isxdigit(c) || c == ':' || c == '.';
}
bool is_digit(unsigned char c) {
    return std::isdigit(c) != 0;
}

// "host", "host:port", "[v6]" or "[v6]:port", and nothing else: no user
// information, no path, no stray characters. The host comes back in lower
// case, the port as written (empty when there is none).
struct Authority {
    std::string host;
    std::string port;
};

std::optional<Authority> parse_authority(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // A closing bracket at index 1 means "[]", an empty address. For "[::1]:8080" it is at 4,
        // giving host "[::1]" and port "8080"; the brackets stay part of the host.
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        if (!all_of(text.substr(1, close - 1), is_v6_char)) return std::nullopt;
        host = text.substr(0, close + 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || !all_of(host, is_name_char)) return std::nullopt;
    }
    // An absent port passes, as it has no characters to fail. Five digits still admit 99999, so
    // the range is left to check_origin(), but they keep its std::stoul from overflowing.
    if (port.size() > 5 || !all_of(port, is_digit)) return std::nullopt;
    return Authority{lower(host), std::string(port)};
}

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const auto scheme = text.substr(0, sep);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !all_of(scheme, is_scheme_char)) {
        return std::nullopt;
    }
    // A path, query or user information needs no test of its own: '/', '?' and '@' are neither
    // name characters nor digits, so parse_authority() refuses them.
    const auto authority = parse_authority(text.substr(sep + 3));
    if (!authority) return std::nullopt;
    return Origin{lower(scheme), authority->host, authority->port};
}

std::string Origin::text() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

OriginPolicy::OriginPolicy(std::vector<std::string> allowed, std::string listen_host)
    : listen_host_(lower(listen_host)) {
    for (auto& entry : allowed) {
        if (entry == "*") {
            allow_all_ = true;
        } else if (entry == "null") {
            // Kept apart from the parsed entries because "null" has no "://" and parse_origin()
            // would reject it.
            allowed_.push_back(entry);
        } else {
            // A person typing the option may add a slash or capitals that a
            // browser never sends.
            std::string_view text = entry;
            while (!text.empty() && text.back() == '/') text.remove_suffix(1);
            if (const auto origin = parse_origin(text)) {
                allowed_.push_back(origin->text());
            } else if (!entry.empty()) {
                ignored_.push_back(std::move(entry));
            }
        }
    }
}

OriginPolicy::Decision OriginPolicy::check_origin(
    const std::optional<std::string_view>& origin) const {
    using Kind = Decision::Kind;
    if (!origin) return {Kind::allowed};
    if (*origin == "null") {
        const bool named = std::find(allowed_.begin(), allowed_.end(), "null") != allowed_.end();
        return {allow_all_ || named ? Kind::allowed : Kind::refused};
    }
    // Browsers send exactly scheme://host[:port]; anything else was made up
    // to slip past a parser, and is refused even when every origin is allowed.
    const auto parsed = parse_origin(*origin);
    if (!parsed) return {Kind::refused};
    if (allow_all_ || is_own_page(*parsed) ||
        std::find(allowed_.begin(), allowed_.end(), parsed->text()) != allowed_.end()) {
        return {Kind::allowed};
    }
    const bool web = parsed->scheme == "http" || parsed->scheme == "https";
    if (!web || !is_loopback_name(parsed->host)) return {Kind::refused};
    // A browser leaves out the scheme's default port.
    unsigned port = parsed->scheme == "https" ? 443 : 80;
    if (!parsed->port.empty()) port = static_cast<unsigned>(std::stoul(parsed->port));
    if (port == 0 || port > 65535) return {Kind::refused};
    // Neither yes nor no: the port goes back to the caller, which has to find out who serves it.
    return {Kind::if_served_by_own, static_cast<unsigned short>(port)};
}

bool OriginPolicy::is_own_page(const Origin& origin) const {
    if (own_port_.empty() || origin.scheme != "http") return false;
    // A browser leaves out the scheme's default port.
    const std::string_view port = origin.port.empty() ? "80" : std::string_view(origin.port);
    if (port != own_port_) return false;
    // An origin carries an IPv6 host in brackets, while the listening host may be given bare:
    // "::1" has to match "[::1]".
    return origin.host == listen_host_ || origin.host == "[" + listen_host_ + "]";
}

bool OriginPolicy::allows_host(std::string_view host_header) const {
    // A bare IPv6 literal, as some clients send it.
    if (host_header.find(':') != host_header.rfind(':')) {
        // Two or more colons without a leading bracket cannot be host:port, so "::1" is bracketed
        // and compared whole. "[::1]:8080" goes on to parse_authority(). An empty header never
        // reaches front(), since both searches then return npos.
        if (host_header.front() != '[' && all_of(host_header, is_v6_char)) {
            const std::string host = "[" + lower(host_header) + "]";
            return is_loopback_name(host) || host == "[" + listen_host_ + "]";
        }
    }
    const auto authority = parse_authority(host_header);
    if (!authority) return false;
    const std::string& host = authority->host;
    return is_loopback_name(host) || host == listen_host_ ||
           (listen_host_.find(':') != std::string::npos && host == "[" + listen_host_ + "]");
}

std::vector<std::string> split_origin_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < list.size()) {
        // The last piece has no separator after it, so npos is cut down to the list's size. In "a,
        // b" the blank after the comma gives an empty piece, which is skipped, leaving "a" and
        // "b".
        const auto end = std::min(list.find_first_of(" ,\t\n", start), list.size());
        if (end > start) out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> built_in_allowed_origins() {
    return split_origin_list(QUORVANE_ALLOWED_ORIGINS);
}

}  // namespace quorvane
