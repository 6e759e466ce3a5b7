#pragma once

// A socket from its first byte until it is answered: reads the HTTP
// request, checks who asks and from where, then serves a page, refuses, or
// hands the socket to a WebSocket session. io thread only.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "admission.hpp"
#include "connection.hpp"
#include "http_gate.hpp"
#include "peer_user.hpp"
#include "served_page.hpp"
#include "websocket_session.hpp"

namespace quorvane {

// What every HTTP session of a server shares; lives until the last of them
// is gone.
struct HttpService {
    HttpGate gate;
    PeerUserCheck peer_users;
    std::shared_ptr<Admission> admission;
    ConnectionEvents& events;  // for the WebSocket sessions
    // What a plain GET of "/" is answered from; none: every request that
    // asks for no WebSocket gets 404.
    std::shared_ptr<const PageSource> page;
    // Served at their paths, each as a page of the agent's own.
    std::vector<ServedFile> files;
    std::shared_ptr<OpenSessions> sessions = std::make_shared<OpenSessions>();
};

// Takes a pending place for `socket` and reads its request; the rest
// follows from there.
void start_http_session(boost::asio::ip::tcp::socket socket,
                        const std::shared_ptr<HttpService>& service);

}  // namespace quorvane
