#include "board_access.hpp"

namespace quorvane {

std::string board_access_advice(const BoardAccessFacts& facts) {
    std::string text = "No permission to open the board on " + facts.device +
                       ". Unplug the board and plug it in again; if that does not help, ";
    if (!facts.device_group || facts.session_in_group) {
        return text + "your user needs to be given access to " + facts.device + ".";
    }
    const std::string& group = *facts.device_group;
    if (facts.user_in_group) {
        return text + "log out and back in: your user is in the '" + group +
               "' group, but this session started before it joined.";
    }
    return text + "join the '" + group + "' group, which owns " + facts.device +
           ", with: sudo usermod -aG " + group + " " + facts.user +
           " and then log out and back in, since a new group counts from the next login.";
}

}  // namespace quorvane
