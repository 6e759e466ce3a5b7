#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <set>
#include <string>

#include "origin_policy.hpp"

namespace quorvane {

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Why a request is turned away, as the HTTP answer it gets.
struct Refusal {
    boost::beast::http::status status;
    std::string body;  // one line of plain text
};

// Decides, before anything else is answered, whether a request may be served:
// its Host must name this machine and its Origin must be allowed. Logs one
// warning per refused origin or host, saying how to allow an origin.
// Used by the io thread only.
class HttpGate {
  public:
    explicit HttpGate(OriginPolicy policy) : policy_(std::move(policy)) {}

    std::optional<Refusal> check(const HttpRequest& request);
    const OriginPolicy& policy() const { return policy_; }

  private:
    OriginPolicy policy_;
    // Bounded, so that a page cycling through made-up origins cannot grow it.
    std::set<std::string> warned_;
};

}  // namespace quorvane
