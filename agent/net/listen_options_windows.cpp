#include <winsock2.h>

#include "listen_options.hpp"

namespace quorvane {

void set_listen_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // SO_REUSEADDR on Windows lets a second process bind a port that is
    // already in use; exclusive use refuses it.
    using exclusive_address_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true), ec);
}

}  // namespace quorvane
