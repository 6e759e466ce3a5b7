#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "text.hpp"

namespace quorvane_gui {

// Who holds `port` on the addresses the agent listens on for `host`: it
// connects to each and asks for the agent's status page (HEAD /), which any
// agent answers with its Server header, even one that refuses us because
// another user started it. Waits at most `timeout` for each address.
PortHolder who_holds_port(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether anything accepts connections on `port` of those addresses.
bool anyone_listens(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether an HTTP answer's header names the agent as its server.
bool is_agent_answer(std::string_view head);

}  // namespace quorvane_gui
