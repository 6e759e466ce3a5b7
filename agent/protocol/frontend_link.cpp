/*
 * Converts feature bits to and from their wire names, and builds board status messages for the
 * frontend link to deliver.
 */
#include "frontend_link.hpp"

#include "messages.hpp"

namespace quorvane {

// Bits without a name here are skipped: 5 (1 + 4) gives "flash_progress" and "handover". A new
// feature must be added both here and in feature_named().
std::vector<std::string> feature_names(unsigned features) {
    std::vector<std::string> names;
    if (features & static_cast<unsigned>(Feature::flash_progress))
        names.push_back("flash_progress");
    if (features & static_cast<unsigned>(Feature::reasons)) names.push_back("reasons");
    if (features & static_cast<unsigned>(Feature::handover)) names.push_back("handover");
    return names;
}

std::optional<Feature> feature_named(std::string_view name) {
    if (name == "flash_progress") return Feature::flash_progress;
    if (name == "reasons") return Feature::reasons;
    if (name == "handover") return Feature::handover;
    return std::nullopt;
}

void send_board_status(FrontendLink& frontend, std::string_view status, std::string_view reason) {
    if (reason.empty()) {
        frontend.send(arduino_status_message(status));
    } else {
        // Both forms are built beforehand because the link picks one by the current frontend's
        // features.
        frontend.send(Feature::reasons, arduino_status_message(status),
                      arduino_status_message(status, reason));
    }
}

}  // namespace quorvane
