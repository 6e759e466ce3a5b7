#pragma once

// One frontend's WebSocket, from the handshake's answer to its end: the read
// loop, the outgoing queue and its backlog, the close. io thread only, but
// for the Connection members (see server.hpp).

#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "admission.hpp"
#include "connection.hpp"
#include "http_gate.hpp"

namespace quorvane {

// Answers `request`, an allowed WebSocket handshake read from `stream`,
// and serves the connection; `slot` is its open place, `origin` the
// request's Origin. The connection reports to `events`.
void start_websocket_session(boost::beast::tcp_stream stream, HttpRequest request,
                             std::optional<std::string> origin, Admission::Slot slot,
                             ConnectionEvents& events);

}  // namespace quorvane
