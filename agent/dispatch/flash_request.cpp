#include "flash_request.hpp"

#include "board_link.hpp"
#include "flashing.hpp"
#include "frontend_link.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

namespace {

// Answers "fail"; frontends that asked learn why.
void send_fail(FrontendLink& frontend, const std::string& reason) {
    // The first text is for a frontend without the reasons feature, the second for one that wants
    // it; only one is sent.
    frontend.send(Feature::reasons, flash_result_message(false), flash_fail_message(reason));
}

}  // namespace

void handle_flash_message(const FlashRequest& request, BoardLink& board, FrontendLink& frontend,
                          const std::filesystem::path& bundle_dir, const AvrdudeLimits& limits) {
    log_debug("Flashing device");
    log_debug("execution mode " + request.execution_mode.value_or("(not a string)"));

    std::optional<FlashImage> image;
    try {
        image = checked_image(request, bundle_dir);
    } catch (const FlashRefused& e) {
        log_warning(std::string("Flashing refused: ") + e.what());
        send_fail(frontend, e.what());
        return;
    }

    const BoardLink::ReleasedPort released = board.let_go_for_flash();
    if (!released.device) {
        send_board_status(frontend, "disconnected", released.reason);
        return;
    }

    if (const auto failure = write_image(request, image, *released.device, limits,
                                         board.shutdown_signal(), frontend)) {
        board.flash_failed();
        send_fail(frontend, *failure);
        return;
    }
    frontend.send(flash_result_message(true));
    board.resume_after_flash(request.firmware);
}

}  // namespace quorvane
