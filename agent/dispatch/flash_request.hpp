#pragma once

#include <filesystem>

#include "avrdude.hpp"
#include "requests.hpp"

namespace quorvane {

class BoardLink;
class FrontendLink;

// Checks the image, has the board release its port, writes the image with
// avrdude, answers "success" or "fail" and, after a success, has the board
// resume. A refused image answers "fail" with the board left as it was.
void handle_flash_message(const FlashRequest& request, BoardLink& board, FrontendLink& frontend,
                          const std::filesystem::path& bundle_dir, const AvrdudeLimits& limits);

}  // namespace quorvane
