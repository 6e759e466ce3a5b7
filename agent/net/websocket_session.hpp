#pragma once

// One frontend's WebSocket, from the handshake's answer to its end: the read
// loop, the outgoing queue and its backlog, the close. io thread only, but
// for the Connection members (see server.hpp).

#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admission.hpp"
#include "connection.hpp"
#include "http_gate.hpp"

namespace quorvane {

// The open WebSocket sessions of a server, so that the agent can close
// them all with a word when it stops. io thread only.
class OpenSessions {
  public:
    using Closer = std::function<void(CloseCode, const std::string&)>;
    // A session that has opened; the number given is its ticket to leave.
    std::uint64_t add(Closer close);
    void leave(std::uint64_t ticket);
    // Closes every open session with `code` and `reason`, and any that
    // opens from now on; `done` runs once none is left.
    void close_all(CloseCode code, const std::string& reason, std::function<void()> done);

  private:
    std::map<std::uint64_t, Closer> open_;
    std::uint64_t next_ = 0;
    std::optional<std::pair<CloseCode, std::string>> closing_;
    std::function<void()> done_;
};

// Answers `request`, an allowed WebSocket handshake read from `stream`,
// and serves the connection; `slot` is its open place, `origin` the
// request's Origin. The connection reports to `events` and is one of
// `sessions` while open.
void start_websocket_session(boost::beast::tcp_stream stream, HttpRequest request,
                             std::optional<std::string> origin, Admission::Slot slot,
                             ConnectionEvents& events, std::shared_ptr<OpenSessions> sessions);

// Answers `request`, a refused WebSocket handshake from a page, and closes
// the connection at once with `refusal`'s code and reason: the page learns
// that it is refused and why, and nothing else. Never a frontend: no
// event is reported and whatever the peer sends is discarded. `slot` is
// its pending place, so refused sockets count against the same bound as
// other pending ones; it is dropped after a second whatever the peer does.
void start_refused_websocket(boost::beast::tcp_stream stream, HttpRequest request,
                             Admission::Slot slot, PageRefusal refusal);

}  // namespace quorvane
