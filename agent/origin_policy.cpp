/*
 * Decides which web origins and which Host headers are accepted. Text is reduced before it is
 * compared: host_part cuts an authority down to a lower-case host, and normalise builds on it to
 * give an origin one spelling. The constructor stores its list in that form, so the later checks
 * are string comparisons that change no state. Loopback hosts pass without being listed.
 */
#include "origin_policy.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#ifndef QUORVANE_ALLOWED_ORIGINS
#define QUORVANE_ALLOWED_ORIGINS ""
#endif

namespace quorvane {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
    // bytes, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" to the host alone, lower case.
std::string host_part(std::string_view authority) {
    // The brackets stay in the result, so "[::1]:8080" gives "[::1]"; a missing bracket or other
    // text after it gives an empty host.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return lower(authority.substr(0, close + 1));
    }
    const auto colon = authority.find(':');
    // A bare IPv6 literal, as some clients send it.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
        return std::string("[").append(lower(authority)).append("]");
    return lower(authority.substr(0, colon));
}

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Scheme and host compare without case (browsers send them in lower case;
// a person typing an option may not); the port compares as written.
std::string normalise(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return lower(origin);
    const auto authority = origin.substr(sep + 3);
    if (authority.empty()) return lower(origin);
    const std::string host = host_part(authority);
    const auto port_at = authority.find(':', authority.front() == '[' ? authority.find(']') : 0);
    const std::string_view port =
        port_at == std::string_view::npos ? std::string_view{} : authority.substr(port_at);
    return lower(origin.substr(0, sep)).append("://").append(host).append(port);
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowed, std::string listen_host)
    : listen_host_(lower(listen_host)) {
    for (const auto& origin : allowed) {
        if (origin == "*") {
            // The star becomes a flag and is not stored, so extra_origins() never lists it.
            allow_all_ = true;
        } else if (!origin.empty()) {
            allowed_.push_back(normalise(origin));
        }
    }
}

bool OriginPolicy::allows_origin(const std::optional<std::string_view>& origin) const {
    if (!origin || allow_all_ || *origin == "null") return true;
    const std::string text = normalise(*origin);
    for (const char* scheme : {"http://", "https://"}) {
        if (text.rfind(scheme, 0) == 0 &&
            is_loopback_name(host_part(std::string_view(text).substr(std::strlen(scheme))))) {
            return true;
        }
    }
    return std::find(allowed_.begin(), allowed_.end(), text) != allowed_.end();
}

bool OriginPolicy::allows_host(std::string_view host_header) const {
    const std::string host = host_part(host_header);
    // Without this test an empty host would match an empty listen_host_.
    if (host.empty()) return false;
    // host_part brackets IPv6 literals, so a listen_host_ of "fe80::1" must be compared as
    // "[fe80::1]".
    return is_loopback_name(host) || host == listen_host_ ||
           (listen_host_.find(':') != std::string::npos &&
            host == std::string("[").append(listen_host_).append("]"));
}

std::vector<std::string> split_origin_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < list.size()) {
        // Clamping makes the last piece end with the list. Adjoining separators give an empty
        // piece, which is skipped: "a, b" yields "a" and "b".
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
