#pragma once

// Joins connections from the host, arriving on a virtio port, to TCP
// connections on the guest's loopback.
namespace rig {

// Serves one host connection after another until a stop signal; the exit status.
int run_relay(const char* port_path, int tcp_port);

}  // namespace rig
