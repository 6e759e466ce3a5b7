#include "flashing.hpp"

#include "logging.hpp"

namespace quorvane {

void handle_flash_message(const FlashRequest& request) {
    log_debug("Flashing device");
    log_debug("execution mode " + request.execution_mode.value_or(""));
}

}  // namespace quorvane
