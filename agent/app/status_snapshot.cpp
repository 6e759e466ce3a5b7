/*
 * Collects what the agent knows at one moment into a StatusSnapshot and renders it as the status
 * page. The closure from status_page_source does the gathering anew on each call, using the two
 * helpers before it to put firmware and ports into page form. The values are read one after
 * another, not under one common lock, so a page can mix neighbouring moments.
 */
#include "status_snapshot.hpp"

#include <chrono>

#include "environment.hpp"
#include "quorvane_version.hpp"

namespace quorvane {

std::optional<std::string> describe_firmware(const KnownFirmware& known) {
    if (const auto* version = std::get_if<FirmwareVersion>(&known)) {
        std::string text = firmware_version_text(*version);
        for (const auto& [name, expected] : firmware_version()) {
            if (expected == *version) text += " (" + name + ")";
        }
        return text;
    }
    // Only a name is known after a flash, until the board has answered with its version.
    if (const auto* name = std::get_if<std::string>(&known)) {
        return *name + ", just written (a run checks the board again)";
    }
    return std::nullopt;
}

std::vector<PortStatus> port_statuses(const std::vector<ScoredPort>& ports) {
    std::vector<PortStatus> statuses;
    statuses.reserve(ports.size());
    for (const auto& [port, score] : ports) {
        // The product stands in only when the description is absent; one that is present but empty
        // is kept.
        statuses.push_back({port.device, port.description.value_or(port.product.value_or("")),
                            port.manufacturer.value_or(""), score});
    }
    return statuses;
}

PageSource status_page_source(const FrontendHub& frontends, const BoardLink& board,
                              PortListCache& ports, std::vector<AllowedOrigin> origins) {
    return [&frontends, &board, &ports, origins = std::move(origins)](const ServerFacts& server) {
        StatusSnapshot snapshot;
        snapshot.version = std::string(quorvane_version);
        snapshot.taken_at = std::chrono::system_clock::now();
        // One local keeps the null test, is_open() and origin() on the same frontend, even if
        // another connects meanwhile.
        if (const auto current = frontends.current(); current && current->is_open()) {
            snapshot.frontend = FrontendStatus{current->origin()};
        }
        snapshot.board = {board.port_name(), board.port_open(), describe_firmware(board.firmware()),
                          std::string(state_name(board.state()))};
        const auto listed = ports.latest();
        snapshot.ports_listed = listed.has_value();
        if (listed) snapshot.ports = port_statuses(score_ports(*listed));
        // Copied, not moved: the closure needs the list again for its next page.
        snapshot.allowed_origins = origins;
        snapshot.log = recent_log_records();
        snapshot.log_file = environment_variable("QUORVANE_LOG_FILE").value_or("");
        snapshot.listening = server.listening;
        snapshot.refused = server.refused;
        return ServedPage{render_status_page(snapshot), std::string(STATUS_PAGE_CONTENT_POLICY)};
    };
}

}  // namespace quorvane
