#pragma once

// The agent's own pages, as the server sees them: the status page at "/", a
// function that renders it from what the server knows and the rest of the
// agent reports; and a fixed set of files (the test console), read once.

#include <functional>
#include <string>
#include <vector>

#include "refusal_log.hpp"

namespace quorvane {

// What only the server knows.
struct ServerFacts {
    std::vector<std::string> listening;   // "127.0.0.1:8765", "[::1]:8765"
    std::vector<RefusedRequest> refused;  // most recent first
};

struct ServedPage {
    std::string html;            // a complete HTML document
    std::string content_policy;  // its Content-Security-Policy
};

// Called on the io thread for each request of the page, so it must not wait
// for anything slow; it may throw, which answers 500.
using PageSource = std::function<ServedPage(const ServerFacts&)>;

// A file served at exactly one path, with the body it had when the agent
// started. The request's path only selects among these; it never reaches
// the file system.
struct ServedFile {
    std::string path;          // "/console"
    std::string content_type;  // "text/html; charset=utf-8"
    std::string body;
    std::string content_policy;  // its Content-Security-Policy
};

}  // namespace quorvane
