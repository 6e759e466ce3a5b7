#pragma once

// Writing an image into the board with avrdude: finding and checking the
// image, running avrdude with progress for the frontend, and why a flash
// failed, in words for the frontend. The flash request itself (releasing
// the port, the answer, resuming the board) is handled in agent/dispatch.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "avrdude.hpp"
#include "requests.hpp"

namespace quorvane {

class FrontendLink;
class StopSignal;

// The image avrdude is to write: a bundled firmware's file, or the text a
// frontend sent, which goes to a private file as it is.
struct FlashImage {
    std::filesystem::path bundled_path;
    const std::string* text = nullptr;
};

// An image that may not be written; the message is the reason.
class FlashRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Finds and checks the request's image, before the board is disturbed. None
// for a mode that has no image (refused by write_image, with the rest of the
// request). Throws FlashRefused.
std::optional<FlashImage> checked_image(const FlashRequest& request,
                                        const std::filesystem::path& bundle_dir);

// Runs avrdude with the image on `port`, sending progress to the frontends
// that asked for it. None after a success; otherwise why the flash failed
// (already logged).
std::optional<std::string> write_image(const FlashRequest& request,
                                       const std::optional<FlashImage>& image,
                                       const std::string& port, const AvrdudeLimits& limits,
                                       const StopSignal& cancel, FrontendLink& frontend);

}  // namespace quorvane
