#pragma once

// Loopback ports for programs whose port is fixed: holding one, and a
// network of the test's own in which to use it.
#include <sys/socket.h>

namespace quorvane::testing {

// A listening socket on a loopback port (IPv4 or IPv6) for as long as the
// object lives.
class PortHolder {
  public:
    explicit PortHolder(int port, int family = AF_INET);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

// Runs this program again in a private network namespace ("unshare -rn") with
// its loopback up, so that a fixed port meets nothing else on the machine.
// Returns only inside that namespace (true) or when none can be had (false).
// `keep_accounts`: run as root, the namespace is of the network alone, so
// that the program can still act as other accounts ("unshare -n").
bool enter_private_network(char** argv, bool keep_accounts = false);

}  // namespace quorvane::testing
