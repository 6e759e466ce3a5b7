#pragma once

// Who may talk to the agent. It listens on loopback only, but every web page
// the user opens can reach loopback: a page may connect only from an origin
// allowed here, and every request must name a loopback host (or the host the
// agent was told to listen on), which defeats DNS rebinding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// An origin as browsers send it: scheme://host[:port], in lower case.
struct Origin {
    std::string scheme;
    std::string host;  // a name, an IPv4 address or a bracketed IPv6 one
    std::string port;  // empty when the scheme's default
    std::string text() const;
};
// None for anything else: user information, a path, a query, stray
// characters, an empty host or port.
std::optional<Origin> parse_origin(std::string_view text);

class OriginPolicy {
  public:
    // `allowed`: origins allowed beyond the built-in ones, as a browser
    // sends them ("https://app.example.org", "http://host:8080", "null" for
    // local files and sandboxed frames); "*" allows every origin. Entries
    // that are no origin are left out (see ignored_origins()).
    // `listen_host`: the --host the agent was given.
    OriginPolicy(std::vector<std::string> allowed, std::string listen_host);

    // What to make of an origin. Clients that send no Origin (native
    // programs) are allowed, and so are origins allowed by name and the
    // agent's own pages. A page from this machine (http or https on
    // localhost, 127.0.0.1 or [::1], any port) is allowed only once whoever
    // serves its port is known to be the user's own (see PeerUserCheck):
    // another account's web server on localhost is no page of ours. "null"
    // is not allowed unless named: any page can make a sandboxed or
    // data-URL frame whose origin is "null", so a local file frontend must
    // be allowed by name.
    struct Decision {
        enum class Kind { allowed, refused, if_served_by_own };
        Kind kind = Kind::refused;
        unsigned short port = 0;  // for if_served_by_own: the port that serves the page
    };
    Decision check_origin(const std::optional<std::string_view>& origin) const;
    // The agent's own pages (the test console) come from the listening host
    // at the agent's port, which need not be a loopback name: their origin,
    // http://{listen host}:{port}, is allowed from now on.
    void allow_own_pages(unsigned short port) { own_port_ = std::to_string(port); }
    bool allows_host(std::string_view host_header) const;

    bool allows_every_origin() const { return allow_all_; }
    const std::vector<std::string>& extra_origins() const { return allowed_; }
    const std::vector<std::string>& ignored_origins() const { return ignored_; }

  private:
    bool is_own_page(const Origin& origin) const;

    std::vector<std::string> allowed_;  // as Origin::text() gives them, or "null"
    std::vector<std::string> ignored_;
    std::string listen_host_;  // lower case
    std::string own_port_;     // empty until allow_own_pages()
    bool allow_all_ = false;
};

// The origins allowed when the agent was built: a list that packagers of a
// known frontend set (separated by blanks or commas).
std::vector<std::string> built_in_allowed_origins();
// Splits a list of origins separated by blanks or commas (the environment
// variable's form).
std::vector<std::string> split_origin_list(std::string_view list);

// Names the environment variable that adds allowed origins.
inline constexpr const char* allowed_origins_variable = "QUORVANE_ALLOWED_ORIGINS";

}  // namespace quorvane
