#pragma once

// A program of the test's own serving a loopback port, as far as the agent
// can tell: a socket listening there that never answers. A page "from"
// http://localhost:<its port> is then a page the test's user serves.

#include <string>

#include "unique_fd.hpp"

namespace quorvane::testing {

class LoopbackListener {
  public:
    // `address`: "127.0.0.1" or "::1".
    explicit LoopbackListener(const char* address = "127.0.0.1");

    int port() const { return port_; }
    // "http://localhost:<port>", or with another host name.
    std::string origin(const std::string& host = "localhost") const;

  private:
    UniqueFd fd_;
    int port_ = 0;
};

}  // namespace quorvane::testing
