#pragma once

// What the status page shows, gathered from the rest of the agent into the
// page's plain snapshot.

#include <optional>
#include <string>
#include <vector>

#include "board_link.hpp"
#include "board_protocol.hpp"
#include "discovery.hpp"
#include "frontend_hub.hpp"
#include "port_list_cache.hpp"
#include "served_page.hpp"
#include "status_page.hpp"

namespace quorvane {

// What is known of the board's firmware, in words; none when nothing is.
std::optional<std::string> describe_firmware(const KnownFirmware& known);

// The listed ports as the page shows them, in the order given.
std::vector<PortStatus> port_statuses(const std::vector<ScoredPort>& ports);

// The status page, gathered and rendered on the io thread: every call it
// makes only takes a lock briefly. The arguments must outlive the server.
PageSource status_page_source(const FrontendHub& frontends, const BoardLink& board,
                              PortListCache& ports, std::vector<AllowedOrigin> origins);

}  // namespace quorvane
