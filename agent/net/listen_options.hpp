#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvane {

// Sets what an acceptor needs before bind so that a restarted agent can
// listen again at once while a second agent cannot share its port: address
// reuse on POSIX systems, exclusive address use on Windows, where reuse
// would let another process bind the same port.
void set_listen_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace quorvane
