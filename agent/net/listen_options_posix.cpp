#include "listen_options.hpp"

namespace quorvane {

void set_listen_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // Lets a restarted agent bind while connections of the previous one are
    // in TIME_WAIT; a port that another process listens on stays refused.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace quorvane
