#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace quorvane_gui {

// Who holds a port, and whose program it is when it is not ours.
struct PortLook {
    PortHolder holder = PortHolder::nobody;
    std::string owner;  // for other_user: the account, as the system names it
};

// Who holds `port` on the addresses the agent listens on for `host`. On
// loopback the listening socket's owner decides first: anything that
// belongs to another account is that account's program, whatever it
// answers. A program of our own user is asked for the agent's status page
// (HEAD /), which any agent answers with its Server header; a connection
// that is not taken within `timeout` means that the port is held. Blocks
// for up to `timeout` per address: call it off the window's thread.
PortLook who_holds_port(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether anything holds `port` on those addresses: a socket listens there,
// or a connection is accepted or not refused within `timeout`.
bool anyone_listens(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether an HTTP answer's header names the agent as its server.
bool is_agent_answer(std::string_view head);

}  // namespace quorvane_gui
