#pragma once

// A WebSocket handshake spoken byte by byte, as a browser would, so that a
// refusal (its HTTP status and body) can be seen.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct Handshake {
    int status = 0;                      // the HTTP status of the answer
    std::optional<std::string> message;  // the first message after an upgrade
    std::string body;                    // the body of a refusal
    // When the first frame after an upgrade closes the connection: its code
    // and reason, and what came after it once it was answered, as a
    // browser answers it (nothing, when all is well).
    std::optional<int> close_code = std::nullopt;
    std::string close_reason = {};
    std::string after_close = {};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One handshake with the given Host and Origin (none: no header) and any
// further headers to 127.0.0.1:`port`; after an upgrade, reads the first
// (short) message or close frame.
Handshake handshake(int port, const std::string& host, const std::optional<std::string>& origin,
                    const Headers& more = {});

}  // namespace quorvane::testing
