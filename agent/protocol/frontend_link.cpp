#include "frontend_link.hpp"

namespace quorvane {

std::vector<std::string> feature_names(unsigned features) {
    std::vector<std::string> names;
    if (features & static_cast<unsigned>(Feature::flash_progress))
        names.push_back("flash_progress");
    if (features & static_cast<unsigned>(Feature::reasons)) names.push_back("reasons");
    return names;
}

std::optional<Feature> feature_named(std::string_view name) {
    if (name == "flash_progress") return Feature::flash_progress;
    if (name == "reasons") return Feature::reasons;
    return std::nullopt;
}

}  // namespace quorvane
