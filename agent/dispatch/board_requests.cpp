#include "board_requests.hpp"

#include "board_link.hpp"

namespace quorvane {

void BoardRequests::check_arduino_connection(const std::string& firmware,
                                             const std::optional<std::string>& serial_port) {
    board_.check(firmware, serial_port);
}

void BoardRequests::handle_run_message(const std::string& firmware) {
    board_.run(firmware);
}

void BoardRequests::handle_output_message(const std::string& text) {
    board_.output(text);
}

}  // namespace quorvane
