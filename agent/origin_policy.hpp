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

class OriginPolicy {
  public:
    // `allowed`: origins allowed beyond the built-in ones, exactly as a
    // browser sends them ("https://app.example.org", "http://host:8080");
    // "*" allows every origin. `listen_host`: the --host the agent was given.
    OriginPolicy(std::vector<std::string> allowed, std::string listen_host);

    // Pages served from this machine (http or https on localhost, 127.0.0.1
    // or [::1], any port), local files ("null") and clients that send no
    // Origin (native programs) are always allowed.
    bool allows_origin(const std::optional<std::string_view>& origin) const;
    bool allows_host(std::string_view host_header) const;

    bool allows_every_origin() const { return allow_all_; }
    const std::vector<std::string>& extra_origins() const { return allowed_; }

  private:
    std::vector<std::string> allowed_;  // normalised
    std::string listen_host_;           // lower case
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
