#pragma once

#include <optional>
#include <string>

namespace quorvane {

// A "flash" request's fields; a value of the wrong JSON type is none.
struct FlashRequest {
    std::string firmware;
    std::optional<std::string> execution_mode = "remote";
    std::optional<std::string> programmer = "v2";
    std::optional<std::string> hex;
};

void handle_flash_message(const FlashRequest& request);

}  // namespace quorvane
