#pragma once

// The page a browser gets from a plain GET of "/": what the agent is doing,
// for a person looking. It is rendered from a snapshot taken when the
// request comes, by a pure function. The page runs no script, loads nothing
// from anywhere and offers no actions; every text from outside (port names,
// origins, log messages) is escaped.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "refusal_log.hpp"

namespace quorvane {

// The current frontend.
struct FrontendStatus {
    std::optional<std::string> origin;  // none: a native client sent no Origin
};

struct BoardStatus {
    std::optional<std::string> port;  // none: no port chosen
    bool port_open = false;
    std::optional<std::string> firmware;  // in words; none: nothing known
    std::string state{"NO BOARD"};        // as the protocol guide names it
};

// A serial port the system lists, and how a scan rates it.
struct PortStatus {
    std::string device;
    std::string description;  // empty: none given
    std::string maker;        // empty: none given
    int score = 0;            // a scan offers those scoring more than 0
};

// An origin allowed beyond the machine's own pages, and who allowed it
// ("built in", "--allow-origin", the environment variable's name). "*"
// stands for every origin.
struct AllowedOrigin {
    std::string origin;
    std::string source;
};

struct StatusSnapshot {
    std::string version;
    std::chrono::system_clock::time_point taken_at;
    std::vector<std::string> listening;      // "127.0.0.1:8765", "[::1]:8765"
    std::optional<FrontendStatus> frontend;  // none: no frontend connected
    BoardStatus board;
    std::vector<PortStatus> ports;  // in the order a scan tries them
    bool ports_listed = true;       // false: the first listing is still under way
    std::vector<AllowedOrigin> allowed_origins;
    std::vector<RefusedRequest> refused;  // most recent first
    std::vector<LogRecord> log;           // oldest first
    std::string log_file;  // where the window that started us keeps the whole log; may be empty
};

// `text` as HTML text or attribute value: valid UTF-8, markup characters
// and control characters (but tab and line feed) replaced.
std::string html_escape(std::string_view text);

// The whole page, a complete HTML document.
std::string render_status_page(const StatusSnapshot& snapshot);

// What the page may do once in a browser: show itself with its own inline
// style, nothing else; and no other page may frame it.
inline constexpr std::string_view STATUS_PAGE_CONTENT_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace quorvane
