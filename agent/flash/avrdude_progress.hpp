#pragma once

// avrdude's progress bars, read from its error output. Captured (not a
// terminal), avrdude prints each bar as a header, "Reading | " or
// "Writing | ", then one "#" per 2 percent, then " | 100% 0.62s".

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct FlashProgress {
    std::string phase;  // "reading" or "writing"
    int percent = 0;

    bool operator==(const FlashProgress&) const = default;
};

class AvrdudeProgress {
  public:
    // Takes the next piece of avrdude's error output, cut anywhere; returns
    // the progress when this piece changed it.
    std::optional<FlashProgress> feed(std::string_view chunk);

  private:
    // The current line up to a bar's header; bounded, since only its end
    // matters.
    std::string line_;
    bool in_bar_ = false;
    FlashProgress progress_;
};

}  // namespace quorvane
